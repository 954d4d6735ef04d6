// Damaged segment files: mutations of a real file end in an exception or a
// list whose segments lie on the targets, never a crash (run under
// AddressSanitizer).

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/cnv/Segments.h"

using namespace cnv;

// A file written from four valid segments is damaged in 3000 rounds and read back after each. The
// fixed seed makes every run try the same mutations.
TEST(CnvSegmentsFileFuzz, MutatedFilesFailCleanly) {
    testutil::TempDir dir;
    std::vector<IntervalList::Target> store;
    for (int i = 0; i < 16; ++i)
        store.push_back({i < 10 ? "chr1" : "chr2", (Locus)(1000 * i), (Locus)(1000 * i + 400), '+', "t" + std::to_string(i)});
    std::vector<const IntervalList::Target*> targets;
    // Pointers are taken once store is full, because its growth would move the targets.
    for (auto& t : store) targets.push_back(&t);
    std::vector<double> values(16, 0.25);
    Segments list(targets, values.data());
    // The spans tile all 16 targets without a gap and break at 10, where chr2 begins, as the
    // reader requires.
    for (auto span : {std::pair<int, int>{0, 4}, {4, 10}, {10, 11}, {11, 16}}) {
        auto s = std::make_unique<Segment>(list);
        s->contig = targets[span.first]->contig;
        s->resize(span.first, span.second);
        s->mean = 1.25;
        s->call = span.first % 2 ? 1 : -1;
        list.segments.push_back(std::move(s));
    }
    const std::string path = dir.path + "/s.seg";
    list.writeResultFile(path.c_str(), "T", {"chr1", "chr2"});
    const std::string good = testutil::readFile(path);
    ASSERT_EQ(4u, Segments::readResultFile("T", path.c_str(), targets, values.data())->segments.size());

    std::mt19937 rng(8686);
    // sizeof also counts the implicit terminator; the draws subtract 1 for it, which keeps the
    // written \0 among the choices.
    const char alphabet[] = "\t\n\r #0123456789.-+xTchr\0";
    int errors = 0, reads = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        const int edits = 1 + rng() % 6;
        // An erase or a cut can empty the text, and rng() % 0 would be undefined.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = rng() % text.size();
            switch (rng() % 5) {
            case 0: text[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: text.erase(at, 1 + rng() % 20); break;
            case 2: text.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            case 3: text.insert(at, std::string(rng() % 1500, '9')); break;  // lines past the buffer
            default: text.resize(at); break;
            }
        }
        testutil::writeFile(path, text);
        try {
            auto back = Segments::readResultFile("T", path.c_str(), targets, values.data());
            ++reads;
            // at is where the next segment has to start: accepted segments run from target 0
            // without gaps, though they may stop before 16.
            int at = 0;
            for (auto& s : back->segments) {
                ASSERT_EQ(at, s->start);
                ASSERT_GT(s->end, s->start);
                ASSERT_LE(s->end, 16);
                ASSERT_EQ((size_t)s->numProbes, s->values.size());
                at = s->end;
            }
        } catch (const std::exception&) {
            ++errors;
        }
    }
    // Both outcomes must occur, or the rounds would exercise just one path of the reader.
    EXPECT_GT(errors, 0);
    EXPECT_GT(reads, 0);
}
