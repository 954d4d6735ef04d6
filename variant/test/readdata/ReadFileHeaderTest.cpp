/*
 * Checks how the headers of several BAM inputs are merged into one, how records are mapped onto
 * the merged contigs and read groups, and how the merged header is written out again. The fixture
 * writes two header texts as SAM files in a temporary directory, converts them with samtools,
 * which must therefore be on the path, and opens them as inputs 0 and 1. Tests build a
 * ReadFileHeader from these and pass it one shared record, rebuilt by makeRecord for each
 * situation. Read group replacement is tested alone and then together with the header.
 */
#include "readdata/ReadFileHeader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "TestUtil.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/ReadHeaderBuilder.h"

namespace {

// Input 0 shares c2, g1 and the bwa program with input 1. Its g2 has no SM, and its c2 line has no
// fields beyond name and length, so the other input has to supply them.
const char* kHeaderA =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:c1\tLN:1000\tM5:0123456789abcdef0123456789abcdef\tUR:file:/ref.fa\n@SQ\tSN:c2\tLN:500\n"
    "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n"
    "@RG\tID:g2\tPL:ILLUMINA\n"
    "@PG\tID:bwa\tPN:bwa\tCL:bwa mem\n"
    "@PG\tID:samtools\tPN:samtools\tPP:bwa\tCL:samtools sort\n"
    "@CO\tfirst\n";
// Here c2 is tid 0 where input 0 has it as tid 1, so tids need translating. The samtools program
// reuses an ID with another command line, and odd names a parent that does not exist.
const char* kHeaderB =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:c2\tM5:fedcba9876543210fedcba9876543210\tLN:500\n@SQ\tSN:c3\tLN:300\tAS:x\n"
    "@RG\tID:g3\tSM:s2\n"
    "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n"
    "@PG\tID:bwa\tPN:bwa\tCL:bwa mem\n"
    "@PG\tID:samtools\tPN:samtools\tPP:bwa\tCL:samtools view\n"
    "@PG\tID:odd\tPN:odd\tPP:missing\n";

class ReadFileHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_.reset(open("a", kHeaderA));
        b_.reset(open("b", kHeaderB));
        record_ = bam1_init();
    }
    void TearDown() override {
        bam1_destroy(record_);
        a_.reset();
        b_.reset();
    }
    // The caller owns the returned handle. The conversion is checked with EXPECT because gtest's
    // ASSERT macros need a function returning void, so a failed conversion is recorded and the
    // open is still tried.
    BAMHandle* open(const std::string& name, const char* header) {
        std::string sam = dir_ + "/" + name + ".sam", bam = dir_ + "/" + name + ".bam";
        std::ofstream(sam) << header;
        EXPECT_EQ(0, system(("samtools view --no-PG -b -o '" + bam + "' '" + sam + "'").c_str()));
        return BAMHandle::create(bam.c_str(), nullptr, 0);
    }
    // A record with the given tids and an optional RG tag.
    void makeRecord(int tid, int mtid, const char* rg) {
        std::string aux;
        // BAM stores a tag as two name bytes, a type byte and the value, with a NUL ending a Z
        // value. The NUL is appended as a char so that it counts in size().
        if (rg) aux = std::string("RGZ") + rg + '\0';
        // A packed CIGAR entry has the length above the low four bits and the operation in them;
        // operation 0 is M, so this is 4M.
        uint32_t cigar = 4 << 4;
        // A negative result means failure, so the comparison is asserted and not the value. A
        // failing ASSERT here leaves this helper but not the calling test.
        ASSERT_EQ(0, bam1_build(record_, "r1", 3, 1, tid, 10, 14, 60, 1, &cigar, mtid, 20, 0, 4, "ACGT", nullptr,
                                (int)aux.size(), (const uint8_t*)aux.data()) < 0);
    }
    std::vector<BAMHandle*> inputs() { return {a_.get(), b_.get()}; }

    testutil::TempDir tmp_{"readheader"};
    // tmp_ must be declared first, because dir_ is initialised from its path. It is also destroyed
    // last, after the handles on files inside it.
    std::string dir_ = tmp_.path;
    std::unique_ptr<BAMHandle> a_, b_;
    bam1_t* record_;
};

