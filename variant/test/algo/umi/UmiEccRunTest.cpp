// Whole driver runs of LocusCollector then Dedup with UMI error correction
// on a fixture built from D1: molecules whose true UMI is carried by three or
// more pairs, single error pairs one substitution away, and single pairs two
// away that must stay apart. Groups, corrections counted, picard's
// UMI-aware marking at distance 1 record by record, the same bytes at any thread count, and
// refused inputs that leave no output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/DedupTestUtil.h"

namespace {

using deduptest::splitTabs;
using testutil::TempDir;
using testutil::exists;
using testutil::peer;
using testutil::readFile;
using testutil::run;

const std::string kD1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";

int driver(const std::string& args, const std::string& dir, const std::string& env = "") {
    int st = 0;
    run("cd '" + dir + "' && " + env + " '" + kDriver + "' " + args + " >driver.out 2>driver.err", &st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int distance(const std::string& a, const std::string& b) {
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i) d += a[i] != b[i];
    return d;
}

// One pair of the fixture: the molecule it comes from (template index and
// A, B or F) and whether its UMI carries an error.
struct EccPairInfo {
    std::string molecule;
    std::string umi;      // as written
    std::string trueUmi;  // of the molecule
    bool error = false;
    int rank = 0;  // 0 is the best score at its position
};

// Molecules on 300 D1 templates spread over the genome. Per template: A with
// 3-5 pairs of its UMI and 0-2 error pairs (one substitution each, at
// distinct positions); half of them B (UMI 3 or more from every other UMI
// there) with 3-4 pairs and 0-1 error pair; a third of them F, one pair two
// substitutions from A. Every error UMI is 2 or more from all UMIs but its
// own; qualities make every pair's score distinct at its position.
struct EccBam {
    TempDir tmp{"umiecc"};
    std::string bam;
    std::map<std::string, EccPairInfo> pairs;  // by read name
    int errors = 0;

    explicit EccBam(const std::string& name, const std::function<void(std::vector<std::string>&)>& damage = nullptr) {
        std::mt19937 rng(67);
        std::string out = peer("samtools view -H '" + kD1 + "'");
        std::map<std::string, std::vector<std::string>> byName;
        std::vector<std::string> order;
        for (const std::string& l : testutil::lines(peer("samtools view -f 0x2 -F 0xd0c '" + kD1 + "'"))) {
            if (l.empty()) continue;
            const std::string n = l.substr(0, l.find('\t'));
            auto& v = byName[n];
            if (v.empty()) order.push_back(n);
            v.push_back(l);
        }
        auto randomUmi = [&] {
            std::string s;
            for (int i = 0; i < 10; ++i) s += "ACGT"[rng() % 4];
            return s;
        };
        auto mutate = [&](std::string u, int pos) {
            char c;
            do c = "ACGT"[rng() % 4];
            while (c == u[(size_t)pos]);
            u[(size_t)pos] = c;
            return u;
        };
        std::vector<std::string> body;
        std::string lastContig;
        long lastPos = -1000000;
        int templates = 0;
        for (const std::string& n : order) {
            const std::vector<std::string>& reads = byName[n];
            if (reads.size() != 2 || templates >= 300) continue;
            std::vector<std::string> f0 = splitTabs(reads[0]), f1 = splitTabs(reads[1]);
            if (f0[2] != f1[2] || std::abs(std::stol(f0[8])) > 1000) continue;
            const long pos = std::min(std::stol(f0[3]), std::stol(f1[3]));
            if (f0[2] == lastContig && pos - lastPos < 5000) continue;
            lastContig = f0[2];
            lastPos = pos;
            const int t = templates++;
            // UMIs of the template until every distance rule holds.
            struct Mol {
                std::string id, umi;
                int copies;
                std::vector<std::string> errs;
            };
            std::vector<Mol> mols;
            for (bool ok = false; !ok;) {
                mols.clear();
                Mol a{"A", randomUmi(), 3 + (int)(rng() % 3), {}};
                std::vector<int> at = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
                std::shuffle(at.begin(), at.end(), rng);
                for (int e = 0, ne = (int)(rng() % 3); e < ne; ++e) a.errs.push_back(mutate(a.umi, at[(size_t)e]));
                mols.push_back(a);
                if (rng() % 2) {
                    Mol b{"B", randomUmi(), 3 + (int)(rng() % 2), {}};
                    if (rng() % 2) b.errs.push_back(mutate(b.umi, (int)(rng() % 10)));
                    mols.push_back(b);
                }
                if (rng() % 3 == 0) {
                    std::shuffle(at.begin(), at.end(), rng);
                    mols.push_back({"F", mutate(mutate(a.umi, at[0]), at[1]), 1, {}});
                }
                ok = true;
                for (size_t i = 0; i < mols.size() && ok; ++i)
                    for (size_t j = i + 1; j < mols.size() && ok; ++j) {
                        const int d = distance(mols[i].umi, mols[j].umi);
                        ok = d >= (mols[j].id == "F" ? 2 : 3);
                        for (const std::string& e : mols[i].errs)
                            ok = ok && distance(e, mols[j].umi) >= 2;
                        for (const std::string& e : mols[j].errs)
                            ok = ok && distance(e, mols[i].umi) >= 2;
                        for (const std::string& e : mols[i].errs)
                            for (const std::string& g : mols[j].errs) ok = ok && distance(e, g) >= 2;
                    }
            }
            std::vector<std::pair<std::string, EccPairInfo>> made;
            for (const Mol& m : mols) {
                for (int k = 0; k < m.copies; ++k)
                    made.push_back({"t" + std::to_string(t) + "_" + m.id + "_c" + std::to_string(k),
                                    {std::to_string(t) + m.id, m.umi, m.umi, false, 0}});
                for (size_t k = 0; k < m.errs.size(); ++k)
                    made.push_back({"t" + std::to_string(t) + "_" + m.id + "_e" + std::to_string(k),
                                    {std::to_string(t) + m.id, m.errs[k], m.umi, true, 0}});
            }
            std::vector<int> ranks(made.size());
            for (size_t k = 0; k < ranks.size(); ++k) ranks[k] = (int)k;
            std::shuffle(ranks.begin(), ranks.end(), rng);
            for (size_t k = 0; k < made.size(); ++k) {
                EccPairInfo& p = made[k].second;
                p.rank = ranks[k];
                errors += p.error;
                pairs[made[k].first] = p;
                for (const std::string& r : reads) {
                    std::vector<std::string> f = splitTabs(r);
                    f[0] = made[k].first;
                    // Quality 40 everywhere but rank + 1 bases of 2.
                    f[10] = std::string(f[9].size(), 'I');
                    for (int q = 0; q <= p.rank && q < (int)f[10].size(); ++q) f[10][(size_t)q] = '#';
                    std::string line;
                    for (size_t i = 0; i < f.size(); ++i) line += (i ? "\t" : "") + f[i];
                    body.push_back(line + "\tRX:Z:" + p.umi);
                }
            }
        }
        if (damage) damage(body);
        for (const std::string& l : body) out += l + "\n";
        testutil::writeFile(tmp / (name + ".sam"), out);
        peer("cd '" + tmp.path + "' && samtools sort -o " + name + ".bam " + name + ".sam 2>&1 && samtools index " +
             name + ".bam && echo ok");
        bam = tmp / (name + ".bam");
    }
};

EccBam& fixture() {
    static EccBam f("ecc");
    return f;
}

// Pass 1 with the given UMI options, once per option text.
std::string scoreInfo(const std::string& umiOptions) {
    static std::map<std::string, std::string> made;
    auto it = made.find(umiOptions);
    if (it != made.end()) return it->second;
    EccBam& f = fixture();
    const std::string name = "s" + std::to_string(made.size()) + ".txt.gz";
    EXPECT_EQ(driver("-t 8 -i '" + f.bam + "' --algo LocusCollector --umi_tag RX " + umiOptions + " " + name,
                     f.tmp.path),
              0)
        << readFile(f.tmp / "driver.err");
    return made[umiOptions] = f.tmp / name;
}

struct Record {
    int flag = 0;
    std::string mi, rx;
    std::string core;  // the eleven columns
};

// Records of mapped primary reads, by name and end (1 or 2).
std::map<std::pair<std::string, int>, Record> records(const std::string& bam) {
    std::map<std::pair<std::string, int>, Record> out;
    for (const std::string& l : testutil::lines(peer("samtools view -F 0x90c '" + bam + "'", true))) {
        if (l.empty()) continue;
        std::vector<std::string> f = splitTabs(l);
        Record r;
        r.flag = std::stoi(f[1]);
        for (size_t i = 0; i < 11; ++i) r.core += f[i] + "\t";
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].compare(0, 5, "MI:Z:") == 0) r.mi = f[i].substr(5);
            if (f[i].compare(0, 5, "RX:Z:") == 0) r.rx = f[i].substr(5);
        }
        out[{f[0], (r.flag & 0x40) ? 1 : 2}] = r;
    }
    return out;
}

