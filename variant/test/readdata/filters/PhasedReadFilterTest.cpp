#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "../../TestUtil.h"
#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/filters/PhasedReadFilter.h"
#include "readdata/filters/ReadPhaser.h"

namespace {

// Stand-in phaser: phase set and haplotype of each read name from a table
// (unlisted reads are unassigned).
std::map<std::string, std::pair<int32_t, int>> phaseTable;
// Counts factory calls, which lets the tagging test see that cloning a filter makes another
// phaser.
int phasersMade = 0;

// Looks the read up by name and hands the result to applyPhase, so the base class still does the
// real work of marking the read. A null read is returned as null before its name is touched.
class TablePhaser : public ReadPhaser {
public:
    using ReadPhaser::ReadPhaser;
    Read* phaseRead(Read* read) override {
        if (!read) return nullptr;
        auto it = phaseTable.find(read->name);
        // Phase set -1 with haplotype 0 stands for an unassigned read.
        return it == phaseTable.end() ? applyPhase(read, -1, 0) : applyPhase(read, it->second.first, it->second.second);
    }
    static ReadPhaser* make(int sel, const char* tag, FAHandle* ref, VCFCache* vcf, bool dbg) {
        ++phasersMade;
        return new TablePhaser(sel, tag, ref, vcf, dbg);
    }
};

// Installs the stand-in for one scope.
struct WithPhaser {
    ReadPhaser::Factory old;
    WithPhaser() : old(ReadPhaser::setFactory(&TablePhaser::make)) {}
    ~WithPhaser() { ReadPhaser::setFactory(old); }
};

// Writes a VCF with one phased heterozygous SNP on the given contig, then compresses and indexes
// it. The returned path ends in .gz, since bgzip replaces the plain file. The contig is a
// parameter so that a test can pick one that does not match the reads.
std::string phasedVcf(testutil::TempDir& tmp, const std::string& contig, const std::string& file) {
    const std::string vcf = tmp / file;
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=" + contig + ",length=3000000>\n"
                             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                             "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n" +
                             contig + "\t1500100\t.\tA\tG\t50\tPASS\t.\tGT:PS\t0|1:1500100\n");
    testutil::peer("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz", true);
    return vcf + ".gz";
}

// The opened handle goes out through h, so the caller owns it and it outlives this call; the
// header is built from a raw pointer to it.
std::unique_ptr<ReadFileHeader> d1Header(std::unique_ptr<BAMHandle>& h) {
    h.reset(BAMHandle::create(rftest::kD1.c_str(), nullptr, 0));
    std::vector<BAMHandle*> inputs{h.get()};
    return std::unique_ptr<ReadFileHeader>(new ReadFileHeader(inputs, nullptr, 0));
}

// An absent tag gives "-", which keeps it apart from a tag whose value is 0.
std::string intTag(const Read* r, const char* tag) {
    const uint8_t* s = bam1_aux_get(r->bam, tag);
    return s ? std::to_string(bam1_aux2i(s)) : "-";
}

} // namespace

