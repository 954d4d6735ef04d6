#!/usr/bin/env bash
# CollectVCMetrics against picard CollectVariantCallingMetrics (THREAD_COUNT
# 1 and 8) on a synthetic call set over ref.fa: 1 million records of 10
# samples (GT:AD:DP, six INFO annotations) and a 3-million-record sites-only
# known file, made from a fixed seed and kept in BENCH_DIR. Then our
# speed-up from 1 to 8 threads, and peak memory at 1 and 4 million records
# ("what ours_MB 1M_MB ratio").
# Picard runs once per measurement (minutes); ours best of RUNS.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
REF=$DATA/ref/ref.fa.gz
DIR=$BENCH_DIR/vc_metrics
mkdir -p "$DIR"
bench_tmpdir vc_metrics

# make_calls RECORDS OUT.vcf.gz [KNOWN_RECORDS KNOWN.vcf.gz]
make_calls() {
  [ -s "$2.tbi" ] && { [ -z "${4:-}" ] || [ -s "$4.tbi" ]; } && return 0
  python3 - "$REF" "$@" <<'EOF'
import gzip, subprocess, sys
import random
ref, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
known_n = int(sys.argv[4]) if len(sys.argv) > 4 else 0
known_out = sys.argv[5] if len(sys.argv) > 5 else None
seqs, names = {}, []
with subprocess.Popen(["bgzip", "-dc", ref], stdout=subprocess.PIPE, text=True) as p:
    name = None
    parts = []
    for line in p.stdout:
        if line.startswith(">"):
            if name: seqs[name] = "".join(parts)
            name = line[1:].split()[0]; names.append(name); parts = []
        else:
            parts.append(line.strip())
    seqs[name] = "".join(parts)
import bisect
rng = random.Random(59)
offsets = [0]
for c in names: offsets.append(offsets[-1] + len(seqs[c]))
total = offsets[-1]
header = "##fileformat=VCFv4.2\n" + "".join(f"##contig=<ID={c},length={len(seqs[c])}>\n" for c in names)

def sites(count):
    pos = sorted(rng.sample(range(50, total - 50), count))
    ci = [bisect.bisect_right(offsets, q) - 1 for q in pos]
    return ci, [q - offsets[c] for q, c in zip(pos, ci)]

def alleles(ci, p, kind):
    r = seqs[names[ci]][p].upper()
    if r not in "ACGT": r = "A"
    other = [b for b in "ACGT" if b != r]
    if kind < 80: return r, other[kind % 3]
    if kind < 87: return r, r + "ACGTTGCA"[: 1 + kind % 6]
    if kind < 94:
        ref = seqs[names[ci]][p:p + 2 + kind % 5].upper().replace("N", "A")
        return ref, ref[0]
    return r, other[0] + "," + other[1]

def write(path, text_lines, samples):
    cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if samples: cols += "\tFORMAT\t" + "\t".join(samples)
    with open(path[:-3], "w") as f:
        f.write(header)
        if samples:
            f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
                    '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">\n'
                    '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
        f.write(cols + "\n")
        f.writelines(text_lines)
    subprocess.run(["bgzip", "-f", "-@4", path[:-3]], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)

samples = [f"S{i}" for i in range(10)]
gts = ["0/0", "0/1", "0/1", "1/1", "./.", "0|1", "1|1", "0/0"]
pool = []
for _ in range(4096):
    cells = []
    for _ in samples:
        g = gts[rng.randrange(len(gts))]
        a, b = rng.randrange(40), rng.randrange(40)
        cells.append(f"{g}:{a},{b}:{a + b}")
    pool.append("\t".join(cells))
ci, pos = sites(n)
kinds = [rng.randrange(100) for _ in range(n)]
picks = [rng.randrange(len(pool)) for _ in range(n)]
filters = [rng.randrange(10) for _ in range(n)]
lines = []
for i in range(n):
    c, p = int(ci[i]), int(pos[i])
    r, a = alleles(c, p, int(kinds[i]))
    if "," in a: pk = pool[picks[i]].replace("0/1:", "1/2:", 1)
    else: pk = pool[picks[i]]
    flt = "LowQual" if filters[i] == 0 else "PASS"
    info = f"DP={200 + i % 300};QD={i % 40}.5;FS={i % 13}.1;MQ=60;MQRankSum=0.{i % 9};ReadPosRankSum=-0.{i % 7}"
    lines.append(f"{names[c]}\t{p + 1}\t.\t{r}\t{a}\t{30 + i % 70}\t{flt}\t{info}\tGT:AD:DP\t{pk}\n")
write(out, lines, samples)
if known_out:
    ci, pos = sites(known_n)
    kinds = [rng.randrange(94) for _ in range(known_n)]
    lines = []
    for i in range(known_n):
        c, p = int(ci[i]), int(pos[i])
        r, a = alleles(c, p, int(kinds[i]))
        lines.append(f"{names[c]}\t{p + 1}\trs{i}\t{r}\t{a}\t.\t.\t.\n")
    write(known_out, lines, [])
EOF
}

CALLS=$DIR/calls_1m.vcf.gz KNOWN=$DIR/known_3m.vcf.gz CALLS4=$DIR/calls_4m.vcf.gz
make_calls 1000000 "$CALLS" 3000000 "$KNOWN"
make_calls 4000000 "$CALLS4"
samtools dict "$REF" > "$T/ref.dict" 2>/dev/null

ours() { "$DRIVER" -t "$1" -r "$REF" --algo CollectVCMetrics -v "$2" -d "$KNOWN" "$T/ours"; }
peer() { PicardCommandLine CollectVariantCallingMetrics I="$CALLS" O="$T/peer" DBSNP="$KNOWN" \
           SEQUENCE_DICTIONARY="$T/ref.dict" THREAD_COUNT="$1"; }

bench_header
p1=$(elapsed peer 1)
t1=$(best ours 1 "$CALLS")
line "CollectVCMetrics_t1" "$t1" "$p1"
p8=$(elapsed peer 8)
t8=$(best ours 8 "$CALLS")
line "CollectVCMetrics_t8" "$t8" "$p8"
awk -v a="$t1" -v b="$t8" 'BEGIN { printf "speedup_1_to_8 %.3f %.3f %.2f\n", b, a, a / b }'
rss() { peak_mb "$DRIVER" -t 8 -r "$REF" --algo CollectVCMetrics -v "$1" -d "$KNOWN" "$T/ours"; }
m1=$(rss "$CALLS")
m4=$(rss "$CALLS4")
echo "what ours_MB 1M_MB ratio"
awk -v a="$m4" -v b="$m1" 'BEGIN { printf "peak_rss_4M_vs_1M %d %d %.2f\n", a, b, a / b }'