int neccLine(const std::string& err, int k) {
    const std::string key = "necc[" + std::to_string(k) + "] = ";
    const size_t at = err.find(key);
    return at == std::string::npos ? 0 : std::stoi(err.substr(at + key.size()));
}

TEST(UmiEccRun, MergesOneMismatchAndCountsCorrections) {
    EccBam& f = fixture();
    TempDir t("umieccgroups");
    ASSERT_EQ(driver("-t 8 -i '" + f.bam + "' --algo Dedup --debug 1 --score_info '" + scoreInfo("") + "' out.bam",
                     t.path, "debug_tag_match=1"),
              0)
        << readFile(t / "driver.err");
    const std::string err = readFile(t / "driver.err");
    const auto recs = records(t / "out.bam");
    ASSERT_EQ(recs.size(), 2 * f.pairs.size());
    ASSERT_GT(f.errors, 100);

    // Per molecule one MI (distinct between molecules), the true UMI on
    // every record, and exactly the best pair unflagged.
    std::map<std::string, std::set<std::string>> miOf;  // molecule -> MIs
    std::map<std::string, std::string> moleculeOf;       // MI -> molecule
    std::map<std::string, int> best;                     // molecule -> best rank
    for (const auto& kv : f.pairs) {
        auto b = best.emplace(kv.second.molecule, kv.second.rank).first;
        b->second = std::min(b->second, kv.second.rank);
    }
    int bad = 0;
    for (const auto& kv : recs) {
        const EccPairInfo& p = f.pairs.at(kv.first.first);
        miOf[p.molecule].insert(kv.second.mi);
        auto m = moleculeOf.emplace(kv.second.mi, p.molecule).first;
        const bool kept = p.rank == best[p.molecule];
        if ((m->second != p.molecule || kv.second.rx != p.trueUmi || kept == ((kv.second.flag & 0x400) != 0)) &&
            bad++ < 10)
            ADD_FAILURE() << kv.first.first << " MI " << kv.second.mi << " RX " << kv.second.rx << " flag "
                          << kv.second.flag << " (molecule " << p.molecule << " of " << m->second << ")";
    }
    for (const auto& kv : miOf)
        if (kv.second.size() != 1 && bad++ < 10) ADD_FAILURE() << "molecule " << kv.first << " in several groups";
    EXPECT_EQ(bad, 0);

    // Both reads of each error pair are counted, at distance 1 only, and
    // each count has its report line.
    EXPECT_EQ(neccLine(err, 1), 2 * f.errors) << err.substr(0, 2000);
    EXPECT_EQ(neccLine(err, 2), 0);
    size_t reports = 0;
    for (const std::string& l : testutil::lines(err)) {
        if (l.find(" tag match ") == std::string::npos) continue;
        ++reports;
        const std::string name = l.substr(0, l.find(' '));
        const EccPairInfo& p = f.pairs.at(name);
        EXPECT_TRUE(p.error) << l;
        EXPECT_NE(l.find(" tag match " + p.umi + " (size 1) --> " + p.trueUmi + " (size "), std::string::npos) << l;
        EXPECT_NE(l.find(" ed 1 out of "), std::string::npos) << l;
    }
    EXPECT_EQ(reports, (size_t)(2 * f.errors));

    // LongReadDedup groups single reads by their ends: per molecule and
    // end one group, the error reads absorbed as singletons.
    ASSERT_EQ(driver("-t 8 -i '" + f.bam + "' --algo LongReadDedup --umi_tag RX long.bam", t.path), 0)
        << readFile(t / "driver.err");
    std::map<std::string, std::set<std::string>> longMi;  // molecule and end -> MIs
    std::map<std::string, std::set<std::string>> longOwners;  // MI -> molecules and ends
    for (const auto& kv : records(t / "long.bam")) {
        const std::string key = f.pairs.at(kv.first.first).molecule + "/" + std::to_string(kv.first.second);
        longMi[key].insert(kv.second.mi);
        longOwners[kv.second.mi].insert(key);
    }
    EXPECT_EQ(longMi.size(), longOwners.size());
    for (const auto& kv : longMi) EXPECT_EQ(kv.second.size(), 1u) << kv.first;

    // Exact grouping: every error pair is a group of its own.
    ASSERT_EQ(driver("-t 8 -i '" + f.bam + "' --algo Dedup --debug 1 --score_info '" +
                         scoreInfo("--umi_ecc_dist 0") + "' exact.bam",
                     t.path),
              0)
        << readFile(t / "driver.err");
    EXPECT_EQ(readFile(t / "driver.err").find("necc["), std::string::npos);
    int separate = 0;
    for (const auto& kv : records(t / "exact.bam")) {
        const EccPairInfo& p = f.pairs.at(kv.first.first);
        if (p.error && !(kv.second.flag & 0x400) && kv.second.rx == p.umi) ++separate;
    }
    EXPECT_EQ(separate, 2 * f.errors);

    // Distance 2 also takes the pairs two away into a molecule.
    ASSERT_EQ(driver("-t 8 -i '" + f.bam + "' --algo Dedup --debug 1 --score_info '" +
                         scoreInfo("--umi_ecc_dist 2") + "' two.bam",
                     t.path),
              0)
        << readFile(t / "driver.err");
    int farPairs = 0, farJoined = 0;
    const auto two = records(t / "two.bam");
    for (const auto& kv : two) {
        const EccPairInfo& p = f.pairs.at(kv.first.first);
        if (p.molecule.back() != 'F') continue;
        ++farPairs;
        for (const auto& o : two)
            if (o.second.mi == kv.second.mi && f.pairs.at(o.first.first).molecule != p.molecule) {
                ++farJoined;
                break;
            }
    }
    EXPECT_GT(farPairs, 20);
    EXPECT_EQ(farJoined, farPairs);
    EXPECT_GE(neccLine(readFile(t / "driver.err"), 2), farPairs);
}

