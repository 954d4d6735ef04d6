// The sequencing-artifact stage through driver runs on small BAMs made from
// SAM text: which reads and bases count, libraries and samples, contig ends
// and reference letters, known variants, orientation, and the refusals.

#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/ArtifactLibraryMetrics.h"
#include "base/Exception.h"

// Apart from the file-local names of the other files of a unity batch.
namespace sequenceartifactmetricsalgotest {

namespace {

using metricstest::TempDir;
using testutil::readFile;

const char* const kSuffixes[] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                 ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                 ".error_summary_metrics",      ".oxog_metrics"};

std::string randomBases(size_t n, uint32_t seed) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        s += "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

struct Rec {
    std::string name = "r";
    int flag = 0x1 | 0x40 | 0x20;
    int pos = 100;  // 0-based
    std::string cigar = "50M";
    int mapq = 60;
    int isize = 200;
    char qual = '?';  // 30
    std::string rg;   // empty: no RG tag
    std::string seq;  // empty: the reference under the alignment
};

struct Fixture {
    explicit Fixture(const std::string& bases) : dir("artifact"), bases(bases) {
        ref = metricstest::writeReference(dir, bases);
    }
    std::string header(const std::string& readGroups) const {
        return "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(bases.size()) + "\n" + readGroups;
    }
    // The reference under an all-M read, unless the record gives bases.
    std::string record(const Rec& r) const {
        int length = 0, n = 0;
        for (char c : r.cigar) {
            if (isdigit((unsigned char)c)) {
                n = n * 10 + (c - '0');
                continue;
            }
            if (c != 'D' && c != 'H') length += n;
            n = 0;
        }
        const std::string seq = r.seq.empty() ? bases.substr(r.pos, length) : r.seq;
        return r.name + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.pos + 1) + "\t" +
               std::to_string(r.mapq) + "\t" + r.cigar + "\t=\t" + std::to_string(r.pos + 1) + "\t" +
               std::to_string(r.isize) + "\t" + seq + "\t" +
               (r.qual == '*' ? std::string("*") : std::string(seq.size(), r.qual)) +
               (r.rg.empty() ? "" : "\tRG:Z:" + r.rg) + "\n";
    }
    std::string bam(const std::string& head, const std::vector<Rec>& recs, const std::string& name = "in.bam") {
        std::string sam = head;
        for (const Rec& r : recs) sam += record(r);
        EXPECT_TRUE(bamtest::samToBam(sam, dir / name));
        return dir / name;
    }
    // Runs the stage with prefix dir/out; the exit status.
    int run(const std::string& in, const std::string& options, std::string* err = nullptr,
            const std::string& driverOptions = "-t 2") {
        return metricstest::driver(driverOptions + " -r " + ref + " -i " + in + " --algo SequenceArtifactMetricsAlgo " +
                                       options + " " + (dir / "out"),
                                   err, dir.path);
    }
    std::string out(int table) const { return dir / ("out" + std::string(kSuffixes[table])); }
    TempDir dir;
    std::string bases, ref;
};

// Rows of a file's one table (header first).
metricstest::Rows rowsOf(const std::string& path) {
    auto t = metricstest::tables(path);
    return t.empty() ? metricstest::Rows() : t[0];
}

// Bases counted for a library: every reference observation raises the
// forward reference count of three counters, one of them the first slot;
// a substitution raises one forward alternative count.
std::map<std::string, int64_t> counted(const std::string& baitDetail) {
    std::map<std::string, int64_t> n;
    const auto rows = rowsOf(baitDetail);
    for (size_t i = 1; i < rows.size(); i++) {
        const auto& r = rows[i];
        const bool firstSlot = r[3] == (r[2] == "A" ? "C" : "A");
        n[r[1]] += (firstSlot ? std::stoll(r[5]) : 0) + std::stoll(r[6]);
    }
    return n;
}

// Detail row of pair ref>alt at a context: its two substitution counts
// (PRO_ALT CON_ALT, or FWD_CXT_ALT REV_CXT_ALT).
std::string detail(const std::string& path, const std::string& library, const std::string& pair,
                   const std::string& context) {
    const auto rows = rowsOf(path);
    for (size_t i = 1; i < rows.size(); i++) {
        const auto& r = rows[i];
        if (r[1] == library && r[2] + ">" + r[3] == pair && r[4] == context)
            return r[6] + " " + r[8];
    }
    return "absent";
}

}  // namespace

