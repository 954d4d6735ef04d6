/*
 * Checks that raw cell barcodes are matched to a whitelist, written back as a corrected tag or
 * dropped, and counted by edit distance. Reads pass through a clone of a set-up filter, and
 * finish() on the master then prints the histogram; runReads() joins both into one string for
 * comparison. Small tables fix the rules for ties, tags and whitelist files. The larger tests
 * compare the fast paths, a packed distance-1 check and an index, with the character-wise distance
 * and a scan of the whole list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/thread_coop.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/filters/CorrectBarcode.h"
#include "readdata/filters/EditDistance.h"
#include "readdata/filters/ReadFilterRegistry.h"

using namespace readstest;
using namespace testutil;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct BarcodeFixture : public ::testing::Test {
    TempDir dir{"barcode"};

    // Each call overwrites the same wl.txt, so a filter has to be initialised before the next list
    // is written.
    std::string whitelist(const std::string& text) {
        writeFile(dir / "wl.txt", text);
        return dir / "wl.txt";
    }

    // A set-up filter, set up on the pool when one is given.
    std::unique_ptr<ReadFilter> make(const std::string& settings, thread_coop* pool = nullptr) {
        std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make("CorrectBarcodeReadTransform", "B", settings.c_str()));
        // A rejected setting and a failed init() both come back as null, so callers have to check
        // the result before using it.
        if (!f || !f->init(nullptr, nullptr, pool)) return nullptr;
        return f;
    }

    // A read with the given Z tags ("CR=AAAC").
    static std::unique_ptr<BAMRead> read(const std::vector<std::string>& tags, int extra = 64) {
        RecSpec spec;
        BamPtr b = makeRecord(spec);
        // For "CR=AAAC" the size is 7, and 7 - 2 = 5 is the length of the value with its
        // terminating zero. Skipping three characters passes over the tag name and '='.
        for (const std::string& t : tags)
            bam1_aux_append(b.get(), t.substr(0, 2).c_str(), 'Z', (int)t.size() - 2, t.c_str() + 3);
        return std::unique_ptr<BAMRead>(new BAMRead(b.get(), nullptr, extra));
    }
};

std::string tagZ(const Read* r, const char* tag) {
    const uint8_t* s = bam1_aux_get(r->bam, tag);
    // The type byte precedes the text, so it is skipped. A tag that is absent or not of type Z
    // reads as "-".
    return s && *s == 'Z' ? std::string((const char*)s + 1) : std::string("-");
}

// Runs reads through one clone, then reports; returns "kept:CB" per read and
// the report.
std::string runReads(ReadFilter* master, const std::vector<std::vector<std::string>>& reads) {
    std::string out;
    {
        // The inner scope ends the clone before the report is taken, since the report has to cover
        // the reads the clone handled.
        std::unique_ptr<ReadFilter> w(master->clone(nullptr));
        for (const auto& tags : reads) {
            std::unique_ptr<BAMRead> r = BarcodeFixture::read(tags);
            Read* got = w->filter(r.get());
            // Null means the read was dropped. It is still owned by r, so nothing leaks on this
            // path.
            if (!got) {
                out += "drop ";
                continue;
            }
            // A kept read is edited in place, so the same pointer must come back and its record
            // must still be valid with the new tag.
            EXPECT_EQ(got, r.get());
            EXPECT_EQ(bam1_validate(got->bam), 0);
            out += "CB=" + tagZ(got, "CB") + " ";
        }
    }
    CaptureStderr();
    master->finish();
    return out + "| " + GetCapturedStderr();
}

TEST_F(BarcodeFixture, PartCases) {
    const std::string wl = "whitelist=" + whitelist("AAAC\nAAGG\n");
    struct Case {
        // With rm_no_cb=0 a read whose barcode finds no unique match is kept without CB, but one
        // with no raw barcode at all is still dropped. With barcode_len=4 only the first four
        // bases of AAACGT are looked up, which gives AAAC at distance 0.
        std::string settings;
        // In the first case AAAT is one edit from AAAC and two from AAGG, so it is corrected. AAGC
        // is one edit from both, so it is dropped, yet it still counts under distance 1. The read
        // without tags is dropped and not counted.
        std::vector<std::vector<std::string>> reads;
        // Check mode keeps reads whose raw and corrected barcodes differ and drops equal ones. If
        // the XR tag is absent, CR and UR are joined: AAAC + GGTT equals CB=AAACGGTT, so that read
        // is dropped at distance 0. AAAA against TTTT has four mismatches but is counted under 3,
        // as the distance stops just above the limit.
        std::string want;
    } cases[] = {
        {wl, {{"CR=AAAC"}, {"CR=AAAT"}, {"CR=AAGC"}, {}},
         "CB=AAAC CB=AAAC drop drop | ed\tcounts\n0\t1\n1\t2\n"},
        {wl + ",rm_no_cb=0", {{"CR=AAGC"}, {"CB=XXXX"}}, "CB=- drop | ed\tcounts\n1\t1\n"},
        {wl + ",barcode_len=4", {{"CR=AAACGT"}}, "CB=AAAC | ed\tcounts\n0\t1\n"},
        {wl + ",ecc_lev_dist=0", {{"CR=AAAT"}, {"CR=AAAC"}, {"CR=AAACG"}},
         "drop CB=AAAC drop | ed\tcounts\n0\t1\n1\t1\n15\t1\n"},
        {wl, {{"CR=AAAC"}, {"CR=AAAC"}, {"CR=AAAC"}, {"CR=AAAT"}, {"CR=AAGT"}},
         "CB=AAAC CB=AAAC CB=AAAC CB=AAAC CB=AAGG | ed\tcounts\n0\t3\n1\t2\n"},
        {wl + ",corrected_barcode_tag=CB,uncorrected_barcode_tag=XC", {{"XC=AAAT"}, {"CR=AAAT"}},
         "CB=AAAC drop | ed\tcounts\n1\t1\n"},
        // An existing CB is replaced.
        {wl, {{"CB=TTTT", "CR=AAAT"}}, "CB=AAAC | ed\tcounts\n1\t1\n"},
        // Check mode.
        {"check_ed=1", {{"CR=AAAC", "CB=AAGG"}, {"CR=AAAC", "CB=AAAC"}, {"CR=AAAC"}},
         "CB=AAGG drop drop | ed\tcounts\n0\t1\n2\t1\n"},
        {"check_ed=1,uncorrected_barcode_tag=XR", {{"CR=AAAC", "UR=GGTT", "CB=AAACGGTT"},
                                                   {"CR=AAAC", "UR=GGTT", "CB=TTACGGTA"},
                                                   {"CR=AAAC", "CB=AAAC"},
                                                   {"XR=AAAA", "CB=TTTT"}},
         "drop CB=TTACGGTA drop CB=TTTT | ed\tcounts\n0\t1\n3\t2\n"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = make(c.settings);
        ASSERT_TRUE(f) << c.settings;
        EXPECT_EQ(runReads(f.get(), c.reads), c.want) << c.settings;
    }
}

TEST_F(BarcodeFixture, WhitelistFiles) {
    // Only comments: every read lands in bucket 15 and is dropped.
    std::unique_ptr<ReadFilter> f = make("whitelist=" + whitelist("# one\n#two\n"));
    ASSERT_TRUE(f);
    EXPECT_EQ(runReads(f.get(), {{"CR=AAAC"}, {"CR=A"}}), "drop drop | ed\tcounts\n15\t2\n");
    // The last line without a terminator counts whole; CRLF lines too.
    f = make("whitelist=" + whitelist("AAAC\r\nGGGGTTTT"));
    ASSERT_TRUE(f);
    // Both reads match at distance 0, so the carriage return cannot have become part of the first
    // barcode, nor was the last line cut short.
    EXPECT_EQ(runReads(f.get(), {{"CR=GGGGTTTT"}, {"CR=AAAC"}}), "CB=GGGGTTTT CB=AAAC | ed\tcounts\n0\t2\n");
    // A line longer than a read block (a long comment) before the barcodes.
    f = make("whitelist=" + whitelist("#" + std::string(9 << 20, 'x') + "\nAAAC\nGGGGTTTT\n"));
    ASSERT_TRUE(f);
    EXPECT_EQ(runReads(f.get(), {{"CR=GGGGTTTT"}, {"CR=AAAC"}}), "CB=GGGGTTTT CB=AAAC | ed\tcounts\n0\t2\n");
    // Unreadable whitelist; missing option.
    std::unique_ptr<ReadFilter> g(ReadFilterBuilder::make("CorrectBarcodeReadTransform", "B",
                                                          ("whitelist=" + (dir / "none.txt")).c_str()));
    ASSERT_TRUE(g);
    CaptureStderr();
    EXPECT_FALSE(g->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(GetCapturedStderr(), "Failed to open file " + (dir / "none.txt") + ": No such file or directory\n");
    CaptureStderr();
    EXPECT_EQ(ReadFilterBuilder::make("CorrectBarcodeReadTransform", "B", "rm_no_cb=0"), nullptr);
    // The empty histogram follows the error message because the rejected filter still prints its
    // report header while the build fails.
    EXPECT_EQ(GetCapturedStderr(), "B: requires whitelist\ned\tcounts\n");
    // Whatever the two filters print while they are destroyed is captured and thrown away, to keep
    // it out of the test log.
    CaptureStderr();
    g.reset();
    f.reset();
    GetCapturedStderr();
}

TEST_F(BarcodeFixture, TagsOfOtherTypesCountAsAbsent) {
    std::unique_ptr<ReadFilter> f = make("whitelist=" + whitelist("AAAC\n") + ",rm_no_cb=0");
    ASSERT_TRUE(f);
    RecSpec spec;
    BamPtr b = makeRecord(spec);
    int32_t v = 7;
    bam1_aux_append(b.get(), "CR", 'i', 4, &v);
    BAMRead r(b.get(), nullptr, 64);
    std::unique_ptr<ReadFilter> w(f->clone(nullptr));
    // rm_no_cb=0 would keep a read with an unmatched barcode, so null here shows that the integer
    // CR was taken as no barcode. The report below accordingly has a header and no counts.
    EXPECT_EQ(w->filter(&r), nullptr);
    w.reset();
    CaptureStderr();
    f->finish();
    EXPECT_EQ(GetCapturedStderr(), "ed\tcounts\n");
}

TEST_F(BarcodeFixture, LongBarcodesGrowTheRecord) {
    const std::string longCode(150, 'A');
    std::unique_ptr<ReadFilter> f = make("whitelist=" + whitelist(longCode + "\n"));
    ASSERT_TRUE(f);
    std::unique_ptr<ReadFilter> w(f->clone(nullptr));
    // The raw barcode differs from the listed one in its last base only. No spare room is
    // reserved, while the new CB tag needs over 150 bytes, so the record data has to grow.
    std::unique_ptr<BAMRead> r = read({"CR=" + longCode.substr(0, 149) + "C"}, 0);
    // The bases are copied first because growing the record may move its buffer. Comparing bases
    // and name afterwards shows that the read's pointers follow the move.
    const std::string bases = r->getBases();
    ASSERT_EQ(w->filter(r.get()), r.get());
    EXPECT_EQ(tagZ(r.get(), "CB"), longCode);
    EXPECT_EQ(std::string(r->getBases(), r->len), bases.substr(0, r->len));
    EXPECT_STREQ(r->name, "r1");
    EXPECT_EQ(bam1_validate(r->bam), 0);
    w.reset();
    CaptureStderr();
    f->finish();
    GetCapturedStderr();
}

// The packed distance-1 test answers as the character one does, on pairs
// near each other (one to three edits, N in the text) and far apart.
TEST(CorrectBarcodePacked, ExceedsOneAgreesWithTheCharacterTest) {
    std::mt19937 rng(5);
    const char letters[] = "ACGT";
    EditDistanceCalc calc;
    calc.compositionBound = 2;
    calc.maxDistance = 2;
    calc.dangling = 1;
    calc.checkComposition = 1;
    int near = 0;
    for (int n = 0; n < 200000; ++n) {
        // Lengths run from 2 to 16, the most bases that fit a 32-bit word at two bits each.
        const int L = 2 + (int)(rng() % 15);
        std::string w(L, 'A');
        for (char& c : w) c = letters[rng() % 4];
        std::string t = w;
        const int edits = (int)(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Insertions drop the last base and deletions append a random one, so both texts keep
            // length L and can be compared at that length.
            const int kind = (int)(rng() % 4);
            const size_t at = rng() % t.size();
            if (kind == 0) t[at] = letters[rng() % 4];
            else if (kind == 1) t[at] = 'N';
            else if (kind == 2) t.insert(t.begin() + at, letters[rng() % 4]), t.pop_back();
            else t.erase(t.begin() + at), t.push_back(letters[rng() % 4]);
        }
        if (n % 7 == 0)
            for (char& c : t) c = letters[rng() % 4];
        uint32_t packed = 0;
        // The first base ends in the highest used bits, with A, C, G and T as 0 to 3. ACGT packs
        // to binary 00011011, which is 27.
        for (char c : w) packed = packed << 2 | (uint32_t)(strchr(letters, c) - letters);
        CorrectBarcode::Whitelist::PackedText pt;
        pt.set(t.data(), L);
        // The number of end bases that may be forgiven grows with length up to a cap: 0 for L = 2,
        // 3 for L = 8, and 4 from L = 10 on.
        const int K = std::min(L / 2 - 1, calc.maxDistance + 2);
        const bool want = calc.exceeds(w.data(), L, t.data(), L, 1);
        near += !want;
        ASSERT_EQ(CorrectBarcode::Whitelist::exceedsOne(packed, pt, K), want) << w << " " << t;
    }
    // Most random pairs are far apart, and agreeing on those proves little. This demands enough
    // pairs within one edit to exercise the accepting side too.
    EXPECT_GT(near, 20000);
}

TEST_F(BarcodeFixture, SimulatedErrorsAgainstWholeListScan) {
    std::mt19937 rng(11);
    const char letters[] = "ACGT";
    std::set<std::string> wlSet;
    while (wlSet.size() < 3000) {
        std::string s(12, 'A');
        for (char& c : s) c = letters[rng() % 4];
        wlSet.insert(s);
    }
    // Rounds: A, C, G and T only; then barcodes with other letters; then one
    // of another length too, which leaves only the plain scan.
    for (const int round : {0, 1, 2}) {
    // wlSet carries over between rounds, so the third list holds the N barcodes as well as the
    // shorter one.
    const bool mixed = round == 2;
    if (round == 1) {
        wlSet.insert("ACGTNACGTACG");
        wlSet.insert("NNNNNNNNNNNN");
    }
    if (mixed) wlSet.insert("ACGTACGTAC");
    // The set yields sorted, distinct barcodes. This order matters below, where the first of
    // several equally close barcodes becomes the candidate.
    std::vector<std::string> wl(wlSet.begin(), wlSet.end());
    // The file is in no order; the other letters come late, after many
    // barcodes were read.
    std::vector<std::string> lines(wl);
    std::shuffle(lines.begin(), lines.end(), rng);
    std::stable_partition(lines.begin(), lines.end(), [](const std::string& s) { return s.find('N') == std::string::npos; });
    std::string text;
    for (const std::string& s : lines) text += s + "\n";
    // Left as two entries, this barcode would tie with itself at distance 1, and reads that should
    // be corrected would be dropped.
    text += wl[7] + "\n";  // duplicates collapse
    const std::string path = whitelist(text);

    // Set up alone and on a pool whose parts cut the file at other lines.
    thread_coop pool;
    pool.setRunning(true);
    pool.start(5);
    for (const char* settings : {"", ",ecc_dangling=0", ",ecc_lev_dist=1", ",ecc_lev_dist=3,ecc_dangling=0",
                                 ",ecc_lev_dist=3", ",ecc_lev_dist=0"})
    for (thread_coop* setUp : {(thread_coop*)nullptr, &pool}) {
        std::unique_ptr<ReadFilter> f = make("whitelist=" + path + settings, setUp);
        ASSERT_TRUE(f);
        CorrectBarcode& cb = static_cast<CorrectBarcodeReadTransform*>(f.get())->corrector();
        // An index is expected when the barcodes share one length and errors are to be corrected.
        // The N barcodes of round 1 do not prevent it.
        EXPECT_EQ(cb.indexed(), !mixed && cb.eccLevDist > 0) << settings;
        EditDistanceCalc calc;
        // The reference calculation copies the corrector's own limits, so a difference can only
        // come from how the list is searched.
        calc.compositionBound = cb.eccDist;
        calc.maxDistance = cb.eccLevDist;
        calc.dangling = cb.eccDangling;
        calc.checkComposition = 1;
        std::vector<std::vector<std::string>> reads;
        std::string want;
        int64_t buckets[16] = {};
        for (int n = 0; n < 400; ++n) {
            std::string raw = wl[rng() % wl.size()];
            // Joining halves of two barcodes gives reads that usually lie far from the whole list,
            // which fills the buckets above the correction limit.
            if (n % 50 == 0) raw = wl[rng() % wl.size()].substr(0, 6) + wl[rng() % wl.size()].substr(6);
            // A base past the end, or one short: dangling ends forgive them.
            if (n % 50 == 1) raw += letters[rng() % 4];
            if (n % 50 == 2) raw.pop_back();
            const int errors = rng() % 4;
            for (int e = 0; e < errors; ++e) {
                const int kind = rng() % 3;
                const size_t at = rng() % raw.size();
                if (kind == 0) raw[at] = letters[rng() % 4];
                else if (kind == 1) raw.insert(raw.begin() + at, letters[rng() % 4]);
                else if (raw.size() > 1) raw.erase(raw.begin() + at);
            }
            reads.push_back({"CR=" + raw});
            // The whole list, in order.
            int best = INT_MAX, ties = 0;
            std::string cand;
            for (const std::string& w : wl) {
                const int d = calc.distance(w.data(), (int)w.size(), raw.data(), (int)raw.size());
                if (d < best) {
                    best = d;
                    ties = 1;
                    cand = w;
                } else if (d == best) {
                    ++ties;
                }
            }
            // The distance can be INT_MAX when lengths differ in Hamming mode, so it is capped to
            // the last of the 16 buckets.
            ++buckets[std::min(best, 15)];
            // Distance 0 is accepted even on a tie, which forgiven dangling ends make possible,
            // and the first barcode in sorted order then wins. From distance 1 up to the limit the
            // match must be unique: best 1 with two ties is a drop.
            want += best == 0 || (best <= cb.eccLevDist && ties == 1) ? "CB=" + cand + " " : "drop ";
        }
        want += "| ed\tcounts\n";
        for (int k = 0; k < 16; ++k)
            if (buckets[k]) want += std::to_string(k) + "\t" + std::to_string(buckets[k]) + "\n";
        EXPECT_EQ(runReads(f.get(), reads), want) << settings << " round " << round << " pool " << !!setUp;
    }
    pool.setRunning(false);
    pool.stop();
    }
}

} // namespace
