// UMI error models against plain references: building one duplex-capable
// base model against evaluating every term of its sums with its own power;
// applyObs against an element-by-element loop; heap calls of the branch-tree
// group likelihood after warm-up. "load DIR" loads the four model files of a
// pass-2 header (run under /usr/bin/time for its peak RSS); "write DIR"
// writes them.
//
// Prints "what ours_s peer_s ratio" lines; notes go to standard error.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiErrorModel.h"
#include "bench_heap.h"

using namespace UMI_MODEL;

// CPU seconds of the calling thread: the machine is shared, wall time is not
// what the code costs.
struct CpuClock {
    // time_point is a plain double of seconds, so since() can simply subtract. Start and end must
    // be read on the same thread, as each thread has its own CPU clock.
    typedef double time_point;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }
};
typedef CpuClock Clock;
double since(double t0) { return Clock::now() - t0; }

namespace {

// Every term 10^(A(k,l) + C1 + C2) with its own power, the Part's way.
void plainDuplexBuild(double e, std::vector<double>& out) {
    // The loops below write 256 * 256 * 4 * 4 * 4 = 4,194,304 doubles without a bounds check, so
    // kDuplexDoubles must be at least that. The nesting order fixes the layout, with k running
    // fastest; main compares the result with the model's table index by index, so reordering the
    // loops would break that check.
    out.resize(SimpleBaseErrorModelWithLookupTable::kDuplexDoubles);
    double* o = out.data();
    // Log10 chance that true base k turned into l: 1 - e for no change, e / 3 for each of the
    // three others. e must lie strictly between 0 and 1.
    auto A = [&](int k, int l) { return k == l ? std::log10(1 - e) : std::log10(e / 3); };
    // Log10 chance of reading b when the strand holds l. At quality 20 the error is 0.01, so a
    // match has 0.99 and each mismatch 0.01 / 3. Quality 0 returns a factor of 1 for every l, so
    // that read carries no information and the log of zero is avoided.
    auto R = [](int q, int b, int l) {
        if (q == 0) return 0.0;
        return l == b ? std::log10(1 - std::pow(10.0, -q / 10.0)) : -q / 10.0 - std::log10(3.0);
    };
    for (int q1 = 0; q1 < 256; ++q1)
        for (int q2 = 0; q2 < 256; ++q2)
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2)
                    for (int k = 0; k < 4; ++k, ++o) {
                        // Sums over the unseen base l. With both qualities 0 the cell is (1 - e) +
                        // 3 * e / 3 = 1. Four powers per cell make about 16.8 million in all, the
                        // cost being compared.
                        double s = 0;
                        for (int l = 0; l < 4; ++l) s += std::pow(10.0, A(k, l) + R(q1, b1, l) + R(q2, b2, l));
                        *o = s;
                    }
}

// The element-by-element product, kept scalar.
__attribute__((optimize("no-tree-vectorize"))) void scalarApply(const SimpleBaseErrorModelWithLookupTable& m,
                                                                const std::vector<bq_t>& obs, double* lik) {
    // Multiplies into lik, so the caller must set the row to 1 first.
    for (const bq_t& o : obs) {
        const double* v = m.lookup(o.value, o.qual);
        for (int i = 0; i < m.dim; ++i) lik[i] *= v[i];
    }
}

// The numbers 1 to 4 that end the file names are what loadModels counts through, so both functions
// must keep the same names.
void writeModels(const std::string& dir) {
    UMIModelParam param;
    UMIBaseErrorModelByBigData base(param);
    std::vector<double> mu(63);
    // Rates fall from 1e-3 at index 0 to 1e-3 / 63, about 1.6e-5, at the last.
    for (int i = 0; i < 63; ++i) mu[i] = 1e-3 / (1 + i);
    // The model object has to exist before setMu is called through it.
    base.model.reset(new PCRAsBranchTreeBaseErrorModel());
    base.model->setMu(0, mu.data(), 63);
    base.save((dir + "/consensus_mod_1").c_str());
    UMIIndelErrorModelByBigData indel(param);
    std::vector<double> v(20, 1e-4);
    // The 20 values form two runs of ten, each with nine of 1e-4 and a last one of 0.1.
    v[9] = v[19] = 0.1;
    indel.model.reset(new PCRAsBranchTreeIndelErrorModel());
    indel.model->setMu(param.indel_err_cutoff, v.data(), 20);
    indel.save((dir + "/consensus_mod_2").c_str());
    UMIBaseErrorModel duplexBase(param);
    const double e = 1e-5;
    duplexBase.setSingleModel(&e, 1);
    // Set before save, so that it is in effect when the model is written.
    duplexBase.maxGroupSize = 1;
    duplexBase.save((dir + "/consensus_mod_3").c_str());
    UMIIndelErrorModel duplexIndel(param);
    const double p[4] = {1e-5, 0.1, 1e-5, 0.1};
    duplexIndel.setSingleModel(p, 4);
    duplexIndel.maxGroupSize = 1;
    duplexIndel.save((dir + "/consensus_mod_4").c_str());
}

