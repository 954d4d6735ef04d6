// The LongReadDedup stage: set-up, then whole driver runs on simulated long
// reads (pbsim CCS reads mapped with minimap2) with jittered, flipped,
// spliced, barcoded and masked copies, checked against a brute-force
// grouping and with samtools and picard.

#include "algo/dedup/LongReadDedup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "algo/ReadWriterAlgo.h"
#include "algo/dedup/CellBarcodeCounts.h"
#include "algo/dedup/TagStat.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/UmiContext.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamTestUtil.h"
#include "readdata/ReadCache.h"
#include "TestUtil.h"
#include "algo/dedup/DedupTestUtil.h"
#include "algo/StageTestUtil.h"

// Apart from the file-local names of the other files of a unity batch.
namespace longreaddeduptest {

namespace {

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

using testutil::TempDir;
using testutil::peer;
using testutil::readFile;
using testutil::run;

class LongReadDedupSetup : public stagetest::StageSetup<LongReadDedup> {
protected:
    LongReadDedupSetup() : StageSetup("LongReadDedup") {}
};

} // namespace

TEST_F(LongReadDedupSetup, Settings) {
    struct Case {
        std::vector<std::string> args;
        int tol, range, ahead, behind;
    } cases[] = {
        {{"o.bam"}, 4, 40, 100, 200},
        {{"--coord_tol", "7", "o.bam"}, 7, 70, 100, 200},
        {{"--coord_tol", "7", "--coord_range", "0", "o.bam"}, 7, 0, 100, 200},
        {{"--coord_tol", "0", "o.bam"}, 0, 0, 100, 200},
        {{"--readahead", "50", "o.bam"}, 4, 40, 50, 100},
        {{"--readbehind", "30", "o.bam"}, 4, 40, 100, 30},
        {{"--readahead", "0", "--readbehind", "-5", "o.bam"}, 4, 40, 100, 200},
        {{"--readahead", "abc", "o.bam"}, 4, 40, 100, 200},  // lenient like strtol: 0, the default
    };
    for (const Case& c : cases) {
        auto a = make(c.args);
        EXPECT_EQ(a->grouping.coordTol, c.tol);
        EXPECT_EQ(a->grouping.coordRange, c.range);
        EXPECT_EQ(a->readahead, c.ahead);
        EXPECT_EQ(a->readbehind, c.behind);
        EXPECT_EQ(a->grouping.mask, 0x20B04u);
    }
    // Registered, but out of the help listing.
    ASSERT_TRUE(algoRegistry().count("LongReadDedup"));
    EXPECT_FALSE(algoRegistry().at("LongReadDedup")->listed());
    auto a = make({"--rmdup", "--coord_end5_only", "--bam_compression", "1", "--debug", "1", "o.bam"});
    EXPECT_TRUE(a->rmdup);
    EXPECT_TRUE(a->grouping.end5Only);
    EXPECT_EQ(a->grouping.debug, 1);
    EXPECT_EQ(a->writerArgs, (std::vector<std::string>{"LongReadDedup", "--bam_compression", "1", "o.bam"}));
    ASSERT_TRUE(a->writer);
    EXPECT_EQ(a->writer->writerOptions.at("bam_compression"), "1");
    EXPECT_EQ(a->writer->outputPath, "o.bam");
    EXPECT_EQ(a->writer->commandLine,
              "driver -t 2 -i in.bam --algo LongReadDedup --rmdup --coord_end5_only --bam_compression 1 --debug 1 o.bam");
    EXPECT_EQ(a->libraryNames, std::vector<std::string>{"D1-lib1"});
    // Credentials in the stage's own arguments are hidden too.
    auto b = make({"https://user:secret@example.com/o.bam"});
    EXPECT_EQ(b->writer->commandLine.find("secret"), std::string::npos) << b->writer->commandLine;
    // UMI mode groups by match at distance 1, singletons into larger UMIs.
    auto u = make({"--umi_tag", "RX", "o.bam"});
    ASSERT_TRUE(u->umi);
    auto* match = dynamic_cast<BarcodeECCModelByMatch*>(u->umi->barcodeModel());
    ASSERT_TRUE(match);
    EXPECT_EQ(match->maxDistance(), 1);
    EXPECT_EQ(match->mode(), 1);
    // The counts file is an output of the run.
    auto c = make({"--cell_barcode_counts", "bc.txt", "--cell_barcode_len", "4", "--umi_len", "6", "o.bam"});
    std::vector<std::string> outs;
    c->outputFiles(outs);
    EXPECT_EQ(outs, (std::vector<std::string>{"o.bam", "o.bam.bai", "bc.txt"}));
}

TEST_F(LongReadDedupSetup, Refusals) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "Error: LongReadDedup: missing output file"},
        {{"a.bam", "b.bam"}, "Error: LongReadDedup: extra argument after output"},
        {{"--no_such", "a.bam"}, "Error: LongReadDedup: invalid option --no_such"},
        {{"--cell_barcode_counts", "c.txt", "--cell_barcode_len", "16", "--umi_len", "0", "a.bam"},
         "Error: LongReadDedup: cell_barcode_counts requires positive cell_barcode_len and umi_len"},
        {{"--cell_barcode_counts", "c.txt", "--umi_len", "10", "a.bam"},
         "Error: LongReadDedup: cell_barcode_counts requires positive cell_barcode_len and umi_len"},
        {{"--merge", "a.bam", "p1.bam"}, "Error: LongReadDedup: --merge must not have input reference or bam files"},
        {{"--umi_tag", "RX", "--umi_ecc_dist", "99999999999", "a.bam"},
         "Error: LongReadDedup: invalid umi_ecc_dist 99999999999"},
        {{"--umi_tag", "RX", "--umi_ecc_lev_dist", "-2147483648", "a.bam"},
         "Error: LongReadDedup: invalid umi_ecc_lev_dist -2147483648"},
        // Values that would wrap the window sums.
        {{"--readahead", "99999999999", "a.bam"}, "Error: LongReadDedup: invalid readahead 99999999999"},
        {{"--readbehind", "4294967396", "a.bam"}, "Error: LongReadDedup: invalid readbehind 4294967396"},
        {{"--readahead", "2000000000", "a.bam"}, "Error: LongReadDedup: invalid readahead 2000000000"},
        {{"--coord_tol", "300000000", "a.bam"}, "Error: LongReadDedup: invalid coord_tol 300000000"},
        {{"--coord_range", "-99999999999", "a.bam"}, "Error: LongReadDedup: invalid coord_range -99999999999"},
        {{"--bam_compression", "12", "a.bam"},
         "Error: LongReadDedup: Invalid --bam_compression 12, a whole number 0-9 expected\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.args), c.message);
    EXPECT_EQ(error({"--readahead", "2000000000", "--readbehind", "2000000000", "a.bam"}), "");

    // Any interval list is refused; the stage never looks into it.
    ctx.intervals = reinterpret_cast<IntervalList*>(this);
    EXPECT_EQ(error({"a.bam"}), "Error: LongReadDedup: interval not supported.");
    ctx.intervals = nullptr;
    ctx.readCache = nullptr;
    EXPECT_EQ(error({"a.bam"}), "Error: LongReadDedup: Missing bam input");
    // Without reads and reference: nothing to merge is refused, and so is a
    // merge that would end with no output.
    ctx.mode = kModeNonTraversal;
    EXPECT_EQ(error({"--merge", "a.bam"}), "Error: LongReadDedup: no partial files for merge");
    EXPECT_EQ(error({"--merge", "a.bam", "p1.bam", "p2.bam"}),
              "Error: LongReadDedup: --merge of partial files is not supported; join the sharded outputs with samtools "
              "cat");
    EXPECT_EQ(error({"a.bam"}), "Error: LongReadDedup: Missing bam input");
    // Usage only: nothing is set up.
    ctx.mode = kModeUsage;
    testing::internal::CaptureStderr();
    auto u = make({});
    std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(usage.find("Usage for LongReadDedup:\n  driver -i input.bam [driver_options] \\\n         --algo "
                         "LongReadDedup [algo_options] output.bam\n\nOptions for LongReadDedup:\n"),
              0u)
        << usage;
    EXPECT_NE(usage.find("alignment coordinate tolerance (default: 4)"), std::string::npos);
    EXPECT_EQ(usage.find("readahead"), std::string::npos);
    EXPECT_FALSE(u->writer);
}

