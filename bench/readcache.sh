#!/usr/bin/env bash
# ReadCache and FAHandle walks against samtools, one thread each.
# Reads: every contig of D1.bam merged with itself COPIES times (default 10) is
# walked in 1 kb windows (load + fetch, as a stage does); the peer decodes and
# counts the same records with `samtools view -c` over the same contigs.
# Reference: every contig of ref.fa.gz fetched in 10 kb windows; the peer
# answers the same regions with one `samtools faidx -r` process.
# The read rate goes to standard error.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build readcache_demo
demo=$BUILD/variant/test/readcache_demo
big=$(bench_d1_copies "${COPIES:-10}")
ref=$DATA/ref/ref.fa.gz
mkdir -p "$BENCH_DIR"
regions="$BENCH_DIR/ref_windows.txt"
if [ ! -s "$regions" ]; then
  awk '{ for (b = 1; b <= $2; b += 10000) { e = b + 9999; if (e > $2) e = $2; print $1 ":" b "-" e } }' \
    "$ref.fai" > "$regions"
fi

bench_header
mapfile -t contigs < <(samtools idxstats "$big" | awk '$1 != "*" { print $1 }')
ours_n=$("$demo" walk 1000 "$big" 2> /dev/null)
peer_n=$(samtools view -c "$big" "${contigs[@]}")
[ "$ours_n" = "$peer_n" ] || { echo "read counts differ: $ours_n vs $peer_n" >&2; exit 1; }
ours_t=$(best "$demo" walk 1000 "$big")
peer_t=$(best samtools view -c "$big" "${contigs[@]}")
line "readcache_walk_1kb($ours_n)" "$ours_t" "$peer_t"
awk -v n="$ours_n" -v t="$ours_t" 'BEGIN { printf "readcache: %d reads/s\n", n / t }' >&2

ours_b=$("$demo" fasta 10000 "$ref" | cut -d' ' -f1)
peer_b=$(samtools faidx "$ref" -r "$regions" | grep -v '^>' | tr -d '\n' | wc -c)
[ "$ours_b" = "$peer_b" ] || { echo "base counts differ: $ours_b vs $peer_b" >&2; exit 1; }
line "fasta_fetch_10kb($ours_b)" "$(best "$demo" fasta 10000 "$ref")" "$(best samtools faidx "$ref" -r "$regions")"
