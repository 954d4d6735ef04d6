// OrientationBias run by the driver on DS1's tumour: counts against an
// independent count from samtools mpileup, determinism over threads, steps
// and shards, and what bad input leaves behind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::DriverRun;
using testutil::TempDir;
using testutil::readFile;

// The build must define this macro as a string literal. kData has to stay above kRef and kTumor,
// because globals of one source file are initialised in order and both are built from it.
const std::string kData = QUANDREL_SHARED_DATA;
const std::string kRef = kData + "/ref/ref.fa.gz";
const std::string kTumor = kData + "/DS1/tumor.bam";

DriverRun driver(const std::string& args, const std::string& dir) {
    return testutil::runDriver(args, dir);
}

// The position on the command line matters: extra goes before --algo and so carries driver options
// such as --interval or --shard, while out goes after it and carries the stage's own options
// followed by the output path.
std::string stage(const std::string& threads, const std::string& extra, const std::string& out) {
    return "-t " + threads + " -r " + kRef + " -i " + kTumor + " " + extra +
           " --algo OrientationBias --tumor_sample DS1_TUMOR " + out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    // getline yields no last field when the text ends in the separator, so "a,b," would give two
    // fields instead of three. An empty string still gives an empty vector.
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

// A histogram file as (name, depth) -> count, zero counts left out.
std::map<std::pair<std::string, int>, long> histogram(const std::string& text) {
    std::map<std::pair<std::string, int>, long> out;
    std::vector<std::string> names;
    for (const std::string& line : testutil::lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split(line, '\t');
        // The header row comes before the counts and is kept whole, so column i of a data row
        // belongs to names[i]. With the header "depth ACG ACT", the row "7 0 12" gives only (ACT,
        // 7) -> 12. A data row without a header above it makes names.at throw.
        if (f[0] == "depth") {
            names = f;
            continue;
        }
        for (size_t i = 1; i < f.size(); ++i)
            if (f[i] != "0") out[{names.at(i), std::stoi(f[0])}] = std::stol(f[i]);
    }
    return out;
}

// One read of the region as samtools view reports it.
struct ReadInfo {
    // Positions are 0-based and end is exclusive, so the read covers [pos, end) on the reference.
    // isize keeps the sign that SAM gives it.
    long pos = 0, end = 0, mpos = 0, isize = 0;
    int flag = 0, length = 0;
};

// Sums the lengths of the operations that consume reference bases. 5S10M2D3I20M gives 10 + 2 + 20
// = 32; the clip and the insertion take up no reference.
long cigarRefLength(const std::string& cigar) {
    long n = 0, len = 0;
    for (char c : cigar) {
        if (isdigit((unsigned char)c)) {
            n = n * 10 + (c - '0');
            continue;
        }
        if (strchr("MDN=X", c)) len += n;
        // The reset is needed after skipped operations too, otherwise the 5 of 5S would run into
        // the digits of the next length.
        n = 0;
    }
    return len;
}

// The per-position counting of the stage, redone from a samtools pileup:
// the quality, eligibility and indel rules, orientation from the flag, the
// fragment window of opposite-strand pairs from the reads' own fields.
struct PeerCount {
    // Keys pair a histogram name with a depth bin: the bare context such as ACG for ref, and
    // context, alt base and orientation such as ACG_T_F1R2 for alt. This is the shape histogram()
    // returns, so the maps compare directly.
    std::map<std::pair<std::string, int>, long> ref, alt;
    // Rows are formatted as in the alt table and kept in pileup order, so a comparison checks the
    // order as well.
    std::vector<std::string> altRows;
    std::vector<long> clippedPositions;  // positions where a fragment window left a read out
};

// The region is 1-based and may begin before from; positions outside [from, to) are read but not
// counted. from must be at least 1, since the reference text starts one base before it.
PeerCount peerCount(const std::string& region, long from, long to, const std::string& dir) {
    PeerCount pc;
    // Reads: QNAME/FLAG -> fields.
    std::map<std::string, ReadInfo> reads;
    // The flag mask drops unmapped, secondary, QC-failed, duplicate and supplementary records. A
    // read that shows up in the pileup but not here makes reads.at throw further down, so the
    // filters of the two commands have to agree.
    const std::string view = testutil::peer("samtools view -F 0xF04 -q 20 " + kTumor + " " + region);
    for (const std::string& line : testutil::lines(view)) {
        std::vector<std::string> f = split(line, '\t');
        ReadInfo r;
        r.flag = std::stoi(f[1]);
        // SAM gives POS and the mate position 1-based; everything here is compared 0-based.
        r.pos = std::stol(f[3]) - 1;
        r.end = r.pos + cigarRefLength(f[5]);
        r.mpos = std::stol(f[7]) - 1;
        r.isize = std::stol(f[8]);
        r.length = f[9] == "*" ? 0 : (int)f[9].size();
        // Mates share a name but differ in their flags, so the key needs both. The pileup prints
        // the same two fields, which is how its entries find their read.
        reads[f[0] + "/" + f[1]] = r;
    }
    // Reference of [from - 1, to + 1), 0-based from.
    std::string refText;
    {
        // faidx takes 1-based inclusive ends, so from to to + 1 fetches one extra base on each
        // side of the counted positions, enough for a full context at both edges.
        char faidxRegion[256];
        snprintf(faidxRegion, sizeof faidxRegion, "%s:%ld-%ld", region.substr(0, region.find(':')).c_str(), from,
                 to + 1);
        for (const std::string& l : testutil::lines(testutil::peer("samtools faidx " + kRef + " " + faidxRegion)))
            if (!l.empty() && l[0] != '>') refText += l;
    }
    // -B and -x keep samtools from altering base qualities through realignment or overlapping
    // mates, -A keeps reads that are not in proper pairs, and -Q 0 lets low qualities through so
    // that the rules below decide. -s and the extra columns add mapping quality, name and flag for
    // each read.
    const std::string pile = testutil::peer("samtools mpileup -B -x -A -Q 0 -q 20 -s --output-extra QNAME,FLAG -f " +
                                            kRef + " -r " + region + " " + kTumor + " 2>/dev/null");
    std::map<std::string, long> insertionBefore;  // read -> position after which it has an insertion
    for (const std::string& line : testutil::lines(pile)) {
        std::vector<std::string> f = split(line, '\t');
        const long p = std::stol(f[1]) - 1;
        // Positions before the first one only note their reads' insertions.
        const bool counted = p >= from && p < to;
        // refText starts at from - 1, so offset p - from yields the bases p - 1, p and p + 1, with
        // the reference base in the middle.
        const std::string context = counted ? refText.substr(p - from, 3) : "NNN";
        const char refBase = f[2][0];
        const std::string& bases = f[4];
        const std::string& quals = f[5];
        const std::string& mqs = f[6];
        const std::vector<std::string> names = split(f[7], ','), flags = split(f[8], ',');
        int count[4] = {0}, f1r2[4] = {0}, indels = 0;
        std::vector<int> mq;
        size_t at = 0, entry = 0;
        bool clipped = false;
        while (at < bases.size()) {
            // A read start is '^' plus one mapping quality character. Both are skipped together
            // because that character can itself look like a base, a sign or '$'.
            if (bases[at] == '^') {
                at += 2;
                continue;
            }
            const char b = bases[at++];
            bool delAfter = false, insAfter = false;
            // Indel and read-end marks follow the base they belong to, so they are consumed here
            // before the next base is taken.
            while (at < bases.size() && (bases[at] == '+' || bases[at] == '-' || bases[at] == '$')) {
                if (bases[at] == '$') {
                    ++at;
                    continue;
                }
                const char sign = bases[at++];
                size_t used = 0;
                // For "+2AG", stol stops after the digit with used at 1, and the position moves on
                // by 1 + 2 to pass the inserted letters, which must not be taken for bases of
                // other reads.
                const long n = std::stol(bases.substr(at), &used);
                at += used + n;
                (sign == '+' ? insAfter : delAfter) = true;
            }
            // The names, flags and both quality columns hold one item per read in the order of the
            // bases. entry therefore advances for each base symbol, deletions included, and before
            // any of the continues below.
            const std::string key = names.at(entry) + "/" + flags.at(entry);
            const int q = quals[entry] - 33, m = mqs[entry] - 33;
            ++entry;
            const ReadInfo& r = reads.at(key);
            // The lookup comes before the update: a read with insertions after both p - 1 and p
            // would otherwise lose the first one. The note is also made ahead of the filters, so
            // it survives when the base at this position is not counted.
            const bool insBefore = insertionBefore.count(key) && insertionBefore[key] == p - 1;
            if (insAfter) insertionBefore[key] = p;
            // Short reads, and those stored without a sequence (length 0), add neither bases nor
            // indels.
            if (r.length < 30) continue;
            long wb = r.pos, we = r.end;
            const bool rev = r.flag & 0x10;
            // Only reads that are paired, with both mates mapped and on opposite strands, get a
            // narrowed window. The flag test requires 0x1 set and 0x4 and 0x8 clear. Negative
            // sizes also pass the upper limit, which is how the reverse read usually enters.
            if (r.isize != 0 && r.isize <= 100 && (r.flag & 0xd) == 0x1 && rev != bool(r.flag & 0x20)) {
                // The window cuts off bases beyond the fragment's ends. Take a forward read
                // covering [1000, 1100) with size 80 and its mate covering [980, 1080): the
                // forward read stops counting at 1080, and the reverse read starts at 1000.
                if (rev) {
                    if (r.end > r.mpos + 1 && wb < r.mpos) wb = r.mpos;
                } else if (r.pos <= r.mpos + r.isize) {
                    we = std::min(we, r.pos + std::labs(r.isize));
                }
            }
            if (p < wb || p >= we) {
                clipped = true;
                continue;
            }
            if (b == '*' || b == '#') continue;  // deletions add nothing above quality 15
            // Strictly above 20: a base of quality 20 counts neither towards the depth nor towards
            // the indels.
            const bool good = q > 20;
            // A read adds at most one indel per position, even when it has a deletion after the
            // base and an insertion before it.
            if (good && (delAfter || insBefore)) ++indels;
            // '.' and ',' are matches on the forward and reverse strand. Mismatches use letter
            // case for the strand, so case is folded here and the orientation comes from the flag
            // instead.
            const char base = b == '.' || b == ',' ? refBase : (char)toupper(b);
            const int code = base == 'A' ? 0 : base == 'C' ? 1 : base == 'G' ? 2 : base == 'T' ? 3 : -1;
            if (!good || code < 0) continue;
            ++count[code];
            const bool first = r.flag & 0x40;
            // F1R2 means first in pair on the forward strand or second in pair on the reverse
            // strand, which is exactly when the two bits differ.
            if (first != rev) ++f1r2[code];
            mq.push_back(m);
        }
        // The position before from has now done its work by filling insertionBefore.
        if (!counted) continue;
        if (clipped) pc.clippedPositions.push_back(p);
        if (context.find('N') != std::string::npos) continue;
        // Contexts with N have already been left out, so what remains after A, C and G is T.
        const int r = refBase == 'A' ? 0 : refBase == 'C' ? 1 : refBase == 'G' ? 2 : 3;
        int alt = -1, best = 0;
        // The strict comparison settles ties in favour of the earlier base in ACGT order: three C
        // and three T reads give C.
        for (int b = 0; b < 4; ++b)
            if (b != r && count[b] > best) best = count[b], alt = b;
        const int depth = count[0] + count[1] + count[2] + count[3];
        std::sort(mq.begin(), mq.end());
        // With an even number of reads, the two middle values are averaged in integers, so 59 and
        // 60 give 59.
        const int median = mq.empty() ? 0 : mq.size() % 2 ? mq[mq.size() / 2] : (mq[mq.size() / 2 - 1] + mq[mq.size() / 2]) / 2;
        // Indels may make up at most one percent of the depth: a single one rules out a site of
        // depth 99 but not one of depth 150. The median mapping quality must be at least 50.
        if (!(depth > 0 && (float)depth * 0.01f >= (float)indels && median >= 50)) continue;
        // Depths above 200 all fall into the last bin, so counts there stand for 200 or more.
        const int bin = std::min(depth, 200);
        if (best == 0) {
            pc.ref[{context, bin}]++;
        } else if (best == 1) {
            // A site with a single alt read goes into a histogram instead of the table. f1r2[alt]
            // is then 0 or 1 and names that read's orientation.
            pc.alt[{context + "_" + "ACGT"[alt] + (f1r2[alt] ? "_F1R2" : "_F2R1"), bin}]++;
        } else {
            char row[128];
            // The total in the row is ref plus the chosen alt, not depth: reads with a third base
            // are left out of it.
            snprintf(row, sizeof row, "%s\t%d\t%d\t%d\t%d\t%d\t%c", context.c_str(), count[r], best, f1r2[r], f1r2[alt],
                     count[r] + best, "ACGT"[alt]);
            pc.altRows.push_back(row);
        }
    }
    (void)dir;
    return pc;
}

// Runs the stage on a 20,000-base interval and demands that both histograms and the alt table
// match peerCount exactly, row order included.
TEST(OrientationBiasRun, CountsEqualAnIndependentPileupCount) {
    TempDir t("obpeer");
    // 1-based region; sites of positions [from, to) 0-based.
    const long from = 1550000, to = 1570000;
    const std::string region = "chr20_10M:" + std::to_string(from + 1) + "-" + std::to_string(to);
    DriverRun r = driver(stage("4", "--interval " + region, "--trim_itr_errors 0 --f1r2_stats P prior.tsv"), t.path);
    ASSERT_EQ(0, r.status) << r.err;
    // The pileup starts one base early, so that an insertion just before
    // the first position is seen.
    const PeerCount want =
        peerCount("chr20_10M:" + std::to_string(from) + "-" + std::to_string(to), from, to, t.path);
    // These lower bounds keep the comparisons from passing on empty or nearly empty results.
    ASSERT_GT(want.ref.size(), 1000u);
    ASSERT_GT(want.altRows.size(), 3u);
    EXPECT_TRUE(histogram(readFile(t / "P.ref_histogram")) == want.ref);
    EXPECT_TRUE(histogram(readFile(t / "P.alt_histogram")) == want.alt);
    std::vector<std::string> rows = testutil::lines(readFile(t / "P.alt_table"));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "#<METADATA>SAMPLE=DS1_TUMOR");
    // The sample line and the line below it are head lines; the rest are data rows.
    rows.erase(rows.begin(), rows.begin() + 2);
    EXPECT_EQ(rows, want.altRows);
    std::string listed;
    for (size_t i = 0; i < want.clippedPositions.size() && i < 20; ++i)
        listed += " " + std::to_string(want.clippedPositions[i] + 1);
    std::cout << want.clippedPositions.size() << " positions under short opposite-strand pairs:" << listed << "\n";
    // One row for each of the 64 contexts plus two head lines.
    EXPECT_EQ(testutil::lines(readFile(t / "prior.tsv")).size(), 66u);
}


