#!/usr/bin/env bash
# The variant benches' shared inputs, made once from a fixed seed over ref.fa
# and kept in $BENCH_DIR/varcal: calls.vcf.gz (1,000,000 records, 10 samples
# with GT:AD:DP, INFO DP QD MQ FS SOR ReadPosRankSum; about half the calls
# true), truth.vcf.gz (most true calls) and known.vcf.gz (3,000,000 sites only:
# most true calls and random sites), each with a tabix index, plus ref.fa.
# make_varcal_data.sh RECORDS also makes calls_RECORDS.vcf.gz, a call set of
# RECORDS records drawn the same way (for the peak-memory comparisons).
# Prints the directory.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
OUT=$BENCH_DIR/varcal
BIG=${1:-}
case "$BIG" in *[!0-9]*|0*) echo "make_varcal_data.sh: bad record count '$BIG'" >&2; exit 1 ;; esac
mkdir -p "$OUT"
# One maker at a time; the others wait and then find the files made.
exec 9> "$OUT/.lock"
flock 9

# gen RECORDS CALLS TRUTH KNOWN: the plain .vcf paths to write (/dev/null to
# drop one).
gen() {
  [ -s "$OUT/ref.fa.fai" ] || { bgzip -dc "$DATA/ref/ref.fa.gz" > "$OUT/ref.fa"; samtools faidx "$OUT/ref.fa"; }
  python3 - "$OUT/ref.fa" "$@" <<'PY'
import random, sys
fa, nrec = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261217)
seqs, order, name = {}, [], None
for line in open(fa):
    if line.startswith(">"):
        name = line[1:].split()[0]; order.append(name); seqs[name] = []
    else:
        seqs[name].append(line.strip())
seqs = {k: "".join(v) for k, v in seqs.items()}
total = sum(len(s) for s in seqs.values())
head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % (c, len(seqs[c])) for c in order)
info = "".join('##INFO=<ID=%s,Number=1,Type=%s,Description="%s">\n' % x for x in
               [("DP", "Integer", "Depth"), ("QD", "Float", "Quality by depth"), ("MQ", "Float", "Mapping quality"),
                ("FS", "Float", "Fisher strand"), ("SOR", "Float", "Strand odds ratio"),
                ("ReadPosRankSum", "Float", "Read position rank sum")])
fmt = ('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
       '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n'
       '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
samples = ["S%d" % i for i in range(10)]
calls, truth, known = (open(f, "w") for f in sys.argv[3:6])
calls.write(head + info + fmt + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(samples) + "\n")
truth.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
known.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
other = {"A": "CGT", "C": "AGT", "G": "ACT", "T": "ACG"}
# The known file holds exactly 3,000,000 sites: each contig is topped up with
# random sites to its share, drawn from a second generator so that the calls
# and the truth stay as the first one makes them.
KNOWN, top, done, seen = 3000000, random.Random(20261218), 0, 0
for c in order:
    s = seqs[c]
    n = int(round(nrec * len(s) / total))
    if c == order[-1]:
        n = nrec - sum(int(round(nrec * len(seqs[x]) / total)) for x in order[:-1])
    ncount = 0
    pos = sorted(rng.sample(range(1, len(s) - 10), n))
    kn = set(rng.sample(range(1, len(s) - 10), int(2600000 * len(s) / total)))
    rows = {}
    for p in pos:
        ref = s[p - 1]
        if ref not in other:
            ref = "A"
        good = rng.random() < 0.5
        if rng.random() < 0.1:
            alt = ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
        else:
            alt = rng.choice(other[ref])
        g = lambda m, sd: rng.gauss(m, sd)
        if good:
            dp, qd, mq, fs, sor, rp = g(300, 40), g(20, 5), min(60.0, g(59, 1.5)), abs(g(0, 2)), abs(g(0.7, 0.3)), g(0, 1)
        else:
            dp, qd, mq, fs, sor, rp = g(200, 90), g(6, 4), min(60.0, g(45, 8)), abs(g(10, 8)), abs(g(2.5, 1.2)), g(-1.5, 1.5)
        dp = max(1, int(dp))
        sam = []
        for _ in samples:
            d = rng.randint(10, 40); a = rng.randint(0, d)
            sam.append("%s:%d,%d:%d" % (("0/1" if a else "0/0"), d - a, a, d))
        calls.write("%s\t%d\t.\t%s\t%s\t%.2f\t.\tDP=%d;QD=%.2f;MQ=%.2f;FS=%.3f;SOR=%.3f;ReadPosRankSum=%.3f\tGT:AD:DP\t%s\n"
                    % (c, p, ref, alt, qd * 20, dp, qd, mq, fs, sor, rp, "\t".join(sam)))
        if good and rng.random() < 0.9:
            truth.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (c, p, ref, alt))
        if good and rng.random() < 0.8:
            kn.add(p); rows[p] = (ref, alt)
    seen += len(s)
    want = int(round(KNOWN * seen / total)) - done
    while len(kn) < want:
        kn.add(top.randrange(1, len(s) - 10))
    done += len(kn)
    for p in sorted(kn):
        ref, alt = rows.get(p, (s[p - 1] if s[p - 1] in other else "A", None))
        if alt is None:
            alt = other[ref][p % 3]
        known.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (c, p, ref, alt))
for f in (calls, truth, known):
    f.close()
PY
}

# bgzip and index each OUT/NAME.vcf.
pack() {
  local f
  for f in "$@"; do
    bgzip -f -@4 "$OUT/$f.vcf"
    tabix -f -p vcf "$OUT/$f.vcf.gz"
  done
}

# .known3m marks files made since the known file holds 3,000,000 sites; older
# ones are made again, and ApplyVarCal's cached models of them dropped.
if [ ! -s "$OUT/known.vcf.gz.tbi" ] || [ ! -e "$OUT/.known3m" ]; then
  rm -rf "$OUT/apply"
  gen 1000000 "$OUT/calls.vcf" "$OUT/truth.vcf" "$OUT/known.vcf"
  pack calls truth known
  touch "$OUT/.known3m"
fi
if [ -n "$BIG" ] && [ ! -s "$OUT/calls_$BIG.vcf.gz.tbi" ]; then
  gen "$BIG" "$OUT/calls_$BIG.vcf" /dev/null /dev/null
  pack "calls_$BIG"
fi
echo "$OUT"
