#!/usr/bin/env python3
"""Deep UMI-tagged read pairs whose mates overlap (inserts of 250, reads of
150) over WINDOWS windows of 1,500 bases of ecoli_MG1655 at about 2,500x,
families of 1-8 copies. One molecule in ten carries a 5-base insertion 140
bases into its first read: that read is clipped from there (as an aligner
clips a read end) while its mate shows the insertion. SAM text with D1's
header on standard output.
Usage: umi_realign_fixture.py REF_FA_GZ D1_BAM WINDOWS [SEED]"""
import random
import subprocess
import sys

ref_gz, d1, windows = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
start0 = 2050000
span = windows * 3500 + 1000
fa = subprocess.run(["samtools", "faidx", ref_gz, "ecoli_MG1655:%d-%d" % (start0 + 1, start0 + span)],
                    capture_output=True, text=True, check=True).stdout
ref = "".join(fa.splitlines()[1:])
out = sys.stdout
out.write(subprocess.run(["samtools", "view", "-H", d1], capture_output=True, text=True, check=True).stdout)
INS, RL, AT, ADD = 250, 150, 140, 5


def rc(s):
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))


serial = 0
for w in range(windows):
    ws = 500 + w * 3500
    for _ in range(int(2500 * 1500 / (2 * RL * 4.5))):
        st = ws + random.randrange(1500 - INS)
        umi = "".join(random.choice("ACGT") for _ in range(8))
        k = random.randint(1, 8)
        indel = random.random() < 0.1
        p2 = st + INS - RL
        if indel:
            ins = "".join(random.choice("ACGT") for _ in range(ADD))
            mol = ref[st:st + AT] + ins + ref[st + AT:st + INS - ADD]
            c1, c2 = "%dM%dS" % (AT, RL - AT), "%dM%dI%dM" % (AT - (INS - RL), ADD, RL - ADD - (AT - (INS - RL)))
        else:
            mol = ref[st:st + INS]
            c1, c2 = "%dM" % RL, "%dM" % RL
        end2 = p2 + (RL - ADD if indel else RL)
        for ci in range(1, k + 1):
            name = "m%d_%d" % (serial, ci)
            for e in range(2):
                seq = mol[0:RL] if e == 0 else mol[INS - RL:INS]
                q = "".join(chr((37 if random.random() < .9 else 25) + 33) for _ in range(RL))
                pos, mpos = (st, p2) if e == 0 else (p2, st)
                tlen = end2 - st
                out.write("%s\t%d\tecoli_MG1655\t%d\t60\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:D1.L1\tRX:Z:%s\n" %
                          (name, 99 if e == 0 else 147, start0 + pos + 1, c1 if e == 0 else c2, start0 + mpos + 1,
                           tlen if e == 0 else -tlen, seq, q, umi))
        serial += 1