// Every output of a run directory: prior table, alt table, both histograms.
std::string outputs(const TempDir& t, const std::string& prior, const std::string& prefix) {
    // Each file's text is preceded by its name, so a failure to write one changes the string.
    // Callers must bring the names to a common form before comparing two runs.
    std::string all;
    for (const std::string& f : {prior, prefix + ".alt_table", prefix + ".ref_histogram", prefix + ".alt_histogram"})
        all += "== " + f + "\n" + readFile(t / f);
    return all;
}

TEST(OrientationBiasRun, SameBytesOverThreadsStepsAndShards) {
    TempDir t("obdet");
    // The single-threaded run without traversal options is the baseline for all comparisons in
    // this test.
    DriverRun base = driver(stage("1", "", "--f1r2_stats b b.tsv"), t.path);
    ASSERT_EQ(0, base.status) << base.err;
    const std::string want = outputs(t, "b.tsv", "b");
    {
        std::string prior = readFile(t / "b.tsv");
        ASSERT_EQ(testutil::lines(prior).size(), 66u);
    }
    struct Variant {
        const char* threads;
        const char* extra;
    };
    for (const Variant& v : std::vector<Variant>{{"2", ""}, {"8", ""}, {"4", "--traverse_param 10000/1000"},
                                                 {"4", "--traverse_param 1000000/1000"}}) {
        DriverRun r = driver(stage(v.threads, v.extra, "--f1r2_stats v v.tsv"), t.path);
        ASSERT_EQ(0, r.status) << r.err;
        // The letter sits three characters after the start of "== v". Once it is overwritten the
        // pattern no longer matches there, so searching again from the same offset moves forward
        // and the loop ends.
        std::string got = outputs(t, "v.tsv", "v");
        // The file names differ only in their first letter.
        for (size_t at = 0; (at = got.find("== v", at)) != std::string::npos;) got[at + 3] = 'b';
        EXPECT_TRUE(got == want) << "-t " << v.threads << " " << v.extra;
    }
    // Partial files of three shard runs, merged in genome order.
    const char* shards[] = {"chr20_10M:1-1600000", "chr20_10M:1600001-3000000,chr20_34M,ecoli_MG1655:1-2100000",
                            "ecoli_MG1655:2100001-4641652"};
    std::string partials;
    for (int i = 0; i < 3; ++i) {
        const std::string out = "part" + std::to_string(i);
        DriverRun r = driver(stage("4", std::string("--shard ") + shards[i], out), t.path);
        ASSERT_EQ(0, r.status) << r.err;
        // A shard run writes its partial file under the output name and no alt table; the tables
        // come from the merge.
        EXPECT_FALSE(testutil::exists(t / (out + ".alt_table")));
        partials += " " + out;
    }
    DriverRun m = driver("--algo OrientationBias --merge --f1r2_stats m m.tsv" + partials, t.path);
    ASSERT_EQ(0, m.status) << m.err;
    std::string got = outputs(t, "m.tsv", "m");
    for (size_t at = 0; (at = got.find("== m", at)) != std::string::npos;) got[at + 3] = 'b';
    EXPECT_TRUE(got == want);
    // Without f1r2_stats only the prior table is written, and it is the same.
    DriverRun plain = driver("--algo OrientationBias --merge plain.tsv" + partials, t.path);
    ASSERT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ(readFile(t / "plain.tsv"), readFile(t / "b.tsv"));
}

