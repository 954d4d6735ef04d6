// QualCalFilter: settings, mapping read groups to tables, preparing and
// recalibrating records in their own buffers; and --qual_cal end to end on
// D1 against an independent re-computation, OQ round trips, picard, thread
// counts and the plot mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/QcalTestUtil.h"
#include "algo/qcal/QualCalFilter.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/filters/ReadFilterRegistry.h"

namespace {

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

// Exercises the quality recalibration filter at two levels. The first group of tests builds small
// tables and records in memory and calls the filter directly: make() parses the settings, init()
// ties the header's read groups to the loaded tables, and filter() rewrites a record. The second
// group runs the driver on D1, where each step reads files that an earlier one left in a shared
// directory. Loaded tables live in the QualCalTables singleton, so they outlast a filter, and the
// direct tests must reset it before loading a table again.
const std::string kData = QUANDREL_SHARED_DATA;
const std::string kFilterRef = kData + "/ref/ref.fa.gz";
const std::string kD1 = kData + "/D1/D1.bam";
const std::string kKnown = kData + "/D1/known_sites.vcf.gz";

// Builds the text of a minimal table with three rows per group in RecalTable0 and none in the two
// finer tables. Recalibrated values then depend on the group and event alone, which lets the tests
// predict them from a single row.
std::string tableFor(const std::vector<std::string>& groups) {
    std::string s = "#:QUANDREL_QCAL_TABLE.V1:5\n#:QUANDREL_QCAL_TABLE:2:0;\n#:QUANDREL_QCAL_TABLE:Arguments:\nt\n\n"
                    "#:QUANDREL_QCAL_TABLE:3:0\n#:QUANDREL_QCAL_TABLE:Quantized:\nt\n\n";
    // The section header states its row count, so it has to follow the rows written below: two
    // groups give 6.
    s += "#:QUANDREL_QCAL_TABLE:6:" + std::to_string(3 * groups.size()) + "\n#:QUANDREL_QCAL_TABLE:RecalTable0:\nt\n";
    for (const auto& g : groups)
        s += g + "\tM\t0\t30\t10000\t1000.00\n" + g + "\tI\t0\t45\t10000\t1.00\n" + g + "\tD\t0\t45\t10000\t10.00\n";
    s += "\n#:QUANDREL_QCAL_TABLE:6:0\n#:QUANDREL_QCAL_TABLE:RecalTable1:\nt\n\n"
         "#:QUANDREL_QCAL_TABLE:8:0\n#:QUANDREL_QCAL_TABLE:RecalTable2:\nt\n\n";
    return s;
}

using testutil::DriverRun;

DriverRun driver(const std::string& args, const std::string& dir) { return testutil::runDriver(args, dir); }

// Gives each test a header of four read groups that differ in platform, two table files, and
// helpers that build a filter or a record. The header is made from the open BAM handle, so both
// are members and live as long as the test.
class QualCalFilterTest : public testing::Test {
protected:
    // Clears the singleton first, because tables left by an earlier test would count as loaded and
    // could clash with the ones made here.
    void SetUp() override {
        QualCalTables::instance().reset();
        // The groups cover four platform cases: g1 has a longer name starting with illumina, g2
        // the plain name, g3 no PL at all and g4 an unknown one. Tests address them by position,
        // so group(0) is g1 and the order of these lines matters.
        writeFile(dir / "a.sam", "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g1\tPL:illumina-x\n@RG\tID:g2\tPL:ILLUMINA\n"
                                 "@RG\tID:g3\n@RG\tID:g4\tPL:WEIRD\n");
        int st = 0;
        testutil::run("samtools view --no-PG -b -o " + (dir / "a.bam") + " " + (dir / "a.sam") + " 2>&1", &st);
        ASSERT_EQ(0, st);
        bam.reset(BAMHandle::create((dir / "a.bam").c_str(), nullptr, 0));
        ASSERT_TRUE(bam);
        header.reset(new ReadFileHeader({bam.get()}, nullptr, 0));
        // Both tables hold g1, so loading the two together is a conflict, while either one alone
        // is usable. g4 is listed in t1 to show that a row in a table is not enough when the
        // platform is unknown.
        writeFile(dir / "t1.table", tableFor({"g1", "g4"}));
        writeFile(dir / "t2.table", tableFor({"g2", "g1"}));
    }
    void TearDown() override { QualCalTables::instance().reset(); }

