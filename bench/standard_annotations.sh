#!/usr/bin/env bash
# The standard annotations: the cost of one site of 100 reads with the
# default and the allele-specific keys (target 50 us on one core, shown as
# the "peer" column), from clips with large rank-sum groups, clips with
# groups of 9 (the exact rank-sum path) and a pileup; the share of each
# class; and the hidden pileup genotyper with those keys (emit_mode all, D1,
# one thread) against bcftools mpileup -a AD,DP,SP,ADF,ADR | bcftools call -m.
# Usage: bench/standard_annotations.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir std_annotations
bench_build qreaddata driver_vcall
cmake --build "$BUILD" -j4 --target qdriver >/dev/null
g++ -O2 -std=c++17 -Ivariant/src -Ivariant/test bench/standard_annotations_bench.cpp "$BUILD"/variant/libqdriver.a \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread \
    -o "$T/bench"

bench_header
"$T/bench" site | while read -r what us; do
  line "site_${what}_us" "$us" 50
done
"$T/bench" classes > "$T/classes.txt"
awk '{ t[$1] += $3; c[$1 " " $2] = $3 } END {
       for (k in c) { split(k, p, " "); printf "# share %s %s %.1f%%\n", p[1], p[2], 100 * c[k] / t[p[1]] } }' \
    "$T/classes.txt" | sort

OURS=$BUILD/variant/test/driver_vcall
REF=$DATA/ref/ref.fa.gz
BAM=$DATA/D1/D1.bam
printf 'chr20_10M\t1500000\t1700000\necoli_MG1655\t2000000\t2200000\n' > "$T/regions.bed"
KEYS=AS_MQ,AS_QD,AS_FS,AS_SOR,AS_BaseQRankSum,AS_MQRankSum,AS_ReadPosRankSum,AS_InbreedingCoeff
ours() { "$OURS" -t 1 --interval "$T/regions.bed" -r "$REF" -i "$BAM" --algo _pileup --emit_mode all \
           --input_form "$1" --annotation "$KEYS" "$T/ours.vcf.gz"; }
peer() { bcftools mpileup -B -a AD,DP,SP,ADF,ADR -f "$REF" -R "$T/regions.bed" "$BAM" 2>/dev/null |
         bcftools call -m -Oz -o "$T/peer.vcf.gz"; }
export -f ours peer
export OURS REF BAM T KEYS
p=$(best bash -c peer)
line emit_all_t1_default_and_as_keys_pileup "$(best bash -c 'ours pileup')" "$p"
line emit_all_t1_default_and_as_keys_both "$(best bash -c 'ours both')" "$p"
# Share of the "annotate" timer in our run (the driver prints its timers).
ours both 2>&1 >/dev/null | awk '/^(annotate|overall):/ { print "# timer", $0 }'
