#!/usr/bin/env bash
# Panel-of-normals creation: `--algo CNV --create_pon --coverage` of 40
# normals x 200,000 targets against the tests' numpy transcription of the same
# steps on the same table (the panel must match it to 1e-9); the decomposition
# (dgesvd) against numpy.linalg.svd(full_matrices=False) of a matrix of that
# shape, both on one BLAS thread; the run's peak resident size against five
# copies of the count matrix (as a comment). Prints "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_driver
bench_tmpdir cnvpon
REF=$DATA/ref/ref.fa.gz
PY=/usr/bin/python3  # the system python carries numpy and h5py
REFPY=$BENCH_ROOT/variant/test/algo/cnv/pon_reference.py
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
TARGETS=${TARGETS:-200000} SAMPLES=${SAMPLES:-40}
mkdir -p "$BENCH_DIR"
TABLE=$BENCH_DIR/pon_normals_${TARGETS}x${SAMPLES}.tsv
if [ ! -s "$TABLE" ]; then
  "$PY" - "$TABLE" "$TARGETS" "$SAMPLES" <<'PYEOF'
import sys, numpy as np
path, T, S = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)
effect = rng.gamma(5, 1, T)
gc = rng.normal(0, 1, T)
depth = rng.uniform(0.5, 1.5, S)
slope = rng.normal(0, 0.2, S)
counts = rng.poisson(effect[:, None] * 20 * depth[None, :] * np.exp(slope[None, :] * gc[:, None]))
with open(path, 'w') as f:
    f.write('##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\t')
    f.write('\t'.join('N%02d' % s for s in range(S)) + '\n')
    for t in range(T):
        f.write('chr20_10M\t%d\t%d\tt%d\t' % (10 * t, 10 * t + 5, t) + '\t'.join(map(str, counts[t])) + '\n')
PYEOF
fi
ours() { "$DRIVER" -t 8 -r "$REF" --algo CNV --coverage "$TABLE" --create_pon "$T/pon.h5"; }
peer() { "$PY" "$REFPY" build "$TABLE"; }

g++ -O2 -std=c++17 -Ivariant/src bench/cnv_pon_bench.cpp variant/src/algo/cnv/SvdMatrix.cpp -llapack -ldl -o "$T/svd"
cat > "$T/svd.py" <<'PYEOF'
import sys, time, numpy as np
m, n = int(sys.argv[1]), int(sys.argv[2])
a = np.random.default_rng(1).normal(size=(m, n))
t0 = time.perf_counter()
np.linalg.svd(a, full_matrices=False)
print('svd_s %.6f' % (time.perf_counter() - t0))
PYEOF
best_field() {  # best_field KEY command...
  local b= v _
  for _ in $(seq "$RUNS"); do
    v=$("${@:2}" | sed -n "s/.*\b$1 \([^ ]*\).*/\1/p")
    b=$(awk -v t="$v" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}

bench_header
ours 2>/dev/null
"$PY" "$REFPY" check "$T/pon.h5.targetWeights" "$T/pon.h5" >&2 || { echo "panel differs from numpy" >&2; exit 1; }
o=$(best ours)
p=$(best peer)
line "cnv_create_pon_${TARGETS}x${SAMPLES}" "$o" "$p"
line "cnv_pon_svd_${TARGETS}x${SAMPLES}" "$(best_field svd_s "$T/svd" "$TARGETS" "$SAMPLES")" \
  "$(best_field svd_s "$PY" "$T/svd.py" "$TARGETS" "$SAMPLES")"
mb=$(peak_mb "$DRIVER" -t 8 -r "$REF" --algo CNV --coverage "$TABLE" --create_pon "$T/pon.h5")
echo "# create_pon peak MB: $mb; five copies of the count matrix: $((TARGETS * SAMPLES * 8 * 5 / 1048576)) MB" >&2
