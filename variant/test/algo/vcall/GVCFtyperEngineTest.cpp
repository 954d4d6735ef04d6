// The joint genotyper's engines through the driver on hand-written gVCFs:
// spanning deletions kept only under called deletions (also when the
// deletion crosses a shard seam), reference-only sites of the confident and
// all modes, the depth check, model inputs and the PL selection; the same
// records for every thread count and shard size; damaged sample columns end
// the run without output. Beneath them the reference window and the
// per-input record choice of the shard walk.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "GVCFtyperFixture.h"
#include "GVCFtyperSeam.h"
#include "TestUtil.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"

// Apart from the file-local names of the other files of a unity batch.
namespace gvcftyperenginetest {

namespace {

using gvcffix::kRef;
using testutil::peer;
using testutil::shellQuote;

using namespace gvcfseam;

struct GVCFtyperEngineRunTag {
    static constexpr const char* name = "gvcfengine";
};

class GVCFtyperEngineRun : public SeamSuite<GVCFtyperEngineRunTag> {
protected:
    // Runs the joint genotyper on the fixture; the output path.
    static std::string call(const std::string& name, const std::string& driverArgs, const std::string& stageArgs) {
        const std::string out = dir->file(name);
        const testutil::DriverRun r =
            testutil::runDriver(driverArgs + " -r " + kRef + " --interval " + kContig + ":990001-1010000 --algo GVCFtyper " +
                                    stageArgs + " " + out + " " + fixture->a + " " + fixture->b,
                                dir->path);
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }
    // POS -> "ALT QUAL GT-of-A GT-of-B".
    static std::map<long, std::string> sites(const std::string& vcf) {
        std::map<long, std::string> m;
        for (const std::string& l : testutil::lines(peer("bcftools query -f '%POS %ALT %QUAL [%GT ]\\n' " + vcf, true))) {
            const size_t sp = l.find(' ');
            m[std::stol(l.substr(0, sp))] = l.substr(sp + 1);
        }
        return m;
    }
};


TEST_F(GVCFtyperEngineRun, SpanningDeletionsReferenceSitesAndDepthByEmitMode) {
    struct Case {
        const char* mode;
        long pos;
        std::string expected;  // empty: no record
    } cases[] = {
        {"variant", 999998, "A 856.38 1/1 0/0 "},
        // "*" stays under the deletion called before the seam; A carries it
        // on both haplotypes.
        {"variant", 1000002, otherBase(1000002) + ",* 1473.2 2/2 1/2 "},
        // Not called: the deletion, and with it the "*" inside it.
        {"variant", 1004998, ""},
        {"variant", 1005000, otherBase(1005000) + " 576.55 0/0 0/1 "},
        // A called SNP without any depth is written in mode all only.
        {"variant", 1006000, ""},
        {"confident", 1006000, ""},
        {"all", 1006000, otherBase(1006000) + " 871.77 1/1 ./. "},
        // Reference-only positions: confident ones in modes confident and
        // all; uninformative samples drop them but in mode all, which
        // writes them without QUAL.
        {"variant", 1007500, ""},
        {"confident", 1007500, ". 95.84 0/0 0/0 "},
        {"variant", 1008005, ""},
        {"confident", 1008005, ""},
        {"all", 1008005, ". . ./. ./. "},
        // A called <NON_REF> is written as a reference site in mode all
        // only, its QUAL the confidence that nothing else is there.
        {"all", 1009000, ". 0 0/0 0/0 "},
        {"confident", 1009000, ""},
    };
    std::map<std::string, std::map<long, std::string>> byMode;
    for (const char* mode : {"variant", "confident", "all"})
        byMode[mode] = sites(call(std::string(mode) + ".vcf.gz", "-t 2", std::string("--emit_mode ") + mode));
    for (const Case& c : cases) {
        const std::map<long, std::string>& m = byMode[c.mode];
        auto it = m.find(c.pos);
        if (c.expected.empty())
            EXPECT_TRUE(it == m.end()) << c.mode << " " << c.pos << ": " << it->second;
        else if (it == m.end())
            ADD_FAILURE() << c.mode << " " << c.pos << ": no record";
        else
            EXPECT_EQ(it->second, c.expected) << c.mode << " " << c.pos;
    }
    EXPECT_EQ(byMode["variant"].size(), 4u);
    // Mode all writes every position of the interval but those inside the
    // called deletion, where only "*" is left.
    EXPECT_EQ(byMode["all"].size(), 20000u - 4u);
}

TEST_F(GVCFtyperEngineRun, SameRecordsForEveryThreadCountAndShardSize) {
    const std::vector<std::string> runs = {"-t 1", "-t 2", "-t 8", "-t 4 --traverse_param 1000/100",
                                           "-t 4 --traverse_param 10000/1000", "-t 4 --traverse_param 100000/1000",
                                           "-t 4 --traverse_param 1000000/1000"};
    for (const char* mode : {"variant", "all"}) {
        std::string first;
        for (size_t i = 0; i < runs.size(); ++i) {
            const std::string out = call("det" + std::to_string(i) + mode + ".vcf.gz", runs[i],
                                         std::string("--emit_mode ") + mode);
            const std::string text = gvcffix::body(out);
            if (i == 0) first = text;
            const std::vector<std::string> a = testutil::lines(first), b = testutil::lines(text);
            size_t k = 0;
            while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
            EXPECT_TRUE(a.size() == b.size() && k == a.size())
                << mode << " " << runs[i] << ": line " << k << "\n" << (k < a.size() ? a[k] : "(end)") << "\n"
                << (k < b.size() ? b[k] : "(end)");
            // POS never decreases and no (CHROM, POS, REF, ALT) repeats.
            long last = 0;
            for (const std::string& l : testutil::lines(peer("bcftools query -f '%POS\\n' " + out, true))) {
                EXPECT_LT(last, std::stol(l)) << mode << " " << runs[i];
                last = std::stol(l);
            }
        }
        EXPECT_NE(first.find("\t1000002\t.\t"), std::string::npos) << mode;
    }
}

TEST_F(GVCFtyperEngineRun, DamagedSampleColumnEndsTheRunWithoutOutput) {
    struct Case {
        std::string sample;
        const char* message;
    } cases[] = {
        {"0/1:10,10:20:99:400,0,400,430,430,860", "Inconsistent AD length at chr20_10M:1000050 for sample B"},
        {"0/1:10,10,0:20:99:400,0,400", "Inconsistent PL length at chr20_10M:1000050 for sample B"},
        {"0/5:10,10,0:20:99:400,0,400,430,430,860", "Invalid GT value at chr20_10M:1000050 for sample B"},
        {"0/1:10,10,0:20:99:400,0,400,430,430,860:7", "FORMAT column corrupted at chr20_10M:1000050 for sample B"},
    };
    for (const Case& c : cases) {
        gvcffix::GVCFFile fb;
        fb.samples = {"B"};
        fb.extraHeader = kFormatLines;
        fb.records = {variant(1000050, bases(1000050, 1), "G", "DP=20", "GT:AD:DP:GQ:PL", c.sample)};
        const std::string bad = gvcffix::writeGVCF(dir->file("bad.g.vcf.gz"), fb);
        const std::string out = dir->file("bad.vcf.gz");
        const testutil::DriverRun r = testutil::runDriver(
            "-t 2 -r " + kRef + " --algo GVCFtyper " + out + " " + fixture->a + " " + bad, dir->path);
        EXPECT_NE(r.status, 0) << c.sample;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::exists(out)) << c.sample;
        EXPECT_FALSE(testutil::exists(out + ".tbi")) << c.sample;
    }
}

TEST_F(GVCFtyperEngineRun, ModelInputsGenotypeFromTheirProbabilities) {
    const std::string model = "##QuandrelModelID=test-model\n"
                              "##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"Model genotype probabilities\">\n";
    const Locus pos = 1000100;
    const std::string ref = bases(pos, 1);
    std::vector<std::string> alts;
    for (const char* b : {"A", "C", "G", "T"})
        if (ref != b) alts.push_back(b);
    struct Input {
        const char* name;
        std::string alt;
        const char* sample;
    } inputs[] = {
        {"M1", alts[0], "0/1:0.05,0.9,0.05,0,0,0"},
        {"M2", alts[1], "0/1:0.1,0.85,0.05,0,0,0"},
        {"M3", alts[2], "0/0:0.95,0.04,0.01,0,0,0"},
        // No GT: the model's best genotype; no ML either: no call.
        {"M4", alts[0], "./.:0.4,0.3,0.3,0,0,0"},
        {"M5", alts[0], "./.:."},
    };
    std::string files;
    for (const Input& in : inputs) {
        gvcffix::GVCFFile f;
        f.samples = {in.name};
        f.extraHeader = model;
        f.records = {variant(pos, ref, in.alt, "DP=10", "GT:ML", in.sample)};
        files += " " + gvcffix::writeGVCF(dir->file(std::string(in.name) + ".g.vcf.gz"), f);
    }
    const std::string out = dir->file("model.vcf.gz");
    const testutil::DriverRun r = testutil::runDriver("-r " + kRef + " --algo GVCFtyper " + out + files, dir->path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The second allele of M2 is written as 2; the allele no sample carries
    // is not written; GQ from the best genotype's probability.
    EXPECT_EQ(peer("bcftools query -f '%ALT [%GT:%GQ ]\\n' " + out),
              alts[0] + "," + alts[1] + " 0/1:10 0/2:8 0/0:13 0/0:2 ./.:. \n");
    const std::string header = peer("bcftools view -h " + out);
    // PL not selected: no PL values, no PL header line; no MLEAC/MLEAF.
    EXPECT_EQ(header.find("ID=PL,"), std::string::npos);
    EXPECT_EQ(header.find("ID=MLEAC,"), std::string::npos);
    EXPECT_EQ(peer("bcftools query -f '%INFO/AC %INFO/AN\\n' " + out), "1,1 8\n");
    EXPECT_EQ(gvcffix::body(out).find(":PL"), std::string::npos);
}

TEST(GVCFtyperShardWalk, ReferenceWindow) {
    FAHandle ref(kRef.c_str());
    struct Case {
        const char* contig;
        Locus start, end;
        Locus refStart, refEnd, endAfter;
        size_t bases;
    } cases[] = {
        {"chr20_10M", 5, 100, 0, 210, 100, 210},
        {"chr20_10M", 2000, 3000, 1990, 3110, 3000, 1120},
        // Past the contig's end: the window and the step are cut there.
        {"ecoli_MG1655", 4639000, 4640000, 4638990, 4639675, 4639675, 685},
        // A contig the reference lacks: nothing to call, no error.
        {"no_such_contig", 100, 200, 90, 90, 90, 0},
    };
    for (const Case& c : cases) {
        Locus start = c.start, end = c.end, rs = 0, re = 0;
        std::vector<char> window;
        fetch_ref(&ref, c.contig, start, end, window, rs, re);
        EXPECT_EQ(rs, c.refStart) << c.contig << ":" << c.start;
        EXPECT_EQ(re, c.refEnd) << c.contig << ":" << c.start;
        EXPECT_EQ(end, c.endAfter) << c.contig << ":" << c.start;
        EXPECT_EQ(window.size(), c.bases) << c.contig << ":" << c.start;
    }
}

TEST(GVCFtyperShardWalk, RecordChoicePerPosition) {
    // One input: a block 100-199, a deletion 150-153 inside it, a SNP at 160
    // and a second record at 150; the earliest record starting at a position
    // wins, else the first covering it.
    auto event = [](int pos, const std::string& ref, const std::string& info) {
        std::unique_ptr<VCFCache::Event> e(new VCFCache::Event);
        const std::string l = "c1\t" + std::to_string(pos + 1) + "\t.\t" + ref + "\tA,<NON_REF>\t.\t.\t" + info +
                              "\tGT\t0/1";
        EXPECT_GE(e->parse(l.data(), l.size()), 0);
        return e;
    };
    std::vector<std::unique_ptr<VCFCache::Event>> owned;
    owned.push_back(event(100, "C", "END=200"));
    owned.push_back(event(150, "CAGT", "."));
    owned.push_back(event(150, "C", "."));
    owned.push_back(event(160, "G", "."));
    std::vector<const VCFCache::Event*> records;
    for (const auto& e : owned) records.push_back(e.get());
    InputCursor cursor;
    cursor.reset(&records);
    struct Step {
        Locus p;
        int chosen;  // index into records, -1 none
    } steps[] = {{99, -1}, {100, 0}, {149, 0}, {150, 1}, {151, 0}, {160, 3}, {161, 0}, {199, 0}, {200, -1}};
    for (const Step& s : steps) {
        const VCFCache::Event* e = cursor.advance(s.p);
        EXPECT_EQ(e, s.chosen < 0 ? nullptr : records[size_t(s.chosen)]) << s.p;
    }
}

}  // namespace

}  // namespace gvcftyperenginetest
