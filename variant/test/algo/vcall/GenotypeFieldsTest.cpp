/*
 * Checks how an AnnotationContext turns genotype likelihoods, reads and known records into the
 * FORMAT fields, ID and DB flag of a VariantContext. Each test builds a Site, adds one likelihood
 * vector per sample, optionally points its context at a pileup or at scored clips, runs
 * fillGenotypes or fillKnownId and reads the result back as text. The early tests use hand-made
 * numbers whose results can be worked out on paper. The last two run samtools and bcftools on the
 * D1 data and expect the same depths and IDs from the code under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadGroup.h"
#include "readdata/VariantContext.h"
#include "readdata/ReadsTestUtil.h"
#include "TestUtil.h"

#include <map>
#include <sstream>

// Apart from the file-local names of the other files of a unity batch.
namespace genotypefieldstest {

namespace {

std::string field(VariantContext& vc, const std::string& sample, const std::string& key) {
    auto s = vc.FORMAT.find(sample);
    if (s == vc.FORMAT.end()) return "<none>";
    auto k = s->second.find(key);
    if (k == s->second.end()) return "<none>";
    std::string out;
    for (const auto& v : k->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

// One site: REF and ALT texts ("" = a dropped ALT), one sample per entry.
struct Site {
    // The texts stay members because each Allele is built from a pointer into them and a length;
    // they have to live as long as the alleles do.
    std::string refText;
    std::vector<std::string> altTexts;
    std::vector<Allele> alts;
    Allele ref;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> samples;
    // Entry i is the sampleIndex that the read groups of sample i carry. DepthFromPileup sets it
    // to 5, an index no read has, to get a sample without reads.
    std::vector<int> order;
    // Holds pointers to the ref, alts, gls, samples and order of this same object. A copied or
    // moved Site would still point into the old one, so build each Site in place.
    AnnotationContext ctx;
    VariantContext vc;

    Site(const std::string& r, std::vector<std::string> a, int type) : refText(r), altTexts(std::move(a)) {
        ref = Allele(refText.data(), (int)refText.size());
        for (const auto& t : altTexts) alts.emplace_back(t.data(), (int)t.size());
        ctx.contig = "c";
        ctx.pos = 100;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.gls = &gls;
        ctx.samples = &samples;
        ctx.sampleOrder = &order;
        ctx.variantType = type;
    }
    // Takes log10 likelihoods in VCF genotype order, for a diploid with one ALT 0/0, 0/1, 1/1.
    // Both the order entry and the name use the sample count before it grows, so the first sample
    // gets index 0 and name S0.
    void add(int ploidy, std::vector<double> gl) {
        GenotypeLikelihoods g;
        g.ploidy = ploidy;
        g.gl = std::move(gl);
        gls.push_back(g);
        order.push_back((int)samples.size());
        samples.push_back("S" + std::to_string(samples.size()));
    }
    std::string fields(int s) {
        std::string n = samples[s];
        return field(vc, n, "GT") + " PL=" + field(vc, n, "PL") + " GQ=" + field(vc, n, "GQ") +
               " AD=" + field(vc, n, "AD") + " DP=" + field(vc, n, "DP");
    }
};

TEST(GenotypeFields, CallsFromLikelihoods) {
    struct Case {
        const char* what;
        std::string ref;
        std::vector<std::string> alts;
        int type, ploidy;
        // PL is ten times the distance to the best value: {-3, 0, -2} gives 30,0,20, and the
        // second smallest, 20, is the GQ. With the first of two ALTs dropped, only the genotypes
        // 0/0, 0/2 and 2/2 remain, at indexes 0, 3 and 5: -5, -3, -4 gives 20,0,10.
        std::vector<double> gl;
        // The "halves" case has scores 0.5, 1.5 and 2.5. Rounded away from zero they are 1, 2 and
        // 3, and less the smallest 0,1,2; rounding to even would end in 0,2,2. In the "short
        // vector" case two ALTs need six diploid values but three are given, which yields no call.
        std::string want;
        // Copies of each allele in the call, REF first and dropped ALTs included, so {1, 0, 1} is
        // one REF and one second ALT. Empty when there is no call.
        std::vector<int> call;
    } cases[] = {
        {"het", "A", {"C"}, 1, 2, {-3.0, 0, -2.0}, "0/1 PL=30,0,20 GQ=20 AD=<none> DP=<none>", {1, 1}},
        {"flat", "A", {"C"}, 1, 2, {0, 0, 0}, "./. PL=<none> GQ=<none> AD=<none> DP=<none>", {}},
        {"first ALT dropped", "A", {"", "T"}, 1, 2, {-5, -1, -1, -3, -1, -4},
         "0/1 PL=20,0,10 GQ=10 AD=<none> DP=<none>", {1, 0, 1}},  // 0/2 written 0/1
        {"haploid without data", "A", {"C"}, 1, 1, {}, ". PL=<none> GQ=<none> AD=<none> DP=<none>", {}},
        {"diploid without data", "A", {"C"}, 1, 2, {}, "./. PL=<none> GQ=<none> AD=<none> DP=<none>", {}},
        {"no variant", "A", {"A"}, 0, 2, {0, -2, -4}, "0/0 PL=<none> GQ=<none> AD=<none> DP=<none>", {2, 0}},
        {"triploid", "A", {"C"}, 1, 3, {-9, -4, 0, -6}, "0/1/1 PL=90,40,0,60 GQ=40 AD=<none> DP=<none>", {1, 2}},
        {"halves round away", "A", {"C"}, 1, 2, {-0.05, -0.15, -0.25},
         "0/0 PL=0,1,2 GQ=1 AD=<none> DP=<none>", {2, 0}},
        {"tie keeps first", "A", {"C"}, 1, 2, {-1, -1, -3}, "0/0 PL=0,0,20 GQ=0 AD=<none> DP=<none>", {2, 0}},
        {"short vector", "A", {"C", "G"}, 1, 2, {0, -1, -2}, "./. PL=<none> GQ=<none> AD=<none> DP=<none>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s(c.ref, c.alts, c.type);
        s.add(c.ploidy, c.gl);
        s.ctx.fillGenotypes(s.vc);
        EXPECT_EQ(s.fields(0), c.want);
        // One entry per sample, also for a sample without a call. This has to stop the test on
        // failure because the next line reads entry 0.
        ASSERT_EQ(s.ctx.calls.size(), 1u);
        EXPECT_EQ(s.ctx.calls[0], c.call);
    }
}

TEST(GenotypeFields, GqStatistics) {
    Site s("A", {"C"}, 1);
    s.add(2, {-30, 0, -20});  // GQ 200, written 99
    s.ctx.fillGenotypes(s.vc);
    EXPECT_EQ(field(s.vc, "S0", "GQ"), "99");
    // The mean takes the GQ before it is cut to 99 for the record.
    EXPECT_DOUBLE_EQ(s.ctx.gqMean, 200);
    // The deviation divides by n - 1, so a single called sample has none.
    EXPECT_TRUE(std::isnan(s.ctx.gqStdDev));

    Site t("A", {"C"}, 1);
    t.add(2, {-30, 0, -20});
    t.add(2, {0, -1, -5});
    t.add(2, {0, 0, 0});  // no call: not in the statistics
    t.ctx.fillGenotypes(t.vc);
    EXPECT_DOUBLE_EQ(t.ctx.gqMean, 105);
    // GQs 200 and 10 have the sum 210 and the mean 105. The squares add up to 40100, less 210 *
    // 105 = 22050 leaves 18050, divided by n - 1 = 1.
    EXPECT_NEAR(t.ctx.gqStdDev, std::sqrt((200.0 * 200 + 10 * 10 - 210 * 105) / 1), 1e-9);

    Site u("A", {"A"}, 0);
    u.add(2, {0, -1, -5});
    u.ctx.fillGenotypes(u.vc);
    // A site without a variant writes no GQ, so there is nothing to average even though the
    // genotype is called.
    EXPECT_TRUE(std::isnan(u.ctx.gqMean));
    EXPECT_TRUE(std::isnan(u.ctx.gqStdDev));

    // Every other genotype at the PL cap: GQ 99, the mean holds 2^31 - 1.
    Site v("A", {"C"}, 1);
    v.add(2, {0, -1e300, -1e300});
    v.ctx.fillGenotypes(v.vc);
    EXPECT_EQ(field(v.vc, "S0", "GQ"), "99");
    EXPECT_EQ(field(v.vc, "S0", "PL"), "0,2147483647,2147483647");
    EXPECT_DOUBLE_EQ(v.ctx.gqMean, 2147483647.0);
}

// Owns the reads and lists them in the order added. That order must be by start, because the depth
// count ends at the first read that begins after the site. Each read points at the rg of this
// object, so a filled Reads must stay where it is.
struct Reads {
    ReadGroup rg;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    // Matches the order entry 0 of the first sample of a Site.
    Reads() { rg.sampleIndex = 0; }
    Read* add(int pos, const std::string& cigar, const std::string& seq, int flag = 0) {
        readstest::RecSpec r;
        r.pos = pos;
        r.cigar = cigar;
        r.seq = seq;
        r.flag = flag;
        owned.push_back(readstest::makeRead(r));
        owned.back()->rg = &rg;
        list.push_back(owned.back().get());
        return owned.back().get();
    }
};

TEST(GenotypeFields, DepthFromPileup) {
    Reads reads;
    // Site 100 is the 6th base of a read starting at 95.
    reads.add(95, "10M", "AAAAACAAAA");     // C
    reads.add(96, "10M", "AAAAAAAAAA");     // A
    reads.add(97, "10M", "AAANAAAAAA");     // N: neither AD nor DP
    reads.add(98, "1M3D6M", "AAAAAAA");     // deletion over the site: neither
    reads.add(99, "10M", "AGAAAAAAAA");     // G: DP only (not an allele)
    reads.add(99, "1M2I8M", "AGGAAAAAAA");  // after the insertion: A
    reads.add(101, "10M", "CCCCCCCCCC");    // starts after the site: stops the walk
    Site s("A", {"C"}, 1);
    s.add(2, {-3, 0, -2});
    s.ctx.pileup = &reads.list;
    s.ctx.fillGenotypes(s.vc);
    // The two A come from the read at 96 and from the one with the insertion, where base 100 is
    // the fourth of the sequence. The C is from the read at 95, and the G brings DP to 4.
    EXPECT_EQ(s.fields(0), "0/1 PL=30,0,20 GQ=20 AD=2,1 DP=4");

    Site n("A", {"A"}, 0);  // no variant: DP but no AD
    n.add(2, {0, -3, -5});
    n.ctx.pileup = &reads.list;
    n.ctx.fillGenotypes(n.vc);
    EXPECT_EQ(n.fields(0), "0/0 PL=<none> GQ=<none> AD=<none> DP=4");

    Site o("A", {"C"}, 1);  // a sample without reads
    o.add(2, {-3, 0, -2});
    o.order[0] = 5;
    o.ctx.pileup = &reads.list;
    o.ctx.fillGenotypes(o.vc);
    // With a pileup set, a sample without reads gets zeros, not missing fields.
    EXPECT_EQ(o.fields(0), "0/1 PL=30,0,20 GQ=20 AD=0,0 DP=0");
}

TEST(GenotypeFields, DepthFromScoredClips) {
    Reads reads;
    std::vector<ReadClip> clips(4);
    // All four reads show C at the site, so counting bases would give AD 0,4. The 1,1 wanted below
    // can only come from the likelihoods.
    for (int i = 0; i < 4; ++i) clips[i].read = reads.add(95, "10M", "AAAAACAAAA");
    // REF, ALT per read: ALT by 1, REF by 0.1 (not informative), not scored, REF by 2.
    const double lk[] = {-2, -1, -1, -1.1, NAN, 0, -1, -3};
    Site s("A", {"C"}, 1);
    s.add(2, {-3, 0, -2});
    s.ctx.clips = &clips;
    // Read i has its REF value at index 2 * i and its ALT value right after it, in the order of
    // the clips.
    s.ctx.readLikelihoods = lk;
    s.ctx.fillGenotypes(s.vc);
    // Without a pileup only the two informative reads count, in DP as in AD.
    EXPECT_EQ(s.fields(0), "0/1 PL=30,0,20 GQ=20 AD=1,1 DP=2");
    // Removes the fields of the run before, so that the next check sees only what its own run
    // wrote.
    s.vc.clear();
    s.ctx.pileup = &reads.list;  // with a pileup every read counts in DP
    s.ctx.fillGenotypes(s.vc);
    EXPECT_EQ(s.fields(0), "0/1 PL=30,0,20 GQ=20 AD=1,1 DP=4");
    s.vc.clear();
    s.gls[0].ploidy = 1;  // not diploid: DP from the bases at the site
    s.gls[0].gl = {0, -3};
    s.ctx.fillGenotypes(s.vc);
    EXPECT_EQ(s.fields(0), "0 PL=0,30 GQ=30 AD=1,1 DP=4");
}

TEST(GenotypeFields, PhasedHomAltWithoutReads) {
    Site s("A", {"C"}, 1);
    s.add(2, {-9, -4, 0});
    // Must be set before fillGenotypes, which is expected to rewrite a phased 0|1 to 1|1 once the
    // call is homozygous ALT. GT keeps its unphased slash.
    s.vc.setFormat("S0", "PGT", "%s", "0|1");
    s.ctx.fillGenotypes(s.vc);
    EXPECT_EQ(field(s.vc, "S0", "PGT"), "1|1");
    EXPECT_EQ(field(s.vc, "S0", "GT"), "1/1");
}

TEST(GenotypeFields, KnownIds) {
    struct Case {
        const char* what;
        std::string ref;
        std::vector<std::string> alts;
        // VCF positions count from 1, so 101 is the 100 of the context. Alleles match by the
        // change they make: ATT to AT and AT to A both drop one T.
        std::vector<std::string> lines;  // known records, in order
        std::string wantId;
    } cases[] = {
        {"indel on other padding", "ATT", {"AT"}, {"c\t101\trs1\tAT\tA"}, "rs1"},
        {"snp", "A", {"C"}, {"c\t101\trs2\tA\tC,G"}, "rs2"},
        {"no matching ALT", "A", {"C"}, {"c\t101\trs3\tA\tG"}, ""},
        {"other position", "A", {"C"}, {"c\t100\trs4\tA\tC", "c\t102\trs5\tA\tC"}, ""},
        {"more pairs win", "A", {"C", "G"}, {"c\t101\trs6\tA\tC", "c\t101\trs7\tA\tC,G"}, "rs7"},
        {"fewer unmatched win", "A", {"C"}, {"c\t101\trs8\tA\tC,T", "c\t101\trs9\tA\tC"}, "rs9"},
        {"full tie keeps first", "A", {"C"}, {"c\t101\trs10\tA\tC", "c\t101\trs11\tA\tC"}, "rs10"},
        {"longer record ALT", "AT", {"A"}, {"c\t101\trs12\tATTT\tATT"}, "rs12"},
        {"symbolic", "A", {"\x01"}, {"c\t101\trs13\tA\t<NON_REF>"}, ""},
    };
    const char* code = encodeSymbolicAllele("<NON_REF>", 9);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The encoded text of a symbolic allele is known only at run time, so the table holds a
        // marker that is replaced here, together with the wanted ID. It has to happen before the
        // Site copies the ALTs.
        if (c.alts[0] == "\x01") {
            ASSERT_NE(*code, 0);
            c.alts[0] = code;
            c.wantId = "rs13";
        }
        Site s(c.ref, c.alts, 1);
        std::vector<std::unique_ptr<VCFCache::Event>> events;
        // The leading null checks that fillKnownId skips empty entries.
        std::vector<VCFCache::Event*> known{nullptr};
        for (const auto& l : c.lines) {
            events.emplace_back(new VCFCache::Event);
            ASSERT_GE(events.back()->parse(l.data(), l.size()), 0);
            known.push_back(events.back().get());
        }
        // Without a match the ID stays as it was set here, which is why those cases want an empty
        // one.
        s.vc.ID = "";
        s.ctx.fillKnownId(s.vc, known);
        EXPECT_EQ(s.vc.ID, c.wantId);
        EXPECT_EQ(s.vc.INFO.count("DB"), c.wantId.empty() ? 0u : 1u);
    }
}

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/";

struct TruthSnp {
    std::string chrom, ref, alt;  // alt: comma-separated
    int pos;                      // 0-based
};

// The SNPs of the truth set in file order, positions turned to 0-based. A failure is only an
// EXPECT because gtest's ASSERT macros need a void function; the callers check the number of SNPs.
std::vector<TruthSnp> truthSnps() {
    int status = 0;
    std::string out = testutil::run("bcftools query -i 'TYPE=\"snp\"' -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " +
                                    kD1 + "truth.vcf.gz", &status);
    EXPECT_EQ(status, 0) << "bcftools is needed";
    std::vector<TruthSnp> v;
    for (const auto& l : testutil::lines(out)) {
        std::istringstream in(l);
        TruthSnp t;
        in >> t.chrom >> t.pos >> t.ref >> t.alt;
        --t.pos;
        v.push_back(t);
    }
    return v;
}

// Empty fields between two separators are kept, so column numbers hold; an empty field at the very
// end is dropped.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string x;
    while (std::getline(in, x, sep)) v.push_back(x);
    return v;
}

// AD and DP from the D1 reads at the truth SNPs equal the base counts of
// samtools mpileup with the same flags excluded, where no covering pair
// is shorter than its reads (those are clipped to the fragment here).
TEST(GenotypeFields, PileupDepthEqualsSamtoolsMpileup) {
    std::vector<TruthSnp> snps = truthSnps();
    ASSERT_GT(snps.size(), 300u);
    testutil::TempDir dir("gfpile");
    std::string sites;
    for (const auto& t : snps) sites += t.chrom + "\t" + std::to_string(t.pos + 1) + "\n";
    testutil::writeFile(dir / "sites.txt", sites);
    int status = 0;
    // The options switch off whatever would hide a base: orphan removal, quality adjustment, mate
    // overlap removal, quality minimums and the depth limit. No reference is passed, so bases
    // appear as letters and not as dots and commas.
    std::string pile = testutil::run("samtools mpileup -A -B -x -Q 0 -q 0 -d 0 -l " + dir / "sites.txt" + " " +
                                         kD1 + "D1.bam 2>/dev/null", &status);
    ASSERT_EQ(status, 0) << "samtools is needed";
    std::map<std::pair<std::string, int>, std::string> bases;  // site -> pileup bases
    for (const auto& l : testutil::lines(pile)) {
        auto f = split(l, '\t');
        if (f.size() >= 5) bases[{f[0], std::stoi(f[1]) - 1}] = f[4];
    }
    // 0x704 excludes unmapped, secondary, QC-failed and duplicate reads, the ones mpileup leaves
    // out by default.
    std::string sam = testutil::run("samtools view -F 0x704 " + kD1 + "D1.bam", &status);
    ASSERT_EQ(status, 0);
    std::map<std::string, Reads> byContig;
    for (const auto& l : testutil::lines(sam)) {
        auto f = split(l, '\t');
        readstest::RecSpec r;
        r.name = f[0];
        r.flag = std::stoi(f[1]);
        r.pos = std::stoi(f[3]) - 1;
        r.mapq = std::stoi(f[4]);
        r.cigar = f[5];
        r.mtid = f[6] == "*" ? -1 : 0;
        r.mpos = std::stoi(f[7]) - 1;
        r.isize = std::stoi(f[8]);
        r.seq = f[9];
        // References into a std::map stay valid as it grows, so the rg pointers taken from this
        // entry remain good.
        Reads& rs = byContig[f[2]];
        rs.owned.push_back(readstest::makeRead(r));
        rs.owned.back()->rg = &rs.rg;
    }
    int compared = 0;
    for (const auto& t : snps) {
        Reads& rs = byContig[t.chrom];
        std::list<Read*> pileup;
        bool shortPair = false;
        for (auto& r : rs.owned) {
            // Relies on the BAM being sorted by position: no later read can cover the site. The
            // end is exclusive.
            if (r->pos > (Locus)t.pos) break;
            if (r->end <= (Locus)t.pos) continue;
            pileup.push_back(r.get());
            int a = r->isize < 0 ? -r->isize : r->isize;
            // A template shorter than the read makes the clipped counts differ from mpileup, so
            // the site is skipped. Length 0 means unknown and does not count as short.
            shortPair |= a != 0 && a < r->len;
        }
        if (shortPair) continue;
        std::vector<std::string> alts = split(t.alt, ',');
        Site s(t.ref, alts, Allele::SNP);
        s.add(2, std::vector<double>(GenotypeIndex::count(2, 1 + (int)alts.size()), -1.0));
        // Makes 0/1 the clear best for any number of ALTs, so the sample is called. Only AD and DP
        // are compared.
        s.gls[0].gl[1] = 0;
        s.ctx.pos = t.pos;
        s.ctx.pileup = &pileup;
        s.ctx.fillGenotypes(s.vc);
        std::map<char, int> count;
        const std::string& b = bases[{t.chrom, t.pos}];
        for (size_t i = 0; i < b.size(); ++i) {
            char c = b[i];
            if (c == '^') {
                // The character after '^' is a mapping quality and may look like a base, so it is
                // stepped over.
                ++i;
            } else if (c == '+' || c == '-') {
                size_t j = i + 1;
                int n = 0;
                while (j < b.size() && isdigit((unsigned char)b[j])) n = n * 10 + (b[j++] - '0');
                // Skips the inserted or deleted bases: for +2AC starting at i, j ends at i + 2 and
                // i moves to i + 3, the C; the loop then goes on behind it.
                i = j + n - 1;
            } else if (strchr("ACGTacgt", c)) {
                ++count[(char)toupper(c)];
            }
        }
        std::string want = std::to_string(count[t.ref[0]]);
        for (const auto& a : alts) want += "," + std::to_string(count[a[0]]);
        int dp = count['A'] + count['C'] + count['G'] + count['T'];
        EXPECT_EQ(field(s.vc, "S0", "AD"), want) << t.chrom << ":" << t.pos + 1;
        EXPECT_EQ(field(s.vc, "S0", "DP"), std::to_string(dp)) << t.chrom << ":" << t.pos + 1;
        ++compared;
    }
    // Guards against a pass in which nearly all sites were skipped.
    EXPECT_GT(compared, 150);
}

// At the truth SNPs the ID equals what bcftools annotate copies from the
// known sites (given IDs of their own, plus same-position records with
// other ALTs), with DB set exactly there.
TEST(GenotypeFields, KnownIdsEqualBcftoolsAnnotate) {
    std::vector<TruthSnp> snps = truthSnps();
    testutil::TempDir dir("gfknown");
    int status = 0;
    std::string known = testutil::run("bcftools view -h " + kD1 + "known_sites.vcf.gz", &status);
    ASSERT_EQ(status, 0) << "bcftools is needed";
    std::string body = testutil::run("bcftools view -H " + kD1 + "known_sites.vcf.gz");
    std::vector<std::string> records;
    int n = 0;
    for (const auto& l : testutil::lines(body)) {
        auto f = split(l, '\t');
        // A distinct ID per record shows which one was matched.
        f[2] = "ks" + std::to_string(++n);
        std::string r;
        for (size_t i = 0; i < f.size(); ++i) r += (i ? "\t" : "") + f[i];
        records.push_back(r);
    }
    for (size_t i = 0; i < snps.size(); i += 3) {
        const TruthSnp& t = snps[i];
        std::string other = t.alt[0] == 'A' ? "C" : "A";
        // Every third SNP gets a second record at its position, so that position alone does not
        // decide the ID.
        records.push_back(t.chrom + "\t" + std::to_string(t.pos + 1) + "\tother" + std::to_string(i) + "\t" + t.ref +
                          "\t" + other + "\t.\tPASS\t.");
    }
    std::string all;
    for (const auto& r : records) all += r + "\n";
    testutil::writeFile(dir / "body.txt", all);
    testutil::writeFile(dir / "head.txt", known);
    // Only the body is sorted, by contig and then by numeric position as tabix needs; the header
    // goes in front unsorted.
    ASSERT_EQ(system(("(cat " + dir / "head.txt" + "; sort -k1,1 -k2,2n " + dir / "body.txt" + ") | bgzip > " +
                      dir / "k.vcf.gz" + " && tabix -p vcf " + dir / "k.vcf.gz")
                         .c_str()),
              0);
    // The filter is the one of truthSnps and the order that of the truth file, so line i belongs
    // to SNP i.
    std::string annotated = testutil::run("bcftools annotate -a " + dir / "k.vcf.gz" + " -c ID " + kD1 +
                                              "truth.vcf.gz | bcftools query -i 'TYPE=\"snp\"' -f '%ID\\n'",
                                          &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> wantIds = testutil::lines(annotated);
    ASSERT_EQ(wantIds.size(), snps.size());

    // Our side reads the same file's records, grouped by site.
    std::map<std::pair<std::string, int>, std::vector<std::unique_ptr<VCFCache::Event>>> events;
    for (const auto& l : testutil::lines(testutil::run("bcftools view -H " + dir / "k.vcf.gz"))) {
        auto f = split(l, '\t');
        auto e = std::make_unique<VCFCache::Event>();
        ASSERT_GE(e->parse(l.data(), l.size()), 0);
        events[{f[0], e->pos}].push_back(std::move(e));
    }
    int named = 0;
    for (size_t i = 0; i < snps.size(); ++i) {
        const TruthSnp& t = snps[i];
        Site s(t.ref, split(t.alt, ','), Allele::SNP);
        s.ctx.pos = t.pos;
        std::vector<VCFCache::Event*> known;
        for (auto& e : events[{t.chrom, t.pos}]) known.push_back(e.get());
        // bcftools prints "." for a missing ID, so an unmatched site has to start with it.
        s.vc.ID = ".";
        s.ctx.fillKnownId(s.vc, known);
        EXPECT_EQ(s.vc.ID, wantIds[i]) << t.chrom << ":" << t.pos + 1;
        EXPECT_EQ(s.vc.INFO.count("DB"), wantIds[i] == "." ? 0u : 1u) << t.chrom << ":" << t.pos + 1;
        named += wantIds[i] != ".";
    }
    // Ensures that many sites really had an ID to find.
    EXPECT_GT(named, 200);
}

}  // namespace

}  // namespace genotypefieldstest
