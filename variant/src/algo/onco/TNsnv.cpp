/*
 * Drives a tumor/normal SNV calling stage around its inputs and outputs: options are parsed and
 * checked, output files opened, the pieces written for each shard joined, and everything closed.
 * The stage object owns the final files, while an Engine works on one shard and writes to
 * temporary files of its own. Engine::init opens those files, the write methods append to them,
 * and done closes them and passes their paths and a track cursor to TNsnv::merge, which appends
 * them to the outputs. The stage's init has to run before engines are created, because they copy
 * its known-site caches and VCF writer. In merge mode no reads are traversed and init itself joins
 * the partial files.
 */
#include "algo/onco/TNsnv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "algo/OptionTable.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/FileReaper.h"
#include "base/Logger.h"
#include "base/PartialOutput.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/VCFCache.h"
#include "readdata/filters/ReadFlagFilter.h"

// The strings given to format_error below appear here word for word, so a reworded message has to
// change in both places.
ERROR_FORMATS("%s: unknown option %s", "%s: invalid %s %s", "%s: missing output file",
              "%s: extra argument after output", "%s: --merge must not have input reference or bam files",
              "%s: no partial files for merge", "%s: Missing reference", "%s: Missing reference and bam input",
              "%s: Missing bam input", "%s: multiple normal sample id", "%s: multiple tumor sample id",
              "%s: tumor sample SM tag \"%s\" is not present in the bam file",
              "%s: normal sample SM tag \"%s\" is not present in the bam file",
              "%s: the input bam file has SM tags that are not being used", "%s: failed to open output file %s: %s",
              "%s: failed to open temp file %s: %s", "%s: failed to close tmp file %s: %s",
              "%s: Failed to write to file %s: %s\n", "%s: Failed to close file %s: %s\n",
              "%s: Failed to read file %s: %s\n", "%s: Failed to open file %s, %s", "%s: Failed to close file %s, %s");

static TemplateAlgoBuilder<TNsnv> tnsnvBuilder("TNsnv", "TNsnv");

// The literal is a float widened to double, so the value is about 0.00100000005 and not the double
// 0.001. Writing 0.001 instead would shift each power table built from it in setUp by a tiny
// amount.
const double TNsnv::kErrorRate = double(0.001f);

namespace {

Logger tnsnvLog("TNsnv");

// A row only makes the option known to the parser. parseOptions compares the names as strings, so
// a new row also needs a branch there or it ends in the unknown-option exception. The second
// column is 1 for options that take an argument, and the null row ends the table.
const OptionTable::Entry kTNsnvOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, nullptr},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The default holds the bits of kFixedFlagMask plus 0x500. The fixed mask goes to
// parseReadFlagMask as a separate argument whenever the option is given.
const uint32_t kDefaultFlagMask = 0x360704;
const uint32_t kFixedFlagMask = 0x360204;
const char kTrackLine[] = "track type=wiggle_0 name=SomaticCoverage\n";

// Relies on the slot order: the wiggle tracks sit together from kStdCov up to kSlots, with the VCF
// and call stats slots below them. A new output that is not a track has to go before kStdCov, or
// it would get track and block headers.
bool isTrack(int slot) { return slot >= TNsnv::kStdCov; }

// Clamps before narrowing, since a plain cast of a depth such as 3000000000 could come out
// negative. That depth gives 2147483647 here.
int depthIndex(uint64_t depth) { return depth > uint64_t(INT_MAX) ? INT_MAX : int(depth); }

// Text that is not a number reads as 0, as strtod and strtol give it;
// values the field cannot hold are refused.
struct NumberReader {
    // Held by reference, so a reader must not outlive the string it was built with.
    const std::string& stage;
    [[noreturn]] void refuse(const char* opt, const char* arg) const {
        throw InvalidArgument(format_error("%s: invalid %s %s", stage.c_str(), opt, arg));
    }
    long integer(const char* opt, const char* arg, long lo, long hi) const {
        errno = 0;
        const long v = strtol(arg, nullptr, 10);
        // The ERANGE test is needed besides the range test: strtol returns LONG_MAX on overflow,
        // which equals INT_MAX where long has 32 bits and would pass as a legal value. With the
        // limits 0 and 255, an argument of 300 is refused and "12abc" reads as 12.
        if (errno == ERANGE || v < lo || v > hi) refuse(opt, arg);
        return v;
    }
    double real(const char* opt, const char* arg, bool single) const {
        errno = 0;
        const double v = strtod(arg, nullptr);
        // strtod also reports ERANGE for results too small to represent, and those are accepted;
        // only overflow to infinity is refused. A literal "inf" does not set errno and passes.
        if (errno == ERANGE && std::isinf(v)) refuse(opt, arg);
        // Guards the cast to float made by the caller: 1e39 is a finite double but lies above
        // FLT_MAX, so it is refused for a float field and accepted for a double one.
        if (single && std::isfinite(v) && std::fabs(v) > FLT_MAX) refuse(opt, arg);
        return v;
    }
};

