// VariantPhaser end to end through the driver on D1 and on small damaged
// inputs: every input record written once and in order, read back by the
// peer tools; the same bytes at any thread count and shard size; failures
// that name the file and leave no output that looks complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/phaser/PhaserTestUtil.h"
#include "base/StringUtil.h"

namespace {

using testutil::exists;
using testutil::lines;
using testutil::peer;
using testutil::readFile;
using testutil::runDriver;
using testutil::TempDir;

using phasertest::phaserArgs;

const std::string& kRef = phasertest::kD1Ref;
const std::string& kBam = phasertest::kD1Bam;
const std::string& kTruth = phasertest::kD1Truth;

// The text of a compressed VCF without this stage's command-line line.
std::string withoutCommandLine(const std::string& path) {
    return peer("bgzip -dc " + path + " | grep -v '^##QuandrelCommandLine.VariantPhaser='");
}

// One record's fields with the sample column's GT alleles sorted and its
// phase bar a slash, and PS dropped: what phasing must leave unchanged.
std::string unphasedForm(const std::string& line) {
    std::vector<std::string> f = split_by_char(line, '\t');
    if (f.size() < 10) return line;
    std::vector<std::string> keys = split_by_char(f[8], ':'), values = split_by_char(f[9], ':');
    std::string fmt, sample;
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        if (keys[i] == "PS") continue;
        std::string v = values[i];
        if (keys[i] == "GT") {
            for (char& c : v)
                if (c == '|') c = '/';
            std::vector<std::string> a = split_by_char(v, '/');
            std::sort(a.begin(), a.end());
            v = a.size() == 2 ? a[0] + "/" + a[1] : v;
        }
        fmt += (fmt.empty() ? "" : ":") + keys[i];
        sample += (sample.empty() ? "" : ":") + v;
    }
    f[8] = fmt;
    f[9] = sample;
    std::string out;
    for (const std::string& x : f) out += (out.empty() ? "" : "\t") + x;
    return out;
}

