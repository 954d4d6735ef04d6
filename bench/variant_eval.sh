#!/bin/bash
# VariantEvaluator against bcftools stats on a simulated call set of N
# records and 10 samples (GT:AD:DP, six INFO annotations) with a 3-million-
# record sites-only known file, both written from a fixed seed over the
# contigs of ref.fa and kept in BENCH_DIR. Times `--eval calls --dbsnp known`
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
mkdir -p "$BENCH_DIR"

# make_vcf OUT RECORDS SAMPLES SEED: sorted random sites over the contigs of
# the reference index; SNPs with one indel in ten.
make_vcf() {
  local out=$1
  [ -s "$out.tbi" ] && return 0
  python3 - "$DATA/ref/ref.fa.gz.fai" "$2" "$3" "$4" <<'PY' | bgzip -@4 > "$out"
import random, sys
fai, n, samples, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
contigs = [(l.split('\t')[0], int(l.split('\t')[1])) for l in open(fai)]
total = sum(c[1] for c in contigs)
w = sys.stdout.write
w('##fileformat=VCFv4.2\n')
for c, l in contigs:
    w('##contig=<ID=%s,length=%d>\n' % (c, l))
for k in ('DP', 'MQ', 'QD', 'FS', 'SOR', 'ReadPosRankSum'):
    w('##INFO=<ID=%s,Number=1,Type=Float,Description="%s">\n' % (k, k))
w('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
w('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
w('##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
head = '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO'
if samples:
    head += '\tFORMAT\t' + '\t'.join('S%d' % i for i in range(samples))
w(head + '\n')
gap = total / n
gts = ['0/0', '0/1', '1/1', '0/1', './.']
for c, l in contigs:
    want = int(n * l / total)
    pos = 0
    for i in range(want):
        pos += 1 + int(rng.random() * 2 * (gap - 1))
        if pos > l - 20:
            break
        ref = 'ACGT'[rng.randrange(4)]
        r = rng.random()
        if r < 0.05:
            alt = ref + 'ACGT'[rng.randrange(4)] * rng.randint(1, 6)
        elif r < 0.10:
            alt, ref = ref, ref + 'ACGT'[rng.randrange(4)] * rng.randint(1, 6)
        else:
            alt = 'ACGT'[('ACGT'.index(ref) + rng.randint(1, 3)) % 4]
        line = '%s\t%d\t.\t%s\t%s\t%d\tPASS' % (c, pos, ref, alt, rng.randint(20, 900))
        if samples:
            line += '\tDP=%d;MQ=60;QD=%.1f;FS=%.2f;SOR=%.2f;ReadPosRankSum=%.2f\tGT:AD:DP' % (
                rng.randint(50, 400), rng.random() * 30, rng.random() * 20, rng.random() * 3, rng.random() - 0.5)
            for s in range(samples):
                d = rng.randint(5, 40)
                a = rng.randint(0, d)
                line += '\t%s:%d,%d:%d' % (gts[rng.randrange(5)], d - a, a, d)
        else:
            line += '\t.'
        w(line + '\n')
PY
  tabix -f -p vcf "$out"
}

CALLS=$BENCH_DIR/veval_calls_1m_10s.vcf.gz
CALLS4=$BENCH_DIR/veval_calls_4m_10s.vcf.gz
KNOWN=$BENCH_DIR/veval_known_3m.vcf.gz
make_vcf "$CALLS" 1000000 10 11
make_vcf "$CALLS4" 4000000 10 12
make_vcf "$KNOWN" 3000000 0 13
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