std::unique_ptr<VCFCache> openKnownSites(const std::string& path) {
    return std::unique_ptr<VCFCache>(new VCFCache(path.c_str(), GenomeIndex::Param()));
}

}  // namespace

// Tells whether a run beginning at this position needs a new block header, and moves the cursor
// there if so. It does not step past the run, so the caller must set nextPosition to the run's end
// afterwards. If the last run ended with nextPosition 1000 on the same contig, a start at 1000
// returns false and a start at 1005 returns true.
bool TNsnv::TrackCursor::startBlock(const std::string& contig, int position) {
    if (first) {
        firstContig = blockContig = contig;
        firstStart = nextPosition = position;
        first = false;
        return true;
    }
    if (contig != blockContig) {
        blockContig = contig;
        nextPosition = position;
        return true;
    }
    if (position != nextPosition) {
        nextPosition = position;
        return true;
    }
    return false;
}

// ---- the stage ----

TNsnv::TNsnv(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    VariantCallAlgo::addCommandLineItem(header, name,
                                        VariantCallAlgo::stageCommandLine(ctx.commandLine, argc, argv));
    OptionTable table(kTNsnvOptions);
    // With a usage request construction ends here, before options are checked, so nothing below
    // may be assumed to be set in that case.
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  &table))
        return;
    parseOptions(argc, argv, mergeMode);
    // Merging takes neither reference nor reads, so this branch returns before setUp: the power
    // tables, sample indexes and output settings stay unbuilt, and code reached in merge mode must
    // not use them.
    if (mergeMode) {
        if (ctx.mode != kModeNonTraversal)
            throw InvalidArgument(format_error("%s: --merge must not have input reference or bam files", name.c_str()));
        if (partials.empty()) throw InvalidArgument(format_error("%s: no partial files for merge", name.c_str()));
        modes |= 1 << kModeNonTraversal;
        return;
    }
    if (!ctx.reference)
        throw InvalidArgument(ctx.readCache ? format_error("%s: Missing reference", name.c_str())
                                            : format_error("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
    setUp();
}

TNsnv::~TNsnv() {
    // Reached with open files only when close did not get to them, for instance after an
    // exception. Errors from fclose are ignored here because a destructor should not throw.
    for (FILE*& f : files)
        if (f) {
            fclose(f);
            f = nullptr;
        }
}

// Fills the option fields and the positional paths. An option given twice keeps its last value,
// except cosmic and pon, which collect a list, and read_flag_mask, which passes the mask reached
// so far to the parser.
void TNsnv::parseOptions(int argc, char** argv, bool& merge) {
    const NumberReader num{name};
    OptionTable table(kTNsnvOptions);
    readFlagMask = kDefaultFlagMask;
    mergeTxt = 0;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // The short form -d comes back as its letter and is mapped to the long name, so both
        // spellings share one branch below. A return of 0 means a long option found through its
        // table index; other codes leave opt null and are reported as unknown.
        const char* opt = c == 'd' ? "dbsnp" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) {
            const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            throw InvalidArgument(format_error("%s: unknown option %s", name.c_str(), word));
        }
        // optarg is null for options without an argument, and building a std::string from a null
        // pointer is undefined, hence the empty string.
        const char* arg = optarg ? optarg : "";
        const std::string o = opt;
        auto real = [&](float& field) { field = float(num.real(opt, arg, true)); };
        auto real64 = [&](double& field) { field = num.real(opt, arg, false); };
        auto integer = [&](int& field) { field = int(num.integer(opt, arg, INT_MIN, INT_MAX)); };
        if (o == "dbsnp") dbsnpPath = arg;
        else if (o == "normal_sample") normalSample = arg;
        else if (o == "tumor_sample" || o == "pon_sample") tumorSample = arg;
        else if (o == "cosmic") cosmicPaths.push_back(arg);
        else if (o == "pon") ponPaths.push_back(arg);
        else if (o == "call_stats_out") outputs[kCallStats] = arg;
        else if (o == "stdcov_out") outputs[kStdCov] = arg;
        else if (o == "q20cov_out") outputs[kQ20Cov] = arg;
        else if (o == "power_out") outputs[kPower] = arg;
        else if (o == "tumor_depth_out") outputs[kTumorDepth] = arg;
        else if (o == "normal_depth_out") outputs[kNormalDepth] = arg;
        else if (o == "detect_pon") detectPon = true;
        else if (o == "out_only_pass") outOnlyPass = true;
        else if (o == "min_init_tumor_lod") real(minInitTumorLod);
        else if (o == "min_tumor_lod") real(minTumorLod);
        else if (o == "contamination_frac") real(contaminationFrac);
        else if (o == "min_cell_mutation_frac") real(minCellMutationFrac);
        else if (o == "min_normal_lod") real64(minNormalLod);
        else if (o == "min_strand_bias_lod") real(minStrandBiasLod);
        else if (o == "min_strand_bias_power") real(minStrandBiasPower);
        else if (o == "min_dbsnp_normal_lod") real(minDbsnpNormalLod);
        else if (o == "min_normal_allele_frac") real(minNormalAlleleFrac);
        else if (o == "min_tumor_allele_frac") real(minTumorAlleleFrac);
        else if (o == "min_base_qual") integer(minBaseQual);
        else if (o == "max_indel") integer(maxIndel);
        else if (o == "max_read_clip_frac") real(maxReadClipFrac);
        else if (o == "max_mapq0_frac") real(maxMapq0Frac);
        else if (o == "min_pir_median") real64(minPirMedian);
        else if (o == "min_pir_mad") real64(minPirMad);
        else if (o == "max_alt_mapq") maxAltMapq = uint8_t(num.integer(opt, arg, 0, 255));
        else if (o == "max_normal_alt_cnt") integer(maxNormalAltCnt);
        else if (o == "max_normal_alt_qsum") integer(maxNormalAltQsum);
        else if (o == "max_normal_alt_frac") real64(maxNormalAltFrac);
        else if (o == "power_allele_frac") real64(powerAlleleFrac);
        else if (o == "out_all_locus") outAllLocus = true;
        else if (o == "out_all_allele") outAllAllele = true;
        else if (o == "verbose_wiggle_file") verboseWiggle = true;
        else if (o == "more_info_in_vcf") moreInfoInVcf = true;
        else if (o == "merge") merge = true;
        else if (o == "merge_vcf") mergeTxt = 0;
        else if (o == "merge_txt") mergeTxt = 1;
        else if (o == "read_flag_mask") readFlagMask = parseReadFlagMask(readFlagMask, arg, kFixedFlagMask);
        else throw InvalidArgument(format_error("%s: unknown option %s", name.c_str(), opt));
    }
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (rest > 1 && !merge) throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    // The first positional word is the output, and in merge mode the words after it are the parts,
    // in the order in which they will be joined: "out.vcf a.vcf b.vcf" gives out.vcf as output and
    // two partials.
    outputs[kVcf] = argv[optind];
    for (int i = optind + 1; i < argc; ++i) partials.push_back(argv[i]);
}

