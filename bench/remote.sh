#!/usr/bin/env bash
# Remote inputs over loopback TLS (nginx with a test CA made here): the driver
# reading a BAM by https URL against the same run on the local file, the
# connections nginx saw for it, and sequential reading through IOHandle
# against curl on the same URL.
# Env: COPIES (default 8) copies of D1 merged into the bench BAM; SIZE_MB
# (default 512) size of the file read sequentially; BUILD build dir.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
COPIES=${COPIES:-8}
SIZE_MB=${SIZE_MB:-512}
THREADS=8
bench_driver
bench_tmpdir remote_bench
chmod 755 "$T"
bench_compile bench/remote_read_bench.cpp "$T/remote_read_bench"
BAM=$(bench_d1_copies "$COPIES")

mkdir -p "$T/www"
chmod 755 "$T/www"
cp "$BAM" "$T/www/bench.bam"
cp "$BAM.bai" "$T/www/bench.bam.bai"
head -c $((SIZE_MB * 1048576)) /dev/urandom > "$T/www/big.bin"
chmod 644 "$T/www"/*
bench_https_nginx
trap 'kill -QUIT $NGINX 2>/dev/null; wait $NGINX 2>/dev/null; rm -rf "$T"' EXIT
URL=https://127.0.0.1:$PORT

bench_header
cat "$T/www/bench.bam" "$T/www/big.bin" > /dev/null  # warm the page cache
ours=$(best "$DRIVER" -t $THREADS -i "$URL/bench.bam" --algo ReadWriter "$T/remote.bam")
peer=$(best "$DRIVER" -t $THREADS -i "$T/www/bench.bam" --algo ReadWriter "$T/local.bam")
line "readwriter_https_vs_local_t$THREADS" "$ours" "$peer"
cmp <(samtools view "$T/remote.bam") <(samtools view "$T/local.bam")

# Connections of one remote run.
: > "$T/nginx/logs/access.log"
"$DRIVER" -t $THREADS -i "$URL/bench.bam" --algo ReadWriter "$T/remote.bam" >/dev/null 2>&1
conns=$(awk '$3 == "/bench.bam" { print $1 }' "$T/nginx/logs/access.log" | sort -u | wc -l)
echo "# connections for one -t $THREADS run: $conns (threads + 1 = $((THREADS + 1)))" >&2

ours=$(best "$T/remote_read_bench" "$URL/big.bin")
peer=$(best curl -s -o /dev/null --cacert "$T/ca.pem" "$URL/big.bin")
line "sequential_read_${SIZE_MB}MB_ioh_vs_curl" "$ours" "$peer"