TEST(UmiEccRun, DuplicateFlagsAndGroupsMatchPicard) {
    EccBam& f = fixture();
    TempDir t("umieccpicard");
    ASSERT_EQ(driver("-t 8 -i '" + f.bam + "' --algo Dedup --score_info '" + scoreInfo("") + "' out.bam", t.path), 0)
        << readFile(t / "driver.err");
    // The fixture is made by this test: picard runs on it every time.
    int st = 0;
    const std::string o = run("cd '" + t.path + "' && samtools sort -n -u '" + f.bam +
                                  "' | samtools fixmate -u - - | samtools sort -o in.bam - && PicardCommandLine "
                                  "UmiAwareMarkDuplicatesWithMateCigar I=in.bam O=p.bam M=m.txt UMI_METRICS=u.txt "
                                  "UMI_TAG_NAME=RX MAX_EDIT_DISTANCE_TO_JOIN=1 VALIDATION_STRINGENCY=SILENT "
                                  "QUIET=true 2>&1",
                              &st);
    ASSERT_EQ(st, 0) << o;
    const auto ours = records(t / "out.bam");
    const auto theirs = records(t / "p.bam");
    ASSERT_EQ(ours.size(), theirs.size());
    // Field by field per read: the eleven columns (duplicate flag
    // included) are the same; RX differs exactly on the error pairs, which
    // we rewrite to their group's UMI while picard keeps the read's own; MI
    // is ours only (picard's tool writes no group tag).
    int bad = 0, rewritten = 0;
    for (const auto& kv : ours) {
        auto it = theirs.find(kv.first);
        ASSERT_TRUE(it != theirs.end()) << kv.first.first;
        const EccPairInfo& p = f.pairs.at(kv.first.first);
        rewritten += kv.second.rx != it->second.rx;
        if ((kv.second.core != it->second.core || kv.second.rx != p.trueUmi || it->second.rx != p.umi ||
             kv.second.mi.empty()) &&
            bad++ < 10)
            ADD_FAILURE() << "ours:   " << kv.second.core << " RX " << kv.second.rx << "\npicard: " << it->second.core
                          << " RX " << it->second.rx;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(rewritten, 2 * f.errors);
}

TEST(UmiEccRun, SameBytesAtAnyThreadCountAndStep) {
    EccBam& f = fixture();
    TempDir t("umieccthreads");
    for (const char* options : {"", "--umi_ecc_mode 90 --umi_ecc_lev_dist 1", "--umi_ecc_mode 10"}) {
        SCOPED_TRACE(options);
        const std::string si = " -i '" + f.bam + "' --algo Dedup --score_info '" + scoreInfo(options) + "' ";
        std::string first;
        for (const char* run : {"-t 1", "-t 2", "-t 8", "-t 4 --traverse_param 10000/1000"}) {
            ASSERT_EQ(driver(std::string(run) + si + "o.bam", t.path), 0) << readFile(t / "driver.err");
            const std::string body = deduptest::bodyAfterHeader(t / "o.bam");
            if (first.empty()) {
                first = body;
                EXPECT_GT(first.size(), 100000u);
            } else {
                EXPECT_TRUE(body == first) << run;
            }
        }
    }
}

TEST(UmiEccRun, BadInputsLeaveNoOutput) {
    const std::string long65(65, 'A');
    auto setUmi = [](const std::string& name, const std::string& tag) {
        return [name, tag](std::vector<std::string>& body) {
            for (std::string& l : body)
                if (l.compare(0, name.size() + 1, name + "\t") == 0) l = l.substr(0, l.rfind("\tRX:")) + "\t" + tag;
        };
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>&)> damage;
        std::string pass1, env, message;
    } cases[] = {
        {"65 bases", setUmi("t3_A_c1", "RX:Z:" + long65), "", "",
         "Cannot support barcode length more than 64bp: RX tag value " + long65 + " (65 bases) in read t3_A_c1"},
        {"64 bases are fine", setUmi("t3_A_c1", "RX:Z:" + std::string(64, 'A')), "", "", ""},
        {"k-mer of 32", nullptr, "--umi_ecc_mode 90", "umi_ecc_mm_klen=32",
         "Invalid environment setting umi_ecc_mm_klen=32: must be 1 to 31"},
        {"empty window", nullptr, "--umi_ecc_mode 91", "umi_ecc_mm_w=0",
         "Invalid environment setting umi_ecc_mm_w=0: must be at least 1"},
        {"strand digit 3",
         [](std::vector<std::string>& body) {
             for (std::string& l : body) l += "-3";
         },
         "", "", "Invalid RX tag value "},
        {"number tag", setUmi("t0_A_c0", "RX:i:7"), "", "", "Invalid RX tag value (type "},
        {"distance in the header", nullptr, "--umi_ecc_lev_dist 1500000000", "",
         "Dedup: invalid umi_ecc_lev_dist 1500000000"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EccBam f("bad" + std::to_string(n++), c.damage);
        TempDir& t = f.tmp;
        // The header check of pass 1 is not what this table tests: write
        // the distance into the header by hand.
        const bool headerDist = c.pass1.find("1500000000") != std::string::npos;
        ASSERT_EQ(driver("-t 4 -i '" + f.bam + "' --algo LocusCollector --umi_tag RX " + (headerDist ? "" : c.pass1) +
                             " s.txt.gz",
                         t.path),
                  0)
            << readFile(t / "driver.err");
        if (headerDist)
            peer("cd '" + t.path + "' && (zcat s.txt.gz | sed 's/^##umi_options=.*/##umi_options=umi_ecc_lev_dist=" +
                 "1500000000,umi_tag=RX/') | bgzip > h.txt.gz && mv h.txt.gz s.txt.gz && tabix -f -p vcf s.txt.gz && "
                 "echo ok");
        const int status =
            driver("-t 8 -i '" + f.bam + "' --algo Dedup --score_info s.txt.gz o.bam", t.path, c.env);
        const std::string err = readFile(t / "driver.err");
        if (c.message.empty()) {
            EXPECT_EQ(status, 0) << err;
            continue;
        }
        EXPECT_NE(status, 0) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(exists(t / "o.bam"));
        EXPECT_FALSE(exists(t / "o.bam.bai"));
    }
    // A distance that would wrap is refused by pass 1 before any output.
    TempDir t("umieccbaddist");
    EXPECT_EQ(driver("-i '" + fixture().bam + "' --algo LocusCollector --umi_tag RX --umi_ecc_dist 99999999999 s.txt.gz",
                     t.path),
              1);
    EXPECT_NE(readFile(t / "driver.err").find("LocusCollector: invalid umi_ecc_dist 99999999999"), std::string::npos)
        << readFile(t / "driver.err");
    EXPECT_FALSE(exists(t / "s.txt.gz"));
}

} // namespace