// Needs the parsed options, since the tables are built from the thresholds. It runs once in the
// constructor, and the power tables are afterwards only read through getPower.
void TNsnv::setUp() {
    modes |= 1 << kModeShardedTraversal;
    // The larger fraction wins: 0 for the mutated-cell fraction and 0.02 for contamination give
    // 0.02. The result feeds both the tumor power table and diploidContamination, so the two stay
    // consistent.
    contaminationFloor = std::max(double(minCellMutationFrac), double(contaminationFrac));
    {
        static TimerStats* timer = TimerStats::lookup("algo_cache_init");
        ScopedTimer t(timer);
        tables.build(minBaseQual);
        tumorPower.init(kCachedDepths, kErrorRate, contaminationFloor, minTumorLod, powerAlleleFrac, 1.0);
        strandPower.init(kCachedDepths, kErrorRate, 0, minStrandBiasLod, 1.0);
        normalPower.init(kCachedDepths, kErrorRate, minNormalLod);
        dbsnpNormalPower.init(kCachedDepths, kErrorRate, minDbsnpNormalLod);
        diploidHalf.init(0.5, 0);
        diploidContamination.init(contaminationFloor, 0);
    }
    readDebugLoci();
    // Must come before the names are copied into outputSettings, because it fills in tumorSample
    // from the BAM header when PON detection runs without a given name.
    findSamples();
    outputSettings.stage = name;
    outputSettings.tumorName = tumorSample;
    outputSettings.normalName = normalSample;
    outputSettings.moreInfo = moreInfoInVcf;
    outputSettings.contaminationFrac = contaminationFrac;
}

