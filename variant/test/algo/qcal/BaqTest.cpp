// Base alignment qualities of D1 reads with events, against a plain banded
// forward-backward written apart (scripts/baq_reference.py).

#include "algo/qcal/Baq.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/QcalTestUtil.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace baqtest {

namespace {

const std::string kData = QUANDREL_SHARED_DATA;
const std::string kScripts = qcaltest::scriptsDir();

// Each read is handed both to the model and, as a line of tab-separated text, to the script; the
// two answers are compared as text, one "state:quality" pair per base. Insertions at either end of
// a read are filtered out along with clipping.
TEST(BaqTest, MatchesPlainForwardBackwardOnD1Reads) {
    testutil::TempDir dir;
    // Reads with mismatches or indels, no clipping, from both contigs.
    int status = 0;
    const std::string sam = testutil::run(
        "samtools view " + kData + "/D1/D1.bam chr20_10M:1600000-1603000 ecoli_MG1655:2100000-2102000 | "
        "awk -F'\\t' '$6 !~ /[SHNP*]/ && $6 !~ /^[0-9]+I/ && $6 !~ /I$/ && /NM:i:[1-9]/' | head -60",
        &status);
    ASSERT_EQ(0, status);
    std::vector<std::string> rows = testutil::lines(sam);
    ASSERT_GE(rows.size(), 40u);
    FAHandle fa((kData + "/ref/ref.fa.gz").c_str());
    std::string tsv;
    struct Item {
        std::string ref, query;
        std::vector<uint8_t> quals;
    };
    std::vector<Item> items;
    // Without an indel in the sample, the comparison would hardly exercise the gap states, so the
    // test demands at least one.
    bool withIndel = false;
    for (const std::string& line : rows) {
        std::vector<std::string> f;
        std::istringstream in(line);
        std::string col;
        while (std::getline(in, col, '\t')) f.push_back(col);
        // SAM positions count from 1, the fetch from 0.
        const long pos = std::stol(f[3]) - 1;
        long reflen = 0, n = 0;
        // Sums the reference length from the CIGAR text: 10M3D10M gives 23, while an insertion
        // adds nothing.
        for (char c : f[5]) {
            if (isdigit((unsigned char)c)) {
                n = n * 10 + (c - '0');
                continue;
            }
            if (c == 'M' || c == 'D' || c == '=' || c == 'X') reflen += n;
            if (c == 'I' || c == 'D') withIndel = true;
            n = 0;
        }
        Item it;
        // Three extra bases on either side give the band room around the alignment: 50M at
        // position 100 fetches 97 to 153, 56 bases.
        const long from = pos - 3, to = pos + reflen + 3;
        it.ref.resize(to - from);
        ASSERT_EQ(to - from, fa.fetch(f[2].c_str(), (Locus)from, (Locus)to, &it.ref[0]));
        it.query = f[9];
        std::string q;
        for (char c : f[10]) {
            // Qualities are stored as characters offset by 33, so 'I' (73) is 40.
            it.quals.push_back((uint8_t)(c - 33));
            q += (q.empty() ? "" : ",") + std::to_string(c - 33);
        }
        tsv += it.ref + "\t" + it.query + "\t" + q + "\n";
        items.push_back(std::move(it));
    }
    EXPECT_TRUE(withIndel);
    testutil::writeFile(dir / "in.tsv", tsv);
    const std::vector<std::string> want =
        testutil::lines(testutil::run("python3 " + kScripts + "/baq_reference.py < " + (dir / "in.tsv"), &status));
    ASSERT_EQ(0, status);
    // Lines are matched to reads by position, so a missing line would shift all later comparisons.
    ASSERT_EQ(items.size(), want.size());
    // One model serves all reads, so anything left in it by a longer read would show up as a
    // difference in a shorter one.
    BaqModel model;
    int differing = 0;
    for (size_t r = 0; r < items.size(); ++r) {
        const Item& it = items[r];
        std::vector<int> state(it.query.size());
        std::vector<uint8_t> bq(it.query.size());
        ASSERT_TRUE(model.compute(it.ref.data(), (int)it.ref.size(), it.query.data(), (int)it.query.size(),
                                  it.quals.data(), state.data(), bq.data()));
        std::string got;
        for (size_t i = 0; i < state.size(); ++i)
            got += (i ? " " : "") + std::to_string(state[i]) + ":" + std::to_string(bq[i]);
        if (got != want[r]) ++differing;
        EXPECT_EQ(want[r], got) << "read " << r;
    }
    EXPECT_EQ(0, differing);
}

// A zero length on either side is reported by the return value, not by an exception, so callers
// have to check it before using the outputs.
TEST(BaqTest, EmptyInputsFail) {
    BaqModel model;
    int state[1];
    uint8_t bq[1];
    const uint8_t q[1] = {30};
    EXPECT_FALSE(model.compute("A", 0, "A", 1, q, state, bq));
    EXPECT_FALSE(model.compute("A", 1, "A", 0, q, state, bq));
}

} // namespace

}  // namespace baqtest
