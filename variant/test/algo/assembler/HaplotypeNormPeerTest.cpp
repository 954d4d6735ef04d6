// Indels placed through a haplotype (window carrying the indel at its
// rightmost equivalent position, alignHaplotypeToRef, getEvents) against
// bcftools norm on the same records: same position and alleles.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"

namespace {
// Checks indel placement against bcftools by sending the same shifted indels down two paths.
// Simple truth indels are read with a reference window around each, and every one is moved as far
// right as its window allows. The moved indel is written to a VCF for bcftools norm and also built
// into a haplotype that is aligned and turned into an event. The record's index travels in the ID
// column, which ties each normalised line back to the event computed for it.
struct Indel {
    std::string chrom, ref, alt;
    long pos = 0;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) v.push_back(l);
    return v;
}
}  // namespace

TEST(HaplotypeNormPeer, TruthIndelsLeftAlignLikeBcftoolsNorm)
{
    const std::string data = QUANDREL_SHARED_DATA;
    const std::string fasta = data + "/ref/ref.fa.gz";
    int status = 0;
    const std::string records = testutil::run(
        "bcftools view -H -v indels -m2 -M2 " + data + "/D1/truth.vcf.gz | cut -f1,2,4,5", &status);
    ASSERT_EQ(status, 0) << "bcftools failed";
    std::vector<Indel> truth;
    for (const std::string& l : lines(records)) {
        std::istringstream f(l);
        Indel d;
        f >> d.chrom >> d.pos >> d.ref >> d.alt;
        // Keeps pure insertions and deletions behind one shared anchor base; the shifting below
        // relies on that form and would be wrong for records where both alleles are longer.
        if (d.ref[0] == d.alt[0] && (d.ref.size() == 1 || d.alt.size() == 1)) truth.push_back(d);
    }
    // Keeps the test from passing on a nearly empty truth set.
    ASSERT_GE(truth.size(), 40u);

    // A reference window of 300 bases each side around every indel.
    const long flank = 300;
    std::string regions;
    std::vector<long> windowStart;
    for (const Indel& d : truth) {
        // samtools regions are 1-based and inclusive while windowStart is 0-based. Position 1000
        // gives region 700-1300 and window start 699; near a contig's start the region is clamped
        // to 1.
        const long s = std::max(1L, d.pos - flank);
        windowStart.push_back(s - 1);
        regions += " " + d.chrom + ":" + std::to_string(s) + "-" + std::to_string(d.pos + flank);
    }
    const std::vector<std::string> fa = lines(testutil::run("samtools faidx " + fasta + regions, &status));
    ASSERT_EQ(status, 0) << "samtools faidx failed";
    std::vector<std::string> windows;
    // samtools prints a header per region and wraps the sequence, so a header opens a window and
    // the following lines extend it.
    for (const std::string& l : fa) {
        if (l[0] == '>')
            windows.emplace_back();
        else
            windows.back() += l;
    }
    ASSERT_EQ(windows.size(), truth.size());

    testutil::TempDir dir("normpeer");
    std::string vcf = "##fileformat=VCFv4.2\n";
    for (const std::string& l : lines(testutil::run("cut -f1,2 " + fasta + ".fai")))
        vcf += "##contig=<ID=" + l.substr(0, l.find('\t')) + ",length=" + l.substr(l.find('\t') + 1) + ">\n";
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::vector<Indel> ours(truth.size());
    for (size_t k = 0; k < truth.size(); ++k) {
        const Indel& d = truth[k];
        const std::string& w = windows[k];
        const long ws = windowStart[k];
        // Move the indel to its rightmost equivalent place in the window.
        long s = d.pos - ws;
        std::string hap = w;
        Indel right{d.chrom, "", "", 0};
        if (d.ref.size() > 1) {
            // A deletion can slide one base right while the base after it equals its first base.
            // In GCAAAT, deleting the A at index 2 slides to index 4, where the next base T stops
            // it.
            const long len = (long)d.ref.size() - 1;
            while (s + len < (long)w.size() && w[s + len] == w[s]) ++s;
            right.ref = w.substr(s - 1, len + 1);
            right.alt = w.substr(s - 1, 1);
            hap.erase(s, len);
        } else {
            // An insertion slides by rotation: its first base moves to its end when it equals the
            // next window base. CA inserted before CAT becomes AC, then CA again, and stops at T
            // two bases further on.
            std::string ins = d.alt.substr(1);
            while (s < (long)w.size() && w[s] == ins[0]) ins = ins.substr(1) + w[s++];
            right.ref = w.substr(s - 1, 1);
            right.alt = right.ref + ins;
            hap.insert(s, ins);
        }
        // The anchor is at 0-based index s-1, so its 1-based position is ws+s.
        right.pos = ws + s;
        vcf += d.chrom + "\t" + std::to_string(right.pos) + "\t" + std::to_string(k) + "\t" + right.ref + "\t" +
               right.alt + "\t.\t.\t.\n";

        // Our path: the haplotype carrying it, placed on the window.
        Cigar cigar;
        ASSERT_TRUE(alignHaplotypeToRef(w.data(), w.size(), hap.data(), hap.size(), cigar)) << k;
        Haplotype refHap(w.data(), w.size(), GenomeLoc(d.chrom.c_str(), (int)ws, (int)(ws + w.size())), true);
        // Shares the reference window's location even though its length differs, since events are
        // reported in reference coordinates.
        Haplotype altHap(hap.data(), hap.size(), GenomeLoc(d.chrom.c_str(), (int)ws, (int)(ws + w.size())));
        altHap.cigar = cigar;
        std::vector<Event> events;
        altHap.getEvents(refHap, events, 0);
        // The haplotype differs by one indel, so a second event would mean the alignment explained
        // it in another way.
        ASSERT_EQ(events.size(), 1u) << k << " " << formatCigar(cigar);
        const Event& e = events[0];
        Indel& o = ours[k];
        o.chrom = d.chrom;
        // Event positions are 0-based and start at the anchor; VCF positions are 1-based.
        o.pos = e.loc.start + 1;
        if (e.type == Event::DELETION) {
            // A deletion event spans the anchor and the deleted bases, which is exactly the VCF
            // REF; its allele is the anchor alone.
            o.ref = w.substr(e.loc.start - ws, e.loc.stop - e.loc.start);
            o.alt = e.allele();
        } else {
            ASSERT_EQ(e.type, Event::INSERTION);
            o.ref = w.substr(e.loc.start - ws, 1);
            o.alt = e.allele();
        }
    }
    testutil::writeFile(dir.path + "/right.vcf", vcf);
    const std::string normed =
        testutil::run("bcftools norm -f " + fasta + " " + dir.path + "/right.vcf 2>/dev/null | grep -v '^#'", &status);
    ASSERT_EQ(status, 0) << "bcftools norm failed";
    size_t compared = 0;
    for (const std::string& l : lines(normed)) {
        std::istringstream f(l);
        Indel n;
        size_t id;
        f >> n.chrom >> n.pos >> id >> n.ref >> n.alt;
        ASSERT_LT(id, ours.size());
        // Looked up by ID, so the order of bcftools' output does not matter.
        const Indel& o = ours[id];
        EXPECT_EQ(o.chrom, n.chrom) << id;
        EXPECT_EQ(o.pos, n.pos) << id << " " << o.ref << ">" << o.alt;
        EXPECT_EQ(o.ref, n.ref) << id;
        EXPECT_EQ(o.alt, n.alt) << id;
        ++compared;
    }
    // Catches records missing from the normalised output, which the loop alone would pass over.
    EXPECT_EQ(compared, truth.size());
}