// Reads the dbgloc environment variable, a comma-separated list of intervals with an optional
// "#level" at the end. For "A,,B#3" the level becomes 3, the suffix is cut off, the empty piece is
// skipped, and A and B are kept if they parse. Without a "#" the level is 1.
void TNsnv::readDebugLoci() {
    const char* env = getenv("dbgloc");
    if (!env) return;
    debugLevel = 1;
    debugLoci.clear();
    std::string value = env;
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        debugLevel = int(strtol(value.c_str() + hash + 1, nullptr, 10));
        value.resize(hash);
    }
    size_t from = 0;
    for (;;) {
        const size_t comma = value.find(',', from);
        std::string piece = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        Interval iv;
        if (!piece.empty() && iv.parse(&piece[0])) debugLoci.push_back(DebugLocus{iv.contig, iv.start, iv.end});
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // Pieces that do not parse are dropped without an error, so the count logged here is the way
    // to notice a mistyped interval.
    tnsnvLog.info("%s: dbgloc=%s: %zu debug intervals, level %d", name.c_str(), env, debugLoci.size(), debugLevel);
}

// Matches the read groups' sample names to the tumor and normal roles. Several read groups of one
// sample share a sampleIndex and count once, whereas two different indexes for the same role are
// an error. A normal index of -1 means that no normal was assigned.
void TNsnv::findSamples() {
    int t = -1, n = -1;
    bool unused = false;
    for (const ReadGroup* rg : context->readCache->getHeader()->getReadGroups()) {
        const int s = rg->sampleIndex;
        // A group without a sample name holds no sample to assign.
        if (s < 0 || !rg->sampleName || s == t || s == n) continue;
        const std::string sm = rg->sampleName;
        // In PON detection a sample takes the tumor role whatever its name, so a second sample
        // fails as a duplicate tumor and n stays -1. Otherwise the tumor name is compared first:
        // giving the same name for both roles leaves the normal unassigned and ends in the
        // missing-normal error.
        if (!detectPon && sm != tumorSample) {
            if (sm == normalSample) {
                if (n != -1) throw InvalidArgument(format_error("%s: multiple normal sample id", name.c_str()));
                n = s;
            } else {
                unused = true;
            }
        } else {
            if (t != -1) throw InvalidArgument(format_error("%s: multiple tumor sample id", name.c_str()));
            t = s;
            if (tumorSample.empty()) tumorSample = sm;
        }
    }
    // These checks wait until all read groups have been seen, and the missing names come before
    // the unused ones. A misspelled tumor name is thus reported as missing, although it also
    // leaves the real sample unused.
    if (t == -1)
        throw InvalidArgument(format_error("%s: tumor sample SM tag \"%s\" is not present in the bam file",
                                           name.c_str(), tumorSample.c_str()));
    if (!normalSample.empty() && n == -1)
        throw InvalidArgument(format_error("%s: normal sample SM tag \"%s\" is not present in the bam file",
                                           name.c_str(), normalSample.c_str()));
    if (unused)
        throw InvalidArgument(format_error("%s: the input bam file has SM tags that are not being used", name.c_str()));
    tumorSampleIndex = t;
    normalSampleIndex = n;
}

void TNsnv::init() {
    if (context->mode == kModeUsage) return;
    Algo::init();
    // The whole merge happens here, and close then returns at once for this mode.
    if (mergeMode) {
        if (mergeTxt)
            mergeTextFiles();
        else
            mergeVcfFiles();
        return;
    }
    if (context->mode == kModeNonTraversal) return;
    if (!dbsnpPath.empty()) dbsnp = openKnownSites(dbsnpPath);
    for (const std::string& p : cosmicPaths) cosmic.push_back(openKnownSites(p));
    for (const std::string& p : ponPaths) pon.push_back(openKnownSites(p));
    for (int s = 0; s < kSlots; ++s) {
        const std::string& path = outputs[s];
        if (path.empty()) continue;
        if (s == kVcf) {
            GenomeIndex::Param param;
            param.format = "vcf";
            param.noOptimize = context->mode == kModeShardedTraversal;
            writer.reset(new VCFWriter(name.c_str(), param));
            writer->open(path.c_str());
        } else {
            files[s] = fopen(path.c_str(), "w");
            if (!files[s])
                throw RuntimeError(
                    format_error("%s: failed to open output file %s: %s", name.c_str(), path.c_str(), strerror(errno)));
        }
        // Registered only once the open has succeeded, and taken off the list again in close.
        // Standard output is no file to clean up, so "-" is left out.
        if (path != "-") registerPartialOutput(path);
    }
    // The headers of the outputs are written once, here. The engines' text files hold only bodies,
    // which lets TNsnv::merge append them unchanged.
    if (files[kCallStats]) writeCallStatsHeader(files[kCallStats], name);
    // The header has to be complete before writeHeader: contigs, reference line and the stage's
    // own lines all go in first.
    if (writer) {
        FAHandle* ref = context->reference;
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        ref->getContigs(contigs, index);
        const char* build = ref->build();
        header.setContigs(contigs, build && *build ? build : nullptr);
        header.addLine("reference", (std::string("file://") + ref->path()).c_str());
        if (writer->index && writer->index->contigs().empty()) writer->index->setContigs(contigs);
        addTNsnvHeaderLines(header, outputSettings);
        if (context->pool && context->pool->threadCount() >= 2) writer->setThreadCoop(context->pool);
        writer->writeHeader(&header);
    }
    for (int s = kStdCov; s < kSlots; ++s)
        if (files[s]) fputs(kTrackLine, files[s]);
}

