// Whole driver runs of LocusCollector then Dedup (and LongReadDedup) in UMI
// mode on D1 with random UMIs and families of renamed copies: against
// samtools markdup --barcode-tag and picard's UMI-aware marking, every input
// record once, the same bytes at any thread count, step and shard cut,
// single-cell tags and counts, and refused inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/DedupTestUtil.h"

namespace {

using testutil::TempDir;
using testutil::peer;
using testutil::readFile;
using testutil::run;
using deduptest::splitTabs;

// Both paths are pasted between single quotes into shell commands, so neither build macro may hold
// a path with a single quote in it.
const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

// Runs the driver through the shell inside dir, so bare file names in args land there. env goes
// before the command as NAME=value words and lasts for that one run. driver.out and driver.err are
// overwritten by the next run in the same dir, so a test must read its messages before starting
// another. The result is the exit status, or -1 when the shell did not exit normally.
int driver(const std::string& args, const std::string& dir, const std::string& env = "") {
    int st = 0;
    run("cd '" + dir + "' && " + env + " '" + kDriver + "' " + args + " >driver.out 2>driver.err", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Joins a peer run made meanwhile, on every way out of a test.
struct Join {
    // Held by reference, so a Join has to be declared after its thread; it is then destroyed
    // first, while the thread object still exists.
    std::thread& t;
    // A failed ASSERT returns from the test at once, and destroying a thread that is still
    // joinable ends the whole process. The check lets a test join the thread itself on its normal
    // way through.
    ~Join() {
        if (t.joinable()) t.join();
    }
};

// A failed stat counts as absent, whatever the reason for the failure.
bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Takes exactly len draws from the caller's generator and uses its raw output, which the standard
// fixes for a given seed. A fixture therefore comes out the same on each run, but one more or one
// fewer draw anywhere shifts all that follow.
std::string randomUmi(std::mt19937& rng, int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// D1 with an RX UMI on every read (a template's reads share it) and, for
// about one template in six, a family of 1 to 8 renamed copies with base
// errors and lowered qualities; a third of the copies carry another UMI, so
// molecules share positions. umiText replaces the UMIs (for bad inputs).
struct UmiBam {
    TempDir tmp{"dedupumi"};
    std::string bam;
    std::string digest;  // of the records written: names peer outputs made from them
    // Gets the fixture's own generator, so UMIs come from the same seeded stream as the copies and
    // base errors. It must not return an empty string, since the constructor reads an empty entry
    // as a UMI not drawn yet.
    typedef std::function<std::string(std::mt19937&)> MakeUmi;
    // Builds SAM text in memory, lets damage edit the record lines, hashes the result and then
    // takes the sorted BAM and its index from the cache entry named by that hash. The records
    // depend on D1, makeUmi, seed and damage; name sets just the file name inside tmp.
    UmiBam(const std::string& name, const MakeUmi& makeUmi, uint32_t seed,
           const std::function<void(std::vector<std::string>&)>& damage = nullptr) {
        std::mt19937 rng(seed);
        // Header and records of D1 are read once per process and shared by all fixtures, so they
        // must stay unchanged; edits are made on copies.
        static const std::string header = peer("samtools view -H '" + kD1 + "'");
        static const std::vector<std::string> in = testutil::lines(peer("samtools view '" + kD1 + "'"));
        std::string out = header;
        std::map<std::string, std::string> umis;
        std::map<std::string, std::vector<std::string>> copiesOf;  // name -> copy names with their UMIs
        std::vector<std::string> body;
        int nextCopy = 0;  // copy names are unique
        for (const std::string& l : in) {
            if (l.empty()) continue;
            std::vector<std::string> f = splitTabs(l);
            // The first record of a name draws the UMI and later ones find it here. The reference
            // stays valid through the loop body because nothing else is inserted into umis
            // meanwhile.
            std::string& u = umis[f[0]];
            if (u.empty()) u = makeUmi(rng);
            body.push_back(l + "\tRX:Z:" + u);
            const int flag = std::stoi(f[1]);
            // 0x904 is unmapped, secondary or supplementary. Such records keep their RX tag but
            // get no copies, so a family consists of primary mapped reads.
            if (flag & 0x904) continue;
            // The choice is made once per name and stored even when no copies are wanted. Without
            // that empty entry the mate would roll again, and families could end up with one read
            // of a pair.
            auto it = copiesOf.find(f[0]);
            if (it == copiesOf.end()) {
                std::vector<std::string> names;
                if (rng() % 6 == 0) {
                    // Each entry is the copy's name, a tab and its UMI. The name keeps the
                    // original's text up to its last colon: "a:b:77" gives "a:b:1000000" for the
                    // first copy made, then 1000001 and so on. Fixing the UMI here gives both
                    // reads of a copy the same one.
                    const int n = 1 + (int)(rng() % 8);
                    for (int k = 0; k < n; ++k)
                        names.push_back(f[0].substr(0, f[0].rfind(':') + 1) + std::to_string(1000000 + nextCopy++) +
                                        "\t" + (rng() % 3 == 0 ? makeUmi(rng) : u));
                }
                it = copiesOf.emplace(f[0], names).first;
            }
            for (const std::string& c : it->second) {
                // A SAM name cannot hold a tab, so the first one ends the name.
                const size_t tab = c.find('\t');
                // The copy keeps flag, position, CIGAR and optional tags, so it has the same ends
                // as its original and differs in name, bases, qualities and perhaps UMI.
                std::vector<std::string> g = f;
                g[0] = c.substr(0, tab);
                std::string& seq = g[9];
                std::string& qual = g[10];
                // Two draws, but a draw may pick the base already there, so a copy has zero to two
                // real errors.
                for (int e = 0; e < 2 && !seq.empty(); ++e) seq[rng() % seq.size()] = "ACGT"[rng() % 4];
                // Up to 19 draws set a quality to '#', which is 2 and below the 15 that
                // pairTemplates counts, so copies tend to score lower than their original. The
                // size test leaves a missing quality string, "*", alone.
                for (int e = 0, m = (int)(rng() % 20); e < m && qual.size() > 1; ++e) qual[rng() % qual.size()] = '#';
                std::string line;
                for (size_t i = 0; i < g.size(); ++i) line += (i ? "\t" : "") + g[i];
                body.push_back(line + "\tRX:Z:" + c.substr(tab + 1));
            }
        }
        // Has to come before the hash, so that damaged records get a cache entry of their own. The
        // lines are still in D1's order here, with each read's copies right behind it.
        if (damage) damage(body);
        for (const std::string& l : body) out += l + "\n";
        // Mixes in the text byte by byte; the unsigned product wraps at 64 bits, which is wanted.
        // The result prints as 16 hex digits, hence 17 characters with the closing zero.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : out) h = (h ^ c) * 1099511628211ull;
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
        digest = hex;
        // Sorted once per build tree for the test processes that make the
        // same records; light compression: a fixture is read only a few times.
        std::string error;
        // The callback fills the directory it is given and returns an empty string on success or
        // the reason for failure. The SAM text is removed once the BAM is indexed, as it is not
        // needed again.
        const std::string made = testutil::peerCache("dedup-umi-fixture-" + digest, [&out](const std::string& d) {
            testutil::writeFile(d + "/f.sam", out);
            int st = 0;
            const std::string log =
                run("cd '" + d + "' && samtools sort -l 1 -o f.bam f.sam 2>&1 && samtools index f.bam 2>&1 && rm f.sam", &st);
            return st == 0 ? std::string() : "samtools failed: " + log;
        }, &error);
        // A constructor cannot use ASSERT, which returns from the function, so a failure is
        // recorded here and the copying below still runs.
        EXPECT_EQ(error, "");
        bam = tmp / (name + ".bam");
        // The index after its BAM, so that it is not older.
        std::filesystem::copy_file(made + "/f.bam", bam);
        std::filesystem::copy_file(made + "/f.bam.bai", bam + ".bai");
    }
};

// Made at first use and kept until the process ends. Several tests share it, so they write their
// outputs to their own directories and leave this BAM as it is.
UmiBam& fixture() {
    static UmiBam f("umi", [](std::mt19937& rng) { return randomUmi(rng, 10); }, 11);
    return f;
}

// The first pass over the fixture, once.
std::string& scoreInfo() {
    // Distance 0 groups by equal UMIs, which is what samtools compares and what picard is set to
    // with MAX_EDIT_DISTANCE_TO_JOIN=0. The returned path includes the fixture's directory, so a
    // test running in another directory can use it.
    static std::string path = [] {
        UmiBam& f = fixture();
        EXPECT_EQ(driver("-t 3 -i '" + f.bam + "' --algo LocusCollector --umi_tag RX --umi_ecc_dist 0 score.txt.gz",
                         f.tmp.path),
                  0)
            << readFile(f.tmp / "driver.err");
        return f.tmp / "score.txt.gz";
    }();
    return path;
}

// A template of a mapped pair: its ends, score and UMI decide its group.
struct Template {
    // Both ends in sorted order, each as reference, unclipped 5' position, strand and UMI, for
    // example "chr20_10M:95+/ACGT|chr20_10M:199-/ACGT|".
    std::string group;
    // Sum over both reads of the base qualities that are 15 or more.
    long score = 0;
};

// Primary reads of pairs whose both reads are mapped.
std::map<std::string, Template> pairTemplates(const std::string& bam) {
    // Works out from the SAM text alone which group a template belongs to, independently of the
    // driver, so that differences between two markers can be judged. The result is keyed by read
    // name.
    std::map<std::string, Template> out;
    std::map<std::string, std::vector<std::string>> ends;
    // -f 1 asks for paired reads; 0x90c drops unmapped reads, reads with an unmapped mate, and
    // secondary and supplementary records.
    for (const std::string& l : testutil::lines(peer("samtools view -f 1 -F 0x90c '" + bam + "'", true))) {
        std::vector<std::string> f = splitTabs(l);
        // A record has 11 fixed fields; this also passes over an empty last line.
        if (f.size() < 11) continue;
        const int flag = std::stoi(f[1]);
        long pos = std::stol(f[3]) - 1, ref = 0, head = 0, tail = 0;
        bool aligned = false;
        std::string num;
        // Digits gather in num until an operation letter uses them. A soft clip counts as head
        // before the first aligned operation and as tail after it. Insertions take up no
        // reference, so they do not add to ref.
        for (char c : f[5]) {
            if (isdigit((unsigned char)c)) {
                num += c;
                continue;
            }
            const long n = std::stol(num);
            num.clear();
            if (c == 'S') (aligned ? tail : head) += n;
            if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') ref += n, aligned = true;
        }
        // The position the read's 5' end would have without soft clipping, counted from 0. With
        // POS 101, a forward read of 5S95M gives 100 - 5 = 95; a reverse read of 95M5S gives 100 +
        // 95 - 1 + 5 = 199. Differently clipped copies of a fragment thus still meet at the same
        // end.
        const long five = (flag & 0x10) ? pos + ref - 1 + tail : pos - head;
        Template& t = out[f[0]];
        for (char q : f[10])
            if (q - 33 >= 15) t.score += q - 33;
        std::string umi;
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].compare(0, 5, "RX:Z:") == 0) umi = f[i].substr(5);
        // The UMI is part of the end, so templates at the same place with different UMIs fall into
        // different groups.
        ends[f[0]].push_back(f[2] + ":" + std::to_string(five) + ((flag & 0x10) ? "-" : "+") + "/" + umi);
    }
    for (auto& kv : ends) {
        // Sorting makes the key the same whichever read of the pair comes first in the file or is
        // read one.
        std::sort(kv.second.begin(), kv.second.end());
        for (const std::string& e : kv.second) out[kv.first].group += e + "|";
    }
    return out;
}

// Templates of mapped pairs that a BAM flags 0x400.
std::set<std::string> flaggedPairs(const std::string& bam) {
    // -f wants both bits of 0x401, paired and duplicate. A name enters the set once whether one or
    // both of its reads are flagged.
    std::set<std::string> out;
    for (const std::string& l : testutil::lines(peer("samtools view -f 0x401 -F 0x90c '" + bam + "'", true)))
        if (!l.empty()) out.insert(l.substr(0, l.find('\t')));
    return out;
}

// Flagged reads of mapped pairs per group (name and end).
std::map<std::string, int> flaggedReadsPerGroup(const std::string& bam, const std::map<std::string, Template>& templates) {
    // Counts reads, not templates: a pair with both reads flagged adds 2. A group without flagged
    // reads has no entry, so callers must treat a missing key as 0.
    std::map<std::string, int> out;
    for (const std::string& l : testutil::lines(peer("samtools view -f 0x401 -F 0x90c '" + bam + "'", true))) {
        if (l.empty()) continue;
        auto it = templates.find(l.substr(0, l.find('\t')));
        if (it != templates.end()) ++out[it->second.group];
    }
    return out;
}

// Our flags against a peer's: per group of equal ends and UMI the same
// number of duplicates, and a template kept by one side only is tied in
// score with one kept by the other only.
void expectSameGroups(const std::set<std::string>& ours, const std::set<std::string>& theirs,
                      const std::map<std::string, Template>& templates, const std::string& peerName) {
    EXPECT_EQ(ours.size(), theirs.size()) << peerName;
    std::map<std::string, int> perGroup;
    // Multisets, because several templates of a group may have the same score and their number has
    // to match too.
    std::multiset<std::pair<std::string, long>> onlyOurs, onlyTheirs;
    std::string listed;
    int shown = 0;
    for (const auto& kv : templates) {
        const bool a = ours.count(kv.first) != 0, b = theirs.count(kv.first) != 0;
        // Adds 1 for a template flagged by us alone and takes 1 off for one flagged by the peer
        // alone, so a group ends at 0 when both flag the same number. Two templates of score 3000,
        // one flagged here and the other there, pass; with scores 3000 and 2990 the sum is still 0
        // but the multisets below differ.
        perGroup[kv.second.group] += (int)a - (int)b;
        if (a != b && shown++ < 20) listed += std::string(a ? " ours:" : " theirs:") + kv.first + "@" + kv.second.group;
        if (a && !b) onlyOurs.insert({kv.second.group, kv.second.score});
        if (b && !a) onlyTheirs.insert({kv.second.group, kv.second.score});
    }
    int badGroups = 0;
    for (const auto& g : perGroup)
        if (g.second && badGroups++ < 10) ADD_FAILURE() << peerName << " group " << g.first << " differs by " << g.second;
    EXPECT_TRUE(onlyOurs == onlyTheirs) << peerName << ": differences that are not tied swaps:" << listed;
    // Tolerated ties are printed although the test passes, so that a growing number of them can be
    // seen.
    if (!listed.empty()) std::cerr << peerName << ": score ties kept differently:" << listed << "\n";
}

TEST(DedupUmiRun, MarksLikeSamtoolsAndPicard) {
    UmiBam& f = fixture();
    TempDir t("dedupumirun");
    // The peers' runs are made meanwhile.
    std::string sam, pic, samError, picError;
    // The thread writes sam, pic and the two error strings by reference, so the test may not read
    // them before the join.
    std::thread peers([&] {
        // This key is a fixed name with a version, not the fixture's digest, so a change to the
        // fixture's records calls for a new key.
        sam = testutil::peerCache(
            "dedup-umi-v2-samtools-markdup",
            [&](const std::string& d) {
                int st = 0;
                // collate brings the reads of a pair together for fixmate, whose -m adds the mate
                // scores markdup needs; markdup then wants coordinate order again.
                const std::string o = run("cd '" + d + "' && samtools collate -O -u '" + f.bam +
                                              "' | samtools fixmate -m -u - - | samtools sort -u - | samtools markdup "
                                              "--barcode-tag RX - s.bam 2>&1",
                                          &st);
                return st == 0 ? std::string() : "samtools failed: " + o;
            },
            &samError);
        pic = testutil::peerCache(
            "dedup-umi-v2-picard-umiaware",
            [&](const std::string& d) {
                int st = 0;
                // UmiAwareMarkDuplicatesWithMateCigar relies on mate CIGAR tags, which fixmate
                // adds, and on coordinate-sorted input, so both steps come first.
                const std::string o =
                    run("cd '" + d + "' && samtools sort -n -u '" + f.bam + "' | samtools fixmate -u - - | samtools "
                        "sort -o in.bam - && PicardCommandLine UmiAwareMarkDuplicatesWithMateCigar I=in.bam O=p.bam "
                        "M=m.txt UMI_METRICS=u.txt UMI_TAG_NAME=RX MAX_EDIT_DISTANCE_TO_JOIN=0 "
                        "VALIDATION_STRINGENCY=SILENT QUIET=true 2>&1",
                        &st);
                return st == 0 ? std::string() : "picard failed: " + o;
            },
            &picError);
    });
    Join join{peers};
    ASSERT_EQ(driver("-t 3 -i '" + f.bam + "' --algo Dedup --score_info '" + scoreInfo() + "' out.bam", t.path), 0)
        << readFile(t / "driver.err");
    // Dedup was given no --umi_tag, so this message also shows that the tag reached it through the
    // score file.
    EXPECT_NE(readFile(t / "driver.err").find("Dedup is in non-consensus mode with umi_tag"), std::string::npos);
    const std::map<std::string, Template> templates = pairTemplates(f.bam);
    const std::set<std::string> ours = flaggedPairs(t / "out.bam");
    // A floor, so that two nearly empty sets cannot pass as agreement.
    EXPECT_GT(ours.size(), 3000u);

    // From here on the thread's results may be read. The error strings are asserted before their
    // paths are used, as a failed peer leaves no output to compare.
    peers.join();
    ASSERT_EQ(samError, "");
    expectSameGroups(ours, flaggedPairs(sam + "/s.bam"), templates, "samtools");
    ASSERT_EQ(picError, "");
    // picard flags the ends of a group one by one (a template's two reads
    // can go different ways), so its groups are compared by flagged reads.
    const std::map<std::string, int> theirs = flaggedReadsPerGroup(pic + "/p.bam", templates);
    const std::map<std::string, int> mine = flaggedReadsPerGroup(t / "out.bam", templates);
    // Equal sizes together with the loop below, which looks up each of picard's groups in ours,
    // rule out a group flagged by us alone.
    EXPECT_EQ(mine.size(), theirs.size());
    int bad = 0;
    for (const auto& g : theirs) {
        auto it = mine.find(g.first);
        if ((it == mine.end() || it->second != g.second) && bad++ < 10)
            ADD_FAILURE() << "picard flags " << g.second << " reads of group " << g.first << ", we "
                          << (it == mine.end() ? 0 : it->second);
    }
    EXPECT_EQ(bad, 0);
}

// Records without the tags and the flag bit the UMI marking may change.
std::vector<std::string> stripped(const std::string& text) {
    // Reduces SAM text to what marking must leave alone, sorted so that two files compare without
    // regard to record order. Clearing 0x400 turns flag 1187 into 163.
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines(text)) {
        if (l.empty()) continue;
        std::vector<std::string> f = splitTabs(l);
        f[1] = std::to_string(std::stoi(f[1]) & ~0x400);
        std::string line;
        for (size_t i = 0; i < f.size(); ++i) {
            // Tags start at the 12th field; the index test keeps a read name that happens to begin
            // with "MI:" from being dropped.
            if (i >= 11 && (f[i].compare(0, 3, "MI:") == 0 || f[i].compare(0, 3, "XZ:") == 0 ||
                            f[i].compare(0, 3, "RX:") == 0))
                continue;
            line += (i ? "\t" : "") + f[i];
        }
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Finds string tags alone. An absent tag, one of another type and an empty value all give "", so
// callers cannot tell these apart.
std::string tagValue(const std::vector<std::string>& f, const char* tag) {
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, 5, std::string(tag) + ":Z:") == 0) return f[i].substr(5);
    return "";
}

TEST(DedupUmiRun, EveryRecordOnceWithItsGroup) {
    UmiBam& f = fixture();
    TempDir t("dedupumionce");
    ASSERT_EQ(driver("-t 4 -i '" + f.bam + "' --algo Dedup --score_info '" + scoreInfo() + "' out.bam", t.path), 0)
        << readFile(t / "driver.err");
    const std::string text = peer("samtools view '" + (t / "out.bam") + "'");
    // Compared as sorted lists, so a record lost or written twice shows up as well as a changed
    // one.
    EXPECT_TRUE(stripped(text) == stripped(peer("samtools view '" + f.bam + "'")));
    // Per MI: one surviving template whose records carry the group size,
    // which is the number of templates of the group.
    std::map<std::string, std::set<std::string>> names, kept;
    std::map<std::string, std::set<std::string>> sizes;
    size_t withMi = 0, total = 0;
    for (const std::string& l : testutil::lines(text)) {
        if (l.empty()) continue;
        ++total;
        std::vector<std::string> fl = splitTabs(l);
        if (fl[2] == "*") {
            // Takes back the count, so total covers placed records and can be required to equal
            // withMi: each placed record must carry an MI.
            --total;  // unplaced reads take no part in grouping
            continue;
        }
        const std::string mi = tagValue(fl, "MI");
        if (mi.empty()) continue;
        ++withMi;
        names[mi].insert(fl[0]);
        if (std::stoi(fl[1]) & 0x400) {
            EXPECT_EQ(tagValue(fl, "XZ"), "") << l.substr(0, 60);
        } else {
            kept[mi].insert(fl[0]);
            // A surviving record without XZ adds "" to the set, which then fails the size check
            // below.
            sizes[mi].insert(tagValue(fl, "XZ"));
        }
        // The group's UMI is the read's own.
        EXPECT_EQ(mi.compare(0, 11, tagValue(fl, "RX") + "-"), 0) << l.substr(0, 60);
    }
    // Would fail if even one placed record had been left without a group.
    EXPECT_EQ(withMi, total);
    size_t bad = 0;
    for (const auto& kv : names) {
        // A group of three templates must have one unflagged name, and that template's records
        // must all say XZ "3". A second survivor, or two records that disagree on the size, breaks
        // it.
        const bool ok = kept[kv.first].size() == 1 && sizes[kv.first].size() == 1 &&
                        *sizes[kv.first].begin() == std::to_string(kv.second.size());
        if (!ok && ++bad < 5) ADD_FAILURE() << "group " << kv.first << " of " << kv.second.size() << " keeps "
                                             << kept[kv.first].size();
    }
    EXPECT_GT(names.size(), 30000u);
    // The grep removes log lines so that a failure prints just the summary; the verdict is looked
    // up in the text, not taken from the exit status.
    std::string v = run("PicardCommandLine ValidateSamFile I='" + (t / "out.bam") + "' MODE=SUMMARY 2>&1 | grep -v "
                        "'^INFO\\|^WARNING\\|^Dec\\|^\\*\\|^\\['");
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
}

TEST(DedupUmiRun, SameOutputAnyThreadsStepsAndShards) {
    UmiBam& f = fixture();
    TempDir t("dedupumishards");
    const std::string si = " -i '" + f.bam + "' --algo Dedup --score_info '" + scoreInfo() + "' ";
    std::vector<std::string> bodies;
    for (int n : {1, 2, 8}) {
        const std::string o = "t" + std::to_string(n) + ".bam";
        ASSERT_EQ(driver("-t " + std::to_string(n) + si + o, t.path), 0) << readFile(t / "driver.err");
        bodies.push_back(deduptest::bodyAfterHeader(t / o));
    }
    // Keeps the comparisons below from passing on empty or tiny outputs.
    EXPECT_GT(bodies[0].size(), 1000000u);
    EXPECT_TRUE(bodies[0] == bodies[1]);
    EXPECT_TRUE(bodies[0] == bodies[2]);
    // The remaining runs are compared as decoded records, in order, against the two-thread output.
    const std::string want = peer("samtools view '" + (t / "t2.bam") + "'");
    for (const char* tp : {"10000/1000", "1000000/1000"}) {
        ASSERT_EQ(driver("-t 4 --traverse_param " + std::string(tp) + si + "p.bam", t.path), 0);
        EXPECT_TRUE(peer("samtools view '" + (t / "p.bam") + "'") == want) << tp;
    }
    // The four shards follow each other in genome order without gap or overlap: one ends at
    // 1530000 and the next starts at 1530001. NO_COOR puts the unplaced reads into the last, so
    // plain joining gives a whole sorted file. All runs use the same full score file, which lets
    // groups near a cut be decided as in a whole run.
    const char* shards[] = {"chr20_10M:1-1530000", "chr20_10M:1530001-3000000,chr20_34M",
                            "ecoli_MG1655:1-2030000", "ecoli_MG1655:2030001-4639675,NO_COOR"};
    std::string parts;
    for (int i = 0; i < 4; ++i) {
        const std::string o = "d" + std::to_string(i) + ".bam";
        ASSERT_EQ(driver("-t 2 --shard " + std::string(shards[i]) + si + o, t.path), 0) << readFile(t / "driver.err");
        parts += " " + o;
    }
    peer("cd '" + t.path + "' && samtools cat -o joined.bam" + parts + " && echo ok");
    EXPECT_TRUE(peer("samtools view '" + (t / "joined.bam") + "'") == want);
    // --rmdup leaves out exactly the flagged records.
    ASSERT_EQ(driver("-t 4" + si + "--rmdup r.bam", t.path), 0) << readFile(t / "driver.err");
    EXPECT_TRUE(peer("samtools view '" + (t / "r.bam") + "'") == peer("samtools view -F 0x400 '" + (t / "t2.bam") + "'"));
}

// Mate fields broken the ways mate fixing mends: mate-unmapped and
// mate-reverse bits, template lengths, and one read of some pairs made
// unmapped (placed at its mate) while the mate still calls it mapped.
void breakMates(std::vector<std::string>& body) {
    // Records are found by name and changed in place. Walking the map in name order makes the
    // counters below, and so the damage, repeat exactly.
    std::map<std::string, std::vector<size_t>> byName;
    for (size_t i = 0; i < body.size(); ++i) byName[body[i].substr(0, body[i].find('\t'))].push_back(i);
    auto join = [](const std::vector<std::string>& f) {
        std::string l;
        for (size_t i = 0; i < f.size(); ++i) l += (i ? "\t" : "") + f[i];
        return l;
    };
    size_t n = 0, k = 0;
    for (auto& kv : byName) {
        // Names with secondary or supplementary records have more than two lines and are left as
        // they are, as are single reads.
        if (kv.second.size() != 2) continue;
        std::vector<std::string> a = splitTabs(body[kv.second[0]]), b = splitTabs(body[kv.second[1]]);
        if (a[2] == "*") continue;  // unplaced pairs are written as they come
        int fa = std::stoi(a[1]), fb = std::stoi(b[1]);
        // Each 61st placed pair, if both reads are on one reference, has its first listed read
        // unmapped: 0x4 set, proper-pair bit cleared, CIGAR and mapping quality emptied, placed at
        // the mate's position. The mate's flag is left without 0x8, and that is the error to be
        // mended.
        if (++n % 61 == 0 && a[6] == "=") {
            a[1] = std::to_string((fa | 0x4) & ~0x2);
            a[3] = b[3];
            a[4] = "0";
            a[5] = "*";
            a[7] = b[3];
            a[8] = "0";
            b[7] = b[3];
            b[8] = "0";
            // The mate's CIGAR no longer exists, so its MC tag goes too. The index steps back
            // after an erase so that the tag moving into the gap is looked at as well.
            for (size_t i = 11; i < b.size(); ++i)
                if (b[i].compare(0, 3, "MC:") == 0) b.erase(b.begin() + (long)i--);
        } else {
            for (std::vector<std::string>* f : {&a, &b}) {
                int& flag = f == &a ? fa : fb;
                // k counts reads over all pairs, and the steps 7, 5 and 3 share no factor, so the
                // faults occur alone and together: read 15 gets a flipped 0x20 and a wrong length,
                // read 105 all three.
                ++k;
                if (k % 7 == 0 && !(flag & 0x8)) flag |= 0x8;
                // Flipped, not set, so that the bit ends up wrong in both directions.
                if (k % 5 == 0) flag ^= 0x20;
                if (k % 3 == 0) (*f)[8] = "12345";
                (*f)[1] = std::to_string(flag);
            }
        }
        body[kv.second[0]] = join(a);
        body[kv.second[1]] = join(b);
    }
}

TEST(DedupUmiRun, MateFixingMendsUmiOutputLikeThePeers) {
    // The same seed and UMI length as the shared fixture, so the records are equal to it until
    // breakMates changes them.
    UmiBam f("dmg", [](std::mt19937& rng) { return randomUmi(rng, 10); }, 11, breakMates);
    TempDir& t = f.tmp;
    // The peers' outputs are made once per fixture, meanwhile.
    std::string peers, error;
    // Keyed by the digest, so other damage gives other peer outputs. p.bam holds picard's mended
    // mates for the field comparison, and s.bam holds samtools' marking of those same mates.
    std::thread peerRun([&] {
        peers = testutil::peerCache(
            "dedup-umi-fixmate-" + f.digest,
            [&](const std::string& d) {
                int st = 0;
                const std::string o =
                    run("cd '" + d + "' && PicardCommandLine FixMateInformation I='" + f.bam +
                            "' O=p.bam VALIDATION_STRINGENCY=SILENT QUIET=true 2>&1 && samtools collate -O -u p.bam | "
                            "samtools fixmate -m -u - - | samtools sort -u - | samtools markdup --barcode-tag RX - "
                            "s.bam 2>&1",
                        &st);
                return st == 0 ? std::string() : "peers failed: " + o;
            },
            &error);
    });
    Join join{peerRun};
    // Mate fixing is switched on in both passes: this one scores the reads with --fixmate, and the
    // next applies the fixes while it marks.
    ASSERT_EQ(driver("-t 3 -i dmg.bam --algo LocusCollector --umi_tag RX --umi_ecc_dist 0 --fixmate fm.txt.gz",
                     t.path),
              0)
        << readFile(t / "driver.err");
    ASSERT_EQ(driver("-t 3 -i dmg.bam --algo Dedup --fixmate --fixisize --score_info fm.txt.gz fm.bam", t.path), 0)
        << readFile(t / "driver.err");
    // Kept now because the --rmdup run further down overwrites driver.err, and the counters are
    // read from this text.
    const std::string err = readFile(t / "driver.err");
    const std::string ours = peer("samtools view '" + (t / "fm.bam") + "'");
    const std::string input = peer("samtools view '" + f.bam + "'");
    // Every input record once; apart from the group tags and 0x400 only the
    // mate bits and template lengths differ.
    auto bare = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::string l : stripped(text)) {
            std::vector<std::string> fl = splitTabs(l);
            // 0x28 is mate-unmapped and mate-reverse. With these and the template length blanked,
            // any other difference, such as a changed mate position, still fails.
            fl[1] = std::to_string(std::stoi(fl[1]) & ~0x28);
            fl[8] = "0";
            std::string line;
            for (size_t i = 0; i < fl.size(); ++i) line += (i ? "\t" : "") + fl[i];
            out.push_back(line);
        }
        // Sorted again, since changing the flags can change the order of the lines.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_TRUE(bare(ours) == bare(input));
    EXPECT_GT(std::stoi(peer("samtools view -c -f 0x400 '" + (t / "fm.bam") + "'")), 5000);

