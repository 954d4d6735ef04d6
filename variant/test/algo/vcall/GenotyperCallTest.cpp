// Driver runs of --algo Genotyper on BAMs written here over a small made-up
// reference: each case puts a few reads where one rule of the caller shows.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/LikelihoodLookup.h"
#include "readdata/BamTestUtil.h"

namespace {

using testutil::run;

const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";
const int kContig = 3000;

// One read: 0-based start, CIGAR (I takes the bases of ins), substitutions
// by 0-based reference position.
struct R {
    std::string name;
    int start;
    std::string cigar = "100M";
    // Applied to M bases only; a position inside a deletion has no effect.
    std::map<int, char> subs = {};
    std::string ins = "";
    int flag = 0;
    int mapq = 60;
    // Must be ra or rb, the read groups in the header written by sam(); they belong to samples A
    // and B.
    std::string rg = "ra";
    // Negative means no mate: sam() then writes "*" and position 0.
    int mpos = -1;
    int isize = 0;
    char qual = '?';  // 30
};

struct Rec {
    // 1-based as in the VCF text, while the reads above count from 0: base 1000 is reported at
    // 1001.
    int pos;
    // Kept as text because QUAL is "." in a record without data. All sample columns are joined by
    // '|' in sample.
    std::string ref, alt, qual, filter, info, format, sample;
};

// Shares one temporary directory and one reference between all tests. A test describes its reads
// as R values; call() turns them into a BAM, runs the driver and parses the VCF, and sites() or a
// map by position gives the form to compare.
class GenotyperCall : public testing::Test {
protected:
    static testutil::TempDir* dir;
    static std::string ref;

    static void SetUpTestSuite() {
        dir = new testutil::TempDir("gtcall");
        // A fixed seed gives the same reference on each run, so the expected records do not
        // change.
        uint32_t x = 12345;
        ref.resize(kContig);
        for (char& c : ref) {
            x = x * 1103515245u + 12345u;
            // Uses bits 16 and 17, as the low bits of such a generator repeat after a few steps.
            c = "ACGT"[(x >> 16) & 3];
        }
        // The tests depend on the bases set from here on. At 1000 stands AGTC, where deleting GT
        // after the A has only one placement; 1300 and 1399 serve the given sites, and 1500 is the
        // N without a record.
        ref[1000] = 'A';
        ref.replace(1001, 3, "GTC");
        ref.replace(1300, 2, "AT");
        ref.replace(1399, 5, "GCAAT");
        ref[1500] = 'N';
        std::string fa = ">c1\n";
        // Lines of equal length, which samtools faidx requires.
        for (int i = 0; i < kContig; i += 60) fa += ref.substr(size_t(i), 60) + "\n";
        testutil::writeFile(dir->file("ref.fa"), fa);
        run("samtools faidx " + dir->file("ref.fa"));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static std::string sam(const std::vector<R>& reads) {
        std::string s = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kContig) +
                        "\n@RG\tID:ra\tSM:A\n@RG\tID:rb\tSM:B\n";
        for (const R& r : reads) {
            std::string seq;
            int p = r.start;
            std::istringstream c(r.cigar);
            int n;
            char op;
            // Reads number and letter in turns: 46M2D54M gives 46 M, 2 D, 54 M, and the failed
            // read at the end stops the loop.
            while (c >> n >> op) {
                if (op == 'M') {
                    for (int k = 0; k < n; ++k, ++p) {
                        auto it = r.subs.find(p);
                        seq += it == r.subs.end() ? ref[size_t(p)] : it->second;
                    }
                } else if (op == 'D') {
                    p += n;
                } else if (op == 'I') {
                    // The ins text must hold at least n bases, or the sequence gets shorter than
                    // the CIGAR says.
                    seq += r.ins.substr(0, size_t(n));
                }
            }
            s += r.name + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.start + 1) + "\t" +
                 std::to_string(r.mapq) + "\t" + r.cigar + "\t" + (r.mpos >= 0 ? "=" : "*") + "\t" +
                 std::to_string(r.mpos + 1) + "\t" + std::to_string(r.isize) + "\t" + seq + "\t" +
                 std::string(seq.size(), r.qual) + "\tRG:Z:" + r.rg + "\n";
        }
        return s;
    }

