// The read phaser over a small phased VCF: the phase-set vote, the
// quality-weighted haplotype scores, the poor-read rule, which records are
// loaded, and what selection and tagging make of the outcome.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../TestUtil.h"
#include "../ReadsTestUtil.h"
#include "readdata/VCFCache.h"
#include "readdata/filters/ReadPhaser.h"

namespace {

// Reads hold a pointer to this list, so it has to outlive them; the length matches the contig line
// in the VCF header.
const std::vector<Contig> kPhaserContigs = {{"c1", 0, 100000}};

// An empty ps leaves the PS field out of the record altogether, which differs from ".", a field
// that is present but missing its value.
struct Var {
    int pos;  // 0-based
    std::string gt, ps;
    std::string alt = "C";
};

// A bgzipped, indexed VCF of A>alt records on c1.
std::string phasedVcf(const testutil::TempDir& dir, const std::vector<Var>& vars) {
    // REF is A throughout and the test reads are all A's by default, so an untouched base supports
    // whichever haplotype carries allele 0. Callers list variants in position order, because tabix
    // needs sorted records and nothing here sorts them.
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    for (const Var& v : vars)
        text += "c1\t" + std::to_string(v.pos + 1) + "\t.\tA\t" + v.alt + "\t50\tPASS\t.\t" +
                (v.ps.empty() ? "GT\t" + v.gt : "GT:PS\t" + v.gt + ":" + v.ps) + "\n";
    const std::string path = dir / "p.vcf";
    testutil::writeFile(path, text);
    // bgzip replaces p.vcf by p.vcf.gz, and tabix then writes its index beside that, so the order
    // matters.
    testutil::peer("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz", true);
    return path + ".gz";
}

// A 50-base read of A's at pos with the given bases and qualities at
// offsets; an extra tag pair when stale.
std::unique_ptr<BAMRead> read(const std::string& name, int pos, const std::vector<std::pair<int, std::pair<char, int>>>& at,
                              const char* tags = "") {
    readstest::RecSpec s;
    s.name = name;
    s.pos = pos;
    s.cigar = "50M";
    s.seq.assign(50, 'A');
    s.qual.assign(50, 30);
    for (const auto& a : at) {
        s.seq[size_t(a.first)] = a.second.first;
        s.qual[size_t(a.first)] = uint8_t(a.second.second);
    }
    readstest::BamPtr b = readstest::makeRecord(s);
    // tags is a run of two-letter names: "PSHP" appends PS and HP, both with the value 7, which no
    // expected phase uses.
    for (const char* t = tags; *t; t += 2) {
        const int32_t v = 7;
        char tag[3] = {t[0], t[1], 0};
        bam1_aux_append(b.get(), tag, 'i', 4, &v);
    }
    std::unique_ptr<BAMRead> r(new BAMRead(b.get(), nullptr, 0));
    r->contigs = &kPhaserContigs;
    return r;
}

std::string phaserIntTag(const Read* r, const char* tag) {
    const uint8_t* s = bam1_aux_get(r->bam, tag);
    // A dash for a missing tag keeps it apart from a tag whose value is 0.
    return s ? std::to_string(bam1_aux2i(s)) : "-";
}

TEST(ReadPhaser, PhaseSetVoteScoresAndPoorReads) {
    testutil::TempDir dir;
    // Groups of variants lie about 3000 bases apart, so a 50-base read meets only one group: a
    // read at 100 covers 100 to 149 and with it the five variants from 110 to 145.
    const std::string vcf = phasedVcf(
        dir, {{110, "0|1", "100"}, {120, "0|1", "100"}, {130, "0|1", "200"}, {140, "0|1", "200"}, {145, "0|1", "200"},
              {3110, "0|1", "100"}, {3120, "0|1", "100"}, {3130, "0|1", "200"}, {3140, "0|1", "200"},
              {6110, "0|1", "1"},
              {9110, "1|1", "1"},
              {12110, "0|1", "1"}, {12120, "0|1", "1"},
              {15110, "0|1", "1"}, {15120, "0|1", "1"}, {15130, "0|1", "1"}, {15140, "0|1", "1"},
              {18110, "0/1", "5"},
              {21110, "0|1", "."},
              {24110, "2|1", "3", "C,G"}, {24120, "1|0", "3", "G"}});
    VCFCache cache(vcf.c_str(), GenomeIndex::Param());
    ReadPhaser phaser(0, "HP", nullptr, &cache, false);
    // The G at offset 20 matches neither allele of its variant. With two variants the bound is 2 x
    // 3000 = 6000, which 10000 exceeds, so the read gets haplotype 0 but still reports its phase
    // set; with four the bound is 12000 and haplotype 1 stands. In the last case the C's at 3130
    // and 3140 favour haplotype 2, yet they belong to phase set 200. The tie goes to 100, and only
    // its two A's are scored, giving haplotype 1.
    struct Case {
        const char* what;
        int pos;
        std::vector<std::pair<int, std::pair<char, int>>> bases;  // read offset -> base, quality
        int ps, hap;
    } cases[] = {
        {"runs 100,100,200,200,200: 200", 100, {}, 200, 1},
        {"runs 100,100,200,200: the first", 3100, {}, 100, 1},
        {"one Q30 base of haplotype 1", 6100, {}, 1, 1},
        {"one Q30 base of haplotype 2", 6100, {{10, {'C', 30}}}, 1, 2},
        {"a Q10 difference is not enough", 6100, {{10, {'A', 10}}}, 1, 0},
        {"Q9 is ignored", 6100, {{10, {'C', 9}}}, 1, 0},
        {"1|1 decides nothing", 9100, {}, 1, 0},
        {"poor: m 10000 >= 2 x 50 and >= 2 x 3000", 12100, {{20, {'G', 40}}}, 1, 0},
        {"not poor with four variants: 10000 < 12000", 15100, {{20, {'G', 40}}}, 1, 1},
        {"0/1 with a PS is not loaded", 18100, {}, -1, 0},
        {"PS . is phase set 0", 21100, {}, 0, 1},
        {"2|1 and 1|0: alleles by index", 24100, {{10, {'G', 30}}, {20, {'G', 30}}}, 3, 1},
        {"a read before the window start", 3100, {{30, {'C', 30}}, {40, {'C', 30}}}, 100, 1},
    };
    for (const Case& c : cases) {
        auto r = read("r", c.pos, c.bases);
        // One phaser serves all cases, so its window carries over from case to case; it has to be
        // moved to the read before the phase is computed. The last case moves it back from 24100
        // to 3100.
        phaser.updateWindow(r.get());
        // No case expects 9, so an output left unwritten is caught.
        int ps = 9, hap = 9;
        phaser.computePhase(r.get(), ps, hap);
        EXPECT_EQ(ps, c.ps) << c.what;
        EXPECT_EQ(hap, c.hap) << c.what;
    }
    // unmapped reads are not phased
    auto u = read("u", 6100, {});
    // The same read without this flag gets phase set 1 and haplotype 1 in the table, so the flag
    // alone accounts for the change.
    u->flag |= BAM_FUNMAP;
    int ps = 9, hap = 9;
    phaser.computePhase(u.get(), ps, hap);
    EXPECT_EQ(ps, -1);
    EXPECT_EQ(hap, 0);
}

TEST(ReadPhaser, SelectionAndTagsFromTheRealPhaser) {
    testutil::TempDir dir;
    // Haplotype 1 reads A at 110 and C at 120, haplotype 2 the reverse. The reads h1 and h2 below
    // match one of them at both sites, and the read at 500 covers neither site.
    const std::string vcf = phasedVcf(dir, {{110, "0|1", "100"}, {120, "1|0", "100"}});
    // Bit n of the mask selects haplotype n, with bit 0 for unassigned reads: 3 is 1 + 2, which
    // keeps "none" and h1.
    struct Case {
        int mask;
        std::vector<std::string> kept;
    } cases[] = {{2, {"h1"}}, {3, {"h1", "none"}}, {4, {"h2"}}, {1, {"none"}}};
    for (const Case& c : cases) {
        VCFCache cache(vcf.c_str(), GenomeIndex::Param());
        ReadPhaser phaser(c.mask, "HP", nullptr, &cache, false);
        std::vector<std::string> kept;
        std::vector<std::unique_ptr<BAMRead>> reads;
        reads.push_back(read("h1", 100, {{20, {'C', 30}}}));
        reads.push_back(read("h2", 100, {{10, {'C', 30}}}));
        reads.push_back(read("none", 500, {}));
        for (auto& r : reads) {
            Read* out = phaser.phaseRead(r.get());
            if (out) {
                EXPECT_EQ(out, r.get());
                kept.push_back(r->name);
            }
        }
        EXPECT_EQ(kept, c.kept) << c.mask;
    }
    // tagging: assigned reads get PS and HP; an unassigned read with both
    // stale tags loses them, with one of them stays as it is
    VCFCache cache(vcf.c_str(), GenomeIndex::Param());
    // With mask 0 no read is dropped, and the phase is written to tags instead.
    ReadPhaser phaser(0, "HP", nullptr, &cache, false);
    struct Tagged {
        std::unique_ptr<BAMRead> r;
        std::string ps, hp;
        bool copied;
    } tagged[] = {{read("h2", 100, {{10, {'C', 30}}}, "PSHP"), "100", "2", true},
                  {read("stale", 500, {}, "PSHP"), "-", "-", true},
                  {read("one", 600, {}, "PS"), "7", "-", false},
                  {read("plain", 700, {}), "-", "-", false}};
    for (Tagged& t : tagged) {
        Read* out = phaser.phaseRead(t.r.get());
        ASSERT_TRUE(out);
        // Only a new read is owned here. When the original comes back, t.r already owns it and a
        // second owner would free it twice.
        std::unique_ptr<Read> own(out == t.r.get() ? nullptr : out);
        EXPECT_EQ(out != t.r.get(), t.copied) << t.r->name;
        EXPECT_EQ(phaserIntTag(out, "PS"), t.ps) << t.r->name;
        EXPECT_EQ(phaserIntTag(out, "HP"), t.hp) << t.r->name;
    }
}

// alleles holds the first base of REF and of each ALT, so AT gives 'A', while the symbolic <DEL>
// gives a zero byte. gt holds indexes into alleles, with -1 for a missing one: 1|2 over A, C, G
// means C and G.
TEST(ReadPhaser, PhasedVariantFromRecords) {
    struct Case {
        const char* line;
        bool loaded;
        int ps;
        std::string alleles;
        std::vector<int> gt;
    } cases[] = {
        {"c1\t100\t.\tA\tC,G\t.\t.\t.\tGT:PS\t1|2:77", true, 77, "ACG", {1, 2}},
        {"c1\t100\t.\tA\t.\t.\t.\t.\tGT:PS\t0|0:5", true, 5, "A", {0, 0}},
        {"c1\t100\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:.", true, 0, "AC", {0, 1}},
        {"c1\t100\t.\tA\tC\t.\t.\t.\tGT:PS\t.|1:8", true, 8, "AC", {-1, 1}},
        {"c1\t100\t.\tA\tC\t.\t.\t.\tGT:PS\t0/1:8", false, 8, "", {}},
        {"c1\t100\t.\tA\tC\t.\t.\t.\tGT\t0|1", false, -1, "", {}},
        {"c1\t100\t.\tAT\t<DEL>\t.\t.\t.\tGT:PS\t0|1:3", true, 3, std::string("A") + '\0', {0, 1}},
    };
    for (const Case& c : cases) {
        VCFCache::Event ev;
        ASSERT_GE(ev.parse(c.line, strlen(c.line)), 0) << c.line;
        PhasedVariant v;
        EXPECT_EQ(v.setFromVcfEvt(&ev), c.loaded) << c.line;
        // ps is checked for refused records too: 0/1:8 still yields 8, while a record without PS
        // yields -1.
        EXPECT_EQ(v.ps, c.ps) << c.line;
        // VCF positions count from 1 and pos from 0, so POS 100 becomes 99.
        EXPECT_EQ(v.pos, 99u);
        if (!c.loaded) continue;
        EXPECT_EQ(std::string(v.alleles.begin(), v.alleles.end()), c.alleles) << c.line;
        EXPECT_EQ(v.gt, c.gt) << c.line;
    }
}

}  // namespace