    // Mate bits and template lengths field by field against picard.
    peerRun.join();
    ASSERT_EQ(error, "");
    auto keyed = [](const std::string& text) {
        // Keyed by name and read number, "name/1" or "name/2", with the flag and the template
        // length as value.
        std::map<std::string, std::pair<int, int>> out;
        for (const std::string& l : testutil::lines(text)) {
            std::vector<std::string> fl = splitTabs(l);
            if (fl.size() < 9) continue;
            const int flag = std::stoi(fl[1]);
            // Secondary and supplementary records would also share a key with the primary read and
            // overwrite it.
            if (flag & 0x900) continue;  // mate fixing leaves these alone
            out[fl[0] + "/" + std::to_string((flag & 0x80) ? 2 : 1)] = {flag, std::stoi(fl[8])};
        }
        return out;
    };
    const auto theirs = keyed(peer("samtools view '" + peers + "/p.bam'"));
    const auto before = keyed(input);
    const auto mine = keyed(ours);
    ASSERT_EQ(mine.size(), theirs.size());
    const deduptest::MateFixCounts n = deduptest::compareMateFixes(mine, theirs, before, 0x2c);
    const int64_t u = n.u, r = n.r, isize = n.isize, tied = n.tied, unmappedMates = n.unmappedMates;
    // These floors show that the damage really reached the output; equality with picard would mean
    // little if hardly anything had been mended.
    EXPECT_GT(unmappedMates, 300);
    EXPECT_GT(u, 1000);
    EXPECT_GT(r, 1000);
    EXPECT_GT(isize, 10000);
    EXPECT_LT(tied, 100);
    // Takes the driver's own error counts from its log, which must equal the numbers found by
    // comparing the records.
    auto counter = [&](const std::string& key) { return deduptest::driverCounter(err, key); };
    EXPECT_EQ(counter("u_errors"), u) << err;
    EXPECT_EQ(counter("r_errors"), r);
    EXPECT_EQ(counter("isize_errors"), isize);

