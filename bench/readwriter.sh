#!/usr/bin/env bash
# ReadWriter stage vs samtools view -b + samtools index on the same BAM.
# Prints "what ours_s peer_s ratio" per thread count, then peak memory
# "what ours_MB peer_MB ratio".
# Usage: bench/readwriter.sh [input.bam] (default: 16 renamed copies of D1 merged)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
DRIVER=$BUILD/variant/driver
DATA=${DATA:-../shared/data}
REF=$DATA/ref/ref.fa.gz
[ -x "$DRIVER" ] || { echo "build the driver first ($DRIVER)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
NCPU=$(nproc)
COPIES=${COPIES:-16}

IN=${1:-}
if [ -z "$IN" ]; then
    IN=$WORK/big.bam
    for i in $(seq 1 "$COPIES"); do
        samtools view -h "$DATA/D1/D1.bam" |
            awk -v p="c$i." 'BEGIN{OFS="\t"} /^@/ {print; next} {$1 = p $1; print}' |
            samtools view -b -o "$WORK/c$i.bam" -
    done
    samtools merge -@ "$NCPU" -f "$IN" "$WORK"/c*.bam
    rm -f "$WORK"/c*.bam
    samtools index "$IN"
fi
echo "# input $(basename "$IN"): $(samtools view -c "$IN") records, $(stat -c %s "$IN") bytes" >&2

# Best of 3 wall-clock seconds and the largest peak RSS (KiB) of a command.
measure() {
    local best="" mem=0 t m
    for _ in 1 2 3; do
        /usr/bin/time -f "%e %M" -o "$WORK/time" bash -c "$1" >/dev/null 2>&1
        read -r t m <"$WORK/time"
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a < b)}'; then best=$t; fi
        [ "$m" -gt "$mem" ] && mem=$m
    done
    echo "$best $mem"
}

for N in 1 4 "$NCPU"; do
    read -r ours ours_mem < <(measure "'$DRIVER' -t $N -r '$REF' -i '$IN' --algo ReadWriter '$WORK/ours.bam'")
    # samtools index is single-threaded for BAM unless -@ is given; give it N.
    read -r peer peer_mem < <(measure "samtools view -@ $N -b -o '$WORK/peer.bam' '$IN' && samtools index -@ $N '$WORK/peer.bam'")
    echo "readwriter_t$N $ours $peer $(awk -v a="$ours" -v b="$peer" 'BEGIN{printf "%.2f", a / b}')"
    echo "readwriter_peak_mem_MB_t$N $((ours_mem / 1024)) $((peer_mem / 1024)) $(awk -v a="$ours_mem" -v b="$peer_mem" 'BEGIN{printf "%.2f", a / b}')"
done
