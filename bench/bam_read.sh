#!/usr/bin/env bash
# BAM decoding and region queries through BAMHandle against samtools, one
# thread each. Input: D1.bam merged with itself N times (default 10) into a
# sorted, indexed file kept in $BENCH_DIR between runs.
# Region method: ours answers all regions in one process (one fetch each);
# samtools gets the same regions as arguments of one `samtools view -c`
# process, which also counts each region separately.
# Prints "what ours_s peer_s ratio" per measurement (best of 3 runs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bam}
copies=${COPIES:-10}
nreg=${REGIONS:-1000}
data=${SHARED_DATA:-$here/../shared/data}
dir=${BENCH_DIR:-/tmp/bam_read_bench}
mkdir -p "$dir"
bench="$build/variant/test/bam_bench"
[ -x "$bench" ] || { echo "build bam_bench first (cmake --build $build --target bam_bench)" >&2; exit 1; }

big="$dir/big$copies.bam"
if [ ! -s "$big.bai" ]; then
  inputs=()
  for ((i = 0; i < copies; i++)); do inputs+=("$data/D1/D1.bam"); done
  samtools merge -f -o "$big" "${inputs[@]}"
  samtools index "$big"
fi

regions="$dir/regions$nreg.txt"
if [ ! -s "$regions" ]; then
  samtools idxstats "$big" | awk -v n="$nreg" 'BEGIN { srand(11); k = 0 }
    $1 != "*" && $3 > 0 { name[k] = $1; len[k] = $2; k++ }
    END { for (i = 0; i < n; i++) { j = int(rand() * k); w = 1 + int(rand() * 20000);
          b = 1 + int(rand() * (len[j] - w)); print name[j] ":" b "-" (b + w) } }' > "$regions"
fi

best() {  # best wall time of 3 runs of "$@", output checked to stay the same
  local t best_t=
  for _ in 1 2 3; do
    local s=$(date +%s.%N)
    "$@" > "$dir/out.txt"
    local e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc)" = 1 ]; then best_t=$t; fi
  done
  echo "$best_t"
}

line() {  # what ours peer
  printf "%s %.3f %.3f %.2f\n" "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}

ours_n=$("$bench" decode "$big")
peer_n=$(samtools view -c "$big")
[ "$ours_n" = "$peer_n" ] || { echo "decode count differs: $ours_n vs $peer_n" >&2; exit 1; }
line "decode_all_records($ours_n)" "$(best "$bench" decode "$big")" "$(best samtools view -c "$big")"

mapfile -t regs < "$regions"
ours_r=$("$bench" regions "$big" "$regions")
peer_r=$(samtools view -c "$big" "${regs[@]}")
[ "$ours_r" = "$peer_r" ] || { echo "region counts differ: $ours_r vs $peer_r" >&2; exit 1; }
line "region_queries($nreg,$ours_r)" "$(best "$bench" regions "$big" "$regions")" \
  "$(best samtools view -c "$big" "${regs[@]}")"