// A partial file written by hand: max_depth, name (length field as given),
// the histogram sets and the records.
std::string partial(int32_t maxDepth, const std::string& name, const std::string& records = "",
                    int32_t nameLength = -1) {
    std::string b;
    auto put = [&](const void* p, size_t n) { b.append((const char*)p, n); };
    put(&maxDepth, 4);
    // The default of -1 stores the true length; any other value lets a test write a length that
    // disagrees with the name.
    const int32_t len = nameLength >= 0 ? nameLength : (int32_t)name.size();
    put(&len, 4);
    b += name;
    // Four-byte zero counts: 64 reference histograms, one per context, and 384 alt histograms,
    // being 64 contexts times 3 alt bases times 2 orientations, each with maxDepth bins. For 200
    // that is 358,400 bytes.
    b += std::string((64 + 384) * 4 * (size_t)maxDepth, '\0');
    return b + records;
}

// A record is an 8-byte length, the context, five 4-byte counts of which the last is ref + alt,
// and the alt base: 8 + 3 + 20 + 1 = 32 bytes. The context must have exactly three letters, as the
// length is fixed.
std::string record(const char* context, int ref, int alt, int refF1R2, int altF1R2, char base) {
    std::string b;
    const uint64_t len = 3;
    const int32_t v[5] = {ref, alt, refF1R2, altF1R2, ref + alt};
    b.append((const char*)&len, 8);
    b.append(context, 3);
    b.append((const char*)v, 20);
    return b + base;
}