Algo::Engine* TNsnv::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Takes ownership of the result and appends the shard's files to the outputs as they are, so calls
// must arrive in genome order. A null result is ignored.
void TNsnv::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    bool blockHeader = false;
    // The engine writes no header for its first track position, since only the stage knows where
    // the shard before it ended. If that one ended at 199 and this one starts at 200 on the same
    // contig, the tracks run on without a header. startBlock stands before the "||" because it
    // must update the cursor in verbose mode too.
    if (!r->cursor.first) {
        blockHeader = cursor.startBlock(r->cursor.firstContig, r->cursor.firstStart) || verboseWiggle;
        // Moves the stage's cursor to the end of this shard, so that the next one is compared with
        // the last position written and not with this shard's first.
        cursor.blockContig = r->cursor.blockContig;
        cursor.nextPosition = r->cursor.nextPosition;
    }
    for (int s = 0; s < kSlots; ++s) {
        const std::string& tmp = r->tempPaths[s];
        if (outputs[s].empty() || tmp.empty()) continue;
        if (s == kVcf) {
            if (writer) writer->mergeTempFile(r.get(), tmp.c_str());
            removeFileLater(tmp);
            continue;
        }
        if (!files[s]) continue;
        // An unset cursor means that the shard wrote no track line, so there is nothing to copy
        // and firstStart holds no position for a header.
        if (isTrack(s) && r->cursor.first) {
            removeFileLater(tmp);
            continue;
        }
        if (isTrack(s) && blockHeader)
            writeBlockHeader(files[s], r->cursor.firstContig.c_str(), uint32_t(r->cursor.firstStart));
        copyInto(s, tmp);
    }
}

// Appends a temporary file to an open output. The file is queued for removal only after a complete
// copy, so a failure leaves it in place.
void TNsnv::copyInto(int slot, const std::string& tmp) {
    FILE* in = fopen(tmp.c_str(), "rb");
    if (!in)
        throw RuntimeError(format_error("%s: failed to open temp file %s: %s", name.c_str(), tmp.c_str(), strerror(errno)));
    FILE* out = files[slot];
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) {
            // errno is saved first because fclose may overwrite it before the message is built.
            const int err = errno;
            fclose(in);
            throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", name.c_str(),
                                            outputs[slot].c_str(), strerror(err)));
        }
    // fread returns 0 both at end of file and on error, and only ferror tells them apart. Without
    // this test a failed read would pass as a shorter file.
    const bool readError = ferror(in);
    const int err = errno;
    fclose(in);
    if (readError)
        throw RuntimeError(format_error("%s: Failed to read file %s: %s\n", name.c_str(), tmp.c_str(), strerror(err)));
    if (ferror(out))
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", name.c_str(), outputs[slot].c_str(), strerror(errno)));
    removeFileLater(tmp);
}

void TNsnv::closeFile(int slot) {
    FILE* f = files[slot];
    // Cleared before anything can throw, so the destructor does not close the same stream a second
    // time.
    files[slot] = nullptr;
    if (!f) return;
    // Much of the output may still sit in the stdio buffer, so a full disk can first show in this
    // flush. Its errno is kept apart from that of fclose, and the message uses the one belonging
    // to the step that failed.
    const bool written = fflush(f) == 0 && !ferror(f);
    const int err = errno;
    const bool closed = fclose(f) == 0;
    if (!written || !closed)
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", name.c_str(), outputs[slot].c_str(),
                                        strerror(written ? errno : err)));
}

