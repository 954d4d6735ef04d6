#ifndef TEST_ALGO_ASSEMBLER_D1REGIONSET_H
#define TEST_ALGO_ASSEMBLER_D1REGIONSET_H

// The D1 region set of the assembly tests and benches: a 300-base reference
// window around each D1 truth site and the reads of D1.bam over it (with the
// merged header's read groups, so sequences carry the shared sample-name
// pointer). Free of GoogleTest so bench programs can use it too; a missing
// file or peer tool throws std::runtime_error, which fails the test.

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/ReadSequenceList.h"
#include "readdata/BAMHandle.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadFileHeader.h"

namespace asmtest {

struct D1Region {
    std::string contig;
    Locus site = 0;             // 0-based truth position
    Locus beg = 0, end = 0;     // the window [site - 150, site + 150)
    std::string window;         // its reference bases
    std::string refAllele, altAllele;
    double vaf = 1.0;  // expected allele fraction where the truth set gives one
    std::vector<std::unique_ptr<BAMRead>> reads;  // overlapping the window, position order

    std::string name() const { return contig + ":" + std::to_string(beg + 1) + "-" + std::to_string(end); }
};

class D1RegionSet {
public:
    static constexpr int kHalf = 150;
    // Reads with any of these flags stay out: unmapped, secondary, QC fail,
    // duplicate, supplementary.
    static constexpr uint16_t kExcluded = 0xF04;

    // Every siteStep-th truth site (1: all of them); other data sets name
    // their BAM and truth VCF (relative to data) and whether it has INFO/VAF.
    explicit D1RegionSet(int siteStep = 1, const std::string& data = QUANDREL_SHARED_DATA,
                         const std::string& bamName = "D1/D1.bam", const std::string& truthName = "D1/truth.vcf.gz",
                         bool withVaf = false)
    {
        const std::string bamPath = data + "/" + bamName;
        bam_.reset(BAMHandle::create(bamPath.c_str(), nullptr, 1));
        if (!bam_) throw std::runtime_error("cannot open " + bamPath);
        std::vector<BAMHandle*> inputs{bam_.get()};
        header_.reset(new ReadFileHeader(inputs, nullptr, 0));
        FAHandle fa((data + "/ref/ref.fa.gz").c_str());
        std::unique_ptr<BAMHandle::FetchState> fs(bam_->newFetchState());
        const std::vector<std::string> sites = truthSites(data + "/" + truthName, withVaf);
        for (size_t i = 0; i < sites.size(); i += (size_t)siteStep) {
            std::istringstream in(sites[i]);
            D1Region r;
            long pos = 0;
            in >> r.contig >> pos >> r.refAllele >> r.altAllele;
            if (withVaf) in >> r.vaf;
            r.site = pos - 1;
            r.beg = r.site - kHalf;
            r.end = r.site + kHalf;
            r.window.assign((size_t)(r.end - r.beg), 'N');
            if (fa.fetch(r.contig.c_str(), r.beg, r.end, &r.window[0]) != (int)r.window.size())
                throw std::runtime_error("cannot read the reference window of " + r.name());
            const int tid = header_->getContigIndex(r.contig.c_str());
            if (tid < 0) throw std::runtime_error(bamName + " lacks contig " + r.contig);
            fs->fetch(header_->inputTid(0, tid), (uint32_t)r.beg, (uint32_t)r.end);
            while (bam1_t* b = fs->next()) {
                if (b->core.flag & kExcluded || b->core.n_cigar == 0) continue;
                BAMRead* read = new BAMRead(b, header_->getReadGroup(b, 0), 0);
                r.reads.emplace_back(read);
                // Decoded here, so threads that share the set only read them.
                read->getBases();
            }
            regions.push_back(std::move(r));
        }
        if (regions.empty()) throw std::runtime_error("no truth sites in " + truthName);
    }

    // The clips of a region's reads over its window.
    static std::vector<ReadClip> makeReadClips(const D1Region& r)
    {
        std::vector<ReadClip> clips;
        for (const auto& read : r.reads) {
            ReadClip c;
            if (read->end > r.beg && read->pos < r.end && read->getClip(r.beg, r.end, c)) clips.push_back(c);
        }
        return clips;
    }

    // The window as the reference record, then every clip's usable segments.
    static void fillReadSequenceList(const D1Region& r, GRAPH::ReadSequenceList& list)
    {
        list.addSequence("ref", GRAPH::defaultSampleName, r.window.data(), 0, (int)r.window.size(), 1, true, 0,
                         (int)r.window.size());
        for (const ReadClip& c : makeReadClips(r))
            list.addRead(*c.read, c.soff, c.eoff, c.read->getQuals(), c.soff, c.eoff);
    }

    const ReadFileHeader& header() const { return *header_; }

    std::vector<D1Region> regions;

private:
    static std::vector<std::string> truthSites(const std::string& vcf, bool withVaf)
    {
        const std::string cmd = std::string("bcftools query -f '%CHROM %POS %REF %ALT") +
                                (withVaf ? " %INFO/VAF" : "") + "\\n' '" + vcf + "'";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) throw std::runtime_error("cannot run bcftools");
        std::vector<std::string> out;
        char line[4096];
        while (fgets(line, sizeof line, p)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (!s.empty()) out.push_back(s);
        }
        if (pclose(p) != 0 || out.empty()) throw std::runtime_error("bcftools query failed on " + vcf);
        return out;
    }

    std::unique_ptr<BAMHandle> bam_;
    std::unique_ptr<ReadFileHeader> header_;
};

// The regions of the thread-count comparisons: all of D1's sites, or every
// eighth under a sanitizer, whose instrumented assemblies run ~20x slower; a
// race shows over a few hundred pooled regions as well as over all of them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kThreadCheckStep = 8;
#else
constexpr int kThreadCheckStep = 1;
#endif

inline const D1RegionSet& threadCheckSet()
{
    static const D1RegionSet set(kThreadCheckStep);
    return set;
}

}  // namespace asmtest

#endif