TEST(PhasedReadFilter, Settings) {
    testutil::TempDir tmp;
    const std::string vcf = phasedVcf(tmp, "chr20_10M", "p.vcf");
    struct Case { std::string settings; int select; const char* tag; std::string err; };
    const std::string v = "phased_vcf=" + vcf;
    // Haplotype n sets bit n of the selection: 1 gives 2, and 1+2 gives 2 | 4 = 6. Numbers follow
    // C prefixes, so 010 is 8 and 010+31 sets bits 8 and 31. Bit 31 is the last that fits, hence
    // 32 is refused. The tag forms leave the selection at 0, which means tagging instead of
    // selecting.
    const Case cases[] = {
        {v, 0, "HP", ""},
        {v + ",phase_select=1", 2, "HP", ""},
        {v + ",phase_select=1+2", 6, "HP", ""},
        {v + ",phase_select=0", 1, "HP", ""},
        {v + ",phase_select=0x3", 8, "HP", ""},
        {v + ",phase_select=010+31", (int)(1u << 8 | 1u << 31), "HP", ""},
        {v + ",phase_select=tag:PH", 0, "PH", ""},
        {v + ",phase_select=tag", 0, "HP", ""},
        {v + ",phase_select=tag:P", 0, "", "P: wrong format for phase_select=tag:TAG (default : HP)\n"},
        {v + ",phase_select=1+", 0, "", "P: Invalid phase_select 1+\n"},
        {v + ",phase_select=1x", 0, "", "P: Invalid phase_select 1x\n"},
        {v + ",phase_select=32", 0, "", "P: Invalid phase 32\n"},
        {v + ",phase_select=-1", 0, "", "P: Invalid phase -1\n"},
        {v + ",select=1", 0, "", "P: Unknown option select\n"},
        {"phase_select=1", 0, "", "P: missing option phased_vcf\n"},
        {"", 0, "", "P: missing option phased_vcf\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make("PhasedReadFilter", "P", c.settings.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.err) << c.settings;
        // A filter must exist exactly when no message is expected; the failing cases have no
        // fields to look at and end here.
        ASSERT_EQ((bool)f, c.err.empty()) << c.settings;
        if (!f) continue;
        auto* p = dynamic_cast<PhasedReadFilter*>(f.get());
        EXPECT_EQ(p->phaseSelect, c.select) << c.settings;
        EXPECT_EQ(p->hapTag, c.tag) << c.settings;
    }
    testing::internal::CaptureStderr();
    // Null settings must give the same message as empty ones.
    EXPECT_FALSE(ReadFilterBuilder::make("PhasedReadFilter", "P", nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "P: missing option phased_vcf\n");
    // Listed in the help.
    testing::internal::CaptureStderr();
    char topic[] = "read_filter";
    char* argv[] = {topic};
    read_filter_help(1, argv);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("  PhasedReadFilter\n"), std::string::npos);
}

TEST(PhasedReadFilter, SetUp) {
    testutil::TempDir tmp;
    std::unique_ptr<BAMHandle> h;
    auto header = d1Header(h);
    const std::string other = phasedVcf(tmp, "chrZ", "other.vcf");
    const std::string good = phasedVcf(tmp, "chr20_10M", "good.vcf");
    {
        WithPhaser stand;
        auto f = rftest::create("PhasedReadFilter", ("phased_vcf=" + other).c_str());
        ASSERT_TRUE(f);
        testing::internal::CaptureStderr();
        // Creation succeeds even though chrZ does not suit the D1 header; the contigs are compared
        // only here, once the header is known.
        EXPECT_FALSE(f->init(header.get(), nullptr, nullptr));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("PhasedReadFilter: contigs in phased vcf are not compatible with the bam/cram input\n"),
                  std::string::npos) << err;
    }
    // Without a stand-in the filter phases with the real phaser, quietly.
    ReadPhaser::Factory old = ReadPhaser::setFactory(nullptr);
    auto f = rftest::create("PhasedReadFilter", ("phased_vcf=" + good).c_str());
    ASSERT_TRUE(f);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f->init(header.get(), nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
    ASSERT_TRUE(clone);
    ReadPhaser::setFactory(old);
}

TEST(PhasedReadFilter, SelectionAndTagging) {
    testutil::TempDir tmp;
    std::unique_ptr<BAMHandle> h;
    auto header = d1Header(h);
    const std::string vcf = phasedVcf(tmp, "chr20_10M", "p.vcf");
    WithPhaser stand;
    // "nops" has a haplotype but no phase set, and "tagged" gets values that differ from the old
    // tags it carries. Names not listed here, "none" and "stale", come out unassigned.
    phaseTable = {{"h1", {1500100, 1}}, {"h2", {1500100, 2}}, {"tagged", {7, 2}}, {"nops", {-1, 1}}};
    // Reads: two of each haplotype, unassigned ones with and without old
    // tags, one assigned that carries older values, one without a phase set.
    struct R { const char* name; bool oldTags; };
    const R reads[] = {{"h1", false}, {"h2", false}, {"none", false}, {"stale", true}, {"tagged", true}, {"nops", false}};
    struct Case { std::string select; const char* kept; };
    // The phaser decides, not the tags in the record: "stale" carries HP 1 yet is selected by 0,
    // and "tagged" carries HP 1 yet is selected by 2. "nops" is selected by 1, so a missing phase
    // set does not matter here.
    const Case selections[] = {
        {"1", "h1 nops"}, {"2", "h2 tagged"}, {"1+2", "h1 h2 tagged nops"}, {"0", "none stale"}, {"0+1", "h1 none stale nops"},
    };
    // Builds a new set of reads for each run, so that marks left by one filter cannot reach the
    // next.
    auto makeReads = [&]() {
        std::vector<std::unique_ptr<BAMRead>> out;
        for (const R& r : reads) {
            readstest::RecSpec s;
            s.name = r.name;
            readstest::BamPtr b = readstest::makeRecord(s);
            if (r.oldTags) {
                // Neither value equals what the table gives "tagged" (7 and 2), so a tag that was
                // not rewritten would be noticed.
                const int32_t ps = 99, hp = 1;
                bam1_aux_append(b.get(), "PS", 'i', 4, &ps);
                bam1_aux_append(b.get(), "HP", 'i', 4, &hp);
            }
            out.emplace_back(new BAMRead(b.get(), nullptr, 0));
        }
        return out;
    };
    for (const Case& c : selections) {
        auto f = rftest::create("PhasedReadFilter", ("phased_vcf=" + vcf + ",phase_select=" + c.select).c_str());
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->init(header.get(), nullptr, nullptr));
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        for (ReadFilter* x : {f.get(), clone.get()}) {
            std::string kept;
            for (auto& r : makeReads()) {
                Read* out = x->filter(r.get());
                if (out) {
                    EXPECT_EQ(out, r.get()) << "selection never copies";
                    kept += (kept.empty() ? "" : " ") + std::string(r->name);
                }
            }
            EXPECT_EQ(kept, c.kept) << c.select;
        }
    }
    // Tagging, with the default tag and with PH.
    for (const char* tag : {"HP", "PH"}) {
        std::string settings = "phased_vcf=" + vcf + (std::string(tag) == "HP" ? "" : ",phase_select=tag:PH");
        auto f = rftest::create("PhasedReadFilter", settings.c_str());
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->init(header.get(), nullptr, nullptr));
        // Read after init, so that only the phaser made by the clone is counted.
        int made = phasersMade;
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        EXPECT_EQ(phasersMade, made + 1) << "each copy has its own phaser";
        struct Want { const char* name; const char* ps; const char* hap; bool copied; };
        const bool hp = std::string(tag) == "HP";
        // An unassigned read loses its tags only when it carries both PS
        // and the haplotype tag.
        const Want wants[] = {
            {"h1", "1500100", "1", true}, {"h2", "1500100", "2", true}, {"none", "-", "-", false},
            {"stale", hp ? "-" : "99", "-", hp}, {"tagged", "7", "2", true}, {"nops", "-", "-", false},
        };
        auto rs = makeReads();
        for (size_t i = 0; i < rs.size(); ++i) {
            // A value set by hand, to show that a copied read takes its index along.
            rs[i]->index = 3;
            Read* out = clone->filter(rs[i].get());
            ASSERT_TRUE(out) << wants[i].name;
            // A changed read comes back as a new object that the caller must delete, while an
            // unchanged one still belongs to rs. Owning it only when the pointers differ avoids
            // deleting it twice.
            std::unique_ptr<Read> owned(out != rs[i].get() ? out : nullptr);
            EXPECT_EQ(out != rs[i].get(), wants[i].copied) << wants[i].name;
            EXPECT_EQ(intTag(out, "PS"), wants[i].ps) << wants[i].name;
            EXPECT_EQ(intTag(out, tag), wants[i].hap) << wants[i].name;
            if (std::string(tag) == "PH" && wants[i].copied && std::string(wants[i].name) == "tagged")
                EXPECT_EQ(intTag(out, "HP"), "1") << "the old HP stays when the tag is PH";
            EXPECT_STREQ(out->name, wants[i].name);
            EXPECT_EQ(out->index, 3);
        }
    }
    auto f = rftest::create("PhasedReadFilter", ("phased_vcf=" + vcf).c_str());
    ASSERT_TRUE(f && f->init(header.get(), nullptr, nullptr));
    // A null read must pass through as null in tagging mode.
    EXPECT_EQ(f->filter(nullptr), nullptr);
}