TEST(LongReadDedupCounts, FileOrder) {
    TempDir tmp;
    TagStat counts;
    for (const char* bc : {"AAAC", "AAAG", "AAAG", "CCCC", "TTTT", "GGGG", "GGGG"}) counts.count(bc);
    writeCellBarcodeCounts("LongReadDedup", tmp.file("c.txt"), counts);
    EXPECT_EQ(readFile(tmp.file("c.txt")), "GGGG\t2\nAAAG\t2\nTTTT\t1\nCCCC\t1\nAAAC\t1\n");
    writeCellBarcodeCounts("LongReadDedup", tmp.file("e.txt"), TagStat());
    struct stat st;
    ASSERT_EQ(stat(tmp.file("e.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    try {
        writeCellBarcodeCounts("LongReadDedup", tmp.file("no/such/dir"), counts);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("LongReadDedup: cannot write cell barcode counts file " +
                                             tmp.file("no/such/dir") + ": No such file or directory"),
                  std::string::npos)
            << e.what();
    }
}

// ---------------------------------------------------------------------------
// Whole runs on simulated long reads.

namespace {

int driver(const std::string& args, const std::string& dir, const std::string& prefix = "") {
    int st = 0;
    run("cd '" + dir + "' && " + prefix + " '" + kDriver + "' " + args + " >driver.out 2>driver.err", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        v.push_back(s.substr(b, e - b));
        if (e == std::string::npos) return v;
        b = e + 1;
    }
}

typedef std::vector<std::pair<int, char>> Cigar;

Cigar parseCigar(const std::string& s) {
    Cigar c;
    int n = 0;
    for (char ch : s) {
        if (ch >= '0' && ch <= '9')
            n = n * 10 + (ch - '0');
        else {
            c.emplace_back(n, ch);
            n = 0;
        }
    }
    return c;
}

std::string cigarText(const Cigar& c) {
    std::string s;
    for (const auto& op : c) s += std::to_string(op.first) + op.second;
    return s;
}

bool consumesRef(char op) { return op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X'; }
bool consumesQuery(char op) { return op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X'; }

// SAM fields of one record, edited in place.
struct Sam {
    std::vector<std::string> f;
    int flag() const { return std::stoi(f[1]); }
    void setFlag(int v) { f[1] = std::to_string(v); }
    long pos() const { return std::stol(f[3]); }  // 1-based
    std::string text() const {
        std::string s;
        for (size_t i = 0; i < f.size(); ++i) s += (i ? "\t" : "") + f[i];
        return s;
    }
    void cutQuery(size_t at, size_t n) {
        f[9].erase(at, n);
        if (f[10] != "*") f[10].erase(at, n);
    }
    // Moves the unclipped start d bases right: the first d aligned bases go.
    bool trimStart(int d) {
        Cigar c = parseCigar(f[5]);
        size_t i = 0, q = 0;
        for (; i < c.size() && (c[i].second == 'S' || c[i].second == 'H'); ++i)
            if (c[i].second == 'S') q += c[i].first;
        if (i >= c.size() || c[i].second != 'M' || c[i].first <= d + 1) return false;
        c[i].first -= d;
        cutQuery(q, d);
        f[3] = std::to_string(pos() + d);
        f[5] = cigarText(c);
        return true;
    }
    // Moves the unclipped end d bases left.
    bool trimEnd(int d) {
        Cigar c = parseCigar(f[5]);
        int i = (int)c.size() - 1;
        size_t tail = 0;
        for (; i >= 0 && (c[i].second == 'S' || c[i].second == 'H'); --i)
            if (c[i].second == 'S') tail += c[i].first;
        if (i < 0 || c[i].second != 'M' || c[i].first <= d + 1) return false;
        c[i].first -= d;
        cutQuery(f[9].size() - tail - d, d);
        f[5] = cigarText(c);
        return true;
    }
    // Soft-clips n aligned bases at the start: the unclipped start stays.
    bool clipStart(int n) {
        Cigar c = parseCigar(f[5]);
        if (c.empty() || c[0].second != 'M' || c[0].first <= n + 1) return false;
        c[0].first -= n;
        c.insert(c.begin(), {n, 'S'});
        f[3] = std::to_string(pos() + n);
        f[5] = cigarText(c);
        return true;
    }
    // A 500-base reference skip inside the longest match; the end stays.
    bool splice() {
        Cigar c = parseCigar(f[5]);
        size_t best = 0, q = 0, bestQ = 0;
        for (size_t i = 0; i < c.size(); ++i) {
            if (c[i].second == 'M' && c[i].first > c[best].first) best = i, bestQ = q;
            if (consumesQuery(c[i].second)) q += c[i].first;
        }
        if (c.empty() || c[best].second != 'M' || c[best].first < 1200) return false;
        int a = c[best].first / 2, rest = c[best].first - a - 500;
        cutQuery(bestQ + a, 500);
        c[best].first = a;
        c.insert(c.begin() + best + 1, {{500, 'N'}, {rest, 'M'}});
        f[5] = cigarText(c);
        return true;
    }
    void setTag(const std::string& tag, const std::string& value) {
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].compare(0, 5, tag + ":Z:") == 0) {
                f[i] = tag + ":Z:" + value;
                return;
            }
        f.push_back(tag + ":Z:" + value);
    }
    void dropTag(const std::string& tag) {
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].compare(0, 3, tag + ":") == 0) f.erase(f.begin() + i--);
    }
};

