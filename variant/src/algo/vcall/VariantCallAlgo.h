#ifndef ALGO_VCALL_VARIANTCALLALGO_H
#define ALGO_VCALL_VARIANTCALLALGO_H

// The common base of the VCF-producing stages: the output header, the
// annotation selection, thresholds and emit mode, dbSNP, the output writer
// (plain, gVCF or split by sample groups) fed with per-shard temporary VCFs
// in shard order, and the --merge of partial outputs. The engine half turns
// genotyped sites into records: QUAL and emit decision, annotation, LowQual,
// the gVCF reference blocks, and the shard's result.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/vcall/AlleleCount.h"
#include "readdata/GQBlock.h"
#include "readdata/GVCFWriter.h"
#include "readdata/GenomeIndex.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

class Read;
struct ReadClip;
class VCFWriter;

enum { kEmitVariant = 0, kEmitConfident = 1, kEmitAll = 2, kEmitGVCF = 3 };

// The default GQ bands of gvcf mode.
extern const char kDefaultGQBands[];

// Fills limits with the band limits of text (null: the one band up to
// 2147483647). False for a malformed or out-of-order item or a value above
// 2147483647; limits then keeps what was appended before the bad item.
bool parseGQBands(std::vector<int32_t>& limits, const char* text);

// The file a split group writes to: the group name goes in front of the
// output's ".vcf" / ".vcf.gz" ending (or after the name without one).
std::string splitGroupPath(const std::string& output, const std::string& group);

class VariantCallAlgo : public Algo {
public:
    class Engine;
    class Result;

    VariantCallAlgo(AlgoContext& context, const char* name);
    ~VariantCallAlgo() override;

    // The stage's command-line segment (argv[0] is the stage name).
    void setCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& commandLine);
    // The stage's command line as a quoted header value: the program path
    // of the driver's line, " --algo" and the segment, redacted.
    static std::string stageCommandLine(const std::string& driverLine, int argc, char** argv);
    // ##QuandrelCommandLine.<stage>=<ID=stage,Version,Date,CommandLine>.
    static void addCommandLineItem(VCFHeader& header, const std::string& stage, const std::string& commandLine);

    bool addInfoAnnotation(const char* key);
    bool addFormatAnnotation(const char* key);
    bool removeInfoAnnotation(const char* key);
    bool removeFormatAnnotation(const char* key);
    // "none", "!KEY" and "KEY" items in order; unknown keys are printed one
    // a line and then refused together.
    void parseAnnotations(const std::vector<std::string>& items);
    // Stages that add annotators of their own extend it.
    virtual void initAnnotators();

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    void getStats(Stats& stats) override;
    bool loadModel(const std::string& text) override;
    void outputFiles(std::vector<std::string>& out) const override;
    void inputFiles(std::vector<std::string>& in) const override;
    // The files the output writer makes (one per split group).
    std::vector<std::string> finalOutputs() const;

    // The --merge work: appends the partial outputs in order.
    void mergePartialFiles(const std::vector<std::string>& files);
    void loadSplitConfig(const char* path);
    // The output after the options, then in merge mode the partial files
    // (the merge is set up and true returned); otherwise the reference and
    // reads must be given.
    bool takeOutputAndInputs(const AlgoContext& ctx, int argc, char** argv, bool mergeMode);
    // Opens the VCF of alleles to genotype (--given), its contigs checked
    // against the reference.
    void openGivenAlleles(const std::string& path);
    // Keeps the named samples, in the order given, out of those the input
    // holds; every unknown or repeated name is printed before the one error.
    void selectSamples(const std::vector<std::string>& names);
    // A VCFSplitWriter for groups (checked against the header's samples),
    // else a GVCFWriter; opened on path.
    static VCFWriter* createOutputWriter(const char* label, const std::string& path,
                                         const std::map<std::string, std::vector<std::string>>& groups,
                                         VCFHeader& header, const GenomeIndex::Param& param);

    VCFHeader header;
    std::vector<std::unique_ptr<Annotator>> annotators;
    std::set<std::string> infoKeys;
    std::set<std::string> formatKeys;
    std::vector<std::string> samples;
    std::vector<int> sampleOrder;  // output sample -> read sample index
    std::vector<int> sampleIndex;  // read sample index -> output sample
    double callConf = 30;
    double emitConf = 30;
    int32_t emitMode = kEmitVariant;
    int32_t genotypeModel = 0;
    int32_t variantTypes = 3;
    std::unique_ptr<VCFWriter> writer;
    std::vector<int32_t> gqBands;
    std::vector<std::string> mergedInputs;
    std::string outputPath;
    std::string dbsnpPath;
    std::map<std::string, std::vector<std::string>> splitGroups;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> givenAlleles;
    AlleleFrequencyPriors priors;
    std::function<void()> mergeTask;
};

