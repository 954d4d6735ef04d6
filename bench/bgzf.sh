#!/usr/bin/env bash
# BGZF compression and decompression: our stream layer (through bgzf_demo)
# against bgzip, at the default level, on 1 and on all cores.
# Env: SIZE_MB (default 1000) input size; BUILD (default build) build dir.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
SIZE_MB=${SIZE_MB:-1000}
bench_build bgzf_demo
DEMO=$BUILD/variant/test/bgzf_demo
bench_tmpdir bgzf_bench
TMP=$T

bgzip -dc "$DATA/ref/ref.fa.gz" > "$TMP/one.fa"
: > "$TMP/in.fa"
while [ "$(stat -c %s "$TMP/in.fa")" -lt $((SIZE_MB * 1048576)) ]; do
  cat "$TMP/one.fa" >> "$TMP/in.fa"
done
truncate -s $((SIZE_MB * 1048576)) "$TMP/in.fa"
cat "$TMP/in.fa" > /dev/null  # warm the page cache

bench_header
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