// Each read of a case table in a library of its own, so that one run per
// option set shows which reads count and how many of their bases.
TEST(SequenceArtifactMetricsAlgo, ReadAndBaseFilters) {
    Fixture f(randomBases(1000, 3));
    struct Case {
        const char* name;
        const char* options;
        Rec rec;
        int64_t bases;
    };
    auto rec = [](int flag, int isize, int mapq = 60, char qual = '?', const char* cigar = "50M") {
        Rec r;
        r.flag = flag;
        r.isize = isize;
        r.mapq = mapq;
        r.qual = qual;
        r.cigar = cigar;
        return r;
    };
    const int P = 0x1 | 0x40 | 0x20;
    std::vector<Case> cases = {
        {"plain", "", rec(P, 200), 50},
        {"insert59", "", rec(P, 59), 0},
        {"insert60", "", rec(P, 60), 50},
        {"insert600", "", rec(P, 600), 50},
        {"insert601", "", rec(P, 601), 0},
        {"insertMinus600", "", rec(P, -600), 50},
        {"insertMinus601", "", rec(P, -601), 0},
        {"unpaired", "", rec(0, 0), 0},
        {"mapq30", "", rec(P, 200, 30), 50},
        {"mapq29", "", rec(P, 200, 29), 0},
        {"qual20", "", rec(P, 200, 60, '5'), 50},
        {"qual19", "", rec(P, 200, 60, '4'), 0},
        {"noQuals", "", rec(P, 200, 60, '*'), 0},
        {"duplicate", "", rec(P | 0x400, 200), 0},
        {"qcfail", "", rec(P | 0x200, 200), 0},
        {"secondary", "", rec(P | 0x100, 200), 0},
        {"supplementary", "", rec(P | 0x800, 200), 50},
        {"unmapped", "", rec(P | 0x4, 200), 0},
        {"softclip", "", rec(P, 200, 60, '?', "10S40M"), 40},
        {"insertion", "", rec(P, 200, 60, '?', "20M5I25M"), 45},
        {"deletion", "", rec(P, 200, 60, '?', "20M10D30M"), 50},
        {"readN", "", rec(P, 200), 45},
        {"unpairedIncluded", "--include_unpaired true", rec(0, 0), 50},
        {"hugeIncluded", "--include_unpaired true", rec(P, 100000), 50},
        {"smallIncluded", "--include_unpaired true", rec(P, 5), 50},
        {"noUpperBound", "--max_insert_size 0", rec(P, 100000), 50},
        {"lowerBoundKept", "--max_insert_size 0", rec(P, 59), 0},
        {"unpairedNoBound", "--max_insert_size 0", rec(0, 0), 0},
        {"noQualsAtZero", "--min_base_qual 0", rec(P, 200, 60, '*'), 50},
        {"qual0AtZero", "--min_base_qual 0", rec(P, 200, 60, '!'), 50},
        {"duplicateIncluded", "--include_duplicates true", rec(P | 0x400, 200), 50},
        {"qcfailIncluded", "--include_non_pf_reads true", rec(P | 0x200, 200), 50},
        {"mapqRaised", "--min_map_qual 61", rec(P, 200), 0},
        {"lenientNumber", "--min_map_qual 61x", rec(P, 200), 0},
    };
    std::map<std::string, std::vector<Case*>> byOptions;
    for (Case& c : cases) {
        c.rec.rg = c.name;
        if (!strcmp(c.name, "readN")) {
            c.rec.seq = f.bases.substr(c.rec.pos, 50);
            for (int i : {0, 10, 20, 30, 49}) c.rec.seq[i] = 'N';
        }
        byOptions[c.options].push_back(&c);
    }
    for (const auto& group : byOptions) {
        std::string groups;
        std::vector<Rec> recs;
        for (const Case* c : group.second) {
            groups += std::string("@RG\tID:") + c->name + "\tSM:s\tLB:" + c->name + "\n";
            recs.push_back(c->rec);
        }
        const std::string in = f.bam(f.header(groups), recs);
        std::string err;
        ASSERT_EQ(f.run(in, group.first, &err), 0) << err;
        const auto n = counted(f.out(2));
        for (const Case* c : group.second) {
            ASSERT_TRUE(n.count(c->name)) << c->name;
            EXPECT_EQ(n.at(c->name), c->bases) << c->name << " " << group.first;
        }
    }
}

