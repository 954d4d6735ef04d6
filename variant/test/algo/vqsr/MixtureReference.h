#ifndef TEST_ALGO_VARCAL_MIXTUREREFERENCE_H
#define TEST_ALGO_VARCAL_MIXTUREREFERENCE_H

// The numpy/scipy reference of the mixture tests, written out by
// MixtureTestUtil.h and run with the system's python3.
inline const char* const kMixtureReferencePy = R"PY(
# Reference of the recalibration mixtures in numpy/scipy: the same generator
# stream, k-means start, variational Bayes EM, final estimate and scoring,
# written from the algorithm rather than from our code. Used by the vqsr
# tests; reads the fixture written by MixtureTestUtil.h.
import math
import struct
import sys

import numpy as np
from scipy.special import digamma

MASK = (1 << 48) - 1
M32 = 0xFFFFFFFF
LN10 = math.log(10)


def strict_log(x):
    # The JDK's strict logarithm (the classic libm algorithm), as the
    # generator under test uses it.
    ln2_hi, ln2_lo = 6.93147180369123816490e-01, 1.90821492927058770002e-10
    Lg = [6.666666666666735130e-01, 3.999999999940941908e-01, 2.857142874366239149e-01, 2.222219843214978396e-01,
          1.818357216161805012e-01, 1.531383769920937332e-01, 1.479819860511658591e-01]
    u = struct.unpack('<q', struct.pack('<d', x))[0]
    hx = u >> 32
    k = 0
    if hx < 0x00100000:
        x *= 1.80143985094819840000e+16
        k -= 54
        u = struct.unpack('<q', struct.pack('<d', x))[0]
        hx = u >> 32
    k += (hx >> 20) - 1023
    hx &= 0x000fffff
    i = (hx + 0x95f64) & 0x100000
    x = struct.unpack('<d', struct.pack('<q', ((hx | (i ^ 0x3ff00000)) << 32) | (u & 0xffffffff)))[0]
    k += i >> 20
    f = x - 1.0
    dk = float(k)
    if (0x000fffff & (2 + hx)) < 3:
        if f == 0.0:
            return 0.0 if k == 0 else dk * ln2_hi + dk * ln2_lo
        R = f * f * (0.5 - 0.33333333333333333 * f)
        return f - R if k == 0 else dk * ln2_hi - ((R - dk * ln2_lo) - f)
    s = f / (2.0 + f)
    z = s * s
    w = z * z
    t1 = w * (Lg[1] + w * (Lg[3] + w * Lg[5]))
    t2 = z * (Lg[0] + w * (Lg[2] + w * (Lg[4] + w * Lg[6])))
    R = t2 + t1
    if ((hx - 0x6147a) | (0x6b851 - hx)) > 0:
        hfsq = 0.5 * f * f
        if k == 0:
            return f - (hfsq - s * (hfsq + R))
        return dk * ln2_hi - ((hfsq - (s * (hfsq + R) + dk * ln2_lo)) - f)
    if k == 0:
        return f - s * (f - R)
    return dk * ln2_hi - ((s * (f - R) - dk * ln2_lo) - f)


class JRandom:
    def __init__(self, seed):
        self.seed = (seed ^ 0x5DEECE66D) & MASK
        self.have = False
        self.nng = 0.0

    def next(self, bits):
        self.seed = (self.seed * 0x5DEECE66D + 0xB) & MASK
        r = self.seed >> (48 - bits)
        return r - (1 << 32) if r >= (1 << 31) else r

    def nextDouble(self):
        return ((self.next(26) << 27) + self.next(27)) * (2.0 ** -53)

    def nextBoolean(self):
        return self.next(1) != 0

    def nextLong(self):
        return (self.next(32) << 32) + self.next(32)

    def nextGaussian(self):
        if self.have:
            self.have = False
            return self.nng
        while True:
            u1 = 2 * self.nextDouble() - 1
            u2 = 2 * self.nextDouble() - 1
            s = u1 * u1 + u2 * u2
            if s < 1 and s != 0:
                break
        m = math.sqrt(-2 * strict_log(s) / s)
        self.nng = u2 * m
        self.have = True
        return u1 * m


def log10sum(v):
    m = max(v)
    return math.log10(sum(10.0 ** (x - m) for x in v)) + m


def sumpow(v):
    m = max(v)
    return 10.0 ** m * sum(10.0 ** (x - m) for x in v)


class P:
    pass


