#!/usr/bin/env python3
"""numpy transcription of panel-of-normals creation, for the tests and bench.

  pon_reference.py check TABLE PON.h5 [--no_qc] [--num_eigen N] [--tol T]
      rebuilds the panel from the read-count table TABLE and compares every
      dataset of PON.h5 with it (numbers to T relative, vectors up to sign).
  pon_reference.py build TABLE [--no_qc] [--num_eigen N]
      only rebuilds it (for timing).
  pon_reference.py tn TABLE PON.h5 TN.tsv
      the calling run's tangent-normalised table from its raw read-count
      TABLE and the panel: rows put into the panel's order, divided by the
      target factors and normalised; compared at the six digits of %g.
  pon_reference.py svd ROWS COLS FILE
      prints numpy's singular values, U, Vt, pinv and rank of the matrix in
      FILE (whitespace separated, row-major) for the decomposition tests.
"""
import math
import sys

import numpy as np

LOG_FLOOR = -29.897352853986263
ZERO_BOUND = -28.897352853986263


def percentile(x, p):
    x = np.sort(np.asarray(x, dtype=float).ravel())
    n = len(x)
    if p <= 0:
        return x[0]
    if p >= 100:
        return x[-1]
    pos = p * (n + 1) / 100
    k = math.floor(pos)
    d = pos - k
    if k < 1:
        return x[0]
    if k >= n:
        return x[-1]
    return x[k - 1] + d * (x[k] - x[k - 1])


def read_table(path):
    targets, rows, samples = [], [], []
    with open(path) as f:
        for line in f:
            if line.startswith('#'):
                continue
            fields = line.rstrip('\n').split('\t')
            if fields[0] == 'contig':
                samples += fields[4:]
                continue
            targets.append((fields[0], int(fields[1]), int(fields[2]), fields[3]))
            rows.append([float(v) for v in fields[4:4 + len(samples)]])
    return targets, samples, np.array(rows, dtype=float)


def normalize_columns(m):
    out = m.copy()
    for j in range(m.shape[1]):
        total = 0
        for v in m[:, j]:
            total = int(total + v)
        assert total != 0
        out[:, j] = m[:, j] / float(np.float32(total))
    return out


def round_value(v):
    if not v > 1e-10:
        return math.floor(abs(v) * 1000 + 0.5) * math.copysign(1, v) / 1000
    scale = 1.0
    while v < 1:
        v *= 10
        scale *= 10
    return math.floor(v * 1000 + 0.5) / 1000 / scale


def remove_low_median_targets(m, targets, p):
    m = np.vectorize(round_value)(m)
    med = np.median(m, axis=1)
    threshold = percentile(med, p)
    with np.errstate(divide='ignore', invalid='ignore'):
        keep = ~((med - threshold) / threshold < -1e-5)
    m, med = m[keep], med[keep]
    targets = [t for t, k in zip(targets, keep) if k]
    safe = np.where(med != 0, med, 1)
    m = np.where(med[:, None] != 0, m / safe[:, None], 0)
    return m, targets, med


def run_qc(m, targets, samples, p1, p2, p3, p4):
    zero = lambda x: np.abs(x) < 1e-10
    max_zeros = int(math.ceil(m.shape[0] * p1 / 100))
    keep = zero(m).sum(axis=0) <= max_zeros
    m, samples = m[:, keep], [s for s, k in zip(samples, keep) if k]
    assert m.shape[1] > 0
    max_zeros = int(math.ceil(m.shape[1] * p2 / 100))
    zc = zero(m).sum(axis=1)
    keep = (zc <= max_zeros) & (zc < m.shape[1])
    m, targets = m[keep], [t for t, k in zip(targets, keep) if k]
    assert m.shape[0] > 0
    cm = np.median(m, axis=0)
    high, low = percentile(cm, 100 - p3), percentile(cm, p3)
    keep = ~((low > cm) | (cm > high))
    m, samples = m[:, keep], [s for s, k in zip(samples, keep) if k]
    m = m.copy()
    for i in range(m.shape[0]):
        z = zero(m[i])
        if z.any():
            m[i, z] = np.median(m[i, ~z])
    low, high = percentile(m, p4), percentile(m, 100 - p4)
    m = np.where(m > high, high, np.where(m < low, low, m))
    m = np.log2(m / np.median(m, axis=0))
    m = m - np.median(np.median(m, axis=0))
    return m, targets, samples


def pinv_of(u, s, vt):
    tol = max(u.shape[0], vt.shape[1]) * np.finfo(float).eps * s[0]
    inv = np.where(s > tol, 1 / np.where(s > tol, s, 1), 0)
    return (vt.T * inv) @ u.T


def low_rank(s, num_eigen):
    k = len(s)
    if num_eigen > 0:
        return min(k, num_eigen)
    bound = 0.7 * (s.sum() / k)
    r = 0
    while r < k and s[r] > bound:
        r += 1
    return r


