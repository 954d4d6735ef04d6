#!/bin/bash
# VariantEvaluator against bcftools stats on the shared call set of
# make_varcal_data.sh: 1 million records of 10 samples (GT:AD:DP, six INFO
# annotations) and its 2.9-million-record sites-only known file, plus its
# 4-million-record call set. Times `--eval calls --dbsnp known`
# at 1 and 8 threads against `bcftools stats --threads N calls known`, the
# speed-up from 1 to 8 threads, and the peak resident size at 1 and 4
# million records, and the malloc calls of whole runs at 1 and 4 million
# records (views point into the cached text: the count must not grow with
# the records). Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir varianteval
bench_driver
REF=$DATA/ref/ref.fa.gz
IN=$("$BENCH_ROOT/bench/make_varcal_data.sh" 4000000)

CALLS=$IN/calls.vcf.gz
CALLS4=$IN/calls_4000000.vcf.gz
KNOWN=$IN/known.vcf.gz
echo "# records: calls $(zcat "$CALLS" | grep -vc '^#'), calls4 $(zcat "$CALLS4" | grep -vc '^#'), known $(zcat "$KNOWN" | grep -vc '^#')" >&2

ours() { "$DRIVER" -t "$1" -r "$REF" --algo VariantEvaluator --eval "$2" --dbsnp "$KNOWN" "$T/report.txt"; }
peer() { bcftools stats --threads "$1" "$2" "$KNOWN"; }

bench_header
o1=$(best ours 1 "$CALLS"); p1=$(best peer 1 "$CALLS")
o8=$(best ours 8 "$CALLS"); p8=$(best peer 8 "$CALLS")
line eval_1m_known_3m_t1_vs_bcftools_stats "$o1" "$p1"
line eval_1m_known_3m_t8_vs_bcftools_stats "$o8" "$p8"
line eval_1m_speedup_t8_vs_t1 "$o8" "$o1"
echo "# speed-up 1 -> 8 threads: $(awk -v a="$o1" -v b="$o8" 'BEGIN { printf "%.2f", a / b }')x"
# The default 1 Mb shards cut this 10.6 Mb reference into 12 shards, too few
# to keep 8 threads busy to the end: the same with 100 kb shards.
s1=$(best "$DRIVER" -t 1 --traverse_param 100000/1000 -r "$REF" --algo VariantEvaluator --eval "$CALLS" --dbsnp "$KNOWN" "$T/s1.txt")
s8=$(best "$DRIVER" -t 8 --traverse_param 100000/1000 -r "$REF" --algo VariantEvaluator --eval "$CALLS" --dbsnp "$KNOWN" "$T/s8.txt")
line eval_1m_100kb_shards_speedup_t8_vs_t1 "$s8" "$s1"
cmp -s "$T/s1.txt" "$T/s8.txt" || { echo "reports differ between 1 and 8 threads" >&2; exit 1; }
rss1=$(peak_mb "$DRIVER" -t 4 -r "$REF" --algo VariantEvaluator --eval "$CALLS" --dbsnp "$KNOWN" "$T/r1.txt")
rss4=$(peak_mb "$DRIVER" -t 4 -r "$REF" --algo VariantEvaluator --eval "$CALLS4" --dbsnp "$KNOWN" "$T/r4.txt")
echo "# peak MiB at 4 threads: 1M records $rss1, 4M records $rss4"

# malloc calls of a whole run, counted by a preloaded wrapper.
cat > "$T/mc.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>
static atomic_ulong calls;
static void* (*real_malloc)(size_t);
static char boot[4096];
static size_t used;
void* malloc(size_t n) {
    if (!real_malloc) {
        void* (*m)(size_t) = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
        if (!m) { void* p = boot + used; used += (n + 15) & ~(size_t)15; return p; }
        real_malloc = m;
    }
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    return real_malloc(n);
}
__attribute__((destructor)) static void report(void) {
    char b[64];
    int n = snprintf(b, sizeof b, "mallocs %lu\n", (unsigned long)calls);
    if (write(2, b, n) < 0) {}
}
C
gcc -O2 -shared -fPIC -o "$T/mc.so" "$T/mc.c" -ldl
mallocs() { LD_PRELOAD="$T/mc.so" "$DRIVER" -t 4 -r "$REF" --algo VariantEvaluator --eval "$1" --dbsnp "$KNOWN" "$T/m.txt" 2>&1 >/dev/null | sed -n 's/^mallocs //p'; }
echo "# malloc calls at 4 threads: 1M records $(mallocs "$CALLS"), 4M records $(mallocs "$CALLS4")"
