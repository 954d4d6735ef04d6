// A small pileup genotyper, linked into the test binaries only: the stand-in
// VCF stage that exercises the caller base end to end. At every position the
// bases and qualities of the reads give diploid likelihoods over REF and the
// most frequent other base; QUAL and the emit decision come from the base.
// In gvcf mode the positions without a site become reference blocks.
//   --algo _pileup [options] OUTPUT
//   --emit_mode variant|confident|all|gvcf   --call_conf X   --emit_conf X
//   --genotype_model coalescent|multinomial  --gq_bands TEXT
//   --annotation LIST (repeatable)           -d / --dbsnp VCF
//   --split_by_sample CONFIG                 --min_base_qual N (10)
//   --min_map_qual N (1)                     --merge OUTPUT PART...
//   --input_form pileup|clips|both: what the annotators get per site: the
//     pileup, read clips with base likelihoods per allele, or both
//   --bam_output BAM --hap_regions BED: per region of the BED file, the
//     reference haplotype and the region's reads cut to it, into a sorted
//     indexed BAM written through per-shard files

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HapRead.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"
#include "base/StringUtil.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadHeaderBuilder.h"
#include "readdata/RealignedRead.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

// Turns the reads of a window into summed log10 likelihoods for ten diploid genotypes per sample
// and position, then picks alternate bases and hands sites to the inherited calling code. One
// stage object parses the options and holds what its engines share: thresholds, regions, the
// haplotype writer and the map of part files. An engine works through exec() window by window,
// accumulating bases first and scanning positions second, so sites and reference runs leave in
// position order. With haplotype output on, an engine writes its own part file, done() registers
// it under the shard, and merge() later takes it from the map.
ERROR_FORMATS("_pileup: %s", "_pileup: option %s needs a value", "_pileup: unknown emit mode %s",
              "_pileup: invalid GQ bands %s", "_pileup: failed to read the reference at %s:%u-%u",
              "_pileup: unknown input form %s", "_pileup: cannot read regions %s");

namespace {

// Indexed by the codes baseCode() returns, so the two orders have to agree: exec() picks an
// alternate by code and takes its letter from here.
const char kBases[] = "ACGT";

// Only capital letters get a code. N, lower case and anything else give -1, which callers must
// test before using the result as an index.
int baseCode(char c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
    }
}

// Genotype {x, y} of two bases, as one of 10 slots.
int pairSlot(int x, int y) {
    // Makes the pair unordered: {2, 1} becomes {1, 2} and gives slot 5, the same as {1, 2}. Both
    // codes must be 0 to 3, since a -1 from baseCode() would index outside the table.
    if (x > y) std::swap(x, y);
    static const int slot[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};
    return slot[x][y];
}

// log10 of the probability of a base of quality q given the allele it
// matches ([0]) or one it does not ([1]).
const double* baseLikelihoods(int q) {
    // Filled on first use and shared by all threads afterwards; the language makes the
    // initialization of a function-local static run once.
    static const struct T {
        double v[94][2];
        T() {
            for (int k = 0; k < 94; ++k) {
                // The cap keeps quality 0 from giving log10(0). At 0.75 a match has 0.25 and a
                // mismatch 0.75 / 3 = 0.25, so such a base favours no allele. Quality 30 gives
                // about -0.0004 for a match and -3.477 for a mismatch.
                double e = std::min(0.75, std::pow(10.0, -k / 10.0));
                v[k][0] = std::log10(1 - e);
                v[k][1] = std::log10(e / 3);
            }
        }
    } t;
    // Qualities above 93 share the last row, so a byte of 255 stays inside the table.
    return t.v[q < 93 ? q : 93];
}

