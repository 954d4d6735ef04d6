/*
 * Exercises the amplicon primer trimmer from table loading to the final report, against a small
 * random reference written to a temporary directory for each test. The usual path writes a panel
 * file, creates a filter from a settings string, sets it up with the reference, clones it and
 * feeds the clone reads one by one. Bad options show up when the settings are parsed, while table
 * and reference errors show up at set-up, so messages are captured around the matching stage. The
 * panel file name is reused, so one table must be loaded before the next is written.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadsTestUtil.h"
#include "readdata/filters/AmpliconTable.h"
#include "readdata/filters/ReadFilterRegistry.h"
#include "readdata/filters/TrimPrimer.h"
#include "readdata/filters/TrimPrimerTestUtil.h"

using namespace readstest;
using namespace testutil;
using namespace trimtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// chr1 of 2,000 and chr2 of 1,000 random bases.
struct TrimFixture : public ::testing::Test {
    // Declared first and therefore destroyed last, after ref, which was opened on a file inside
    // this directory.
    TempDir dir{"trimprimer"};
    std::unique_ptr<FAHandle> ref;
    // Reads made by read() point at this vector, so it has to outlive them.
    std::vector<Contig> contigs;

    void SetUp() override {
        // The seed is fixed, so the bases are the same on every run.
        std::mt19937 rng(5);
        std::string fa;
        for (auto [name, len] : {std::pair<const char*, int>{"chr1", 2000}, {"chr2", 1000}}) {
            fa += std::string(">") + name + "\n";
            for (int i = 0; i < len; ++i) {
                fa += "ACGT"[rng() % 4];
                // Lines hold 60 bases. Neither length is a multiple of 60 (2000 leaves 20 over,
                // 1000 leaves 40), so the newline added after the loop ends a partial line and
                // leaves no blank one.
                if (i % 60 == 59) fa += "\n";
            }
            fa += "\n";
        }
        writeFile(dir / "ref.fa", fa);
        // The index is built before the handle is opened on the FASTA.
        peer("samtools faidx " + shellQuote(dir / "ref.fa"), true);
        ref.reset(new FAHandle((dir / "ref.fa").c_str()));
        static const char* names[] = {"chr1", "chr2"};
        // The order and lengths repeat those in the FASTA, so that tid 0 is chr1 and tid 1 is chr2
        // for the test reads.
        contigs = {{names[0], 0, 2000}, {names[1], 0, 1000}};
    }

    // Each call overwrites the same panel.txt. The trimmer reads the table in init(), not in
    // parse(), so a filter must be set up before the next call replaces its table.
    std::string table(const std::string& text) {
        writeFile(dir / "panel.txt", text);
        return dir / "panel.txt";
    }

    // The standard panel: 0 chr1 [100,300) insert [120,280); 1 chr1 [500,700)
    // insert [520,680); 2 chr1 [502,698) insert [524,676); 3 chr2 [100,300).
    std::string panel() {
        // Amplicons 1 and 2 differ by only two bases at either end. A fragment [501,699) is one
        // base away from both at each end, which makes a tie, while [502,698) fits amplicon 2
        // exactly and is two bases off amplicon 1 at each end.
        return table("chr1\t100\t300\ta\tb\tc\t120\t280\n"
                     "chr1\t500\t700\ta\tb\tc\t520\t680\n"
                     "chr1\t502\t698\ta\tb\tc\t524\t676\n"
                     "chr2\t100\t300\ta\tb\tc\t120\t280\n");
    }

    // A filter from settings (advanced_match=0 added), set up; null when
    // creation or set-up fails.
    std::unique_ptr<ReadFilter> make(const std::string& settings, bool addAdvanced = true) {
        // Left at its default, advanced_match asks for the aligner that this binary lacks and
        // init() fails, so it is switched off here.
        std::string s = settings + (addAdvanced ? ",advanced_match=0" : "");
        std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make("TrimPrimerReadTransform", nullptr, s.c_str()));
        if (!f || !f->init(nullptr, ref.get(), nullptr)) return nullptr;
        return f;
    }

    // Attaches the fixture's contig list to the read, which makeRead() alone is not relied on to
    // do.
    std::unique_ptr<BAMRead> read(const RecSpec& s) {
        std::unique_ptr<BAMRead> r = makeRead(s);
        r->contigs = &contigs;
        return r;
    }
};

std::string cigarOf(const Read* r) { return r->getCigarString(); }

// Loads each text into a fresh table and compares the complete standard error, so an extra or
// missing message fails as well as a wrong one. The rows show that runs of spaces may separate
// fields but a doubled tab may not, that one line can yield several messages, and that line
// numbers count comment lines too.
TEST_F(TrimFixture, TableLines) {
    struct Case {
        const char* text;
        bool ok;
        const char* messages;  // expected standard error
        int count;
    } cases[] = {
        {"# header\nbrowser position chr1\ntrack name=x\n\n   \n", true, "", 0},
        {"chr1   100   300 a  b   c    120    280\n", true, "", 1},
        {"  chr1\t100\t300\ta\tb\tc\t120\t280  \r\n", true, "", 1},
        {"chr1\t100\t\t300\ta\tb\tc\t120\t280\n", false, "Failed to parse line 1\n", 0},
        {"chr1\t100\t300\ta\tb\tc\t120\n", false, "Failed to parse line 1\n", 0},
        {"chr1\t100 \t300\ta\tb\tc\t120\t280\n", false, "Failed to parse line 1\n", 0},
        {"chr1\t100\t100\ta\tb\tc\t100\t100\n", true, "", 1},
        {"#c\nchr1\t100\t300\ta\tb\tc\t90\t310\n", false,
         "insert start < PCR start at line 2\nPCR end < insert end at line 2\n", 0},
        {"chr1\tx\t300\ta\tb\tc\t120\t-1\n", false,
         "Invalid PCR start value x at line 1\nInvalid insert end value -1 at line 1\n"
         "PCR end < insert end at line 1\n", 0},  // -1 is out of range and taken as the maximum
        {"chr1\t300\t100\ta\tb\tc\t120\t280\n", false,
         "PCR start > PCR end at line 1\ninsert start < PCR start at line 1\nPCR end < insert end at line 1\n", 0},
        {"chr1\t100\t300\ta\tb\tc\t120\t280\nchr1\t100\t300\ta\tb\tc\t130\t270\nchr2\t100\t300\ta\tb\tc\t120\t280\n",
         false, "Duplictated amplicon at line 2\n", 0},
        {"chr1\t100\t300\ta\tb\tc\t120\t280\nchr2\t100\t300\ta\tb\tc\t120\t280\n", true, "", 2},
        {"chr1\t1\t2\nbad\nchr1\t100\t300\ta\tb\tc\t120\t280\n", false,
         "Failed to parse line 1\nFailed to parse line 2\n", 0},
    };
    for (const Case& c : cases) {
        AmpliconTable t;
        // Capturing starts right before the load and ends right after it, because gtest allows
        // only one stderr capture at a time.
        CaptureStderr();
        bool ok = t.load(table(c.text));
        EXPECT_EQ(GetCapturedStderr(), c.messages) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        // The count is compared only after a successful load; rows that fail simply carry 0.
        if (ok) {
            EXPECT_EQ((int)t.amplicons().size(), c.count) << c.text;
        }
    }
    // Twelve bad lines: ten messages, then reading stops.
    std::string bad;
    // Three fields where a line needs eight, so each of these lines fails to parse.
    for (int i = 0; i < 12; ++i) bad += "chr1 1 2\n";
    AmpliconTable t;
    CaptureStderr();
    EXPECT_FALSE(t.load(table(bad)));
    std::string err = GetCapturedStderr();
    EXPECT_EQ(lines(err).size(), 10u) << err;
    EXPECT_NE(err.find("line 10\n"), std::string::npos);
    // Ids in file order, also for shared positions; both index entries.
    ASSERT_TRUE(t.load(panel()));
    // This object has just failed a load, so a size of exactly four also shows that nothing from
    // the failed attempt was left in it.
    ASSERT_EQ(t.amplicons().size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.amplicons()[i].id, i);
    ASSERT_NE(t.positions("chr1"), nullptr);
    // Three amplicons lie on chr1 and each is entered once for its start and once for its end,
    // which makes 6.
    EXPECT_EQ(t.positions("chr1")->size(), 6u);
    // A contig with no amplicon gives null rather than an empty list, so callers must test the
    // pointer.
    EXPECT_EQ(t.positions("chr3"), nullptr);
    CaptureStderr();
    EXPECT_FALSE(t.load(dir / "missing.txt"));
    // Only the beginning of the system's error text is matched.
    EXPECT_NE(GetCapturedStderr().find("Failed to open file " + (dir / "missing.txt") + ": No such file"),
              std::string::npos);
}

// Tables that are well formed line by line but do not fit the reference. parse() accepts them all
// because it does not compare them with the contigs; init() is where they are refused.
TEST_F(TrimFixture, SetUpAgainstTheReference) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"chr1\t100\t300\ta\tb\tc\t120\t280\nchrX\t1\t5\ta\tb\tc\t2\t3\nchrY\t1\t5\ta\tb\tc\t2\t3\n",
         "T: contig chrX in the amplicon table don't match the reference\n"},
        // A bad line must not make us fetch gigabytes of reference.
        {"chr1\t100\t300\ta\tb\tc\t120\t280\nchr2\t900\t4000000000\ta\tb\tc\t950\t960\n",
         "T: amplicon at line 2 ends at 4000000000, past the end of contig chr2 (1000 bases)\n"},
        {"chr1\t1990\t2001\ta\tb\tc\t1995\t1996\n",
         "T: amplicon at line 1 ends at 2001, past the end of contig chr1 (2000 bases)\n"},
    };
    // The first row has two unknown contigs, chrX and chrY, yet expects one message, so set-up
    // stops at the first. The second row ends at 4000000000, which a signed 32-bit integer cannot
    // hold, and the message must still print it in full.
    for (const Case& c : cases) {
        TrimPrimer t("T");
        ASSERT_TRUE(t.parse(("advanced_match=0,calc_stat=0,amplicon_table=" + table(c.text)).c_str()));
        CaptureStderr();
        EXPECT_FALSE(t.init(ref.get()));
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    // The boundary case: ends are exclusive, so [0,1000) on the 1000 bases of chr2 is accepted,
    // whereas 2001 on the 2000 bases of chr1 was refused above by a single base.
    TrimPrimer t("T");
    ASSERT_TRUE(t.parse(("advanced_match=0,calc_stat=0,amplicon_table=" + table("chr2\t0\t1000\ta\tb\tc\t1\t2\n")).c_str()));
    EXPECT_TRUE(t.init(ref.get()));
    TrimPrimer noRef("T");
    ASSERT_TRUE(noRef.parse(("advanced_match=0,amplicon_table=" + panel()).c_str()));
    CaptureStderr();
    EXPECT_FALSE(noRef.init(nullptr));
    EXPECT_EQ(GetCapturedStderr(), "T: requires reference\n");
    // A table that does not load names itself after the line messages.
    TrimPrimer bad("T");
    // Parsing succeeds although the table holds only "x", since the file's content is not looked
    // at until init().
    ASSERT_TRUE(bad.parse(("advanced_match=0,amplicon_table=" + table("x\n")).c_str()));
    CaptureStderr();
    EXPECT_FALSE(bad.init(ref.get()));
    EXPECT_EQ(GetCapturedStderr(), "Failed to parse line 1\nT: failed to load amplicon_table " + (dir / "panel.txt") + "\n");
}

// This binary has no aligner (the algo layer hands it in): the rescue is
// refused at set-up rather than silently skipped.
TEST_F(TrimFixture, SoftClipRescueIsRefusedWithoutAnAligner) {
    // Covers the default, the lowest value that turns the rescue on, and the top of the accepted
    // range. The builder is called directly because make() would append advanced_match=0.
    for (const char* extra : {"", ",advanced_match=1", ",advanced_match=9"}) {
        std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make(
            "TrimPrimerReadTransform", "T", ("amplicon_table=" + panel() + extra).c_str()));
        // Creation has to succeed here, so that the refusal is known to come from init().
        ASSERT_TRUE(f);
        CaptureStderr();
        EXPECT_FALSE(f->init(nullptr, ref.get(), nullptr));
        EXPECT_NE(GetCapturedStderr().find("T: advanced_match (soft-clip rescue of primers) needs the Smith-Waterman "
                                           "aligner, which this program lacks; set advanced_match=0\n"),
                  std::string::npos);
    }
}

// Each row adds one setting to a working panel and expects either a filter with no output or no
// filter and one exact message. init() is not called on them, so these checks need neither the
// reference nor the aligner.
TEST_F(TrimFixture, Options) {
    const std::string p = "amplicon_table=" + panel();
    // Gives the metrics path check a file with known content, so that truncation would be noticed
    // afterwards.
    writeFile(dir / "existing.txt", "keep me\n");
    struct Case {
        std::string settings;
        bool ok;
        std::string message;
    } cases[] = {
        {p, true, ""},
        {p + ",align_tol=200", false, "T: align_tol val 200 is out of range [0, 100]\n"},
        {p + ",align_tol=x", false, "T: Invalid align_tol value x\n"},
        {p + ",trim_base_qual=256", false, "T: trim_base_qual val 256 is out of range [0, 255]\n"},
        {p + ",match_mode=2", false, "T: match_mode val 2 is out of range [0, 1]\n"},
        {p + ",trim_mode=-1", false, "T: trim_mode val -1 is out of range [0, 1]\n"},
        {p + ",discard_unmatched=3", false, "T: discard_unmatched val 3 is out of range [0, 1]\n"},
        {p + ",advanced_match=10", false, "T: advanced_match val 10 is out of range [0, 9]\n"},
        {p + ",calc_stat=5", false, "T: calc_stat val 5 is out of range [0, 1]\n"},
        {p + ",amplicon_tag=ZAB", false, "Invalid amplicon_tag 'ZAB': 2 bytes exact\n"},
        {p + ",amplicon_tag=XA", true, ""},
        {p + ",clip=medium", false, "T: Unknown clip value medium\n"},
        {p + ",clip=hard", true, ""},
        {p + ",colour=red", false, "T: Unknown option colour\n"},
        {"clip=soft", false, "T: requires amplicon_table\n"},
        {p + ",metrics=" + (dir / "no/such/dir/m.txt"), false,
         "Failed to open file " + (dir / "no/such/dir/m.txt") + ": No such file or directory\n"},
        {p + ",metrics=" + dir.path, false, "Failed to open file " + dir.path + ": Is a directory\n"},
        {p + ",metrics=" + (dir / "existing.txt"), true, ""},
        {p + ",metrics=" + (dir / "new.txt"), true, ""},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        // The name T is the prefix of the trimmer's own messages. The messages for amplicon_tag
        // and for opening the metrics file come without it.
        std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make("TrimPrimerReadTransform", "T", c.settings.c_str()));
        EXPECT_EQ(GetCapturedStderr(), c.message) << c.settings;
        EXPECT_EQ((bool)f, c.ok) << c.settings;
    }
    // Testing the metrics path neither truncates nor creates nor removes.
    EXPECT_EQ(readFile(dir / "existing.txt"), "keep me\n");
    // The settings with new.txt were accepted above, so the path was found usable and yet no file
    // remains.
    EXPECT_FALSE(std::filesystem::exists(dir / "new.txt"));
    // Metrics turn statistics on.
    TrimPrimer t("T");
    // An explicit calc_stat=0 comes first in the string, and asking for metrics still has to
    // override it.
    ASSERT_TRUE(t.parse((p + ",calc_stat=0,metrics=" + (dir / "m.txt")).c_str()));
    EXPECT_EQ(t.calc_stat, 1);
    // Null settings parse successfully, although a settings string without amplicon_table is
    // refused.
    EXPECT_TRUE(TrimPrimer("T").parse(nullptr));
}

// Runs one read per row through a clone of a freshly set-up filter and compares the outcome as
// text. There are three possible outcomes: null for a dropped read, the input pointer itself for
// an untouched one, and a new read when trimming took place.
TEST_F(TrimFixture, MatchingAndTrimming) {
    struct Case {
        const char* what;
        std::string settings;
        RecSpec spec;
        // In the pattern, ZA stands for the amplicon id in the tag, and the qualities are "-" in
        // rows that set clip.
        const char* want;  // "drop", "same" (unchanged input), or "CIGAR pos quals-pattern ZA"
    };
    const std::string p = "amplicon_table=" + panel();
    // Leaves the flag at the RecSpec default, with no mate fields set; such a read is matched by
    // its own span, so 200M at 100 covers [100,300) and fits amplicon 0 at both ends.
    auto unpaired = [](int pos, const char* cigar) {
        RecSpec s;
        s.pos = pos;
        s.cigar = cigar;
        return s;
    };
    // A paired read whose mate has no position, so only the end seen by this read can be matched
    // unless the read itself reaches the other one.
    auto mateUnmapped = [](int pos, const char* cigar) {
        RecSpec s;
        s.pos = pos;
        s.cigar = cigar;
        s.flag = BAM_FPAIRED | BAM_FMUNMAP;
        return s;
    };
    // Apart from one flag bit this is the read of the first matching row, so a drop can only be
    // due to that bit.
    RecSpec secondary = pairRead(100, "50M", false, 250, 200);
    secondary.flag |= BAM_FSECONDARY;
    RecSpec supplementary = pairRead(100, "50M", false, 250, 200);
    supplementary.flag |= BAM_FSUPPLEMENTARY;
    RecSpec unmapped = unpaired(100, "50M");
    unmapped.flag = BAM_FUNMAP;
    // Only the mate's contig is changed, so the read still starts on amplicon 0 but the far end
    // can no longer be taken from the pair.
    RecSpec otherContig = pairRead(100, "50M", false, 250, 200);
    otherContig.mtid = 1;
    // Primer lengths are counted on the reference and then turned into read bases. For 10M5D40M at
    // 100 the insert starts at 120: 10 bases reach 110, the deletion reaches 115 and 5 more reach
    // 120, giving 15S35M. For 10M3I37M it takes 10 + 3 + 10 bases, giving 23S27M. For 5S45M at 105
    // the soft clip is laid back to 100, so its 5 bases plus 15 aligned ones make 20S30M.
    std::vector<Case> cases = {
        {"forward mate, low_bq", p, pairRead(100, "50M", false, 250, 200), "50M 100 0:20,1:30 0"},
        {"reverse mate, low_bq", p, pairRead(250, "50M", true, 100, -200), "50M 250 1:30,0:20 0"},
        {"soft", p + ",clip=soft", pairRead(100, "50M", false, 250, 200), "20S30M 120 - 0"},
        {"hard", p + ",clip=hard", pairRead(100, "50M", false, 250, 200), "20H30M 120 - 0"},
        {"reverse soft", p + ",clip=soft", pairRead(250, "50M", true, 100, -200), "30M20S 250 - 0"},
        {"tolerance 5", p, pairRead(105, "50M", false, 250, 195), "50M 105 0:15,1:35 0"},
        {"tolerance 6", p, pairRead(106, "50M", false, 250, 194), "drop"},
        {"tolerance 6 kept", p + ",discard_unmatched=0", pairRead(106, "50M", false, 250, 194), "same"},
        {"align_tol 6", p + ",align_tol=6", pairRead(106, "50M", false, 250, 194), "50M 106 0:14,1:36 0"},
        {"existing soft clip laid on the reference", p + ",clip=soft", pairRead(105, "5S45M", false, 250, 195),
         "20S30M 120 - 0"},
        {"deletion in the primer", p + ",clip=soft", pairRead(100, "10M5D40M", false, 250, 200), "15S35M 120 - 0"},
        {"insertion in the primer", p + ",clip=soft", pairRead(100, "10M3I37M", false, 250, 200), "23S27M 120 - 0"},
        {"tie: first in index order", p + ",clip=soft", pairRead(501, "60M", false, 639, 198), "19S41M 520 - 1"},
        {"nearer one wins", p + ",clip=soft", pairRead(502, "60M", false, 639, 196), "22S38M 524 - 2"},
        {"unpaired own span", p + ",clip=soft", unpaired(100, "200M"), "20S160M20S 120 - 0"},
        {"mate unmapped, default", p, mateUnmapped(100, "50M"), "drop"},
        {"mate unmapped, match_mode 0", p + ",match_mode=0,clip=soft", mateUnmapped(100, "200M"),
         "20S160M20S 120 - 0"},
        {"trim_mode 0 trims the matched side", p + ",match_mode=0,trim_mode=0,clip=soft", mateUnmapped(100, "200M"),
         "20S180M 120 - 0"},
        {"match_mode 0, hard, read inside the primer", p + ",match_mode=0,clip=hard", mateUnmapped(100, "10M"),
         "* 100 - 0"},
        {"match_mode 0, soft, read inside the primer", p + ",match_mode=0,clip=soft", mateUnmapped(100, "10M"),
         "* 100 - 0"},
        {"mate on another contig", p, otherContig, "drop"},
        {"mate on another contig, match_mode 0", p + ",match_mode=0,clip=soft", otherContig, "20S30M 120 - 0"},
        {"no amplicon on the contig", p, [] { RecSpec s = pairRead(100, "50M", false, 250, 200); s.tid = 1; s.mtid = 1; s.pos = 600; s.mpos = 700; return s; }(), "drop"},
        {"chr2", p + ",clip=soft", [] { RecSpec s = pairRead(100, "50M", false, 250, 200); s.tid = 1; s.mtid = 1; return s; }(), "20S30M 120 - 3"},
        {"secondary", p, secondary, "drop"},
        {"supplementary", p, supplementary, "drop"},
        {"unmapped", p, unmapped, "drop"},
        {"secondary kept", p + ",discard_unmatched=0", secondary, "same"},
        {"unmapped kept", p + ",discard_unmatched=0", unmapped, "same"},
        {"other tag", p + ",amplicon_tag=XA", pairRead(100, "50M", false, 250, 200), "50M 100 0:20,1:30 0"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = make(c.settings);
        ASSERT_TRUE(f) << c.what;
        // The clone does the filtering, so each row also shows that the settings and the loaded
        // table carry over to it.
        std::unique_ptr<ReadFilter> clone(f->clone(ref.get()));
        std::unique_ptr<BAMRead> in = read(c.spec);
        // Saved before filtering to prove later that trimming worked on a copy.
        const std::string before = in->getCigarString();
        Read* out = clone->filter(in.get());
        const std::string want = c.want;
        if (want == "drop") {
            EXPECT_EQ(out, nullptr) << c.what;
            continue;
        }
        // The returned pointer is the input, already owned by in, so it must not be wrapped or
        // deleted again.
        if (want == "same") {
            EXPECT_EQ(out, in.get()) << c.what;
            continue;
        }
        ASSERT_NE(out, nullptr) << c.what;
        ASSERT_NE(out, in.get()) << c.what;
        // Ownership is taken only after out is known to differ from the input; otherwise both
        // smart pointers would delete the same read.
        std::unique_ptr<Read> owned(out);
        EXPECT_EQ(in->getCigarString(), before) << "input untouched: " << c.what;
        const std::string tagName = c.settings.find("amplicon_tag=XA") != std::string::npos ? "XA" : "ZA";
        // A read clipped away completely has no CIGAR operations left, which is written as "*", as
        // in SAM.
        std::string cig = out->ncigar ? cigarOf(out) : "*";
        std::string q = "-";
        // Without a clip setting the primer bases stay aligned and only have their qualities set
        // to zero, so this is the mode in which the quality runs carry the result.
        if (c.settings.find("clip=") == std::string::npos) q = quals(out);
        EXPECT_EQ(cig + " " + std::to_string(out->pos) + " " + q + " " + tagZ(out, tagName.c_str()), want) << c.what;
        EXPECT_EQ(bam1_validate(out->bam), 0) << c.what;
        // The 10M read at 100 ends at 110, before the insert begins at 120, so nothing aligned is
        // left. It becomes unmapped but keeps its position and all its bases, even with clip=hard.
        if (want[0] == '*') {
            EXPECT_TRUE(out->flag & BAM_FUNMAP) << c.what;
            EXPECT_EQ(out->len, in->len) << c.what;
        }
        // Mate fields stay as they were.
        EXPECT_EQ(out->mpos, in->mpos);
        // The template length stays as it was even when trimming moves the read's own position.
        EXPECT_EQ(out->isize, in->isize);
    }
}

// A read that already carries the tag keeps its value, yet is still matched and trimmed: amplicon
// 0 would have written "0", but "99" survives while the CIGAR becomes 20S30M.
TEST_F(TrimFixture, ExistingAmpliconTagIsKept) {
    std::unique_ptr<ReadFilter> f = make("clip=soft,amplicon_table=" + panel());
    ASSERT_TRUE(f);
    BamPtr b = makeRecord(pairRead(100, "50M", false, 250, 200));
    // The length 3 counts the two digits and the closing NUL. The tag has to be added before the
    // read is built from the record, which is why read() is not used here.
    bam1_aux_append(b.get(), "ZA", 'Z', 3, "99");
    BAMRead in(b.get(), nullptr, 0);
    in.contigs = &contigs;
    std::unique_ptr<Read> out(f->filter(&in));
    ASSERT_TRUE(out);
    EXPECT_EQ(tagZ(out.get(), "ZA"), "99");
    EXPECT_EQ(cigarOf(out.get()), "20S30M");
}

// Seven reads go through two clones, and the report of the original filter must hold the sum of
// both. The matched and unmatched totals are not meant to add up to seven, because a read matched
// at one end only is counted as a match for its amplicon and as unmatched too.
TEST_F(TrimFixture, StatisticsAndReport) {
    const std::string metrics = dir / "amp.txt";
    std::unique_ptr<ReadFilter> f = make("metrics=" + metrics + ",amplicon_table=" + panel());
    ASSERT_TRUE(f);
    {
        // Two workers.
        std::unique_ptr<ReadFilter> w1(f->clone(ref.get())), w2(f->clone(ref.get()));
        // Frees the result only when it is a new read; when it is the input, the smart pointer
        // already owns it.
        auto feed = [&](ReadFilter* w, RecSpec s) {
            std::unique_ptr<BAMRead> in = read(s);
            Read* out = w->filter(in.get());
            if (out && out != in.get()) delete out;
        };
        feed(w1.get(), pairRead(100, "50M", false, 250, 200));  // amp 0 both
        feed(w2.get(), pairRead(250, "50M", true, 100, -200));  // amp 0 both
        // Cross-match: mates at amp 0's start and amp 1's end. Only the mate
        // whose own amplicon has the lower id counts it.
        feed(w1.get(), pairRead(100, "50M", false, 650, 600));
        feed(w2.get(), pairRead(650, "50M", true, 100, -600));
        // match_mode 1: one end only, counted, not trimmed.
        feed(w1.get(), [] { RecSpec s; s.pos = 100; s.cigar = "50M"; s.flag = BAM_FPAIRED | BAM_FMUNMAP; return s; }());
        RecSpec un;
        un.flag = BAM_FUNMAP;
        feed(w2.get(), un);
        // The fragment spans [1500,1650), far beyond the last amplicon end of 700 on chr1. It
        // counts as unmatched, but not as skipped as the unmapped read does.
        feed(w2.get(), pairRead(1500, "50M", false, 1600, 150));  // nothing near
    }
    CaptureStderr();
    // Both workers went out of scope at the end of the block, so their counts must have reached
    // this filter before the report is made.
    f->finish();
    // Two reads match both ends, two match a start (the one with the unmapped mate and the first
    // of the cross-matched pair) and one matches an end, giving 5. Unmatched holds those last
    // three, the unmapped read and the distant one, also 5.
    const std::string summary =
        "Amplicon stat:\ntotal_matched : 5\nmatch_start : 2\nmatch_end : 1\nmatch_both_ends : 2\n"
        "unmatched : 5\nskipped : 1\ncross_matched : 1\n";
    EXPECT_EQ(GetCapturedStderr(), summary);
    const std::string rule = std::string(67, '-') + "\n";
    // The file repeats the standard error summary and adds a table per amplicon. Starts are
    // printed 1-based and ends unchanged, so [100,300) appears as 101 300.
    EXPECT_EQ(readFile(metrics),
              summary + rule +
                  "id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n"
                  "0 4 2 0 2 chr1 101 300 121 280\n"
                  "1 1 0 1 0 chr1 501 700 521 680\n"
                  "2 0 0 0 0 chr1 503 698 525 676\n"
                  "3 0 0 0 0 chr2 101 300 121 280\n" +
                  rule + "cross matched:\namp1 amp2 matches\n0 1 1\n");
    // Reported once only.
    CaptureStderr();
    // Destroying the filter after finish() must not print the report a second time.
    f.reset();
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Covers the report when statistics are off, when the panel has no amplicons, and when the file
// cannot be opened at the end.
TEST_F(TrimFixture, ReportSwitches) {
    // calc_stat 0 without metrics: nothing at all.
    std::unique_ptr<ReadFilter> quiet = make("calc_stat=0,amplicon_table=" + panel());
    ASSERT_TRUE(quiet);
    CaptureStderr();
    // Neither finish() nor the destructor may print, so both run within one capture.
    quiet->finish();
    quiet.reset();
    EXPECT_EQ(GetCapturedStderr(), "");
    // An empty panel: zeros and an empty table.
    std::unique_ptr<ReadFilter> empty = make("metrics=" + (dir / "e.txt") + ",amplicon_table=" + table("# none\n"));
    ASSERT_TRUE(empty);
    {
        std::unique_ptr<ReadFilter> w(empty->clone(ref.get()));
        std::unique_ptr<BAMRead> in = read(pairRead(100, "50M", false, 250, 200));
        // With an empty panel nothing can match, so the read is dropped and counted as unmatched.
        EXPECT_EQ(w->filter(in.get()), nullptr);
    }
    CaptureStderr();
    empty->finish();
    GetCapturedStderr();
    EXPECT_NE(readFile(dir / "e.txt").find("unmatched : 1\n"), std::string::npos);
    // The rule follows the column header directly, which shows that the table has no rows.
    EXPECT_NE(readFile(dir / "e.txt").find("insert_end\n" + std::string(67, '-')), std::string::npos);
    // A metrics path that cannot be written at the end fails finish.
    const std::string sub = dir / "gone";
    std::filesystem::create_directory(sub);
    // The directory must still exist here, because the metrics path is tested while the settings
    // are parsed and a missing directory would fail creation.
    std::unique_ptr<ReadFilter> late = make("metrics=" + sub + "/m.txt,amplicon_table=" + panel());
    ASSERT_TRUE(late);
    // This call removes a directory only if it is empty, so it also relies on the path test having
    // left no file behind.
    std::filesystem::remove(sub);
    CaptureStderr();
    EXPECT_THROW(late->finish(), RuntimeError);
    // Ends the capture and discards the text; only the exception matters here.
    GetCapturedStderr();
}

} // namespace
