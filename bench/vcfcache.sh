#!/usr/bin/env bash
# 10,000 region queries on an indexed VCF: our range reader (vcf_query) against
# tabix looking up the same regions from a regions file. Prints
# "what ours_s peer_s ratio" lines.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build vcf_query
BIN=$BUILD/variant/test/vcf_query
bench_tmpdir vcfcache_bench

# 600,000 records on three 50 Mb contigs, a tenth of them deletions.
awk 'BEGIN{srand(3); print "##fileformat=VCFv4.2";
  for(c=1;c<=3;c++) printf "##contig=<ID=chr%d,length=50000000>\n", c;
  print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">";
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1";
  for(c=1;c<=3;c++){p=1; for(i=0;i<200000;i++){p+=1+int(rand()*480);
    ref="A"; alt="G"; if(rand()<0.1){ref="ACGTACGT"; alt="A"}
    printf "chr%d\t%d\trs%d\t%s\t%s\t50\tPASS\tDP=%d\tGT\t0/1\n", c, p, i, ref, alt, i%100}}}' > "$T/b.vcf"
bgzip -@2 -c "$T/b.vcf" > "$T/b.vcf.gz"
tabix -p vcf "$T/b.vcf.gz"

# 10,000 random regions of 1 to 2,000 bases, sorted as callers walk them.
awk 'BEGIN{srand(5); for(i=0;i<10000;i++){c=1+int(rand()*3); b=1+int(rand()*49990000);
  printf "chr%d\t%d\t%d\n", c, b, b+int(rand()*2000)}}' | sort -k1,1 -k2,2n > "$T/regions.txt"

# Warm the page cache once.
"$BIN" "$T/b.vcf.gz" "$T/regions.txt" > /dev/null
tabix -R "$T/regions.txt" "$T/b.vcf.gz" > /dev/null

ours=$(best "$BIN" "$T/b.vcf.gz" "$T/regions.txt")
peer=$(best tabix -R "$T/regions.txt" "$T/b.vcf.gz")
line vcfcache_10k_regions_tbi "$ours" "$peer"

# Both must find the same records.
"$BIN" "$T/b.vcf.gz" "$T/regions.txt" | sort -u > "$T/ours.txt"
tabix -R "$T/regions.txt" "$T/b.vcf.gz" | sort -u > "$T/peer.txt"
cmp -s "$T/ours.txt" "$T/peer.txt" || echo "warning: record sets differ" >&2
