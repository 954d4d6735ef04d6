// Damaged read-count tables: mutations of real tables must end in a
// RuntimeError or a table, never a crash (run under AddressSanitizer).

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/cnv/CnvTextFiles.h"
#include "base/Exception.h"

using namespace cnv;

TEST(CnvTextFilesFuzz, MutatedTablesFailCleanly) {
    testutil::TempDir dir;
    std::vector<IntervalList::Target> ts;
    for (int i = 0; i < 12; ++i) ts.push_back({"chr1", (Locus)(1000 * i), (Locus)(1000 * i + 500), '+', "t" + std::to_string(i)});
    const char* names[] = {"N1", "N2", "N3"};
    TargetWeightMatrix m((int)ts.size(), 3);
    for (auto& t : ts) m.targets.push_back(&t);
    m.sampleNames.assign(names, names + 3);
    for (int i = 0; i < m.nRows; ++i)
        for (int j = 0; j < 3; ++j) m.set(i, j, i * 7.25 + j);
    std::string path = dir.path + "/t.tsv";
    writeReadCounts(m, path.c_str());
    const std::string good = testutil::readFile(path);
    ASSERT_EQ(12, readTargetWeights(path.c_str(), false).matrix->nRows);

    std::mt19937 rng(8585);
    const char alphabet[] = "\t\n\r #0123456789.-+exabcontig\0";
    int errors = 0, reads = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        int edits = 1 + rng() % 6;
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 4) {
            case 0: text[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: text.erase(at, 1 + rng() % 20); break;
            case 2: text.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            default: text.resize(at); break;  // truncated
            }
        }
        testutil::writeFile(path, text);
        try {
            TargetWeightTable t = readTargetWeights(path.c_str(), round % 2);
            ++reads;
            ASSERT_EQ((size_t)t.matrix->nRows, t.matrix->targets.size());
            ASSERT_EQ((size_t)t.matrix->nCols, t.matrix->sampleNames.size());
            for (int i = 0; i < t.matrix->nRows; ++i)
                for (int j = 0; j < t.matrix->nCols; ++j) (void)t.matrix->get(i, j);
        } catch (const RuntimeError&) {
            ++errors;
        }
    }
    EXPECT_GT(errors, 0);
    EXPECT_GT(reads, 0);
}