// log10 P(base b | genotype slot g) per quality.
struct GLTable {
    double v[94][4][10];
    GLTable() {
        for (int q = 0; q < 94; ++q) {
            double e = std::pow(10.0, -q / 10.0);
            if (e > 0.75) e = 0.75;
            for (int b = 0; b < 4; ++b)
                for (int x = 0; x < 4; ++x)
                    for (int y = x; y < 4; ++y) {
                        // A read comes from either allele with equal chance, hence the mean of the
                        // two. For base A at quality 20 (e = 0.01), AA gives log10(0.99) = -0.004,
                        // AC gives log10((0.99 + 0.0033) / 2) = -0.304 and CC gives log10(0.0033)
                        // = -2.477.
                        auto p = [&](int a) { return a == b ? 1 - e : e / 3; };
                        v[q][b][pairSlot(x, y)] = std::log10((p(x) + p(y)) / 2);
                    }
        }
    }
};
const GLTable& glTable() {
    static const GLTable t;
    return t;
}

// Holds the options and the state that outlives a single shard. Engines copy the thresholds but
// reach the regions and the part-file map through a pointer back to this object, so it must
// outlive them.
class PileupGenotyper : public VariantCallAlgo {
public:
    class Engine;

    PileupGenotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
        // Usage mode prints and leaves before any parsing, so outputPath and the other options are
        // not set by this constructor in that mode.
        if (ctx.mode == kModeUsage) {
            fprintf(stderr, "Usage: _pileup [--emit_mode M] [--call_conf X] [--emit_conf X] [--gq_bands T] "
                            "[--annotation L] [--dbsnp VCF] [--split_by_sample F] [--merge] OUTPUT [PART...]\n");
            return;
        }
        setCommandLine(argc, argv);
        std::vector<std::string> annotations, positional;
        const char* bands = nullptr;
        bool merge = false;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Steps i past the value it returns, so the loop does not see the value as an argument
            // of its own. With "--call_conf 30 out", i moves from 1 to 2 and the next turn reads
            // "out". The argument after an option is taken as its value whatever it looks like.
            auto value = [&]() -> const char* {
                if (i + 1 >= argc) throw InvalidArgument(format_error("_pileup: option %s needs a value", a.c_str()));
                return argv[++i];
            };
            if (a == "--emit_mode") {
                std::string m = value();
                static const char* const kModes[] = {"variant", "confident", "all", "gvcf"};
                // The -1 marks a name that matched nothing. The position in kModes becomes the
                // mode number, so the list must keep the order of the kEmit constants exec()
                // compares with.
                emitMode = -1;
                for (int k = 0; k < 4; ++k)
                    if (m == kModes[k]) emitMode = k;
                if (emitMode < 0) throw InvalidArgument(format_error("_pileup: unknown emit mode %s", m.c_str()));
            } else if (a == "--call_conf") {
                callConf = atof(value());
            } else if (a == "--emit_conf") {
                emitConf = atof(value());
            } else if (a == "--genotype_model") {
                genotypeModel = strcmp(value(), "multinomial") == 0;
            } else if (a == "--gq_bands") {
                bands = value();
            } else if (a == "--annotation") {
                split_string(value(), ",", annotations);
            } else if (a == "-d" || a == "--dbsnp") {
                dbsnpPath = value();
            } else if (a == "--split_by_sample") {
                loadSplitConfig(value());
            } else if (a == "--min_base_qual") {
                minBaseQual = atoi(value());
            } else if (a == "--min_map_qual") {
                minMapQual = atoi(value());
            } else if (a == "--input_form") {
                std::string f = value();
                if (f == "pileup") inputForm = 1;
                else if (f == "clips") inputForm = 2;
                else if (f == "both") inputForm = 3;
                else throw InvalidArgument(format_error("_pileup: unknown input form %s", f.c_str()));
            } else if (a == "--bam_output") {
                hapPath = value();
            } else if (a == "--hap_regions") {
                loadRegions(value());
            } else if (a == "--merge") {
                merge = true;
            } else {
                positional.push_back(a);
            }
        }
        // Lists and bands are parsed after the loop, once all arguments are read: repeated
        // --annotation options are gathered first, and the last --gq_bands wins.
        if (!annotations.empty()) parseAnnotations(annotations);
        if (bands && !parseGQBands(gqBands, bands))
            throw InvalidArgument(format_error("_pileup: invalid GQ bands %s", bands));
        if (positional.empty()) throw InvalidArgument(format_error("_pileup: %s", "no output file given"));
        outputPath = positional[0];
        if (merge) {
            std::vector<std::string> parts(positional.begin() + 1, positional.end());
            // The parts are captured by value because the local vector is gone by the time the
            // task runs. Taking begin() + 1 is valid since an empty positional list has already
            // thrown.
            mergeTask = [this, parts] { mergePartialFiles(parts); };
        }
    }

    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    void init() override {
        VariantCallAlgo::init();
        // The haplotype writer exists only for a traversing run with reads and an output path.
        // Engines test it in their constructor, so this has to run before newEngine() for them to
        // write regions.
        if (hapPath.empty() || context->mode == kModeUsage || context->mode == kModeNonTraversal || !context->readCache)
            return;
        const ReadFileHeader* in = context->readCache->getHeader();
        ReadHeaderBuilder builder(in);
        builder.addProgram("_pileup", context->commandLine);
        hapWriter.reset(new HapBamWriter(*in, builder, {}));
        hapWriter->open(hapPath.c_str());
    }
    bool shardCutsFree() const override { return true; }
    // A shard start re-reads only the reads across it (about 0.15 ms of a
    // 1 kb shard's 3 ms at D1's depth).
    Locus shardLeast() const override { return 1000; }
    void merge(const Shard& shard, Algo::Result* result) override {
        VariantCallAlgo::merge(shard, result);
        if (!hapWriter) return;
        std::string part;
        {
            // The lock covers just the map, which done() fills under the same mutex. The path is
            // copied out and its entry erased, so the file work below runs without the lock.
            std::lock_guard<std::mutex> lock(hapMutex);
            auto it = hapParts.find({shard.index, shard.serial});
            if (it == hapParts.end()) return;
            part = it->second;
            hapParts.erase(it);
        }
        // The second argument stays 300 bases behind the shard's end, because the next shard may
        // still bring records starting a little before its border. A shard ending at 5000 passes
        // 4700; one ending at 200 passes 0 instead of going below zero.
        hapWriter->merge(part.c_str(), shard.end > kHapMargin ? int(shard.end - kHapMargin) : 0);
    }
    void close() override {
        VariantCallAlgo::close();
        if (hapWriter) hapWriter->close();
    }

    // Reads whitespace-separated triples of contig, start and end, so a record must have exactly
    // these three columns. Starts have to ascend within a contig: writeRegions() passes over a
    // region that starts at or before the last one it wrote.
    void loadRegions(const char* path) {
        std::ifstream in(path);
        if (!in) throw InvalidArgument(format_error("_pileup: cannot read regions %s", path));
        std::string contig;
        long b, e;
        while (in >> contig >> b >> e) regions[contig].push_back({Locus(b), Locus(e)});
    }

    // Wider than a read, so no later region's read sorts before it.
    static constexpr Locus kHapMargin = 300;
    int minBaseQual = 10;
    int minMapQual = 1;
    int inputForm = 1;  // bit 1 pileup, bit 2 clips
    std::string hapPath;
    std::map<std::string, std::vector<std::pair<Locus, Locus>>> regions;
    std::unique_ptr<HapBamWriter> hapWriter;
    // Guards hapParts only; the writer itself is used outside it.
    std::mutex hapMutex;
    std::map<std::pair<int32_t, int32_t>, std::string> hapParts;  // shard -> its file
};