    // The marking equals samtools markdup's on picard's mended mates
    // (samtools fixmate sets a mate-unmapped bit but never clears one).
    expectSameGroups(flaggedPairs(t / "fm.bam"), flaggedPairs(peers + "/s.bam"), pairTemplates(peers + "/s.bam"),
                     "samtools");

    // picard validates meanwhile.
    std::string v;
    // Reads fm.bam while the driver below writes r.bam, so the two do not disturb each other. v
    // belongs to the thread until the join.
    std::thread validate([&] {
        v = run("PicardCommandLine ValidateSamFile I='" + (t / "fm.bam") + "' MODE=SUMMARY 2>&1 | grep -v "
                "'^INFO\\|^WARNING\\|^Dec\\|^\\*\\|^\\['");
    });
    Join validated{validate};
    // --rmdup drops the flagged records and nothing else.
    ASSERT_EQ(driver("-t 4 -i dmg.bam --algo Dedup --fixmate --fixisize --rmdup --score_info fm.txt.gz r.bam", t.path),
              0);
    EXPECT_TRUE(peer("samtools view '" + (t / "r.bam") + "'") ==
                peer("samtools view -F 0x400 '" + (t / "fm.bam") + "'"));
    validate.join();
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
}

TEST(DedupUmiRun, CellBarcodesAndCounts) {
    static const char* cells[] = {"AAAACCCCGGGGTTTT", "ACGTACGTACGTACGT", "TTTTGGGGCCCCAAAA", "GATTACAGATTACAGA",
                                  "CCCCCCCCAAAAAAAA"};
    // The RX value is a 16-base cell barcode followed by 10 random bases, 26 in all, with the five
    // barcodes drawn at random.
    UmiBam f("cell", [](std::mt19937& rng) { return std::string(cells[rng() % 5]) + randomUmi(rng, 10); }, 12);
    TempDir& t = f.tmp;
    ASSERT_EQ(driver("-t 4 -i '" + f.bam + "' --algo LocusCollector --umi_tag RX --umi_ecc_dist 0 s.txt.gz", t.path),
              0)
        << readFile(t / "driver.err");
    // Three of the five barcodes under a leading '#' line, which must not count as a barcode.
    peer("cd '" + t.path + "' && printf '#cells\\nAAAACCCCGGGGTTTT\\nGATTACAGATTACAGA\\nCCCCCCCCAAAAAAAA\\n' | gzip > "
         "super.gz && echo ok");
    struct Case {
        // Goes into the command line just before the output name.
        std::string extra;
        // The barcodes expected in the counts file; without a list these are all five.
        std::set<std::string> counted;
    } cases[] = {
        {"", {cells[0], cells[1], cells[2], cells[3], cells[4]}},
        {"--cell_barcode_superlist super.gz", {cells[0], cells[3], cells[4]}},
    };
    for (const Case& c : cases) {
        // A UMI length of 8 is shorter than the 10 random bases, so the test can tell a cut by the
        // given lengths from one that takes all the rest.
        ASSERT_EQ(driver("-t 4 -i '" + f.bam + "' --algo Dedup --score_info s.txt.gz --cell_barcode_len 16 --umi_len 8 "
                         "--cell_barcode_counts bc.txt " + c.extra + " o.bam",
                         t.path),
                  0)
            << readFile(t / "driver.err");
        std::map<std::string, long> want;
        for (const std::string& l : testutil::lines(peer("samtools view '" + (t / "o.bam") + "'"))) {
            if (l.empty()) continue;
            std::vector<std::string> fl = splitTabs(l);
            if (fl[2] == "*") continue;  // unplaced reads pass through untouched
            const std::string rx = tagValue(fl, "RX");
            // Checked on flagged records too. An RX of ACGTACGTACGTACGT followed by AACCGGTTAC
            // must give UB AACCGGTT.
            ASSERT_EQ(tagValue(fl, "UB"), rx.substr(16, 8)) << l.substr(0, 60);
            // Counts unflagged records, not templates, so a surviving pair with both reads placed
            // adds 2 to its cell.
            if (!(std::stoi(fl[1]) & 0x400) && c.counted.count(rx.substr(0, 16))) ++want[rx.substr(0, 16)];
        }
        std::map<std::string, long> got;
        for (const std::string& l : testutil::lines(readFile(t / "bc.txt"))) {
            if (l.empty()) continue;
            std::vector<std::string> fl = splitTabs(l);
            got[fl[0]] = std::stol(fl[1]);
        }
        // The maps must be equal in their keys too, so a barcode outside the list may not appear
        // in the file even with a count of 0.
        EXPECT_EQ(got, want) << c.extra;
    }
}

