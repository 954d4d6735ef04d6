#!/usr/bin/env python3
"""Plain banded forward-backward of the base alignment quality HMM in double
precision, without rescaling. Input lines: reference, query, comma-separated
base qualities (tab-separated). Output per line: for each query base
"state:quality", blank-separated; state is ref index * 4 + (0 match,
1 insertion)."""
import math
import sys

D, E, BW = 0.0001, 0.1, 7


def code(c):
    return "ACGT".find(c.upper()) if c.upper() in "ACGT" else 4


def baq(ref, query, quals):
    lr, lq = len(ref), len(query)
    bw = min(max(lr, lq), BW)
    bw = max(bw, abs(lr - lq))
    r = [4] + [code(c) for c in ref]
    y = [4] + [code(c) for c in query]
    q = [0] + [min(v, 93) for v in quals]

    def emit(k, i):
        if r[k] > 3 or y[i] > 3:
            return 1.0
        err = 10.0 ** (-max(4, q[i]) / 10.0)
        return 1.0 - err if r[k] == y[i] else 0.33333333333 * err

    def band(i):
        return max(1, i - bw), min(lr, i + bw)

    sM = sI = 1.0 / (2 * lq + 2)
    mMM, mMI, mMD = (1 - 2 * D) * (1 - sM), D * (1 - sM), D * (1 - sM)
    mIM, mII = (1 - E) * (1 - sI), E * (1 - sI)
    mDM, mDD = 1 - E, E
    bM, bI = (1 - D) / lr, D / lr
    Z = lambda: [[0.0] * (lr + 2) for _ in range(lq + 2)]
    fM, fI, fD = Z(), Z(), Z()
    for i in range(1, lq + 1):
        lo, hi = band(i)
        for k in range(lo, hi + 1):
            if i == 1:
                fM[i][k] = emit(k, i) * bM
                fI[i][k] = 0.25 * bI
                continue
            fM[i][k] = emit(k, i) * (mMM * fM[i - 1][k - 1] + mIM * fI[i - 1][k - 1] + mDM * fD[i - 1][k - 1])
            fI[i][k] = 0.25 * (mMI * fM[i - 1][k] + mII * fI[i - 1][k])
            fD[i][k] = mMD * fM[i][k - 1] + mDD * fD[i][k - 1]
    gM, gI, gD = Z(), Z(), Z()
    lo, hi = band(lq)
    for k in range(lo, hi + 1):
        gM[lq][k], gI[lq][k] = sM, sI
    for i in range(lq - 1, 0, -1):
        lo, hi = band(i)
        for k in range(hi, lo - 1, -1):
            em = (emit(k + 1, i + 1) if k < lr else 0.0) * gM[i + 1][k + 1]
            gM[i][k] = em * mMM + 0.25 * mMI * gI[i + 1][k] + mMD * gD[i][k + 1]
            gI[i][k] = em * mIM + 0.25 * mII * gI[i + 1][k]
            gD[i][k] = (em * mDM + mDD * gD[i][k + 1]) if i > 1 else 0.0
    out = []
    for i in range(1, lq + 1):
        lo, hi = band(i)
        tot, best, state = 0.0, 0.0, -1
        for k in range(lo, hi + 1):
            for s, z in ((0, fM[i][k] * gM[i][k]), (1, fI[i][k] * gI[i][k])):
                if z > best:
                    best, state = z, (k - 1) * 4 + s
                tot += z
        p = best / tot
        v = int(-4.343 * math.log(1 - p) + 0.499) if p < 1 else 101
        v = 99 if v > 100 else max(v, 4)
        out.append("%d:%d" % (state, v))
    return " ".join(out)


for line in sys.stdin:
    ref, query, quals = line.rstrip("\n").split("\t")
    print(baq(ref, query, [int(x) for x in quals.split(",")]))