    // Runs the caller on the reads; the records of its output.
    static std::vector<Rec> call(const std::vector<R>& reads, const std::string& opts,
                                 const std::string& driverOpts = "") {
        // The directory is shared, so each run needs file names of its own.
        static int serial = 0;
        const std::string base = dir->file("run" + std::to_string(++serial));
        EXPECT_TRUE(bamtest::samToBam(sam(reads), base + ".bam"));
        std::string err = base + ".err";
        int st = 0;
        run(kDriver + " -t 1 " + driverOpts + " -r " + dir->file("ref.fa") + " -i " + base +
                ".bam --algo Genotyper " + opts + " " + base + ".vcf 2>" + err,
            &st);
        // Shows what the driver wrote to stderr when it fails.
        EXPECT_EQ(st, 0) << testutil::readFile(err);
        std::vector<Rec> out;
        for (const std::string& l : testutil::lines(testutil::readFile(base + ".vcf"))) {
            if (l.empty() || l[0] == '#') continue;
            std::vector<std::string> f;
            std::istringstream in(l);
            std::string x;
            while (std::getline(in, x, '\t')) f.push_back(x);
            Rec r;
            r.pos = std::stoi(f[1]);
            r.ref = f[3];
            r.alt = f[4];
            r.qual = f[5];
            r.filter = f[6];
            r.info = f[7];
            r.format = f.size() > 8 ? f[8] : "";
            // Columns from the tenth on are the samples; plAt() later cuts the text at the first
            // '|' to get sample A.
            for (size_t k = 9; k < f.size(); ++k) r.sample += (k > 9 ? "|" : "") + f[k];
            out.push_back(r);
        }
        return out;
    }

    // "POS REF ALT" of every record, joined by "; ".
    static std::string sites(const std::vector<Rec>& recs) {
        std::string s;
        for (const Rec& r : recs) s += (s.empty() ? "" : "; ") + std::to_string(r.pos) + " " + r.ref + " " + r.alt;
        return s;
    }