TEST(SequenceArtifactMetricsAlgo, LibrariesAndSamples) {
    Fixture f(randomBases(1000, 5));
    auto rec = [](const std::string& rg, int pos) {
        Rec r;
        r.rg = rg;
        r.pos = pos;
        return r;
    };
    struct Case {
        const char* what;
        std::string groups;
        std::vector<Rec> recs;
        std::string alias;
        std::vector<std::pair<std::string, int64_t>> libraries;  // in file order
    } cases[] = {
        {"no LB, no SM, shared LB, no RG", "@RG\tID:g1\tSM:s1\n@RG\tID:g2\tLB:L2\tSM:s2\n@RG\tID:g3\tLB:L2\n",
         {rec("g1", 100), rec("g2", 200), rec("g3", 300), rec("", 400)}, "s1,s2,UnknownSample",
         {{"UnknownLibrary", 100}, {"L2", 100}}},
        {"read without group, header without unknown library", "@RG\tID:g2\tLB:L2\tSM:s2\n",
         {rec("g2", 100), rec("", 200), rec("", 300)}, "s2,UnknownSample", {{"L2", 50}, {"UnknownLibrary", 100}}},
        {"every read in a group", "@RG\tID:g2\tLB:L2\tSM:s2\n@RG\tID:g4\tLB:L4\tSM:s2\n", {rec("g2", 100)}, "s2",
         {{"L2", 50}, {"L4", 0}}},
        {"no read groups", "", {rec("", 100)}, "UnknownSample", {{"UnknownLibrary", 50}}},
        {"no read groups, no reads", "", {}, "UnknownSample", {{"UnknownLibrary", 0}}},
    };
    for (const Case& c : cases) {
        const std::string in = f.bam(f.header(c.groups), c.recs);
        std::string err;
        ASSERT_EQ(f.run(in, "", &err), 0) << c.what << ": " << err;
        const auto n = counted(f.out(2));
        const auto detailRows = rowsOf(f.out(0));
        ASSERT_EQ(detailRows.size(), 1 + 192 * c.libraries.size()) << c.what;
        for (size_t l = 0; l < c.libraries.size(); l++) {
            EXPECT_EQ(detailRows[1 + 192 * l][1], c.libraries[l].first) << c.what;
            EXPECT_EQ(n.count(c.libraries[l].first) ? n.at(c.libraries[l].first) : -1, c.libraries[l].second)
                << c.what << " " << c.libraries[l].first;
        }
        for (int t : {0, 1, 2, 3, 5}) {
            const auto rows = rowsOf(f.out(t));
            for (size_t i = 1; i < rows.size(); i++) ASSERT_EQ(rows[i][0], c.alias) << c.what << " " << t;
        }
        EXPECT_EQ(rowsOf(f.out(4)).size(), 1 + 6 * c.libraries.size()) << c.what;
        EXPECT_EQ(rowsOf(f.out(5)).size(), 1 + 16 * c.libraries.size()) << c.what;
    }
}

TEST(SequenceArtifactMetricsAlgo, ContigEndsAndReferenceLetters) {
    // 300 bases with N at 100 and R (not a base) at 200; a lower-case run
    // is read upper-cased.
    std::string bases = randomBases(300, 11);
    bases[100] = 'N';
    bases[200] = 'R';
    for (int i = 250; i < 260; i++) bases[i] = (char)tolower(bases[i]);
    Fixture f(bases);
    Rec r;
    r.pos = 0;
    r.cigar = "300M";
    r.isize = 300;
    r.rg = "g";
    r.seq = bases;
    for (char& c : r.seq) c = (char)toupper(c == 'R' ? 'A' : c == 'N' ? 'A' : c);
    const std::string in = f.bam(f.header("@RG\tID:g\tSM:s\tLB:L\n"), {r});
    struct Case {
        int k;
        int64_t bases;
    } cases[] = {{0, 298}, {1, 300 - 2 - 3 - 3}, {2, 300 - 4 - 5 - 5}, {3, 300 - 6 - 7 - 7}};
    for (const Case& c : cases) {
        std::string err;
        ASSERT_EQ(f.run(in, "--context_size " + std::to_string(c.k), &err), 0) << err;
        EXPECT_EQ(counted(f.out(2))["L"], c.bases) << "k " << c.k;
    }
    // Steps of 7 bases: windows that cross steps and shards count the same.
    std::string err;
    ASSERT_EQ(f.run(in, "--context_size 2", &err, "-t 3 --traverse_param 21/7"), 0) << err;
    EXPECT_EQ(counted(f.out(2))["L"], 300 - 4 - 5 - 5);
}

