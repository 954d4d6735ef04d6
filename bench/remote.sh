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

mkdir -p "$T/www" "$T/nginx/logs"
chmod 755 "$T/www"
cp "$BAM" "$T/www/bench.bam"
cp "$BAM.bai" "$T/www/bench.bam.bai"
head -c $((SIZE_MB * 1048576)) /dev/urandom > "$T/www/big.bin"
chmod 644 "$T/www"/*
(
  cd "$T"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > srv.ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext
) >/dev/null 2>&1
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$T/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $T/nginx/nginx.pid;
error_log $T/nginx/logs/error.log;
events { worker_connections 256; }
http {
  log_format conn '\$connection \$request_method \$uri \$status';
  access_log $T/nginx/logs/access.log conn;
  client_body_temp_path $T/nginx/body; proxy_temp_path $T/nginx/proxy;
  fastcgi_temp_path $T/nginx/fcgi; uwsgi_temp_path $T/nginx/uwsgi; scgi_temp_path $T/nginx/scgi;
  keepalive_requests 100000; keepalive_timeout 120s; default_type application/octet-stream;
  server { listen 127.0.0.1:$PORT ssl; ssl_certificate $T/srv.pem; ssl_certificate_key $T/srv.key; root $T/www; }
}
CONF
nginx -p "$T/nginx" -c "$T/nginx/nginx.conf" -g 'daemon off;' &
NGINX=$!
trap 'kill -QUIT $NGINX 2>/dev/null; wait $NGINX 2>/dev/null; rm -rf "$T"' EXIT
for _ in $(seq 200); do
  (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break
  sleep 0.05
done
export SSL_CERT_FILE=$T/ca.pem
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
