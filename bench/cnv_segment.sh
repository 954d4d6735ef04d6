#!/usr/bin/env bash
# Circular binary segmentation: the blocked full arc search against the
# exhaustive search at n = 10,000 (same arc required); one sample of 200,000
# values over 24 contigs with 40 planted steps, default options, one thread,
# against `cnvkit.py segment -m haar` on the same values, with the time our
# run spends in permutations. Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir cnvseg
bench_build qreaddata
S=variant/src/algo/cnv
g++ -O2 -std=c++17 -Ivariant/src -Ibench bench/cnv_segment_bench.cpp \
    $S/{ArcSearch,StoppingBoundaries,Segment,Segments,Matrix,Median,TextOut}.cpp \
    "$BUILD"/variant/libqbase.a -lpthread -o "$T/seg_bench"
B=$T/seg_bench
CNVKIT=$(command -v cnvkit.py || echo /usr/lib/debian-med/bin/cnvkit.py)
[ -x "$CNVKIT" ] || { echo "cnvkit is needed (scripts/install-deps.sh)" >&2; exit 1; }

/usr/bin/python3 - "$T/in.cnr" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(88)
n, contigs = 200000, 24
per = n // contigs
with open(sys.argv[1], 'w') as f:
    f.write('chromosome\tstart\tend\tgene\tdepth\tlog2\tweight\n')
    steps = 0
    for c in range(contigs):
        name = 'chr%d' % (c + 1)
        x = rng.normal(0, 0.3, per)
        # 40 steps over the genome: one or two per contig.
        for k in range(2 if c < 16 else 1):
            if steps == 40:
                break
            length = int(rng.integers(5, 201))
            at = int(rng.integers(0, per - length))
            x[at:at + length] += -1.0 if steps % 2 else 0.58
            steps += 1
        for i in range(per):
            f.write('%s\t%d\t%d\tt%d_%d\t100.0\t%.6f\t1.0\n' % (name, 1000 * i, 1000 * i + 500, c, i, x[i]))
PY

arc_line=$("$B" arc 10000)
echo "# arc search n=10000: $arc_line"
field() { echo "$1" | sed -n "s/.*\b$2 \([^ ]*\).*/\1/p"; }

ours=$(best "$B" segment "$T/in.cnr" "$T/ours.seg")
seg_line=$("$B" segment "$T/in.cnr" "$T/ours.seg")
peer=$(best env OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 "$CNVKIT" segment -m haar -o "$T/peer.cns" "$T/in.cnr")

bench_header
line arc_blocked_vs_exhaustive_n10000 "$(field "$arc_line" blocked_s)" "$(field "$arc_line" exhaustive_s)"
line segment_200k_24contigs_vs_cnvkit_haar "$ours" "$peer"
echo "# ours: $seg_line"
echo "# segments: ours $(($(wc -l < "$T/ours.seg") - 1)), cnvkit $(($(wc -l < "$T/peer.cns") - 1))"