TEST(SequenceArtifactMetricsAlgo, KnownVariantsExcluded) {
    Fixture f(randomBases(1000, 13));
    Rec r;
    r.pos = 50;
    r.cigar = "300M";
    r.isize = 300;
    r.rg = "g";
    const std::string in = f.bam(f.header("@RG\tID:g\tSM:s\tLB:L\n"), {r});
    // A two-base REF at POS 101 (0-based 100 and 101), a symbolic deletion
    // at POS 201 ending at 205 (200 to 204), an insertion at POS 301 (its
    // one REF base), a record past the read.
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
                      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    vcf += "c1\t101\t.\t" + f.bases.substr(100, 2) + "\tA\t.\t.\t.\n";
    vcf += "c1\t201\t.\t" + f.bases.substr(200, 1) + "\t<DEL>\t.\t.\tEND=205\n";
    vcf += "c1\t301\t.\t" + f.bases.substr(300, 1) + "\t" + f.bases.substr(300, 1) + "GG\t.\t.\t.\n";
    vcf += "c1\t901\t.\t" + f.bases.substr(900, 1) + "\tA\t.\t.\t.\n";
    testutil::writeFile(f.dir / "known.vcf", vcf);
    testutil::run("bgzip -f " + f.dir / "known.vcf" + " && tabix -p vcf " + f.dir / "known.vcf.gz");
    std::string err;
    ASSERT_EQ(f.run(in, "--dbsnp " + f.dir / "known.vcf.gz", &err), 0) << err;
    EXPECT_EQ(counted(f.out(2))["L"], 300 - 2 - 5 - 1);
    ASSERT_EQ(f.run(in, "--dbsnp " + f.dir / "known.vcf.gz --context_size 0", &err, "-t 4 --traverse_param 100/10"), 0)
        << err;
    EXPECT_EQ(counted(f.out(2))["L"], 300 - 2 - 5 - 1);
}

// One substitution seen by reads of each orientation class lands on the
// pro or con side of C>T at ACG (and con or pro of G>A at CGT).
TEST(SequenceArtifactMetricsAlgo, OrientationOfReads) {
    std::string bases = randomBases(600, 17);
    bases.replace(299, 3, "ACG");
    Fixture f(bases);
    struct Case {
        int flag;
        const char* options;
        const char* ct;  // PRO_ALT CON_ALT of C>T at ACG
    } cases[] = {
        {0x1 | 0x40 | 0x20, "", "1 0"},
        {0x1 | 0x40 | 0x10, "", "0 1"},
        {0x1 | 0x80 | 0x20, "", "0 1"},
        {0x1 | 0x80 | 0x10, "", "1 0"},
        {0x1 | 0x80 | 0x20, "--tandem_reads true", "1 0"},
        {0x1 | 0x80 | 0x10, "--tandem_reads true", "0 1"},
        {0x1 | 0x40 | 0x10, "--tandem_reads true", "0 1"},
    };
    for (const Case& c : cases) {
        Rec r;
        r.flag = c.flag;
        r.pos = 280;
        r.cigar = "40M";
        r.rg = "g";
        r.seq = bases.substr(280, 40);
        r.seq[300 - 280] = 'T';
        const std::string in = f.bam(f.header("@RG\tID:g\tSM:s\tLB:L\n"), {r});
        std::string err;
        ASSERT_EQ(f.run(in, c.options, &err), 0) << err;
        EXPECT_EQ(detail(f.out(0), "L", "C>T", "ACG"), c.ct) << c.flag << " " << c.options;
        const std::string flipped = std::string(c.ct) == "1 0" ? "0 1" : "1 0";
        EXPECT_EQ(detail(f.out(0), "L", "G>A", "CGT"), flipped) << c.flag << " " << c.options;
        // Bait bias: forward context for C>T, reverse for G>A.
        EXPECT_EQ(detail(f.out(2), "L", "C>T", "ACG"), "1 0");
        EXPECT_EQ(detail(f.out(2), "L", "G>A", "CGT"), "0 1");
    }
}

