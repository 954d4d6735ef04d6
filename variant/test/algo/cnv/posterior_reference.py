#!/usr/bin/python3
# Reference values for the posterior summaries and the Beta draws.
#   kde FILE: each line "h;x1 x2 ...;s1 s2 ..." -> one line per input with the
#     gaussian_kde densities at the x (bandwidth h), then the weibull
#     percentiles 10..90 of the samples.
#   beta FILE: each line "a b u" -> beta.ppf(u, a, b).
import sys

import numpy as np
from scipy import stats


def kde(path):
    for line in open(path):
        h, xs, ss = line.strip().split(";")
        h = float(h)
        x = np.array([float(v) for v in xs.split()])
        s = np.array([float(v) for v in ss.split()])
        k = stats.gaussian_kde(s, bw_method=h / np.std(s, ddof=1))
        dens = k(x)
        pct = np.percentile(s, np.arange(10, 100, 10), method="weibull")
        print(" ".join("%.17g" % v for v in dens), ";", " ".join("%.17g" % v for v in pct))


def beta(path):
    for line in open(path):
        a, b, u = (float(v) for v in line.split())
        print("%.17g" % stats.beta.ppf(u, a, b))


{"kde": kde, "beta": beta}[sys.argv[1]](sys.argv[2])
