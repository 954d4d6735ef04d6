#!/usr/bin/env python3
"""Recomputes CoverageMetrics' summary tables from its per-locus table alone.

Usage: coverage_tables.py OUTPUT INTERVALS.bed THRESHOLD... -- PARTITION...
OUTPUT is the per-locus table of a run with the default bins (0 to 500, one
bin per depth); PARTITION names are in mask order. Every table file of
every partition is compared line by line with the recomputed text; the
differences are printed and the exit status is 1 when there are any.
"""
import sys

HIGH = 500


def fmt2(x):
    return "%.2f" % x


def quantile(counts, n, f):
    if n == 0:
        return "1"
    target = n * f
    k = 1
    if target > 0:
        running = 0
        k = 0
        while k < len(counts):
            running += counts[k]
            k += 1
            if running >= target:
                break
    return str(k) if k < len(counts) else ">%d" % HIGH


def median_boundary(counts, n):
    k = 0
    if n * 0.5 > 0:
        running = 0
        for i, c in enumerate(counts):
            running += c
            k = i
            if running >= n * 0.5:
                break
    return k


def histogram(values):
    counts = [0] * (HIGH + 1)
    for v in values:
        counts[min(v, HIGH)] += 1
    return counts


def pct(counts, n, t):
    if n == 0:
        return 1e-12
    return 100.0 * sum(counts[min(t, HIGH):]) / n + 1e-12


def group_cells(values, loci, thresholds):
    counts = histogram(values)
    n = len(values)
    total = sum(values)
    mean = 0.0 if total == 0 else total / loci + 1e-12
    cells = [str(total), fmt2(mean)] + [quantile(counts, n, f) for f in (0.25, 0.5, 0.75)]
    return cells + ["%.1f" % pct(counts, n, t) for t in thresholds]


def suffix_rows(ranks, label):
    rows = []
    for r, counts in enumerate(ranks):
        s, acc = [], 0
        for c in reversed(counts):
            acc += c
            s.append(acc)
        rows.append("\t".join([label % (r + 1)] + [str(x) for x in reversed(s)]))
    return rows


def main():
    args = sys.argv[1:]
    sep = args.index("--")
    out, bed, thresholds, partitions = args[0], args[1], [int(t) for t in args[2:sep]], args[sep + 1:]
    with open(out) as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    intervals = []
    with open(bed) as f:
        for line in f:
            c, b, e = line.split()[:3]
            intervals.append((c, int(b), int(e)))
    # Group columns of each partition: consecutive after the averages.
    first = 2 + len(partitions)
    columns, col = {}, first
    for p in partitions:
        with open("%s.%s_summary" % (out, p)) as f:
            names = [line.split("\t")[0] for line in f.readlines()[1:-1]]
        columns[p] = list(range(col, col + len(names)))
        for name, c in zip(names, columns[p]):
            assert header[c] == name + "_Depth", (header[c], name)
        col += len(names)
    assert col == len(header), "columns left over"

    failures = 0

    def compare(path, want):
        nonlocal failures
        with open(path) as f:
            got = f.read().split("\n")
        if got and got[-1] == "":
            got.pop()
        if got != want:
            failures += 1
            for i in range(max(len(got), len(want))):
                g = got[i] if i < len(got) else "<none>"
                w = want[i] if i < len(want) else "<none>"
                if g != w:
                    print("%s line %d:\n  file %s\n  want %s" % (path, i + 1, g[:300], w[:300]))
                    break

    loci = len(rows)
    total = sum(int(r[1]) for r in rows)
    names_of = {p: [header[c][:-len("_Depth")] for c in columns[p]] for p in partitions}
    for p in partitions:
        depths = [[int(r[c]) for r in rows] for c in columns[p]]
        names = names_of[p]
        head = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3" + "".join(
            "\t%%_bases_above_%d" % t for t in thresholds)
        lines = [head] + ["\t".join([n] + group_cells(d, loci, thresholds)) for n, d in zip(names, depths)]
        lines.append("Total\t%d\t%s\tN/A\tN/A\tN/A" % (total, fmt2(total / loci + 1e-12)))
        compare("%s.%s_summary" % (out, p), lines)

        hists = [histogram(d) for d in depths]
        head = "Source_of_reads" + "".join("\tfrom_%d_to_%d)" % (i - 1, i) for i in range(1, HIGH + 1))
        head += "\tfrom_%d_to_inf" % HIGH
        compare("%s.%s_statistics" % (out, p),
                [head] + ["sample_%s\t" % n + "\t".join(str(c) for c in h) for n, h in zip(names, hists)])

        gte = "".join("\tgte_%d" % i for i in range(HIGH + 1))
        ranks = [[0] * (HIGH + 1) for _ in names]
        for i in range(loci):
            for r, v in enumerate(sorted((d[i] for d in depths), reverse=True)):
                ranks[r][min(v, HIGH)] += 1
        compare("%s.%s_cumulative_coverage_counts" % (out, p), [gte] + suffix_rows(ranks, "NSamples_%d"))
        props = []
        for n, h in zip(names, hists):
            acc, cells = sum(h), []
            all_ = acc
            for c in h:
                cells.append(fmt2(acc / all_))
                acc -= c
            props.append("\t".join([n] + cells))
        compare("%s.%s_cumulative_coverage_proportions" % (out, p), [gte] + props)

        # Intervals in traversal order: the per-locus table's order.
        order = []
        for r in rows:
            c, pos = r[0].rsplit(":", 1)
            pos = int(pos) - 1
            for iv in intervals:
                if iv[0] == c and iv[1] <= pos < iv[2]:
                    if not order or order[-1] != iv:
                        order.append(iv)
        head = "Target\ttotal_coverage\taverage_coverage" + "".join(
            "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3" % (n, n, n, n, n) +
            "".join("\t%s_%%_above_%d" % (n, t) for t in thresholds) for n in names)
        lines = [head]
        iranks = [[0] * (HIGH + 1) for _ in names]
        for iv in order:
            sel = [i for i, r in enumerate(rows)
                   if r[0].rsplit(":", 1)[0] == iv[0] and iv[1] < int(r[0].rsplit(":", 1)[1]) <= iv[2]]
            itotal = sum(int(rows[i][1]) for i in sel)
            cells = ["%s:%d-%d" % (iv[0], iv[1] + 1, iv[2]), str(itotal), fmt2(itotal / len(sel) + 1e-12)]
            medians = []
            for d in depths:
                values = [d[i] for i in sel]
                cells += group_cells(values, len(sel), thresholds)
                medians.append(median_boundary(histogram(values), len(values)))
            for r, m in enumerate(sorted(medians, reverse=True)):
                iranks[r][m] += 1
            lines.append("\t".join(cells))
        compare("%s.%s_interval_summary" % (out, p), lines)
        compare("%s.%s_interval_statistics" % (out, p),
                ["".join("\tdepth>=%d" % i for i in range(HIGH + 1))] + suffix_rows(iranks, "At_least_%d_samples"))
    print("OK" if failures == 0 else "%d tables differ" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
