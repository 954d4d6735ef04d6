#!/usr/bin/env bash
# The driver's run loop against samtools: a stage that does nothing with the
# reads the walkers load (the hidden _null stage of driver_teststages) over a
# BAM made of D1.bam merged with itself N times (default 10), on 1, 2, 4 and
# 8 threads, against `samtools view -c -@N` on the same BAM. Both read every
# record, unplaced ones included. Shards of the default 1 Mb, and of 100 kb
# (more shards than the reads' few dense megabases give at 1 Mb).
# Prints "what ours_s peer_s ratio" per measurement (best of 3 runs) and the
# speed-up over one thread on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-runloop}
copies=${COPIES:-10}
data=${SHARED_DATA:-$here/../shared/data}
dir=${BENCH_DIR:-/tmp/driver_bench}
mkdir -p "$dir"
driver="$build/variant/test/driver_teststages"
[ -x "$driver" ] || { echo "build driver_teststages first (cmake --build $build --target driver_teststages)" >&2; exit 1; }

big="$dir/big$copies.bam"
if [ ! -s "$big.bai" ]; then
  inputs=()
  for ((i = 0; i < copies; i++)); do inputs+=("$data/D1/D1.bam"); done
  samtools merge -f -o "$big" "${inputs[@]}"
  samtools index "$big"
fi
ref="$data/ref/ref.fa.gz"

best() {  # best wall time of 3 runs of "$@"
  local t best_t=
  for _ in 1 2 3; do
    local s=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    local e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc)" = 1 ]; then best_t=$t; fi
  done
  echo "$best_t"
}

line() {  # what ours peer
  printf "%s %.3f %.3f %.2f\n" "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}

for param in 1000000/1000 100000/1000; do
  one=
  for t in 1 2 4 8; do
    ours=$(best "$driver" -t "$t" -r "$ref" -i "$big" --traverse_param "$param" --progress 0 --algo _null)
    peer=$(best samtools view -c -@"$t" "$big")
    line "driver_null_t${t}_shard${param%%/*}" "$ours" "$peer"
    [ -n "$one" ] || one=$ours
    echo "driver t=$t shard ${param%%/*}: speed-up $(printf %.2f "$(echo "$one / $ours" | bc -l)")" >&2
  done
done
