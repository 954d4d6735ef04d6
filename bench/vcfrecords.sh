#!/usr/bin/env bash
# VCF record parsing and writing: every record of a bgzipped single-sample
# VCF parsed into one reused VariantContext and written back bgzipped
# (vcf_rewrite), against `bcftools view -Oz` on one thread.
# Env: RECORDS (default 1000000); BUILD (default build) build dir; RUNS (3).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RECORDS=${RECORDS:-1000000}
bench_build vcf_rewrite
DEMO=$BUILD/variant/test/vcf_rewrite
bench_tmpdir vcfrecords_bench
TMP=$T

# Caller-like records: sorted INFO keys, GT:AD:DP:GQ:PL, two-decimal QUAL.
awk -v n="$RECORDS" 'BEGIN {
  srand(1);
  print "##fileformat=VCFv4.2";
  split("AC:A:Integer AF:A:Float AN:1:Integer BaseQRankSum:1:Float DP:1:Integer ExcessHet:1:Float FS:1:Float MQ:1:Float MQRankSum:1:Float QD:1:Float ReadPosRankSum:1:Float SOR:1:Float", inf, " ");
  for (i in inf) { split(inf[i], f, ":"); printf "##INFO=<ID=%s,Number=%s,Type=%s,Description=\"%s\">\n", f[1], f[2], f[3], f[1] }
  split("GT:1:String AD:R:Integer DP:1:Integer GQ:1:Integer PL:G:Integer", fmt, " ");
  for (i in fmt) { split(fmt[i], f, ":"); printf "##FORMAT=<ID=%s,Number=%s,Type=%s,Description=\"%s\">\n", f[1], f[2], f[3], f[1] }
  print "##contig=<ID=chr1,length=250000000>";
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1";
  pos = 1000; split("A C G T", b, " ");
  for (r = 0; r < n; ++r) {
    pos += 1 + int(rand() * 200);
    i = 1 + int(rand() * 4); j = 1 + (i + int(rand() * 3)) % 4;
    dp = 5 + int(rand() * 75); ad = int(rand() * dp);
    printf "chr1\t%d\t.\t%s\t%s\t%.2f\tPASS\tAC=1;AF=0.500;AN=2;BaseQRankSum=%.3f;DP=%d;ExcessHet=3.0103;FS=%.3f;MQ=60.00;MQRankSum=0.000;QD=%.2f;ReadPosRankSum=%.3f;SOR=%.3f\tGT:AD:DP:GQ:PL\t0/1:%d,%d:%d:99:%d,0,%d\n",
      pos, b[i], b[j], 30 + int(rand() * 500000) / 100, rand() * 6 - 3, dp, rand() * 20, 1 + rand() * 29, rand() * 4 - 2, rand() * 3,
      dp - ad, ad, dp, 100 + int(rand() * 900), 100 + int(rand() * 900)
  }
}' | bgzip -c > "$TMP/in.vcf.gz"

bench_header
ours=$(best "$DEMO" "$TMP/in.vcf.gz" "$TMP/ours.vcf.gz")
peer=$(best bcftools view --threads 0 -Oz -o "$TMP/peer.vcf.gz" "$TMP/in.vcf.gz")
line "vcf_parse_write_${RECORDS}_gz" "$ours" "$peer"
# The records must come back unchanged.
cmp <(bgzip -dc "$TMP/ours.vcf.gz" | grep -v '^#') <(bgzip -dc "$TMP/in.vcf.gz" | grep -v '^#')
