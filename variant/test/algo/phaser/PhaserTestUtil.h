#ifndef TEST_ALGO_PHASER_PHASERTESTUTIL_H
#define TEST_ALGO_PHASER_PHASERTESTUTIL_H

// Small fixtures of the phasing tests: records parsed from text, indexed
// input VCFs made with the peer tools, and blocks built from a few fields.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhasedOutput.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/VCFCache.h"

namespace phasertest {

using testutil::TempDir;

// D1 and its truth in the shared data.
const std::string kD1Ref = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kD1Bam = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
const std::string kD1Truth = std::string(QUANDREL_SHARED_DATA) + "/D1/truth.vcf.gz";

// A driver command line of the stage over a BAM (D1's by default) against
// the shared reference.
inline std::string phaserArgs(const std::string& driverOptions, const std::string& vcf, const std::string& algoOptions,
                              const std::string& out, const std::string& bam = kD1Bam) {
    return driverOptions + " -r " + kD1Ref + " -i " + bam + " --algo VariantPhaser -v " + vcf + " " + algoOptions +
           " " + out;
}

// One record from its text (columns separated by tabs).
inline std::unique_ptr<VCFCache::Event> event(const std::string& line) {
    std::unique_ptr<VCFCache::Event> ev(new VCFCache::Event);
    EXPECT_GE(ev->parse(line.data(), line.size()), 0) << line;
    return ev;
}

inline std::string vcfHeader(const std::string& extra = "") {
    return "##fileformat=VCFv4.2\n"
           "##contig=<ID=chr1,length=100000>\n"
           "##contig=<ID=chr2,length=50000>\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
           "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n" +
           extra + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
}

// A bgzip-compressed, tabix-indexed VCF of the header and records (lines
// without their line ends; spaces in them become tabs).
inline std::string indexedVcf(const TempDir& dir, const std::string& name, const std::string& header,
                              const std::vector<std::string>& records) {
    std::string text = header;
    for (std::string r : records) {
        for (char& c : r)
            if (c == ' ') c = '\t';
        text += r + "\n";
    }
    const std::string plain = dir / name;
    testutil::writeFile(plain, text);
    int st = 0;
    testutil::run("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz", &st);
    EXPECT_EQ(st, 0) << "bgzip/tabix of " << plain;
    return plain + ".gz";
}

// A block on chr1 with the given variants (position, ref, alts) and
// haplotype alleles.
struct VariantSpec {
    uint32_t pos;
    char ref;
    std::string alts;
    int h0, h1;
    uint8_t tag = 0;
};

inline PHASER::PhaseBlock block(const char* chr, uint32_t s, uint32_t e, const std::vector<VariantSpec>& vs) {
    PHASER::PhaseBlock pb;
    pb.chr = chr;
    pb.s = pb.ext_s = pb.rs = s;
    pb.e = pb.ext_e = pb.re = e;
    pb.haps.resize(2);
    for (const VariantSpec& v : vs) {
        PHASER::SNPEvent ev;
        ev.chr = chr;
        ev.pos = v.pos;
        ev.ref = v.ref;
        ev.alts.assign(v.alts.begin(), v.alts.end());
        pb.variants.push_back(ev);
        pb.variant_tags.push_back(v.tag);
        pb.haps[0].push_back(v.h0);
        pb.haps[1].push_back(v.h1);
    }
    return pb;
}

// The three outputs of the stage in a temporary directory over an input
// made of the given records; out.vcf, ext.vcf and out.bed.
struct Outputs {
    testutil::TempDir dir{"phaserout"};
    std::unique_ptr<VCFCache> parent;
    std::unique_ptr<PHASER::PhasedOutput> out;

    void open(const std::vector<std::string>& records, bool bedTag = false) {
        const std::string in = phasertest::indexedVcf(dir, "in.vcf", phasertest::vcfHeader(), records);
        parent.reset(new VCFCache(in.c_str(), GenomeIndex::Param()));
        VCFHeader h;
        parent->readHeader(h);
        GenomeIndex::Param ip;
        ip.format = "vcf";
        std::unique_ptr<VCFWriter> w(new VCFWriter("VariantPhaser", ip)), e(new VCFWriter("VariantPhaser", ip));
        w->open((dir / "out.vcf").c_str());
        w->writeHeader(&h);
        VCFHeader eh;
        eh.addSample("S1");
        e->open((dir / "ext.vcf").c_str());
        e->writeHeader(&eh);
        FILE* bed = fopen((dir / "out.bed").c_str(), "w");
        out.reset(new PHASER::PhasedOutput("VariantPhaser", std::unique_ptr<VCFCache>(new VCFCache(*parent)), std::move(w),
                                   std::move(e), bed, dir / "out.bed", bedTag));
    }
    // Data lines of an output, spaces for tabs.
    std::vector<std::string> body(const std::string& name) {
        std::vector<std::string> v;
        for (std::string l : testutil::lines(testutil::readFile(dir / name))) {
            if (l.empty() || l[0] == '#') continue;
            for (char& c : l)
                if (c == '\t') c = ' ';
            v.push_back(l);
        }
        return v;
    }
    void finish() {
        out->finish();
        out.reset();
        parent.reset();
    }
};

}  // namespace phasertest

#endif