TEST(VariantPhaserRun, D1TruthWrittenRecordForRecord) {
    TempDir dir("phaserd1");
    const auto r = runDriver(phaserArgs("-t 8", kTruth,
                                        "--out_ext ext.vcf.gz --out_bed b.bed --output_bed_tag 1", "out.vcf.gz"),
                             dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir / "out.vcf.gz";
    // field by field: the input's records, only GT's phase and PS changed;
    // a phased GT always with its PS, an unphased one never
    const std::vector<std::string> want = lines(peer("bcftools view -H " + kTruth)),
                                   got = lines(peer("bcftools view -H " + out));
    ASSERT_EQ(got.size(), 412u);
    ASSERT_EQ(want.size(), got.size());
    size_t phased = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(unphasedForm(got[i]), unphasedForm(want[i])) << got[i];
        const std::vector<std::string> f = split_by_char(got[i], '\t');
        const bool bar = f[9].find('|') != std::string::npos, ps = f[8].find("PS") != std::string::npos;
        EXPECT_EQ(bar, ps) << got[i];
        phased += bar;
    }
    EXPECT_GT(phased, 30u);
    size_t phasedHets = 0;
    for (const std::string& gt : lines(peer("bcftools query -i 'GT~\"|\"' -f '[%GT]\\n' " + out)))
        phasedHets += gt[0] != gt[2];
    int st = 0;
    testutil::run("bgzip -t " + out, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(peer("tabix -l " + out), peer("tabix -l " + kTruth));
    for (const char* region : {"chr20_10M:1500000-1600000", "chr20_10M:1650000-1700000",
                               "ecoli_MG1655:2000001-2100000", "ecoli_MG1655:2150000-2150500", "chr20_34M:1-100"})
        EXPECT_EQ(peer("tabix " + out + " " + region, true), peer("bcftools view -H -r " + std::string(region) + " " + out, true))
            << region;
    const std::string header = peer("bcftools view -h " + out);
    EXPECT_NE(header.find("##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">"),
              std::string::npos);
    EXPECT_NE(header.find("##QuandrelCommandLine.VariantPhaser=<ID=VariantPhaser,Version="), std::string::npos);
    EXPECT_NE(header.find(" --algo VariantPhaser -v " + kTruth + " --out_ext ext.vcf.gz"), std::string::npos);
    // the extension VCF is read by the peer tool and holds the block variants
    EXPECT_GE(lines(peer("bcftools view -H " + dir / "ext.vcf.gz")).size(), phasedHets);
    EXPECT_GT(phasedHets, 30u);
    EXPECT_NE(peer("bcftools view -h " + dir / "ext.vcf.gz").find("\tFORMAT\tD1"), std::string::npos);
    EXPECT_TRUE(exists(dir / "ext.vcf.gz.tbi"));
    EXPECT_TRUE(exists(dir / "b.bed"));
    // the statistic names the output's size
    EXPECT_NE(r.err.find("output file size: " + std::to_string(readFile(out).size())), std::string::npos) << r.err;
}

TEST(VariantPhaserRun, SameBytesAtAnyThreadCountAndShardSize) {
    TempDir dir("phaserdet");
    std::string first, firstBed;
    for (const char* opts : {"-t 1", "-t 2", "-t 8", "-t 8 --traverse_param 100000/1000",
                             "-t 3 --traverse_param 1000000/1000"}) {
        const auto r = runDriver(phaserArgs(opts, kTruth, "--out_bed b.bed --output_bed_tag 1", "out.vcf.gz"),
                                 dir.path);
        ASSERT_EQ(r.status, 0) << opts << "\n" << r.err;
        const std::string text = withoutCommandLine(dir / "out.vcf.gz"), bed = readFile(dir / "b.bed");
        if (first.empty()) {
            first = text;
            firstBed = bed;
            EXPECT_EQ(lines(peer("bgzip -dc " + dir / "out.vcf.gz | grep -v '^#'")).size(), 412u);
            continue;
        }
        EXPECT_EQ(text, first) << opts;
        EXPECT_EQ(bed, firstBed) << opts;
    }
}

// One "Region" trace line: contig, first event, last event + 1, events.
struct RegionLine {
    std::string contig;
    long first, last, events;
    bool operator<(const RegionLine& o) const {
        return contig != o.contig ? contig < o.contig : first < o.first;
    }
    bool operator==(const RegionLine& o) const {
        return contig == o.contig && first == o.first && last == o.last && events == o.events;
    }
};

std::vector<RegionLine> regionLines(const std::string& err) {
    std::vector<RegionLine> out;
    for (const std::string& l : lines(err)) {
        char contig[64];
        long first, last, s, e, bs, be, n, mem;
        if (sscanf(l.c_str(), "Region %63[^:]:%ld-%ld (%ld-%ld), buffer(%ld-%ld), VcfEvts %ld, peakmem=%ld", contig,
                   &first, &last, &s, &e, &bs, &be, &n, &mem) == 9)
            out.push_back({contig, first, last, n});
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(VariantPhaserRun, D1RegionsHoldEveryAcceptedHetOnce) {
    TempDir dir("phaserregions");
    // the records the engine accepts: single-base REF and ALTs, at most two
    // alternates, FILTER PASS or ".", two differing alleles, phased or not
    std::map<std::string, std::vector<long>> hets;
    for (const std::string& l : lines(peer("bcftools query -f '%CHROM\\t%POS0\\t%REF\\t%ALT\\t%FILTER\\t[%GT]\\n' " + kTruth))) {
        std::istringstream ls(l);
        std::string contig, ref, alt, filter, gt;
        long pos;
        ls >> contig >> pos >> ref >> alt >> filter >> gt;
        bool single = ref.size() == 1 && alt.size() % 2 == 1 && alt.size() <= 3;
        for (size_t i = 1; i < alt.size(); i += 2) single = single && alt[i] == ',';
        const bool het = gt.size() == 3 && isdigit(gt[0]) && isdigit(gt[2]) && gt[0] != gt[2];
        if (single && het && (filter == "PASS" || filter == ".")) hets[contig].push_back(pos);
    }
    ASSERT_GT(hets["chr20_10M"].size() + hets["ecoli_MG1655"].size(), 150u);
    std::map<std::string, std::vector<RegionLine>> runs;
    setenv("dbgloc", "#1", 1);
    for (const char* opts : {"-t 1", "-t 8", "-t 8 --traverse_param 100000/1000"}) {
        const auto r = runDriver(phaserArgs(opts, kTruth, "", "out.vcf.gz"), dir.path);
        ASSERT_EQ(r.status, 0) << opts << "\n" << r.err;
        const std::vector<RegionLine> regions = regionLines(r.err);
        runs[opts] = regions;
        // ordered and disjoint, every accepted het in exactly one region
        std::map<std::string, long> events;
        for (size_t i = 0; i < regions.size(); ++i) {
            EXPECT_LT(regions[i].first, regions[i].last) << opts;
            if (i && regions[i].contig == regions[i - 1].contig)
                EXPECT_LE(regions[i - 1].last, regions[i].first) << opts;
            events[regions[i].contig] += regions[i].events;
        }
        for (const auto& c : hets) {
            EXPECT_EQ(events[c.first], long(c.second.size())) << opts << " " << c.first;
            for (long p : c.second) {
                int in = 0;
                for (const RegionLine& g : regions) in += g.contig == c.first && g.first <= p && p < g.last;
                EXPECT_EQ(in, 1) << opts << " " << c.first << ":" << p + 1;
            }
        }
    }
    unsetenv("dbgloc");
    EXPECT_EQ(runs["-t 1"], runs["-t 8"]);
    // 100 kb shards: the same regions but where a region of the whole run
    // crosses a seam; there the small shards' regions tile it
    const std::vector<RegionLine>& whole = runs["-t 1"];
    const std::vector<RegionLine>& small = runs["-t 8 --traverse_param 100000/1000"];
    std::vector<RegionLine> onlyWhole, onlySmall;
    std::set_difference(whole.begin(), whole.end(), small.begin(), small.end(), std::back_inserter(onlyWhole));
    std::set_difference(small.begin(), small.end(), whole.begin(), whole.end(), std::back_inserter(onlySmall));
    long tiled = 0;
    for (const RegionLine& w : onlyWhole) {
        std::cout << "region across a 100 kb seam: " << w.contig << ":" << w.first + 1 << "-" << w.last << " ("
                  << w.events << " events)\n";
        EXPECT_NE(w.first / 100000, (w.last - 1) / 100000) << w.contig << ":" << w.first;
        long inside = 0;
        for (const RegionLine& s : onlySmall)
            if (s.contig == w.contig && s.first >= w.first && s.last <= w.last) inside += s.events;
        EXPECT_EQ(inside, w.events);
        tiled += inside;
    }
    long smallEvents = 0;
    for (const RegionLine& s : onlySmall) smallEvents += s.events;
    EXPECT_EQ(tiled, smallEvents);
}

// A failed run: non-zero exit, the message, and no output left that a
// reader would take for complete.
void expectFailure(const TempDir& dir, const std::string& args, const std::string& message, int status = -2) {
    const auto r = runDriver(args, dir.path);
    if (status == -2)
        EXPECT_NE(r.status, 0) << args;
    else
        EXPECT_EQ(r.status, status) << args << "\n" << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << args << "\n" << r.err;
    EXPECT_FALSE(exists(dir / "out.vcf.gz.tbi")) << args;
    EXPECT_FALSE(exists(dir / "out.vcf.gz")) << args;
    EXPECT_FALSE(exists(dir / "ext.vcf.gz")) << args;
}

TEST(VariantPhaserRun, SetUpFailuresWriteNothing) {
    TempDir dir("phaserbad");
    const std::string outs = "--out_ext ext.vcf.gz";
    expectFailure(dir, phaserArgs("-t 2", kTruth, outs + " --ploidy 0", "out.vcf.gz"), "VariantPhaser: invalid ploidy 0", 1);
    expectFailure(dir, phaserArgs("-t 2", kTruth, outs + " --var_type snv", "out.vcf.gz"),
                  "VariantPhaser: unknown variant type snv", 1);
    expectFailure(dir, phaserArgs("-t 2", kTruth, outs + " --max_region_vars 1", "out.vcf.gz"),
                  "VariantPhaser: invalid max_region_vars 1", 1);
    expectFailure(dir, phaserArgs("-t 2", kTruth, outs + " --call_conf abc", "out.vcf.gz"),
                  "VariantPhaser: invalid call_conf abc", 1);
    const std::string two = phasertest::indexedVcf(
        dir, "two.vcf",
        "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n",
        {"chr20_10M 100 . A C . PASS . GT 0/1 0/1"});
    expectFailure(dir, phaserArgs("-t 2", two, outs, "out.vcf.gz"), "VariantPhaser: only support single sample in vcf",
                  1);
    const std::string other = phasertest::indexedVcf(
        dir, "other.vcf",
        "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=12345>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n",
        {"chr20_10M 100 . A C . PASS . GT 0/1"});
    expectFailure(dir, phaserArgs("-t 2", other, outs, "out.vcf.gz"),
                  "VariantPhaser: contigs in vcf " + other + " are not compatible with the reference", 1);
    expectFailure(dir, phaserArgs("-t 2 --shard chr20_10M", kTruth, outs, "out.vcf.gz"), "VariantPhaser");
    expectFailure(dir, phaserArgs("-t 2", kTruth, outs + " --out_bed " + dir / "no/such/dir/b.bed", "out.vcf.gz"),
                  "VariantPhaser: fail to open out_bed file " + dir / "no/such/dir/b.bed");
}

TEST(VariantPhaserRun, DamagedInputsNameTheFile) {
    TempDir dir("phaserdamaged");
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chr20_10M,length=3000000>\n"
                               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n";
    struct Case {
        std::string record, message;
    } cases[] = {
        {"chr20_10M 1600000 . A C . PASS . GT", "Missing samples in the vcf file."},
        {"chr20_10M 1600000 . A C . PASS . AD 3,4", "Missing valid GT in the vcf file."},
    };
    for (const Case& c : cases) {
        const std::string in = phasertest::indexedVcf(
            dir, "bad.vcf", header, {"chr20_10M 1500000 . A C . PASS . GT 0|1", c.record});
        expectFailure(dir, phaserArgs("-t 4", in, "--out_ext ext.vcf.gz", "out.vcf.gz"), c.message);
        const auto r = runDriver(phaserArgs("-t 4", in, "", "out.vcf.gz"), dir.path);
        EXPECT_NE(r.err.find(in), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("chr20_10M:1600000"), std::string::npos) << r.err;
    }
    // a truncated input: cut inside its last compressed block
    const std::string whole = readFile(kTruth);
    testutil::writeFile(dir / "cut.vcf.gz", whole.substr(0, whole.size() - 200));
    int st = 0;
    testutil::run("cp " + kTruth + ".tbi " + dir / "cut.vcf.gz.tbi", &st);
    ASSERT_EQ(st, 0);
    expectFailure(dir, phaserArgs("-t 4", dir / "cut.vcf.gz", "--out_ext ext.vcf.gz", "out.vcf.gz"),
                  dir / "cut.vcf.gz");
    // a BAM whose data is damaged half way: the walk stops naming it
    std::string bam = readFile(kBam);
    bam.replace(bam.size() / 2, 2000, 2000, ' ');
    testutil::writeFile(dir / "bad.bam", bam);
    testutil::run("cp " + kBam + ".bai " + dir / "bad.bam.bai", &st);
    ASSERT_EQ(st, 0);
    expectFailure(dir, "-t 4 -r " + kRef + " -i " + dir / "bad.bam" + " --algo VariantPhaser -v " + kTruth +
                           " --out_ext ext.vcf.gz out.vcf.gz",
                  "Failed to read " + dir / "bad.bam");
}

}  // namespace
