#!/usr/bin/env bash
# BGZF compression and decompression: our stream layer (through bgzf_demo)
# against bgzip, at the default level, on 1 and on all cores.
# Env: SIZE_MB (default 1000) input size; BUILD (default build) build dir.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SIZE_MB=${SIZE_MB:-1000}
DATA=${DATA:-../shared/data}
DEMO=$BUILD/variant/test/bgzf_demo
if [ ! -x "$DEMO" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target bgzf_demo >/dev/null
fi
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

bgzip -dc "$DATA/ref/ref.fa.gz" > "$TMP/one.fa"
: > "$TMP/in.fa"
while [ "$(stat -c %s "$TMP/in.fa")" -lt $((SIZE_MB * 1048576)) ]; do
  cat "$TMP/one.fa" >> "$TMP/in.fa"
done
truncate -s $((SIZE_MB * 1048576)) "$TMP/in.fa"
cat "$TMP/in.fa" > /dev/null  # warm the page cache

now() { date +%s.%N; }
# Best of RUNS wall-clock seconds of a command.
RUNS=${RUNS:-3}
best() {
  local b=
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(now); "$@" > /dev/null; t1=$(now)
    b=$(echo "$t0 $t1 ${b:-}" | awk '{d=$2-$1; if ($3 == "" || d < $3) print d; else print $3}')
  done
  echo "$b"
}
line() { awk -v w="$1" -v o="$2" -v p="$3" 'BEGIN { printf "%s %.3f %.3f %.2f\n", w, o, p, o / p }'; }

echo "what ours_s peer_s ratio"
for N in 1 "$(nproc)"; do
  ours=$(best "$DEMO" "$TMP/in.fa" "$TMP/ours.gz" "$N")
  peer=$(best sh -c "bgzip -@$N -l 6 -c '$TMP/in.fa' > '$TMP/peer.gz'")
  line "compress_${SIZE_MB}MB_t$N" "$ours" "$peer"
  bgzip -t "$TMP/ours.gz"
  ours=$(best "$DEMO" -d "$TMP/peer.gz" "$TMP/ours.out" "$N")
  peer=$(best sh -c "bgzip -d -@$N -c '$TMP/peer.gz' > '$TMP/peer.out'")
  line "decompress_${SIZE_MB}MB_t$N" "$ours" "$peer"
  cmp "$TMP/ours.out" "$TMP/in.fa"
done
