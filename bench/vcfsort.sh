#!/usr/bin/env bash
# External sort of shuffled VCF text: VcfSorter against bcftools sort on the
# same input, and our peak RSS against the sorter's memory budget (process
# baseline + one spill file of lines: lines x (average line + 24 bytes of key)).
# Prints "what ours_s peer_s ratio" lines (the RSS line in MB).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
N=${N:-10000000}
SPILL=${SPILL:-1000000}
bench_tmpdir vcfsort_bench
mkdir "$T/tmp" "$T/ptmp"
bench_compile bench/vcfsort_bench.cpp "$T/vcfsort_bench"

# N records on 24 contigs, in random order.
awk -v n="$N" 'BEGIN{srand(7); print "##fileformat=VCFv4.2";
  for(c=1;c<=24;c++) printf "##contig=<ID=chr%d,length=250000000>\n", c;
  print "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">";
  print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">";
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1";
  for(i=0;i<n;i++) printf "chr%d\t%d\t.\tA\tG\t%d\tPASS\tDP=%d\tGT\t0/1\n", 1+int(rand()*24), 1+int(rand()*249000000), i%90, i%60}' > "$T/in.vcf"
avg=$(awk '!/^#/{b+=length($0)+1; n++} END{printf "%d", b/n}' "$T/in.vcf")

ours=$(elapsed /usr/bin/time -f %M -o "$T/rss" "$T/vcfsort_bench" "$T/in.vcf" "$T/out.vcf.gz" "$T/tmp" "$SPILL")
peer=$(elapsed bcftools sort -T "$T/ptmp" -Oz -o "$T/peer.vcf.gz" "$T/in.vcf")
line "vcfsort_${N}_records" "$ours" "$peer"

# The sorter's own memory: a plain output (its .idx is small), against the
# budget plus the process baseline (the same run on 1,000 records).
awk 'NR <= 1030 {print; next} {exit}' "$T/in.vcf" > "$T/small.vcf"
/usr/bin/time -f %M -o "$T/rss0" "$T/vcfsort_bench" "$T/small.vcf" "$T/small_out.vcf" "$T/tmp" "$SPILL"
/usr/bin/time -f %M -o "$T/rss_plain" "$T/vcfsort_bench" "$T/in.vcf" "$T/out.vcf" "$T/tmp" "$SPILL"
base=$(echo "$(cat "$T/rss0") / 1024" | bc -l)
budget=$(echo "$base + $SPILL * ($avg + 24) / 1048576" | bc -l)
rss=$(echo "$(cat "$T/rss_plain") / 1024" | bc -l)
printf "vcfsort_peak_rss_mb_vs_budget %.1f %.1f %.2f\n" "$rss" "$budget" "$(echo "$rss / $budget" | bc -l)"
# With a BGZF output the tabix bins of the whole output are held until close.
rss=$(echo "$(cat "$T/rss") / 1024" | bc -l)
printf "vcfsort_peak_rss_mb_bgzf_output_vs_budget %.1f %.1f %.2f\n" "$rss" "$budget" "$(echo "$rss / $budget" | bc -l)"

# Same records in the same coordinate order (ties may differ in the peer).
cmp <(zcat "$T/out.vcf.gz" | grep -v '^#' | cut -f1,2) <(zcat "$T/peer.vcf.gz" | grep -v '^#' | cut -f1,2) \
  || { echo "vcfsort: order differs from bcftools sort" >&2; exit 1; }
