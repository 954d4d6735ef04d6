#!/usr/bin/env bash
# Cost of read filters: the ReadWriter stage over the bundled example BAM with
# two filters on (chosen to keep every read, so the output is the same) against
# the same run without them. "peer" here is the run without filters; the ratio
# minus one is the filters' share.
# Usage: bench/readfilters.sh [input.bam] [threads]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
IN=${1:-$DATA/D1/D1.bam}
N=${2:-1}
REF=$DATA/ref/ref.fa.gz
RUNS=${RUNS:-5}
bench_tmpdir readfilters

plain() { "$DRIVER" -t "$N" -r "$REF" -i "$IN" --algo ReadWriter "$T/plain.bam"; }
filtered() {
  "$DRIVER" -t "$N" -r "$REF" -i "$IN" --read_filter MapQualFilter,min_map_qual=0 \
    --read_filter ReadLengthFilter,min_read_len=0 --algo ReadWriter "$T/filtered.bam"
}

bench_header
line "readwriter_two_filters_t$N" "$(best filtered)" "$(best plain)"
cmp <(samtools view "$T/plain.bam" | md5sum) <(samtools view "$T/filtered.bam" | md5sum) >/dev/null ||
  echo "# warning: outputs differ" >&2