// Context sizes 4 and 5 count into one table shared by the threads, the
// smaller ones hand rows over per shard: summed over its outer flank bases,
// every context-4 counter equals the context-3 counter inside it (no read
// comes within 4 bases of a contig end, the reference has no N), and
// context 4 gives the same files at any thread count and step size.
TEST(SequenceArtifactMetricsAlgo, LargeContextsSumToSmallerOnes) {
    const std::string bases = randomBases(3000, 23);
    Fixture f(bases);
    std::vector<Rec> recs;
    const int flags[] = {0x1 | 0x40 | 0x20, 0x1 | 0x80 | 0x10, 0x1 | 0x40 | 0x10, 0x1 | 0x80 | 0x20};
    for (int i = 0; i < 120; i++) {
        Rec r;
        r.name = "r" + std::to_string(i);
        r.pos = 10 + i * 23;
        r.flag = flags[i % 4];
        r.cigar = "100M";
        r.rg = "g";
        r.seq = bases.substr(r.pos, 100);
        for (int j = i % 7; j < 100; j += 9) r.seq[j] = "ACGT"[(i + j) % 4];
        recs.push_back(r);
    }
    const std::string in = f.bam(f.header("@RG\tID:g\tSM:s\tLB:L\n"), recs);
    // (pair, context without trim bases on each side) -> the four counts
    // of a detail table.
    typedef std::unordered_map<std::string, std::vector<int64_t>> Sums;
    auto sums = [&](int table, size_t trim) {
        Sums out;
        const std::string text = readFile(f.out(table));
        size_t at = text.find('\n', text.find('\n') + 1) + 1;  // past the first line and the header
        std::vector<std::string> cells;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            cells.clear();
            for (size_t c = at; c <= end;) {
                const size_t stop = std::min(text.find('\t', c), end);
                cells.push_back(text.substr(c, stop - c));
                c = stop + 1;
            }
            at = end + 1;
            std::vector<int64_t>& v = out[cells[2] + cells[3] + cells[4].substr(trim, cells[4].size() - 2 * trim)];
            v.resize(4);
            for (int c = 0; c < 4; c++) v[c] += std::stoll(cells[5 + c]);
        }
        return out;
    };
    std::string err;
    ASSERT_EQ(f.run(in, "--context_size 3", &err), 0) << err;
    const Sums pre3 = sums(0, 0), bait3 = sums(2, 0);
    ASSERT_EQ(pre3.size(), 12u * 4096);
    std::vector<std::string> k4;
    for (const char* threads : {"-t 3 --traverse_param 500/50", "-t 1", "-t 8 --traverse_param 1000/1000"}) {
        ASSERT_EQ(f.run(in, "--context_size 4", &err, threads), 0) << err;
        if (k4.empty()) {
            EXPECT_EQ(sums(0, 1), pre3);
            EXPECT_EQ(sums(2, 1), bait3);
        }
        std::string all;
        for (int t = 0; t < kArtifactTables; t++) {
            const std::string text = readFile(f.out(t));
            all += text.substr(text.find('\n'));
        }
        k4.push_back(all);
    }
    EXPECT_TRUE(k4[1] == k4[0]);
    EXPECT_TRUE(k4[2] == k4[0]);
    // Substitutions were counted, on both orientations.
    int64_t alt = 0, con = 0;
    for (const auto& e : pre3) {
        alt += e.second[1];
        con += e.second[3];
    }
    EXPECT_GT(alt, 500);
    EXPECT_GT(con, 500);
}

