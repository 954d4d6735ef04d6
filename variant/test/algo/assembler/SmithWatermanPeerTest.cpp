// Alignment scores against the peer aligners: parasail (nw, sg, sw) and
// EMBOSS needle (with and without end-gap penalties) and water give the
// scores of the global, clip and local strategies. Tie placement differs
// between aligners, so only scores are compared.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/assembler/SWEngineAR.h"
#include "algo/assembler/SmithWaterman.h"

using namespace SMITHWATERMAN;

namespace {
// One pair to align. The problems of one group all carry the same reference.
struct Problem {
    std::string ref, alt;
};

// A letter that occurs more than once in letters is drawn more often, which is how callers make N
// rare.
std::string randomBases(std::mt19937& rng, size_t n, const char* letters = "ACGT")
{
    std::string s(n, 'A');
    for (char& ch : s) ch = letters[rng() % strlen(letters)];
    return s;
}

// Groups of alternates per reference: haplotype-like edits and unrelated sequences
std::vector<std::vector<Problem>> problems(unsigned seed, int refs, int altsPerRef)
{
    // The fixed seed gives the same problems on every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::vector<std::vector<Problem>> groups(refs);
    for (auto& g : groups) {
        // 20 to 299 bases, with N drawn once in 13 on average.
        const std::string ref = randomBases(rng, 20 + rng() % 280, "ACGTACGTACGTN");
        for (int k = 0; k < altsPerRef; ++k) {
            std::string alt = ref;
            // Every fourth alternate has nothing to do with the reference, which covers poor
            // scores.
            if (k % 4 == 3) {
                alt = randomBases(rng, 1 + rng() % 200, "ACGTN");
            } else {
                // One to three edits, depending on k. Each works on the result of the one before,
                // so the position is drawn from the current length.
                for (int e = 0; e < 1 + k % 3; ++e) {
                    const size_t at = rng() % alt.size();
                    switch (rng() % 3) {
                    case 0: alt[at] = "ACGTN"[rng() % 5]; break;
                    case 1: alt.insert(at, randomBases(rng, 1 + rng() % 12)); break;
                    default:
                        // Only sequences above 15 bases are cut, and by at most 12, so at least 4
                        // bases remain and the modulo by alt.size() never sees zero.
                        if (alt.size() > 15) alt.erase(at, std::min<size_t>(alt.size() - at - 1, 1 + rng() % 12));
                    }
                }
                // Trimmed ends exercise the free overhangs.
                if (k % 4 == 1 && alt.size() > 30) alt = alt.substr(5, alt.size() - 12);
            }
            g.push_back({ref, alt});
        }
    }
    return groups;
}

// Scores one pair with a fresh engine. The peers' tables pass 0 for clip, 1 for global and 4 for
// local as st.
int ourScore(const Problem& p, int st, const Parameters& params)
{
    SWEngineAR e;
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.align(r, p.ref.data(), (int)p.ref.size(), p.alt.data(), (int)p.alt.size(), params, (OVERHANG_STRATEGY)st);
    return r.score;
}

// Writes a square score table with a header row, in the layout both peers read. N against N sits
// on the diagonal and counts as a match, as in our engines.
std::string matrixText(int match, int mismatch)
{
    std::ostringstream m;
    m << "#\n   A C G T N\n";
    for (char r : std::string("ACGTN")) {
        m << r;
        for (char c : std::string("ACGTN")) m << " " << (r == c ? match : mismatch);
        m << "\n";
    }
    return m.str();
}
}  // namespace