// The time is CPU time, so waiting for the disk is not in it. The vector keeps all four models
// alive together, which makes the peak memory that of the full set and not of the largest one.
int loadModels(const std::string& dir) {
    UMIModelParam param;
    auto t0 = Clock::now();
    std::vector<std::unique_ptr<UMIErrorModel>> models;
    for (int n = 1; n <= 4; ++n)
        models.push_back(UMIErrorModel::createFromFile(param, (dir + "/consensus_mod_" + std::to_string(n)).c_str()));
    double t = since(t0);
    long hwm = 0;
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[256];
        // VmHWM is the peak resident size in kB; atol skips the blanks after the six-character
        // label, and 20480 is reported as 20.0 MiB. If the file cannot be opened, the figure stays
        // 0.
        while (fgets(line, sizeof line, f))
            if (!strncmp(line, "VmHWM:", 6)) hwm = atol(line + 6);
        fclose(f);
    }
    fprintf(stderr, "# four pass-2 models loaded in %.3f s, peak RSS %.1f MiB\n", t, hwm / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // writeModels returns nothing, so the comma operator supplies exit status 0.
    if (argc == 3 && !strcmp(argv[1], "write")) return writeModels(argv[2]), 0;
    if (argc == 3 && !strcmp(argv[1], "load")) return loadModels(argv[2]);

    // 1. One duplex-capable base model.
    {
        const double e = 1e-4;
        double ours = 1e9;
        SimpleBaseErrorModelWithLookupTable m;
        for (int r = 0; r < 3; ++r) {
            auto t0 = Clock::now();
            m.init(0, true, e);
            m.lookupDuplex(0, 0, 0, 0);  // the duplex table is built at its first use
            ours = std::min(ours, since(t0));
        }
        std::vector<double> plain;
        // The reference is built once, while the model's time is the best of three.
        auto t0 = Clock::now();
        plainDuplexBuild(e, plain);
        double peer = since(t0);
        double worst = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            // The pointer for the all-zero key is the start of the whole duplex table, so [i]
            // walks it flat in the order plainDuplexBuild wrote. want is a sum of powers and thus
            // above zero, which keeps the division valid.
            double got = m.lookupDuplex(0, 0, 0, 0)[i], want = plain[i];
            worst = std::max(worst, std::fabs(got - want) / want);
        }
        printf("base_model_build %.3f %.3f %.2f\n", ours, peer, ours / peer);
        fprintf(stderr, "# duplex-capable base model: %zu doubles, %.1f MiB; worst relative difference %.2e\n",
                SimpleBaseErrorModelWithLookupTable::kSingleDoubles + SimpleBaseErrorModelWithLookupTable::kDuplexDoubles,
                (SimpleBaseErrorModelWithLookupTable::kSingleDoubles + SimpleBaseErrorModelWithLookupTable::kDuplexDoubles) *
                    8 / 1048576.0,
                worst);
    }

    // 2. applyObs on groups of 8 reads.
    {
        SimpleBaseErrorModelWithLookupTable m;
        // Without the duplex flag, as only single-read lookups are used here.
        m.init(0, false, 1e-4);
        std::mt19937 gen(3);
        std::vector<std::vector<bq_t>> groups(4096);
        for (auto& g : groups)
            for (int i = 0; i < 8; ++i) g.push_back({(uint8_t)(gen() % 4), (uint8_t)(gen() % 42)});
        alignas(16) double a[4], b[4];
        double sumA = 0, sumB = 0, ours = 1e9, peer = 1e9;
        for (int r = 0; r < 5; ++r) {
            auto t0 = Clock::now();
            for (int rep = 0; rep < 300; ++rep)
                for (const auto& g : groups) {
                    // applyObs multiplies into the row; without this reset products would carry
                    // over from group to group.
                    a[0] = a[1] = a[2] = a[3] = 1;
                    m.applyObs(g, a);
                    // Using one entry of each result keeps the calls from being optimised away,
                    // and rep & 3 takes the four entries in turn.
                    sumA += a[rep & 3];
                }
            ours = std::min(ours, since(t0));
            t0 = Clock::now();
            for (int rep = 0; rep < 300; ++rep)
                for (const auto& g : groups) {
                    b[0] = b[1] = b[2] = b[3] = 1;
                    scalarApply(m, g, b);
                    sumB += b[rep & 3];
                }
            peer = std::min(peer, since(t0));
        }
        printf("apply_obs %.3f %.3f %.2f\n", ours, peer, ours / peer);
        // Both sums add the same entries in the same order, so exact equality is a fair test. A
        // mismatch prints NO but does not change the exit status.
        fprintf(stderr, "# applyObs and the scalar loop agree: %s\n", sumA == sumB ? "yes" : "NO");
    }

    // 3. Branch-tree group likelihood: no heap call after warm-up.
    {
        PCRAsBranchTreeBaseErrorModel m;
        std::vector<double> mu(20, 1e-4);
        m.setMu(0, mu.data(), 20);
        std::mt19937 gen(4);
        std::vector<std::vector<bq_t>> groups(2000);
        for (auto& g : groups) {
            int n = 2 + gen() % 20;
            // Groups have 2 to 21 reads. Base 0 comes up with chance 2/3 + 1/3 * 1/4 = 3/4, so
            // most groups have a clear majority with some dissent.
            for (int i = 0; i < n; ++i) g.push_back({(uint8_t)(gen() % 3 ? 0 : gen() % 4), (uint8_t)(gen() % 40)});
        }
        double lik[4];
        for (const auto& g : groups) m.applyObs(g, lik);  // warm-up
        // Read only after every group has passed through once, so buffers have already met the
        // largest group and any later heap call belongs to the steady state.
        long before = benchheap::gAllocs.load();
        auto t0 = Clock::now();
        for (int rep = 0; rep < 20; ++rep)
            for (const auto& g : groups) {
                lik[0] = lik[1] = lik[2] = lik[3] = 1;
                m.applyObs(g, lik);
            }
        double t = since(t0);
        fprintf(stderr, "# branch-tree group likelihood: %d groups in %.3f s, %ld heap calls after warm-up\n",
                20 * (int)groups.size(), t, benchheap::gAllocs.load() - before);
    }
    return 0;
}
