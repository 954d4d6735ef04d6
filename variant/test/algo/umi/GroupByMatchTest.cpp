#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "TestUtil.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/UmiTestUtil.h"
#include "base/Exception.h"

namespace {

std::string randomBases(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// UMI -> cluster size, sorted, untagged reads under "-".
std::vector<std::pair<std::string, size_t>> shape(const SingleReadClusterArray& out) {
    std::vector<std::pair<std::string, size_t>> v;
    for (const auto& c : out) v.emplace_back(c.umiText.empty() ? "-" : c.umiText, c.reads.size());
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(GroupByMatch, Minimizers) {
    std::vector<Minimizer> mm;
    compute_minimizers("ACGTACGTACGTACGTAC", 18, 15, 5, mm);
    EXPECT_TRUE(mm.empty());
    compute_minimizers("ACGTACGTACGTACGTACG", 19, 15, 5, mm);
    EXPECT_EQ(mm.size(), 1u);
    // Every window's smallest hash (the later k-mer on a tie) appears, in
    // order, once per position: checked against the minimizers of each
    // window computed alone.
    std::mt19937 rng(9);
    for (int round = 0; round < 300; ++round) {
        const int k = 1 + (int)(rng() % 31), w = 1 + (int)(rng() % 8);
        std::string s = randomBases(rng, 1 + (int)(rng() % 64));
        if (rng() % 3 == 0) s[rng() % s.size()] = 'N';
        compute_minimizers(s.data(), s.size(), k, w, mm);
        std::vector<Minimizer> want;
        for (size_t j = 0; j + k + w - 1 <= s.size(); ++j) {
            std::vector<Minimizer> one;
            compute_minimizers(s.data() + j, (uint64_t)(k + w - 1), k, w, one);
            ASSERT_EQ(one.size(), 1u);
            const int32_t pos = one[0].position + (int32_t)j;
            if (want.empty() || want.back().position != pos) want.push_back({one[0].hash, pos});
        }
        ASSERT_EQ(mm.size(), want.size()) << s << " k " << k << " w " << w;
        for (size_t i = 0; i < mm.size(); ++i) {
            EXPECT_EQ(mm[i].hash, want[i].hash);
            EXPECT_EQ(mm[i].position, want[i].position);
        }
    }
}

TEST(GroupByMatch, Clusters) {
    const std::string full28 = "ACGTTGCAACGTTGCAACGTTGCAACGT";
    const std::string b64(64, 'C');
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> umis;  // "" = untagged
        int D, lev, mode;
        std::vector<std::pair<std::string, size_t>> want;
    } cases[] = {
        {"untagged only", {{"", 3}}, 1, 0, 0, {{"-", 3}}},
        {"one UMI", {{"ACGTACGT", 2}, {"", 1}}, 1, 0, 0, {{"-", 1}, {"ACGTACGT", 2}}},
        {"g-match", {{"ACGTACGT", 3}, {"ACGTACGA", 1}, {"TTTTACGA", 1}}, 1, 0, 0,
         {{"ACGTACGT", 4}, {"TTTTACGA", 1}}},
        {"by segment", {{"ACGTACGTAC", 3}, {"ACGTACGTAA", 1}, {"ACGAACGTAC", 2}}, 1, 0, 10, {{"ACGTACGTAC", 6}}},
        {"all items, distance 2", {{"ACGTACGT", 5}, {"ACGTAAAT", 1}}, 2, 0, 10, {{"ACGTACGT", 6}}},
        {"64 bases", {{b64, 3}, {b64.substr(0, 63) + "A", 1}}, 1, 0, 0, {{b64, 4}}},
        {"minimizer, lost first base", {{full28, 3}, {full28.substr(1), 1}}, 1, 1, 91, {{full28, 4}}},
        {"minimizer, Hamming only", {{full28, 3}, {full28.substr(1), 1}}, 1, 0, 91,
         {{full28, 3}, {full28.substr(1), 1}}},
        {"minimizer, 90 corrects singletons only", {{full28, 9}, {full28.substr(0, 27) + "A", 2}}, 1, 0, 90,
         {{full28, 9}, {full28.substr(0, 27) + "A", 2}}},
        {"minimizer, 91 lets three take two", {{full28, 3}, {full28.substr(0, 27) + "A", 2}}, 1, 0, 91,
         {{full28, 5}}},
    };
    testutil::Pool threads(4);
    for (const Case& c : cases) {
        auto want = c.want;
        std::sort(want.begin(), want.end());
        for (thread_coop* pool : {(thread_coop*)nullptr, &threads.pool}) {
            umitest::Reads r;
            SingleReadCluster in;
            in.id = 4;
            int n = 0;
            for (const auto& u : c.umis)
                for (int i = 0; i < u.second; ++i)
                    in.reads.push_back(r.add("r" + std::to_string(n++), 0, 100, u.first.empty() ? nullptr : u.first.c_str()));
            BarcodeECCModelByMatch m("RX", c.D, c.lev, c.mode);
            m.checkTagValue(r.list, "Dedup");
            SingleReadClusterArray out;
            TagMatchList report;
            m.groupReads(in, out, &report, pool);
            EXPECT_EQ(shape(out), want) << c.what;
            for (const auto& o : out) EXPECT_EQ(o.id, 4);
        }
    }
}

TEST(GroupByMatch, RefusesBarcodesOver64Bases) {
    umitest::Reads r;
    SingleReadCluster in;
    const std::string b65(65, 'A');
    in.reads.push_back(r.add("short", 0, 100, "ACGT"));
    in.reads.push_back(r.add("long65", 0, 100, b65.c_str()));
    BarcodeECCModelByMatch m("RX", 1, 0, 0);
    m.checkTagValue(r.list, "Dedup");
    SingleReadClusterArray out;
    try {
        m.groupReads(in, out, nullptr, nullptr);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("Cannot support barcode length more than 64bp"), std::string::npos) << msg;
        EXPECT_NE(msg.find("long65"), std::string::npos) << msg;
        EXPECT_NE(msg.find("(65 bases)"), std::string::npos) << msg;
    }
}