// The fixture: pbsim CCS reads of 5-20 kb from D1's two regions, mapped
// with minimap2 -ax map-hifi, plus copies made here.
struct Fixture {
    TempDir tmp{"lrdedup"};
    std::string bam;
    bool ok = false;

    Fixture() {
        const std::string d = "cd '" + tmp.path + "' && ";
        peer(d + "samtools faidx '" + kRef + "' ecoli_MG1655:2000001-2200000 chr20_10M:1500001-1700000 > regions.fa && "
                 "pbsim --data-type CCS --depth 3 --length-min 5000 --length-max 20000 --length-mean 10000 "
                 "--length-sd 3000 --model_qc /usr/share/pbsim/models/model_qc_ccs --seed 11 --prefix sd regions.fa "
                 ">pbsim.log 2>&1 && cat sd_0001.fastq sd_0002.fastq > reads.fq && echo ok");
        std::string sam = peer(d + "minimap2 -t 2 -ax map-hifi -R '@RG\\tID:L1\\tSM:S1\\tLB:lib1\\tPL:PACBIO' '" + kRef +
                               "' reads.fq 2>minimap2.log");
        std::mt19937 rng(5);
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::string out;
        std::vector<Sam> extra;
        for (const std::string& line : testutil::lines(sam)) {
            if (line.empty()) continue;
            if (line[0] == '@') {
                out += line + "\n";
                continue;
            }
            Sam r{split(line, '\t')};
            if (r.flag() & 0x904) {
                out += r.text() + "\n";
                continue;
            }
            const double bc = std::uniform_real_distribution<double>(0, 1)(rng);
            if (bc < 0.25) r.setTag("CB", "AAAC");
            else if (bc < 0.35) r.setTag("CB", "AAAG");
            out += r.text() + "\n";
            const std::string name = r.f[0];
            if (chance(0.5)) {
                const int k = pick(1, 3);
                for (int i = 1; i <= k; ++i) {
                    Sam c = r;
                    c.f[0] = name + "_c" + std::to_string(i);
                    if (!chance(0.25)) {  // else an exact copy
                        c.trimStart(pick(0, 6));
                        c.trimEnd(pick(0, 6));
                    }
                    if (chance(0.3)) c.setFlag(c.flag() ^ 0x10);
                    if (chance(0.3)) c.clipStart(pick(5, 50));
                    if (chance(0.15)) {
                        if (chance(0.5)) c.dropTag("CB");
                        else c.setTag("CB", "AAAG");
                    }
                    // Distinct scores, so that ties are rare.
                    if (c.f[10] != "*") c.f[10][0] = (char)('!' + 20 + pick(0, 40));
                    extra.push_back(c);
                }
            }
            if (chance(0.2)) {
                Sam s = r;
                s.f[0] = name + "_sp";
                if (s.splice()) {
                    extra.push_back(s);
                    Sam s2 = s;
                    s2.f[0] = name + "_sp_c1";
                    s2.trimStart(pick(1, 4));
                    extra.push_back(s2);
                }
            }
            if (chance(0.15)) {
                const int masks[] = {0x100, 0x200, 0x800};
                Sam m = r;
                m.f[0] = name + "_m";
                m.setFlag(m.flag() | masks[pick(0, 2)]);
                extra.push_back(m);
            }
            if (chance(0.05)) {
                Sam u = r;
                u.f[0] = name + "_un";
                u.setFlag(0x4);
                u.f[4] = "0";
                u.f[5] = "*";
                extra.push_back(u);
            }
        }
        for (const Sam& s : extra) out += s.text() + "\n";
        // Reads without coordinates, in a fixed order.
        for (int i = 0; i < 3; ++i)
            out += "unplaced" + std::to_string(2 - i) + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:L1\n";
        testutil::writeFile(tmp.file("in.sam"), out);
        peer(d + "samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam && echo ok");
        bam = tmp.file("in.bam");
        ok = peer("samtools view -c '" + bam + "'") != "";
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What grouping sees of a record.
struct Rec {
    std::string line;  // without the duplicate flag
    std::string contig;
    int flag = 0;
    bool dup = false;
    long pos = 0, end = 0, start = 0, uend = 0;
    long score = 0;
    std::string cb;
    bool hasCb = false;
    std::vector<std::pair<long, long>> skips;
    std::string name, rx;
};

std::vector<Rec> parseRecords(const std::string& text) {
    std::vector<Rec> out;
    for (const std::string& line : testutil::lines(text)) {
        Sam s{split(line, '\t')};
        Rec r;
        r.flag = s.flag();
        r.dup = (r.flag & 0x400) != 0;
        s.setFlag(r.flag & ~0x400);
        r.flag &= ~0x400;
        r.line = s.text();
        r.contig = s.f[2];
        r.pos = s.pos() - 1;
        Cigar c = parseCigar(s.f[5] == "*" ? "" : s.f[5]);
        long ref = r.pos, head = 0, tail = 0;
        bool seenAligned = false;
        for (const auto& op : c) {
            if (op.second == 'S') (seenAligned ? tail : head) += op.first;
            if (op.second == 'N') r.skips.emplace_back(ref, ref + op.first);
            if (consumesRef(op.second)) ref += op.first, seenAligned = true;
        }
        r.end = ref;
        r.start = r.pos - head;
        r.uend = r.end + tail;
        for (char q : s.f[10])
            if (s.f[10] != "*" && q - 33 >= 15) r.score += q - 33;
        for (size_t i = 11; i < s.f.size(); ++i)
            if (s.f[i].compare(0, 5, "CB:Z:") == 0) r.cb = s.f[i].substr(5), r.hasCb = true;
            else if (s.f[i].compare(0, 5, "RX:Z:") == 0) r.rx = s.f[i].substr(5);
        r.name = s.f[0];
        out.push_back(r);
    }
    return out;
}

// Checks the duplicate flags of a run's output against an all-pairs
// grouping of each window the run walks: contigs cut into shards of
// `shard` bases and steps of `step`, a read-ahead of 100 and a range of
// 10 x tol. Returns the number of duplicates. With umi, only QC-failed reads
// stay out, each coordinate group splits by RX and keeps its best-scored
// read (ties: the smallest name).
int checkAgainstBruteForce(const std::vector<Rec>& recs, const std::map<std::string, long>& lengths, long shard,
                           long step, int tol, bool end5, bool umi = false) {
    const long ahead = 100, range = 10L * tol;
    std::map<std::string, std::vector<int>> byContig;
    for (size_t i = 0; i < recs.size(); ++i)
        if (recs[i].contig != "*") byContig[recs[i].contig].push_back((int)i);
    std::vector<int> written(recs.size(), 0);
    int dups = 0;
    for (const auto& kv : byContig) {
        const long len = lengths.at(kv.first);
        const std::vector<int>& idx = kv.second;
        long lo = len, hi = 0;
        for (int i : idx) lo = std::min(lo, recs[i].pos), hi = std::max(hi, recs[i].pos);
        for (long s0 = 0; s0 < len; s0 += shard) {
            const long s1 = std::min(s0 + shard, len);
            for (long b = s0; b < s1; b += step) {
                const long e = std::min(b + step, s1);
                if (e + ahead + range < lo || b - 2 * ahead - range > hi) continue;
                const bool last = e >= s1;
                const long L = std::max(std::max(b - ahead, 0L), s0);
                long U = last ? e : std::max(e - ahead, 0L);
                if (e >= len) U = 1L << 40;
                std::vector<int> sel;
                for (int i : idx) {
                    const Rec& r = recs[i];
                    if (r.pos < L || r.pos >= U + range || r.end <= L - range || (r.flag & (umi ? 0x200 : 0xB04)))
                        continue;
                    sel.push_back(i);
                }
                auto key = [&](const Rec& r) { return std::make_tuple(end5 && (r.flag & 0x10) ? r.uend : r.start,
                                                                      end5 ? 0L : r.uend, r.score); };
                // Union-find over all pairs.
                std::vector<int> parent(sel.size());
                std::iota(parent.begin(), parent.end(), 0);
                std::function<int(int)> find = [&](int x) { return parent[x] == x ? x : parent[x] = find(parent[x]); };
                for (size_t a = 0; a < sel.size(); ++a)
                    for (size_t c = a + 1; c < sel.size(); ++c) {
                        const Rec& x = recs[sel[a]];
                        const Rec& y = recs[sel[c]];
                        if (x.hasCb != y.hasCb || x.cb != y.cb || x.skips != y.skips || ((x.flag ^ y.flag) & 4))
                            continue;
                        auto kx = key(x), ky = key(y);
                        if (std::labs(std::get<0>(kx) - std::get<0>(ky)) <= tol &&
                            std::labs(std::get<1>(kx) - std::get<1>(ky)) <= tol)
                            parent[find((int)a)] = find((int)c);
                    }
                std::map<int, std::tuple<long, long, long>> best;
                for (size_t a = 0; a < sel.size(); ++a) {
                    auto k = key(recs[sel[a]]);
                    auto it = best.find(find((int)a));
                    if (it == best.end() || it->second < k) best[find((int)a)] = k;
                }
                // UMI groups: the coordinate group and the UMI; best by score, then name.
                std::map<std::pair<int, std::string>, std::pair<long, std::string>> umiBest;
                for (size_t a = 0; a < sel.size(); ++a) {
                    const Rec& r = recs[sel[a]];
                    const auto k = std::make_pair(find((int)a), r.rx);
                    auto it = umiBest.find(k);
                    if (it == umiBest.end() || r.score > it->second.first ||
                        (r.score == it->second.first && r.name < it->second.second))
                        umiBest[k] = {r.score, r.name};
                }
                std::map<int, int> keptAtBest, bestWritten;
                for (int i : idx) {
                    const Rec& r = recs[i];
                    const long cover = r.end > r.pos ? r.end : r.pos + 1;
                    if (r.pos < L || r.pos >= U || cover <= L) continue;
                    ++written[i];
                    if (r.dup) ++dups;
                    auto at = std::find(sel.begin(), sel.end(), i);
                    if (at == sel.end()) {
                        EXPECT_FALSE(r.dup) << "masked read flagged: " << r.line.substr(0, 80);
                        continue;
                    }
                    const int root = find((int)(at - sel.begin()));
                    if (umi) {
                        const bool isBest = umiBest[{root, r.rx}].second == r.name;
                        EXPECT_EQ(r.dup, !isBest) << "tol " << tol << " window " << L << "-" << U << ": "
                                                  << r.line.substr(0, 80);
                        continue;
                    }
                    if (key(r) < best[root]) {
                        EXPECT_TRUE(r.dup) << "tol " << tol << " window " << L << "-" << U << ": not flagged "
                                           << r.line.substr(0, 80);
                    } else {
                        ++bestWritten[root];
                        if (!r.dup) ++keptAtBest[root];
                    }
                }
                for (const auto& g : bestWritten)
                    EXPECT_EQ(keptAtBest[g.first], 1) << "tol " << tol << " window " << L << ": group of "
                                                      << g.second << " best records keeps " << keptAtBest[g.first];
            }
        }
    }
    for (size_t i = 0; i < recs.size(); ++i)
        if (recs[i].contig != "*") {
            EXPECT_EQ(written[i], 1) << recs[i].line.substr(0, 80);
        }
    return dups;
}

std::map<std::string, long> contigLengths(const std::string& bam) {
    std::map<std::string, long> m;
    for (const std::string& l : testutil::lines(peer("samtools view -H '" + bam + "' | grep '^@SQ'"))) {
        std::string name, len;
        for (const std::string& f : split(l, '\t')) {
            if (f.compare(0, 3, "SN:") == 0) name = f.substr(3);
            if (f.compare(0, 3, "LN:") == 0) len = f.substr(3);
        }
        m[name] = std::stol(len);
    }
    return m;
}

// Records as text, without the header.
std::string records(const std::string& bam, const std::string& extra = "") {
    return peer("samtools view " + extra + " '" + bam + "'", true);
}

bool haveDriver() {
    struct stat st;
    return stat(kDriver.c_str(), &st) == 0;
}

} // namespace

TEST(LongReadDedupRun, MatchesBruteForceGrouping) {
    ASSERT_TRUE(haveDriver()) << kDriver;
    Fixture& f = fixture();
    ASSERT_TRUE(f.ok);
    TempDir tmp;
    const auto lengths = contigLengths(f.bam);
    const std::string input = records(f.bam);
    struct Case {
        int tol;
        bool end5;
    } cases[] = {{0, false}, {4, false}, {10, false}, {4, true}};
    int previous = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE("coord_tol " + std::to_string(c.tol) + (c.end5 ? " five-prime only" : ""));
        const std::string args = "-t 2 -i '" + f.bam + "' --algo LongReadDedup --coord_tol " + std::to_string(c.tol) +
                                 (c.end5 ? " --coord_end5_only" : "") + " o.bam";
        ASSERT_EQ(driver(args, tmp.path), 0) << readFile(tmp.file("driver.err"));
        const std::string out = tmp.file("o.bam");
        const std::string text = records(out);
        std::vector<Rec> recs = parseRecords(text);
        const int dups = checkAgainstBruteForce(recs, lengths, 1000000, 1000, c.tol, c.end5);
        EXPECT_GT(dups, c.tol ? 20 : 5);
        if (!c.end5) {
            EXPECT_GE(dups, previous) << "a wider tolerance flags fewer reads";
        }
        previous = dups;
        // Apart from 0x400 every input record is there once, unchanged.
        std::string unflagged;
        for (const Rec& r : recs) unflagged += r.line + "\n";
        EXPECT_EQ(unflagged, input);
        int st = 0;
        run("samtools quickcheck '" + out + "'", &st);
        EXPECT_EQ(st, 0);
    }
    const std::string out = tmp.file("o.bam");
    std::string picard = run("PicardCommandLine ValidateSamFile I='" + out + "' MODE=SUMMARY 2>&1");
    EXPECT_NE(picard.find("No errors found"), std::string::npos) << picard;
    // The index answers region queries as samtools' own does.
    const std::string copy = tmp.file("copy.bam");
    peer("cp '" + out + "' '" + copy + "' && samtools index '" + copy + "' && echo ok");
    for (const char* region : {"ecoli_MG1655:2050000-2100000", "chr20_10M:1500000-1510000", "chr20_10M", "*"})
        EXPECT_EQ(peer("samtools view -X '" + out + "' '" + out + ".bai' '" + region + "'", true),
                  peer("samtools view -X '" + copy + "' '" + copy + ".bai' '" + region + "'", true))
            << region;
    // The header gains the stage's @PG line.
    std::string pg = peer("samtools view --no-PG -H '" + out + "' | grep '^@PG' | grep LongReadDedup");
    EXPECT_NE(pg.find("ID:quandrel-LongReadDedup"), std::string::npos) << pg;
    EXPECT_NE(pg.find("--algo LongReadDedup --coord_tol 4 --coord_end5_only o.bam"), std::string::npos) << pg;
}