TEST(OrientationBiasRun, BadInputFailsAndLeavesNoTable) {
    TempDir t("obbad");
    testutil::writeFile(t / "good", partial(200, "DS1_TUMOR", record("ACG", 5, 3, 2, 3, 'T')));
    testutil::writeFile(t / "sample", partial(200, "OTHER"));
    testutil::writeFile(t / "depth", partial(100, "DS1_TUMOR"));
    // Twenty of the 32 bytes end the record inside its counts: 11 bytes of length and context,
    // then two whole counts and one byte of the third.
    testutil::writeFile(t / "cut", partial(200, "DS1_TUMOR", record("ACG", 5, 3, 2, 3, 'T').substr(0, 20)));
    // Four F1R2 alt reads out of only three alt reads cannot occur, though the record has its full
    // size.
    testutil::writeFile(t / "impossible", partial(200, "DS1_TUMOR", record("ACG", 5, 3, 2, 4, 'T')));
    testutil::writeFile(t / "long", partial(200, std::string(1500, 'S')));
    struct Case {
        const char* what;
        std::string args;
        std::string message;
        int status;
    };
    // In the merge cases with two files, the good one comes first and sets the sample and
    // max_depth that the second is measured against.
    const std::vector<Case> cases = {
        {"min_base_qual 256", stage("2", "", "--min_base_qual 256 out.tsv"),
         "OrientationBias: min_base_qual value 256 is out of range [0, 255].", 1},
        {"max_depth 0", stage("2", "", "--max_depth 0 out.tsv"), "OrientationBias: max_depth value 0 is out of range [1, 100000].", 1},
        {"no tumour sample", "-r " + kRef + " -i " + kTumor + " --algo OrientationBias out.tsv",
         "OrientationBias: Missing tumor sample name", 1},
        {"sample in no read group",
         "-r " + kRef + " -i " + kTumor + " --algo OrientationBias --tumor_sample DS1_NORMAL out.tsv",
         "OrientationBias: sample name not found: DS1_NORMAL.", 1},
        {"another sample", "--algo OrientationBias --merge out.tsv " + (t / "good") + " " + (t / "sample"),
         "partial file " + (t / "sample") + " is of sample OTHER, not DS1_TUMOR as " + (t / "good"), 1},
        {"another max_depth", "--algo OrientationBias --merge out.tsv " + (t / "good") + " " + (t / "depth"),
         "partial file " + (t / "depth") + " was written with max_depth 100, not 200", 1},
        {"truncated record", "--algo OrientationBias --merge out.tsv " + (t / "good") + " " + (t / "cut"),
         "truncated record in partial file " + (t / "cut"), 1},
        {"impossible record", "--algo OrientationBias --merge out.tsv " + (t / "impossible"),
         "impossible counts in partial file " + (t / "impossible"), 1},
        {"overlong name", "--algo OrientationBias --merge out.tsv " + (t / "long"),
         "partial file " + (t / "long") + " holds a sample name of 1500 bytes", 1},
    };
    for (const Case& c : cases) {
        DriverRun r = driver(c.args, t.path);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        // All cases share out.tsv, so a table left by one would also fail those after it. The
        // successful merge has to stay below this loop because it creates that file.
        EXPECT_FALSE(testutil::exists(t / "out.tsv")) << c.what;
    }
    // The merge of the good file alone works.
    DriverRun ok = driver("--algo OrientationBias --merge out.tsv " + (t / "good"), t.path);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(testutil::lines(readFile(t / "out.tsv")).size(), 66u);

    // A full small file system: the failing table is not left behind.
    testutil::run("mkdir -p " + (t / "small"));
    int st = 0;
    // Mounting needs the privilege to do so; without it the test stops here as a failure instead
    // of passing unchecked.
    testutil::run("mount -t tmpfs -o size=16k tmpfs " + (t / "small"), &st);
    ASSERT_EQ(0, st) << "a small tmpfs is needed for this test";
    // With 4 KiB pages the file system has four, and the filler takes three, leaving too little
    // room for the merge's outputs.
    testutil::run("head -c 12000 /dev/zero > " + (t / "small/filler"));
    DriverRun full = driver("--algo OrientationBias --merge --f1r2_stats " + (t / "small/P") + " " +
                                (t / "small/out.tsv") + " " + (t / "good"),
                            t.path);
    // The listing must be taken before the unmount, which discards the contents.
    const std::string left = testutil::run("ls " + (t / "small"));
    testutil::run("umount " + (t / "small"));
    EXPECT_NE(full.status, 0) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find(t / "small/"), std::string::npos) << full.err;
    // Only the filler may remain, so neither the prior table nor any of the statistics files is
    // left.
    EXPECT_EQ(left, "filler\n");
}


