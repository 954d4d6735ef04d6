/*
 * Checks that cutting the UMI error-model cost sums into runs and spreading them over a thread
 * pool changes neither the results nor the way errors surface. Simulated groups fill a base and an
 * indel model, and the optimize functions sum over the collected data, once inline and once per
 * pool size, for exact comparison. A model that throws on one datum then shows that the caller
 * gets the error only after the other runs have ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <tuple>
#include <vector>

#include "TestUtil.h"
#include "algo/umi/UmiErrorModelTraining.h"
#include "algo/umi/UmiErrorModelSim.h"
#include "base/Exception.h"

using namespace UMI_MODEL;
using umisim::allData;
using umisim::Sim;

TEST(UmiErrorModelTrainingThreads, CostRunsAndPooledTotals) {
    // The expected sizes fit 1000 / readsOfFirst rounded up: 10 gives 100 per run, 999 gives 2 and
    // 1000 gives 1. Seven data in twos make 4 runs, the last one short.
    struct Case {
        int data, readsOfFirst;
        size_t runs;
        int per;
    } cases[] = {{2500, 10, 25, 100}, {1, 10, 1, 100}, {3, 1000, 3, 1}, {7, 999, 4, 2}};
    for (const Case& c : cases) {
        std::vector<DatumDummy> d(c.data);
        std::vector<const Datum*> v;
        for (auto& x : d) {
            x.n = c.readsOfFirst;
            v.push_back(&x);
        }
        const auto runs = cost_runs(v);
        EXPECT_EQ(runs.size(), c.runs) << c.data << " x " << c.readsOfFirst;
        EXPECT_EQ(runs[0].second - runs[0].first, std::min(c.per, c.data));
        EXPECT_EQ(runs.back().second, c.data);
    }
    // The same sums, to the bit, inline and on pools of any size.
    Sim sim(41);
    UMIModelParam p;
    UMIBaseErrorModel base(p);
    UMIIndelErrorModel indel(p);
    for (int i = 0; i < 600; ++i) {
        std::vector<BAMRead*> g = sim.group(2 + i % 5, 0, 3e-3, 30, 0.05);
        base.addDatum(g);
        indel.addDatum(g);
    }
    const std::vector<const Datum*> bd = allData(base), id = allData(indel);
    // Each call builds new function objects, so nothing carries over between pools; the tuple
    // copies the sums out before the accumulator is freed.
    auto evaluate = [&](thread_coop* pool) {
        BaseErrorOptimizeFunc f(&base, &bd, 0, pool);
        IndelErrorOptimizeFunc g(&indel, &id, -1, pool, 0.25, 1.0);
        const double params[4] = {1e-3, 0.25, 2e-3, 0.25};
        std::unique_ptr<AccumItem> a = g.costAll(params, 4);
        const IndelAccumItem& ia = static_cast<const IndelAccumItem&>(*a);
        return std::make_tuple(f(2e-3), ia.logLik, ia.nObs, *ia.ins, *ia.del);
    };
    const auto inline_ = evaluate(nullptr);
    // Two empty tables would compare equal and prove nothing.
    EXPECT_FALSE(std::get<3>(inline_).empty());
    EXPECT_FALSE(std::get<4>(inline_).empty());
    for (int threads : {1, 2, 8}) {
        testutil::Pool pool(threads);
        EXPECT_TRUE(evaluate(&pool.pool) == inline_) << threads;
    }
    // Fitted rates identical too.
    double r1 = 1e-4, r8 = 1e-4;
    std::unique_ptr<ErrorModel> m1(base.optimize(bd, nullptr, r1));
    {
        testutil::Pool pool(8);
        std::unique_ptr<ErrorModel> m8(base.optimize(bd, &pool.pool, r8));
    }
    EXPECT_EQ(r1, r8);
}

TEST(UmiErrorModelTrainingThreads, FailedRunReachesTheCallerAfterAllRuns) {
    struct Failing : UMIBaseErrorModel {
        using UMIBaseErrorModel::UMIBaseErrorModel;
        // Atomic because pool threads count at the same time, mutable because collectData is
        // const.
        mutable std::atomic<int> done{0};
        const Datum* bad = nullptr;
        void collectData(const ErrorModel* m, const Datum* d, AccumItem* acc) const override {
            if (d == bad) throw RuntimeError("damaged datum");
            UMIBaseErrorModel::collectData(m, d, acc);
            ++done;
        }
    };
    Sim sim(51);
    UMIModelParam p;
    Failing m(p);
    for (int i = 0; i < 400; ++i) m.addDatum(sim.group(100, 0, 3e-3, 30, 0, 50));  // 10 data per run
    const std::vector<const Datum*> data = allData(m);
    // Datum 15 lies in the middle of the second run, 10 to 19, so part of that run is already done
    // when it fails.
    m.bad = data[15];
    testutil::Pool pool(8);
    BaseErrorOptimizeFunc f(&m, &data, 0, &pool.pool);
    try {
        f(1e-3);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "damaged datum");
    }
    // Every other run finished before the error came out.
    EXPECT_EQ(m.done.load(), 400 - 10 + 5);
}

