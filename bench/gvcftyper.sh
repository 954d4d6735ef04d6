#!/usr/bin/env bash
# The joint genotyper's set-up: opening, checking and header-merging 1,000
# small gVCFs (renamed copies of one), at 8 threads against 1 thread, with
# the same output; the peak RSS its progress lines report. Then the
# allocations of the per-site allele merge once warm, over D1's sites.
# Usage: bench/gvcftyper.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_build algo_tests
REF=$DATA/ref/ref.fa.gz
IN=$BENCH_DIR/gvcftyper-1000
bench_tmpdir gvcftyper

if [ ! -f "$IN/done" ]; then
  mkdir -p "$IN"
  for i in $(seq 0 999); do
    {
      printf '##fileformat=VCFv4.2\n##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">\n'
      printf '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">\n'
      printf '##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n'
      printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
      printf '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled genotype likelihoods">\n'
      printf '##contig=<ID=chr20_10M,length=3000000>\n##contig=<ID=chr20_34M,length=3000000>\n'
      printf '##contig=<ID=ecoli_MG1655,length=4639675>\n'
      printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS%d\n' "$i"
      printf 'chr20_10M\t1001\t.\tA\t<NON_REF>\t.\t.\tEND=1100\tGT:PL\t0/0:0,60,900\n'
    } | bgzip -c > "$IN/s$i.g.vcf.gz"
    tabix -p vcf "$IN/s$i.g.vcf.gz"
  done
  touch "$IN/done"
fi
ls "$IN"/s*.g.vcf.gz | sort -V > "$T/list.txt"

run() { "$DRIVER" -t "$1" -r "$REF" --algo GVCFtyper "$T/out$1.vcf.gz" - < "$T/list.txt"; }
export -f run
export DRIVER REF T

bench_header
t1=$(best bash -c 'run 1')
t8=$(best bash -c 'run 8')
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "header_merge_1000_t8_vs_t1 %.3f %.3f %.2f\n", b, a, a / b }'
strip() { bgzip -dc "$1" | grep -v '^##QuandrelCommandLine'; }
if cmp -s <(strip "$T/out1.vcf.gz") <(strip "$T/out8.vcf.gz"); then echo "same output at 1 and 8 threads: yes"; else echo "same output at 1 and 8 threads: NO"; fi
"$DRIVER" -t 8 -r "$REF" --algo GVCFtyper "$T/rss.vcf.gz" - < "$T/list.txt" 2>&1 >/dev/null | grep -E '^(Preparing|Merging|Input files)'
"$BUILD/variant/test/algo_tests" --gtest_filter='GVCFtyperSiteMerge.WarmMergeAllocatesNothingOverD1Sites' |
  grep 'allele merge:' || echo "allele merge: allocation count not available (sanitizer build?)"
