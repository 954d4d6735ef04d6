#!/usr/bin/env bash
# BAM decoding and region queries through BAMHandle against samtools, one
# thread each. Input: D1.bam merged with itself COPIES times (default 10).
# Region method: ours answers all regions in one process (one fetch each);
# samtools gets the same regions as arguments of one `samtools view -c`
# process, which also counts each region separately.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build bam_bench
bench=$BUILD/variant/test/bam_bench
nreg=${REGIONS:-1000}
big=$(bench_d1_copies "${COPIES:-10}")

regions="$BENCH_DIR/d1_regions$nreg.txt"
if [ ! -s "$regions" ]; then
  samtools idxstats "$big" | awk -v n="$nreg" 'BEGIN { srand(11); k = 0 }
    $1 != "*" && $3 > 0 { name[k] = $1; len[k] = $2; k++ }
    END { for (i = 0; i < n; i++) { j = int(rand() * k); w = 1 + int(rand() * 20000);
          b = 1 + int(rand() * (len[j] - w)); print name[j] ":" b "-" (b + w) } }' > "$regions"
fi

bench_header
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