// Prior table rows: context -> the twelve priors.
std::map<std::string, std::vector<double>> priors(const std::string& text) {
    std::map<std::string, std::vector<double>> out;
    for (const std::string& line : testutil::lines(text)) {
        if (line.empty() || line[0] == '#' || line.compare(0, 7, "context") == 0) continue;
        std::vector<std::string> f = split(line, '\t');
        std::vector<double>& v = out[f[0]];
        // Columns 2 to 13 become indices 0 to 11, so a prior's index is its file column minus 2. A
        // row with fewer columns makes at throw.
        for (int i = 2; i < 14; ++i) v.push_back(std::stod(f.at(i)));
    }
    return out;
}

// G turned to T in about half the F1R2 reads at 20 positions of each of
// the 16 contexts with a middle G (fixed seed), as a script over the reads'
// SAM text.
const char kArtefactScript[] = R"(
import bisect, random, subprocess, sys
ref, bam, out = sys.argv[1:4]
random.seed(76)
regions = ["chr20_10M:1500101-1699900", "ecoli_MG1655:2000101-2199900"]
targets = {}
for region in regions:
    contig, span = region.split(":")
    start = int(span.split("-")[0])
    fa = subprocess.run(["samtools", "faidx", ref, region], check=True, capture_output=True, text=True).stdout
    seq = "".join(fa.split("\n")[1:])
    by_context = {}
    for i in range(1, len(seq) - 1):
        c = seq[i - 1:i + 2]
        if c[1] == "G" and set(c) <= set("ACGT"):
            by_context.setdefault(c, []).append(start - 1 + i)
    for c, where in sorted(by_context.items()):
        chosen = random.sample(where, 10)
        targets.setdefault(contig, []).extend(chosen)