def svd_panel(a, num_eigen):
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    pinv = pinv_of(u, s, vt)
    r = low_rank(s, num_eigen)
    reduced = u[:, :r] * s[:r]
    u2, s2, vt2 = np.linalg.svd(reduced, full_matrices=False)
    return dict(pinv=pinv, s=s, reduced=reduced, reduced_pinv=pinv_of(u2, s2, vt2))


def tangent_normalize(x, reduced, reduced_pinv):
    means = x.sum(axis=0) / x.shape[0]
    d = np.where(means > 1e-9, means, 1e-9)
    a = x / d
    with np.errstate(divide='ignore'):
        l = np.where(a < 1e-9, LOG_FLOOR, np.log2(np.where(a < 1e-9, 1, a)))
    l = l - np.median(l, axis=0)
    z = np.where(l <= ZERO_BOUND, 0, l)
    beta = reduced_pinv @ z
    return l - reduced @ beta


def suspicious(tn, targets, samples):
    out, candidate = [], [True] * tn.shape[1]
    r0 = 0
    while r0 < tn.shape[0]:
        n = 1
        while r0 + n < tn.shape[0] and targets[r0 + n][0] == targets[r0][0]:
            n += 1
        if n >= 4:
            block = 2.0 ** tn[r0:r0 + n]
            bm = np.median(block)
            q = n // 4
            for s in range(tn.shape[1]):
                if not candidate[s]:
                    continue
                for t in range(4):
                    start = (t * n) // 4
                    if abs(np.median(block[start:start + q, s]) - bm) >= 0.12:
                        out.append(samples[s])
                        candidate[s] = False
                        break
        r0 += n
    return out


def align(x, xt, to):
    index = {}
    for i, t in enumerate(xt):
        index.setdefault(t[3], i)
    out = np.zeros((len(to), x.shape[1]))
    for k, t in enumerate(to):
        i = index.pop(t[3], None)
        if i is not None:
            out[k] = x[i]
    return out


def create_panel(table, no_qc=False, num_eigen=-1, opts=(25, 2, 5, 2.5, 0.1)):
    targets, samples, counts = read_table(table)
    p0, p1, p2, p3, p4 = opts
    fnt = normalize_columns(counts)
    fnt, fnt_targets, factors = remove_low_median_targets(fnt, targets, p0)
    fnt_samples = list(samples)
    if not no_qc:
        qc_eigen = min(counts.shape[1], 20, counts.shape[0])
        ln, ln_targets, ln_samples = run_qc(fnt, fnt_targets, fnt_samples, p1, p2, p3, p4)
        panel = svd_panel(ln, qc_eigen)
        tn = tangent_normalize(align(fnt, fnt_targets, ln_targets), panel['reduced'], panel['reduced_pinv'])
        drop = suspicious(tn, ln_targets, fnt_samples)
        keep = [s not in drop for s in fnt_samples]
        fnt = fnt[:, keep]
        fnt_samples = [s for s, k in zip(fnt_samples, keep) if k]
    ln, ln_targets, ln_samples = run_qc(fnt, fnt_targets, fnt_samples, p1, p2, p3, p4)
    panel = svd_panel(ln, num_eigen)
    tn = tangent_normalize(align(fnt, fnt_targets, ln_targets), panel['reduced'], panel['reduced_pinv'])
    triples = lambda ts: [x for t in ts for x in (t[0], str(t[1] + 1), str(t[2]))]
    return {
        'version/values': np.array([6.0]),
        'targets/block0_values': triples(fnt_targets),
        'num_target_cols/values': np.array([3.0]),
        'raw_targets/block0_values': triples(targets),
        'log_normals_targets/block0_values': triples(ln_targets),
        'target_factors/values': factors,
        'target_variances/block0_values': tn.var(axis=1, ddof=1),
        'fnt_control_matrix/block0_values': fnt.T,
        'log_normals/block0_values': ln.T,
        'log_normals_pinv/block0_values': panel['pinv'],
        'reduced_pon/block0_values': panel['reduced'].T,
        'reduced_pon_pinv/block0_values': panel['reduced_pinv'],
        'target_factors/index': [t[3] for t in fnt_targets],
        'raw_targets/index': [t[3] for t in targets],
        'reduced_pon/axis1': [t[3] for t in ln_targets],
        'fnt_control_matrix/axis0': fnt_samples,
        'log_normals/block0_items': ln_samples,
        'log_normals_singular_values/block0_values': panel['s'],
    }


def close(a, b, tol):
    return a.shape == b.shape and np.all(np.abs(a - b) <= tol * np.maximum(1, np.abs(b)))


