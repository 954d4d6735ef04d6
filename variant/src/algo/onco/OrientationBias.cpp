/*
 * Tallies the bases that one tumor sample's reads show at reference positions, split by read
 * orientation, and learns an orientation prior table from them. The constructor parses options and
 * either prepares a traversal or loads partial files, and init opens the alt table when one is
 * needed. In a traversal each engine counts a shard chunk by chunk, and merge adds its result to
 * the stage's shared histograms and appends its alt rows to the table. close must come last: it
 * finishes the table, then writes a partial file or folds the histograms and trains the model.
 */
#include "algo/onco/OrientationBias.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "algo/AlgoReadCache.h"
#include "algo/OptionTable.h"
#include "base/ErrorFormat.h"
#include "base/PartialOutput.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: unknown option", "%s: Invalid %s value %s.\n", "%s: %s value %s is %s.\n",
              "%s: missing output file", "%s: extra argument after output", "%s: Missing tumor sample name",
              "%s: --merge must not have input reference or bam files", "%s: Missing reference",
              "%s: Missing reference and bam input", "%s: Missing bam input", "%s: sample name not found: %s.",
              "%s: cannot open file %s, %s", "%s: failed to instantiate the \"%s\" read filter\n",
              "%s: --merge is missing", "%s: No partial files to merge", "Failed to close file %s: %s\n",
              "Failed to write file %s: %s\n", "%s: Failed to read the reference of %s at %u-%u\n",
              "%s: a sample name of more than %d bytes cannot go into a partial file: %s\n");

static TemplateAlgoBuilder<OrientationBias> orientationBiasBuilder("OrientationBias", "TNhaplotyper");

namespace {

const OptionTable::Entry kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality for model training (default: 50)"},
    {"max_depth", 1, 0, "Depth larger than this value will be under the same group (default: 200)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_indel_ratio", 1, 0, nullptr},
    {"f1r2_stats", 1, 0, nullptr},
    {"trim_itr_errors", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary, QC-fail, duplicate and four read-status bits; only
// secondary and duplicate reads can be let in.
const uint32_t kFixedFlagBits = 0x360204;

// EINVAL is reported as a malformed value and any other non-zero code as one outside lo to hi, so
// parseOptions gets a usable number or an exception, never a fallback value.
int intOption(const std::string& stage, const char* opt, const char* arg, int lo, int hi) {
    int value = 0;
    const int rc = parse_int_range(arg, &lo, &hi, &value);
    if (rc == EINVAL) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", stage.c_str(), opt, arg));
    if (rc != 0)
        throw InvalidArgument(
            format_error("%s: %s value %s is %s.\n", stage.c_str(), opt, arg, range_text<int>(lo, hi).c_str()));
    return value;
}

}  // namespace

OrientationBias::OrientationBias(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    OptionTable table(kOptions);
    // A usage-only call returns with output still empty, which outputFiles takes as having nothing
    // to report.
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output_orientation_prior.tsv\n\n",
                  &table))
        return;
    parseOptions(argc, argv);
    modes |= 1 << kModeTraversal | 1 << kModeShardedTraversal | 1 << kModeNonTraversal;
    const bool traversal = context_.mode == kModeTraversal || context_.mode == kModeShardedTraversal;
    // This has to succeed before setUpTraversal: it resolves tumorSampleIndex and makes sure of
    // the reference and read cache that exec dereferences.
    if (traversal) checkTraversal();
    if (!f1r2Stats.empty()) {
        refHistogramPath = f1r2Stats + ".ref_histogram";
        altHistogramPath = f1r2Stats + ".alt_histogram";
        altTablePath = f1r2Stats + ".alt_table";
    }
    // Outputs are opened in init, once the driver has checked that none of
    // them is an input.
    if (traversal) {
        setUpTraversal();
    } else {
        if (!mergeMode) throw InvalidArgument(format_error("%s: --merge is missing", name.c_str()));
        if (partials.empty()) throw InvalidArgument(format_error("%s: No partial files to merge", name.c_str()));
        // The partial files are read here, before init, because init writes an alt table header
        // that needs the sample name they carry.
        mergePartialFiles();
    }
}

