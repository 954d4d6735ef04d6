#!/usr/bin/env bash
# Object-store inputs over loopback: the driver reading a BAM by s3:// and by
# oss:// URL from the test front (node, checking every signature, reached
# through its CONNECT port) against the https run of the same bytes straight
# from nginx; signing speed and the credential fetches and file looks of
# many signatures.
# Env: COPIES (default 8) copies of D1 merged into the bench BAM; N (default
# 200000) signatures; BUILD build dir.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
COPIES=${COPIES:-8}
N=${N:-200000}
THREADS=8
bench_driver
bench_tmpdir objectstore_bench
chmod 755 "$T"
bench_compile bench/aws_sign_bench.cpp "$T/aws_sign_bench"
BAM=$(bench_d1_copies "$COPIES")

mkdir -p "$T/www/dir"
chmod -R 755 "$T/www"
cp "$BAM" "$T/www/dir/bench.bam"
cp "$BAM.bai" "$T/www/dir/bench.bam.bai"
chmod 644 "$T/www/dir"/*
bench_https_nginx
S3_SUFFIX=.s3.bench.test
OSS_SUFFIX=.oss.bench.test
(
  cd "$T"
  openssl req -newkey rsa:2048 -nodes -keyout front.key -out front.csr -subj /CN=store-front
  printf 'subjectAltName=DNS:*.s3.eu-central-1%s,DNS:*.oss-cn-hangzhou%s\n' "$S3_SUFFIX" "$OSS_SUFFIX" > front.ext
  openssl x509 -req -in front.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out front.pem -days 2 -extfile front.ext
) >/dev/null 2>&1
FRONT_PORT=$(bench_free_port)
PROXY_PORT=$(bench_free_port)
cat > "$T/front.json" <<JSON
{"port": $FRONT_PORT, "proxyPort": $PROXY_PORT, "workers": 4, "cert": "$T/front.pem", "key": "$T/front.key",
 "objects": "$T/www", "log": "$T/front.log",
 "s3": {"id": "AKIDBENCH", "secret": "bench-s3-secret", "suffix": "$S3_SUFFIX", "region": "eu-central-1"},
 "oss": {"id": "LTAIBENCH", "secret": "bench-oss-secret", "suffix": "$OSS_SUFFIX"}}
JSON
node variant/test/data/store/store_front.js "$T/front.json" > "$T/front.out" 2>&1 &
FRONT=$!
trap 'kill $FRONT 2>/dev/null; wait $FRONT 2>/dev/null || true; kill -QUIT $NGINX 2>/dev/null; wait $NGINX 2>/dev/null || true; rm -rf "$T"' EXIT
bench_await_port "$FRONT_PORT"
bench_await_port "$PROXY_PORT"
mkdir -p "$T/home/.aliyun"
cat > "$T/home/.aliyun/config.json" <<JSON
{"current": "b", "profiles": [{"name": "b", "mode": "AK", "access_key_id": "LTAIBENCH",
  "access_key_secret": "bench-oss-secret", "region_id": "cn-hangzhou"}]}
JSON
store() {
  HOME=$T/home http_proxy=http://127.0.0.1:$PROXY_PORT QUANDREL_S3_ENDPOINT_SUFFIX=$S3_SUFFIX \
    QUANDREL_OSS_ENDPOINT_SUFFIX=$OSS_SUFFIX QUANDREL_AWS_METADATA_HOST=127.0.0.1:9 \
    QUANDREL_ALI_METADATA_HOST=127.0.0.1:9 AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-s3-secret \
    AWS_DEFAULT_REGION=eu-central-1 "$@"
}

bench_header
cat "$T/www/dir/bench.bam" > /dev/null  # warm the page cache
peer=$(best "$DRIVER" -t $THREADS -i "https://127.0.0.1:$PORT/dir/bench.bam" --algo ReadWriter "$T/https.bam")
for scheme in s3 oss; do
  ours=$(best store "$DRIVER" -t $THREADS -i "$scheme://b/dir/bench.bam" --algo ReadWriter "$T/$scheme.bam")
  line "readwriter_${scheme}_vs_https_t$THREADS" "$ours" "$peer"
  cmp <(samtools view "$T/$scheme.bam") <(samtools view "$T/https.bam")
done
bad=$(grep -c ' bad$' "$T/front.log" || true)
echo "# requests the front refused: $bad" >&2

ours=$(best "$T/aws_sign_bench" oss-sign "$N")
peer=$(best node bench/oss_sign_bench.js "$N")
line "oss_sign_${N}_requests_vs_node" "$ours" "$peer"
awk -v s="$ours" -v n="$N" 'BEGIN { printf "# %.2f us per OSS signature\n", s / n * 1e6 }' >&2
ours=$(best "$T/aws_sign_bench" sign "$N")
awk -v s="$ours" -v n="$N" 'BEGIN { printf "# %.2f us per S3 signature\n", s / n * 1e6 }' >&2

# Signatures through the process-wide record of a profile file: the file is
# looked at (stat) at most once a signature and read only when it changed.
HOME=$T/home QUANDREL_ALI_METADATA_HOST=127.0.0.1:9 strace -f -e trace=openat -o "$T/opens" \
  "$T/aws_sign_bench" oss-apply 10000 > /dev/null 2>&1 || true
if [ -s "$T/opens" ]; then
  echo "# config.json opened for 10000 signatures: $(grep -c 'aliyun/config.json' "$T/opens")" >&2
fi