void TNsnv::close() {
    if (mergeMode) return;
    // The text outputs first: a failure there leaves no VCF index behind.
    for (int s = 0; s < kSlots; ++s)
        if (s != kVcf) closeFile(s);
    if (writer) {
        writer->close();
        writer.reset();
    }
    // Temporary files are removed in the background, so this waits for the pending removals. The
    // outputs are released as finished only after that, and an exception in an earlier step leaves
    // them registered as partial.
    waitForFileRemovals();
    if (context->mode == kModeTraversal || context->mode == kModeShardedTraversal)
        for (const std::string& p : outputs)
            if (!p.empty() && p != "-") releasePartialOutput(p);
    const uint64_t n = lociSeen.load();
    // The percentages refer to positions with reads: 50 of 1000 prints as 5.0000%. With no
    // positions they are 0, which avoids a division by zero.
    tnsnvLog.info("%s: %lu positions with reads, %lu (%.4f%%) past the allele-fraction screen, %lu (%.4f%%) past the "
                "first LOD",
                name.c_str(), (unsigned long)n, (unsigned long)lociStage2.load(),
                n ? 100.0 * double(lociStage2.load()) / double(n) : 0.0, (unsigned long)lociStage3.load(),
                n ? 100.0 * double(lociStage3.load()) / double(n) : 0.0);
}

void TNsnv::getStats(Stats& stats) {
    std::vector<std::string>& v = stats["output file size"];
    if (!outputs[kVcf].empty()) v.push_back(std::to_string((long)IOHandle::file_size(outputs[kVcf].c_str())));
}

void TNsnv::outputFiles(std::vector<std::string>& out) const {
    // In merge mode only the positional output is written, so paths given through the other output
    // options are not reported.
    for (int s = 0; s < kSlots; ++s)
        if (!outputs[s].empty() && outputs[s] != "-" && (!mergeMode || s == kVcf)) out.push_back(outputs[s]);
}

void TNsnv::inputFiles(std::vector<std::string>& in) const {
    if (!dbsnpPath.empty()) in.push_back(dbsnpPath);
    in.insert(in.end(), cosmicPaths.begin(), cosmicPaths.end());
    in.insert(in.end(), ponPaths.begin(), ponPaths.end());
    in.insert(in.end(), partials.begin(), partials.end());
}