// The shard's temporary VCF, its index entries and its edge blocks.
class VariantCallAlgo::Result : public Algo::Result, public GVCFWriter::Result {
public:
    int64_t size() const override;
    std::string tempPath;
};

class VariantCallAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, VariantCallAlgo* algo);
    ~Engine() override;

    void init() override;
    Algo::Result* done() override;
    virtual void writeRecord(VariantContext& vc);
    void openTempFile();

    // Annotates and writes one site; ALTs of length 0 are left out.
    void outputVariantWithRef(const char* contig, int32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                              const std::vector<GenotypeLikelihoods>& gls, const std::list<Read*>* pileup,
                              const std::vector<ReadClip>* clips, const double* readLikelihoods, double qual,
                              Locus windowStart, Locus windowEnd, const std::vector<char>* windowBases,
                              const std::vector<VCFCache::Event*>& known);
    void outputVariant(int32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                       const std::vector<GenotypeLikelihoods>& gls, const std::list<Read*>* pileup,
                       const std::vector<ReadClip>* clips, const double* readLikelihoods, double qual);
    // > 0: a variant with that many confident ALTs; -1: a confident
    // reference site; 0: nothing to write. Unconfident ALTs are emptied
    // (length 0) except in gvcf mode and with given alleles.
    int computeQual(const Allele& ref, std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                    double& qual, int emitMode, double callConf, double emitConf, int genotypeModel, bool snp);
    // Reference positions [a, b) that are no site: per position a base, a
    // depth and nm1 + 1 log10 genotype likelihoods.
    void addRefConfidence(Locus a, Locus b, const char* bases, const int* depths, const double* gl, int nm1);
    void flushGQBlock();
    // Writes an annotated record: closes a pending reference block and moves
    // the block cursor past the record (the reference base at its END from
    // the window, '.' outside it).
    void emitRecord(VariantContext& vc, Locus windowStart, Locus windowEnd, const std::vector<char>* windowBases);
    // The dbSNP records overlapping [begin, end) into knownVariants (none
    // without dbSNP), timed as "fetch_db".
    void fetchKnownVariants(Locus begin, Locus end);

    VariantCallAlgo* stage;
    const VCFHeader* header;
    const std::vector<std::unique_ptr<Annotator>>* annotators;
    const std::vector<std::string>* samples;
    const std::vector<int>* sampleOrder;
    const std::vector<int>* sampleIndex;
    std::string outputPath;
    // Empty while the shard has no temporary file.
    std::string tempPath;
    // The shard's temporary file is made with its first record, so a shard
    // without one makes none. Only for writers whose parts hold records alone
    // (no edge blocks) and engines that derive no other file from tempPath.
    bool lazyTempFile = false;
    double callConf, emitConf;
    int32_t emitMode, genotypeModel, variantTypes;
    std::unique_ptr<VCFWriter> tempWriter;
    const std::vector<int32_t>* gqBands;
    GQBlock block;
    GQBlock firstBlock;
    VariantContext blockRecord_;  // reused by every block written
    AlleleFrequencyPriors priors;
    AlleleCountResult acResult;
    VariantContext site;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> givenAlleles;
    std::vector<VCFCache::Event*> knownVariants;
    Locus refWindowStart = 0, refWindowEnd = 0;
    std::vector<char> refWindow;
    // INFO values the next record written by outputVariantWithRef adds after
    // its annotations (then cleared).
    std::vector<std::pair<std::string, std::string>> siteInfo;

private:
    // The time annotating sites, summed here and added to the shared counter
    // once a shard: a shared atomic counter updated per site is a cache line
    // every thread writes to at every position.
    void flushAnnotateTime();
    int64_t annotateNs_ = 0;
    uint64_t annotateCalls_ = 0;
    AnnotationContext actx_;
    std::vector<double> pseudo_;
    std::vector<Allele> typeAlts_;
    std::vector<const VCFCache::Event*> knownScratch_;
};

#endif