class Model:
    def __init__(self, K, n, p, rng):
        self.K, self.n, self.p, self.rng = K, n, p, rng
        self.mu = [np.zeros(n) for _ in range(K)]
        self.sigma = [np.zeros((n, n)) for _ in range(K)]
        self.probSum = [0.0] * K
        self.a = [p.prior_counts] * K
        self.b = [p.shrinkage] * K
        self.lam = [p.dirichlet] * K
        self.w = np.full(K, math.log10(1.0 / K))
        self.ready = False

    def rand_mu(self):
        return np.array([self.rng.nextDouble() * 8 - 4 for _ in range(self.n)])

    def rand_sigma(self):
        n = self.n
        L = np.zeros((n, n))
        for i in range(n):
            for j in range(i, n):
                v = self.rng.nextDouble() * 1.25 + 0.55
                if self.rng.nextBoolean():
                    v = -v
                L[j, i] = v
        return L @ L.T

    def init(self, X):
        for k in range(self.K):
            self.mu[k] = self.rand_mu()
        for _ in range(self.p.kmeans_iter):
            D = np.array([((X - self.mu[k]) ** 2).sum(axis=1) for k in range(self.K)])
            nearest = np.argmin(D, axis=0)
            for k in range(self.K):
                sel = X[nearest == k]
                if len(sel):
                    self.mu[k] = sel.sum(axis=0) / len(sel)
            for k in range(self.K):
                if not (nearest == k).any():
                    self.mu[k] = self.rand_mu()
        for k in range(self.K):
            self.probSum[k] = 1.0 / self.K
            self.sigma[k] = self.rand_sigma()

    def estep(self, X):
        sl = sum(self.lam)
        L = np.zeros((self.K, len(X)))
        for k in range(self.K):
            inv = np.linalg.inv(self.sigma[k]) * self.a[k]
            ld = np.linalg.slogdet(self.sigma[k])[1]
            lt = 0.5 * (sum(digamma((self.a[k] - j) * 0.5) for j in range(self.n)) + self.n * math.log(2) - ld)
            den = (digamma(self.lam[k]) - digamma(sl) + lt - self.n / (2 * self.b[k])) / LN10
            D = X - self.mu[k]
            L[k] = den - 0.5 / LN10 * np.einsum('ij,jk,ik->i', D, inv, D)
        E = 10.0 ** (L - L.max(axis=0))
        self.R = E / E.sum(axis=0)

    def update(self, X, m0, S0, sh, di, pc, mle):
        for k in range(self.K):
            r = self.R[k]
            ps = (0.0 if mle else 1e-10) + r.sum()
            ps = max(ps, 1e-10)
            mu = (r[:, None] * X).sum(axis=0) / ps
            f = ps / (sh + ps)
            e = mu - m0
            D = X - mu
            self.sigma[k] = (D * r[:, None]).T @ D + S0 + np.outer(e, e) * (f * sh)
            self.mu[k] = (1 - f) * m0 + mu * f
            if mle:
                self.sigma[k] = self.sigma[k] / ps
            else:
                self.a[k], self.b[k], self.lam[k] = pc + ps, sh + ps, ps + di
            self.probSum[k] = ps

    def weights(self):
        w = np.log10(np.array(self.probSum) / sum(self.probSum))
        w = 10.0 ** (w - w.max())
        w = np.log10(w / w.sum())
        delta = float(np.abs(self.w - w).sum())
        self.w = w
        return delta

    def final(self, X):
        n = self.n
        self.update(X, np.zeros(n), np.zeros((n, n)), 0.0, 0.0, 0.0, True)
        for k in range(self.K):
            for _ in range(n):
                try:
                    np.linalg.cholesky(self.sigma[k])
                    break
                except np.linalg.LinAlgError:
                    self.sigma[k] = self.sigma[k] + np.eye(n) * 1e-4
        self.weights()

    def train(self, X, out):
        p, n = self.p, self.n
        self.init(X)
        out('kmeans', self)
        for i in range(p.max_iter):
            self.estep(X)
            self.update(X, np.zeros(n), np.eye(n) / 200.0, p.shrinkage, p.dirichlet, p.prior_counts, False)
            delta = self.weights()
            out('iter%d' % i, self)
            if i >= p.min_iter - 1 and delta < p.prob_tol:
                break
        self.final(X)
        out('final', self)

    # ---- scoring ----
    def dens(self, k, x):
        d = np.array(x) - self.mu[k]
        return self.den[k] - 0.5 / LN10 * float(d @ self.inv[k] @ d)

    def terms(self, x):
        return [self.w[k] + self.dens(k, x) for k in range(self.K)]

    def marginal(self, x, miss, g):
        tot, cnt, I = 0.0, 0, self.p.iter_for_marginal
        if self.p.mode == 0:
            for j in range(self.n):
                if miss[j]:
                    for _ in range(I):
                        x[j] = g.nextGaussian()
                        tot += sumpow(self.terms(x))
                        cnt += 1
        else:
            for _ in range(I * sum(miss)):
                for j in range(self.n):
                    if miss[j]:
                        x[j] = g.nextGaussian()
                tot += sumpow(self.terms(x))
                cnt += 1
        return math.log10(tot / cnt)

    def likelihood(self, d, g):
        if any(d['mask']):
            return self.marginal(d['x'], d['mask'], g)
        return log10sum(self.terms(d['x']))

    def evaluate(self, data, contrastive):
        p = self.p
        if not self.ready:
            self.inv = [np.linalg.inv(s) for s in self.sigma]
            self.den = [-(self.n / 2) * math.log10(2 * math.pi) - 0.5 * np.linalg.slogdet(s)[1] / LN10
                        for s in self.sigma]
            self.ready = True
        N = len(data)
        nc = int((N - 1) / p.partsize) + 1
        if not p.consistent:
            h = self.rng.nextLong() & M32
            h = h - (1 << 32) if h >= (1 << 31) else h
        for c in range(nc):
            if p.consistent:
                g = self.rng
            else:
                mix = (0x9E3779B9 + ((h << 6) & M32) + ((h >> 2) & M32) + c) & M32
                s = (h & M32) ^ mix
                g = JRandom(s - (1 << 32) if s >= (1 << 31) else s)
            for d in data[c * p.partsize:(c + 1) * p.partsize]:
                v = self.likelihood(d, g)
                if not contrastive:
                    d['lod'] = v
                elif abs(d['lod']) > 1.7976931348623157e308:
                    d['lod'] = (1 + g.nextDouble()) * p.min_accept_lod
                else:
                    d['lod'] = (d['prior'] - v) + d['lod']

    def in_dimension(self, d, j):
        if missing(d, j):
            return float('nan')
        x = d['x'][j]
        v = []
        for k in range(self.K):
            s, m = self.sigma[k][j, j], self.mu[k][j]
            v.append(self.w[k] - 0.5 / LN10 * ((x - m) / s) ** 2 - math.log10(s * math.sqrt(2 * math.pi)))
        return log10sum(v)