TEST(LongReadDedupRun, SameRecordsWhateverTheThreadsAndShards) {
    ASSERT_TRUE(haveDriver()) << kDriver;
    Fixture& f = fixture();
    ASSERT_TRUE(f.ok);
    TempDir tmp;
    const std::string in = " -i '" + f.bam + "' ";
    std::vector<std::string> bodies;
    for (int t : {1, 2, 8}) {
        const std::string out = "t" + std::to_string(t) + ".bam";
        ASSERT_EQ(driver("-t " + std::to_string(t) + in + "--algo LongReadDedup " + out, tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        bodies.push_back(deduptest::bodyAfterHeader(tmp.file(out)));
    }
    EXPECT_GT(bodies[0].size(), 100000u);
    EXPECT_TRUE(bodies[0] == bodies[1]);
    EXPECT_TRUE(bodies[0] == bodies[2]);
    const std::string want = records(tmp.file("t2.bam"));
    EXPECT_GT(std::stoi(peer("samtools view -c -f 0x400 '" + tmp.file("t2.bam") + "'")), 20);
    for (const char* tp : {"10000/1000", "1000000/1000"}) {
        ASSERT_EQ(driver("-t 4 --traverse_param " + std::string(tp) + in + "--algo LongReadDedup p.bam", tmp.path), 0);
        EXPECT_EQ(records(tmp.file("p.bam")), want) << tp;
    }
    // Shard runs joined with samtools cat.
    const char* shards[] = {"chr20_10M:1-1600000", "chr20_10M:1600001-3000000,chr20_34M",
                            "ecoli_MG1655:1-2100000", "ecoli_MG1655:2100001-5000000,NO_COOR"};
    std::string parts;
    for (int i = 0; i < 4; ++i) {
        const std::string out = "s" + std::to_string(i) + ".bam";
        ASSERT_EQ(driver("-t 2 --shard " + std::string(shards[i]) + in + "--algo LongReadDedup " + out, tmp.path), 0)
            << readFile(tmp.file("driver.err"));
        parts += " " + out;
    }
    peer("cd '" + tmp.path + "' && samtools cat -o joined.bam" + parts + " && echo ok");
    EXPECT_EQ(records(tmp.file("joined.bam")), want);

    // --rmdup leaves the duplicates out and changes nothing else.
    ASSERT_EQ(driver("-t 2" + in + "--algo LongReadDedup --rmdup r.bam", tmp.path), 0);
    EXPECT_EQ(records(tmp.file("r.bam")), records(tmp.file("t2.bam"), "-F 0x400"));
    // Unplaced reads come last, unchanged and in input order.
    EXPECT_EQ(peer("samtools view '" + tmp.file("t2.bam") + "' '*' | cut -f 1"), "unplaced2\nunplaced1\nunplaced0\n");
}

TEST(LongReadDedupRun, CountsFileAndFailures) {
    ASSERT_TRUE(haveDriver()) << kDriver;
    Fixture& f = fixture();
    ASSERT_TRUE(f.ok);
    TempDir tmp;
    const std::string in = " -i '" + f.bam + "' ";
    // Without UMI mode the counts file is written empty.
    ASSERT_EQ(driver("-t 2" + in +
                         "--algo LongReadDedup --cell_barcode_counts bc.txt --cell_barcode_len 4 --umi_len 6 o.bam",
                     tmp.path),
              0)
        << readFile(tmp.file("driver.err"));
    struct stat st;
    ASSERT_EQ(stat(tmp.file("bc.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Set-up refusals end the run with status 1 and no output.
    EXPECT_EQ(driver("-t 2" + in + "--algo LongReadDedup --umi_tag RX --umi_ecc_dist 4000000000 u.bam", tmp.path), 1);
    EXPECT_NE(readFile(tmp.file("driver.err")).find("invalid umi_ecc_dist 4000000000"), std::string::npos);
    EXPECT_EQ(driver("--algo LongReadDedup --merge m.bam", tmp.path), 1);
    EXPECT_NE(readFile(tmp.file("driver.err")).find("no partial files for merge"), std::string::npos);
    EXPECT_EQ(driver("-t 2" + in + "--interval chr20_10M --algo LongReadDedup i.bam", tmp.path), 1);
    EXPECT_NE(readFile(tmp.file("driver.err")).find("interval not supported"), std::string::npos);
    EXPECT_NE(stat(tmp.file("u.bam").c_str(), &st), 0);
    EXPECT_NE(stat(tmp.file("i.bam").c_str(), &st), 0);

    // A BAM cut in the middle: an error naming it, and no output left.
    peer("cd '" + tmp.path + "' && head -c $(( $(stat -c %s '" + f.bam + "') / 2 )) '" + f.bam +
         "' > cut.bam && samtools index cut.bam 2>/dev/null; echo ok");
    EXPECT_NE(driver("-t 2 -i cut.bam --algo LongReadDedup c.bam", tmp.path), 0);
    EXPECT_NE(readFile(tmp.file("driver.err")).find("cut.bam"), std::string::npos) << readFile(tmp.file("driver.err"));
    EXPECT_NE(stat(tmp.file("c.bam").c_str(), &st), 0);
    EXPECT_NE(stat(tmp.file("c.bam.bai").c_str(), &st), 0);
    // A full disk: a file size limit stands in for a small file system.
    EXPECT_NE(driver("-t 2" + in + "--algo LongReadDedup big.bam", tmp.path, "trap '' XFSZ; prlimit --fsize=200000"), 0);
    EXPECT_NE(readFile(tmp.file("driver.err")).find("big.bam"), std::string::npos) << readFile(tmp.file("driver.err"));
    EXPECT_NE(stat(tmp.file("big.bam").c_str(), &st), 0);
    EXPECT_NE(stat(tmp.file("big.bam.bai").c_str(), &st), 0);
}

TEST(LongReadDedupRun, UmiGroupsAreCoordinateGroupsSplitByUmi) {
    ASSERT_TRUE(haveDriver()) << kDriver;
    Fixture& f = fixture();
    ASSERT_TRUE(f.ok);
    TempDir tmp;
    // Copies mostly share their original's UMI; some carry another.
    std::mt19937 rng(21);
    const char* umis[] = {"ACGTAC", "TTGACA", "GGCATT"};
    std::string sam;
    for (const std::string& l : testutil::lines(peer("samtools view -h '" + f.bam + "'"))) {
        if (l.empty()) continue;
        if (l[0] == '@') {
            sam += l + "\n";
            continue;
        }
        const std::string name = l.substr(0, l.find('\t'));
        const std::string base = name.substr(0, name.find('_'));
        const size_t h = std::hash<std::string>()(base);
        sam += l + "\tRX:Z:" + (rng() % 5 == 0 ? umis[rng() % 3] : umis[h % 3]) + "\n";
    }
    testutil::writeFile(tmp.file("umi.sam"), sam);
    peer("cd '" + tmp.path + "' && samtools view -b -o umi.bam umi.sam && samtools index umi.bam && echo ok");
    const auto lengths = contigLengths(tmp.file("umi.bam"));
    const std::string input = records(tmp.file("umi.bam"));
    for (int tol : {0, 4}) {
        SCOPED_TRACE("coord_tol " + std::to_string(tol));
        ASSERT_EQ(driver("-t 4 -i umi.bam --algo LongReadDedup --umi_tag RX --umi_ecc_dist 0 --coord_tol " +
                             std::to_string(tol) + " o.bam",
                         tmp.path),
                  0)
            << readFile(tmp.file("driver.err"));
        const std::string text = records(tmp.file("o.bam"));
        std::vector<Rec> recs = parseRecords(text);
        EXPECT_GT(checkAgainstBruteForce(recs, lengths, 1000000, 1000, tol, false, true), tol ? 20 : 5);
        // Apart from 0x400 and the group tags every record is there once.
        std::multiset<std::string> got, want;
        auto strip = [](const std::string& line) {
            std::string out;
            for (const std::string& field : split(line, '\t'))
                if (field.compare(0, 3, "MI:") && field.compare(0, 3, "XZ:")) out += (out.empty() ? "" : "\t") + field;
            return out;
        };
        for (const Rec& r : recs) got.insert(strip(r.line));
        for (const std::string& l : testutil::lines(input))
            if (!l.empty()) want.insert(l);
        EXPECT_TRUE(got == want);
    }
}

}  // namespace longreaddeduptest
