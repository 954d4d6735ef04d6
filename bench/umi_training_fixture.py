#!/usr/bin/env python3
"""Deep UMI-tagged read pairs for the training bench: WINDOWS windows of 1,500
bases of ecoli_MG1655 at about 2,500x, families of 1-8 copies whose PCR
errors are inherited along an amplification tree, binned qualities with
matching sequencing errors. SAM text with D1's header on standard output.
Usage: umi_training_fixture.py REF_FA_GZ D1_BAM WINDOWS [SEED] [PCR_RATE]"""
import random
import subprocess
import sys

ref_gz, d1, windows = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
pcr = float(sys.argv[5]) if len(sys.argv) > 5 else 2e-3
start0 = 2050000
span = windows * 3500 + 1000
fa = subprocess.run(["samtools", "faidx", ref_gz, "ecoli_MG1655:%d-%d" % (start0 + 1, start0 + span)],
                    capture_output=True, text=True, check=True).stdout
ref = "".join(fa.splitlines()[1:])
out = sys.stdout
out.write(subprocess.run(["samtools", "view", "-H", d1], capture_output=True, text=True, check=True).stdout)


def other(b):
    while True:
        c = random.choice("ACGT")
        if c != b:
            return c


serial = 0
for w in range(windows):
    ws = 500 + w * 3500
    for _ in range(int(2500 * 1500 / (2 * 150 * 4.5))):
        st = ws + random.randrange(1500 - 300)
        umi = "".join(random.choice("ACGT") for _ in range(8))
        k = random.randint(1, 8)
        copies = [list(ref[st:st + 300])]
        while len(copies) < k + 1:
            c = list(random.choice(copies))
            for i in range(300):
                if random.random() < pcr:
                    c[i] = other(c[i])
            copies.append(c)
        for ci in range(1, k + 1):
            name = "m%d_%d" % (serial, ci)
            for e in range(2):
                seq = copies[ci][0:150] if e == 0 else copies[ci][150:300]
                seq = list(seq)
                q = []
                for i in range(150):
                    u = random.random()
                    qv = 37 if u < .85 else (25 if u < .95 else 12)
                    q.append(chr(qv + 33))
                    if random.random() < 10 ** (-qv / 10):
                        seq[i] = other(seq[i])
                pos, mpos = (st, st + 150) if e == 0 else (st + 150, st)
                out.write("%s\t%d\tecoli_MG1655\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:D1.L1\tRX:Z:%s\n" %
                          (name, 99 if e == 0 else 147, start0 + pos + 1, start0 + mpos + 1, 300 if e == 0 else -300,
                           "".join(seq), "".join(q), umi))
        serial += 1