TEST_F(ReadFileHeaderTest, MergesContigsGroupsAndSamples) {
    ReadFileHeader h(inputs(), nullptr, 0);
    const std::vector<Contig>& c = h.getContigs();
    ASSERT_EQ(3u, c.size());
    EXPECT_STREQ("c1", c[0].name);
    EXPECT_STREQ("c3", c[2].name);
    EXPECT_EQ(300u, c[2].length);
    EXPECT_EQ(1, h.getContigIndex("c2"));
    EXPECT_EQ(-1, h.getContigIndex("c9"));
    // inputTid goes from merged index back to an input's own tid: input 0 has no c3, so the result
    // is -1, while merged index 1 is c2, which is tid 0 in input 1.
    EXPECT_EQ(-1, h.inputTid(0, 2));
    EXPECT_EQ(0, h.inputTid(1, 1));

    const auto& groups = h.getReadGroups();
    ASSERT_EQ(3u, groups.size());  // g1 appears once
    EXPECT_STREQ("g2", groups[1]->id);
    EXPECT_EQ(-1, groups[1]->sampleIndex);
    EXPECT_EQ(1, groups[2]->sampleIndex);
    EXPECT_STREQ("lib1", groups[0]->lb);
    // Groups point at the header's own contig vector, so they must not be used after the header is
    // gone.
    EXPECT_EQ(&c, groups[0]->contigs);
    ASSERT_EQ(2u, h.getSamples().size());
    EXPECT_STREQ("s2", h.getSamples()[1]);
    EXPECT_EQ(h.getSamples()[0], groups[0]->sampleName);

    // Tids of input b: c2 (0) -> 1, c3 (1) -> 2.
    makeRecord(0, 1, "g3");
    h.translateTids(record_, 1);
    EXPECT_EQ(1, record_->core.tid);
    EXPECT_EQ(2, record_->core.mtid);
    EXPECT_EQ(groups[2], h.getReadGroup(record_, 1));
    // Input 1 has two contigs, so a mate tid of 5 has no translation and must throw even though
    // the read's own tid is valid.
    makeRecord(0, 5, "g3");
    EXPECT_THROW(h.translateTids(record_, 1), RuntimeError);
    makeRecord(-1, 1, nullptr);
    h.translateTids(record_, 1);
    EXPECT_EQ(2, record_->core.mtid);  // unplaced read, placed mate
}

// The constructor's last argument decides what happens to a record without an RG tag: 0 gives a
// null group, 1 throws. A tag naming an unknown group throws either way.
TEST_F(ReadFileHeaderTest, ReadGroupErrors) {
    ReadFileHeader loose(inputs(), nullptr, 0);
    ReadFileHeader strict(inputs(), nullptr, 1);
    makeRecord(0, -1, nullptr);
    EXPECT_EQ(nullptr, loose.getReadGroup(record_, 0));
    try {
        strict.getReadGroup(record_, 0);
        // Reached when nothing was thrown; without it a missing exception would pass unnoticed.
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(nullptr, strstr(e.what(), "Read r1 from")) << e.what();
        EXPECT_NE(nullptr, strstr(e.what(), "a.bam has no readgroup")) << e.what();
    }
    makeRecord(0, -1, "zz");
    for (ReadFileHeader* h : {&loose, &strict}) {
        try {
            h->getReadGroup(record_, 1);
            ADD_FAILURE();
        } catch (const RuntimeError& e) {
            EXPECT_NE(nullptr, strstr(e.what(), "has a readgroup zz not present in the BAM header")) << e.what();
        }
    }
}