// Buffers are members so that their memory is reused from window to window. The region marker and
// the part file belong to one shard and are renewed in init(), while the likelihoods, counts and
// depths are reset for each exec() call.
class PileupGenotyper::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, PileupGenotyper* a)
        : VariantCallAlgo::Engine(ctx, a), minBaseQual(a->minBaseQual), minMapQual(a->minMapQual),
          inputForm(a->inputForm), stage_(a) {
        // The engine gets a writer of its own, made from the stage's. A null hap_ is what turns
        // region output off in init(), done() and exec().
        if (a->hapWriter) hap_.reset(new HapBamWriter(*a->hapWriter));
    }

    void init() override {
        VariantCallAlgo::Engine::init();
        // Goes back below position 0, so a region starting at the very beginning of a contig still
        // passes the test in writeRegions().
        lastRegion_ = -1;
        if (!hap_) return;
        hapPart_ = tempfile(stage_->hapPath, 0);
        hap_->open(hapPart_.c_str());
    }
    Algo::Result* done() override {
        if (hap_) {
            // The part must be closed before its name enters the map, because merge() reads the
            // file as soon as it finds the entry.
            hap_->close();
            std::lock_guard<std::mutex> lock(stage_->hapMutex);
            stage_->hapParts[{context->shard.index, context->shard.serial}] = hapPart_;
        }
        return VariantCallAlgo::Engine::done();
    }

    // Handles the half-open window [begin, end): loads reference and reads, sums the evidence per
    // position, then walks the positions to emit sites and, in gvcf mode, the reference runs
    // between them.
    void exec(Locus begin, Locus end) override {
        const Contig* contig = context->contig;
        // The reference window reaches one base past end, cut at the contig's end. For a contig of
        // length 1000, the window 800-900 fetches up to 901, but 900-1000 stops at 1000. The
        // per-position arrays below cover only [begin, end).
        Locus winEnd = std::min<Locus>(end + 1, contig ? contig->length : end + 1);
        refWindowStart = begin;
        refWindowEnd = winEnd;
        refWindow.resize(winEnd - begin);
        if (winEnd > begin && context->reference &&
            context->reference->fetch(context->shard.contig, begin, winEnd, refWindow.data()) < 0)
            throw RuntimeError(format_error("_pileup: failed to read the reference at %s:%u-%u",
                                            context->shard.contig, begin + 1, winEnd));
        const size_t len = end - begin;
        const size_t ns = samples->size();
        // Likelihoods are laid out by sample, position and slot: with 100 positions, sample 1 at
        // offset 5 owns elements 1050 to 1059. They start at 0, the log10 of 1. Base counts are
        // pooled over the samples, whereas depth is kept per sample.
        gl10_.assign(ns * len * 10, 0.0);
        counts_.assign(len * 4, 0);
        depth_.assign(ns * len, 0);
        if (context->readCache) {
            // The reads of the previous window go back to the cache before the list is filled
            // again.
            context->readCache->giveBack(reads_);
            context->readCache->fetch(begin, end, 0xF04, reads_);
            for (auto it = reads_.begin(); it != reads_.end();) {
                // The successor is taken first because splice moves the node into rejected_, where
                // its own next pointer would no longer lead through reads_.
                auto next = std::next(it);
                if ((*it)->mapq < minMapQual || (*it)->mapq == 255) rejected_.splice(rejected_.end(), reads_, it);
                it = next;
            }
            context->readCache->giveBack(rejected_);
        }
        // Runs after the mapping quality filter, so the haplotype BAM holds only reads that the
        // genotyping below also sees.
        if (hap_) writeRegions(begin, end);
        const GLTable& t = glTable();
        for (Read* r : reads_) {
            // Two steps of mapping: the read's own sample number is looked up in the base's table,
            // which gives the row used here. A negative value at either step leaves the read out.
            int s = r->sampleIndex();
            if (s < 0 || size_t(s) >= sampleIndex->size()) continue;
            s = (*sampleIndex)[size_t(s)];
            if (s < 0) continue;
            const char* bases = r->getBases();
            const uint8_t* quals = r->getQuals();
            Read::AlignIter it;
            r->initAlignIter(it, begin, end, 1);
            while (r->nextAlignIter(it)) {
                // An aligned block pairs reference position p with read offset qbeg + (p - rbeg):
                // with rbeg 100 and qbeg 5, position 103 is read base 8.
                for (Locus p = it.rbeg; p < it.rend; ++p) {
                    int q = quals[it.qbeg + int(p - it.rbeg)];
                    int b = baseCode(bases[it.qbeg + int(p - it.rbeg)]);
                    // A skipped base adds to neither likelihood, count nor depth. The test for 255
                    // must come before the cap below, which would otherwise turn it into quality
                    // 93.
                    if (b < 0 || q < minBaseQual || q == 255) continue;
                    if (q > 93) q = 93;
                    size_t i = p - begin;
                    double* g = &gl10_[(size_t(s) * len + i) * 10];
                    const double* add = t.v[q][b];
                    // Adding logs multiplies the probabilities, treating the bases at a position
                    // as independent observations.
                    for (int k = 0; k < 10; ++k) g[k] += add[k];
                    ++counts_[i * 4 + size_t(b)];
                    ++depth_[size_t(s) * len + i];
                }
            }
        }
        if (dbsnp) {
            dbsnp->advance(begin, end);
            known_.clear();
            dbsnp->fetch(begin, end, known_);
            knownVariants.clear();
            for (const VCFCache::Event* e : known_) knownVariants.push_back(const_cast<VCFCache::Event*>(e));
        }
        const bool gvcf = emitMode == kEmitGVCF;
        refGL_.clear();
        // Start of the reference run not yet written. In gvcf mode refGL_ holds three values for
        // each position from runStart up to the current one, so both must be reset together.
        Locus runStart = begin;
        auto flushRun = [&](Locus upTo) {
            // An empty run writes nothing, as between adjacent sites. In a window 100-110 with a
            // site at 104, the first call writes 100-104 with 12 likelihoods, runStart moves to
            // 105, and the last call writes 105-110. Depths are taken from the row of sample 0.
            if (gvcf && runStart < upTo)
                addRefConfidence(runStart, upTo, &refWindow[runStart - begin], &depth_[runStart - begin],
                                 refGL_.data(), 2);
            refGL_.clear();
            runStart = upTo;
        };
        gls_.resize(ns);
        // The old nodes still point at reads already given back, so they are recycled before
        // anything walks active_. The cursor then restarts at the first read of this window.
        spare_.splice(spare_.end(), active_);
        nextRead_ = reads_.begin();
        for (size_t i = 0; i < len; ++i) {
            const Locus p = begin + Locus(i);
            const char rb = refWindow[i];
            const int r = baseCode(rb);
            // Bases other than REF by count: the best is the ALT, the next
            // one stands for <NON_REF> in gvcf mode.
            int a1 = -1, a2 = -1;
            for (int b = 0; b < 4; ++b) {
                if (b == r) continue;
                // Keeps the two largest counts in one pass; ties go to the lower code. With REF A
                // and counts C 2, G 5, T 3, C leads first, G pushes it to second, then T replaces
                // C, leaving G and T. At least three candidates exist, so both are set even when
                // their counts are 0.
                if (a1 < 0 || counts_[i * 4 + size_t(b)] > counts_[i * 4 + size_t(a1)]) {
                    a2 = a1;
                    a1 = b;
                } else if (a2 < 0 || counts_[i * 4 + size_t(b)] > counts_[i * 4 + size_t(a2)]) {
                    a2 = b;
                }
            }
            bool evidence = r >= 0 && counts_[i * 4 + size_t(a1)] > 0;
            // The modes all and confident also evaluate positions with no other base seen, using
            // the lowest-coded candidate. A reference letter without a code is not evaluated in
            // any mode.
            bool evaluate = r >= 0 && (evidence || emitMode == kEmitAll || emitMode == kEmitConfident);
            int result = 0;
            if (evaluate) {
                refAllele_ = Allele(&refWindow[i], 1);
                alts_.assign(1, Allele(&kBases[a1], 1));
                if (gvcf) alts_.push_back(NON_REF_ALLELE);
                for (size_t s = 0; s < ns; ++s) {
                    const double* g = &gl10_[(s * len + i) * 10];
                    GenotypeLikelihoods& gl = gls_[s];
                    gl.ploidy = 2;
                    gl.gl.clear();
                    // An empty list tells a sample without usable bases from one whose genotypes
                    // came out equally likely.
                    if (depth_[s * len + i] == 0) continue;
                    // VCF genotype order, in which the second allele varies slowest: 0/0, 0/1,
                    // 1/1, and with the third allele 0/2, 1/2, 2/2.
                    gl.gl.push_back(g[pairSlot(r, r)]);
                    gl.gl.push_back(g[pairSlot(r, a1)]);
                    gl.gl.push_back(g[pairSlot(a1, a1)]);
                    if (gvcf) {
                        gl.gl.push_back(g[pairSlot(r, a2)]);
                        gl.gl.push_back(g[pairSlot(a1, a2)]);
                        gl.gl.push_back(g[pairSlot(a2, a2)]);
                    }
                }
                double qual = NAN;
                result = computeQual(refAllele_, alts_, gls_, qual, emitMode, callConf, emitConf, genotypeModel,
                                     true);
                if (result != 0) {
                    // The pending run goes out before the site so that records stay in position
                    // order. The pileup must be advanced before scoreClips(), which walks active_.
                    flushRun(p);
                    advancePileup(p);
                    if (inputForm & 2) scoreClips(p);
                    outputVariant(int32_t(p), refAllele_, alts_, gls_, (inputForm & 1) ? &active_ : nullptr,
                                  (inputForm & 2) ? &clips_ : nullptr, (inputForm & 2) ? rows_.data() : nullptr,
                                  qual);
                    // The site is left out of the next run. The continue also skips the refGL_
                    // step below, which keeps the three values per position in line with runStart.
                    runStart = p + 1;
                    continue;
                }
            }
            if (gvcf) {
                const double* g = &gl10_[i * 10];
                if (r >= 0) {
                    refGL_.push_back(g[pairSlot(r, r)]);
                    refGL_.push_back(g[pairSlot(r, a1)]);
                    refGL_.push_back(g[pairSlot(a1, a1)]);
                } else {
                    // Three equal values carry no preference for a genotype, yet keep the run's
                    // likelihoods aligned with its positions.
                    refGL_.insert(refGL_.end(), 3, 0.0);
                }
            }
        }
        flushRun(end);
    }

