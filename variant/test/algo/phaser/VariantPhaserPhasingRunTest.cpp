// Phasing end to end through the driver: scored against the true
// haplotypes of the simulated set and of D1 beside samtools phase, the
// invariants of the written blocks, the joins at shard seams, split
// multi-allelic sites, the same bytes at any thread count, and runs that
// fail midway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/phaser/PhaserSimulation.h"
#include "algo/phaser/PhaserTestUtil.h"
#include "base/StringUtil.h"

namespace {

using testutil::exists;
using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::runDriver;
using testutil::TempDir;

using phasertest::kD1Bam;
using phasertest::kD1Ref;
using phasertest::kD1Truth;

const std::string kScore = std::string(QUANDREL_TEST_DATA) + "/../algo/phaser/phase_score.py";

// The figures of the scoring script.
struct Score {
    long pairs = 0, switches = 0, phased = 0, hets = 0, blocks = 0, n50 = 0;
    double rate = 0, share = 0;
    // Holds the script's output after its first line, one line per switch, as D1AgainstItsTruth
    // checks against the count.
    std::vector<std::string> switchLines;
    std::string line;
};

// Runs the script on one result; what is the option that names its format, "vcf" or "samtools". If
// the script prints nothing, the returned score is all zeros, which the callers' assertions on
// hets or pairs then catch.
Score score(const std::string& truth, const std::string& what, const std::string& path, const std::string& name) {
    Score s;
    const std::vector<std::string> out =
        lines(peer("python3 " + kScore + " " + truth + " --" + what + " " + path + " --name " + name));
    if (out.empty()) return s;
    s.line = out[0];
    char n[64];
    // The nine conversions are the name and eight figures, and a line that yields fewer is
    // reported as a failure. The width 63 leaves room for the terminating null in n.
    if (sscanf(out[0].c_str(), "%63s pairs=%ld switches=%ld switch_rate=%lf phased=%ld hets=%ld share=%lf blocks=%ld n50=%ld",
               n, &s.pairs, &s.switches, &s.rate, &s.phased, &s.hets, &s.share, &s.blocks, &s.n50) != 9)
        ADD_FAILURE() << out[0];
    // This is reached only with at least one line of output, so begin() + 1 is a valid start even
    // when no switch line follows.
    s.switchLines.assign(out.begin() + 1, out.end());
    return s;
}

// The input given unphased: '|' as '/', PS dropped.
std::string unphased(const TempDir& dir, const std::string& vcf, const std::string& name) {
    // Taking away both the '|' and the phase sets leaves nothing of the true phase in the input,
    // so a good score can come only from the reads. The sed replaces just the first '|' of a line,
    // which fits a file with one sample.
    const std::string out = dir / name;
    peer("bcftools annotate -x FORMAT/PS " + vcf + " | sed 's/|/\\//' | bgzip > " + out + " && tabix -f -p vcf " + out +
             " && echo ok");
    return out;
}

// samtools phase over a BAM, kept with the BAM's cache entry.
std::string samtoolsPhase(const std::string& key, const std::string& bam) {
    std::string error;
    // The callback fills the directory it is given and reports back as a string, where empty means
    // success. A failure of samtools reaches the test through error, which is checked below.
    const std::string dir = testutil::peerCache(
        key,
        [&](const std::string& d) -> std::string {
            int st = 0;
            testutil::run("samtools phase " + bam + " > " + d + "/phase.txt 2> " + d + "/phase.err", &st);
            return st == 0 ? "" : "samtools phase failed";
        },
        &error);
    EXPECT_EQ(error, "") << dir;
    return dir + "/phase.txt";
}

TEST(VariantPhaserPhasing, SimulatedSetAgainstTruthAndSamtoolsPhase) {
    const std::string sim = phasertest::simulatedSet();
    TempDir dir("phasersim");
    const std::string in = unphased(dir, sim + "/truth.vcf.gz", "in.vcf.gz");
    const auto r = runDriver("-t 8 -r " + sim + "/seg.fa -i " + sim + "/s.bam --algo VariantPhaser -v " + in +
                                 " --out_ext ext.vcf.gz --out_bed b.bed --output_bed_tag 1 out.vcf.gz",
                             dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const Score ours = score(sim + "/truth.vcf.gz", "vcf", dir / "out.vcf.gz", "quandrel");
    // samtools phase reads the same BAM and is scored against the same truth, so its figures give
    // a measure of what these reads allow.
    const Score peerScore = score(sim + "/truth.vcf.gz", "samtools", samtoolsPhase("phased-sim-200k-v2-samtools-phase", sim + "/s.bam"),
                                  "samtools_phase");
    std::cout << ours.line << "\n" << peerScore.line << "\n";
    for (const std::string& l : ours.switchLines) std::cout << "  " << l << "\n";
    // Ties the test to the simulated set it was written for. If the set is made differently, this
    // stops the test before the bounds below are judged on other data.
    ASSERT_EQ(ours.hets, 2869);
    EXPECT_LT(ours.rate, 0.01);
    // On errors the phaser must be at least as good as samtools, while on the share of phased hets
    // and on N50 it may fall up to a tenth behind.
    EXPECT_LE(ours.rate, peerScore.rate);
    EXPECT_GE(ours.share, 0.9 * peerScore.share);
    EXPECT_GE(double(ours.n50), 0.9 * double(peerScore.n50));
    // A low switch rate means little over a few pairs, so most of the 2869 hets have to be in
    // scored pairs.
    EXPECT_GT(ours.pairs, 2500);
}

TEST(VariantPhaserPhasing, D1AgainstItsTruth) {
    TempDir dir("phaserd1score");
    const std::string in = unphased(dir, kD1Truth, "in.vcf.gz");
    const auto r = runDriver(phasertest::phaserArgs("-t 8", in, "", "out.vcf.gz"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const Score ours = score(kD1Truth, "vcf", dir / "out.vcf.gz", "quandrel");
    const Score peerScore = score(kD1Truth, "samtools", samtoolsPhase("D1-samtools-phase", kD1Bam), "samtools_phase");
    std::cout << ours.line << "\n" << peerScore.line << "\n";
    for (const std::string& l : ours.switchLines) std::cout << "  " << l << "\n";
    ASSERT_GT(ours.pairs, 10);
    // Below 50 pairs 2% comes to less than one switch, for example 0.98 at 49, and would forbid
    // even a single one. One is therefore allowed there, and at 50 pairs the two rules meet at
    // exactly 1.
    if (ours.pairs < 50)
        EXPECT_LE(ours.switches, 1);
    else
        EXPECT_LE(double(ours.switches), 0.02 * double(ours.pairs));
    EXPECT_EQ(size_t(ours.switches), ours.switchLines.size());
}

// One record of a phased VCF.
struct Rec {
    std::string chrom;
    long pos = 0;  // 0-based
    std::string gt;
    // The phase set as written in the file, hence one-based, unlike pos. -1 stands for a record
    // without one.
    long ps = -1;
};

std::vector<Rec> records(const std::string& vcf) {
    std::vector<Rec> out;
    // POS0 has bcftools print 0-based positions. The brackets print the value for each sample, so
    // the fields come out right only for a file with one sample.
    for (const std::string& l : lines(peer("bcftools query -f '%CHROM\\t%POS0\\t[%GT]\\t[%PS]\\n' " + vcf, true))) {
        const std::vector<std::string> f = split_by_char(l, '\t');
        Rec r;
        r.chrom = f[0];
        r.pos = std::stol(f[1]);
        r.gt = f[2];
        r.ps = f[3] == "." ? -1 : std::stol(f[3]);
        out.push_back(r);
    }
    return out;
}

// Compares the characters on either side of the separator, which holds while the allele numbers
// have one digit. 0|1 and 1|2 count, while 1|1 and 0/1 do not.
bool phasedHet(const Rec& r) { return r.gt.find('|') != std::string::npos && r.gt[0] != r.gt[2]; }

TEST(VariantPhaserPhasing, BlockInvariantsOnD1AndTheSimulatedSet) {
    const std::string sim = phasertest::simulatedSet();
    TempDir dir("phaserinv");
    const std::string simIn = unphased(dir, sim + "/truth.vcf.gz", "sim.vcf.gz");
    struct Run {
        std::string name, args;
    } runs[] = {
        {"D1", phasertest::phaserArgs("-t 8", kD1Truth, "--out_ext ext.vcf.gz --out_bed b.bed --output_bed_tag 1", "out.vcf.gz")},
        {"sim", "-t 8 -r " + sim + "/seg.fa -i " + sim + "/s.bam --algo VariantPhaser -v " + simIn +
                    " --out_ext ext.vcf.gz --out_bed b.bed --output_bed_tag 1 out.vcf.gz"},
    };
    // The words are optional but their order is fixed: "PHASED,LOWCOV,POOR" matches,
    // "PHASED,POOR,LOWCOV" does not.
    const std::regex words("(PHASED|UNPHASED)(,LOWCOV)?(,PHASEBIAS)?(,POOR)?(,EXT_LOWCOV)?");
    for (const Run& run : runs) {
        // Both runs write the same file names in the same directory, so everything about one run
        // has to be read before the next one starts.
        const auto r = runDriver(run.args, dir.path);
        ASSERT_EQ(r.status, 0) << run.name << "\n" << r.err;
        const std::vector<Rec> out = records(dir / "out.vcf.gz"), ext = records(dir / "ext.vcf.gz");
        // PS is the one-based start of the block: no phased het of a phase
        // set lies before it (homozygous records of the block's range join
        // the set wherever they lie), and the block's first variant is there
        std::map<std::pair<std::string, long>, std::vector<const Rec*>> sets;
        for (const Rec& rec : out) {
            // The separator and the phase set go together in both directions: a '|' without a PS
            // and a PS beside a '/' both fail. This includes homozygous records, which the next
            // line leaves out of the sets.
            EXPECT_EQ(rec.gt.find('|') != std::string::npos, rec.ps >= 0) << run.name << " " << rec.pos;
            if (phasedHet(rec)) sets[{rec.chrom, rec.ps}].push_back(&rec);
        }
        ASSERT_FALSE(sets.empty()) << run.name;
        // the extension: every record in a phase set, '|' exactly on its hets
        std::map<std::pair<std::string, long>, const Rec*> extAt;
        // Stores pointers into ext, which must not be changed while extAt is in use.
        for (const Rec& e : ext) {
            EXPECT_EQ(e.gt.find('|') != std::string::npos, e.gt[0] != e.gt[2]) << run.name << " ext " << e.pos;
            EXPECT_GE(e.ps, 0) << run.name << " ext " << e.pos;
            extAt[{e.chrom, e.pos}] = &e;
        }
        for (const auto& s : sets) {
            for (const Rec* rec : s.second) EXPECT_GE(rec->pos + 1, s.first.second) << run.name << " " << rec->pos;
            // The phase set is one-based and the key 0-based, hence the 1 taken off. The lookup is
            // made in the extension because a block may start at a variant that is not among the
            // input records.
            EXPECT_EQ(extAt.count({s.first.first, s.first.second - 1}), 1u) << run.name << " PS " << s.first.second;
        }
        size_t phased = 0;
        for (const Rec& rec : out) {
            if (!phasedHet(rec)) continue;
            ++phased;
            const auto it = extAt.find({rec.chrom, rec.pos});
            ASSERT_NE(it, extAt.end()) << run.name << " " << rec.chrom << ":" << rec.pos + 1;
            EXPECT_EQ(it->second->ps, rec.ps) << run.name << " " << rec.pos;
        }
        // Without a floor the loops above would also pass on a run that phased next to nothing.
        EXPECT_GT(phased, 30u) << run.name;
        // the BED: sorted, disjoint (bedtools merges nothing that only
        // touches), the words of the tag, and PHASED regions over every
        // phased het
        const std::string bed = dir / "b.bed";
        // The sort is stable, so lines with equal keys keep their order and a file that is already
        // sorted comes back unchanged.
        EXPECT_EQ(peer("cut -f1-3 " + bed + " | sort -k1,1 -k2,2n -s"), peer("cut -f1-3 " + bed));
        // With -d -1 regions are merged only if they share at least one base. An unchanged file
        // therefore means that no two overlap, while neighbours such as [10, 20) and [20, 30) are
        // allowed.
        EXPECT_EQ(peer("bedtools merge -d -1 -i " + bed), peer("cut -f1-3 " + bed)) << run.name;
        std::map<std::string, std::vector<std::pair<long, long>>> phasedRegions;
        for (const std::string& l : lines(readFile(bed))) {
            const std::vector<std::string> f = split_by_char(l, '\t');
            ASSERT_EQ(f.size(), 4u) << l;
            EXPECT_TRUE(std::regex_match(f[3], words)) << l;
            // Comparing from the first character keeps UNPHASED out, and tags with further words
            // after PHASED still count.
            if (f[3].compare(0, 6, "PHASED") == 0) phasedRegions[f[0]].push_back({std::stol(f[1]), std::stol(f[2])});
        }
        for (const Rec& rec : out) {
            if (!phasedHet(rec)) continue;
            bool covered = false;
            // BED regions are 0-based with an exclusive end and so compare directly with pos. A
            // contig without PHASED regions yields an empty list here, and its hets are reported
            // as not covered.
            for (const auto& g : phasedRegions[rec.chrom]) covered = covered || (g.first <= rec.pos && rec.pos < g.second);
            EXPECT_TRUE(covered) << run.name << " " << rec.chrom << ":" << rec.pos + 1;
        }
    }
}

// The phase sets of a run: per set, its phased hets (contig, 0-based).
std::map<std::pair<std::string, long>, std::vector<long>> phaseSets(const std::string& vcf) {
    // Positions are added in file order, so for a sorted VCF the front and back of each list are
    // the ends of the block. compareSeams relies on that.
    std::map<std::pair<std::string, long>, std::vector<long>> out;
    for (const Rec& r : records(vcf))
        if (phasedHet(r)) out[{r.chrom, r.ps}].push_back(r.pos);
    return out;
}

// One run in a shard per contig against one in 50 kb shards: every block
// of the small shards lies inside one block of the whole run, a whole block
// comes in pieces only across seams, and each such seam shows the joiner's
// refusal, |conf0 - conf1| x 10 below call_conf. The regions of small
// shards end at the seams, so their calls may differ at a few hets: at most
// 1% of the phased hets are phased in one run only.
void compareSeams(const std::string& inputs, const std::string& dirName) {
    TempDir dir(dirName);
    const auto whole = runDriver("-t 2 --traverse_param 10000000/1000 " + inputs + " whole.vcf.gz", dir.path);
    ASSERT_EQ(whole.status, 0) << whole.err;
    // This setting makes the driver print the "conf :" lines that are read from its error output
    // below. The child inherits it from this process, so it is removed right after the run and
    // does not reach later ones.
    setenv("dbgloc", "#2", 1);
    const auto small = runDriver("-t 8 --traverse_param 50000/1000 " + inputs + " small.vcf.gz", dir.path);
    unsetenv("dbgloc");
    ASSERT_EQ(small.status, 0);
    const auto w = phaseSets(dir / "whole.vcf.gz"), s = phaseSets(dir / "small.vcf.gz");
    std::vector<std::pair<double, double>> confs;
    for (const std::string& l : lines(small.err)) {
        double a, b;
        // Lines of any other form yield fewer than two numbers and are passed over.
        if (sscanf(l.c_str(), "conf : %lf %lf", &a, &b) == 2) confs.push_back({a, b});
    }
    std::map<std::pair<std::string, long>, const std::vector<long>*> owner;
    // Maps each phased het of the whole run to its block. The pointers stay valid because w is
    // const and lives to the end of the function, and they serve as the block's identity below.
    for (const auto& b : w)
        for (long p : b.second) owner[{b.first.first, p}] = &b.second;
    std::map<const std::vector<long>*, std::vector<const std::vector<long>*>> pieces;
    size_t onlyOne = 0;
    for (const auto& b : s) {
        // The blocks of the whole run that this small block touches. Hets phased only in the small
        // run belong to none and are counted instead.
        std::set<const std::vector<long>*> in;
        for (long p : b.second) {
            const auto it = owner.find({b.first.first, p});
            if (it == owner.end()) {
                std::cout << "phased only in 50 kb shards: " << b.first.first << ":" << p + 1 << "\n";
                ++onlyOne;
                continue;
            }
            in.insert(it->second);
        }
        // All hets of this block are unphased in the whole run. There is nothing to compare it
        // with, and *in.begin() below needs at least one entry.
        if (in.empty()) continue;
        EXPECT_EQ(in.size(), 1u) << "a block of the 50 kb shards across two whole blocks: " << b.first.first << ":"
                                 << b.first.second;
        pieces[*in.begin()].push_back(&b.second);
    }
    size_t seams = 0;
    for (auto& p : pieces) {
        // Phase sets are visited by contig and set number, so the pieces are ordered by their
        // first het before neighbours are paired.
        std::sort(p.second.begin(), p.second.end(),
                  [](const std::vector<long>* a, const std::vector<long>* b) { return a->front() < b->front(); });
        for (size_t i = 0; i + 1 < p.second.size(); ++i) {
            const long left = p.second[i]->back(), right = p.second[i + 1]->front();
            // Dividing by 50000 gives the number of the shard a position lies in. Pieces ending at
            // 49,990 and starting at 50,010 lie in shards 0 and 1 and may be apart; 50,010 and
            // 50,200 are both in shard 1, and a gap there is an error.
            EXPECT_NE(left / 50000, right / 50000) << "blocks apart without a seam between " << left << " and " << right;
            ++seams;
            std::cout << "seam between " << left + 1 << " and " << right + 1 << "\n";
        }
    }
    size_t refused = 0;
    for (const auto& c : confs) {
        const double diff = std::fabs(c.first - c.second) * 10;
        std::cout << "conf : " << c.first << " " << c.second << " |conf0 - conf1| x 10 = " << diff
                  << (30.0 > diff ? " refused" : " joined") << "\n";
        // A refused join has a difference below 30: confidences 2.5 and 0.1 give 24 and are
        // refused, while 4.0 and 0.5 give 35 and are joined.
        refused += 30.0 > diff;
    }
    // There may be more refusals than seams left apart, because a join can also be refused where
    // the whole run has two blocks as well. Fewer would mean that a block was split without the
    // joiner having refused it.
    EXPECT_GE(refused, seams);
    size_t phased = 0;
    std::set<std::pair<std::string, long>> inSmall;
    for (const auto& b : s)
        for (long p : b.second) inSmall.insert({b.first.first, p});
    // The other direction of the count: hets phased in the whole run that the small shards left
    // out. Both directions add to the same onlyOne, so the 1% covers them together.
    for (const auto& o : owner) {
        ++phased;
        if (!inSmall.count(o.first)) {
            std::cout << "phased only in one shard per contig: " << o.first.first << ":" << o.first.second + 1 << "\n";
            ++onlyOne;
        }
    }
    EXPECT_LE(double(onlyOne), 0.01 * double(phased));
    std::cout << w.size() << " blocks in one shard per contig, " << s.size() << " in 50 kb shards, " << seams
              << " seams left apart, " << confs.size() << " joins tried, " << onlyOne << " hets phased only there\n";
}

TEST(VariantPhaserPhasing, SeamsOfSmallShardsJoinWhenTheReadsAgree) {
    compareSeams("-r " + kD1Ref + " -i " + kD1Bam + " --algo VariantPhaser -v " + kD1Truth, "phaserseams");
    const std::string sim = phasertest::simulatedSet();
    // This directory holds the input of the second comparison and so has to live until
    // compareSeams has returned.
    TempDir in("phaserseamsin");
    const std::string vcf = unphased(in, sim + "/truth.vcf.gz", "in.vcf.gz");
    compareSeams("-r " + sim + "/seg.fa -i " + sim + "/s.bam --algo VariantPhaser -v " + vcf, "phaserseamssim");
}

TEST(VariantPhaserPhasing, SplitMultiAllelicSitesAndPhasedInput) {
    TempDir dir("phasermulti");
    // bcftools norm -m- writes the 1|2 sites of the truth as two records
    const std::string split = dir / "split.vcf.gz";
    peer("bcftools norm -m- " + kD1Truth + " -Oz -o " + split + " 2>/dev/null && tabix -p vcf " + split + " && echo ok");
    const std::vector<std::string> in = lines(peer("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + split));
    std::set<std::string> sites;
    size_t twice = 0;
    // Cuts REF and ALT off the line by finding the last two blanks, so "c1 100 A C" becomes "c1
    // 100". insert reports false for a site seen before, and twice counts those.
    for (const std::string& l : in) twice += !sites.insert(l.substr(0, l.rfind(' ', l.rfind(' ') - 1))).second;
    // Makes sure the truth really held sites to split. Otherwise the comparison below would say
    // nothing about two records at one position.
    ASSERT_GE(twice, 4u);
    const auto r = runDriver(phasertest::phaserArgs("-t 8", split, "--out_ext ext.vcf.gz", "out.vcf.gz"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Every input record must come out once and in the same order, including the pairs that share
    // a position.
    EXPECT_EQ(lines(peer("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + dir / "out.vcf.gz")), in);
    // the same phasing from 0|1 as from 0/1
    const std::string slashed = unphased(dir, kD1Truth, "slashed.vcf.gz");
    const auto a = runDriver(phasertest::phaserArgs("-t 8", kD1Truth, "", "a.vcf.gz"), dir.path);
    const auto b = runDriver(phasertest::phaserArgs("-t 8", slashed, "", "b.vcf.gz"), dir.path);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    // Both GT and PS are compared, so input that is already phased must change neither the
    // haplotypes nor the block limits.
    EXPECT_EQ(peer("bcftools query -f '%POS [%GT %PS]\\n' " + dir / "a.vcf.gz"),
              peer("bcftools query -f '%POS [%GT %PS]\\n' " + dir / "b.vcf.gz"));
}

TEST(VariantPhaserPhasing, SameBytesAtAnyThreadCountAndWithDotFiles) {
    TempDir dir("phaserbytes");
    const std::string opts = "--out_ext ext.vcf.gz --out_bed b.bed --output_bed_tag 1";
    // The command line in the header differs between the runs, at least in the thread count, so
    // that line is dropped. The text is compared after decompression.
    auto body = [&](const std::string& f) { return peer("bgzip -dc " + dir / f + " | grep -v '^##QuandrelCommandLine'"); };
    std::string out, ext, bed;
    for (const char* t : {"-t 1", "-t 2", "-t 8"}) {
        const auto r = runDriver(phasertest::phaserArgs(t, kD1Truth, opts, "out.vcf.gz"), dir.path);
        ASSERT_EQ(r.status, 0) << t << "\n" << r.err;
        for (const char* f : {"out.vcf.gz", "ext.vcf.gz"}) {
            int st = 0;
            // Checks the compressed file by itself, then has bcftools read it to the end, then has
            // tabix index it, which would fail on unsorted records.
            testutil::run("bgzip -t " + dir / f + " && bcftools view " + dir / f + " > /dev/null && tabix -f -p vcf " +
                              dir / f,
                          &st);
            EXPECT_EQ(st, 0) << t << " " << f;
        }
        // The first pass, with one thread, supplies the text that all later runs are compared
        // with.
        if (out.empty()) {
            out = body("out.vcf.gz");
            ext = body("ext.vcf.gz");
            bed = readFile(dir / "b.bed");
            continue;
        }
        EXPECT_EQ(body("out.vcf.gz"), out) << t;
        EXPECT_EQ(body("ext.vcf.gz"), ext) << t;
        EXPECT_EQ(readFile(dir / "b.bed"), bed) << t;
    }
    // With this setting the driver writes graphs of its work as dot files. The three comparisons
    // after the run show that writing them does not alter the results.
    setenv("dbgloc", "#4", 1);
    const auto r = runDriver(phasertest::phaserArgs("-t 2", kD1Truth, opts, "out.vcf.gz"), dir.path);
    unsetenv("dbgloc");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(body("out.vcf.gz"), out);
    EXPECT_EQ(body("ext.vcf.gz"), ext);
    EXPECT_EQ(readFile(dir / "b.bed"), bed);
    const std::string dots = peer("cd " + dir.path + " && ls split_A*_init.dot split_A*_prune.dot split_A*_done.dot | wc -l");
    EXPECT_GE(std::stol(dots), 30) << dots;
    const std::vector<std::string> inits = lines(peer("cd " + dir.path + " && ls split_A*_init.dot"));
    ASSERT_FALSE(inits.empty());
    EXPECT_NE(readFile(dir / inits[0]).find("digraph"), std::string::npos);
}

TEST(VariantPhaserPhasing, BlockEmptiedByClampingLeavesWithItsRegions) {
    // Two haplotypes differing at 100 and 120 (read candidates only); the
    // input's one het at 130 shows the reference in every read, so the
    // block of the region ends at 121, before its only input record.
    TempDir dir("phaserclamp");
    std::mt19937 rng(96);
    std::string ref;
    for (int i = 0; i < 1000; ++i) ref += "ACGT"[rng() % 4];
    std::string alt = ref;
    // Each choice gives a letter other than the reference's whatever the random sequence holds
    // there, so the two haplotypes are sure to differ at both places.
    alt[100] = ref[100] == 'A' ? 'C' : 'A';
    alt[120] = ref[120] == 'G' ? 'T' : 'G';
    testutil::writeFile(dir / "ref.fa", ">c1\n" + ref + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g\tSM:s\n";
    for (int i = 0; i < 20; ++i) {
        // The reads start at 50 to 69 and are 150 long, so all twenty cover 100, 120 and 130. Even
        // ones come from ref and odd ones from alt, ten each, which makes 100 and 120 clear hets.
        const int pos = 50 + i;
        const std::string& hap = i % 2 ? alt : ref;
        sam += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t150M\t*\t0\t0\t" +
               hap.substr(size_t(pos), 150) + "\t" + std::string(150, 'I') + "\tRG:Z:g\n";
    }
    testutil::writeFile(dir / "r.sam", sam);
    // The alternate of the record is a letter that no read shows, as both haplotypes have the
    // reference at 130.
    const char other = ref[130] == 'A' ? 'C' : 'A';
    const std::string vcf = phasertest::indexedVcf(
        dir, "in.vcf",
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n",
        {std::string("c1 131 . ") + ref[130] + " " + other + " . PASS . GT 0/1"});
    peer("cd " + dir.path + " && samtools faidx ref.fa && samtools view -b r.sam -o r.bam && samtools index r.bam && echo ok");
    // Makes the driver print its blocks, whose text is searched below. As in the other tests the
    // setting is removed before anything else runs.
    setenv("dbgloc", "#1", 1);
    const auto r = runDriver("-t 1 -r " + dir / "ref.fa" + " -i " + dir / "r.bam" + " --algo VariantPhaser -v " + vcf +
                                 " --out_ext ext.vcf.gz --out_bed b.bed --output_bed_tag 1 out.vcf.gz",
                             dir.path);
    unsetenv("dbgloc");
    ASSERT_EQ(r.status, 0) << r.err;
    // the block clamped to [130, 131) from its own [100, 121)
    EXPECT_NE(r.err.find("PhaseBlock c1:130-121("), std::string::npos) << r.err;
    // The start of 130 now lies behind the end of 121. Such a block has to be dropped as a whole,
    // together with its regions: the record keeps its 0/1, and the extension and the BED stay
    // empty.
    EXPECT_NE(r.err.find("Invalid block\n"), std::string::npos) << r.err;
    EXPECT_EQ(peer("bcftools query -f '%POS [%GT]\\n' " + dir / "out.vcf.gz"), "131 0/1\n");
    EXPECT_EQ(peer("bcftools view -H " + dir / "ext.vcf.gz", true), "");
    EXPECT_EQ(readFile(dir / "b.bed"), "");
}

TEST(VariantPhaserPhasing, FailuresMidRunLeaveNoCompleteOutput) {
    TempDir dir("phaserfail");
    // a BAM cut in the middle, with the index of the whole file
    const std::string cut = dir / "cut.bam";
    const long size = long(readFile(kD1Bam).size());
    // The index still points to data behind the cut, so the run can start normally and fails only
    // when it reads there.
    peer("head -c " + std::to_string(size / 2) + " " + kD1Bam + " > " + cut + " && cp " + kD1Bam + ".bai " + cut +
         ".bai && echo ok");
    const std::string outs = "--out_ext ext.vcf.gz --out_bed b.bed";
    auto r = runDriver(phasertest::phaserArgs("-t 4", kD1Truth, outs, "out.vcf.gz", cut), dir.path);
    EXPECT_NE(r.status, 0);
    // The message has to name the file at fault, not merely report that reading failed.
    EXPECT_NE(r.err.find("cut.bam"), std::string::npos) << r.err;
    // Neither the outputs nor their indexes may be left behind, as a file under its final name
    // could be taken for a finished result. It also means that files found after the next run must
    // come from that run.
    for (const char* f : {"out.vcf.gz.tbi", "out.vcf.gz", "ext.vcf.gz.tbi", "ext.vcf.gz"}) EXPECT_FALSE(exists(dir / f)) << f;
    // ploidy 3 is taken at set-up and ends the run in region phasing
    r = runDriver(phasertest::phaserArgs("-t 4", kD1Truth, outs + " --ploidy 3", "out.vcf.gz"), dir.path);
    EXPECT_NE(r.status, 0);
    // The text shows that the run ended for the intended reason, since a non-zero status alone
    // could come from any error.
    EXPECT_NE(r.err.find("Not support yet!\n"), std::string::npos) << r.err;
    for (const char* f : {"out.vcf.gz.tbi", "out.vcf.gz", "ext.vcf.gz.tbi"}) EXPECT_FALSE(exists(dir / f)) << f;
}

}  // namespace
