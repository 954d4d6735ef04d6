/*
 * Checks how a text table of quality caps for repeats is read and applied. Each line names a
 * repeat unit, a length and two qualities, and the table keeps for each unit a list of pairs
 * indexed by repeat length minus one. The tests write such a file, load it, compare the complaints
 * on stderr and the lists, and look pairs up through capQuals. Bad lines are reported and skipped,
 * while a file that can't be read makes the PairHMM constructor throw.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>

#include "TestUtil.h"
#include "algo/vcall/IndelQualCalTable.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"

namespace {

using Caps = std::vector<std::pair<uint8_t, uint8_t>>;

// Returns what the constructor wrote to stderr. The caller owns the new table, and each call
// overwrites the same file in dir.
std::string load(const std::string& text, IndelQualCalTable** out, testutil::TempDir& dir) {
    const std::string path = dir / "pcr.txt";
    testutil::writeFile(path, text);
    testing::internal::CaptureStderr();
    *out = new IndelQualCalTable(path);
    return testing::internal::GetCapturedStderr();
}

std::string msg(unsigned line, const std::string& path) {
    return "Invalid data format at line " + std::to_string(line) + " of PCR indel model file " + path + "\n";
}

}  // namespace

TEST(IndelQualCalTableTest, LoadsUnitsByRepeatLength) {
    testutil::TempDir dir;
    IndelQualCalTable* t = nullptr;
    // An accepted line fills its unit's list up to its length: "A 2" sets entries 1 and 2, and "A
    // 5" then fills 3 to 5 with its own pair. Text after the fourth field is ignored.
    const std::string err = load(
        "A 2 45 45\n"
        "A 5 40 38 trailing words\n"
        "  AC\t3 35 33\n"        // indented: the unit is AC
        "AC 4 300 20\n"          // qualities are 8-bit
        "A 5 1 1\n"              // cannot extend A's list
        "A 3 1 1\n"              // nor can a shorter length
        "G 0 1 1\n"
        "\n"
        "# comment\n"
        "T 2 30\n"
        "T 9999999999999 30 30\n" // too long to hold
        "T -1 30 30\n"
        "C 1 20 25",              // no final newline
        &t, dir);
    std::unique_ptr<IndelQualCalTable> own(t);
    const std::string path = dir / "pcr.txt";
    EXPECT_EQ(err, msg(5, path) + msg(6, path) + msg(7, path) + msg(8, path) + msg(9, path) + msg(10, path) +
                       msg(11, path) + msg(12, path));
    // Only A, AC and C are kept, so the refused G and T lines leave no empty entry. The size is
    // checked first because looking up an absent key with [] would insert it.
    EXPECT_EQ(t->table.size(), 3u);
    EXPECT_EQ(t->table["A"], (Caps{{45, 45}, {45, 45}, {40, 38}, {40, 38}, {40, 38}}));
    // Lengths 1 to 3 take the pair of the first AC line, and 300 is cut to its low eight bits, 44.
    EXPECT_EQ(t->table["AC"], (Caps{{35, 33}, {35, 33}, {35, 33}, {300 & 255, 20}}));
    EXPECT_EQ(t->table["C"], (Caps{{20, 25}}));

    struct Case {
        const char* unit;
        int count;
        int ins, del;
    } cases[] = {
        {"A", 1, 45, 45}, {"A", 4, 40, 38}, {"A", 50, 40, 38},  // above the list: the last pair
        {"AC", 4, 44, 20}, {"AC", 0, 50, 50}, {"GT", 3, 50, 50},  // count 0, unknown unit: unchanged
        {"C", 2, 20, 25},
    };
    for (const Case& c : cases) {
        // Both start at 50, above every pair in the table, so a result of 50 means that no pair
        // was applied.
        uint8_t ins = 50, del = 50;
        t->capQuals((const uint8_t*)c.unit, (int)strlen(c.unit), c.count, ins, del);
        EXPECT_EQ(ins, c.ins) << c.unit << " " << c.count;
        EXPECT_EQ(del, c.del) << c.unit << " " << c.count;
    }
}

TEST(IndelQualCalTableTest, LongLinesAreOneLine) {
    testutil::TempDir dir;
    IndelQualCalTable* t = nullptr;
    // A 2000-character unit is one line and one key, not two lines.
    const std::string unit(2000, 'A');
    // An empty error text shows that the long line was not split, since its pieces would be
    // reported as bad lines.
    const std::string err = load(unit + " 2 30 31\nC 1 20 20\n", &t, dir);
    std::unique_ptr<IndelQualCalTable> own(t);
    EXPECT_EQ(err, "");
    EXPECT_EQ(t->table[unit], (Caps{{30, 31}, {30, 31}}));
    EXPECT_EQ(t->table["C"], (Caps{{20, 20}}));
}

TEST(IndelQualCalTableTest, UnreadableFiles) {
    testutil::TempDir dir;
    const std::string missing = dir / "missing.txt";
    // The second path is the directory itself: it exists but can't be read as a file, so the
    // system's reason differs from that for a missing one.
    for (const std::string& path : {missing, dir.path}) {
        try {
            PairHMM hmm(path);
            FAIL() << "no error for " << path;
        } catch (const RuntimeError& e) {
            const std::string want = "PairHMM failed to load PCR indel model file " + path + ": ";
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path == missing ? "No such file" : "directory"), std::string::npos)
                << e.what();
        }
    }
}

// Random damage to a valid file: loading never crashes (AddressSanitizer
// watches the parser) and every list it keeps is non-empty.
TEST(IndelQualCalTableTest, FuzzDamagedFiles) {
    testutil::TempDir dir;
    const std::string seed =
        "A 1 45 45\nA 4 40 38\nAC 3 35 33\nAGC 2 30 30\nT 12 20 20 extra\n  G 3 9 9\n";
    // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
    std::mt19937 rng(11);
    const char alphabet[] = " \t\n0123456789ACGT#-x\r\xff";
    for (int round = 0; round < 300; ++round) {
        std::string text = seed;
        const int edits = 1 + rng() % 8;
        for (int k = 0; k < edits; ++k) {
            // pos may equal the text's length, which is valid for inserting at the end; erasing
            // and replacing check for it first.
            const size_t pos = rng() % (text.size() + 1);
            switch (rng() % 3) {
            case 0:
                // The minus one leaves out the string's closing null character.
                text.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            case 1:
                if (pos < text.size()) text.erase(pos, 1 + rng() % 4);
                break;
            default:
                if (pos < text.size()) text[pos] = alphabet[rng() % (sizeof alphabet - 1)];
                break;
            }
        }
        IndelQualCalTable* t = nullptr;
        // The complaints are ignored, since damaged lines are expected to cause some.
        load(text, &t, dir);
        std::unique_ptr<IndelQualCalTable> own(t);
        for (const auto& kv : t->table) {
            EXPECT_FALSE(kv.first.empty());
            ASSERT_FALSE(kv.second.empty());
            EXPECT_LE(kv.second.size(), IndelQualCalTable::MAX_REPEAT_LENGTH);
            uint8_t ins = 255, del = 255;
            // A count past the end of the list makes capQuals use the last pair, which relies on
            // the list not being empty.
            t->capQuals((const uint8_t*)kv.first.data(), (int)kv.first.size(), 1000, ins, del);
        }
    }
}
