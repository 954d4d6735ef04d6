#!/usr/bin/env bash
# CRAM input against samtools: decoding every record on N threads (N = 1, 4,
# all cores; ours decode on the calling thread too, as samtools -@N does on its
# main thread beside its N workers), 1,000 random region queries on one thread, peak memory of the
# all-cores decode, and the M5 checksums of every contig of a FASTA of about
# 1 Gb (the shared reference repeated; REF_COPIES, default 100) against
# `samtools dict`. Regions are given sorted: samtools sorts and merges the
# regions of one command itself, ours are fetched one by one in that order. Input: a CRAM that samtools makes from D2.bam (INPUT_BAM).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_compile bench/cram_bench.cpp "$BUILD/cram_bench"
bench=$BUILD/cram_bench
bench_build bam_bench
regions_bench=$BUILD/variant/test/bam_bench
mkdir -p "$BENCH_DIR"
ref=$DATA/ref/ref.fa.gz
src=${INPUT_BAM:-$DATA/D2/D2.bam}
cram=$BENCH_DIR/$(basename "$src" .bam).cram
if [ ! -s "$cram.crai" ]; then
  samtools view -C -T "$ref" -o "$cram" "$src"
  samtools index "$cram"
fi
nreg=${REGIONS:-1000}
regions=$BENCH_DIR/$(basename "$cram")_regions$nreg.txt
if [ ! -s "$regions" ]; then
  samtools idxstats "$cram" | awk -v n="$nreg" 'BEGIN { srand(11); k = 0 }
    $1 != "*" && $3 > 0 { name[k] = $1; len[k] = $2; k++ }
    END { for (i = 0; i < n; i++) { j = int(rand() * k); w = 1 + int(rand() * 20000);
          b = 1 + int(rand() * (len[j] - w)); print name[j] ":" b "-" (b + w) } }' |
    sort -t: -k1,1 -k2n > "$regions"
fi

bench_header
peer_n=$(samtools view -c -T "$ref" "$cram")
for n in 1 4 "$(nproc)"; do
  ours_n=$("$bench" decode "$cram" "$ref" "$n")
  [ "$ours_n" = "$peer_n" ] || { echo "decode count differs at -t $n: $ours_n vs $peer_n" >&2; exit 1; }
  line "decode_all_records(t=$n,$ours_n)" "$(best "$bench" decode "$cram" "$ref" "$n")" \
    "$(best samtools view -c -@ "$n" -T "$ref" "$cram")"
done

mapfile -t regs < "$regions"
ours_r=$("$regions_bench" regions "$cram" "$regions" "$ref")
peer_r=$(samtools view -c -T "$ref" "$cram" "${regs[@]}")
[ "$ours_r" = "$peer_r" ] || { echo "region counts differ: $ours_r vs $peer_r" >&2; exit 1; }
line "region_queries($nreg,$ours_r)" "$(best "$regions_bench" regions "$cram" "$regions" "$ref")" \
  "$(best samtools view -c -T "$ref" "$cram" "${regs[@]}")"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
n=$(nproc)
line "peak_rss_kb(t=$n)" "$(peak "$bench" decode "$cram" "$ref" "$n")" \
  "$(peak samtools view -c -@ "$n" -T "$ref" "$cram")"

big=$BENCH_DIR/ref_x${REF_COPIES:-100}.fa
if [ ! -s "$big.fai" ]; then
  for ((i = 0; i < ${REF_COPIES:-100}; i++)); do
    bgzip -dc "$ref" | sed "s/^>\([^ ]*\).*/>\1_$i/"
  done > "$big"
  samtools faidx "$big"
fi
"$bench" m5 "$big" | sed 's/.*SN:\([^\t]*\).*M5:\([0-9a-f]*\).*/\1 \2/' | sort > "$BENCH_DIR/m5_ours.txt"
samtools dict "$big" | awk '$1 == "@SQ"' | sed 's/.*SN:\([^\t]*\).*M5:\([0-9a-f]*\).*/\1 \2/' | sort \
  > "$BENCH_DIR/m5_peer.txt"
cmp -s "$BENCH_DIR/m5_ours.txt" "$BENCH_DIR/m5_peer.txt" || { echo "M5 values differ" >&2; exit 1; }
line "m5_all_contigs($(wc -l < "$BENCH_DIR/m5_ours.txt"))" "$(best "$bench" m5 "$big")" \
  "$(best samtools dict -o /dev/null "$big")"
