/*
 * Checks that a read's clipped or inserted end is hard-clipped when it reads as the reverse
 * complement of the reference at the other end of the fragment. The fixture writes a random
 * 1000-base contig, indexes it with samtools, which must be installed, and opens it for the
 * transform. Each test then plants a palindrome with a chosen number of errors into a read, builds
 * a record from it and filters it through a clone. The same pointer coming back means unchanged;
 * another pointer is a new read owned by the caller.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "readdata/filters/ClipPalindromeReadTransform.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadGroup.h"

using rftest::create;

namespace {
char comp(char c) { return c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A'; }

class ClipPalindromeTest : public testing::Test {
protected:
    void SetUp() override {
        // The fixed seed gives the same reference on each run. Bits 16 and 17 pick the base
        // because the lowest bits of such a generator repeat after very few steps.
        uint32_t x = 12345;
        for (int i = 0; i < 1000; ++i) {
            x = x * 1103515245u + 12345u;
            ref_ += "ACGT"[(x >> 16) & 3];
        }
        std::string fa = dir_.file("ref.fa");
        bamtest::writeFile(fa, ">c1\n" + ref_ + "\n");
        int st = 0;
        bamtest::run("samtools faidx '" + fa + "'", &st);
        // A fatal failure here makes googletest skip the test body, so no test runs against a
        // reference without an index.
        ASSERT_EQ(st, 0);
        fa_.reset(new FAHandle(fa.c_str()));
        contigs_.push_back({"c1", 0, 1000});
        // The read group only points at the fixture's vector, so contigs_ has to live as long as
        // any read that uses rg_.
        rg_.contigs = &contigs_;
    }
    // The read's bases from index `from`, walking backwards, reverse-complement
    // ref [start, start + n), with `mismatches` of them wrong.
    void palindrome(std::string& seq, int from, int start, int n, int mismatches) {
        for (int k = 0; k < n; ++k) {
            char c = comp(ref_[start + k]);
            // The errors go to the bases nearest `from`. C replaces A and A replaces anything
            // else, so the written base surely differs from the complement.
            if (k < mismatches) c = c == 'A' ? 'C' : 'A';
            seq[from - k] = c;
        }
    }
    std::unique_ptr<BAMRead> read(const readstest::RecSpec& s, int extra = 0) {
        readstest::BamPtr b = readstest::makeRecord(s);
        // A 'Z' value carries its terminator: 100 letters plus a zero byte. The tag therefore fits
        // only specs with 100 bases.
        uint8_t bi[101];
        for (int i = 0; i < 100; ++i) bi[i] = (uint8_t)('A' + i % 26);
        bi[100] = 0;
        bam1_aux_append(b.get(), "BI", 'Z', 101, bi);
        int32_t nm = 3;
        bam1_aux_append(b.get(), "NM", 'i', 4, &nm);
        return std::unique_ptr<BAMRead>(new BAMRead(b.get(), &rg_, extra));
    }
    std::unique_ptr<ReadFilter> transform(const char* settings) {
        auto f = create("ClipPalindromeReadTransform", settings);
        EXPECT_TRUE(f && f->init(nullptr, fa_.get(), nullptr));
        // The initialised filter is destroyed on return, so the tests run a clone that has to work
        // without the object it came from.
        return std::unique_ptr<ReadFilter>(f->clone(fa_.get()));
    }

    bamtest::TempDir dir_;
    std::string ref_;
    std::unique_ptr<FAHandle> fa_;
    std::vector<Contig> contigs_;
    ReadGroup rg_;
};

// Forward proper-pair read at 100, 10S90M, insert 300: the window is ref [385, 400).
readstest::RecSpec forward(const std::string& cigar = "10S90M") {
    readstest::RecSpec s;
    s.flag = 0x1 | 0x2 | 0x20 | 0x40;
    s.pos = 100;
    s.cigar = cigar;
    s.mtid = 0;
    s.mpos = 250;
    s.isize = 300;
    s.seq = std::string(100, 'G');
    return s;
}
} // namespace

TEST_F(ClipPalindromeTest, ForwardClipByMatchFraction) {
    struct Case { int mismatches; const char* settings; bool clipped; };
    // With the default size 15 bases are compared: one error gives 14/15 = 0.93 and passes, two
    // give 13/15 = 0.87 and fail. The last case gives 27/30 = 0.9, so a fraction equal to the
    // threshold still clips.
    const Case cases[] = {
        {1, nullptr, true}, {2, nullptr, false}, {15, "min_match_fraction=0", true},
        {0, "min_match_fraction=1", true}, {1, "min_match_fraction=1", false},
        {3, "min_palindrome_size=20,min_match_fraction=0.9", true},  // 27/30 compared
    };
    for (const Case& c : cases) {
        readstest::RecSpec s = forward();
        // The compared stretch is the 10 clipped bases plus the minimum palindrome size, 5 by
        // default or 20 when set. For 15, base 14 pairs with reference 385 and base 0 with 399,
        // the last base of the fragment.
        int g = 10 + (c.settings && strstr(c.settings, "size=20") ? 20 : 5);
        palindrome(s.seq, g - 1, 400 - g, g, c.mismatches);
        auto r = read(s, 40);
        auto f = transform(c.settings);
        Read* out = f->filter(r.get());
        if (!c.clipped) {
            EXPECT_EQ(out, r.get()) << c.mismatches;
            continue;
        }
        ASSERT_NE(out, r.get()) << c.mismatches;
        std::unique_ptr<Read> owned(out);
        EXPECT_EQ(out->getCigarString(), "10H90M");
        EXPECT_EQ(out->len, 90);
        EXPECT_EQ(std::string(out->getBases(), 90), s.seq.substr(10));
        EXPECT_EQ(out->pos, 100u);
        EXPECT_EQ(out->end, r->end);
        EXPECT_EQ(out->isize, 300);
        EXPECT_EQ(out->flag, s.flag);
        EXPECT_EQ(out->rg, &rg_);
        EXPECT_STREQ(out->name, "r1");
        // BI holds one letter per base, so it loses the same ten leading letters as the sequence,
        // while NM below stays untouched.
        EXPECT_EQ(std::string(out->getBI()), std::string(r->getBI() + 10));
        EXPECT_EQ(bam1_aux2i(bam1_aux_get(out->bam, "NM")), 3);
        // The 40 bytes asked for through read() must still be free in the new record, even after
        // setting aside another out->len bytes.
        EXPECT_GE(out->bam->m_data - out->bam->data_len - out->len, 40);
        EXPECT_EQ(bam1_validate(out->bam), 0);
    }
}

TEST_F(ClipPalindromeTest, ReverseReadWithTrailingInsertion) {
    readstest::RecSpec s;
    s.flag = 0x1 | 0x2 | 0x10 | 0x80;
    s.pos = 300;
    s.cigar = "90M10I";
    s.mtid = 0;
    s.mpos = 300;
    s.isize = -300;
    s.seq = std::string(100, 'T');
    // On a reverse read the walk starts at the last base: base 99 pairs with reference 300 and
    // base 85 with 314. That covers the ten inserted bases and five aligned ones.
    palindrome(s.seq, 99, 300, 15, 0);
    auto r = read(s);
    auto f = transform(nullptr);
    Read* out = f->filter(r.get());
    ASSERT_NE(out, r.get());
    std::unique_ptr<Read> owned(out);
    EXPECT_EQ(out->getCigarString(), "90M10H");
    EXPECT_EQ(std::string(out->getBases(), out->len), s.seq.substr(0, 90));
    EXPECT_EQ(std::string(out->getBI()), std::string(r->getBI(), 90));
    EXPECT_EQ(out->pos, 300u);
    EXPECT_EQ(out->end, 390u);
}

TEST_F(ClipPalindromeTest, UnchangedReads) {
    struct Case { const char* what; int flagSet, flagClear; const char* cigar; int isize; };
    const Case cases[] = {
        {"first op M", 0, 0, "100M", 300},
        {"not proper", 0, 0x2, "10S90M", 300},
        {"mate unmapped", 0x8, 0, "10S90M", 300},
        {"same strand", 0x10, 0, "10S90M", 300},
        {"zero insert", 0, 0, "10S90M", 0},
        {"past contig end", 0, 0, "10S90M", 950},
        {"unmapped", 0x4, 0, "10S90M", 300},
    };
    for (const Case& c : cases) {
        readstest::RecSpec s = forward(c.cigar);
        // Setting 0x10 beside the mate bit 0x20 from forward() puts both mates on the reverse
        // strand. An insert of 950 from position 100 ends at 1050, beyond the 1000-base contig.
        s.flag = (s.flag | c.flagSet) & ~c.flagClear;
        s.isize = c.isize;
        // The palindrome is perfect and the threshold is zero, so only the condition named in the
        // case can keep the read from being clipped.
        palindrome(s.seq, 14, 385, 15, 0);
        auto r = read(s);
        auto f = transform("min_match_fraction=0");
        EXPECT_EQ(f->filter(r.get()), r.get()) << c.what;
    }
    // A read that is not backed by a record.
    Read plain;
    auto f = transform(nullptr);
    EXPECT_EQ(f->filter(&plain), &plain);
}

TEST_F(ClipPalindromeTest, NeedsReference) {
    auto f = create("ClipPalindromeReadTransform", nullptr);
    ASSERT_TRUE(f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ClipPalindromeReadTransform: requires reference\n");
}

TEST_F(ClipPalindromeTest, WindowServesNearbyReads) {
    // Many reads of one contig, some windows nested in earlier ones: every
    // decision must match a fresh transform that fetches for each read.
    auto shared = transform("min_match_fraction=0.5");
    for (int i = 0; i < 60; ++i) {
        readstest::RecSpec s = forward();
        // Starts run from 100 to 118 and inserts from 292 to 300, so the windows overlap and move
        // back as well as forward along the contig.
        s.pos = 100 + (i % 7) * 3;
        s.isize = 300 - (i % 5) * 2;
        s.mpos = s.pos + 150;
        int end = s.pos + s.isize;
        // The errors cycle from 0 to 15 out of 15 bases. At a threshold of 0.5, seven errors
        // (8/15) still clip and eight (7/15) do not, so both outcomes occur.
        palindrome(s.seq, 14, end - 15, 15, i % 16);
        auto r1 = read(s);
        auto r2 = read(s);
        auto fresh = transform("min_match_fraction=0.5");
        Read* a = shared->filter(r1.get());
        Read* b = fresh->filter(r2.get());
        EXPECT_EQ(a != r1.get(), b != r2.get()) << i;
        // Only a clipped result is a separate object. An unchanged one is the read that r1 already
        // owns, and deleting it here would free it twice.
        if (a != r1.get()) delete a;
        if (b != r2.get()) delete b;
    }
}
