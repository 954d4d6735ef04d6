// Copy-number tables at scale. Usage:
//   cnv_bench tables ROWS COLS DIR    writes DIR/counts.tsv (format A) and reads it back
//   cnv_bench medians ROWS COLS DIR   calcMedians("all"); DIR/values.bin, DIR/medians.bin
//   cnv_bench multiply N M P DIR      (N x M) times (M x P); DIR/a.bin, b.bin, r.bin
//   cnv_bench clone ROWS COLS         peak resident size before and after a clone
// Matrices go to DIR as raw row-major doubles for numpy to time and compare.
// Prints "key value" pairs on one line.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/CnvTextFiles.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/TargetWeightMatrix.h"

using namespace cnv;

namespace {

// The clock never steps backwards, but its epoch is arbitrary, so only the difference between two
// calls means anything.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Linux gives ru_maxrss in kilobytes, hence the division. It is a high-water mark for the whole
// process: freeing memory does not lower it, so two readings differ only if a new peak was reached
// between them.
long peakMb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

void dump(const std::string& path, const double* v, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    // A failed open, a short write and a failed close all end the run with status 1. The close is
    // checked because buffered data may only be written out then.
    if (!f || fwrite(v, sizeof(double), n, f) != n || fclose(f)) {
        perror(path.c_str());
        exit(1);
    }
}

// The matrix keeps plain pointers into both deques. Appending to a deque, or moving it, leaves its
// elements in place, so the pointers hold while the table is filled and returned. The matrix is
// declared last and so destroyed first, before what it points to.
struct Table {
    std::deque<IntervalList::Target> targets;
    std::deque<std::string> names;
    std::unique_ptr<TargetWeightMatrix> m;
};

// Read counts of ROWS 200-base targets one kb apart over 22 contigs.
Table counts(int rows, int cols, std::mt19937_64& rng) {
    Table t;
    t.m = std::make_unique<TargetWeightMatrix>(rows, cols);
    static const char* contigs[] = {"chr1",  "chr2",  "chr3",  "chr4",  "chr5",  "chr6",  "chr7",  "chr8",
                                    "chr9",  "chr10", "chr11", "chr12", "chr13", "chr14", "chr15", "chr16",
                                    "chr17", "chr18", "chr19", "chr20", "chr21", "chr22"};
    // Rounded up so that the contig index stays below 22: 100 rows give 121 / 22 = 5 per contig,
    // and row 99 lands on index 19.
    int perContig = (rows + 21) / 22;
    for (int i = 0; i < rows; ++i) {
        // Positions restart on each contig: with 5 per contig, row 7 is the third target of chr2,
        // from 12000 to 12200.
        Locus start = (Locus)(1000 * (i % perContig) + 10000);
        t.targets.push_back({contigs[i / perContig], start, start + 200, '+', "target_" + std::to_string(i)});
        t.m->targets.push_back(&t.targets.back());
    }
    for (int j = 0; j < cols; ++j) {
        t.names.push_back("SAMPLE_" + std::to_string(j));
        // A short string may keep its characters inside the string object, so this pointer would
        // dangle if the element moved.
        t.m->sampleNames.push_back(t.names.back().c_str());
    }
    std::poisson_distribution<int> depth(400);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) t.m->rows[i][j] = depth(rng);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: cnv_bench tables|medians|multiply|clone SIZES [DIR]\n");
        return 2;
    }
    // The seed is fixed, so repeated runs with the same sizes get the same input.
    std::mt19937_64 rng(2026);
    std::string mode = argv[1];
    if (mode == "tables") {
        Table t = counts(atoi(argv[2]), atoi(argv[3]), rng);
        std::string path = std::string(argv[4]) + "/counts.tsv";
        double t0 = seconds();
        writeReadCounts(*t.m, path.c_str());
        double t1 = seconds();
        TargetWeightTable back = readTargetWeights(path.c_str(), false);
        double t2 = seconds();
        // Rows are compared bit for bit, outside both timings, so even a change in a value's last
        // digit fails the run.
        for (int i = 0; i < t.m->nRows; ++i)
            if (std::memcmp(t.m->rows[i].get(), back.matrix->rows[i].get(), sizeof(double) * t.m->nCols)) {
                fprintf(stderr, "row %d reads back different\n", i);
                return 1;
            }
        printf("write_s %.6f read_s %.6f\n", t1 - t0, t2 - t1);
    } else if (mode == "medians") {
        int rows = atoi(argv[2]), cols = atoi(argv[3]);
        std::string dir = argv[4];
        TargetWeightMatrix m(rows, cols);
        std::normal_distribution<double> v(0, 1);
        std::vector<double> flat((size_t)rows * cols);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) m.rows[i][j] = flat[(size_t)i * cols + j] = v(rng);
        // The rows were filled directly, so both flags are cleared by hand before the timed call.
        m.rowMediansValid = m.columnMediansValid = false;
        double t0 = seconds();
        m.calcMedians("all");
        double t1 = seconds();
        dump(dir + "/values.bin", flat.data(), flat.size());
        // Column medians come first, then row medians, with no separator: a reader of medians.bin
        // has to split it by the sizes it passed in.
        std::vector<double> both = m.columnMedians;
        both.insert(both.end(), m.rowMedians.begin(), m.rowMedians.end());
        dump(dir + "/medians.bin", both.data(), both.size());
        printf("medians_s %.6f\n", t1 - t0);
    } else if (mode == "multiply") {
        int n = atoi(argv[2]), k = atoi(argv[3]), p = atoi(argv[4]);
        std::string dir = argv[5];
        std::normal_distribution<double> v(0, 1);
        RowMajorMatrix a(n, k);
        for (double& x : a.data) x = v(rng);
        TargetWeightMatrix b(k, p);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < p; ++j) b.rows[i][j] = v(rng);
        RowMajorMatrix r(n, p);
        double t0 = seconds();
        a.multiply(&b, &r);
        double t1 = seconds();
        dump(dir + "/a.bin", a.data.data(), a.data.size());
        // The right-hand matrix is held row by row, unlike the other two, so it is flattened for
        // the dump after the clock has stopped.
        std::vector<double> bf = b.toRowMajorArray();
        dump(dir + "/b.bin", bf.data(), bf.size());
        dump(dir + "/r.bin", r.data.data(), r.data.size());
        printf("multiply_s %.6f\n", t1 - t0);
    } else if (mode == "clone") {
        Table t = counts(atoi(argv[2]), atoi(argv[3]), rng);
        // Taken once the table is built, so the table's own memory is in the baseline. If building
        // it peaked above what it still holds, the clone fills that gap first and clone_mb comes
        // out smaller.
        long before = peakMb();
        double t0 = seconds();
        auto c = t.m->clone();
        double t1 = seconds();
        long after = peakMb();
        // The cast comes first so that the product is not formed in int. A table of 1000000 x 100
        // gives 800000000 / 1048576, printed as 763.
        double valuesMb = (double)t.m->nRows * t.m->nCols * sizeof(double) / (1 << 20);
        // The clone is freed before the flat copy, so the two are not held together; the second
        // peak was already read and cannot include the copy.
        c.reset();
        // The floor: the values copied once into one fresh array.
        double t2 = seconds();
        std::vector<double> flat(t.m->toRowMajorArray());
        double t3 = seconds();
        printf("clone_s %.6f flat_copy_s %.6f values_mb %.0f peak_before_mb %ld peak_after_mb %ld clone_mb %ld\n",
               t1 - t0, t3 - t2, valuesMb, before, after, after - before);
    } else {
        fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    return 0;
}
