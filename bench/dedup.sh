#!/usr/bin/env bash
# Both duplicate-marking passes (LocusCollector then Dedup, -t 8) over a 30x
# bench BAM with 5% duplicate pairs, Illumina-style names and optical copies,
# against picard MarkDuplicates and the samtools pipeline
# collate | fixmate -m | sort | markdup; duplicate counts of each; parallel
# efficiency of each pass from 1 to 8 threads (t1 / (8 t8)); peak memory
# against the largest process of the samtools pipeline.
# Usage: bench/dedup.sh   (RUNS defaults to 1 here: picard takes minutes)
set -euo pipefail
RUNS=${RUNS:-1}
. "$(dirname "$0")/lib.sh"
bench_driver
IN=$(DUPS=1 "$BENCH_ROOT/bench/make_bam.sh")
bench_tmpdir dedup
echo "# input $IN: $(stat -c %s "$IN") bytes; machine shared with other jobs" >&2

pass1() { "$DRIVER" -t "$1" -i "$IN" --algo LocusCollector "$T/score$1.txt.gz"; }
pass2() { "$DRIVER" -t "$1" -i "$IN" --algo Dedup --score_info "$T/score$1.txt.gz" --metrics "$T/m$1.txt" "$T/ours$1.bam"; }
both() { pass1 "$1" && pass2 "$1"; }
picard() { PicardCommandLine MarkDuplicates I="$IN" O="$T/picard.bam" M="$T/picard.txt" QUIET=true VALIDATION_STRINGENCY=SILENT; }
stpipe() {
  samtools collate -@8 -O "$IN" "$T/collate" | samtools fixmate -@8 -m - - | samtools sort -@8 -T "$T/sort" - |
    samtools markdup -@8 --write-index - "$T/st.bam"
}
export -f pass1 pass2 both stpipe
export DRIVER IN T

bench_header
ours=$(best both 8)
line dedup_both_passes_t8_vs_picard "$ours" "$(best picard)"
line dedup_both_passes_t8_vs_samtools_pipeline "$ours" "$(best stpipe)"
bench_t1_t8 dedup_pass1 pass1 -
bench_t1_t8 dedup_pass2 pass2 score1.txt.gz score1.txt.gz.tbi
echo "# duplicates flagged: ours $(samtools view -c -f 0x400 "$T/ours8.bam")," \
  "picard $(samtools view -c -f 0x400 "$T/picard.bam"), samtools $(samtools view -c -f 0x400 "$T/st.bam")" >&2

# Peak memory: our larger pass against the samtools pipeline's largest process.
m1=$(peak_mb bash -c "pass1 8")
m2=$(peak_mb bash -c "pass2 8")
rss=$(mktemp -d)
/usr/bin/time -f %M -o "$rss/a" samtools collate -@8 -O "$IN" "$T/collate" |
  /usr/bin/time -f %M -o "$rss/b" samtools fixmate -@8 -m - - |
  /usr/bin/time -f %M -o "$rss/c" samtools sort -@8 -T "$T/sort" - |
  /usr/bin/time -f %M -o "$rss/d" samtools markdup -@8 --write-index - "$T/st2.bam" 2>/dev/null
peer_mb=$(cat "$rss"/a "$rss"/b "$rss"/c "$rss"/d | sort -n | tail -1)
rm -rf "$rss"
ours_mb=$(( m1 > m2 ? m1 : m2 ))
awk -v o="$ours_mb" -v p="$(( peer_mb / 1024 ))" -v a="$m1" -v b="$m2" \
  'BEGIN { printf "dedup_peak_MB_vs_samtools_largest %d %d %.2f\n", o, p, o / p; printf "# peak MB pass1 %d pass2 %d\n", a, b > "/dev/stderr" }'
