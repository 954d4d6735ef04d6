// Datum-trained UMI error models: one objective evaluation over many datums
// at 1 and at N threads (wall seconds), candidate models without the duplex
// table against one with it, and a whole fit of the default per-size base
// table (time and evaluations per cell). No peer tool trains these models.
//
// Usage: umi_error_training_bench DATUMS THREADS FIT_READS
// Prints "what ours_s peer_s ratio" lines; notes on standard error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "algo/umi/UmiErrorModelSim.h"
#include "algo/umi/UmiErrorModelTraining.h"
#include "TestPool.h"
#include "base/thread_coop.h"

using namespace UMI_MODEL;

namespace {

double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


}  // namespace

int main(int argc, char** argv) {
    const int datums = argc > 1 ? atoi(argv[1]) : 100000;
    const int threads = argc > 2 ? atoi(argv[2]) : 8;
    const long fitReads = argc > 3 ? atol(argv[3]) : 2000000;

    UMIModelParam p;
    {
        umisim::Sim sim(1);
        UMIBaseErrorModel m(p);
        for (int i = 0; i < datums; ++i) m.addDatum(sim.group(3, 0, 2e-3));
        const std::vector<const Datum*> data = umisim::allData(m);
        // Best of three after a warm-up evaluation (first touches of the
        // per-thread rows would otherwise be charged to the 1-thread run).
        BaseErrorOptimizeFunc one(&m, &data, 0, nullptr);
        double v1 = one(2e-3), t1 = 1e30;
        for (int r = 0; r < 3; ++r) {
            const double t0 = wall();
            v1 = one(2e-3);
            t1 = std::min(t1, wall() - t0);
        }
        testutil::Pool pool(threads);
        BaseErrorOptimizeFunc many(&m, &data, 0, &pool.pool);
        double vn = many(2e-3), tn = 1e30;
        for (int r = 0; r < 3; ++r) {
            const double t0 = wall();
            vn = many(2e-3);
            tn = std::min(tn, wall() - t0);
        }
        printf("umi_error_objective_%dk_datums_t%d_vs_t1 %.3f %.3f %.3f\n", datums / 1000, threads, tn, t1, tn / t1);
        fprintf(stderr, "# objective %.10g at 1 thread, %.10g at %d (must be equal)\n", v1, vn, threads);
        if (v1 != vn) return 1;
    }
    {
        const int n = 20;
        double t0 = wall();
        for (int i = 0; i < n; ++i) {
            SimpleBaseErrorModelWithLookupTable m;
            m.init(0, false, 1e-3 + i * 1e-5);
        }
        const double plain = (wall() - t0) / n;
        t0 = wall();
        for (int i = 0; i < 3; ++i) {
            SimpleBaseErrorModelWithLookupTable m;
            m.init(0, true, 1e-3 + i * 1e-5);
            m.lookupDuplex(0, 0, 0, 0);  // built at its first use
        }
        const double duplex = (wall() - t0) / 3;
        printf("umi_error_candidate_model_vs_with_duplex_table %.6f %.6f %.4f\n", plain, duplex, plain / duplex);
    }
    {
        umisim::Sim sim(2);
        umisim::CountingBaseModel m(p);
        long reads = 0;
        for (int k = 0; reads < fitReads; ++k) {
            const int size = 2 + k % 8;
            const int flag = (k / 8) % 3 == 0 ? 0 : ((k / 8) % 3 == 1 ? 0x41 : 0x81);
            m.addDatum(sim.group(size, flag, 2e-3));
            reads += size;
        }
        testutil::Pool pool(threads);
        const double t0 = wall();
        m.trainRepModels(&pool.pool);
        const double t = wall() - t0;
        int cells = 0;
        for (const auto& row : m.group.modelTable)
            for (const ErrorModel* e : row) cells += e != nullptr;
        fprintf(stderr, "# whole default base table on %ld reads (%zu data) at %d threads: %.2f s, %d cells fitted, "
                        "%.1f evaluations per cell\n",
                reads, m.data.size(), threads, t, cells, cells ? (double)m.built / cells : 0.0);
        printf("umi_error_fit_default_table_%ldk_reads_t%d %.3f - -\n", reads / 1000, threads, t);
    }
    return 0;
}