for contig in targets:
    targets[contig].sort()
view = subprocess.Popen(["samtools", "view", "-h", bam], stdout=subprocess.PIPE, text=True)
write = subprocess.Popen(["samtools", "view", "-b", "-o", out, "-"], stdin=subprocess.PIPE, text=True)
for line in view.stdout:
    if line.startswith("@"):
        write.stdin.write(line)
        continue
    f = line.split("\t")
    flag = int(f[1])
    where = targets.get(f[2])
    if where and not flag & 4 and bool(flag & 0x40) != bool(flag & 0x10):
        pos = int(f[3]) - 1
        lo = bisect.bisect_left(where, pos)
        if lo < len(where) and where[lo] < pos + 1000:
            seq = list(f[9])
            r, q, n = pos, 0, ""
            for ch in f[5]:
                if ch.isdigit():
                    n += ch
                    continue
                n = int(n)
                if ch in "M=X":
                    for k in range(n):
                        i = bisect.bisect_left(where, r + k)
                        if i < len(where) and where[i] == r + k and seq[q + k] == "G" and random.random() < 0.5:
                            seq[q + k] = "T"
                    r += n
                    q += n
                elif ch in "DN":
                    r += n
                elif ch in "IS":
                    q += n
                n = ""
            f[9] = "".join(seq)
            line = "\t".join(f)
    write.stdin.write(line)
