#ifndef ALGO_VCALL_REGIONCALLER_H
#define ALGO_VCALL_REGIONCALLER_H

// The calling of one assembled region of the haplotype caller: candidate
// alleles from the haplotypes' events (or the given alleles), read x
// haplotype likelihoods by the pair HMM as pool jobs, realignment of every
// read to its best haplotype (on any thread, often in the region's
// assembly job), then on the engine's thread in region order the haplotype
// BAM records, site by site allele likelihoods per read, pruning, genotype
// likelihoods, the allele-count decision and the record, with gVCF
// reference blocks between the sites.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/Haplotyper.h"
#include "readdata/Allele.h"
#include "readdata/Contig.h"
#include "readdata/ReadClip.h"

class Haplotype;
class Phaser;
class HapBamWriter;
class thread_coop;

// Clips per realignment job: 0 when one call covers them all.
size_t realignChunkClips(size_t nClips, bool pool);

// The haplotype of column c whose reads favour c by at least 0.2 over every
// other column: the largest sum of those reads' likelihoods for it (the
// first of the list on ties); -1 for an empty list. matrix holds nH values
// per read, alleles `columns` values per read (NaN in column 0: left out).
int selectBreakendHaplotype(size_t c, size_t columns, size_t nReads, size_t nH,
                            const std::vector<std::vector<int>>& lists, const double* matrix, const double* alleles,
                            double* sum);

// Scores the reads against the haplotypes and writes the region's records.
// Reached only for a task with haplotypes.
void callRegion(Haplotyper::Engine& engine, Haplotyper::AssemblyTask& task);

class RegionCaller {
public:
    // One candidate allele of a position: from the given VCF (haplotype -1)
    // or from a haplotype's event; ref and alt point into the task's given
    // alleles, the haplotypes or the reference window.
    struct SiteRecord {
        int haplotype = -1;
        Allele ref;
        Allele alt;  // flags 0x80000000: not a substitution
        int kind = 0;  // 0 substitution, 1 indel, 2 breakend before the reference, 3 after it
    };
    typedef std::map<Locus, std::vector<SiteRecord>> SiteMap;

    explicit RegionCaller(Haplotyper::Engine& engine);
    virtual ~RegionCaller();

    void call(Haplotyper::AssemblyTask& task);
    // The first half of call, which needs nothing of the engine's state
    // but its settings, so any thread may run it: the candidate alleles,
    // the region's clips over the reference ref (from refStart), the pair
    // HMM matrix and the realigned reads (in pool jobs when pool is set),
    // kept for finish.
    void prepare(Haplotyper::AssemblyTask& task, const std::vector<char>& ref, Locus refStart, thread_coop* pool);
    // The rest, on the engine's thread in region order with the task's
    // reference in the engine's window: haplotype BAM records, sites,
    // records and reference blocks.
    void finish(Haplotyper::AssemblyTask& task);
    // The debug level asked for the task's region (0: none).
    static int debugLevel(const Haplotyper::AssemblyTask& task);

    // The steps, each on the caller's state, open for tests.

    // The given alleles of the task, then the events of every haplotype
    // (in given mode only at given positions); the haplotype alleles for the
    // pair HMM. Returns the index of the reference haplotype.
    int collectAlleles(const std::vector<const Haplotype*>& haplotypes, const VarMap& given, bool givenMode);
    // Sizes the padded-allele buffer for the sites of [b, e).
    void reservePadding(Locus b, Locus e);
    // The site's alleles at p into the engine's siteAlleles with their
    // haplotype lists; W points at the reference base of p. Returns R, the
    // reference length; pureSnp tells whether every allele is a SNP.
    int buildSite(Locus p, const char* W, size_t nH, bool givenMode, bool gvcf, bool& pureSnp);
    // Per clip one likelihood per allele column of the site at p of
    // reference length R.
    void alleleLikelihoods(Locus p, int R, const std::vector<ReadClip>& clips, const double* matrix, size_t nH,
                           bool gvcf);
    // Keeps the maxAlt best-scoring alleles (the lower column on a tie); in
    // gVCF mode among the real alleles, <NON_REF> staying.
    void prune(int maxAlt, bool gvcf);
    // Per sample the normalised log10 likelihoods of the genotypes of ploidy
    // P over the site's alleles, from the clips of its reads.
    void genotypeLikelihoods(const std::vector<ReadClip>& clips, int P);
    // Removes the trailing reference bases that every allele of the site
    // carries; returns the new reference length.
    int trimPadding(int R, int count);
    // Marks the clips that do not overlap [p, p + R) for the annotations.
    void markNonOverlapping(Locus p, int R, const std::vector<ReadClip>& clips);
    // Per written allele (length above 0) one BNDHAP value when the site
    // has a breakend allele ("bases|CIGAR" of its haplotype, empty for any
    // other); false and nothing otherwise.
    bool breakendValues(const std::vector<const Haplotype*>& haplotypes, const double* matrix, size_t nH,
                        std::string& out) const;

    SiteMap sites;
    std::vector<Allele> haplotypeAlleles;
    std::vector<std::vector<int>> alleleHaplotypes;  // [0] REF, [i] siteAlleles[i - 1]
    std::vector<double> readAlleleLikelihoods;       // per clip, one column per allele
    std::vector<double> columnScores;
    size_t columns = 0;  // of readAlleleLikelihoods

protected:
    // The clips the region's reads are scored with, cut from the task's
    // reads over its trimmed padded window; the haplotype alleles are
    // there to be flagged for padded clips.
    virtual void cutRegionClips(Haplotyper::AssemblyTask& task);

    // 0: every event but soft clips becomes a candidate; otherwise the
    // variant-type bits an event needs (SNP, INDEL, SYMBOLIC for the
    // breakends at soft clips).
    int eventTypes_ = 0;
    Haplotyper::Engine& engine_;
    std::vector<ReadClip> regionClips_;
    // The reference cutRegionClips sees, during prepare only.
    const std::vector<char>* ref_ = nullptr;
    Locus refStart_ = 0;

private:
    // Reference confidence of [a, e) of the region from clips whose reads
    // reach up to windowEnd.
    void refConfidence(Locus a, Locus e, Locus windowEnd, const std::vector<ReadClip>& clips);
    void regionRefConfidence(Haplotyper::AssemblyTask& task);
    void rebuildClips(Haplotyper::AssemblyTask& task, Locus b, Locus e);
    void writeHaplotypeBam(Haplotyper::AssemblyTask& task, const std::vector<const Haplotype*>& haplotypes);
    void realignClips(const Haplotype* ref, int level, thread_coop* pool);
    void printLikelihoodTable(const std::vector<const Haplotype*>& haplotypes) const;
    // Frees the reads realignment made for the last region.
    void releaseRealigned();

    std::vector<char> alleleBases_;
    size_t alleleUsed_ = 0;
    std::vector<bool> usedHaplotypes_;
    std::vector<uint32_t> order_;
    std::vector<ReadClip> realigned_;
    std::vector<double> matrix_;
    std::vector<const Haplotype*> haplotypeCopy_;
    GenotypeIndex gi_;
    Locus regionStart_ = 0;
    int refIndex_ = 0;
    size_t usable_ = 0;
    std::string bndHap_;
};

#endif
