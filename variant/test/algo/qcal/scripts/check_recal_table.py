#!/usr/bin/env python3
"""Checks a recalibration table file against its format: first line, the
five tables with header, name and title lines, row and column counts,
number formats, and the two final line feeds. Prints OK or the first fault
and exits non-zero."""
import re
import sys

TABLES = [
    ("Arguments", 2, "Recalibration argument collection values used in this run", "Argument\tValue"),
    ("Quantized", 3, "Quality quantization map", "QualityScore\tCount\tQuantizedScore"),
    ("RecalTable0", 6, "", "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors"),
    ("RecalTable1", 6, "", "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors"),
    ("RecalTable2", 8, "", "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
                           "Observations\tErrors"),
]
INT = r"-?\d+"
EV = r"[MID]"
ROW = {
    "Quantized": [INT, INT, INT],
    "RecalTable0": [r"[^\t]+", EV, r"-?\d+\.\d{4}", r"-?\d+\.\d{4}", INT, r"-?\d+\.\d{2}"],
    "RecalTable1": [r"[^\t]+", INT, EV, r"-?\d+\.\d{2}", INT, r"-?\d+\.\d{2}"],
    "RecalTable2": [r"[^\t]+", INT, r"[ACGT]+|-?\d+", "Context|Cycle", EV, r"-?\d+\.\d{2}", INT, r"-?\d+\.\d{2}"],
}
ARG_KEYS = ["binary_tag_name", "covariate", "default_platform", "deletions_default_quality", "force_platform",
            "indels_context_size", "insertions_default_quality", "low_quality_tail", "maximum_cycle_value",
            "mismatches_context_size", "mismatches_default_quality", "no_standard_covs", "quantizing_levels",
            "recalibration_report", "run_without_dbsnp", "solid_nocall_strategy", "solid_recal_mode"]


def fail(msg):
    print("FAULT: " + msg)
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    if b"\r" in data:
        fail("carriage return")
    if not data.endswith(b"\n\n") or data.endswith(b"\n\n\n"):
        fail("file must end with exactly two line feeds")
    lines = data.decode("ascii").split("\n")[:-1]
    if lines[0] != "#:QUANDREL_QCAL_TABLE.V1:5":
        fail("first line " + lines[0])
    i = 1
    args = {}
    for name, ncol, desc, titles in TABLES:
        head = lines[i]
        if name == "Arguments":
            if head != "#:QUANDREL_QCAL_TABLE:2:17;":
                fail("arguments header " + head)
            nrows = 17
        else:
            m = re.fullmatch(r"#:QUANDREL_QCAL_TABLE:(\d+):(\d+)", head)
            if not m or int(m.group(1)) != ncol:
                fail("header of %s: %s" % (name, head))
            nrows = int(m.group(2))
        if lines[i + 1] != "#:QUANDREL_QCAL_TABLE:%s:%s" % (name, desc):
            fail("name line of %s: %s" % (name, lines[i + 1]))
        if lines[i + 2] != titles:
            fail("titles of " + name)
        rows = lines[i + 3:i + 3 + nrows]
        if len(rows) != nrows or lines[i + 3 + nrows] != "":
            fail("row count of " + name)
        for r in rows:
            f = r.split("\t")
            if len(f) != ncol:
                fail("columns in %s: %r" % (name, r))
            if name == "Arguments":
                args[f[0]] = f[1]
                continue
            for v, pat in zip(f, ROW[name]):
                if not re.fullmatch(pat, v):
                    fail("field %r of %s row %r" % (v, name, r))
            if name == "RecalTable2":
                k = int(args["mismatches_context_size"] if f[4] == "M" else args["indels_context_size"])
                if f[3] == "Context" and not re.fullmatch("[ACGT]{%d}" % k, f[2]):
                    fail("context %r" % r)
                if f[3] == "Cycle" and not re.fullmatch(INT, f[2]):
                    fail("cycle %r" % r)
        if name == "Arguments" and list(args) != ARG_KEYS:
            fail("argument keys " + ",".join(args))
        if name == "Quantized" and [r.split("\t")[0] for r in rows] != [str(q) for q in range(94)]:
            fail("quantized scores")
        i += 4 + nrows
    if i != len(lines):
        fail("trailing lines")
    print("OK")


main(sys.argv[1])
