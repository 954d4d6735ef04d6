#ifndef TEST_ALGO_ASSEMBLER_REGIONASSEMBLY_H
#define TEST_ALGO_ASSEMBLER_REGIONASSEMBLY_H

// One truth-set region assembled as the haplotype caller sets the assemblers
// up, as text that tests and benches compare. Free of GoogleTest.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "D1RegionSet.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"

namespace asmtest {

struct HapText {
    std::string bases, cigar;
    // The reference span the haplotype is placed on.
    int64_t start = 0, stop = 0;
    bool operator==(const HapText& o) const
    {
        return bases == o.bases && cigar == o.cigar && start == o.start && stop == o.stop;
    }
};

// Germline multi-k settings: smallest k 10, prune factor 2, depth mode, the
// pruning model of ploidy 2 at base quality 30 and read length 80.
struct MultiKmerSettings {
    int maxHapCnt = 16;
    int maxNonPathVertexNum = 500;
    int estimateMode = 0;
    bool coalignHap = false;
    double af = 0.25;
};

inline std::vector<HapText> hapTexts(const AssemblyResultSet& result)
{
    std::vector<HapText> out;
    for (const auto& h : result.getHaplotypeList())
        out.push_back(HapText{std::string(h->bases, h->len), formatCigar(h->cigar), (int64_t)h->loc.start,
                              (int64_t)h->loc.stop});
    return out;
}

inline std::vector<HapText> assembleMultiKmer(const D1Region& r, const MultiKmerSettings& s = MultiKmerSettings())
{
    std::vector<ReadClip> clips = D1RegionSet::makeReadClips(r);
    std::sort(clips.begin(), clips.end(), clipLess);
    MultiKmerAssembler a;
    a.minBaseQuality = 10;
    a.minKmerSize = 10;
    a.pruneFactor = 2;
    a.maxHapCnt = s.maxHapCnt;
    a.maxNonPathVertexNum = s.maxNonPathVertexNum;
    a.estimateMode = s.estimateMode;
    a.coalignHap = s.coalignHap;
    MultiKmerAssembler::PruneParam p;
    MultiKmerAssembler::PruneParam::estimate(10, 2, p, 30, s.af, 1e-9, 80);
    a.setPruneParam(p, std::min((int)clips.size(), 1000), -1);
    Haplotype ref(r.window.data(), r.window.size(), GenomeLoc(r.contig.c_str(), r.beg, r.end), true);
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(clips, ref, {}, nullptr, 10));
    AssemblyResultSet result;
    a.runLocalAssembly(list.get(), ref, result);
    return hapTexts(result);
}

// The read-threading assembler with k 10 and 25, prune factor 2, clips in
// clip order; what read makes of the result.
template <class Read>
auto assembleReadThreadingWith(const D1Region& r, Read read)
{
    std::vector<ReadClip> clips = D1RegionSet::makeReadClips(r);
    std::sort(clips.begin(), clips.end(), clipLess);
    std::vector<int> kmers = {10, 25};
    HCLocalAssembler a;
    a.minBaseQuality = 10;
    a.kmerSizes = &kmers;
    Haplotype ref(r.window.data(), r.window.size(), GenomeLoc(r.contig.c_str(), r.beg, r.end), true);
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(clips, ref, {}, nullptr, 10));
    a.pruneFactor = 2;
    AssemblyResultSet result;
    a.runLocalAssembly(list.get(), ref, result);
    return read(result);
}

inline std::vector<HapText> assembleReadThreading(const D1Region& r) { return assembleReadThreadingWith(r, hapTexts); }

// f over every region on threads workers, each region by one of them.
template <class F>
auto assembleAll(const D1RegionSet& set, int threads, F f)
{
    std::vector<std::invoke_result_t<F&, const D1Region&>> out(set.regions.size());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t]() {
            for (size_t i = (size_t)t; i < set.regions.size(); i += (size_t)threads) out[i] = f(set.regions[i]);
        });
    for (std::thread& th : pool) th.join();
    return out;
}

// Does some candidate (not the reference, index 0) carry alt at the site
// with 10 reference bases on each side?
inline bool carriesAllele(const D1Region& r, const std::string& alt, const std::vector<HapText>& haps)
{
    const size_t at = (size_t)(r.site - r.beg), flank = 10;
    const std::string want = r.window.substr(at - flank, flank) + alt + r.window.substr(at + r.refAllele.size(), flank);
    for (size_t j = 1; j < haps.size(); ++j)
        if (haps[j].bases.find(want) != std::string::npos) return true;
    return false;
}

// Truth alleles of the D1 windows found among their candidates, SNPs and
// indels apart; each allele of a multi-allelic site counts on its own.
struct TruthRecall {
    int snps = 0, snpHits = 0, indels = 0, indelHits = 0;
    std::string misses;

    void add(const D1Region& r, const std::vector<HapText>& haps)
    {
        std::string alts = r.altAllele + ",";
        for (size_t b = 0, e; (e = alts.find(',', b)) != std::string::npos; b = e + 1) {
            const std::string alt = alts.substr(b, e - b);
            const bool hit = carriesAllele(r, alt, haps);
            const bool snp = r.refAllele.size() == 1 && alt.size() == 1;
            (snp ? snps : indels) += 1;
            (snp ? snpHits : indelHits) += hit;
            if (!hit) misses += " " + r.name() + " " + r.refAllele + ">" + alt;
        }
    }
    std::string summary() const
    {
        return "truth SNPs " + std::to_string(snpHits) + "/" + std::to_string(snps) + ", indels " +
               std::to_string(indelHits) + "/" + std::to_string(indels) + "; missed:" + misses;
    }
};

}  // namespace asmtest

#endif