private:
    // Every region overlapping the window: its reference haplotype and its
    // reads cut to it. A region over a shard border comes from both shards;
    // the stage's merge keeps the first.
    void writeRegions(Locus begin, Locus end) {
        auto rit = stage_->regions.find(context->shard.contig);
        if (rit == stage_->regions.end()) return;
        for (const auto& reg : rit->second) {
            const Locus rs = reg.first, re = std::min<Locus>(reg.second, context->contig->length);
            // Besides regions outside the window, this drops those already written for the shard:
            // a region 950-1050 is taken in window 900-1000 and passed over in 1000-1100. The last
            // test drops regions left empty by the cut at the contig's end.
            if (re <= begin || rs >= end || int64_t(rs) <= lastRegion_ || rs >= re) continue;
            lastRegion_ = rs;
            hap_->flush(rs > kHapMargin ? int(rs - kHapMargin) : 0);
            char zh[64], zr[80];
            hapBases_.resize(re - rs);
            if (context->reference->fetch(context->shard.contig, rs, re, hapBases_.data()) < 0)
                throw RuntimeError(format_error("_pileup: failed to read the reference at %s:%u-%u",
                                                context->shard.contig, rs + 1, re));
            Haplotype h(hapBases_.data(), re - rs, GenomeLoc(context->shard.contig, int32_t(rs), int32_t(re)), true);
            h.cigar.add(re - rs, CIGAR_M);
            size_t j = 0;
            for (Read* r : reads_) {
                // The reads were fetched for the window, not the region, so overlap is tested
                // again here.
                if (r->end <= rs || r->pos >= re || !r->ncigar) continue;
                if (j == 0) {
                    HapRead hr(h, *r);
                    snprintf(zh, sizeof zh, "A%u_%u_H%zu", rs, re, size_t(0));
                    addRecord(hr, zh, nullptr);
                }
                ReadClip c;
                if (!r->getClip(rs, re, c)) continue;
                RealignedRead rr(c, true);
                // The tag names the region and haplotype, such as A1000_1300_H0, with the start as
                // stored, zero-based. The read tag adds a running number, as in A1000_1300_H0_R2.
                snprintf(zh, sizeof zh, "A%u_%u_H%d", rs, re, rr.hapIndex);
                snprintf(zr, sizeof zr, "A%u_%u_H%d_R%zu", rs, re, rr.hapIndex, j);
                addRecord(rr, zh, zr);
                ++j;
            }
        }
    }
    void addRecord(const Read& r, const char* zh, const char* zr) {
        // The pointer frees the record if filling it throws; release() below passes ownership to
        // the writer.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
        r.toBam(b.get());
        // The length counts the closing NUL, which is part of a Z tag's stored value.
        bam1_aux_append(b.get(), "ZH", 'Z', int(strlen(zh)) + 1, zh);
        if (zr) bam1_aux_append(b.get(), "ZR", 'Z', int(strlen(zr)) + 1, zr);
        hap_->add(b.release());
    }

    // active_: the reads over p in ascending start order, the pileup of the
    // site; its list nodes are recycled through spare_.
    void advancePileup(Locus p) {
        // Calls within a window must come with ascending p, because the cursor does not go back.
        // Only emitted sites call this, so a read may have ended since the last call and is passed
        // over. Ends are exclusive: a read over 100-150 does not cover 150.
        for (; nextRead_ != reads_.end() && (*nextRead_)->pos <= p; ++nextRead_) {
            if ((*nextRead_)->end <= p) continue;
            if (spare_.empty()) spare_.push_back(nullptr);
            // Moving a node between lists neither allocates nor changes the order, so the pileup
            // follows the order of reads_.
            active_.splice(active_.end(), spare_, spare_.begin());
            active_.back() = *nextRead_;
        }
        for (auto it = active_.begin(); it != active_.end();) {
            auto next = std::next(it);
            if ((*it)->end <= p) spare_.splice(spare_.end(), active_, it);
            it = next;
        }
    }

    // The reads over p as whole-read clips, each with a row of log10
    // likelihoods of its base at p per allele; a read without a base there
    // (a deletion) gets a row marked with a negative NaN.
    void scoreClips(Locus p) {
        clips_.clear();
        rows_.clear();
        // The rows form one flat matrix with na values per clip, so both branches below must
        // append exactly na.
        const size_t na = 1 + alts_.size();
        for (Read* r : active_) {
            ReadClip c;
            c.read = r;
            c.soff = 0;
            c.eoff = r->len;
            c.sloc = c.start = r->pos;
            c.eloc = c.end = r->end;
            clips_.push_back(c);
            int o = r->offsetAt(p);
            if (o < 0) {
                rows_.push_back(-NAN);
                rows_.insert(rows_.end(), na - 1, 0.0);
                continue;
            }
            const char b = r->getBases()[o];
            // The base quality minimum is not applied here, so a base left out of the genotype
            // likelihoods still gets a row.
            const double* lk = baseLikelihoods(r->getQuals()[o]);
            bool matched = false;
            for (size_t a = 0; a < na; ++a) {
                const Allele& al = a == 0 ? refAllele_ : alts_[a - 1];
                bool same = al.length == 1 && !al.isSymbolic() && al.bases[0] == b;
                matched |= same;
                rows_.push_back(lk[same ? 0 : 1]);
            }
            // <NON_REF> stands for every other base.
            if (!matched && alts_.back() == NON_REF_ALLELE) rows_.back() = lk[0];
        }
    }

    int minBaseQual, minMapQual, inputForm;
    PileupGenotyper* stage_;
    std::unique_ptr<HapBamWriter> hap_;
    std::string hapPart_;
    int64_t lastRegion_ = -1;
    std::vector<char> hapBases_;
    std::vector<ReadClip> clips_;
    std::vector<double> rows_;
    std::vector<double> gl10_;
    std::vector<int> counts_;
    std::vector<int> depth_;
    std::vector<double> refGL_;
    // The reads in the first two lists are returned to the cache by exec(); the last two only
    // borrow pointers or hold idle nodes.
    std::list<Read*> reads_, rejected_, active_, spare_;
    // Points into reads_, so it has meaning only after exec() has set it for the current window.
    std::list<Read*>::iterator nextRead_;
    std::vector<const VCFCache::Event*> known_;
    std::vector<GenotypeLikelihoods> gls_;
    std::vector<Allele> alts_;
    Allele refAllele_;
};

// Defined down here because Engine is only declared, not complete, inside the stage class.
Algo::Engine* PileupGenotyper::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

TemplateAlgoBuilder<PileupGenotyper> pileupBuilder("_pileup", "_test");

}  // namespace
