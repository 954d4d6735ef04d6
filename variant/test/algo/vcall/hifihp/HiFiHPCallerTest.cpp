// The repeat caller: option checks and model text, the per-site read
// measures, alleles, scores and genotype likelihoods, on reads built here.

#include "algo/vcall/hifihp/HiFiHPCaller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "TestUtil.h"
#include "algo/StageTestUtil.h"
#include "algo/vcall/AlleleCount.h"
#include "base/MathUtils.h"
#include "readdata/FAHandle.h"
#include "readdata/MemoryIOHandle.h"
#include "readdata/ModelFileIO.h"
#include "readdata/Read.h"

// Apart from the file-local names of the other files of a unity batch.
namespace hifihpcallertest {

namespace {

typedef HiFiHPCaller::Engine E;
using Site = E::Site;
const std::string kData = QUANDREL_SHARED_DATA;

class CorvaneHPOptions : public stagetest::StageSetup<HiFiHPCaller> {
protected:
    CorvaneHPOptions() : StageSetup("CorvaneHP") {}
    void SetUp() override
    {
        StageSetup::SetUp();
        ref.reset(new FAHandle((kData + "/ref/ref.fa.gz").c_str()));
        ctx.reference = ref.get();
    }
    std::unique_ptr<FAHandle> ref;
};

TEST_F(CorvaneHPOptions, ChecksAndMessages)
{
    testutil::TempDir dir("corvhpopt");
    testutil::writeFile(dir / "m.txt", "A\t5\t10\t10\t5:1\n");
    const std::string model = dir / "m.txt";
    const struct {
        std::vector<std::string> args;
        std::string error;  // "" accepted
    } cases[] = {
        {{"out.vcf"}, ""},
        {{"--min_repeat_count", "2", "out.vcf"}, "CorvaneHP: invalid min_repeat_count 2"},
        {{"--min_repeat_count", "3", "out.vcf"}, ""},
        {{"--max_repeat_count", "10", "--min_repeat_count", "20", "out.vcf"},
         "CorvaneHP: max_repeat_count smaller than min_repeat_count (10 < 20)"},
        {{"--max_repeat_unit_size", "0", "out.vcf"}, "CorvaneHP: invalid max_repeat_unit_size 0"},
        {{"--ploidy", "0", "out.vcf"}, "CorvaneHP: invalid ploidy 0"},
        {{"--ploidy", "1", "out.vcf"}, ""},
        {{"--min_map_qual", "256", "out.vcf"}, "CorvaneHP: invalid min_map_qual 256"},
        {{"--min_map_qual", "abc", "out.vcf"}, ""},  // read as 0
        {{"--lambda", "nan", "out.vcf"}, "CorvaneHP: invalid lambda nan"},
        {{"--lambda", "-1", "out.vcf"}, "CorvaneHP: invalid lambda -1"},
        {{"--beta", "inf", "out.vcf"}, "CorvaneHP: invalid beta inf"},
        {{"--emit_mode", "bogus", "out.vcf"}, "CorvaneHP: unknown emit mode bogus"},
        {{"--genotype_model", "x", "out.vcf"}, "CorvaneHP: unknown genotype model x"},
        {{"--repeat_model", dir / "none.txt", "out.vcf"},
         "CorvaneHP: failed to open model file " + dir / "none.txt" + ": No such file or directory"},
        {{"--repeat_model", model, "out.vcf"}, ""},
        {{"--bogus", "out.vcf"}, "CorvaneHP: invalid option"},
        {{}, "CorvaneHP: missing output file"},
        {{"a.vcf", "b.vcf"}, "CorvaneHP: extra argument after output"},
        {{"--merge", "out.vcf"}, "CorvaneHP: --merge must not have input reference or bam files"},
        {{"--model_param", "p.json", "out.model"}, "CorvaneHP: invalid --model_param usage"},
        {{"--merge", "--model_param", "p.json", "out.vcf", "a.vcf"},
         "CorvaneHP: option --merge and --model_param are mutually exclusive"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.args), c.error.empty() ? "" : "Error: " + c.error) << testing::PrintToString(c.args);

    auto stage = make({"out.vcf"});
    EXPECT_EQ(stage->params().maxUnit, 2);
    EXPECT_EQ(stage->params().minCount, 4);
    EXPECT_EQ(stage->params().maxCount, 100);
    EXPECT_EQ(stage->params().readFlagMask, 0x370704u);
    EXPECT_EQ(stage->infoKeys.count("MQ0"), 0u);
    EXPECT_EQ(stage->infoKeys.count("MQ"), 1u);
    // The last model option wins.
    testutil::writeFile(dir / "n.txt", "C\t6\t10\t10\t6:1\n");
    EXPECT_EQ(make({"--repeat_model", model, "--pcr_indel_model", dir / "n.txt", "o.vcf"})->modelText(),
              "C\t6\t10\t10\t6:1\n");

    ctx.reference = nullptr;
    ctx.readCache = nullptr;
    ctx.mode = kModeNonTraversal;
    EXPECT_EQ(error({"--merge", "out.vcf"}), "Error: CorvaneHP: no partial files for merge");
    EXPECT_EQ(error({"--merge", "out.vcf", "a.vcf"}), "");
    EXPECT_EQ(error({"--model_param", "p.json", "out.model"}), "");
    EXPECT_EQ(error({"out.vcf"}), "Error: CorvaneHP: Missing reference and bam input");
}

TEST_F(CorvaneHPOptions, ModelPayloadAndFile)
{
    testutil::TempDir dir("corvhpmodel");
    ctx.reference = nullptr;
    ctx.readCache = nullptr;
    ctx.mode = kModeNonTraversal;
    const std::string packed = "A\t5\t10\t10\t5:1\n";
    testutil::writeFile(dir / "p.json", "{\"zeta\": 1, \"algo_name\": \"CorvaneHP\", \"model_ID\": \"m1\"}");
    testutil::writeFile(dir / "m.txt", packed);
    auto build = make({"--repeat_model", dir / "m.txt", "--model_param", dir / "p.json", dir / "hp.model"});
    build->init();
    build->close();
    std::string header, body;
    ASSERT_TRUE(readModelFile(dir / "hp.model", header, body));
    EXPECT_EQ(header.substr(0, 13), "##Created on ");
    EXPECT_NE(header.find(" by Quandrel Inc\n"), std::string::npos);
    EXPECT_EQ(body, "{\"algo_name\":\"CorvaneHP\",\"model_ID\":\"m1\",\"repeat_model\":\"A\\t5\\t10\\t10\\t5:1\\n\",\"zeta\":1}");
    // Without model text the parameters pass unchanged, compacted.
    auto bare = make({"--model_param", dir / "p.json", dir / "bare.model"});
    bare->init();
    ASSERT_TRUE(readModelFile(dir / "bare.model", header, body));
    EXPECT_EQ(body, "{\"algo_name\":\"CorvaneHP\",\"model_ID\":\"m1\",\"zeta\":1}");

    // Failures name the file; nothing is left behind.
    testutil::writeFile(dir / "list.json", "[1, 2]");
    testutil::writeFile(dir / "bad.json", "{\"a\": ");
    const struct {
        std::vector<std::string> args;
        std::string error;
    } bad[] = {
        {{"--repeat_model", dir / "m.txt", "--model_param", dir / "list.json", dir / "x.model"},
         "CorvaneHP: failed to add the repeat model to param file " + dir / "list.json" + ": "},
        {{"--model_param", dir / "bad.json", dir / "x.model"},
         "CorvaneHP: failed to parse param file " + dir / "bad.json" + ": "},
        {{"--model_param", dir / "none.json", dir / "x.model"},
         "CorvaneHP: failed to open param file " + dir / "none.json" + ": No such file or directory"},
        {{"--model_param", dir / "p.json", dir / "no/such/x.model"},
         "CorvaneHP: failed to save to model file " + dir / "no/such/x.model"},
    };
    for (const auto& c : bad) {
        std::string what;
        try {
            make(c.args)->init();
        } catch (const RuntimeError& e) {
            what = e.what();
        }
        EXPECT_EQ(what.substr(0, 7 + c.error.size()), "Error: " + c.error) << what;
        EXPECT_FALSE(testutil::exists(dir / "x.model"));
    }
    // A repeat_model that is no text.
    testutil::writeFile(dir / "num.json", "{\"algo_name\": \"CorvaneHP\", \"repeat_model\": 5}");
    auto num = make({"--model_param", dir / "num.json", dir / "num.model"});
    num->init();

    // Loading, in a calling run: the payload's text, replaced by a later
    // --repeat_model; a repeat_model that is no text is refused.
    ctx.reference = ref.get();
    ctx.readCache = cache.get();
    ctx.mode = kModeTraversal;
    EXPECT_EQ(make({"--model", dir / "hp.model", "o.vcf"})->modelText(), packed);
    testutil::writeFile(dir / "n.txt", "C\t6\t10\t10\t6:1\n");
    EXPECT_EQ(make({"--model", dir / "hp.model", "--repeat_model", dir / "n.txt", "o.vcf"})->modelText(),
              "C\t6\t10\t10\t6:1\n");
    EXPECT_EQ(error({"--model", dir / "num.model", "o.vcf"}),
              "Error: CorvaneHP: invalid repeat_model in model file " + dir / "num.model" +
                  ": [json.exception.type_error.302] type must be string, but is number");
}

// ---- reads and sites ----

// A read over the test reference, with its own storage.
struct TestRead {
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> cigar;
    Read read;
};

class CorvaneHPSite : public testing::Test {
protected:
    // CA x 5 at [8, 18), anchor 7.
    std::string ref = "CGTCAGTGCACACACACAGTTAGCTTGACT";
    Site site{7, 2, 5};

