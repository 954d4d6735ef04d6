#!/usr/bin/env bash
# ReadCache and FAHandle walks against samtools, one thread each.
# Reads: every contig of D1.bam merged with itself N times (default 10) is
# walked in 1 kb windows (load + fetch, as a stage does); the peer decodes and
# counts the same records with `samtools view -c` over the same contigs.
# Reference: every contig of ref.fa.gz fetched in 10 kb windows; the peer
# answers the same regions with one `samtools faidx -r` process.
# Prints "what ours_s peer_s ratio" per measurement (best of 3 runs) and the
# read rate on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-reference}
copies=${COPIES:-10}
data=${SHARED_DATA:-$here/../shared/data}
dir=${BENCH_DIR:-/tmp/readcache_bench}
mkdir -p "$dir"
demo="$build/variant/test/readcache_demo"
[ -x "$demo" ] || { echo "build readcache_demo first (cmake --build $build --target readcache_demo)" >&2; exit 1; }

big="$dir/big$copies.bam"
if [ ! -s "$big.bai" ]; then
  inputs=()
  for ((i = 0; i < copies; i++)); do inputs+=("$data/D1/D1.bam"); done
  samtools merge -f -o "$big" "${inputs[@]}"
  samtools index "$big"
fi
ref="$data/ref/ref.fa.gz"
regions="$dir/ref_windows.txt"
if [ ! -s "$regions" ]; then
  awk '{ for (b = 1; b <= $2; b += 10000) { e = b + 9999; if (e > $2) e = $2; print $1 ":" b "-" e } }' \
    "$ref.fai" > "$regions"
fi

best() {  # best wall time of 3 runs of "$@"
  local t best_t=
  for _ in 1 2 3; do
    local s=$(date +%s.%N)
    "$@" > "$dir/out.txt" 2> /dev/null
    local e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc)" = 1 ]; then best_t=$t; fi
  done
  echo "$best_t"
}

line() {  # what ours peer
  printf "%s %.3f %.3f %.2f\n" "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}

contigs=$(samtools idxstats "$big" | awk '$1 != "*" { print $1 }')
ours_n=$("$demo" walk 1000 "$big" 2> /dev/null)
# shellcheck disable=SC2086
peer_n=$(samtools view -c "$big" $contigs)
[ "$ours_n" = "$peer_n" ] || { echo "read counts differ: $ours_n vs $peer_n" >&2; exit 1; }
ours_t=$(best "$demo" walk 1000 "$big")
# shellcheck disable=SC2086
peer_t=$(best samtools view -c "$big" $contigs)
line "readcache_walk_1kb($ours_n)" "$ours_t" "$peer_t"
echo "readcache: $(echo "$ours_n / $ours_t" | bc) reads/s" >&2

ours_b=$("$demo" fasta 10000 "$ref" | cut -d' ' -f1)
peer_b=$(samtools faidx "$ref" -r "$regions" | grep -v '^>' | tr -d '\n' | wc -c)
[ "$ours_b" = "$peer_b" ] || { echo "base counts differ: $ours_b vs $peer_b" >&2; exit 1; }
line "fasta_fetch_10kb($ours_b)" "$(best "$demo" fasta 10000 "$ref")" "$(best samtools faidx "$ref" -r "$regions")"