// Joins text parts line by line into the positional output, keeping the first two lines of the
// first part only. Two parts of 5 lines each give 5 + 3 = 8 lines, and an empty part adds none.
void TNsnv::mergeTextFiles() {
    const std::string& path = outputs[kVcf];
    FILE* out = fopen(path.c_str(), "w");
    if (!out)
        throw RuntimeError(format_error("%s: Failed to open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
    registerPartialOutput(path);
    char* line = nullptr;
    size_t cap = 0;
    // Always throws, so the code after a call to it does not run and a null input never reaches
    // getline. The error number is passed by value, so free and fclose cannot change it before the
    // message is made. It closes the output but not the current input, which the caller must close
    // first.
    auto fail = [&](const char* fmt, const std::string& file, int err) {
        free(line);
        fclose(out);
        throw RuntimeError(format_error(fmt, name.c_str(), file.c_str(), strerror(err)));
    };
    for (size_t i = 0; i < partials.size(); ++i) {
        FILE* in = fopen(partials[i].c_str(), "r");
        if (!in) fail("%s: Failed to open file %s, %s", partials[i], errno);
        ssize_t n;
        // getline grows one buffer that is reused for all parts. Its return value is the line
        // length, and writing by that length keeps any embedded null bytes. A negative return can
        // be an end of file or an error, which ferror separates below.
        for (int lineNo = 0; (n = getline(&line, &cap, in)) >= 0; ++lineNo) {
            // Later files repeat the "##quandel" line and the column names.
            if (i > 0 && lineNo < 2) continue;
            if (fwrite(line, 1, size_t(n), out) != size_t(n)) {
                const int err = errno;
                fclose(in);
                fail("%s: Failed to write to file %s: %s\n", path, err);
            }
        }
        const bool readError = ferror(in);
        const int err = errno;
        fclose(in);
        if (readError) fail("%s: Failed to read file %s: %s\n", partials[i], err);
    }
    free(line);
    // The flush check below may still call fail, which frees line again. Freeing a null pointer
    // does nothing, so this assignment prevents a double free.
    line = nullptr;
    if (fflush(out) != 0 || ferror(out)) fail("%s: Failed to write to file %s: %s\n", path, errno);
    // Throws directly instead of through fail, because the stream is gone after fclose even when
    // it reports an error and must not be closed again.
    if (fclose(out) != 0)
        throw RuntimeError(format_error("%s: Failed to close file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
    releasePartialOutput(path);
}

void TNsnv::mergeVcfFiles() {
    const std::string& path = outputs[kVcf];
    GenomeIndex::Param param;
    param.format = "vcf";
    VCFWriter w(name.c_str(), param);
    w.open(path.c_str());
    if (path != "-") registerPartialOutput(path);
    if (context->pool && context->pool->threadCount() >= 2) w.setThreadCoop(context->pool);
    for (const std::string& f : partials) w.merge(f.c_str());
    // Parts without records append nothing: the output still gets its header.
    if (w.position() == 0) {
        // partials[0] exists because the constructor refuses an empty list in merge mode.
        std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(partials[0].c_str(), "r"));
        if (!in)
            throw RuntimeError(format_error("%s: Failed to open file %s, %s", name.c_str(), partials[0].c_str(),
                                            strerror(errno)));
        w.appendHeader(in.get(), partials[0].c_str(), true, false);
    }
    w.close();
    if (path != "-") releasePartialOutput(path);
}

// Looks up the powers for the depths of one locus. The dbSNP normal threshold applies only where
// the site is in dbSNP and not in COSMIC; a COSMIC entry brings back the ordinary one. With a
// normal sample the powers multiply, so 0.9 and 0.8 give 0.72; without one the tumor power stands
// alone.
void TNsnv::fillPowers(LocusCall& call) const {
    call.tumor_power = tumorPower.getPower(depthIndex(call.tumor_depth));
    call.normal_power_nsp = normalPower.getPower(depthIndex(call.normal_depth));
    call.normal_power_wsp = dbsnpNormalPower.getPower(depthIndex(call.normal_depth));
    const bool dbsnpOnly = (call.site_flags & kSiteDbsnp) && !(call.site_flags & kSiteCosmic);
    call.normal_power = dbsnpOnly ? call.normal_power_wsp : call.normal_power_nsp;
    call.power = hasNormal() ? call.tumor_power * call.normal_power : call.tumor_power;
}

// Same rule as fillPowers, taken from a LocusRecord. The two must change together, or the power
// track would disagree with the power reported for calls.
double TNsnv::trackPower(const LocusRecord& r) const {
    double p = tumorPower.getPower(depthIndex(r.tumor_depth));
    if (hasNormal()) {
        const bool dbsnpOnly = (r.site_flags & kSiteDbsnp) && !(r.site_flags & kSiteCosmic);
        p *= (dbsnpOnly ? dbsnpNormalPower : normalPower).getPower(depthIndex(r.normal_depth));
    }
    return p;
}

// ---- the engine ----

TNsnv::Engine::Engine(const AlgoContext& ctx, TNsnv* s) : Algo::Engine(ctx, s), stage(s) {
    if (s->dbsnp) dbsnp.reset(new VCFCache(*s->dbsnp));
    for (const auto& c : s->cosmic) cosmic.emplace_back(new VCFCache(*c));
    for (const auto& c : s->pon) pon.emplace_back(new VCFCache(*c));
    if (s->writer) writer.reset(s->writer->clone());
}

TNsnv::Engine::~Engine() {
    for (FILE*& f : files)
        if (f) {
            fclose(f);
            f = nullptr;
        }
}

// Prepares the engine for one shard. The temporary paths and the cursor are reset here, so nothing
// from an earlier shard carries over.
void TNsnv::Engine::init() {
    Algo::Engine::init();
    const Shard& shard = context->shard;
    if (context->contig && end > context->contig->length) end = context->contig->length;
    if (dbsnp) dbsnp->setContig(shard.contig);
    for (auto& c : cosmic) c->setContig(shard.contig);
    for (auto& c : pon) c->setContig(shard.contig);
    for (int s = 0; s < kSlots; ++s) {
        // An output that was not requested keeps an empty path, which TNsnv::merge takes as a sign
        // to skip the slot.
        tempPaths[s].clear();
        const std::string& path = stage->outputs[s];
        if (path.empty()) continue;
        // "-" is not usable as a base for a file name, so a name with the process id stands in,
        // which keeps concurrent runs apart.
        tempPaths[s] = tempfile(path == "-" ? "stdout" + std::to_string(getpid()) : path, 0);
        if (s == kVcf) {
            if (!writer) continue;
            writer->open(tempPaths[s].c_str());
            writer->beginContig(shard.contig);
        } else {
            files[s] = fopen(tempPaths[s].c_str(), "w");
            if (!files[s])
                throw RuntimeError(format_error("%s: failed to open temp file %s: %s", stage->name.c_str(),
                                                tempPaths[s].c_str(), strerror(errno)));
        }
    }
    cursor = TrackCursor();
    cursor.firstContig = cursor.blockContig = shard.contig ? shard.contig : "";
}

// Each slot is cleared before its stream is closed, so after an exception the destructor closes
// only the files not yet reached here.
void TNsnv::Engine::closeFiles() {
    const char* n = stage->name.c_str();
    for (int s = 0; s < kSlots; ++s) {
        FILE* f = files[s];
        files[s] = nullptr;
        if (!f) continue;
        // A full disk shows in the stream's state, not in the lines written.
        const bool written = fflush(f) == 0 && !ferror(f);
        const int err = errno;
        const bool closed = fclose(f) == 0;
        if (!written)
            throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", n, tempPaths[s].c_str(), strerror(err)));
        if (!closed)
            throw RuntimeError(format_error("%s: failed to close tmp file %s: %s", n, tempPaths[s].c_str(), strerror(errno)));
    }
}

// Finishes the shard and gives the result to the caller, with TNsnv::merge as its later owner.
// Until the release a unique_ptr holds it, so an exception while closing does not leak it.
Algo::Result* TNsnv::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    for (int s = 0; s < kSlots; ++s) r->tempPaths[s] = tempPaths[s];
    r->cursor = cursor;
    if (writer && writer->output) {
        // endContig receives the result before the writer closes; merge later passes the same
        // object to mergeTempFile along with the path.
        writer->endContig(r.get());
        writer->close();
    }
    // The files must be closed before the result leaves, since merge opens them again by path and
    // would miss data still in the buffers.
    closeFiles();
    return r.release();
}

void TNsnv::Engine::writeCallStats(FILE* out, uint32_t position, const LocusCall& locus, const AlleleCall& call) {
    if (!out) return;
    const std::string ctx = referenceContext(position, refBases.data(), refStart, uint32_t(refBases.size()));
    writeCallStatsLine(out, stage->outputSettings, context->shard.contig, position, ctx, locus, call);
}

// Writes the call stats line first, even when there is no VCF output, so a caller must not also
// call writeCallStats for the same allele or the line would appear twice.
void TNsnv::Engine::writeVcfRecord(uint32_t position, const LocusCall& locus, const AlleleCall& call) {
    writeCallStats(files[kCallStats], position, locus, call);
    if (!writer || !writer->output) return;
    fillVcfRecord(record, stage->outputSettings, context->shard.contig, position, locus, call);
    IOHandle* out = writer->output;
    record.write(out, stage->header.samples);
    if (out->error())
        throw RuntimeError(format_error("%s: Failed to write to file %s: %s\n", stage->name.c_str(),
                                        tempPaths[kVcf].c_str(), strerror(errno)));
    // The entry covers one base, for example 500 to 501 for position 500.
    if (writer->current) writer->cache.add(position, position + 1);
    // The record object is reused for the next call, so its contents must be emptied here.
    record.clear();
}

// Adds one line per position to each open track. All tracks share one cursor, so their blocks
// break at the same places. For positions 10, 11 and 15, the first only sets firstStart and leaves
// its header to merge, 11 matches nextPosition and needs none, and 15 differs from the expected 12
// and starts a new block.
void TNsnv::Engine::writeTrackLine(const LocusRecord& r) {
    const uint32_t pos = r.position;
    if (cursor.first) {
        cursor.first = false;
        cursor.firstStart = int(pos);
    } else if (int(pos) != cursor.nextPosition || stage->verboseWiggle) {
        for (int s = kStdCov; s < kSlots; ++s)
            if (files[s]) writeBlockHeader(files[s], context->shard.contig, pos);
    }
    cursor.nextPosition = int(pos + 1);
    if (FILE* f = files[kStdCov]) fputs(r.site_flags & kSiteCovered ? "1\n" : "0\n", f);
    // Both sides must reach 20: counts of 35 and 19 give 0.
    if (FILE* f = files[kQ20Cov]) fputs(r.t_q20_count >= 20 && r.n_q20_count >= 20 ? "1\n" : "0\n", f);
    if (FILE* f = files[kPower]) fprintf(f, "%.6f\n", stage->trackPower(r));
    if (FILE* f = files[kTumorDepth]) fprintf(f, "%lu\n", (unsigned long)r.tumor_depth);
    if (FILE* f = files[kNormalDepth]) fprintf(f, "%lu\n", (unsigned long)r.normal_depth);
}
