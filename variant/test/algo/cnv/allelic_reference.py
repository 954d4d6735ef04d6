#!/usr/bin/python3
"""Reference values of the allele-fraction model, written out from the
model's formulas with numpy and scipy, for AllelicFractionTest.

  grid                 likelihoods over a grid of counts and fractions
  fits SITES           maximisers of the fits on the sites of a file
                       ("segment alt ref" lines) at given parameters
  simulate SEED OUT    sites drawn from the model: "segment alt ref" lines
"""
import sys

import numpy as np
from scipy import optimize, special


def site_ll(a, r, lam, f):
    n = a + r
    t1 = r * np.log(lam * f) + a * np.log(1 - f) - n * np.log(lam * f + 1 - f)
    t2 = r * np.log(lam * (1 - f)) + a * np.log(f) - n * np.log(lam * (1 - f) + f)
    M, m = max(t1, t2), min(t1, t2)
    return M + np.log(1 + np.exp(m - M))


def het_ll(a, r, alpha, beta, f):
    n = a + r
    w = (1 - f) * (a - alpha + 1) + beta * f
    lam0 = (np.sqrt(w * w + 4 * beta * f * (1 - f) * (r + alpha - 1)) - w) / (2 * beta * (1 - f))
    y = (1 - f) / (f + (1 - f) * lam0)
    kappa = n * y * y - (r + alpha - 1) / (lam0 * lam0)
    rho = 1 - kappa * lam0 * lam0
    tau = -kappa * lam0
    return (alpha * np.log(beta) - special.gammaln(alpha) + a * np.log(f) + r * np.log(1 - f)
            + (r + alpha - rho) * np.log(lam0) + (tau - beta) * lam0 - n * np.log(f + (1 - f) * lam0)
            + special.gammaln(rho) - rho * np.log(tau))


def mixture(a, r, mu, var, pi, f):
    alpha, beta = mu * mu / var, mu / var
    o = np.log(pi) + special.gammaln(a + 1) + special.gammaln(r + 1) - special.gammaln(a + r + 2)
    h1 = np.log((1 - pi) / 2) + het_ll(a, r, alpha, beta, f)
    h2 = np.log((1 - pi) / 2) + het_ll(a, r, alpha, beta, 1 - f)
    M = np.maximum(np.maximum(o, h1), h2)
    return M + np.log(np.exp(o - M) + np.exp(h1 - M) + np.exp(h2 - M))


def initial_fraction(alt, ref):
    c = special.betainc(alt + 1.0, ref + 1.0, 0.5)
    return (np.sum((1 - c) * ref + c * alt) + 1) / (np.sum(alt + ref) + 2)


def grid():
    counts = [(1, 1), (0, 10), (10, 0), (2, 8), (8, 2), (5, 5), (17, 43), (60, 61), (3, 150), (250, 240)]
    for a, r in counts:
        for f in (0.01, 0.1, 0.25, 0.4, 0.5, 0.7, 0.93):
            for lam in (0.5, 1.0, 1.37, 3.0):
                print('site %d %d %r %r %r' % (a, r, lam, f, site_ll(a, r, lam, f)))
            for alpha, beta in ((10.0, 10.0), (12.1, 11.0), (3.0, 2.5), (50.0, 45.0)):
                print('het %d %d %r %r %r %r' % (a, r, alpha, beta, f, het_ll(a, r, alpha, beta, f)))
            for mu, var, pi in ((1.0, 0.1, 0.01), (1.2, 0.05, 0.03), (0.8, 0.3, 0.001)):
                print('mix %d %d %r %r %r %r %r' % (a, r, mu, var, pi, f, mixture(a, r, mu, var, pi, f)))
        alt = np.array([a, a + 3, 0])
        ref = np.array([r, r + 1, 7])
        print('init %d %d %r' % (a, r, initial_fraction(alt, ref)))


def bounded_max(fun, lo, hi):
    res = optimize.minimize_scalar(lambda x: -fun(x), bounds=(lo, hi), method='bounded',
                                   options={'xatol': 1e-9, 'maxiter': 2000})
    return res.x


def fits(path, mu, var, pi, fracs):
    seg, alt, ref = np.loadtxt(path, dtype=int, unpack=True, ndmin=2)
    nseg = seg.max() + 1

    def seg_ll(s, mu_, var_, pi_, f):
        k = seg == s
        return float(np.sum(mixture(alt[k], ref[k], mu_, var_, pi_, f)))

    def total(mu_, var_, pi_):
        return sum(seg_ll(s, mu_, var_, pi_, fracs[s]) for s in range(nseg))

    for i in range(0, len(alt), max(1, len(alt) // 25)):
        a, r = int(alt[i]), int(ref[i])
        for lam in (1.0, 1.4):
            print('sitefit %d %r %r' % (i, lam, bounded_max(lambda f: site_ll(a, r, lam, f), 0, 0.5)))
    print('mean %r' % bounded_max(lambda x: total(x, var, pi), 0, 5))
    print('variance %r' % bounded_max(lambda x: total(mu, x, pi), 0, 1))
    print('outlier %r' % bounded_max(lambda x: total(mu, var, x), 0, 0.1))
    for s in range(nseg):
        print('minor %d %r' % (s, bounded_max(lambda f: seg_ll(s, mu, var, pi, f), 0, 0.5)))
        print('segll %d %r' % (s, seg_ll(s, mu, var, pi, fracs[s])))
    print('total %r' % total(mu, var, pi))


def simulate(seed, out):
    rng = np.random.default_rng(seed)
    mu, var, pi = 1.1, 0.02, 0.02
    fracs = [0.12, 0.3, 0.42, 0.5]
    alpha, beta = mu * mu / var, mu / var
    with open(out, 'w') as fh:
        for s, f in enumerate(fracs):
            for _ in range(400):
                n = int(rng.poisson(80)) + 20
                lam = rng.gamma(alpha, 1 / beta)
                if rng.random() < pi:
                    p = rng.random()
                elif rng.random() < 0.5:
                    p = f / (f + (1 - f) * lam)
                else:
                    p = (1 - f) / ((1 - f) + f * lam)
                a = int(rng.binomial(n, p))
                fh.write('%d %d %d\n' % (s, a, n - a))


if __name__ == '__main__':
    with np.errstate(all='ignore'):
        if sys.argv[1] == 'grid':
            grid()
        elif sys.argv[1] == 'fits':
            fits(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]),
                 [float(x) for x in sys.argv[6].split(',')])
        elif sys.argv[1] == 'simulate':
            simulate(int(sys.argv[2]), sys.argv[3])