OrientationBias::~OrientationBias() {
    if (altTable) fclose(altTable);
    // Covers a run that ended before close was through. Only a temporary table is deleted here;
    // close clears the flag once it has removed the file itself.
    if (altTableTemporary && !altTablePath.empty()) unlink(altTablePath.c_str());
}

void OrientationBias::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: unknown option", name.c_str()));
        // optarg is null after an option that takes no value, such as merge; the empty string
        // spares the branches below a null check.
        const char* arg = optarg ? optarg : "";
        if (!strcmp(opt, "min_base_qual")) {
            minBaseQual = intOption(name, opt, arg, 0, 255);
        } else if (!strcmp(opt, "min_map_qual")) {
            minMapQual = intOption(name, opt, arg, 0, 255);
        } else if (!strcmp(opt, "min_median_map_qual")) {
            minMedianMapQual = intOption(name, opt, arg, 0, 255);
        } else if (!strcmp(opt, "max_depth")) {
            maxDepth = intOption(name, opt, arg, 1, kMaxDepthLimit);
        } else if (!strcmp(opt, "tumor_sample")) {
            tumorSample = arg;
        } else if (!strcmp(opt, "max_indel_ratio")) {
            maxIndelRatio = (float)strtod(arg, nullptr);
        } else if (!strcmp(opt, "f1r2_stats")) {
            f1r2Stats = arg;
        } else if (!strcmp(opt, "trim_itr_errors")) {
            trimItrErrors = intOption(name, opt, arg, 0, 1);
        } else if (!strcmp(opt, "read_flag_mask")) {
            // The default mask 0x360704 differs from the fixed bits 0x360204 by 0x500, which in
            // SAM flags is secondary (0x100) plus duplicate (0x400).
            readFlagMask = parseReadFlagMask(readFlagMask, arg, kFixedFlagBits);
        } else if (!strcmp(opt, "merge")) {
            mergeMode = true;
        }
    }
    // The first positional argument is the output and the others are partial files. For "--merge
    // out.tsv a.part b.part", rest is 3, output is out.tsv and partials holds the other two.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (rest > 1 && !mergeMode) throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    output = argv[optind];
    for (int i = optind + 1; i < argc; ++i) partials.push_back(argv[i]);
}

