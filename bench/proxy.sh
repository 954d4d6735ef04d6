#!/usr/bin/env bash
# Remote inputs through proxies and signed requests, over loopback:
# - the driver reading a BAM by https URL through squid (CONNECT with Basic
#   authentication) against the direct run, and the CONNECTs squid logged;
# - the same through microsocks (SOCKS5 with a login);
# - request signing against the aws4 package (node) on the same requests;
# - signatures through the process-wide credentials from a metadata stub,
#   with the number of credential fetches the stub counted.
# Env: COPIES (default 8) copies of D1 merged into the bench BAM; N (default
# 200000) signatures; BUILD build dir.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
COPIES=${COPIES:-8}
N=${N:-200000}
THREADS=8
bench_driver
bench_tmpdir proxy_bench
chmod 755 "$T"
bench_compile bench/aws_sign_bench.cpp "$T/aws_sign_bench"
BAM=$(bench_d1_copies "$COPIES")

mkdir -p "$T/www" "$T/squid/logs"
chmod 755 "$T/www" "$T/squid"
chmod 777 "$T/squid/logs"
cp "$BAM" "$T/www/bench.bam"
cp "$BAM.bai" "$T/www/bench.bam.bai"
chmod 644 "$T/www"/*
bench_https_nginx
trap 'kill -QUIT $NGINX 2>/dev/null; wait $NGINX 2>/dev/null || true; rm -rf "$T"' EXIT
SQUID_PORT=$(bench_free_port)
openssl passwd -apr1 bench-pw | sed 's/^/u:/' > "$T/squid/passwd"
chmod 644 "$T/squid/passwd"
cat > "$T/squid/squid.conf" <<CONF
http_port 127.0.0.1:$SQUID_PORT
visible_hostname quandrel-bench
pid_filename $T/squid/logs/squid.pid
cache_log $T/squid/logs/cache.log
access_log stdio:$T/squid/logs/access.log
cache_store_log none
cache deny all
coredump_dir $T/squid/logs
shutdown_lifetime 1 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth $T/squid/passwd
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
CONF
chmod 644 "$T/squid/squid.conf"
SOCKS_PORT=$(bench_free_port)
META_PORT=$(bench_free_port)
cat > "$T/meta.py" <<'PY'
import http.server, json, sys, time
count = 0
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        global count
        if self.path == "/latest/meta-data/iam/security-credentials/":
            body = b"bench-role"
        elif self.path == "/latest/meta-data/iam/security-credentials/bench-role":
            count += 1
            open(sys.argv[2], "w").write(str(count))
            exp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
            body = json.dumps({"Code": "Success", "AccessKeyId": "AKIDBENCH", "SecretAccessKey": "bench-secret",
                               "Token": "bench-token", "Expiration": exp}).encode()
        elif self.path == "/latest/meta-data/placement/availability-zone":
            body = b"us-east-1a"
        else:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
squid -N -f "$T/squid/squid.conf" > "$T/squid/logs/out" 2>&1 & SQUID=$!
microsocks -i 127.0.0.1 -p "$SOCKS_PORT" -u u -P bench-pw > "$T/socks.log" 2>&1 & SOCKS=$!
python3 "$T/meta.py" "$META_PORT" "$T/fetches" & META=$!
trap 'kill -QUIT $NGINX 2>/dev/null; kill $SQUID $SOCKS $META 2>/dev/null; wait $NGINX $SQUID $SOCKS $META 2>/dev/null || true; rm -rf "$T"' EXIT
bench_await_port "$SQUID_PORT"; bench_await_port "$SOCKS_PORT"; bench_await_port "$META_PORT"
URL=https://127.0.0.1:$PORT/bench.bam

bench_header
cat "$T/www/bench.bam" > /dev/null  # warm the page cache
direct=$(best "$DRIVER" -t $THREADS -i "$URL" --algo ReadWriter "$T/direct.bam")
ours=$(http_proxy=http://u:bench-pw@127.0.0.1:$SQUID_PORT best "$DRIVER" -t $THREADS -i "$URL" --algo ReadWriter "$T/squid.bam")
line "readwriter_https_squid_vs_direct_t$THREADS" "$ours" "$direct"
cmp <(samtools view "$T/squid.bam") <(samtools view "$T/direct.bam")
ours=$(http_proxy=socks5://u:bench-pw@127.0.0.1:$SOCKS_PORT best "$DRIVER" -t $THREADS -i "$URL" --algo ReadWriter "$T/socks.bam")
line "readwriter_https_socks5_vs_direct_t$THREADS" "$ours" "$direct"
cmp <(samtools view "$T/socks.bam") <(samtools view "$T/direct.bam")

# CONNECTs of one run through squid (squid logs a tunnel when it closes).
: > "$T/squid/logs/access.log"
http_proxy=http://u:bench-pw@127.0.0.1:$SQUID_PORT "$DRIVER" -t $THREADS -i "$URL" --algo ReadWriter "$T/squid.bam" >/dev/null 2>&1
sleep 1
tunnels=$(grep -c 'TCP_TUNNEL/200.* CONNECT ' "$T/squid/logs/access.log" || true)
echo "# tunnels for one -t $THREADS run through squid: $tunnels (threads + 1 = $((THREADS + 1)))" >&2

ours=$(best "$T/aws_sign_bench" sign "$N")
peer=$(best node bench/aws4_sign_bench.js "$N")
line "sign_${N}_requests_vs_aws4" "$ours" "$peer"
awk -v s="$ours" -v n="$N" 'BEGIN { printf "# %.2f us per signature\n", s / n * 1e6 }' >&2

rm -f "$T/fetches"
mkdir -p "$T/home"
HOME=$T/home QUANDREL_AWS_METADATA_HOST=127.0.0.1:$META_PORT \
  "$T/aws_sign_bench" apply "$N" > "$T/apply.s" 2>/dev/null
echo "# credential fetches for $N signatures through the metadata stub: $(cat "$T/fetches")" >&2
