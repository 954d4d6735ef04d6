#!/usr/bin/env bash
# ContaminationModel: pileup collection over a simulated pair (60x tumour,
# 30x normal, read groups T and N) at a population VCF with one site per
# kilobase, at 1 thread against bcftools mpileup, then 8 threads against 1
# (parallel efficiency = t1 / (8 t8)); then the estimation alone on 100,000
# heterozygous records of one contig (a merge run over one partial file).
# Usage: bench/contamination_model.sh
# SHARDS=250000 runs our stage with shards of that length (the default 1 Mb
# cuts the bundled reference into 11 shards: 8 threads then work two rounds,
# which caps the efficiency at 11 / 16).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF=$DATA/ref/ref.fa.gz
bench_tmpdir contam

# The two bench BAMs with their read groups renamed, kept between runs.
pair_bam() {  # pair_bam coverage seed group
  local src out="$BENCH_DIR/contam_$3_${1}x.bam"
  src=$(COVERAGE=$1 SEED=$2 "$BENCH_ROOT/bench/make_bam.sh")
  if [ ! -s "$out.bai" ]; then
    samtools addreplacerg -@4 -m overwrite_all -r "ID:$3" -r "SM:$3" -O bam -o "$out.tmp" "$src"
    mv "$out.tmp" "$out"
    samtools index "$out"
  fi
  echo "$out"
}
TUMOR=$(pair_bam 60 1 T)
NORMAL=$(pair_bam 30 2 N)
POP=$BENCH_DIR/contam_pop.vcf.gz
if [ ! -s "$POP.tbi" ]; then
  awk -v OFS='\t' '{print $1, 0, $2}' "$REF.fai" > "$T/all.bed"
  total=$(awk '{s += $3} END {print int(s / 1000)}' "$T/all.bed")
  python3 variant/test/algo/onco/make_population_vcf.py "$REF" "$T/all.bed" - "$total" 11 0.02 0.19 "$T/pop.vcf"
  bgzip -c "$T/pop.vcf" > "$POP"
  tabix -f -p vcf "$POP"
fi
echo "# tumour $TUMOR, normal $NORMAL, $(zcat "$POP" | grep -vc '^#') sites; machine shared with other jobs" >&2

ours() {
  "$DRIVER" -t "$1" ${SHARDS:+--traverse_param "$SHARDS/1000"} -r "$REF" -i "$TUMOR" -i "$NORMAL" --algo ContaminationModel -v "$POP" --tumor_sample T \
    --normal_sample N "$T/cont_t$1.tsv"
}
peer() { bcftools mpileup -B -Q 0 -q 50 -a AD -T "$POP" -f "$REF" "$TUMOR" "$NORMAL" > /dev/null 2>&1; }

bench_header
t1=$(best ours 1)
line contamination_collect_t1_vs_bcftools_mpileup "$t1" "$(best peer)"
t8=$(best ours 8)
line contamination_collect_t8_vs_t1 "$t8" "$t1"
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "# parallel efficiency 1 to 8 threads: %.2f\n", a / (8 * b) }' >&2
cmp "$T/cont_t1.tsv" "$T/cont_t8.tsv" >/dev/null || echo "# warning: 1 and 8 threads differ" >&2

# 100,000 heterozygous records of one contig, minor-allele fraction 0.5 then
# 0.3, written as tumour-only partial files: depth 60 and frequency 0.1 at
# every site, and (varied) depths 30-90 and frequencies of four decimals in
# 0.02-0.19, where few sites share their terms.
python3 - "$T" <<'PY'
import random, struct, sys
for name, varied in (("het", False), ("het_varied", True)):
    rng = random.Random(5)
    n = 100000
    out = bytearray()
    out += struct.pack('<q', 1) + b'T' + struct.pack('<B', 0) + struct.pack('<i', n)
    for i in range(n):
        maf = 0.5 if i < n // 2 else 0.3
        p = maf if rng.random() < 0.5 else 1 - maf
        d = rng.randint(30, 90) if varied else 60
        f = round(rng.uniform(0.02, 0.19), 4) if varied else 0.1
        alt = sum(rng.random() < p for _ in range(d))
        out += struct.pack('<q', 5) + b'chr_h' + struct.pack('<Iiiid', 1000 + 30 * i, d - alt, alt, 0, f)
    open(sys.argv[1] + "/" + name + ".bin", 'wb').write(out)
PY
for h in het het_varied; do
  est() { "$DRIVER" --algo ContaminationModel --merge --tumor_segments "$T/${h}_seg.tsv" "$T/${h}_cont.tsv" "$T/$h.bin"; }
  te=$(best est)
  awk -v t="$te" -v h="$h" 'BEGIN { printf "contamination_estimate_100k_%s_s %.3f 2.000 %.2f\n", h, t, t / 2 }'
done