def check(table, h5path, no_qc, num_eigen, tol):
    import h5py
    want = create_panel(table, no_qc, num_eigen)
    bad = []
    with h5py.File(h5path, 'r') as f:
        names = []
        f.visititems(lambda n, o: names.append(n) if isinstance(o, h5py.Dataset) else None)
        if sorted(names) != sorted(want):
            bad.append('datasets %s' % sorted(set(names) ^ set(want)))
        # Eigen-vectors are defined up to sign: match the reduced panel's rows
        # (and its pseudo-inverse's rows with them) by the sign of their dot.
        got_r = f['reduced_pon/block0_values'][()]
        want_r = want['reduced_pon/block0_values']
        if got_r.shape == want_r.shape:
            sign = np.where(np.sum(got_r * want_r, axis=1) < 0, -1.0, 1.0)[:, None]
            want['reduced_pon/block0_values'] = want_r * sign
            want['reduced_pon_pinv/block0_values'] = want['reduced_pon_pinv/block0_values'] * sign
        for name, w in want.items():
            if name not in f:
                continue
            got = f[name][()]
            if isinstance(w, list):
                got = [g.decode() if isinstance(g, bytes) else g for g in got]
                if got != w:
                    bad.append('%s: %s vs %s' % (name, got[:6], w[:6]))
            elif not close(np.asarray(got, dtype=float), np.asarray(w, dtype=float), tol):
                g, ww = np.asarray(got, dtype=float), np.asarray(w, dtype=float)
                detail = g.shape if g.shape != ww.shape else np.max(np.abs(g - ww) / np.maximum(1, np.abs(ww)))
                bad.append('%s: %s %s' % (name, detail, ww.shape))
    for b in bad:
        print('MISMATCH', b)
    print('checked %d datasets, %d mismatches' % (len(want), len(bad)))
    return 1 if bad else 0


def tn_check(table, h5path, tnpath):
    import h5py
    targets, samples, counts = read_table(table)
    text = lambda ds: [v.decode() if isinstance(v, bytes) else v for v in ds[()]]
    with h5py.File(h5path, 'r') as f:
        names = text(f['reduced_pon/axis1'])
        triples = text(f['log_normals_targets/block0_values'])
        reduced = f['reduced_pon/block0_values'][()].T
        reduced_pinv = f['reduced_pon_pinv/block0_values'][()]
        factor = {}
        for name, v in zip(text(f['target_factors/index']), f['target_factors/values'][()]):
            factor.setdefault(name, v)
    to = [(triples[3 * k], int(triples[3 * k + 1]) - 1, int(triples[3 * k + 2]), n) for k, n in enumerate(names)]
    x = align(counts, targets, to)
    with np.errstate(divide='ignore', invalid='ignore'):
        x = x / np.array([factor.get(t[3], 0.0) for t in to])[:, None]
    want = tangent_normalize(x, reduced, reduced_pinv)
    bad = 0
    rows = [l.rstrip('\n').split('\t') for l in open(tnpath)][1:]
    if len(rows) != len(to):
        print('rows %d, panel targets %d' % (len(rows), len(to)))
        return 1
    for k, (r, t) in enumerate(zip(rows, to)):
        if r[:4] != [t[0], str(t[1] + 1), str(t[2]), t[3]]:
            bad += 1
            print('target', r[:4], t)
        for j, v in enumerate(r[4:]):
            if v != '%g' % want[k, j]:
                # Values that round differently at the sixth digit.
                if not abs(float(v) - want[k, j]) <= 1e-5 * max(1e-3, abs(want[k, j])):
                    bad += 1
                    print('value', k, j, v, '%g' % want[k, j])
    print('checked %d rows, %d mismatches' % (len(rows), bad))
    return 1 if bad else 0


def svd_dump(rows, cols, path):
    a = np.loadtxt(path).reshape(rows, cols)
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    tol = max(rows, cols) * np.finfo(float).eps * s[0]
    out = [s, u.ravel(order='F'), vt.ravel(order='F'), np.linalg.pinv(a, rcond=tol / s[0]).ravel(order='F'),
           [np.linalg.matrix_rank(a)]]
    for x in out:
        print(' '.join(repr(float(v)) for v in np.ravel(x)))


def main(argv):
    opt = lambda k, d: argv[argv.index(k) + 1] if k in argv else d
    if argv[1] == 'tn':
        return tn_check(argv[2], argv[3], argv[4])
    if argv[1] == 'svd':
        svd_dump(int(argv[2]), int(argv[3]), argv[4])
        return 0
    no_qc, num_eigen = '--no_qc' in argv, int(opt('--num_eigen', -1))
    if argv[1] == 'build':
        create_panel(argv[2], no_qc, num_eigen)
        return 0
    return check(argv[2], argv[3], no_qc, num_eigen, float(opt('--tol', 1e-9)))


if __name__ == '__main__':
    sys.exit(main(sys.argv))
