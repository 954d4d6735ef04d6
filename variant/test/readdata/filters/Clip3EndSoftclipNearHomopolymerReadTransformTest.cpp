/*
 * Feeds hand-built alignment records through the transform and checks when the soft clip at a
 * read's 3' end is removed because a long homopolymer run lies close to it. An unchanged read
 * comes back as the same pointer, while a clipped one is a new object that the caller must delete.
 * One table covers run length, distance, strand and clip layout, each case tried on the filter and
 * on its clone. A second test fixes the choice between two equal runs and the debug text.
 */
#include <gtest/gtest.h>

#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "readdata/filters/Clip3EndSoftclipNearHomopolymerReadTransform.h"

using rftest::create;

namespace {
// A read whose aligned part is `aligned` (filler G elsewhere) with clips.
std::string filler(int n) {
    // G and T alternate, so the filler holds no run longer than one base and only the planted run
    // can trigger the transform.
    std::string s;
    for (int i = 0; i < n; ++i) s += "GT"[i % 2];
    return s;
}
} // namespace

TEST(Clip3EndSoftclipNearHomopolymer, Decisions) {
    struct Case {
        const char* what; const char* settings; int flag; const char* cigar; std::string seq;
        const char* cigarAfter; int head, tail;  // bases removed; null cigarAfter: unchanged
    };
    const std::string clip20 = std::string(20, 'C');
    // In the first case 69 filler bases, ten A and one C fill the 80 aligned bases, which leaves
    // one base between run and clip. The two min_hp_len=4 cases on either side of the distance
    // limit show that five bases in between still clip and six do not.
    const Case cases[] = {
        {"run of 10 at distance 1", nullptr, 0, "80M20S",
         filler(69) + std::string(10, 'A') + "C" + clip20, "80M", 0, 20},
        {"run of 9", nullptr, 0, "80M20S", filler(70) + std::string(9, 'A') + "C" + clip20, nullptr, 0, 0},
        {"run 6 from the clip", "min_hp_len=4", 0, "80M20S",
         filler(64) + std::string(10, 'A') + "CGCGCG" + clip20, nullptr, 0, 0},
        {"run 5 from the clip", "min_hp_len=4", 0, "80M20S",
         filler(65) + std::string(10, 'A') + "CGCGC" + clip20, "80M", 0, 20},
        {"reverse uses the leading clip", nullptr, 0x10, "20S80M",
         clip20 + "C" + std::string(10, 'A') + filler(69), "80M", 20, 0},
        {"reverse ignores the trailing clip", nullptr, 0x10, "80M20S",
         filler(69) + std::string(10, 'A') + "C" + clip20, nullptr, 0, 0},
        {"5' clip only", nullptr, 0, "20S80M", clip20 + "C" + std::string(10, 'A') + filler(69), nullptr, 0, 0},
        {"aligned part too short", nullptr, 0, "9M20S", std::string(9, 'A') + clip20, nullptr, 0, 0},
        {"hard clip beyond stays", nullptr, 0, "80M20S5H",
         filler(69) + std::string(10, 'A') + "C" + clip20, "80M5H", 0, 20},
        {"unmapped", nullptr, 0x4, "80M20S", filler(69) + std::string(10, 'A') + "C" + clip20, nullptr, 0, 0},
        {"N runs count", nullptr, 0, "80M20S", filler(70) + std::string(10, 'N') + clip20, "80M", 0, 20},
    };
    for (const Case& c : cases) {
        readstest::RecSpec s;
        s.flag = c.flag;
        s.cigar = c.cigar;
        s.seq = c.seq;
        readstest::BamPtr b = readstest::makeRecord(s);
        // BD gets one letter per base, cycling through the alphabet, so a tag cut at the wrong end
        // or offset no longer matches.
        std::string bd(s.seq.size(), '@');
        for (size_t i = 0; i < bd.size(); ++i) bd[i] = (char)('A' + i % 26);
        bam1_aux_append(b.get(), "BD", 'Z', (int)bd.size() + 1, bd.c_str());
        BAMRead r(b.get(), nullptr, 0);
        auto f = create("Clip3EndSoftclipNearHomopolymerReadTransform", c.settings);
        ASSERT_TRUE(f) << c.what;
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        // Both filters get the same read object, so the second pass relies on the first leaving
        // its input as it was.
        for (ReadFilter* t : {f.get(), clone.get()}) {
            Read* out = t->filter(&r);
            if (!c.cigarAfter) {
                EXPECT_EQ(out, &r) << c.what;
                continue;
            }
            ASSERT_NE(out, &r) << c.what;
            std::unique_ptr<Read> owned(out);
            int n = (int)s.seq.size() - c.head - c.tail;
            EXPECT_EQ(out->getCigarString(), c.cigarAfter) << c.what;
            EXPECT_EQ(std::string(out->getBases(), out->len), s.seq.substr(c.head, n)) << c.what;
            EXPECT_EQ(std::string(out->getBD()), bd.substr(c.head, n)) << c.what;
            // Soft-clipped bases consume no reference, so dropping them must leave start and end
            // where they were.
            EXPECT_EQ(out->pos, r.pos);
            EXPECT_EQ(out->end, r.end);
            EXPECT_EQ(bam1_validate(out->bam), 0);
        }
    }
}

TEST(Clip3EndSoftclipNearHomopolymer, TiesAndDebugLine) {
    // Two runs of 4 in a 9-base window: the one nearer the clip decides.
    readstest::RecSpec s;
    s.name = "q1";
    s.cigar = "30M5S";
    // The 21 + 9 + 5 bases match 30M5S. The window is min_hp_len + max_dist_to_hp = 9 bases, and
    // GGGG ends one base before the clip, hence "dist 1" below.
    s.seq = filler(21) + "TTTTGGGGC" + "AAAAA";
    auto f = create("Clip3EndSoftclipNearHomopolymerReadTransform", "min_hp_len=4,max_dist_to_hp=5,debug=1");
    ASSERT_TRUE(f);
    auto r = readstest::makeRead(s);
    testing::internal::CaptureStderr();
    Read* out = f->filter(r.get());
    std::string line = testing::internal::GetCapturedStderr();
    ASSERT_NE(out, r.get());
    delete out;
    EXPECT_EQ(line, "q1\t0\t30M5S\tTTTTGGGGC\trep -G rl 4 dist 1\n");
}