    // ops: (length, letter) over the reference from pos; inserted bases are
    // taken from ins in turn.
    void add(int n, Locus pos, const std::vector<std::pair<int, char>>& ops, const std::string& ins = "",
             bool reverse = false, int mapq = 60)
    {
        for (int k = 0; k < n; ++k) {
            reads_.emplace_back();
            TestRead& t = reads_.back();
            Locus r = pos;
            size_t used = 0;
            for (const auto& op : ops) {
                if (op.second == 'M') {
                    t.bases += ref.substr(size_t(r), size_t(op.first));
                    r += op.first;
                    t.cigar.push_back(uint32_t(op.first) << 4 | 0);
                } else if (op.second == 'X') {  // one mismatching aligned base
                    t.bases += ref[size_t(r)] == 'G' ? 'T' : 'G';
                    r += 1;
                    t.cigar.push_back(1u << 4 | 0);
                } else if (op.second == 'I') {
                    t.bases += ins.substr(used, size_t(op.first));
                    used += size_t(op.first);
                    t.cigar.push_back(uint32_t(op.first) << 4 | 1);
                } else {
                    r += op.first;
                    t.cigar.push_back(uint32_t(op.first) << 4 | 2);
                }
            }
            for (size_t q = 0; q < t.bases.size(); ++q) t.quals.push_back(uint8_t(q));
            t.read.pos = pos;
            t.read.end = r;
            t.read.mapq = uint8_t(mapq);
            t.read.flag = reverse ? 0x10 : 0;
            t.read.cigar = t.cigar.data();
            t.read.ncigar = int(t.cigar.size());
            t.read.bases = t.bases.c_str();
            t.read.quals = t.quals.data();
            t.read.len = int(t.bases.size());
        }
    }
    // "length:reads ... / rejected" of the site.
    std::string measure(int minMapQual = 20)
    {
        const Locus we = Locus(ref.size());
        std::vector<ReadCursors::Cursor> walks;
        for (TestRead& t : reads_) {
            walks.push_back(ReadCursors::Cursor{&t.read, Read::AlignIter(), t.read.pos, t.read.end, t.read.cigar,
                                                t.read.ncigar});
            t.read.initAlignIter(walks.back().at, 0, we, Read::SNP | Read::INS | Read::DEL);
        }
        std::vector<int32_t> events;
        E::countEvents(ref.data(), 0, we, walks, minMapQual, events);
        E::measure(ref.data(), 0, site, walks, minMapQual, events, got);
        std::string out;
        for (const auto& l : got.lengths) out += std::to_string(l.first) + ":" + std::to_string(l.second) + " ";
        return out + "/ " + std::to_string(got.rejected);
    }
    std::deque<TestRead> reads_;
    E::SiteReads got;
};

typedef std::vector<std::pair<int, char>> Ops;

TEST_F(CorvaneHPSite, ReadLengthsAndRejections)
{
    const struct {
        const char* what;
        Ops ops;
        std::string ins;
        int n;
        Locus pos;
        std::string want;
    } cases[] = {
        {"reference", {{30, 'M'}}, "", 1, 0, "10:1 / 0"},
        {"CA inserted at the first base", {{8, 'M'}, {2, 'I'}, {22, 'M'}}, "CA", 1, 0, "12:1 / 0"},
        {"CG there", {{8, 'M'}, {2, 'I'}, {22, 'M'}}, "CG", 1, 0, "/ 1"},
        {"CA in the middle", {{12, 'M'}, {2, 'I'}, {18, 'M'}}, "CA", 1, 0, "/ 1"},
        {"one base inside", {{12, 'M'}, {1, 'I'}, {18, 'M'}}, "C", 1, 0, "11:1 / 0"},
        {"one unit deleted at the start", {{8, 'M'}, {2, 'D'}, {20, 'M'}}, "", 1, 0, "8:1 / 0"},
        {"a deletion reaching left of the repeat", {{7, 'M'}, {3, 'D'}, {20, 'M'}}, "", 1, 0, "/ 1"},
        {"a deletion past the repeat's end", {{16, 'M'}, {3, 'D'}, {11, 'M'}}, "", 1, 0, "/ 1"},
        {"a unit deleted inside", {{10, 'M'}, {2, 'D'}, {18, 'M'}}, "", 1, 0, "/ 1"},
        {"an insertion right after the repeat", {{18, 'M'}, {3, 'I'}, {12, 'M'}}, "GGG", 1, 0, "10:1 / 0"},
        {"a mismatch one read shows", {{11, 'M'}, {1, 'X'}, {18, 'M'}}, "", 1, 0, "10:1 / 0"},
        {"a mismatch two reads show", {{11, 'M'}, {1, 'X'}, {18, 'M'}}, "", 2, 0, "/ 2"},
        {"a read ending at e", {{18, 'M'}}, "", 1, 0, "/ 0"},
        {"a read starting at the first base", {{22, 'M'}}, "", 1, 8, "/ 0"},
        {"a read starting at the anchor", {{23, 'M'}}, "", 1, 7, "10:1 / 0"},
    };
    for (const auto& c : cases) {
        reads_.clear();
        add(c.n, c.pos, c.ops, c.ins);
        EXPECT_EQ(measure(), c.want) << c.what;
    }
    // Low mapping quality: neither measured nor counted as an event.
    reads_.clear();
    add(1, 0, {{11, 'M'}, {1, 'X'}, {18, 'M'}});
    add(1, 0, {{11, 'M'}, {1, 'X'}, {18, 'M'}}, "", false, 10);
    EXPECT_EQ(measure(), "10:1 / 0");
}

TEST_F(CorvaneHPSite, OffsetsAndQualities)
{
    add(1, 0, {{8, 'M'}, {2, 'I'}, {22, 'M'}}, "CA");
    add(1, 0, {{8, 'M'}, {2, 'I'}, {22, 'M'}}, "CA", true);
    measure();
    ASSERT_EQ(got.obs.size(), 2u);
    // Read offsets 8 to 20 cover the insertion and the ten repeat bases; the
    // quality is that of the repeat's first base in sequencing order.
    EXPECT_EQ(got.obs[0].soff, 8);
    EXPECT_EQ(got.obs[0].eoff, 20);
    EXPECT_EQ(got.obs[0].length, 12);
    EXPECT_EQ(got.obs[0].qual, 8);
    EXPECT_EQ(got.obs[1].qual, 19);
}

TEST(CorvaneHPSupport, ReadSupportAndFolding)
{
    E::SiteReads s;
    s.lengths = {{10, 12}};
    s.obs.resize(12);
    s.rejected = 2;
    EXPECT_FALSE(E::supported(s, 2));  // 12 < 20
    EXPECT_TRUE(E::supported(s, 1));   // 12 >= 4
    s.obs.resize(20);
    EXPECT_TRUE(E::supported(s, 2));
    s.lengths.clear();
    EXPECT_FALSE(E::supported(s, 1));

    const struct {
        E::Lengths in;
        int unit;
        E::Lengths want;
    } folds[] = {
        {{{20, 1}, {21, 1}, {22, 1}}, 2, {{20, 2}, {22, 1}}},
        {{{19, 3}, {21, 1}}, 2, {{18, 3}, {20, 1}}},
        {{{19, 3}, {21, 1}}, 1, {{19, 3}, {21, 1}}},
    };
    for (const auto& f : folds) {
        E::Lengths l = f.in;
        E::fold(l, f.unit);
        EXPECT_EQ(l, f.want);
    }
}

TEST(CorvaneHPSupport, FindsRepeatsOfTheStep)
{
    const struct {
        std::string ref;
        Locus begin, end;
        std::vector<std::string> want;
    } cases[] = {
        {"GTAAAAAAACGT", 0, 11, {"1:Ax7"}},         // seven A then C
        {"GTAAACGT", 0, 7, {}},                     // 3 copies
        {"GTAAAAACACACACGT", 0, 15, {"1:Ax5", "5:ACx4"}},
        {"GTAAAAACGT", 2, 9, {}},                   // the repeat starts at the step start
        {"GTAAAAACGT", 1, 2, {"1:Ax5"}},
        {"GTAAAAA", 0, 7, {}},                      // no room for a right flank base
    };
    for (const auto& c : cases) {
        HiFiHPModeler::Params p;
        p.extension = 1;
        std::vector<Site> sites;
        HiFiHPModeler::Engine::findRepeats(c.ref.data(), 0, Locus(c.ref.size()), c.begin, c.end, p, sites);
        std::vector<std::string> got;
        for (const Site& s : sites)
            got.push_back(std::to_string(s.anchor) + ":" + c.ref.substr(size_t(s.anchor + 1), size_t(s.unitLen)) +
                          "x" + std::to_string(s.count));
        EXPECT_EQ(got, c.want) << c.ref;
    }
}

// ---- alleles, scores and genotypes ----

std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

TEST(CorvaneHPAlleles, PrefixesOfTheUnitCycle)
{
    std::string buf;
    Allele ref;
    std::vector<Allele> alts;
    std::vector<int> counts;
    E::buildAlleles('G', "AAAAAAAAAAT", 1, 10, {{9, 3}, {10, 0}}, buf, ref, alts, counts);
    EXPECT_EQ(text(ref), "GA");
    ASSERT_EQ(alts.size(), 1u);
    EXPECT_EQ(text(alts[0]), "G");
    EXPECT_EQ(counts, std::vector<int>({10, 9}));

    E::buildAlleles('T', "CACACACAGT", 2, 8, {{8, 0}, {10, 4}, {12, 5}}, buf, ref, alts, counts);
    EXPECT_EQ(text(ref), "T");
    ASSERT_EQ(alts.size(), 2u);
    EXPECT_EQ(text(alts[0]), "TCA");
    EXPECT_EQ(text(alts[1]), "TCACA");
    EXPECT_EQ(counts, std::vector<int>({4, 5, 6}));
    // An anchor other than A, C, G, T is written N.
    E::buildAlleles('R', "AAAAT", 1, 4, {{4, 0}, {5, 2}}, buf, ref, alts, counts);
    EXPECT_EQ(text(ref), "N");

    // Trimming: an ALT that was not emitted leaves the shortest kept one.
    E::buildAlleles('T', "CACACACAGT", 2, 8, {{6, 1}, {8, 0}, {10, 4}}, buf, ref, alts, counts);
    alts[0].length = 0;
    E::trim(ref, alts);
    EXPECT_EQ(text(ref), "T");
    EXPECT_EQ(alts[0].length, 0);
    EXPECT_EQ(text(alts[1]), "TCA");
}

RepeatUtils::Model parsedModel(const std::string& text)
{
    RepeatUtils::Model m;
    MemoryIOHandle h(text.data(), text.size());
    EXPECT_TRUE(m.parse(&h));
    return m;
}

std::vector<E::Observation> observations(const std::vector<int>& lengths, int qual = 30)
{
    std::vector<E::Observation> obs;
    for (int L : lengths) obs.push_back(E::Observation{nullptr, 0, 0, L, qual});
    return obs;
}

// The Poisson fallback of one read, in log10.
double fallback(int n, int c, double lambda, int qual)
{
    const double mu = c * lambda;
    double t = std::exp(-mu);
    for (int v = std::abs(n - c); v >= 1; --v) t *= mu / v;
    const double e = std::pow(10.0, -qual / 10.0);
    return ((1 - e) * std::log(t) + e * std::log1p(-t)) / std::log(10.0);
}

TEST(CorvaneHPScores, ModelAndFallback)
{
    std::string lines;
    for (int n = 5; n <= 10; ++n)
        lines += "A\t" + std::to_string(n) + "\t10\t10\t" + std::to_string(n - 1) + ":20," + std::to_string(n) + ":1," +
                 std::to_string(n + 1) + ":30\n";
    const RepeatUtils::Model bare = parsedModel(lines);
    const RepeatUtils::Model flanked = parsedModel(lines + "cAc\t7\t10\t10\t7:1\n");
    const RepeatUtils::Code a = RepeatUtils::makeCode(1, "A", 1, 0, "", "");
    const auto obs = observations({2, 3, 4});
    const double lambda = 0.5;
    std::vector<double> m(obs.size(), 0.0);

    // Inside the range: the distribution of that count.
    E::scoreAllele(bare, a, 7, 0, 1, 1, lambda, obs, m);
    const std::vector<double>& d7 = bare.table().at(RepeatUtils::withCount(a, 7));
    EXPECT_EQ(m, std::vector<double>({d7[2], d7[3], d7[4]}));
    // Count 3 of a unit modelled 5-10: with flanks count 5 shifted by 2,
    // flank-free the fallback.
    E::scoreAllele(flanked, a, 3, 0, 1, 1, lambda, obs, m);
    const std::vector<double>& d5 = flanked.table().at(RepeatUtils::withCount(a, 5));
    EXPECT_EQ(m, std::vector<double>({d5[4], d5[5], d5[6]}));
    E::scoreAllele(bare, a, 3, 0, 1, 1, lambda, obs, m);
    for (size_t j = 0; j < obs.size(); ++j) EXPECT_NEAR(m[j], fallback(obs[j].length, 3, lambda, 30), 1e-12) << j;
    // Code 0 (a unit or flank the key cannot hold) always takes the fallback.
    E::scoreAllele(bare, 0, 7, 0, 1, 1, lambda, obs, m);
    for (size_t j = 0; j < obs.size(); ++j) EXPECT_NEAR(m[j], fallback(obs[j].length, 7, lambda, 30), 1e-12) << j;
    EXPECT_EQ(RepeatUtils::makeCode(1, "ACGTA", 5, 0, "", ""), 0u);
    EXPECT_EQ(RepeatUtils::makeCode(1, "A", 1, 1, "N", "C"), 0u);

    // A missing quality reads the table's last entry, not past it.
    const auto missing = observations({3}, 0xff);
    std::vector<double> one(1);
    E::scoreAllele(bare, 0, 3, 0, 1, 1, lambda, missing, one);
    EXPECT_NEAR(one[0], fallback(3, 3, lambda, 127), 1e-12);

    // lambda 0: every fallback score is infinite, the read is left out.
    std::vector<double> two(obs.size() * 2, 0.0);
    E::scoreAllele(bare, 0, 3, 1, 2, 1, 0.0, obs, two);
    for (size_t j = 0; j < obs.size(); ++j) EXPECT_TRUE(std::isnan(two[j * 2])) << j;
}

TEST(CorvaneHPGenotypes, OrderBetaAndEmptySamples)
{
    // Three alleles; reads of sample 0 show allele 2 only, sample 1 has
    // none, sample 2 shows alleles 1 and 2 equally.
    const double hi = -0.01, lo = -3.0;
    std::vector<double> m;
    std::vector<int> sample;
    for (int k = 0; k < 4; ++k) {
        m.insert(m.end(), {lo, lo, hi});
        sample.push_back(0);
        m.insert(m.end(), {lo, k % 2 ? hi : lo, k % 2 ? lo : hi});
        sample.push_back(2);
    }
    m.insert(m.end(), {NAN, 0, 0});  // left out
    sample.push_back(0);
    std::vector<GenotypeLikelihoods> gl;
    E::genotype(m, {4, 5, 6}, sample, 3, 2, 0.0, gl);
    ASSERT_EQ(gl.size(), 3u);
    // 0/0, 0/1, 1/1, 0/2, 1/2, 2/2
    ASSERT_EQ(gl[0].gl.size(), 6u);
    EXPECT_EQ(gl[0].ploidy, 2);
    EXPECT_EQ(std::max_element(gl[0].gl.begin(), gl[0].gl.end()) - gl[0].gl.begin(), 5);
    EXPECT_EQ(std::max_element(gl[2].gl.begin(), gl[2].gl.end()) - gl[2].gl.begin(), 4);
    EXPECT_EQ(gl[1].gl, std::vector<double>(6, 0.0));
    for (double v : gl[0].gl) EXPECT_NEAR(v * 10, std::round(v * 10), 1e-9);
    // 0/0 of sample 0: 4 reads at log10(2 x 10^-3 / 2) below 2/2's.
    const double d00 = 4 * (log10_add(std::log10(2.0) + lo, -INFINITY) - std::log10(2.0)) - 4 * hi;
    EXPECT_NEAR(gl[0].gl[0], std::round(d00 * 10) / 10, 1e-9);

    // beta raises the homozygous genotypes before normalising.
    E::genotype(m, {4, 5, 6}, sample, 3, 2, 1.0, gl);
    EXPECT_EQ(gl[1].gl, std::vector<double>({0, -1, 0, -1, -1, 0}));
    const double het = 4 * (log10_add(lo, hi) - std::log10(2.0));  // 1/2 of sample 2
    const double hom = 1.0 + 2 * hi + 2 * lo;                       // 1/1 of sample 2
    EXPECT_NEAR(gl[2].gl[2], std::round((hom - het) * 10) / 10, 1e-9);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// The work of one site (measuring its reads, folding and adding lengths,
// alleles, scores by the model and by the fallback, genotypes, the
// multi-allelic allele-count model that QUAL comes from) allocates
// nothing once the engine's buffers are warm, so a step's cost does not grow
// by an allocation per site.
TEST_F(CorvaneHPSite, SiteWorkAllocatesNothingOnceWarm)
{
    add(6, 0, {{30, 'M'}});
    add(5, 0, {{8, 'M'}, {2, 'I'}, {22, 'M'}}, "CA");
    add(3, 0, {{8, 'M'}, {2, 'D'}, {20, 'M'}}, "", true);
    std::string lines;
    for (int n = 3; n <= 8; ++n)
        lines += "CA\t" + std::to_string(n) + "\t10\t10\t" + std::to_string(2 * n - 2) + ":1," +
                 std::to_string(2 * n) + ":20," + std::to_string(2 * n + 2) + ":1\n";
    const RepeatUtils::Model model = parsedModel(lines);
    const RepeatUtils::Code code = RepeatUtils::makeCode(1, "CA", 2, 0, "", "");
    const Locus we = Locus(ref.size());
    std::vector<ReadCursors::Cursor> walks;
    std::vector<int32_t> events;
    E::SiteReads sr;
    std::string text;
    Allele refAllele;
    std::vector<Allele> alts;
    std::vector<int> counts, readSample;
    std::vector<double> matrix;
    std::vector<GenotypeLikelihoods> gls;
    AlleleFrequencyPriors priors;
    const std::vector<double>& log10Priors = priors.log10Priors(2, false);
    AlleleCountResult ac;
    walks.reserve(reads_.size());
    auto site = [&]() {
        E::measure(ref.data(), 0, this->site, walks, 20, events, sr);
        if (!E::supported(sr, 2)) return;
        E::fold(sr.lengths, 2);
        E::addLength(sr.lengths, 10, 0);
        E::buildAlleles(ref[7], ref.data() + 8, 2, 10, sr.lengths, text, refAllele, alts, counts);
        const int cols = int(counts.size());
        matrix.assign(sr.obs.size() * size_t(cols), 0.0);
        for (int k = 0; k < cols; ++k) {
            E::scoreAllele(model, code, counts[size_t(k)], k, cols, 2, 0.5, sr.obs, matrix);
            E::scoreAllele(model, 0, counts[size_t(k)], k, cols, 2, 0.5, sr.obs, matrix);
        }
        readSample.assign(sr.obs.size(), 0);
        E::genotype(matrix, counts, readSample, 1, 2, 1.0, gls);
        DiploidACModel::compute(int(alts.size()), gls, log10Priors, ac);
        E::trim(refAllele, alts);
    };
    long total = 0;
    for (int round = 0; round < 50; ++round) {
        walks.clear();
        for (TestRead& t : reads_) {
            walks.push_back(ReadCursors::Cursor{&t.read, Read::AlignIter(), t.read.pos, t.read.end, t.read.cigar,
                                                t.read.ncigar});
            t.read.initAlignIter(walks.back().at, 0, we, Read::SNP | Read::INS | Read::DEL);
        }
        E::countEvents(ref.data(), 0, we, walks, 20, events);
        const long before = testutil::allocationCount();
        site();
        if (round > 0) total += testutil::allocationCount() - before;  // round 0 warms
    }
    EXPECT_EQ(total, 0);
    // The site was called: three lengths, genotypes of three alleles.
    EXPECT_EQ(counts, (std::vector<int>{5, 4, 6}));
    ASSERT_EQ(gls.size(), 1u);
    EXPECT_EQ(gls[0].gl.size(), 6u);
    EXPECT_EQ(ac.mleac.size(), 2u);
}
#endif

}  // namespace

}  // namespace hifihpcallertest
