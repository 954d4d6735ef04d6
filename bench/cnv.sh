#!/usr/bin/env bash
# Copy-number tables: writing and reading a read-count table of 200,000
# targets x 40 samples against pandas read_csv plus to_csv of the same file;
# calcMedians("all") against numpy.median along both axes (same values
# required); the tangent-normalisation product (20 x 200,000 by 200,000 x 40)
# against numpy's @ on one BLAS thread (same values to 1e-12 required); the
# peak resident size a clone of a 3,000,000 x 40 matrix adds, against the size
# of its values (its time beside that of one flat copy of them). Prints
# "what ours_s peer_s ratio".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_tmpdir cnvbench
bench_build qreaddata
g++ -O2 -std=c++17 -Ivariant/src bench/cnv_bench.cpp variant/src/algo/cnv/{Matrix,Median,TargetWeightMatrix,CnvTextFiles,TextOut}.cpp \
    "$BUILD"/variant/libqreaddata.a "$BUILD"/variant/libqbase.a -lhts -lz -lcrypto -ldeflate -lpthread -o "$T/cnv_bench"
B=$T/cnv_bench
PY=/usr/bin/python3  # the system python carries numpy and pandas
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
field() { sed -n "s/.*\b$1 \([^ ]*\).*/\1/p" | head -1; }
best_of() {  # best_of KEY command...: the smallest KEY value over RUNS runs
  local b= v _
  for _ in $(seq "$RUNS"); do
    v=$("${@:2}" | field "$1")
    b=$(awk -v t="$v" -v b="$b" 'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  echo "$b"
}
table_io() { local o; o=$("$B" tables 200000 40 "$T"); echo "io_s $(echo "$o" | awk '{ print $2 + $4 }')"; }

cat > "$T/peer.py" <<'EOF'
import sys, time
import numpy as np
mode, d = sys.argv[1], sys.argv[2]
if mode == 'tables':
    import pandas as pd
    t0 = time.perf_counter()
    df = pd.read_csv(d + '/counts.tsv', sep='\t', comment='#')
    df.to_csv(d + '/pandas.tsv', sep='\t', index=False)
    print('io_s %.6f' % (time.perf_counter() - t0))
elif mode == 'medians':
    rows, cols = int(sys.argv[3]), int(sys.argv[4])
    x = np.fromfile(d + '/values.bin').reshape(rows, cols)
    t0 = time.perf_counter()
    c, r = np.median(x, axis=0), np.median(x, axis=1)
    t = time.perf_counter() - t0
    ours = np.fromfile(d + '/medians.bin')
    if not np.array_equal(ours, np.concatenate([c, r])):
        sys.exit('medians differ from numpy.median')
    print('medians_s %.6f' % t)
else:
    n, k, p = (int(v) for v in sys.argv[3:6])
    a = np.fromfile(d + '/a.bin').reshape(n, k)
    b = np.fromfile(d + '/b.bin').reshape(k, p)
    t0 = time.perf_counter()
    r = a @ b
    t = time.perf_counter() - t0
    ours = np.fromfile(d + '/r.bin').reshape(n, p)
    err = np.max(np.abs(ours - r) / np.maximum(1.0, np.abs(r)))
    if err > 1e-12:
        sys.exit('product differs from numpy by %g' % err)
    print('multiply_s %.6f' % t)
EOF

ours_io=$(best_of io_s table_io)
peer_io=$(best_of io_s "$PY" "$T/peer.py" tables "$T")
ours_med=$(best_of medians_s "$B" medians 200000 40 "$T")
peer_med=$(best_of medians_s "$PY" "$T/peer.py" medians "$T" 200000 40)
ours_mul=$(best_of multiply_s "$B" multiply 20 200000 40 "$T")
peer_mul=$(best_of multiply_s "$PY" "$T/peer.py" multiply "$T" 20 200000 40)
clone=$("$B" clone 3000000 40)

bench_header
line table_write_read_200k_x40_vs_pandas "$ours_io" "$peer_io"
line calc_medians_all_200k_x40_vs_numpy "$ours_med" "$peer_med"
line multiply_20x200k_by_200kx40_vs_numpy_1thread "$ours_mul" "$peer_mul"
# In megabytes, not seconds: what the clone adds to the peak against the size
# of its values.
line clone_3M_x40_peak_mb_vs_values_mb "$(echo "$clone" | field clone_mb)" "$(echo "$clone" | field values_mb)"
echo "# clone of 3,000,000 x 40: $clone"