    // n reads over 0-based position `at`, starts spread before it.
    static std::vector<R> over(int at, int n, const std::string& tag, std::map<int, char> subs = {},
                               const std::string& rg = "ra") {
        std::vector<R> v;
        for (int k = 0; k < n; ++k) {
            R r;
            r.name = tag + std::to_string(k);
            // Reads are 100 bases long, so for k = 0 the position is at offset 45 and for k = 19
            // at offset 26. With up to 46 reads all of them cover it, and `at` must be 45 or more.
            r.start = at - 45 + k;
            r.subs = subs;
            r.rg = rg;
            v.push_back(r);
        }
        return v;
    }
    // n reads with a CIGAR event right after 0-based position `key`.
    static std::vector<R> withEvent(int key, int n, const std::string& tag, const std::string& event,
                                    const std::string& ins = "") {
        std::vector<R> v;
        for (int k = 0; k < n; ++k) {
            R r;
            r.name = tag + std::to_string(k);
            r.start = key - 45 + k;
            // Number of bases up to and including key, so the event falls right behind it. For k =
            // 0 that is 46.
            const int head = key + 1 - r.start;
            int evLen = std::stoi(event);
            const bool del = event.back() == 'D';
            // Keeps the read at 100 bases, so only an insertion takes away from the tail: 46M2D54M
            // but 46M3I51M.
            r.cigar = std::to_string(head) + "M" + event + std::to_string(100 - head - (del ? 0 : evLen)) + "M";
            r.ins = ins;
            v.push_back(r);
        }
        return v;
    }
    // n reads whose alignment ends with an insertion right after `key`.
    static std::vector<R> cutShort(int key, int n, const std::string& ins) {
        std::vector<R> v;
        for (int k = 0; k < n; ++k) {
            R r;
            r.name = "cut" + std::to_string(k);
            // The start moves right by k while the M part shrinks by k, so it always ends on key
            // and the read ends with the insertion: for key 1000 and k = 1, 39M starts at 962.
            r.start = key + 1 - 40 + k;
            r.cigar = std::to_string(40 - k) + "M" + std::to_string(ins.size()) + "I";
            r.ins = ins;
            v.push_back(r);
        }
        return v;
    }
    static std::vector<R> join(std::vector<R> a, const std::vector<R>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    static std::string refAt(int p, int n) { return ref.substr(size_t(p), size_t(n)); }
};

testutil::TempDir* GenotyperCall::dir = nullptr;
std::string GenotyperCall::ref;

TEST_F(GenotyperCall, SnpSitesFromThePileup) {
    const int at = 1000;  // reference A
    const struct {
        const char* name;
        std::vector<R> reads;
        std::string opts;
        // The deletion of withEvent(at - 1, ...) removes `at` itself. One in 20 reads is exactly 5
        // %, one in 19 is 5.3 % and already suppresses the site, unless emit mode all asks for it.
        std::string want;
    } cases[] = {
        {"20 reference reads", over(at, 20, "r"), "", ""},
        {"10 reference and 10 C", join(over(at, 10, "r"), over(at, 10, "c", {{at, 'C'}})), "", "1001 A C"},
        {"samples AC and AG",
         join(join(over(at, 10, "r"), over(at, 10, "c", {{at, 'C'}})),
              join(over(at, 10, "s", {}, "rb"), over(at, 10, "g", {{at, 'G'}}, "rb"))),
         "", "1001 A C,G"},
        // 19 bases and 1 deletion: 5 % deletions still genotyped.
        {"1 deletion of 20", join(over(at, 19, "t", {{at, 'T'}}), withEvent(at - 1, 1, "d", "2D")), "", "1001 A T"},
        {"2 deletions of 20", join(over(at, 18, "t", {{at, 'T'}}), withEvent(at - 1, 2, "d", "2D")), "", ""},
        {"1 deletion of 19", join(over(at, 18, "t", {{at, 'T'}}), withEvent(at - 1, 1, "d", "2D")), "", ""},
        {"2 deletions of 20 in emit mode all",
         join(over(at, 18, "t", {{at, 'T'}}), withEvent(at - 1, 2, "d", "2D")),
         "--emit_mode all --call_conf 0", "1001 A T"},
    };
    for (const auto& c : cases) {
        std::vector<Rec> recs = call(c.reads, c.opts);
        // Mode all gives records for other bases too, so only the one at 1001 is kept for
        // comparison.
        if (c.opts.find("all") != std::string::npos) {
            std::vector<Rec> at1001;
            for (const Rec& r : recs)
                if (r.pos == 1001) at1001.push_back(r);
            recs = at1001;
        }
        EXPECT_EQ(sites(recs), c.want) << c.name;
    }
}

TEST_F(GenotyperCall, ConfidentModeGenotypesAgainstAPlaceholder) {
    // Reference-only sites: REF A gets the placeholder C, others A; the
    // placeholder never reaches the record.
    std::vector<Rec> recs = call(over(1000, 20, "r"), "--emit_mode confident");
    std::map<int, Rec> byPos;
    for (const Rec& r : recs) byPos[r.pos] = r;
    // 1001 is the reference A and 1002 the G after it, which covers both choices of placeholder.
    for (int pos : {1001, 1002}) {
        // Has to stop the test on failure, since byPos[pos] would add an empty record for a
        // missing position.
        ASSERT_TRUE(byPos.count(pos)) << pos;
        EXPECT_EQ(byPos[pos].alt, ".") << pos;
        EXPECT_NE(byPos[pos].qual, ".") << pos;
        EXPECT_GT(std::stod(byPos[pos].qual), 30) << pos;
    }
    // The first read starts at 955, so position 900 has none.
    EXPECT_FALSE(byPos.count(900));  // no data: no record outside mode all
}

TEST_F(GenotyperCall, EmitAllCoversEveryBaseButN) {
    std::vector<Rec> recs = call(over(1500, 20, "r"), "--emit_mode all");
    std::map<int, Rec> byPos;
    for (const Rec& r : recs) byPos[r.pos] = r;
    // One record for each base of the contig except the N.
    EXPECT_EQ(recs.size(), size_t(kContig - 1));
    // The 20 reads do cover this base, so the missing record comes from the reference N and not
    // from a lack of data.
    EXPECT_FALSE(byPos.count(1501));  // reference N
    EXPECT_EQ(byPos[100].qual, ".");  // no read: no-data record
    EXPECT_EQ(byPos[100].alt, ".");
    EXPECT_NE(byPos[1500].qual, ".");
}

TEST_F(GenotyperCall, MatesQualitiesAndFragments) {
    LikelihoodLookup l;
    l.init(2, 17, 1);
    // PL of REF A, ALT C from a likelihood vector.
    auto pl = [](const double* v) {
        const double g[3] = {v[0], v[1], v[2]};  // AA, AC, CC
        const double best = std::max({g[0], g[1], g[2]});
        std::string s;
        for (double x : g) {
            // Rounds the distance to the best to tenths before it becomes a PL: -2.34 turns into
            // -2.3 and then 23. The final lround keeps a product just below a whole number from
            // losing one.
            const double r = -0.1 * std::round(-10 * (x - best));
            s += (s.empty() ? "" : ",") + std::to_string(int(std::lround(-10 * r)));
        }
        return s;
    };
    auto plAt = [](const std::vector<Rec>& recs, int pos) {
        for (const Rec& r : recs)
            if (r.pos == pos) {
                // Sample A's PL (sample B has no reads here).
                const std::string s = r.sample.substr(0, r.sample.find('|'));
                // PL is the last subfield of the sample text, so everything after the last colon
                // is taken. A no-data record gives "." and a missing one "none", which keeps the
                // two apart in a failure message.
                return r.qual == "." ? std::string(".") : s.substr(s.rfind(':') + 1);
            }
        return std::string("none");
    };
    auto qualAt = [](const std::vector<Rec>& recs, int pos) {
        for (const Rec& r : recs)
            if (r.pos == pos) return r.qual;
        return std::string("none");
    };
    // Three fragments showing C at 1000 (REF A): as overlapping mate pairs,
    // as six unpaired reads, as three reads of quality 40 and MAPQ 20.
    const std::map<int, char> c{{1000, 'C'}};
    std::vector<R> mates, unpaired, capped, capped10;
    for (int k = 0; k < 3; ++k) {
        const std::string n = std::to_string(k);
        R fwd{"p" + n, 960 + k, "100M", c};
        // 99 is a paired forward first read with its mate reversed, 147 below is its reversed
        // partner. The pair runs from 960 to 1080 for k = 0, hence the template length of 120, and
        // both reads cover 1000.
        fwd.flag = 99;
        fwd.mpos = 980 + k;
        fwd.isize = 120;
        // Copied to keep the name, by which the two reads belong together.
        R rev = fwd;
        rev.flag = 147;
        rev.start = 980 + k;
        rev.mpos = 960 + k;
        rev.isize = -120;
        mates.push_back(fwd);
        mates.push_back(rev);
        // The same starts and bases as the pairs, but with names of their own and no mate, so they
        // are six independent fragments.
        R u1{"u" + n, 960 + k, "100M", c}, u2{"v" + n, 980 + k, "100M", c};
        unpaired.push_back(u1);
        unpaired.push_back(u2);
        R q{"q" + n, 960 + k, "100M", c};
        // 'I' is base quality 40, above the mapping quality of 20, so the lower of the two shows
        // in the result.
        q.qual = 'I';
        q.mapq = 20;
        capped.push_back(q);
        q.mapq = 10;
        capped10.push_back(q);
    }
    // Three equal fragments multiply the likelihood, which is three times the value in log space.
    // The result is in a static buffer that the next call overwrites, so use it at once, as the
    // checks below do.
    auto times3 = [&](const double* v) {
        static double sum[10];
        for (int g = 0; g < 10; ++g) sum[g] = 3 * v[g];
        return sum;
    };
    alignas(16) double six[10] = {0};
    // The base index 1 is C, in line with the genotype order AA, AC, CC at the start of the
    // vector.
    for (int k = 0; k < 6; ++k) addVector(six, l.single(30, 1), 10);
    // Zero thresholds and mode all make sure that a record is there to compare, whatever its
    // confidence.
    const std::string opts = "--emit_mode all --call_conf 0 --emit_conf 0";
    EXPECT_EQ(plAt(call(mates, opts), 1001), pl(times3(l.pair(30, 30, 1, 1)))) << "mates: one fragment each";
    EXPECT_EQ(plAt(call(unpaired, opts), 1001), pl(six)) << "six fragments";
    EXPECT_EQ(plAt(call(capped, opts), 1001), pl(times3(l.single(20, 1)))) << "quality capped at MAPQ 20";
    EXPECT_EQ(qualAt(call(capped10, opts), 1001), ".") << "MAPQ 10 below the minimum";

    // A 60-base fragment read from both ends: only [1000, 1060) counts.
    R f{"f", 1000, "100M"};
    // The forward read covers 1000 to 1099 and its mate 960 to 1059, so each runs past the start
    // of the other one.
    f.flag = 99;
    f.mpos = 960;
    f.isize = 60;
    R b = f;
    b.flag = 147;
    b.start = 960;
    b.mpos = 1000;
    b.isize = -60;
    std::vector<Rec> recs = call({b, f}, opts);
    // 980 is covered by the reverse read alone and 1080 by the forward read alone, both outside
    // the fragment, so neither has data left.
    EXPECT_EQ(qualAt(recs, 980), ".");
    EXPECT_EQ(qualAt(recs, 1080), ".");
    EXPECT_NE(qualAt(recs, 1001), ".");
    // Base 1059, the last one inside the fragment.
    EXPECT_NE(qualAt(recs, 1060), ".");
    // 150 bases: nothing is cut.
    f.isize = 150;
    // Now the mate covers 1050 to 1149, and the fragment [1000, 1150) holds both reads completely.
    f.mpos = 1050;
    b.start = 1050;
    b.mpos = 1000;
    b.isize = -150;
    recs = call({f, b}, opts);
    EXPECT_NE(qualAt(recs, 1080), ".");
    // Only the reverse read reaches this position, so its tail must have been kept.
    EXPECT_NE(qualAt(recs, 1140), ".");
}

TEST_F(GenotyperCall, IndelCandidatesAndSites) {
    const int k = 1000;
    // REF AGT and ALT A: an indel record starts with the base before the event.
    const std::string del2 = refAt(k, 3), base = refAt(k, 1);
    const struct {
        const char* name;
        std::vector<R> reads;
        std::string want;
    } cases[] = {
        {"4 deletions of 20: under a quarter", join(over(k, 16, "r"), withEvent(k, 4, "d", "2D")), ""},
        {"5 deletions of 20", join(over(k, 15, "r"), withEvent(k, 5, "d", "2D")),
         "1001 " + del2 + " " + base},
        {"insertion with N", join(over(k, 10, "r"), withEvent(k, 10, "i", "3I", "ANA")), ""},
        {"insertion", join(over(k, 10, "r"), withEvent(k, 10, "i", "3I", "ACA")), "1001 " + base + " " + base + "ACA"},
        // Three reads hold ACGTT; two end inside it after ACG and count
        // for it: five supporting reads make the candidate.
        {"insertions cut by the read end", join(join(over(k, 10, "r"), withEvent(k, 3, "i", "5I", "ACGTT")), cutShort(k, 2, "ACG")),
         "1001 " + base + " " + base + "ACGTT"},
        {"no cut reads: too few", join(over(k, 10, "r"), withEvent(k, 3, "i", "5I", "ACGTT")), ""},
        {"below position 80", withEvent(60, 20, "e", "2D"), ""},
        {"within 80 of the contig end", withEvent(kContig - 78, 20, "e", "2D"), ""},
        {"deletion and insertion at one position",
         join(withEvent(k, 10, "d", "2D"), withEvent(k, 10, "i", "1I", "T")),
         "1001 " + del2 + " " + base + "," + base + "T" + refAt(k + 1, 2)},
    };
    for (const auto& c : cases) {
        // The haplotypes sort by their bases: the deletion's next base
        // decides the ALT order of the combined site.
        std::string want = c.want;
        // After the shared A the deletion goes on with the base at 1003 and the insertion with T.
        // The set-up puts a C there, and C sorts before T, so the table's order with the deletion
        // first holds; this branch covers a reference with a later base.
        if (std::string(c.name) == "deletion and insertion at one position" && refAt(k + 3, 1) > "T")
            want = "1001 " + del2 + " " + base + "T" + refAt(k + 1, 2) + "," + base;
        EXPECT_EQ(sites(call(c.reads, "--var_type indel")), want) << c.name;
    }
    // SNP and indel at one position: the SNP first.
    std::vector<R> both = join(join(over(k, 10, "c", {{k, 'C'}}), withEvent(k, 10, "d", "2D")), over(k, 2, "r"));
    // Two records at the same position, not one combined site as for two indels.
    EXPECT_EQ(sites(call(both, "--var_type both")), "1001 A C; 1001 " + del2 + " A");
}

TEST_F(GenotyperCall, GivenSites) {
    testutil::TempDir d("gtgiven");
    const std::string vcf = d / "given.vcf";
    auto line = [](int pos, const std::string& r, const std::string& a, const std::string& filter) {
        return "c1\t" + std::to_string(pos) + "\t.\t" + r + "\t" + a + "\t.\t" + filter + "\t.\n";
    };
    // Each record tests one rule: a FILTER other than PASS or "." drops the site, a symbolic or
    // missing ALT leaves a site without ALT, and shared bases at the end are trimmed, so AT to GT
    // becomes A to G and CAA to CA becomes CA to C.
    testutil::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                 line(1001, "A", "C", "LowQual") + line(1101, refAt(1100, 1), "<NON_REF>", ".") +
                                 line(1201, refAt(1200, 1), ".", "PASS") + line(1301, "AT", "GT", ".") +
                                 line(1401, "CAA", "CA", "."));
    // bgzip replaces the file by given.vcf.gz, the name passed to the driver, and tabix adds the
    // index.
    run("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz");
    // Reads over 950-1500: C at 1000, G at 1300 in half, one A of CAA
    // deleted in half.
    std::vector<R> reads;
    for (int s = 900; s < 1450; s += 5)
        for (int h = 0; h < 2; ++h) {
            // Two reads at each start: h = 0 matches the reference and h = 1 carries the changes,
            // which makes every variant heterozygous.
            R r{"g" + std::to_string(s) + "_" + std::to_string(h), s};
            if (h) {
                r.subs = {{1000, 'C'}, {1300, 'G'}};
                // Only reads reaching past both ends of the AA get the deletion: for s = 1350 it
                // is 52M1D47M, 99 bases over 100 reference positions. It removes the second A,
                // while the given record names the first; both describe the same change.
                if (s < 1399 && s + 100 > 1403) r.cigar = std::to_string(1402 - s) + "M1D" + std::to_string(s + 99 - 1402) + "M";
            }
            reads.push_back(r);
        }
    const std::string opts = "--var_type both --given " + vcf + ".gz";
    // 1001 is missing although half of the reads show C there, because its record is filtered.
    EXPECT_EQ(sites(call(reads, opts)), "1301 A G; 1401 CA C");
    std::vector<Rec> all = call(reads, opts + " --emit_mode all");
    EXPECT_EQ(sites(all), "1101 " + refAt(1100, 1) + " .; 1201 " + refAt(1200, 1) + " .; 1301 A G; 1401 CA C");
    ASSERT_EQ(all.size(), 4u);
    // Sites without a usable ALT are not genotyped, even with reads over them.
    EXPECT_EQ(all[0].qual, ".");
    EXPECT_EQ(all[1].qual, ".");
    // A given SNP without any read: a no-data record with its ALT.
    std::vector<Rec> none = call({R{"x", 100}}, "--given " + vcf + ".gz --emit_mode all");
    // No --var_type is given here, and the indel at 1401 is not reported.
    EXPECT_EQ(sites(none), "1101 " + refAt(1100, 1) + " .; 1201 " + refAt(1200, 1) + " .; 1301 A G");
    // Outside mode all, a given site without data leaves no record.
    EXPECT_EQ(sites(call({R{"x", 100}}, "--given " + vcf + ".gz")), "");
}

}  // namespace
