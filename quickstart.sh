#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS" --target bgzf_demo driver driver_teststages
DATA=../shared/data
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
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