TEST(DedupUmiRun, RefusedInputsLeaveNoOutput) {
    auto damageFirstPair = [](const std::string& value) {
        // A read half way through: the run's duplex state is decided by then.
        return [value](std::vector<std::string>& body) {
            // Takes the first paired, mapped, primary read in the second half and changes that one
            // record; its mate keeps the good UMI.
            for (size_t i = body.size() / 2; i < body.size(); ++i) {
                std::string& l = body[i];
                const int flag = std::stoi(splitTabs(l)[1]);
                if ((flag & 0x904) || !(flag & 1)) continue;
                // RX was appended last, so cutting at its final occurrence removes exactly that
                // tag, and value takes its place as a whole SAM field.
                l = l.substr(0, l.rfind("\tRX:")) + "\t" + value;
                return;
            }
        };
    };
    auto plain = [](std::mt19937& rng) { return randomUmi(rng, 8); };
    // Duplex UMIs end in a strand, "-0" or "-1", which makes a value without one, or with "-3",
    // stand out in such a run.
    auto duplex = [](std::mt19937& rng) { return randomUmi(rng, 8) + (rng() % 2 ? "-1" : "-0"); };
    struct Case {
        const char* what;
        UmiBam::MakeUmi make;
        // The whole replacement tag; empty means the BAM is left undamaged and the fault lies in
        // the extra options.
        std::string value;
        std::string extra;
        // Part of the expected error text. The integer case names type C because BAM stores a
        // small value such as 7 as an unsigned byte.
        std::string message;
    } cases[] = {
        {"integer tag", plain, "RX:i:7", "", "Invalid RX tag value (type C) in read"},
        {"empty UMI", plain, "RX:Z:", "", "Invalid RX tag value (empty) in read"},
        {"strand digit 3", duplex, "RX:Z:ACGT-3", "", "Invalid RX tag value ACGT-3 in read"},
        {"no strand suffix", duplex, "RX:Z:A", "", "Invalid RX tag value A in read"},
        {"truncated superlist", plain, "", "--cell_barcode_len 4 --umi_len 4 --cell_barcode_counts bc.txt "
                                           "--cell_barcode_superlist cut.gz",
         "Failed to load barcode superlist file cut.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UmiBam f("bad", c.make, 13, c.value.empty() ? nullptr : std::function<void(std::vector<std::string>&)>(damageFirstPair(c.value)));
        TempDir& t = f.tmp;
        // Random barcodes, so that half of the compressed list is half of it.
        peer("cd '" + t.path + "' && awk 'BEGIN{srand(1); for (i = 0; i < 20000; i++) { s = \"\"; for (j = 0; j < 4; "
             "j++) s = s substr(\"ACGT\", int(rand() * 4) + 1, 1); print s }}' | gzip > whole.gz && head -c "
             "$(( $(stat -c %s whole.gz) / 2 )) whole.gz > cut.gz && echo ok");
        // The first pass has to succeed on the same input, so the refusal checked below belongs to
        // Dedup.
        ASSERT_EQ(driver("-t 4 -i '" + f.bam + "' --algo LocusCollector --umi_tag RX --umi_ecc_dist 0 s.txt.gz",
                         t.path),
                  0)
            << readFile(t / "driver.err");
        EXPECT_NE(driver("-t 4 -i '" + f.bam + "' --algo Dedup --score_info s.txt.gz " + c.extra + " o.bam", t.path), 0);
        const std::string err = readFile(t / "driver.err");
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A refused run may leave neither a partial BAM nor an index that a later step could take
        // for a finished result.
        EXPECT_FALSE(exists(t / "o.bam"));
        EXPECT_FALSE(exists(t / "o.bam.bai"));
    }
}

TEST(DedupUmiRun, ErrorCorrectionRunsAndModelsAreRefused) {
    UmiBam& f = fixture();
    TempDir t("dedupumirefused");
    // The default distance 1 groups by match in both stages.
    ASSERT_EQ(driver("-i '" + f.bam + "' --algo LocusCollector --umi_tag RX s.txt.gz", t.path), 0);
    EXPECT_EQ(driver("-i '" + f.bam + "' --algo Dedup --score_info s.txt.gz o.bam", t.path), 0)
        << readFile(t / "driver.err");
    EXPECT_TRUE(exists(t / "o.bam"));
    // LongReadDedup is run without a score file, so here the tag is named on its own command line.
    EXPECT_EQ(driver("-i '" + f.bam + "' --algo LongReadDedup --umi_tag RX l.bam", t.path), 0)
        << readFile(t / "driver.err");
    EXPECT_TRUE(exists(t / "l.bam"));
    // Model lines load (a damaged one is named) but consensus stays refused.
    peer("cd '" + t.path + "' && (zcat s.txt.gz | sed '1a ##consensus_mod_1=AAAA') | bgzip > m.txt.gz && tabix -p vcf "
         "m.txt.gz && echo ok");
    // The sed command put the model line right after the first line of a good score file, which
    // was then compressed and indexed again, so the added line is the one thing that differs in
    // content.
    EXPECT_NE(driver("-r " + std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz -i '" + f.bam +
                         "' --algo Dedup --score_info m.txt.gz m.bam",
                     t.path),
              0);
    EXPECT_NE(readFile(t / "driver.err").find("Failed to load model file from score-info line consensus_mod_1"),
              std::string::npos)
        << readFile(t / "driver.err");
    EXPECT_FALSE(exists(t / "m.bam"));
}

TEST(DedupUmiRun, SetSwitchesAreLoggedOnce) {
    UmiBam& f = fixture();
    TempDir t("dedupumienv");
    const std::string args = "-t 4 -i '" + f.bam + "' --algo Dedup --score_info '" + scoreInfo() + "' o.bam";
    // The assignments stand before the driver's command, so they do not carry over to the run
    // without them below.
    ASSERT_EQ(driver(args, t.path, "skip_group_index=1 debug_tag_match=yes"), 0) << readFile(t / "driver.err");
    const std::string err = readFile(t / "driver.err");
    for (const char* line : {"UMI INFO :environment switch skip_group_index=1",
                             "UMI INFO :environment switch debug_tag_match=yes"}) {
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        // Searches on from just behind the first hit. If there was none, at + 1 wraps to 0 and
        // this search finds nothing either, so a missing line is reported once and not also as a
        // repeat.
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << line << " logged twice";
    }
    // The same arguments without the switches must log nothing about them, which shows that the
    // lines above came from the environment.
    ASSERT_EQ(driver(args, t.path), 0);
    EXPECT_EQ(readFile(t / "driver.err").find("environment switch"), std::string::npos);
}

} // namespace