TEST(SmithWatermanPeers, ParasailScores)
{
    testutil::TempDir dir("swpeer");
    const auto groups = problems(31, 6, 12);
    const Parameters params;  // 200, -150, -260, -11
    std::string db, query;
    // Queries are numbered through all groups: with 12 alternates per reference, q15 belongs to
    // reference 1, alternate 3.
    std::vector<std::pair<int, int>> owner;  // query index -> (ref index, alt index)
    for (size_t g = 0; g < groups.size(); ++g) {
        db += ">r" + std::to_string(g) + "\n" + groups[g][0].ref + "\n";
        for (size_t k = 0; k < groups[g].size(); ++k) {
            query += ">q" + std::to_string(owner.size()) + "\n" + groups[g][k].alt + "\n";
            owner.emplace_back((int)g, (int)k);
        }
    }
    testutil::writeFile(dir.path + "/db.fa", db);
    testutil::writeFile(dir.path + "/q.fa", query);
    testutil::writeFile(dir.path + "/m.txt", matrixText(200, -150));
    // parasail's gap of L bases costs open + (L - 1) * extend, both positive.
    const std::pair<const char*, int> algos[] = {{"nw", 1}, {"sg", 0}, {"sw", 4}};
    // The second member is our strategy number for the peer's algorithm. Our penalties -260 and
    // -11 are passed as 260 and 11, so a gap of 3 costs 260 + 2 * 11 = 282 on both sides.
    for (const auto& algo : algos) {
        const std::string out = dir.path + "/" + algo.first + ".csv";
        int status = 0;
        testutil::run("cd " + dir.path + " && parasail_aligner -a " + algo.first +
                          "_scan_32 -x -o 260 -e 11 -m m.txt -l 0 -s 0 -i 0 -t 1 -f db.fa -g " + out + " < q.fa",
                      &status);
        ASSERT_EQ(status, 0) << "parasail_aligner (Debian package parasail) failed";
        std::istringstream in(testutil::readFile(out));
        std::string line;
        int compared = 0;
        while (std::getline(in, line)) {
            int q, r, qlen, rlen, score;
            ASSERT_EQ(sscanf(line.c_str(), "%d,%d,%d,%d,%d", &q, &r, &qlen, &rlen, &score), 5) << line;
            // Every query is aligned against all references in db.fa; only the pair from its own
            // group is a problem of ours.
            if (owner[q].first != r) continue;
            const Problem& p = groups[r][owner[q].second];
            // Catches a mixed-up query index before it shows as a puzzling score difference.
            ASSERT_EQ((int)p.alt.size(), qlen);
            EXPECT_EQ(ourScore(p, algo.second, params), score) << algo.first << "\nref " << p.ref << "\nalt " << p.alt;
            ++compared;
        }
        // 6 references times 12 alternates. Without this count, missing output rows would pass
        // unnoticed.
        EXPECT_EQ(compared, 72) << algo.first;
    }
}

TEST(SmithWatermanPeers, EmbossScores)
{
    testutil::TempDir dir("swpeer");
    const auto groups = problems(77, 5, 8);
    // EMBOSS caps the opening penalty at 100: a smaller scale of the same shape.
    const Parameters params(5, -4, -16, -1);
    testutil::writeFile(dir.path + "/EDNA", matrixText(5, -4));
    // With -endweight needle charges for end gaps, which is our global strategy; by default they
    // are free, which is clip.
    struct Run {
        const char* cmd;
        int strategy;
    } runs[] = {
        {"needle -endweight -endopen 16 -endextend 1", 1},
        {"needle", 0},
        {"water", 4},
    };
    for (size_t g = 0; g < groups.size(); ++g) {
        testutil::writeFile(dir.path + "/a.fa", ">r\n" + groups[g][0].ref + "\n");
        std::string b;
        for (size_t k = 0; k < groups[g].size(); ++k) b += ">q" + std::to_string(k) + "\n" + groups[g][k].alt + "\n";
        testutil::writeFile(dir.path + "/b.fa", b);
        for (const Run& run : runs) {
            int status = 0;
            // The cd lets the tool find the EDNA table in the temporary directory. One call aligns
            // the reference with all alternates of the group.
            const std::string out = testutil::run("cd " + dir.path + " && " + run.cmd +
                                                      " -asequence a.fa -bsequence b.fa -datafile EDNA -gapopen 16 "
                                                      "-gapextend 1 -aformat3 score -outfile stdout -auto",
                                                  &status);
            ASSERT_EQ(status, 0) << run.cmd << " (Debian package emboss) failed: " << out;
            std::istringstream in(out);
            std::string line;
            size_t k = 0;
            while (std::getline(in, line)) {
                if (line.empty() || line[0] == '#') continue;
                // The score stands in parentheses at the end of the row. Searching from the right
                // skips any earlier one, and atof stops at the closing one.
                const size_t open = line.rfind('(');
                ASSERT_NE(open, std::string::npos) << line;
                const double score = atof(line.c_str() + open + 1);
                // More rows than alternates must stop the test before k indexes past the group.
                ASSERT_LT(k, groups[g].size());
                // Rows are matched by position, in the order the alternates were written to b.fa.
                const Problem& p = groups[g][k++];
                // All scores and penalties are whole numbers, so the cast loses nothing.
                EXPECT_EQ(ourScore(p, run.strategy, params), (int)score)
                    << run.cmd << "\nref " << p.ref << "\nalt " << p.alt;
            }
            EXPECT_EQ(k, groups[g].size()) << run.cmd;
        }
    }
}
