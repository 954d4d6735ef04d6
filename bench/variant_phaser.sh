#!/usr/bin/env bash
# The whole VariantPhaser stage (walk, region phasing by read clustering,
# joins, the three outputs) over the simulated 30x BAM with heterozygous
# SNVs and its truth VCF given unphased (make_bam.sh HETS=1): at 1 thread
# against samtools phase on the same BAM, its speed-up from 1 to 8 threads,
# the named timers of one 8-thread run (region phasing's share of the run)
# and the peak resident memory at one thread over 1 Mb, one contig and the
# whole reference.
# Usage: [SHARDS=<bases>] bench/variant_phaser.sh (SHARDS: our shard length)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_het_bam
BAM=$HET_BAM
bench_tmpdir variant_phaser
echo "# machine shared with other jobs; load: $(uptime | sed 's/.*load average: //')" >&2
REF=$(bench_plain_ref)
VCF=$T/in.vcf.gz
bcftools annotate -x FORMAT/PS "$HET_VCF" | sed 's/|/\//' | bgzip > "$VCF"
tabix -f -p vcf "$VCF"

ours() {
  "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$BAM" ${2:+--interval "$2"} \
    --algo VariantPhaser -v "$VCF" \
    --out_ext "$T/ext.vcf.gz" --out_bed "$T/b.bed" --output_bed_tag 1 "$T/out.vcf.gz"
}
peer() { samtools phase "$BAM" > /dev/null 2>&1; }

# Warm the page cache.
cat "$BAM" > /dev/null

bench_header
o1=$(best ours 1)
line variant_phaser_t1_vs_samtools_phase "$o1" "$(best peer)"
line variant_phaser_t8_vs_t1 "$(best ours 8)" "$o1"
# the named timers of one run; region phasing against the whole run
ours 8 2> "$T/timers.txt" || true
grep -E '^(overall|execLoci|execRegionByClustering|clustering|cluster_[a-z]+|get_read_thead|graph_split|callDipoldyByDP):' "$T/timers.txt" | sed 's/^/# /'
# fields: name: N calls U user S sys R real; CPU time, summed over threads
awk '/^execRegionByClustering:/ { r = $4 + $6 } /^overall:/ { o = $4 + $6 }
     END { if (o > 0) printf "# region phasing %.3f s CPU of %.3f s for the run (%.0f%%)\n", r, o, 100 * r / o }' "$T/timers.txt"
echo "# phased records: $(bcftools view -H "$T/out.vcf.gz" | grep -c '|') of $(bcftools view -H "$T/out.vcf.gz" | wc -l)"
# one thread: memory should not grow with the length phased
r1=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" --interval chr20_10M:1-1000000 --algo VariantPhaser -v "$VCF" "$T/o1.vcf.gz")
r3=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" --interval chr20_10M --algo VariantPhaser -v "$VCF" "$T/o2.vcf.gz")
rall=$(peak_mb "$DRIVER" -t 1 -r "$REF" -i "$BAM" --algo VariantPhaser -v "$VCF" "$T/o3.vcf.gz")
echo "# peak RSS at 1 thread: 1 Mb $r1 MiB, chr20_10M (3 Mb) $r3 MiB, whole reference (10.6 Mb) $rall MiB"
