# Shared pieces of the bench scripts; source it: . "$(dirname "$0")/lib.sh"
# Sets BENCH_ROOT (the checkout, also the working directory), BUILD (build
# dir: $BUILD, else $BUILD_DIR, else build), DATA (example data), BENCH_DIR
# (inputs kept between runs) and RUNS (timings per measurement, best kept).

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$BENCH_ROOT"
BUILD=${BUILD:-${BUILD_DIR:-build}}
case "$BUILD" in /*) ;; *) BUILD=$BENCH_ROOT/$BUILD ;; esac
DATA=${DATA:-${SHARED_DATA:-$BENCH_ROOT/../shared/data}}
BENCH_DIR=${BENCH_DIR:-/tmp/quandrel-bench}
RUNS=${RUNS:-3}

# Configures and builds the given targets when any of them is missing
# ("qreaddata" and "qbase" are libraries, the rest test-tree programs).
bench_build() {
  local t missing=
  for t in "$@"; do
    case "$t" in
      qreaddata|qbase) missing=1 ;;  # libraries: always brought up to date
      *) [ -x "$BUILD/variant/test/$t" ] || missing=1 ;;
    esac
  done
  [ -z "$missing" ] && return 0
  cmake -S "$BENCH_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  for t in "$@"; do cmake --build "$BUILD" -j"$(nproc)" --target "$t" >/dev/null; done
}

# Brings the driver up to date and sets DRIVER to it.
bench_driver() {
  cmake -S "$BENCH_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target driver >/dev/null
  DRIVER=$BUILD/variant/driver
}

# Peak resident MiB of one run of a command, its output discarded.
peak_mb() {
  local rss
  rss=$(mktemp)
  /usr/bin/time -f %M -o "$rss" "$@" >/dev/null 2>&1
  echo $(( $(cat "$rss") / 1024 ))
  rm -f "$rss"
}

# Compiles a bench program against the project libraries: bench_compile src.cpp out
bench_compile() {
  bench_build qreaddata
  g++ -O2 -std=c++17 -Ivariant/src "$1" "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
      -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$2"
}

# Compiles a bench program of the assembly code against the stage library
# (built when stale), with the test tree's D1 region helpers:
# bench_compile_assembly src.cpp out [compiler flags]
bench_compile_assembly() {
  bench_build qreaddata
  cmake --build "$BUILD" -j4 --target qdriver >/dev/null
  g++ -O2 -std=c++17 "${@:3}" -Ivariant/src -Ivariant/test/algo/assembler -DQUANDREL_SHARED_DATA="\"$DATA\"" \
      "$1" "$BUILD"/variant/libqdriver.a "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a \
      -lhts -llmdb -llapack -lblas -ldeflate -lz -lssl -lcrypto -lpthread -o "$2"
}

# A scratch directory in T, removed when the script exits: bench_tmpdir [prefix]
bench_tmpdir() {
  T=$(mktemp -d "/tmp/${1:-bench}.XXXXXX")
  trap 'rm -rf "$T"' EXIT
}

# Bash 5 reads the clock without a process; a `date` per reading added ~2.5 ms
# to every timing, 2% of a 0.13 s run.
# (Its decimal mark follows the locale: a comma falls back to `date`.)
case ${EPOCHREALTIME:-} in
  *.*) now() { echo "$EPOCHREALTIME"; }; clock() { printf -v "$1" %s "$EPOCHREALTIME"; } ;;
  *) now() { date +%s.%N; }; clock() { printf -v "$1" %s "$(date +%s.%N)"; } ;;
esac

# Wall-clock seconds of one run of a command, its standard output discarded.
# A failing command prints its standard error and fails the caller.
elapsed() {
  local t0 t1 err
  err=$(mktemp)
  clock t0
  if ! "$@" > /dev/null 2> "$err"; then
    echo "failed: $*" >&2
    cat "$err" >&2
    rm -f "$err"
    return 1
  fi
  clock t1
  rm -f "$err"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

# Best of RUNS wall-clock seconds of a command.
best() {
  local b= t _
  for _ in $(seq "$RUNS"); do
    t=$(elapsed "$@") || return 1
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}

# One command with two trailing arguments, timed RUNS times each in
# alternation (the order swapped every round), so that a drift in the
# machine's speed between the runs hits both alike: prints the best seconds
# of each, "a_s b_s": best_alternating CMD... ARG_A ARG_B
best_alternating() {
  local n=$# a b i ta tb ba= bb=
  a=${@:n-1:1} b=${@:n:1}
  local cmd=("${@:1:n-2}")
  for ((i = 0; i < RUNS; i++)); do
    if ((i % 2)); then
      tb=$(elapsed "${cmd[@]}" "$b") || return 1
      ta=$(elapsed "${cmd[@]}" "$a") || return 1
    else
      ta=$(elapsed "${cmd[@]}" "$a") || return 1
      tb=$(elapsed "${cmd[@]}" "$b") || return 1
    fi
    ba=$(awk -v t="$ta" -v b="$ba" 'BEGIN { print (b == "" || t < b) ? t : b }')
    bb=$(awk -v t="$tb" -v b="$bb" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$ba $bb"
}

# Two commands (functions without arguments) timed in alternation, ROUNDS
# pairs (5 by default, the order swapped every round), so that a change in
# the machine's load hits both alike: prints the median seconds of each,
# "a_s b_s", and on stderr the median, least and largest ratio of a pair.
paired() {
  local i ta tb as=() bs=() rs=()
  for ((i = 0; i < ${ROUNDS:-5}; i++)); do
    if ((i % 2)); then
      tb=$(elapsed "$2") || return 1
      ta=$(elapsed "$1") || return 1
    else
      ta=$(elapsed "$1") || return 1
      tb=$(elapsed "$2") || return 1
    fi
    as+=("$ta") bs+=("$tb") rs+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", a / b }')")
  done
  med() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf '# %s / %s per pair: median %.3f, range %s to %s (%d pairs, load %s)\n' "$1" "$2" "$(med "${rs[@]}")" \
    "$(printf '%s\n' "${rs[@]}" | sort -g | head -1)" "$(printf '%s\n' "${rs[@]}" | sort -g | tail -1)" "${#rs[@]}" \
    "$(cut -d' ' -f1 /proc/loadavg)" >&2
  echo "$(med "${as[@]}") $(med "${bs[@]}")"
}

bench_header() { echo "what ours_s peer_s ratio"; }

# One measurement line: line what ours_s peer_s
line() { awk -v w="$1" -v o="$2" -v p="$3" 'BEGIN { printf "%s %.3f %.3f %.2f\n", w, o, p, o / p }'; }

# Path of the simulated ~30x whole-reference BAM (built once, then cached).
bench_bam() { "$BENCH_ROOT/bench/make_bam.sh"; }

# The simulated ~30x BAM from two haplotypes with heterozygous SNVs and its
# phased truth VCF (make_bam.sh HETS=1): sets HET_BAM and HET_VCF.
bench_het_bam() {
  HET_BAM=$(HETS=1 "$BENCH_ROOT/bench/make_bam.sh")
  HET_VCF=${HET_BAM%.bam}.vcf.gz
}

# The shared reference uncompressed and indexed in BENCH_DIR (made once);
# prints its path: REF=$(bench_plain_ref)
bench_plain_ref() {
  local ref=$BENCH_DIR/ref.fa
  if [ ! -s "$ref.fai" ]; then
    mkdir -p "$BENCH_DIR"
    bgzip -dc "$DATA/ref/ref.fa.gz" > "$ref.tmp"
    mv "$ref.tmp" "$ref"
    samtools faidx "$ref"
  fi
  echo "$ref"
}

# D1.bam merged with itself N times into a sorted, indexed BAM kept in
# BENCH_DIR; prints its path: bench_d1_copies N
bench_d1_copies() {
  local n=$1 big="$BENCH_DIR/d1x$1.bam" inputs=() i
  mkdir -p "$BENCH_DIR"
  if [ ! -s "$big.bai" ]; then
    for ((i = 0; i < n; i++)); do inputs+=("$DATA/D1/D1.bam"); done
    samtools merge -f -o "$big" "${inputs[@]}" >&2
    samtools index "$big" >&2
  fi
  echo "$big"
}

# COUNT targets (10,000 by default) of LENGTH bases (200) spread evenly over
# the contigs of a BAM, as a picard interval list:
# bench_even_targets in.bam out.interval_list [COUNT [LENGTH]]
bench_even_targets() {
  samtools view -H "$1" | grep -E '^@(HD|SQ)' > "$2"
  samtools view -H "$1" | awk -F'\t' -v want="${3:-10000}" -v len="${4:-200}" '$1 == "@SQ" { sub("SN:", "", $2); sub("LN:", "", $3); n[++k] = $2; l[k] = $3 + 0; g += l[k] }
    END { step = int(g / want); for (i = 1; i <= k; i++) for (s = 1; s + len <= l[i] && c < want; s += step)
          printf "%s\t%d\t%d\t+\tt%d\n", n[i], s, s + len - 1, ++c }' >> "$2"
}

# A bench function at 1 and 8 threads: the "<name>_t8_vs_t1" line and, as a
# comment on stderr, the parallel efficiency; with the function's inputs in
# T named, also what the machine allows (bench_ceiling):
# bench_t1_t8 NAME FUNCTION [INPUT...]
bench_t1_t8() {
  local t1 t8
  read -r t1 t8 < <(best_alternating "$2" 1 8) || return 1
  [ -n "$t8" ] || return 1
  line "$1_t8_vs_t1" "$t8" "$t1"
  awk -v p="$2" -v a="$t1" -v b="$t8" 'BEGIN { printf "# %s parallel efficiency 1 -> 8 threads: %.2f\n", p, a / (8 * b) }' >&2
  [ $# -gt 2 ] || return 0
  bench_ceiling "$2" "$t1" "$t8" "$2" "${@:3}"
}

# What this machine gives eight busy cores: eight copies of a bench
# function's one-thread run at once, each in a directory of its own that
# links the named inputs of T (outputs land there, apart). Each copy does
# the whole work while seven others load the caches, memory and clocks as
# eight threads of one run do, so T1 (the run alone) over the copies' mean
# is the parallel efficiency of a run that loses nothing but what the
# machine takes. Prints, as comments on stderr, that figure and the
# efficiency over it (1.00: the threads lose nothing the machine does not):
# bench_ceiling NAME T1 T8 "FUNCTION [ARG...]" [INPUT...] ("-": none)
bench_ceiling() {
  local name=$1 t1=$2 t8=$3 fn=$4 i f r m best= slow=
  shift 4
  for ((i = 0; i < 8; i++)); do
    rm -rf "$T/ceiling$i"
    mkdir "$T/ceiling$i"
    for f in "$@"; do
      [ "$f" = - ] && continue
      [ -e "$T/$f" ] || { echo "bench_ceiling: no input $T/$f" >&2; return 1; }
      ln -s "$T/$f" "$T/ceiling$i/$f"
    done
  done
  for ((r = 0; r < RUNS; r++)); do
    for ((i = 0; i < 8; i++)); do
      # shellcheck disable=SC2086  # FUNCTION and its arguments, split
      (T=$T/ceiling$i; elapsed $fn 1 > "$T/t") &
    done
    wait
    for ((i = 0; i < 8; i++)); do [ -s "$T/ceiling$i/t" ] || { echo "failed: 8 copies of $fn 1" >&2; return 1; }; done
    read -r m f < <(cat "$T"/ceiling?/t | awk '{ s += $1; if ($1 > x) x = $1 } END { print s / NR, x }')
    if [ -z "$best" ] || awk -v m="$m" -v b="$best" 'BEGIN { exit !(m < b) }'; then best=$m slow=$f; fi
    rm -f "$T"/ceiling?/t
  done
  for ((i = 0; i < 8; i++)); do rm -rf "$T/ceiling$i"; done
  awk -v n="$name" -v a="$t1" -v b="$t8" -v m="$best" -v x="$slow" 'BEGIN {
    printf "# %s: 8 one-thread runs at once take %.3f s each (slowest %.3f) against %.3f s alone: this machine allows a parallel efficiency of %.2f at most\n", n, m, x, a, a / m
    printf "# %s: parallel efficiency over what the machine allows: %.2f (1 -> 8 threads %.2f)\n", n, m / (8 * b), a / (8 * b) }' >&2
}

# Simulated long reads (the test tree's simulator, minimap2 -ax map-hifi),
# sorted and indexed in BENCH_DIR, built once and then kept; prints the path:
# bench_longread_bam NAME DEPTH MIN_LEN MAX_LEN [REGION]
bench_longread_bam() {
  local bam="$BENCH_DIR/repeatmodel_$1.bam" ref="$DATA/ref/ref.fa.gz" work
  mkdir -p "$BENCH_DIR"
  exec 9> "$BENCH_DIR/.repeatmodel.lock"
  flock 9
  if [ ! -s "$bam.bai" ]; then
    work=$(mktemp -d "$BENCH_DIR/repeatmodel.XXXXXX")
    g++ -O2 -std=c++17 bench/repeatmodel_sim.cpp -o "$work/sim"
    if [ -n "${5:-}" ]; then samtools faidx "$ref" "$5" > "$work/ref.fa"; else bgzip -dc "$ref" > "$work/ref.fa"; fi
    "$work/sim" "$work/ref.fa" "$2" "$3" "$4" 1 > "$work/reads.fq"
    minimap2 -ax map-hifi -t "$(nproc)" -R '@RG\tID:sim\tSM:sim' "$ref" "$work/reads.fq" 2> "$work/mm.log" |
      samtools sort -@4 -m 512M -T "$work/sort" -o "$work/out.bam" -
    samtools index "$work/out.bam"
    mv "$work/out.bam" "$bam"
    mv "$work/out.bam.bai" "$bam.bai"
    rm -rf "$work"
    echo "made $bam" >&2
  fi
  flock -u 9
  echo "$bam"
}

# The long-read stage measurements over functions ours and peer (THREADS
# BAM; ours reads SHARDS): time at 1 thread against the peer (PEER=0: ours
# only), the parallel efficiency from 1 to 8 threads (default and 250 kb
# shards), and time per read base with 25 kb against 10 kb reads at equal
# depth on one contig.
# Lines are named after the stage; with the inputs in T named, also what
# the machine allows (bench_ceiling): bench_longread_scaling NAME BAM [INPUT...]
bench_longread_scaling() {
  local t1 t8 L10 L25 b10 b25 s10 s25
  bench_header
  t1=$(best ours 1 "$2")
  # PEER=0 leaves the peer out (minutes on these reads): our times only.
  if [ "${PEER:-1}" = 0 ]; then
    printf '%s_t1 %.3f - -\n' "$1" "$t1"
  else
    line "$1_t1" "$t1" "$(best peer 1 "$2")"
  fi
  t8=$(best ours 8 "$2")
  awk -v w="$1" -v a="$t1" -v b="$t8" 'BEGIN { printf "%s_efficiency_1_to_8 %.3f %.3f %.2f\n", w, b, a / 8, a / (8 * b) }'
  # The default 1 Mb shards cut the reference into 11: 8 threads get two
  # rounds, so 11 / 16 is the best efficiency; 250 kb shards show the stage's.
  t1=$(SHARDS=250000 best ours 1 "$2")
  t8=$(SHARDS=250000 best ours 8 "$2")
  awk -v w="$1" -v a="$t1" -v b="$t8" \
    'BEGIN { printf "%s_efficiency_1_to_8_250kb_shards %.3f %.3f %.2f\n", w, b, a / 8, a / (8 * b) }'
  # shellcheck disable=SC2317  # called by bench_ceiling
  ours_on() { ours "$2" "$1"; }
  [ $# -gt 2 ] && SHARDS=250000 bench_ceiling "$1_250kb_shards" "$t1" "$t8" "ours_on $2" "${@:3}"

  # Equal depth on one contig: per-base time should not grow with read length.
  L10=$(bench_longread_bam chr20_10M_10k 30 10000 10000 chr20_10M)
  L25=$(bench_longread_bam chr20_10M_25k 30 25000 25000 chr20_10M)
  b10=$(samtools view -@4 "$L10" | awk '{ s += length($10) } END { print s }')
  b25=$(samtools view -@4 "$L25" | awk '{ s += length($10) } END { print s }')
  s10=$(best ours 4 "$L10")
  s25=$(best ours 4 "$L25")
  awk -v w="$1" -v a="$s25" -v b="$s10" -v x="$b25" -v y="$b10" \
    'BEGIN { printf "%s_ns_per_base_25k_vs_10k %.3f %.3f %.2f\n", w, a / x * 1e9, b / y * 1e9, (a / x) / (b / y) }'
}

# nginx serving $T/www over TLS on 127.0.0.1 with a CA made here ($T/ca.pem,
# also exported as SSL_CERT_FILE): sets PORT and NGINX (its PID). Its access
# log, $T/nginx/logs/access.log, has "$connection $request_method $uri
# $status" lines. The caller stops it (kill -QUIT $NGINX) in its trap.
bench_https_nginx() {
  mkdir -p "$T/nginx/logs"
  (
    cd "$T"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca
    openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > srv.ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext
  ) >/dev/null 2>&1
  PORT=$(bench_free_port)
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
  bench_await_port "$PORT"
  export SSL_CERT_FILE=$T/ca.pem
}

# A free TCP port on 127.0.0.1 (free when asked).
bench_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits (at most 10 s) until something accepts on 127.0.0.1:PORT.
bench_await_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# N equal slices of regions ("contig start end" words) as BED files
# $T/slice<N>_<i>.bed: bench_region_slices N REGION...
bench_region_slices() {
  local n=$1 i r c b e step
  shift
  for ((i = 0; i < n; i++)); do : > "$T/slice${n}_$i.bed"; done
  for ((i = 0; i < n; i++)); do
    for r in "$@"; do
      read -r c b e <<< "$r"
      step=$(( (e - b) / n ))
      printf '%s\t%d\t%d\n' "$c" $((b + i * step)) $(( i == n - 1 ? e : b + (i + 1) * step )) >> "$T/slice${n}_$i.bed"
    done
  done
}

# The germline peer callers as N processes over the slices of
# bench_region_slices, reading $T/ref.fa and $BAM: bench_bcftools_call N,
# bench_freebayes N (export -f them for best's subshells).
bench_bcftools_call() {
  local n=$1 i
  for ((i = 0; i < n; i++)); do
    (bcftools mpileup -a AD,DP -f "$T/ref.fa" -R "$T/slice${n}_$i.bed" "$BAM" 2>/dev/null |
       bcftools call -mv -Oz -o "$T/bcf$i.vcf.gz") &
  done
  wait
}
bench_freebayes() {
  local n=$1 i
  for ((i = 0; i < n; i++)); do
    freebayes -f "$T/ref.fa" -t "$T/slice${n}_$i.bed" "$BAM" > "$T/fb$i.vcf" &
  done
  wait
}