void OrientationBias::checkTraversal() {
    const char* n = name.c_str();
    if (tumorSample.empty()) throw InvalidArgument(format_error("%s: Missing tumor sample name", n));
    if (mergeMode) throw InvalidArgument(format_error("%s: --merge must not have input reference or bam files", n));
    if (!context->reference)
        throw InvalidArgument(context->readCache ? format_error("%s: Missing reference", n)
                                                 : format_error("%s: Missing reference and bam input", n));
    if (!context->readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    // Several read groups may share the sample name; the index of the last match is kept. It stays
    // -1 when no group matches, which the next check turns into an error.
    for (const ReadGroup* rg : context->readCache->getHeader()->getReadGroups())
        if (rg->sampleName && tumorSample == rg->sampleName) tumorSampleIndex = rg->sampleIndex;
    if (tumorSampleIndex < 0)
        throw InvalidArgument(format_error("%s: sample name not found: %s.", n, tumorSample.c_str()));
    // The merge reads names up to this length; a longer one would make a
    // partial file that no merge accepts.
    if (context->mode == kModeShardedTraversal && tumorSample.size() > (size_t)OrientationBiasFiles::kMaxSampleName)
        throw InvalidArgument(format_error("%s: a sample name of more than %d bytes cannot go into a partial file: %s\n",
                                           n, OrientationBiasFiles::kMaxSampleName, tumorSample.c_str()));
}

void OrientationBias::setUpTraversal() {
    // The bins must be set before an engine is built, because the Engine constructor sizes its
    // cells from counts.bins.num_bins. The filters below must likewise be in place before
    // newEngine, since each engine works on a clone of this cache.
    counts.init(tumorSample, maxDepth);
    readCache.reset(new AlgoReadCache(name, *context, (int)readFlagMask));
    char settings[64];
    snprintf(settings, sizeof settings, "min_map_qual=%d", minMapQual);
    if (!readCache->add("MapQualFilter", settings))
        throw RuntimeError(format_error("%s: failed to instantiate the \"%s\" read filter\n", name.c_str(), "MapQualFilter"));
    // The 30 here and the 5 further down are fixed in the code; unlike min_map_qual they have no
    // option.
    snprintf(settings, sizeof settings, "min_read_len=%d", 30);
    if (!readCache->add("ReadLengthFilter", settings))
        throw RuntimeError(
            format_error("%s: failed to instantiate the \"%s\" read filter\n", name.c_str(), "ReadLengthFilter"));
    if (trimItrErrors) {
        snprintf(settings, sizeof settings, "min_palindrome_size=%d", 5);
        if (!readCache->add("ClipPalindromeReadTransform", settings))
            throw RuntimeError(format_error("%s: failed to instantiate the \"%s\" read filter\n", name.c_str(),
                                            "ClipPalindromeReadTransform"));
    }
}

void OrientationBias::openAltTable() {
    altTable = fopen(altTablePath.c_str(), "w");
    if (!altTable)
        throw InvalidArgument(
            format_error("%s: cannot open file %s, %s", name.c_str(), altTablePath.c_str(), strerror(errno)));
    // Registered only once the open has succeeded, and released in close after the main output is
    // written. A temporary table is left out because close and the destructor delete it
    // themselves.
    if (!altTableTemporary) registerPartialOutput(altTablePath);
    if (!OrientationBiasFiles::writeAltHeader(altTable, tumorSample))
        throw RuntimeError(format_error("Failed to write file %s: %s\n", altTablePath.c_str(), strerror(errno)));
}

void OrientationBias::init() {
    Algo::init();
    if (context->mode == kModeNonTraversal) {
        // A merge run learns from mergedRows in memory, so it writes a table only when f1r2_stats
        // asks for the side files.
        if (f1r2Stats.empty()) return;
        openAltTable();
        for (const SiteStats& site : mergedRows)
            if (!OrientationBiasFiles::writeAltRow(altTable, site))
                throw RuntimeError(format_error("Failed to write file %s: %s\n", altTablePath.c_str(), strerror(errno)));
        return;
    }
    // A traversal needs a table on disk in any case: merge streams rows into it, and close has
    // them read back. Without f1r2_stats it goes to a temporary path.
    if (f1r2Stats.empty()) {
        altTablePath = Algo::tempfile(context->tempDir, output + ".alt_table", 0);
        altTableTemporary = true;
    }
    openAltTable();
}

void OrientationBias::mergePartialFiles() {
    for (const std::string& path : partials)
        OrientationBiasFiles::readPartial(path, name, counts, [&](SiteStats& site) { mergedRows.push_back(site); });
    // The values in the files replace what the command line gave; the partial header check rejects
    // files that disagree on either. The quality and indel thresholds have no effect in a merge
    // run, because they act only while reads are counted.
    tumorSample = counts.sample;
    maxDepth = counts.maxDepth;
}

void OrientationBias::outputFiles(std::vector<std::string>& out) const {
    if (output.empty()) return;
    out.push_back(output);
    if (!f1r2Stats.empty()) {
        out.push_back(altTablePath);
        out.push_back(refHistogramPath);
        out.push_back(altHistogramPath);
    }
}

void OrientationBias::inputFiles(std::vector<std::string>& in) const {
    in.insert(in.end(), partials.begin(), partials.end());
}

Algo::Engine* OrientationBias::newEngine(const AlgoContext& ctx) {
    return new Engine(ctx, this);
}

void OrientationBias::merge(const Shard&, Algo::Result* result) {
    // Takes ownership of the engine's result, so it is freed even when a row cannot be written.
    // Nothing here is locked, so calls must not overlap. A cell index is split back into name and
    // bin by division: with 200 bins, index 1007 is name 5, bin 7.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    const int bins = counts.bins.num_bins;
    for (const Result::Cell& c : r->ref) counts.ref.addToBin(c.index / bins, c.index % bins, c.count);
    for (const Result::Cell& c : r->alt) counts.alt.addToBin(c.index / bins, c.index % bins, c.count);
    for (const SiteStats& s : r->altSites)
        if (!OrientationBiasFiles::writeAltRow(altTable, s))
            throw RuntimeError(format_error("Failed to write file %s: %s\n", altTablePath.c_str(), strerror(errno)));
}

void OrientationBias::closeAltTable() {
    // The member is cleared before anything can throw, so the destructor cannot close the same
    // stream twice. A null handle, as in a merge run without side files, is not an error.
    FILE* f = altTable;
    altTable = nullptr;
    if (!f) return;
    const bool ok = fflush(f) == 0 && !ferror(f);
    // Saved now because the fclose below may overwrite errno before the message is built.
    const int err = errno;
    if (!ok) {
        fclose(f);
        throw RuntimeError(format_error("Failed to write file %s: %s\n", altTablePath.c_str(), strerror(err)));
    }
    if (fclose(f) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s\n", altTablePath.c_str(), strerror(errno)));
}

void OrientationBias::close() {
    // The table must be flushed and closed first, since writePartialFile and learnAndWrite open it
    // again by path. The histogram files follow before learnAndWrite, which folds counts.ref and
    // counts.alt in place; written later, they would lack the non-canonical names.
    closeAltTable();
    if (!f1r2Stats.empty()) {
        OrientationBiasFiles::writeHistogramFile(refHistogramPath, name, tumorSample, counts.ref);
        OrientationBiasFiles::writeHistogramFile(altHistogramPath, name, tumorSample, counts.alt);
    }
    if (context->mode == kModeShardedTraversal) {
        writePartialFile();
    } else {
        learnAndWrite();
    }
    if (altTableTemporary) {
        unlink(altTablePath.c_str());
        altTableTemporary = false;
    }
    // The side files count as complete only with the run's main output.
    if (!f1r2Stats.empty())
        for (const std::string& p : {altTablePath, refHistogramPath, altHistogramPath}) releasePartialOutput(p);
}

void OrientationBias::writePartialFile() {
    FILE* out = fopen(output.c_str(), "wb");
    if (!out)
        throw InvalidArgument(format_error("%s: cannot open file %s, %s", name.c_str(), output.c_str(), strerror(errno)));
    registerPartialOutput(output);
    bool ok;
    // writePartial reads the alt table back and can throw, for example when that file cannot be
    // opened; without the catch, out would stay open. On every failure the output stays
    // registered, as only a successful fclose leads to the release.
    try {
        ok = OrientationBiasFiles::writePartial(out, counts, altTablePath, name) && fflush(out) == 0 && !ferror(out);
    } catch (...) {
        fclose(out);
        throw;
    }
    const int err = errno;
    if (!ok) {
        fclose(out);
        throw RuntimeError(format_error("Failed to write file %s: %s\n", output.c_str(), strerror(err)));
    }
    if (fclose(out) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s\n", output.c_str(), strerror(errno)));
    releasePartialOutput(output);
}

void OrientationBias::learnAndWrite() {
    OrientationBiasModel::AltSites altSites;
    if (context->mode != kModeNonTraversal) {
        OrientationBiasFiles::loadAltTable(altTablePath, name, tumorSample, altSites);
    } else {
        // Every canonical context gets an entry even when it has no rows, as loadAltTable does for
        // the other branch. The map key is taken after canonicalizeSite because that call may
        // rewrite the row's context; rows it refuses are dropped.
        for (const std::string& c : canonicalContexts()) altSites[c];
        for (SiteStats& site : mergedRows)
            if (canonicalizeSite(site)) altSites[std::string(site.context, 3)].push_back(site);
        // Swapping with an empty vector gives the row storage back before training; clear would
        // keep the capacity.
        std::vector<SiteStats>().swap(mergedRows);
    }
    foldRefHistograms(counts.ref);
    foldAltHistograms(counts.alt);
    static TimerStats* learnTimer = TimerStats::lookup("learn");
    OrientationBiasModel model;
    {
        ScopedTimer t(learnTimer);
        model.init();
        model.learn(counts.ref, counts.alt, altSites, context->pool);
    }
    model.writePriorTable(output, tumorSample, name);
}

// Reverse-complement contexts go into their canonical ones: a read
// orientation seen on the other strand is the opposite orientation here.
void OrientationBias::foldRefHistograms(HistogramSet& ref) {
    // A context never equals its own reverse complement, because no middle base is its own
    // complement, so a histogram is not moved into itself. The moves must come before restrictTo,
    // or the counts of the mirrored contexts would be lost.
    for (const std::string& c : canonicalContexts()) {
        const int from = ref.find(contextReverseComplement(c));
        if (from >= 0) ref.moveInto(from, ref.find(c));
    }
    ref.restrictTo(canonicalContexts());
}

void OrientationBias::foldAltHistograms(HistogramSet& alt) {
    for (const std::string& n : canonicalAltNames()) {
        // Names have the form context, alt base, orientation, so n[4] is the alt and n[7] the
        // digit after F. For ACG_T_F1R2 the mirror is CGT_A_F2R1: context reversed and
        // complemented, alt complemented, orientation swapped.
        const std::string mirror =
            contextReverseComplement(n.substr(0, 3)) + "_" + complementBase(n[4]) + (n[7] == '1' ? "_F2R1" : "_F1R2");
        const int from = alt.find(mirror);
        if (from >= 0) alt.moveInto(from, alt.find(n));
    }
    alt.restrictTo(canonicalAltNames());
}

// ---------------------------------------------------------------------------

OrientationBias::Engine::Engine(const AlgoContext& ctx, OrientationBias* stage)
    : Algo::Engine(ctx, stage), stage_(stage) {
    // exec and done dereference cache_, so they need a stage that has a read cache; countChunk
    // works without one.
    if (stage->readCache) cache_.reset(stage->readCache->clone(ctx));
    // Room for a full chunk plus one flanking base on either side, the most that exec requests at
    // once.
    ref_.resize(kChunk + 2);
    bases_.assign((size_t)kChunk * 8, 0);
    indels_.assign(kChunk, 0);
    mq_.assign((size_t)kChunk * 256, 0);
    mqCount_.assign(kChunk, 0);
    // An empty site has low 255 and high 0, so its first read sets both ends. medianMapQual
    // restores this state after use.
    mqLo_.assign(kChunk, 255);
    mqHi_.assign(kChunk, 0);
    refCells_.init(allContexts().size(), stage->counts.bins.num_bins);
    altCells_.init(allAltNames().size(), stage->counts.bins.num_bins);
}

OrientationBias::Engine::~Engine() {}

void OrientationBias::Engine::init() {
    Algo::Engine::init();
    altSites_.clear();
}

void OrientationBias::Engine::exec(Locus begin, Locus stepEnd) {
    static TimerStats* fetchRefTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* statsTimer = TimerStats::lookup("build_stats");
    // start is the end of the previous step (the shard's start at first);
    // moving it on lets the driver free the reads behind this step.
    cache_->advance(start);
    start = stepEnd;
    const char* contig = context->shard.contig;
    for (Locus cs = begin; cs < stepEnd;) {
        const Locus ce = stepEnd - cs > (Locus)kChunk ? cs + kChunk : stepEnd;
        // The fetch is widened by one base on each side so that edge sites have their context. For
        // cs 4096 and ce 8192 it covers 4095 up to but excluding 8193, 4098 bases for 4096 sites.
        // At cs 0 there is no left neighbour, so the first site is position 1.
        const Locus g = cs ? cs - 1 : 0;
        int n;
        {
            ScopedTimer t(fetchRefTimer);
            n = context->reference->fetch(contig, g, ce + 1, ref_.data());
        }
        if (n < 0)
            throw RuntimeError(format_error("%s: Failed to read the reference of %s at %u-%u\n", stage_->name.c_str(),
                                            contig, g + 1, ce + 1));
        if (n == 0) return;
        const Locus fetchedEnd = g + n;
        {
            ScopedTimer t(fetchTimer);
            cache_->fetch(cs, std::min(ce, fetchedEnd), reads_);
        }
        if (!reads_.empty()) {
            ScopedTimer t(statsTimer);
            countChunk(cs, ce, ref_.data(), n, g, reads_);
        }
        // countChunk keeps no pointer to the reads, so they can go back before the next chunk
        // fills the list.
        context->readCache->giveBack(reads_);
        if (fetchedEnd <= ce) return;  // the contig ends here
        cs = ce;
    }
}

void OrientationBias::Engine::countChunk(Locus cs, Locus ce, const char* ref, int n, Locus g,
                                         const std::list<Read*>& reads) {
    // A site needs both neighbours, so n bases give n - 2 sites. The per-site arrays must be zero
    // on entry; summarizeSites clears what it used, which is why it has to follow the reads of
    // every chunk.
    if (n < 3) return;
    numSites_ = n - 2;
    siteBase_ = g + 1;
    for (const Read* read : reads) countRead(read, cs, ce);
    summarizeSites(ref);
}

void OrientationBias::Engine::countRead(const Read* read, Locus stepStart, Locus stepEnd) {
    if (!read->rg || read->rg->sampleIndex != stage_->tumorSampleIndex || read->end <= read->pos) return;
    Locus wb = 0, we = UINT32_MAX;
    read->clipToAdaptor(wb, we);
    Read::AlignIter it;
    read->initAlignIter(it, wb, we, Read::SNP | Read::DEL);
    const bool first = read->flag & 0x40, reverse = read->flag & 0x10;
    // True for a forward first read or a reverse second read. Flags 99 and 147, the two mates of
    // one pair, both give true; flag 83, a reverse first read, gives false.
    const bool f1r2 = first != reverse;
    const uint8_t* quals = read->getQuals();
    const char* bases = read->getBases();
    const int minQ = stage_->minBaseQual;
    const uint32_t mq = read->mapq;
    // The site range can be narrower than the step at either end of a contig, so array indexes are
    // checked against lo and hi and not against the step limits.
    const int64_t lo = siteBase_, hi = (int64_t)siteBase_ + numSites_;
    auto addMq = [&](int i) {
        ++mq_[(size_t)i * 256 + mq];
        ++mqCount_[i];
        if (mq < mqLo_[i]) mqLo_[i] = (uint8_t)mq;
        if (mq > mqHi_[i]) mqHi_[i] = (uint8_t)mq;
    };
    while (read->nextAlignIter(it)) {
        if (it.rbeg >= stepEnd) break;
        if (it.rend <= stepStart) continue;
        const int64_t s = it.rbeg, e = it.rend;
        if (it.type == Read::SNP) {
            bool lastCounted = false;
            // A deletion is charged to the last aligned base before it, an insertion to the first
            // aligned base after it. If the block is a single base lying between the two,
            // lastCounted keeps that read from being counted twice at the same site.
            if (it.nextType == Read::DEL && quals[it.qend - 1] > minQ && e - 1 >= lo && e - 1 < hi) {
                ++indels_[e - 1 - lo];
                lastCounted = true;
            }
            if ((!lastCounted || s + 1 < e) && it.prevType == Read::INS && quals[it.qbeg] > minQ && s >= lo && s < hi)
                ++indels_[s - lo];
            const int64_t from = std::max(s, lo), to = std::min(e, hi);
            for (int64_t p = from; p < to; ++p) {
                const int q = it.qbeg + (int)(p - s);
                const int b = baseCode[(unsigned char)bases[q]];
                // The quality test is strict: with minBaseQual 20, the lowest quality counted is
                // 21. Codes above 3 are bases other than A, C, G and T. A skipped base adds
                // nothing to the mapping-quality histogram either.
                if (quals[q] <= minQ || b > 3) continue;
                const int i = (int)(p - lo);
                int32_t* c = &bases_[(size_t)i * 8];
                ++c[b];
                if (f1r2) ++c[4 + b];
                addMq(i);
            }
        } else if (minQ <= 15) {
            // Deleted positions are counted only when minBaseQual is 15 or less. At the default of
            // 20 a deletion therefore shows only at the base before it.
            const int64_t from = std::max(s, lo), to = std::min(e, hi);
            for (int64_t p = from; p < to; ++p) {
                ++indels_[p - lo];
                addMq((int)(p - lo));
            }
        }
    }
}

int OrientationBias::Engine::medianMapQual(int i) {
    const int n = mqCount_[i];
    if (n == 0) return 0;
    uint32_t* h = &mq_[(size_t)i * 256];
    // The k-th smallest (0-based) for k = (n - 1) / 2 and n / 2.
    const int k1 = (n - 1) / 2, k2 = n / 2;
    int v1 = -1, v2 = -1, seen = 0;
    // Scanning only from the lowest to the highest quality seen is enough to find the ranks and
    // also zeroes every bin in use, so no counts are carried into the next chunk.
    for (int q = mqLo_[i]; q <= mqHi_[i]; ++q) {
        seen += h[q];
        if (v1 < 0 && seen > k1) v1 = q;
        if (v2 < 0 && seen > k2) v2 = q;
        h[q] = 0;
    }
    mqCount_[i] = 0;
    mqLo_[i] = 255;
    mqHi_[i] = 0;
    return (v1 + v2) / 2;
}

void OrientationBias::Engine::summarizeSites(const char* ref) {
    const OrientationDepthBins& depthBins = stage_->counts.bins;
    for (int i = 0; i < numSites_; ++i) {
        int32_t* c = &bases_[(size_t)i * 8];
        SiteStats site;
        // ref + i is the left neighbour, so the middle letter is the site at siteBase_ + i. Each
        // 16-byte copy below takes four counts: first all reads, then the F1R2 ones.
        memcpy(site.context, ref + i, 3);
        memcpy(site.base_count, c, 16);
        memcpy(site.f1r2_count, c + 4, 16);
        site.indel_count = indels_[i];
        site.summarize();
        // Must run for ineligible sites too, because it also empties the site's mapping-quality
        // histogram.
        site.median_map_qual = medianMapQual(i);
        memset(c, 0, 32);
        indels_[i] = 0;
        if (!site.isEligible(stage_->minMedianMapQual, stage_->maxIndelRatio)) continue;
        // Sites with two or more alt reads are kept as whole rows; those with none or one are
        // reduced to a histogram cell by depth.
        if (site.alt_count >= 2) {
            altSites_.push_back(site);
            continue;
        }
        // Contexts with a flank other than A, C, G, T have no histogram.
        const int ci = contextIndex(site.context);
        if (ci < 0) continue;
        const int bin = depthBins.bin(site.depth);
        if (site.alt_count == 0) {
            if (site.ref_count >= 1) refCells_.add(ci, bin);
        } else {
            const int r = baseCode[(unsigned char)site.context[1]], a = baseCode[(unsigned char)site.alt];
            // Exactly one alt read is left in this branch, so alt_f1r2 tells its orientation: 1 is
            // F1R2, 0 is F2R1.
            const int name = altNameIndex(ci, r, a, site.alt_f1r2 >= 1);
            altCells_.add(name, bin);
        }
    }
    numSites_ = 0;
}

void OrientationBias::Engine::Cells::init(size_t names, int bins) {
    numBins = bins;
    // At most 1024 bins per name are held flat, which bounds this array whatever max_depth is; add
    // sends higher bins to the map.
    width = bins < 1024 ? bins : 1024;
    flat.assign(names * width, 0);
}

void OrientationBias::Engine::Cells::flush(std::vector<Result::Cell>& out) {
    std::sort(touched.begin(), touched.end());
    out.reserve(touched.size() + deep.size());
    for (uint32_t i : touched) {
        // Converts from the flat stride to the stride merge divides by. With 5000 bins the width
        // is 1024, so flat index 2055 is name 2, bin 7 and leaves as 10007. Zeroing the cell here
        // readies the array for the next shard.
        out.push_back({i / width * numBins + i % width, (uint32_t)flat[i]});
        flat[i] = 0;
    }
    touched.clear();
    for (const auto& kv : deep) out.push_back({kv.first, kv.second});
    deep.clear();
}

Algo::Result* OrientationBias::Engine::done() {
    // The shard is over, so the cache is moved past every position. The counters are emptied into
    // the result by flush and swap, and merge later takes ownership of it.
    cache_->advance(UINT32_MAX);
    Result* r = new Result;
    refCells_.flush(r->ref);
    altCells_.flush(r->alt);
    r->altSites.swap(altSites_);
    return r;
}