// Many groups whose ids share prefixes, differ in their last byte or are
// prefixes of each other: every record finds its own line's group, through
// either lookup, and ids of no group (a prefix, an extension) are errors.
TEST_F(ReadFileHeaderTest, ManyReadGroupsFindTheirOwn) {
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n";
    std::vector<std::string> ids;
    // Gives lane0.0, lane1.1 and so on up to lane7.39; for i = 9 and i = 17 the ids are lane1.9
    // and lane1.17, which share a long prefix.
    for (int i = 0; i < 40; ++i) ids.push_back("lane" + std::to_string(i % 8) + "." + std::to_string(i));
    ids.push_back("x");
    ids.push_back("xx");
    ids.push_back("lane0");
    for (size_t i = 0; i < ids.size(); ++i) text += "@RG\tID:" + ids[i] + "\tSM:s" + std::to_string(i % 3) + "\n";
    std::unique_ptr<BAMHandle> many(open("many", text.c_str()));
    ReadFileHeader h({many.get()}, nullptr, 1);
    const auto& groups = h.getReadGroups();
    ASSERT_EQ(ids.size(), groups.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        makeRecord(0, -1, ids[i].c_str());
        EXPECT_EQ(groups[i], h.getReadGroup(record_, 0)) << ids[i];
        // This form takes a tag the caller has already looked up, and must find the same group as
        // the form that searches the record.
        EXPECT_EQ(groups[i], h.getReadGroup(record_, 0, bam1_aux_get(record_, "RG"))) << ids[i];
    }
    for (const char* bad : {"lane", "xxx", "", "lane0.01"}) {
        makeRecord(0, -1, bad);
        EXPECT_THROW(h.getReadGroup(record_, 0), RuntimeError) << bad;
    }
    makeRecord(0, -1, nullptr);
    // A null tag counts as a record without a read group, which is an error because the header was
    // built with 1.
    EXPECT_THROW(h.getReadGroup(record_, 0, nullptr), RuntimeError);
}

