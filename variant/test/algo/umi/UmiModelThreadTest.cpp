// Loaded UMI error models shared read-only by 8 threads: every thread gets
// the likelihoods one thread gets alone. Run under ThreadSanitizer in
// tsan_tests; under LeakSanitizer the per-thread scratch of the branch-tree
// models is freed at thread exit.

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiModel.h"

using namespace UMI_MODEL;

namespace {

struct ModelGroup {
    std::vector<bq_t> obs, indelObs;
    std::vector<DuplexBQ> dobs;
};

std::vector<ModelGroup> makeGroups() {
    std::mt19937 gen(5);
    std::vector<ModelGroup> groups(200);
    for (ModelGroup& g : groups) {
        int n = 1 + gen() % 12;
        for (int i = 0; i < n; ++i) {
            g.obs.push_back({(uint8_t)(gen() % 6 ? 1 : gen() % 4), (uint8_t)(gen() % 45)});
            g.indelObs.push_back({(uint8_t)(int8_t)(gen() % 5 ? 0 : (int)(gen() % 9) - 4), 30});
        }
        for (int i = 0; i < (int)(gen() % 4); ++i)
            g.dobs.push_back({(uint8_t)(gen() % 4), (uint8_t)(gen() % 45), (uint8_t)(gen() % 4), (uint8_t)(gen() % 45)});
    }
    return groups;
}

// Every model's likelihoods for every group, one after another.
std::vector<double> evaluate(const std::vector<const ErrorModel*>& models, const std::vector<ModelGroup>& groups) {
    std::vector<double> out;
    for (const ErrorModel* m : models)
        for (const ModelGroup& g : groups) {
            std::vector<double> lik(m->dim, 1.0);
            const std::vector<bq_t>& obs = m->dim == 4 ? g.obs : g.indelObs;
            m->applyObs(obs, lik.data());
            m->applyDuplexObs(g.dobs, lik.data());
            m->applyAllObs(&obs, &g.dobs, lik.data());
            out.insert(out.end(), lik.begin(), lik.end());
        }
    return out;
}

// One of each model kind, as loaded; the base models' duplex tables are
// built by whichever thread looks one up first.
struct ModelSet {
    SimpleBaseErrorModelWithLookupTable base;
    IndelErrorModel indel;
    PCRAsBranchTreeBaseErrorModel tree;
    PCRAsBranchTreeIndelErrorModel treeIndel;
    ModelSet() {
        base.init(0, true, 1e-4);
        const double ins[2] = {1e-4, 0.1}, del[2] = {2e-4, 0.2};
        indel.init(ins, del, 4, nullptr);
        const double mu[5] = {1e-3, 5e-4, 2e-4, 1e-4, 5e-5};
        tree.setMu(0, mu, 5);
        const double v[6] = {1e-3, 5e-4, 0.1, 2e-3, 1e-3, 0.1};
        treeIndel.setMu(4, v, 6);
    }
    std::vector<const ErrorModel*> all() const { return {&base, &indel, &tree, &treeIndel}; }
};

}  // namespace

TEST(UmiModelThreadTest, SharedModelsGiveEveryThreadTheSameAnswers) {
    const ModelSet set;
    const std::vector<const ErrorModel*> models = set.all();
    const std::vector<ModelGroup> groups = makeGroups();

    std::vector<double> alone;
    std::thread([&] { alone = evaluate(models, groups); }).join();
    // A second set whose first lookups all 8 threads make at once.
    const ModelSet fresh;
    for (const std::vector<const ErrorModel*>& shared : {models, fresh.all()}) {
        std::vector<std::vector<double>> results(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) results[t] = evaluate(shared, groups);
            });
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < 8; ++t) EXPECT_EQ(alone, results[t]) << "thread " << t;
    }
}