    // make() with stderr captured; null when refused.
    ReadFilter* make(const std::string& settings, std::string* err = nullptr, std::string* thrown = nullptr) {
        testing::internal::CaptureStderr();
        ReadFilter* f = nullptr;
        try {
            f = ReadFilterBuilder::make("QualCalFilter", nullptr, settings == "<none>" ? nullptr : settings.c_str());
        } catch (const Exception& e) {
            if (thrown) *thrown = e.what();
        }
        // Collected after the try block so that capturing ends on the throwing path too; a capture
        // left open would break the next one.
        const std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return f;
    }
    const ReadGroup* group(int i) const { return header->getReadGroups()[i]; }
    // A record of group i with the given tags (text values), 8 bases.
    std::unique_ptr<BAMRead> read(int i, const std::vector<std::pair<std::string, std::string>>& tags, int extra,
                                  int len = 8) {
        // The record is assembled on the stack, with its variable data on the heap; that buffer is
        // freed once the BAMRead has been constructed.
        bam1_t b;
        memset(&b, 0, sizeof b);
        // At most 10 bases are available here, so len must not exceed 10, or the sequence would be
        // shorter than the length passed on.
        const std::string seq = std::string("ACGTACGTAC").substr(0, len);
        std::vector<uint8_t> q(len, 30);
        // One low quality among the 30s shows which bases the filter leaves alone. Reads shorter
        // than two bases have no second entry to set.
        if (len > 1) q[1] = 4;
        // A CIGAR element keeps its length above the low four operation bits, and operation 0 is
        // M: 8 bases give 8 << 4 = 128, or 8M. A zero-length read passes an element count of 0
        // instead.
        const uint32_t cigar = (uint32_t)len << 4;
        bam1_build(&b, "r1", 2, 0, 0, 10, 10 + len, 60, len ? 1 : 0, &cigar, -1, -1, 0, len, seq.c_str(), q.data(), 0,
                   nullptr);
        // The length includes the terminating NUL that a Z tag stores, hence size() + 1.
        for (const auto& t : tags) bam1_aux_append(&b, t.first.c_str(), 'Z', (int)t.second.size() + 1, t.second.c_str());
        std::unique_ptr<BAMRead> r(new BAMRead(&b, group(i), extra));
        free(b.data);
        return r;
    }
    // Returns a marker for a missing tag, so that a tag holding an empty string can be told from
    // no tag; the zero-length read relies on this. The + 1 steps over the type byte in front of
    // the text.
    static std::string tag(const Read* r, const char* t) {
        const uint8_t* s = bam1_aux_get(r->bam, t);
        return s ? std::string((const char*)s + 1) : "<absent>";
    }
    static std::string quals(const Read* r) {
        std::string s;
        for (int i = 0; i < r->len; ++i) s += (char)(r->getQuals()[i] + 33);
        return s;
    }

