#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the main job on the bundled example.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS" --target bgzf_demo
DATA=../shared/data
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
echo "== BGZF round trip of the bundled reference on $JOBS threads"
build/variant/test/bgzf_demo "$DATA/ref/ref.fa.gz" "$OUT/ref.fa.gz" "$JOBS"
bgzip -t "$OUT/ref.fa.gz" && echo "bgzip -t: OK"
