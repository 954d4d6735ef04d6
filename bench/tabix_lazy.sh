#!/usr/bin/env bash
# Memory and time of 10,000 region queries on a VCF with a large .tbi, the
# index loaded whole, lazily (contigs read back while in use), and lazily
# with the coarse shrink; tabix answers the same regions as the peer.
# Prints "what ours_s peer_s ratio" lines, then "what maxrss_kb" lines.
# CONTIGS x PER_CONTIG records (default 400 x 10,000 over 25 Mb contigs).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONTIGS=${CONTIGS:-400}
PER_CONTIG=${PER_CONTIG:-10000}
bench_tmpdir tabix_lazy_bench
bench_compile bench/tabix_lazy_bench.cpp "$T/tabix_lazy_bench"
BIN=$T/tabix_lazy_bench

# The input is kept between runs.
mkdir -p "$BENCH_DIR"
VCF=$BENCH_DIR/lazy_${CONTIGS}x${PER_CONTIG}.vcf.gz
if [ ! -s "$VCF.tbi" ]; then
  awk -v C="$CONTIGS" -v N="$PER_CONTIG" 'BEGIN{srand(7); print "##fileformat=VCFv4.2";
    for(c=1;c<=C;c++) printf "##contig=<ID=chr%d,length=25000000>\n", c;
    print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    for(c=1;c<=C;c++){p=1; for(i=0;i<N;i++){p+=1+int(rand()*(50000000/N-2));
      ref="A"; if(rand()<0.1) ref="ACGTACGTAC";
      printf "chr%d\t%d\t.\t%s\tG\t50\tPASS\tDP=%d\n", c, p, ref, i%100}}}' |
    bgzip -@4 -c > "$VCF.part"
  mv "$VCF.part" "$VCF"
  tabix -f -p vcf "$VCF"
fi
echo "# $(basename "$VCF"): $((CONTIGS * PER_CONTIG)) records, .tbi $(stat -c %s "$VCF.tbi") bytes" >&2

# 10,000 regions of up to 2,000 bases, in the order a walker visits them.
awk -v C="$CONTIGS" 'BEGIN{srand(5); for(i=0;i<10000;i++){c=1+int(rand()*C); b=1+int(rand()*24990000);
  printf "chr%d\t%d\t%d\n", c, b, b+int(rand()*2000)}}' | sort -k1,1V -k2,2n > "$T/regions.txt"

"$BIN" "$VCF" "$T/regions.txt" 0 0 > /dev/null 2>&1  # warm the page cache
peer=$(best tabix -R "$T/regions.txt" "$VCF")
bench_header
declare -A rss
for mode in "whole 0 0" "lazy 1 0" "lazy_coarse 1 1"; do
  set -- $mode
  ours=$(best "$BIN" "$VCF" "$T/regions.txt" "$2" "$3")
  line "tabix_${1}_10k_regions" "$ours" "$peer"
  "$BIN" "$VCF" "$T/regions.txt" "$2" "$3" 2> "$T/stats" | sort -u > "$T/ours_$1.txt"
  rss[$1]=$(awk '{print $4}' "$T/stats")
done
peer_rss=$( { /usr/bin/time -f %M tabix -R "$T/regions.txt" "$VCF" > /dev/null; } 2>&1 | tail -1)
echo "what maxrss_kb"
for m in whole lazy lazy_coarse; do echo "tabix_${m}_10k_regions ${rss[$m]}"; done
echo "tabix_peer_10k_regions $peer_rss"

# Every mode finds the records tabix finds.
tabix -R "$T/regions.txt" "$VCF" | sort -u > "$T/peer.txt"
for m in whole lazy lazy_coarse; do
  cmp -s "$T/ours_$m.txt" "$T/peer.txt" || { echo "error: $m records differ from tabix" >&2; exit 1; }
done