    TempDir dir;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadFileHeader> header;
};

// Runs settings strings through make() and checks both the verdict and the message on stderr.
// Accepted settings can still carry a message, as the empty levels list does with its warning.
TEST_F(QualCalFilterTest, Settings) {
    const std::string t = "table=" + (dir / "t1.table");
    struct Case {
        std::string settings;
        bool ok;
        std::string message;
    } cases[] = {
        {"<none>", true, ""},
        {"", false, "QualCalFilter: missing param table\n"},
        {"use_oq=true", true, ""},
        {"use_oq=true,remove_oq=false", true, ""},
        {"remove_oq=false", false, "QualCalFilter: remove_oq should be used with use_oq=true\n"},
        {t + ",use_oq=true", false, "QualCalFilter: table and use_oq cannot be used together\n"},
        {t + ",levels=10/-1/30", false, "QualCalFilter: Negative level -1\n"},
        {t + ",levels=10/94", false, "QualCalFilter: Level above 93 94\n"},
        {t + ",levels=", true, "Warning: the static quantization level is 0!\n"},
        {t + ",min_qual=abc", false, "QualCalFilter: Invalid number min_qual val abc\n"},
        {t + ",prior=x", false, "QualCalFilter: Invalid number prior val x\n"},
        {t + ",prior=1e99", false, "QualCalFilter: Invalid number prior val 1e99\n"},
        {"min_qual=abc", false, "QualCalFilter: missing param table\n"},
        {t + ",indel=maybe", false, "QualCalFilter: Unknown indel val maybe\n"},
        {t + ",colour=red", false, "QualCalFilter: Unknown param colour\n"},
        {t + ",min_qual=7x,prior=25,rounding_down=true,keep_oq=true", true, ""},
    };
    for (const Case& c : cases) {
        // Many cases load the same table file, so the singleton is emptied before each one.
        QualCalTables::instance().reset();
        std::string err;
        std::unique_ptr<ReadFilter> f(make(c.settings, &err));
        EXPECT_EQ(c.ok, f != nullptr) << c.settings << "\n" << err;
        // An empty message means that stderr is not checked for this case, not that it must be
        // empty.
        if (!c.message.empty()) {
            EXPECT_NE(std::string::npos, err.find(c.message)) << c.settings << "\n" << err;
        }
        // Only the real filter knows these settings.
        if (f) {
            EXPECT_NE(nullptr, dynamic_cast<QualCalFilter*>(f.get()));
        }
    }
    QualCalTables::instance().reset();
    std::string err, thrown;
    EXPECT_EQ(nullptr, make("table=" + (dir / "missing.table"), &err, &thrown));
    // An unreadable table has to be reported on stderr with a null result; an empty text here
    // shows that no Exception came out of the builder.
    EXPECT_EQ("", thrown);
    EXPECT_NE(std::string::npos, err.find("Error: QualCal failed to load table file " + (dir / "missing.table") + "\n"))
        << err;
}

TEST_F(QualCalFilterTest, ReadGroupsToTables) {
    std::string err;
    std::unique_ptr<ReadFilter> a(make("table=" + (dir / "t1.table")));
    std::unique_ptr<ReadFilter> b(make("table=" + (dir / "t2.table")));
    ASSERT_TRUE(a && b);
    testing::internal::CaptureStderr();
    // Only a is initialised, yet it fails because of b's table: both were loaded into the
    // singleton by make(), and init() looks at them together. g1 is the group they share.
    EXPECT_FALSE(a->init(header.get(), nullptr, nullptr));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Error: read group g1 is in more than one QualCal tables\n")) << err;
    EXPECT_NE(std::string::npos, err.find("Error: Conflicting QualCal tables\n")) << err;

    QualCalTables::instance().reset();
    // After the reset only t1 is loaded again, so g1 now has a single source and init() succeeds,
    // with a warning for g4.
    a.reset(make("table=" + (dir / "t1.table") + ",keep_oq=true"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(a->init(header.get(), nullptr, nullptr));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("Warning: read group g4 has an unknown platform WEIRD, quality correction will not be applied\n"))
        << err;
    const QualCalTables& q = QualCalTables::instance();
    // g1 is found in the table and its platform is accepted. The pairs of -1 below mean no
    // correction, for different reasons: g2 is not in t1, g3 is neither in t1 nor has a platform,
    // and g4 is in t1 but its platform is unknown.
    EXPECT_EQ((std::pair<int, int>(0, 0)), q.entry(group(0)));
    EXPECT_EQ((std::pair<int, int>(-1, -1)), q.entry(group(1)));
    EXPECT_EQ((std::pair<int, int>(-1, -1)), q.entry(group(2)));  // no PL
    EXPECT_EQ((std::pair<int, int>(-1, -1)), q.entry(group(3)));
    // Room for BI, BD and OQ of an 8-base read; none for other groups.
    std::unique_ptr<BAMRead> r = read(0, {}, 0);
    // A text tag takes 2 bytes of name, 1 of type, the text and a NUL, so 8 bases need 2 + 1 + 8 +
    // 1 = 12 bytes, and three new tags need 36.
    EXPECT_EQ(36, a->extraSize(group(0), r->bam));
    EXPECT_EQ(0, a->extraSize(group(1), r->bam));
    std::unique_ptr<BAMRead> tagged = read(0, {{"BI", "NNNNNNNN"}, {"OQ", "IIIIIIII"}}, 0);
    // BI and OQ are already in the record and need no new room, which leaves the 12 bytes of BD.
    EXPECT_EQ(12, a->extraSize(group(0), tagged->bam));
}

TEST_F(QualCalFilterTest, RecordsInTheirOwnBuffers) {
    std::unique_ptr<ReadFilter> f(make("table=" + (dir / "t1.table") + ",keep_oq=true"));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->init(header.get(), nullptr, nullptr));
    // The clone is taken after init() and does the filtering, so it must carry over what init()
    // set up in the original.
    std::unique_ptr<ReadFilter> w(f->clone(nullptr));

    // With the room the read cache asks for, nothing is reallocated.
    std::unique_ptr<BAMRead> r = read(0, {}, 0);
    // The first record serves only to ask for the size; the record is then built again with that
    // much spare room.
    const int extra = w->extraSize(group(0), r->bam);
    r = read(0, {}, extra);
    const uint8_t* before = r->bam->data;
    const int cap = r->capacity();
    // The same pointer comes back because the record was changed in place, so r stays the owner
    // and the result must not be freed.
    ASSERT_EQ(r.get(), w->filter(r.get()));
    EXPECT_EQ(before, r->bam->data);
    EXPECT_EQ(cap, r->capacity());
    EXPECT_EQ("?%??????", tag(r.get(), "OQ"));  // the qualities before, 30 and 4
    // The expected letters come from the library's own estimator, fed with the numbers of g1's
    // table rows: reported 30 with 1000 errors for M, 45 with 1 error for I, both over 10000
    // observations. The test thus checks that the right row reaches the right string.
    const std::string m(1, (char)(bayesianEmpiricalQuality(10000, 93, 30, 1000) + 33));
    const std::string i(1, (char)(bayesianEmpiricalQuality(10000, 93, 45, 1) + 33));
    // The second base keeps its quality of 4 while the others take the recalibrated value.
    EXPECT_EQ(m + "%" + m + m + m + m + m + m, quals(r.get()));
    EXPECT_EQ(std::string(8, i[0]), tag(r.get(), "BI"));
    EXPECT_EQ(std::string(8, i[0]), std::string(r->getBI()));
    EXPECT_EQ("ACGTACGT", std::string(r->getBases(), 8));

    // Without room the record grows; an OQ already there stays.
    std::unique_ptr<BAMRead> o = read(0, {{"OQ", "55555555"}}, 0);
    // The record is updated through its own pointer even when its buffer has to grow, so the
    // return value is not needed here.
    w->filter(o.get());
    EXPECT_EQ("55555555", tag(o.get(), "OQ"));
    EXPECT_EQ("ACGTACGT", std::string(o->getBases(), 8));
    EXPECT_EQ(8u, tag(o.get(), "BD").size());

    // A BI one short is refused with the read's name, nothing changed.
    std::unique_ptr<BAMRead> s = read(0, {{"BI", "NNNNNNN"}}, 0);
    try {
        w->filter(s.get());
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ("Error: Read r1 has BI length not consistent with seq length\n", e.what());
    }
    // The length check has to come before any quality is written; otherwise a refused read would
    // be left half recalibrated.
    EXPECT_EQ("?%??????", quals(s.get()));

    // Zero-length read: empty BI/BD; other groups and reads without a group pass.
    std::unique_ptr<BAMRead> z = read(0, {}, 0, 0);
    w->filter(z.get());
    // Empty text, not the absent marker: the tags are written even for a read without bases.
    EXPECT_EQ("", tag(z.get(), "BI"));
    std::unique_ptr<BAMRead> g2 = read(1, {}, 0);
    w->filter(g2.get());
    EXPECT_EQ("<absent>", tag(g2.get(), "BI"));
    EXPECT_EQ("?%??????", quals(g2.get()));

    // A read that is not a record is replaced by a recalibrated record.
    Read plain;
    // A plain Read has no BAM record behind it, so its fields point at local arrays that must
    // outlive the filter call. Its qualities are raw numbers, without the offset of 33.
    plain.rg = group(0);
    plain.name = "p1";
    plain.bases = "ACGTACGT";
    const uint8_t pq[8] = {30, 30, 30, 30, 30, 30, 30, 30};
    plain.quals = pq;
    plain.len = 8;
    plain.pos = 10;
    plain.end = 18;
    const uint32_t cig = 8 << 4;
    plain.cigar = &cig;
    plain.ncigar = 1;
    // Unlike a BAMRead, which comes back as itself, this input yields a new object, and the caller
    // has to delete it.
    std::unique_ptr<Read> out(w->filter(&plain));
    ASSERT_NE(&plain, out.get());
    // All eight input qualities are 30 here, so no base is left out and the string has no '%' in
    // it.
    EXPECT_EQ(std::string(8, m[0]), quals(out.get()));
    EXPECT_EQ(std::string(8, '?'), tag(out.get(), "OQ"));
}

TEST_F(QualCalFilterTest, IndelOffAndUseOq) {
    std::unique_ptr<ReadFilter> f(make("table=" + (dir / "t1.table") + ",indel=false"));
    ASSERT_TRUE(f && f->init(header.get(), nullptr, nullptr));
    std::unique_ptr<BAMRead> r = read(0, {{"BD", "NNNNNNN"}}, 0);  // unchecked when indels are off
    f->filter(r.get());
    EXPECT_EQ("<absent>", tag(r.get(), "BI"));
    // The short BD tag survives as it was: with indels off the filter neither checks nor replaces
    // it, and it adds no BI.
    EXPECT_EQ("NNNNNNN", tag(r.get(), "BD"));

    // Each case gives the tags put in and the state expected afterwards. The second has no OQ to
    // restore, so its qualities stay, but its BI is removed all the same; the last two switch off
    // one kind of removal each.
    struct Case {
        std::string settings;
        std::vector<std::pair<std::string, std::string>> tags;
        std::string quals, oq, bi;
    } cases[] = {
        {"use_oq=true", {{"OQ", "55555555"}, {"BI", "NNNNNNNN"}, {"BD", "NNNNNNNN"}}, "55555555", "<absent>", "<absent>"},
        {"use_oq=true", {{"BI", "NNNNNNNN"}}, "?%??????", "<absent>", "<absent>"},
        {"use_oq=true,remove_oq=false", {{"OQ", "55555555"}}, "55555555", "55555555", "<absent>"},
        {"use_oq=true,remove_bi_bd=false", {{"OQ", "55555555"}, {"BI", "NNNNNNNN"}}, "55555555", "<absent>",
         "NNNNNNNN"},
    };
    for (const Case& c : cases) {
        QualCalTables::instance().reset();
        std::unique_ptr<ReadFilter> u(make(c.settings));
        ASSERT_TRUE(u && u->init(header.get(), nullptr, nullptr)) << c.settings;
        std::unique_ptr<BAMRead> x = read(2, c.tags, 0);  // any group, even one without PL
        u->filter(x.get());
        EXPECT_EQ(c.quals, quals(x.get())) << c.settings;
        EXPECT_EQ(c.oq, tag(x.get(), "OQ")) << c.settings;
        EXPECT_EQ(c.bi, tag(x.get(), "BI")) << c.settings;
    }
}

// The RecalTable1 "M" rows of at least 10,000 observations: the largest
// whole distance of EmpiricalQuality from QualityScore into *worst, and the
// observation-weighted mean distance (-1 without such rows).
double rt1Deviation(const std::string& table, int* worst) {
    bool inRt1 = false;
    double sum = 0, n = 0;
    for (const std::string& l : testutil::lines(table)) {
        // A section title switches the flag on or off, so rows of the other RecalTables are
        // skipped even if they have six fields.
        if (l.find(":RecalTable") != std::string::npos) inRt1 = l.find(":RecalTable1:") != std::string::npos;
        std::vector<std::string> f;
        size_t at = 0;
        for (size_t p; (p = l.find('\t', at)) != std::string::npos; at = p + 1) f.push_back(l.substr(at, p - at));
        f.push_back(l.substr(at));
        // The order of these tests matters: column titles fail the comparison with "M" before
        // std::stol could throw on their text. Fields 1, 3 and 4 are the reported quality, the
        // empirical quality and the observations.
        if (!inRt1 || f.size() != 6 || f[2] != "M" || std::stol(f[4]) < 10000) continue;
        const double dev = std::fabs(std::stod(f[3]) - std::stod(f[1]));
        *worst = std::max(*worst, (int)dev);
        // Weighting by observations keeps small bins from dominating. A distance of 2 over 10000
        // bases and one of 6 over 30000 give (20000 + 180000) / 40000 = 5.
        sum += dev * std::stod(f[4]);
        n += std::stod(f[4]);
    }
    return n > 0 ? sum / n : -1.0;
}

// --qual_cal end to end on D1: a table from QualCal, applied through the
// driver, checked against python3 re-computing every quality from the
// table's rows, restored through use_oq, validated by picard; the same bytes
// at 1, 2 and 8 threads; and the table made after recalibration.
class QualCalApplyTest : public testing::Test {
protected:
    // Makes the D1 table once for the whole suite. A failure is recorded in ok_ and its stderr
    // printed, and the test that needs d1.table asserts the flag before using it.
    static void SetUpTestSuite() {
        dir_ = new TempDir("qcalapply");
        DriverRun r = testutil::cachedDriverRun(
            "qcal-apply", "-t 8 -r " + kFilterRef + " -i " + kD1 + " --algo QualCal -k " + kKnown + " d1.table", dir_->path);
        ok_ = r.status == 0;
        if (!ok_) fprintf(stderr, "%s", r.err.c_str());
    }
    static void TearDownTestSuite() { delete dir_; }
    static TempDir* dir_;
    static bool ok_;
};
TempDir* QualCalApplyTest::dir_ = nullptr;
bool QualCalApplyTest::ok_ = false;

TEST_F(QualCalApplyTest, D1RecalibratedAsTheTableSays) {
    ASSERT_TRUE(ok_);
    const TempDir& d = *dir_;
    // The table loads back with its observations, and errors to 2 decimals.
    ReadQualCal raw(d / "d1.table", true);
    raw.init(false);
    int rows0 = 0;
    for (const std::string& l : testutil::lines(readFile(d / "d1.table"))) {
        // Picks the rows of RecalTable0 by their shape: there the event is the second field,
        // whereas RecalTable1 has a quality in that place. One row per event must remain, hence
        // the count of 3 below.
        if (l.rfind("D1.L1\t", 0) != 0) continue;
        std::vector<std::string> f;
        size_t at = 0;
        for (size_t p; (p = l.find('\t', at)) != std::string::npos; at = p + 1) f.push_back(l.substr(at, p - at));
        f.push_back(l.substr(at));
        if (f.size() != 6 || (f[1] != "M" && f[1] != "I" && f[1] != "D")) continue;
        const int ev = f[1] == "M" ? 0 : f[1] == "I" ? 1 : 2;
        char errors[64];
        // rawErrors() holds errors as a count of 1/2^24 parts, so 25165824 stands for 1.50. The
        // text is compared after rounding because the file keeps two decimals.
        snprintf(errors, sizeof errors, "%.2f", raw.rawErrors("D1.L1", ev) / 16777216.0);
        EXPECT_EQ(std::stol(f[4]), raw.rawObservations("D1.L1", ev)) << l;
        EXPECT_EQ(f[5], errors) << l;
        ++rows0;
    }
    EXPECT_EQ(3, rows0);
    std::string outs[3];
    const int threads[3] = {1, 2, 8};
    for (int k = 0; k < 3; ++k) {
        const std::string out = "t" + std::to_string(threads[k]) + ".bam";
        DriverRun r = driver("-t " + std::to_string(threads[k]) + " -r " + kFilterRef + " -i " + kD1 +
                                 " --read_filter QualCalFilter,table=d1.table,keep_oq=true --algo ReadWriter " + out,
                             d.path);
        ASSERT_EQ(0, r.status) << r.err;
        // Without -h, samtools view prints records and no header, so header lines that name the
        // differing command lines cannot upset the comparison.
        outs[k] = testutil::run("samtools view " + (d / out) + " | md5sum");
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);

    // Every QUAL, BI and BD against the table's rows; OQ against the input.
    int st = 0;
    const std::string check = testutil::run(
        "/usr/bin/python3 " + qcaltest::scriptsDir() + "/apply_reference.py " + (d / "d1.table") + " " + kD1 + " " +
            (d / "t8.bam") + " 2>&1",
        &st);
    EXPECT_EQ(0, st) << check;
    // The exit status alone would also accept a script that ended early without comparing
    // anything, so its closing report is required too.
    EXPECT_NE(std::string::npos, check.find("checked ")) << check;

    // use_oq restores the input records byte for byte.
    DriverRun back = driver("-t 4 -r " + kFilterRef + " -i t8.bam --read_filter QualCalFilter,use_oq=true --algo ReadWriter "
                            "back.bam",
                            d.path);
    ASSERT_EQ(0, back.status) << back.err;
    // Tags are part of this text, so equality means that the qualities are back and that the added
    // OQ, BI and BD are gone again.
    EXPECT_EQ(testutil::run("samtools view " + kD1 + " | md5sum"), testutil::run("samtools view " + (d / "back.bam") +
                                                                                " | md5sum"));
    const std::string v = testutil::run("PicardCommandLine ValidateSamFile -I " + (d / "t8.bam") +
                                            " -MODE SUMMARY -R " + kFilterRef + " 2>/dev/null",
                                        &st);
    EXPECT_EQ(0, st) << v;
    EXPECT_NE(std::string::npos, v.find("No errors found")) << v;

    // --qual_cal is the same filter.
    DriverRun q = driver("-t 8 -r " + kFilterRef + " -i " + kD1 + " --qual_cal d1.table --algo ReadWriter q.bam", d.path);
    ASSERT_EQ(0, q.status) << q.err;
    // The comparison stops at the 11 fixed SAM columns because t8.bam was made with keep_oq=true
    // and this run was not, so their tags differ by design.
    EXPECT_EQ(testutil::run("samtools view " + (d / "q.bam") + " | cut -f 1-11 | md5sum"),
              testutil::run("samtools view " + (d / "t8.bam") + " | cut -f 1-11 | md5sum"));

    // Counting again over the recalibrated reads: the qualities now say what
    // they observe.
    DriverRun after = driver("-t 8 -r " + kFilterRef + " -i t8.bam --algo QualCal -k " + kKnown + " after.table", d.path);
    ASSERT_EQ(0, after.status) << after.err;
    // Within 3, not 2, with known sites: their mismatches stay events, and BAQ
    // spreads them over unmasked neighbours by an amount that depends on the
    // qualities. Lowered qualities spread less, so the high bins count about
    // 30% fewer errors than before (4% without known sites, see below) and
    // measure 2 to 3 above what they were given. Before recalibration they
    // were off by up to 9; the weighted deviation must shrink at least
    // fourfold.
    int worstBefore = 0, worstAfter = 0;
    const double before = rt1Deviation(readFile(d / "d1.table"), &worstBefore);
    const double afterDev = rt1Deviation(readFile(d / "after.table"), &worstAfter);
    EXPECT_LE(worstAfter, 3);
    // Makes sure the input was clearly off to begin with; on well calibrated reads the fourfold
    // improvement asked for below would prove little.
    EXPECT_GE(worstBefore, 6);
    // Rules out the -1 that stands for no usable rows, which would otherwise pass the next check
    // as a very small deviation.
    EXPECT_GE(afterDev, 0.0);
    EXPECT_LT(afterDev * 4, before) << afterDev << " " << before;

    // Plot rows of both tables.
    DriverRun p = driver("--algo QualCal --plot --before d1.table --after after.table plot.csv", d.path);
    ASSERT_EQ(0, p.status) << p.err;
    const std::vector<std::string> rows = testutil::lines(readFile(d / "plot.csv"));
    ASSERT_GT(rows.size(), 10u);
    EXPECT_EQ("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
              "AverageReportedQuality,Accuracy,Recalibration",
              rows[0]);
    // Index 0 is the column title row, so 0 can serve as not found yet. Once an After row appears,
    // the rest must be After as well, and the final check above 1 demands at least one row of each
    // kind.
    size_t firstAfter = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        const bool isAfter = rows[i].size() > 6 && rows[i].compare(rows[i].size() - 6, 6, ",After") == 0;
        if (isAfter && !firstAfter) firstAfter = i;
        if (firstAfter) EXPECT_TRUE(isAfter) << rows[i];
        else EXPECT_EQ(",Before", rows[i].substr(rows[i].size() - 7)) << rows[i];
    }
    EXPECT_GT(firstAfter, 1u);
    // Shows that indel events reach the plot as well, here the insertions of reported quality 45.
    EXPECT_NE(std::string::npos, readFile(d / "plot.csv").find("D1.L1,45,QualityScore,Base Insertion,"));
}

