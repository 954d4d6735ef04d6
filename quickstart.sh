#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the main job on the bundled
# example. Outputs stay in build/quickstart/.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
DATA=../shared/data
OUT=build/quickstart
rm -rf "$OUT"
mkdir -p "$OUT"

printf 'build: driver and the demo programs on %s threads ... ' "$JOBS"
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build -j "$JOBS" --target bgzf_demo driver driver_teststages; } >"$OUT/build.log" 2>&1; then
  echo "failed; the end of $OUT/build.log:"
  tail -n 30 "$OUT/build.log"
  exit 1
fi
echo "done (log: $OUT/build.log)"

echo "== BGZF round trip of the bundled reference on $JOBS threads"
build/variant/test/bgzf_demo "$DATA/ref/ref.fa.gz" "$OUT/ref.fa.gz" "$JOBS"
bgzip -t "$OUT/ref.fa.gz" && echo "bgzip -t: OK"

echo "== driver --help"
build/variant/driver --help

# The counting stage lives in the test build of the driver: reads and bases
# per shard, merged in genome order.
echo "== reads and bases per shard of D1.bam on $JOBS threads"
build/variant/test/driver_teststages -t "$JOBS" -r "$DATA/ref/ref.fa.gz" -i "$DATA/D1/D1.bam" \
  --traverse_param 500000/1000 --algo _count -o "$OUT/counts.tsv" --no_coor
printf 'contig\tstart\tend\tinterval\tserial\treads\tbases\n'
cat "$OUT/counts.tsv"
echo "samtools view -c: $(samtools view -c "$DATA/D1/D1.bam")"

# The main job: copy the reads into a new coordinate-sorted BAM with its
# index, on all threads, and look at the result with samtools.
echo "== ReadWriter: D1.bam to a new indexed BAM on $JOBS threads"
build/variant/driver -t "$JOBS" -r "$DATA/ref/ref.fa.gz" -i "$DATA/D1/D1.bam" \
  --algo ReadWriter "$OUT/D1.copy.bam"
samtools quickcheck "$OUT/D1.copy.bam" && echo "samtools quickcheck: OK"
echo "-- samtools idxstats (answered from our .bai)"
samtools idxstats "$OUT/D1.copy.bam"
echo "-- records: input $(samtools view -c "$DATA/D1/D1.bam"), output $(samtools view -c "$OUT/D1.copy.bam")"

cat <<EOF

== Summary
Ran, on $JOBS threads, with the example data in $DATA:
  1. bgzf_demo: the reference recompressed to BGZF, checked with bgzip -t
  2. driver_teststages --algo _count: reads and bases per shard of D1.bam
  3. driver --algo ReadWriter: D1.bam copied to a new BAM with its .bai,
     checked with samtools quickcheck, idxstats and view -c
Outputs in $OUT/:
  ref.fa.gz            the recompressed reference
  counts.tsv           reads and bases per shard
  D1.copy.bam, .bai    the copied reads and their index
  build.log            the build's output
Next: ./test.sh builds and runs all tests; build/variant/driver --help
EOF