def missing(d, j):
    return d['mask'][j] if d['mask'] else math.isnan(d['x'][j])


def culprits(data, good, bad):
    for d in data:
        d['culprit'] = -1
        best = 1.7976931348623157e308
        for j in range(len(d['x'])):
            a, b = good.in_dimension(d, j), bad.in_dimension(d, j)
            if not math.isnan(a) and not math.isnan(b) and a - b < best:
                best, d['culprit'] = a - b, j


def show(stage, m):
    for k in range(m.K):
        vals = [m.probSum[k], m.a[k], m.b[k], m.lam[k], m.w[k]] + list(m.mu[k]) + list(m.sigma[k].flatten())
        print(stage, k, ' '.join(repr(float(v)) for v in vals))


def main():
    tok = open(sys.argv[2]).read().split()
    pos = 0

    def take(f=float):
        nonlocal pos
        pos += 1
        return f(tok[pos - 1])
    Kpos, Kneg, n, seed = take(int), take(int), take(int), take(int)
    p = P()
    p.shrinkage, p.dirichlet, p.prior_counts = take(), take(), take()
    p.kmeans_iter, p.max_iter, p.min_iter = take(int), take(int), take(int)
    p.prob_tol, p.iter_for_marginal, p.mode = take(), take(int), take(int)
    p.min_accept_lod, p.partsize, p.consistent = take(), take(int), take(int)
    N = take(int)
    data = []
    for _ in range(N):
        prior, lod, mask = take(), take(), tok[pos]
        pos += 1
        x = [take() for _ in range(n)]
        data.append({'prior': prior, 'lod': lod, 'x': x, 'mask': [] if mask == '-' else [c == '1' for c in mask]})
    npos = take(int)
    ipos = [take(int) for _ in range(npos)]
    nneg = take(int)
    ineg = [take(int) for _ in range(nneg)]
    rng = JRandom(seed)
    good = Model(Kpos, n, p, rng)
    good.train(np.array([data[i]['x'] for i in ipos]), show if sys.argv[1] == 'train' else lambda s, m: None)
    if sys.argv[1] == 'train':
        return
    show('good', good)
    bad = Model(Kneg, n, p, rng)
    bad.train(np.array([data[i]['x'] for i in ineg]), lambda s, m: None)
    show('bad', bad)
    good.evaluate(data, False)
    for i, d in enumerate(data):
        print('plain', i, repr(d['lod']))
        if i % 97 == 5:
            d['lod'] = float('inf')
        elif i % 97 == 50:
            d['lod'] = float('-inf')
    bad.evaluate(data, True)
    culprits(data, good, bad)
    for i, d in enumerate(data):
        print('score', i, repr(d['lod']), d['culprit'], ' '.join(repr(v) for v in d['x']))
        print('gap', i, ' '.join(repr(good.in_dimension(d, j) - bad.in_dimension(d, j)) for j in range(n)))


main()
)PY";

#endif