// Without known sites no masked mismatch is spread by BAQ, errors barely
// depend on the qualities, and the recalibrated qualities measure within 2.
TEST_F(QualCalApplyTest, D1WithoutKnownSitesWithinTwo) {
    // Makes its own table, so it shares the suite's directory but does not depend on ok_.
    const TempDir& d = *dir_;
    // The runs form a chain: the first writes the table, the second applies it, and the third
    // counts over the result. They must stay in this order, and a failed run ends the test because
    // the next would lack its input.
    const std::string runs[3] = {"-i " + kD1 + " --algo QualCal nk.table",
                                 "-i " + kD1 + " --qual_cal nk.table --algo ReadWriter nk.bam",
                                 "-i nk.bam --algo QualCal nk.after.table"};
    for (const std::string& a : runs) {
        DriverRun r = driver("-t 4 -r " + kFilterRef + " " + a, d.path);
        ASSERT_EQ(0, r.status) << a << "\n" << r.err;
    }
    int worstBefore = 0, worstAfter = 0;
    const double before = rt1Deviation(readFile(d / "nk.table"), &worstBefore);
    const double after = rt1Deviation(readFile(d / "nk.after.table"), &worstAfter);
    EXPECT_GE(worstBefore, 6);
    // The limit is one tighter than in the test with known sites, for the reason given above this
    // test.
    EXPECT_LE(worstAfter, 2);
    EXPECT_GE(after, 0.0);
    EXPECT_LT(after * 4, before) << after << " " << before;
}

} // namespace