// The value is the old ID, an equals sign and the new header line. Its tabs may be real or written
// as backslash and t, and a leading @RG is optional; both spellings end up as the same kind of
// line.
TEST_F(ReadFileHeaderTest, ReplaceReadGroupParsing) {
    struct Case { const char* value; const char* error; const char* newId; const char* line; };
    const Case cases[] = {
        {"g1=ID:n1\tSM:x", nullptr, "n1", "@RG\tID:n1\tSM:x"},
        {"g1=@RG\\tID:n1\\tSM:x\\tPL:P", nullptr, "n1", "@RG\tID:n1\tSM:x\tPL:P"},
        {"", "--replace_rg: Empty option", nullptr, nullptr},
        {"g1", "--replace_rg: Invalid option \"g1\"", nullptr, nullptr},
        {"=ID:n1", "Invalid option \"=ID:n1\"", nullptr, nullptr},
        {"g1=", "Invalid option \"g1=\"", nullptr, nullptr},
        {"g1=SM:x", "Invalid option \"g1=SM:x\", no ID for readgroup g1", nullptr, nullptr},
        {"g1=ID:n1\tbogus", "Invalid option", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        try {
            ReadGroupModifier m(c.value, 0);
            // Getting here means the value was accepted, so a case that expects an error fails at
            // this check.
            EXPECT_EQ(nullptr, c.error) << c.value;
            if (c.newId) {
                EXPECT_EQ(c.newId, m.newId());
                EXPECT_EQ(c.line, m.headerLine());
            }
        } catch (const InvalidArgument& e) {
            // This has to be an ASSERT: strstr on the next line must not be given a null pointer.
            ASSERT_NE(nullptr, c.error) << c.value << ": " << e.what();
            EXPECT_NE(nullptr, strstr(e.what(), c.error)) << e.what();
        }
    }
}

TEST_F(ReadFileHeaderTest, ReplaceReadGroupInHeaderAndRecords) {
    // The second argument is the input the replacement applies to, so g1 of input 0 keeps its
    // name.
    ReadGroupModifier m("g1=ID:n1\tSM:s9", 1);
    std::vector<ReadGroupModifier*> mods{&m};
    ReadFileHeader h(inputs(), &mods, 1);
    // Input a keeps g1; input b's g1 becomes n1 with its own sample.
    const auto& groups = h.getReadGroups();
    // Without the modifier the two g1 lines merge and three groups remain. Renaming one gives g1,
    // g2, g3 and n1, with n1 last because g1 follows g3 in input 1.
    ASSERT_EQ(4u, groups.size());
    EXPECT_STREQ("n1", groups[3]->id);
    EXPECT_STREQ("s9", groups[3]->sm);
    // The new line replaces the old one whole: the PL and LB fields of g1 are not carried over.
    EXPECT_EQ("@RG\tID:n1\tSM:s9", h.getReadGroupLines()[3]);
    makeRecord(0, -1, "g1");
    // The same record goes through both calls, so input 0 has to come first: it must leave g1 in
    // place for the second call to rename.
    m.filter(record_, 0);
    EXPECT_STREQ("g1", h.getReadGroup(record_, 0)->id);
    m.filter(record_, 1);
    EXPECT_STREQ("n1", h.getReadGroup(record_, 1)->id);
    EXPECT_EQ(4, record_->core.l_qseq);  // the rest of the record is intact
}

// The reference may have contigs the reads lack, such as c4, but those of the reads must be
// present in the same order with the same lengths; otherwise the result is -1.
TEST_F(ReadFileHeaderTest, CheckContigsAgainstReference) {
    ReadFileHeader h(inputs(), nullptr, 0);
    struct Case { std::vector<Contig> ref; int want; };
    const Case cases[] = {
        {{{"c1", 0, 1000}, {"c2", 0, 500}, {"c3", 0, 300}, {"c4", 0, 9}}, 0},
        {{{"c1", 0, 1000}, {"c2", 0, 500}}, -1},                  // c3 missing
        {{{"c1", 0, 1000}, {"c2", 0, 501}, {"c3", 0, 300}}, -1},  // length
        {{{"c2", 0, 500}, {"c1", 0, 1000}, {"c3", 0, 300}}, -1},  // order
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, h.checkContigs(c.ref, 0));
}

// Input 0 gives c2 a length of 500 and this one 501. One merged contig cannot have both, so the
// constructor throws.
TEST_F(ReadFileHeaderTest, ConflictingContigLengthsThrow) {
    std::unique_ptr<BAMHandle> c(open("c", "@SQ\tSN:c2\tLN:501\n"));
    std::vector<BAMHandle*> in{a_.get(), c.get()};
    EXPECT_THROW(ReadFileHeader(in, nullptr, 0), RuntimeError);
}

TEST_F(ReadFileHeaderTest, ProgramChainAndBamHeader) {
    ReadFileHeader h(inputs(), nullptr, 0);
    // Added programs continue the chain: the first takes odd, the last program read, as its
    // parent, and the second takes the first. An empty name falls back to the ID, and a repeated
    // ID gets a numbered suffix.
    ReadHeaderBuilder b(&h);
    b.addProgram("quandrel-x", "driver -i a.bam", "");
    b.addProgram("quandrel-x", "driver again", "name");
    std::string t = b.text();
    // The identical bwa lines appear once, while samtools with another command line becomes
    // samtools-1. The PP field of odd is dropped because its parent does not exist.
    const char* want =
        "@HD\tVN:1.5\tSO:coordinate\n"
        // @SQ fields beyond SN and LN are kept (first input that has them).
        "@SQ\tSN:c1\tLN:1000\tM5:0123456789abcdef0123456789abcdef\tUR:file:/ref.fa\n"
        "@SQ\tSN:c2\tLN:500\tM5:fedcba9876543210fedcba9876543210\n@SQ\tSN:c3\tLN:300\tAS:x\n"
        "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n@RG\tID:g2\tPL:ILLUMINA\n@RG\tID:g3\tSM:s2\n"
        "@PG\tID:bwa\tPN:bwa\tCL:bwa mem\n"
        "@PG\tID:samtools\tPN:samtools\tPP:bwa\tCL:samtools sort\n"
        "@PG\tID:samtools-1\tPN:samtools\tPP:bwa\tCL:samtools view\n"
        "@PG\tID:odd\tPN:odd\n"
        "@PG\tID:quandrel-x\tPN:quandrel-x\tVN:" QUANDREL_VERSION "\tCL:driver -i a.bam\tPP:odd\n"
        "@PG\tID:quandrel-x-1\tPN:name\tVN:" QUANDREL_VERSION "\tCL:driver again\tPP:quandrel-x\n"
        "@CO\tfirst\n";
    EXPECT_EQ(want, t);

    bam_header_t* bh = b.makeBamHeader();
    ASSERT_EQ(3, bh->n_targets);
    EXPECT_STREQ("c3", bh->target_name[2]);
    EXPECT_EQ(t.size(), bh->l_text);
    // The text is a header samtools accepts.
    std::string sam = dir_ + "/out.sam";
    std::ofstream(sam) << bh->text;
    EXPECT_EQ(0, system(("samtools view -H '" + sam + "' > /dev/null").c_str()));
    // The caller owns the header: clear its contents while the struct is still valid, then free
    // the struct itself.
    bam_header_clear(bh);
    free(bh);
}

}  // namespace