write.stdin.close()
sys.exit(view.wait() or write.wait())
)";

// Runs the stage on the original reads and on a copy with planted G>T changes in F1R2 reads, then
// compares the priors context by context.
TEST(OrientationBiasRun, LearnsAnF1R2Artefact) {
    TempDir t("obart");
    testutil::writeFile(t / "art.py", kArtefactScript);
    testutil::peer("/usr/bin/python3 " + (t / "art.py") + " " + kRef + " " + kTumor + " " + (t / "art.bam") + " && samtools index " +
                       (t / "art.bam"),
                   true);
    // Indexing is chained after the script with &&, so the index exists only if both steps
    // succeeded.
    ASSERT_TRUE(testutil::exists(t / "art.bam.bai"));
    DriverRun clean = driver(stage("4", "", "clean.tsv"), t.path);
    ASSERT_EQ(0, clean.status) << clean.err;
    DriverRun art = driver("-t 4 -r " + kRef + " -i " + (t / "art.bam") +
                               " --algo OrientationBias --tumor_sample DS1_TUMOR art.tsv",
                           t.path);
    ASSERT_EQ(0, art.status) << art.err;
    auto before = priors(readFile(t / "clean.tsv")), after = priors(readFile(t / "art.tsv"));
    // With all 64 contexts present, the lookups in after below find filled rows instead of
    // creating empty ones.
    ASSERT_EQ(after.size(), 64u);
    // Indices into the vectors from priors(): F1R2 with alt T, F2R1 with alt T, and F2R1 with alt
    // A.
    const int f1r2T = 3, f2r1T = 7, f2r1A = 4;
    for (const char* x : {"A", "C", "G", "T"}) {
        for (const char* y : {"A", "C", "G", "T"}) {
            const std::string c = std::string(x) + "G" + y;
            const std::vector<double>& v = after[c];
            // DS1 itself carries a few F2R1 G>T sites in CGG (three of
            // about 7,600 examples); there twenty new sites make about 9x.
            const double natural = before[c][f2r1T] > 1e-4 ? 5 : 10;
            // The artefact must be tied to orientation: the F1R2 prior has to exceed the F2R1
            // prior of the same change by the factor chosen above.
            EXPECT_GE(v[f1r2T], natural * v[f2r1T]) << c;
            // It must also come from the planted changes, at ten times or more the value learnt
            // from the unchanged reads.
            EXPECT_GE(v[f1r2T], 10 * before[c][f1r2T]) << c;
            // The same model read from the other strand: an F2R1 C>A artefact.
            std::string rc;
            // Walks the context backwards and swaps each base for its complement: AGC is read as
            // C, G, A and becomes GCT.
            for (auto it = c.rbegin(); it != c.rend(); ++it) rc += "TGCA"[std::string("ACGT").find(*it)];
            // Equality is exact, so both strands' rows must carry the same printed value, not
            // merely close ones.
            EXPECT_EQ(after[rc][f2r1A], v[f1r2T]) << c << " " << rc;
        }
    }
}

}  // namespace
