// --algo Corvane in gvcf mode on the shared D1 data: the output against
// bcftools and tabix, called sites and reference blocks that tile the
// targets and expand to them, GQ bands as
// the haplotype caller gives them, the same records over threads, shard
// sizes and queue lengths, the merge of sharded parts, and refused inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/CallerD1.h"
#include "TestUtil.h"

namespace {

using testutil::peer;
using testutil::run;

using d1scoring::kBed;
using d1scoring::kD1;
using d1scoring::kRef;

using d1scoring::Spans;
using d1scoring::bedSpans;
using d1scoring::covered;

// The GQ band index of every position a record covers (limits as the
// default "1-60,60-99/10,99").
std::map<std::pair<std::string, long>, int> bandsByPosition(const std::string& vcf) {
    // The limits are 1 to 60, then 70, 80, 90 and 99. They are ascending, as upper_bound needs,
    // and must be kept in step with the option's default or both files would be binned by the
    // wrong edges.
    std::vector<long> limits;
    for (long g = 1; g <= 60; ++g) limits.push_back(g);
    for (long g = 70; g <= 90; g += 10) limits.push_back(g);
    limits.push_back(99);
    std::map<std::pair<std::string, long>, int> out;
    for (const std::string& l : testutil::lines(peer("bcftools query -f '%CHROM\\t%POS\\t%END\\t[%GQ]\\n' " + vcf))) {
        std::istringstream f(l);
        std::string c;
        long p, e, gq;
        // A record whose GQ is missing prints "." there, so the extraction fails and its positions
        // stay out of the map. The caller's size checks then show the loss.
        if (!(f >> c >> p >> e >> gq)) continue;
        // The band is the number of limits at or below the GQ, so a limit opens its own band: GQ 0
        // gives 0, 60 and 69 both give 60, 70 gives 61, and 99 gives 64.
        const int band = int(std::upper_bound(limits.begin(), limits.end(), gq) - limits.begin());
        // POS and END are both inclusive. Where records overlap, such as a deletion and what
        // follows inside it, the later record in the file decides the position's band.
        for (long x = p; x <= e; ++x) out[{c, x}] = band;
    }
    return out;
}

// The suite's helpers are static so that the results of the slow whole-data runs can be kept
// between tests. Tests share the files behind base() and whole() and must only read them; a test
// that needs other options makes its own file with callD1(), under a name of its own.
class CorvaneD1 : public d1scoring::DriverSuite<CorvaneD1> {
public:
    static constexpr const char* kDirName = "corvd1";

protected:
    // Driver options go before --algo and stage options after it, hence the two argument strings.
    // A failed run is reported with its stderr, but the path is still returned, since a fatal
    // assertion cannot be used in a function that returns a value.
    static std::string callD1(const std::string& name, const std::string& stageArgs, const std::string& driverArgs,
                              const std::string& algo = "Corvane") {
        const std::string out = dir->file(name);
        std::string err;
        EXPECT_EQ(driver(driverArgs + " -r " + kRef + " -i " + kD1 + " --algo " + algo + " --emit_mode gvcf " +
                             stageArgs + " " + out,
                         &err),
                  0)
            << err;
        return out;
    }
    // The confident regions at 8 threads, made once.
    static const std::string& base() {
        static const std::string path = cachedCall("Corvane", "base.g.vcf.gz", "--emit_mode gvcf",
                                                    "-t 8 --interval " + kBed);
        return path;
    }
    // Every contig whole at 8 threads, made once.
    static const std::string& whole() {
        static const std::string path = cachedCall("Corvane", "whole.g.vcf.gz", "--emit_mode gvcf", "-t 8");
        return path;
    }
};

TEST_F(CorvaneD1, PeersReadItAndBlocksTileTheTargets) {
    const std::string out = base();
    int st = 0;
    // Writing BCF makes bcftools parse and encode every record against the header, so a malformed
    // or undeclared field shows up here. Its stderr is captured for the failure message.
    const std::string viewErr = run("bcftools view " + out + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << viewErr;
    // With "-c e" norm exits with an error at the first REF allele that differs from the
    // reference.
    const std::string normErr = run("bcftools norm -c e -f " + kRef + " " + out + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << normErr;
    // tabix prints the file's own lines while bcftools parses and rewrites them, so equal text
    // checks both the index lookup and the form of the records.
    for (const char* region : {"chr20_10M:1550000-1551000", "ecoli_MG1655:2100000-2100500"})
        EXPECT_EQ(peer(std::string("tabix ") + out + " " + region),
                  peer(std::string("bcftools view -H -r ") + region + " " + out))
            << region;
    std::string fault;
    EXPECT_EQ(covered(out, &fault), bedSpans(kBed));
    EXPECT_EQ(fault, "");
    // Called sites among the blocks, and the blocks expand to every target
    // position.
    EXPECT_GT(std::stoul(peer("bcftools query -f '%ALT\\n' " + out + " | grep -vc '^<NON_REF>$'")), 300u);
    const std::string expanded = dir->file("expanded.vcf");
    // The blocks carry only their first REF base, so the conversion takes the other bases from the
    // reference.
    const std::string convertErr =
        run("bcftools convert --gvcf2vcf -f " + kRef + " " + out + " -o " + expanded + " 2>&1", &st);
    EXPECT_EQ(st, 0) << convertErr;
    // Spans are half-open, so end minus start is the number of bases: 1550000 to 1550100 counts
    // 100.
    long targets = 0;
    for (const auto& c : bedSpans(kBed))
        for (const auto& iv : c.second) targets += iv.second - iv.first;
    // A deletion's record stands for all its positions.
    EXPECT_GE(double(std::stol(peer("bcftools view -H " + expanded + " | wc -l"))), 0.999 * double(targets));
    EXPECT_GT(std::stoul(peer("bcftools view -H " + out + " | wc -l")), 1000u);
    const std::string header = peer("bcftools view -h " + out);
    EXPECT_NE(header.find("##FORMAT=<ID=PID,"), std::string::npos);
    // This header line comes from the "60-99/10" part of the default bands, whose first step runs
    // from 60 to 70.
    EXPECT_NE(header.find("##GVCFBlock60-70="), std::string::npos);
}

TEST_F(CorvaneD1, BlocksCoverWholeContigsWithoutTargets) {
    const std::string out = whole();
    Spans want;
    for (const std::string& l : testutil::lines(peer("bcftools view -h " + out + " | grep '^##contig'"))) {
        const size_t id = l.find("ID="), len = l.find("length=");
        // The name runs from after "ID=" to the next comma, and stol stops at the first character
        // after the digits. A line "##contig=<ID=c,length=500>" therefore wants the single span 0
        // to 500 on c.
        want[l.substr(id + 3, l.find(',', id) - id - 3)].push_back({0, std::stol(l.substr(len + 7))});
    }
    std::string fault;
    EXPECT_EQ(covered(out, &fault), want);
    EXPECT_EQ(fault, "");
}

TEST_F(CorvaneD1, GQBandsFollowTheOptionAndGapsStayInTargets) {
    // Two targets 40 bases apart: nothing is written between them.
    const std::string bed = dir->file("two.bed");
    testutil::writeFile(bed, "chr20_10M\t1550000\t1550100\nchr20_10M\t1550140\t1560000\n");
    // The range 5-45 in steps of 20 gives the limits 5 and 25; its end, 45, is not a limit, so the
    // next band runs from 25 up to 80.
    const std::string out = callD1("bands.g.vcf.gz", "--gq_bands 5-45/20,80", "-t 4 --interval " + bed);
    const std::string header = peer("bcftools view -h " + out + " | grep '^##GVCFBlock'");
    EXPECT_NE(header.find("##GVCFBlock0-5=minGQ=0(inclusive),maxGQ=5(exclusive)"), std::string::npos) << header;
    EXPECT_NE(header.find("##GVCFBlock25-80="), std::string::npos) << header;
    // The last entry is a sentinel above any GQ, so the band search below stops in the open band
    // from 80 up. A GQ of 30 passes 5 and 25 and lands in band 2.
    const long limits[] = {0, 5, 25, 80, 1L << 40};
    std::map<int, int> perBand;
    for (const std::string& l : testutil::lines(peer("bcftools query -f '%POS\\t%END\\t[%GQ]\\n' " + out))) {
        std::istringstream f(l);
        long p, e, g;
        ASSERT_TRUE(bool(f >> p >> e >> g)) << l;
        int band = 0;
        while (g >= limits[band + 1]) ++band;
        ++perBand[band];
    }
    // Only bands that got a record have an entry, so three of the four possible bands must occur
    // in the data.
    EXPECT_GE(perBand.size(), 3u);
    std::string fault;
    EXPECT_EQ(covered(out, &fault), bedSpans(bed));
    EXPECT_EQ(fault, "");
}

TEST_F(CorvaneD1, SameRecordsOverThreadsShardsAndQueues) {
    const std::string want = d1scoring::vcfBody(base());
    for (const d1scoring::RunShape& r : d1scoring::sameOutputRuns()) {
        const std::string out = callD1(std::string(r.name) + ".g.vcf.gz", r.stage, r.driver + " --interval " + kBed);
        // The bodies are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them in
        // full on a mismatch.
        EXPECT_TRUE(d1scoring::vcfBody(out) == want) << r.name;
    }
}

TEST_F(CorvaneD1, MergeOfShardedPartsEqualsADirectRun) {
    const std::string& direct = whole();
    // The two parts meet between 1600000 and 1600001, with no gap or overlap. The cut lies inside
    // a contig on purpose: the merged body can equal the direct run's only if the join leaves no
    // trace, such as a block split in two.
    const std::string pa = callD1("part_a.g.vcf.gz", "", "-t 4 --shard chr20_10M:1-1600000");
    const std::string pb = callD1("part_b.g.vcf.gz", "",
                                  "-t 4 --shard chr20_10M:1600001-3000000 --shard chr20_34M --shard ecoli_MG1655");
    const std::string merged = dir->file("merged.g.vcf.gz");
    std::string err;
    // The merged file's name comes first after --merge, then the parts in genome order.
    ASSERT_EQ(driver("--algo Corvane --emit_mode gvcf --merge " + merged + " " + pa + " " + pb, &err), 0) << err;
    EXPECT_TRUE(d1scoring::vcfBody(merged) == d1scoring::vcfBody(direct));
}

TEST_F(CorvaneD1, ReferenceConfidenceIsTheHaplotypeCallers) {
    // The same pileup, tables and blocks: with the same clipping and no
    // assembly in either, the target positions fall in the same GQ bands;
    // only the region cuts differ.
    const std::string ours =
        callD1("shared_c.g.vcf.gz", "--assemble_mode 5 --trim_adaptor 1", "-t 8 --interval " + kBed);
    const std::string theirs =
        callD1("shared_h.g.vcf.gz", "--assemble_mode 5", "-t 8 --interval " + kBed, "Haplotyper");
    const auto a = bandsByPosition(ours), b = bandsByPosition(theirs);
    long targets = 0;
    for (const auto& s : bedSpans(kBed))
        for (const auto& iv : s.second) targets += iv.second - iv.first;
    // The map holds a position once however many records cover it, so overlaps cannot make up for
    // target positions without a GQ.
    EXPECT_EQ(long(a.size()), targets);
    EXPECT_EQ(long(b.size()), targets);
    long same = 0;
    for (const auto& e : b) {
        auto it = a.find(e.first);
        // A position missing from our map counts as a difference. With 100000 target bases, up to
        // 100 may differ.
        same += it != a.end() && it->second == e.second;
    }
    EXPECT_GE(double(same), 0.999 * double(targets)) << same << " of " << targets;
}

TEST_F(CorvaneD1, AssemblyHistogramsSameOverThreadsQueuesAndDebugLoci) {
    const std::string bed = dir->file("hist.bed");
    testutil::writeFile(bed, "chr20_10M\t1540000\t1600000\necoli_MG1655\t2100000\t2130000\n");
    // The command is built by hand because the histograms go to stdout, which run() returns, and
    // because one run needs an environment variable set in front of the program.
    const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";
    std::string want, wantVcf;
    for (const char* args : {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 8 @--assemble_qlen 0",
                             "dbgloc=chr20_10M:1550001-1550200 -t 4"}) {
        // Each entry packs up to three parts. Text after "@" goes to the stage: "-t 8
        // @--assemble_qlen 0" splits into "-t 8 " and "--assemble_qlen 0". A leading "dbgloc="
        // word becomes a shell assignment that holds for that one command, leaving "-t 4" for the
        // driver.
        std::string driverArgs = args, stageArgs, env;
        const size_t at = driverArgs.find('@');
        if (at != std::string::npos) {
            stageArgs = driverArgs.substr(at + 1);
            driverArgs.resize(at);
        }
        if (driverArgs.compare(0, 7, "dbgloc=") == 0) {
            env = driverArgs.substr(0, driverArgs.find(' ')) + " ";
            driverArgs = driverArgs.substr(driverArgs.find(' ') + 1);
        }
        int st = 0;
        // Every run overwrites this file, so its body has to be read before the next pass.
        const std::string vcf = dir->file("hist.g.vcf.gz");
        const std::string out = run(env + kDriver + " " + driverArgs + " --interval " + bed + " -r " + kRef + " -i " +
                                        kD1 + " --algo Corvane --emit_mode gvcf --output_assemble_metric " +
                                        stageArgs + " " + vcf + " 2>/dev/null",
                                    &st);
        ASSERT_EQ(st, 0) << args;
        ASSERT_NE(out.find("hist_org_hcnt : \n"), std::string::npos) << out;
        const std::string body = d1scoring::vcfBody(vcf);
        // The single-thread run comes first and sets what the others must match. Its output is not
        // empty, as the header was just asserted, so this branch is taken once.
        if (want.empty()) {
            want = out;
            wantVcf = body;
            // Regions were assembled: some count beyond the empty bin.
            const std::string bins = out.substr(out.find('\n') + 1);
            EXPECT_NE(bins.substr(0, bins.find('\n')).find_first_not_of("0\t"), std::string::npos) << out;
        }
        EXPECT_EQ(out, want) << args;
        EXPECT_TRUE(body == wantVcf) << args;
    }
}

TEST_F(CorvaneD1, RefusedRunsLeaveNoOutput) {
    const std::string cut = dir->file("cut.bam");
    // The BAM is cut but its index is copied whole, so the run finds an index and the damage lies
    // in the data alone.
    run("head -c 3000000 " + kD1 + " > " + cut + " && cp " + kD1 + ".bai " + cut + ".bai");
    const std::string given = dir->file("other.vcf.gz");
    // The length 999 is what clashes with the reference, where this contig is far longer. The file
    // is bgzipped and indexed so that nothing else about it is a reason to refuse it.
    run("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr20_10M,length=999>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\t"
        "FILTER\\tINFO\\nchr20_10M\\t5\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + given + " && tabix -p vcf " + given);
    const std::string out = dir->file("refused.g.vcf.gz"), hbam = dir->file("refused.bam");
    const std::string in = " -r " + kRef + " -i " + kD1 + " --algo Corvane ";
    // Each case pairs arguments with a piece of the expected message, so a run refused for another
    // reason fails the test. The contig case leaves out gvcf mode, since a given VCF is refused
    // there with a message of its own.
    const struct {
        const char* name;
        std::string args;
        std::string message;
    } cases[] = {
        {"cut BAM", "-t 2 -r " + kRef + " -i " + cut + " --algo Corvane --emit_mode gvcf --bam_output " + hbam + " " + out,
         "cut.bam"},
        {"given contigs", in + "--given " + given + " " + out,
         "Corvane: contigs in vcf " + given + " are not compatible with the reference"},
        {"given in gvcf", in + "--emit_mode gvcf --given " + given + " " + out,
         "Corvane: cannot specify a given vcf in gvcf emit mode"},
        {"model", in + "--model /nonexistent/m.model " + out, "Corvane: --model is not available yet"},
        {"apply", in + "--apply " + dir->file("scored.vcf.gz") + " " + out, "Corvane: cannot apply with a model"},
        {"kmer list", in + "--kmer_sizes 10x " + out, "Corvane: kmer size list 10x"},
        {"phasing", in + "--ploidy 1 --phasing 1 " + out, "Corvane: phasing is only support for diploid samples"},
        {"pcr model", in + "--pcr_indel_model /nonexistent/pcr " + out,
         "Corvane: invalid PCR indel model /nonexistent/pcr"},
        {"region size", in + "--max_region_size 0 " + out, "Corvane: invalid max_region_size 0"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(driver(c.args, &err), 1) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // All cases share these output names, and each path is checked after every case, even
        // where the arguments do not name it. A file left behind by one case is therefore reported
        // by the later ones too; the first failing name is the one to look at.
        EXPECT_FALSE(testutil::exists(out + ".tbi")) << c.name;
        EXPECT_FALSE(testutil::exists(out)) << c.name;
        EXPECT_FALSE(testutil::exists(dir->file("scored.vcf.gz"))) << c.name;
        EXPECT_FALSE(testutil::exists(hbam)) << c.name;
        EXPECT_FALSE(testutil::exists(hbam + ".bai")) << c.name;
    }
}

}  // namespace