TEST(SequenceArtifactMetricsAlgo, FirstLinesAndLayout) {
    Fixture f(randomBases(1000, 19));
    Rec r;
    r.rg = "g";
    const std::string in = f.bam(f.header("@RG\tID:g\tSM:s\tLB:L\n"), {r});
    std::string err;
    ASSERT_EQ(f.run(in, "--context_size 1 --min_map_qual ''", &err), 0) << err;
    const std::string first = testutil::lines(readFile(f.out(0)))[0];
    EXPECT_EQ(first.rfind("#QuandrelCommandLine: ", 0), 0u) << first;
    EXPECT_NE(first.find(" --algo SequenceArtifactMetricsAlgo --context_size 1 --min_map_qual '' " + (f.dir / "out")),
              std::string::npos)
        << first;
    for (int t = 0; t < 6; t++) {
        const auto lines = testutil::lines(readFile(f.out(t)));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], first) << t;
        EXPECT_EQ(lines[1], artifactHeader((ArtifactTable)t)) << t;
    }
}

TEST(SequenceArtifactMetricsAlgo, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--context_size", "6", "x"}, "SequenceArtifactMetricsAlgo: context_size above 5 is not supported"},
        {{"--context_size", "-1", "x"}, "SequenceArtifactMetricsAlgo: context_size should be a positive number"},
        {{"--include_unpaired", "TRUE", "x"}, "SequenceArtifactMetricsAlgo: set true or false for argument include_unpaired"},
        {{"--tandem_reads", "1", "x"}, "SequenceArtifactMetricsAlgo: set true or false for argument tandem_reads"},
        {{"--include_duplicates", "", "x"}, "SequenceArtifactMetricsAlgo: set true or false for argument include_duplicates"},
        {{"--include_non_pf_reads", "yes", "x"}, "SequenceArtifactMetricsAlgo: set true or false for argument include_non_pf_reads"},
        {{"--context_size", "4294967297", "x"}, "SequenceArtifactMetricsAlgo: context_size value 4294967297 is out of range"},
        {{"--min_base_qual", "-9999999999", "x"}, "SequenceArtifactMetricsAlgo: min_base_qual value -9999999999 is out of range"},
        {{"--bogus", "x"}, "SequenceArtifactMetricsAlgo: invalid option ?"},
        {{"--context_size"}, "SequenceArtifactMetricsAlgo: invalid option ?"},
        {{}, "SequenceArtifactMetricsAlgo: missing output file"},
        {{"a", "b"}, "SequenceArtifactMetricsAlgo: extra argument after output"},
    };
    for (const Case& c : cases) {
        const std::string what = metricstest::optionError<SequenceArtifactMetricsAlgo>("SequenceArtifactMetricsAlgo", c.args);
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
    struct Missing {
        bool reference, reads;
        const char* message;
    } missing[] = {{false, true, "SequenceArtifactMetricsAlgo: Missing reference"},
                   {false, false, "SequenceArtifactMetricsAlgo: Missing reference and bam input"},
                   {true, false, "SequenceArtifactMetricsAlgo: Missing bam input"}};
    for (const Missing& m : missing) {
        AlgoContext ctx;
        ctx.reference = m.reference ? reinterpret_cast<FAHandle*>(1) : nullptr;
        ctx.readCache = m.reads ? reinterpret_cast<ReadCache*>(1) : nullptr;
        testutil::ArgVector argv({"SequenceArtifactMetricsAlgo", "x"});
        std::string what;
        try {
            SequenceArtifactMetricsAlgo stage(ctx, argv.argc(), argv.argv());
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        EXPECT_NE(what.find(m.message), std::string::npos) << what;
    }
}

TEST(SequenceArtifactMetricsAlgo, BadInputsAndOutputs) {
    Fixture f(randomBases(1000, 23));
    Rec r;
    r.rg = "g";
    const std::string in = f.bam(f.header("@RG\tID:g\tSM:s\tLB:L\n"), {r});
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tC\t.\t.\t.\n";
    // A contig of another length; no index; VCF 3.3; plain text without index.
    testutil::writeFile(f.dir / "long.vcf",
                        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tC\t.\t.\t.\n");
    testutil::writeFile(f.dir / "noindex.vcf", head);
    testutil::writeFile(f.dir / "v3.vcf", "##fileformat=VCFv3.3\n" + head.substr(head.find('\n') + 1));
    testutil::run("bgzip -f " + f.dir / "long.vcf" + " && tabix -p vcf " + f.dir / "long.vcf.gz && cp " +
                  f.dir / "noindex.vcf" + " " + f.dir / "noindex2.vcf && bgzip -f " + f.dir / "noindex2.vcf");
    struct Case {
        std::string options;
        std::string message;
    } cases[] = {
        {"--dbsnp " + f.dir / "long.vcf.gz",
         "SequenceArtifactMetricsAlgo: Contigs in vcf " + f.dir / "long.vcf.gz" + " are not compatible with reference"},
        {"--dbsnp " + f.dir / "noindex2.vcf.gz", "Failed to load index for " + f.dir / "noindex2.vcf.gz"},
        {"--dbsnp " + f.dir / "v3.vcf", "Unsupported format v3.3 for vcf file " + f.dir / "v3.vcf"},
        {"--dbsnp " + f.dir / "absent.vcf.gz", f.dir / "absent.vcf.gz"},
        {"--context_size 6", "context_size above 5 is not supported"},
        {"--tandem_reads TRUE", "set true or false for argument tandem_reads"},
        {"--nope 1", "invalid option"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(f.run(in, c.options, &err), 1) << c.options;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.options << ": " << err;
        for (int t = 0; t < 6; t++) EXPECT_FALSE(testutil::exists(f.out(t))) << c.options;
    }
    std::string err;
    // Missing or extra output words.
    EXPECT_EQ(metricstest::driver("-r " + f.ref + " -i " + in + " --algo SequenceArtifactMetricsAlgo", &err, f.dir.path), 1);
    EXPECT_NE(err.find("SequenceArtifactMetricsAlgo: missing output file"), std::string::npos) << err;
    EXPECT_EQ(metricstest::driver("-r " + f.ref + " -i " + in + " --algo SequenceArtifactMetricsAlgo a b", &err, f.dir.path), 1);
    EXPECT_NE(err.find("SequenceArtifactMetricsAlgo: extra argument after output"), std::string::npos) << err;
    // A prefix in a directory that does not exist names the file.
    EXPECT_EQ(metricstest::driver("-r " + f.ref + " -i " + in + " --algo SequenceArtifactMetricsAlgo " +
                                      f.dir / "none/out",
                                  &err, f.dir.path),
              1);
    EXPECT_NE(err.find("cannot open file " + f.dir / "none/out.pre_adapter_detail_metrics"), std::string::npos) << err;
    // Sharded runs are refused by the mode check.
    EXPECT_NE(f.run(in, "", &err, "--shard c1:1-500"), 0);
    EXPECT_NE(err.find("Algo SequenceArtifactMetricsAlgo does not support sharded traversal mode"), std::string::npos)
        << err;
    for (int t = 0; t < 6; t++) EXPECT_FALSE(testutil::exists(f.out(t)));
    // A full device behind one of the six: the close fails with the
    // device's reason (a small table and a large one written past the
    // buffer), the run fails, and the regular files of the run are removed.
    struct Full {
        int table;
        const char* options;
    } fulls[] = {{4, ""}, {2, "--context_size 4"}};
    for (const Full& c : fulls) {
        ASSERT_EQ(symlink("/dev/full", f.out(c.table).c_str()), 0);
        EXPECT_NE(f.run(in, c.options, &err), 0);
        EXPECT_NE(err.find("SequenceArtifactMetricsAlgo: Failed to close file " + f.out(c.table) +
                           ": No space left on device"),
                  std::string::npos)
            << err;
        for (int t = 0; t < 6; t++)
            if (t != c.table) EXPECT_FALSE(testutil::exists(f.out(t))) << t;
        unlink(f.out(c.table).c_str());
    }
    // Regular files that cannot grow past a megabyte or two: the large
    // tables' writes fail with the system's reason, the first table names
    // it, and no table is left.
    int status = 0;
    testutil::run("ulimit -f 2048; trap '' XFSZ; " + metricstest::kDriver + " -t 4 -r " + f.ref + " -i " + in +
                      " --algo SequenceArtifactMetricsAlgo --context_size 4 " + (f.dir / "out") + " > /dev/null 2> " +
                      (f.dir / "fsize.err"),
                  &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    err = testutil::readFile(f.dir / "fsize.err");
    EXPECT_NE(err.find("SequenceArtifactMetricsAlgo: Failed to close file " + f.out(0) + ": File too large"),
              std::string::npos)
        << err;
    for (int t = 0; t < 6; t++) EXPECT_FALSE(testutil::exists(f.out(t))) << t;
}

}  // namespace sequenceartifactmetricsalgotest
