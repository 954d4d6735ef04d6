/*
 * Counts reads per target and sample, then writes the count table, builds a panel of normals from
 * several samples, or normalises one sample against a panel and segments it. The constructor
 * parses and checks the options, init fixes the targets (matrix rows) and samples (columns), merge
 * adds the counts of each shard, and close does the numeric work and writes the output. targetList
 * gives the row order that the later steps share, and countMatrix points at the matrix in use. Two
 * slow jobs, checking target names and reading the panel, may overlap the counting and are joined
 * before their results are needed.
 */
#include "algo/cnv/CNV.h"

#include <malloc.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <climits>
#include <getopt.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "algo/OptionTable.h"
#include "algo/cnv/CNVEngine.h"
#include "algo/cnv/CnvTextFiles.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/StoppingBoundaries.h"
#include "algo/cnv/SvdMatrix.h"
#include "algo/cnv/TangentNormalizationResult.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "algo/cnv/TextOut.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: invalid option", "%s: Invalid %s value %s.\n", "%s: %s value %s is %s.\n",
              "%s: %s value %s is out of range.\n", "%s: nmin should be larger than 4 * kmax.",
              "%s: Split size is too small to be feasible for CNV.",
              "%s: No need to specify --target when coverage file is specified.",
              "%s: No need to specify --target when Panel of Normal (PoN) file is specified.",
              "%s: missing target file.", "%s: Failed to load target file %s", "%s: missing output file",
              "%s: extra argument after output", "%s: missing reference",
              "%s: You should not define input Panel of Normals(PoN) file to create PoN.",
              "%s: You need to define the file of Panel of Normals to run CNV, or use --create_pon option to "
              "create Panel of Normals.",
              "%s: You need to specify either the input BAM file(s) or input target weight file (use --coverage "
              "algo option).",
              "%s: undoSplits option can only be 'prune' or 'sdundo'.",
              "%s: --create_pon and --create_coverage would write the panel and the read-count table to one "
              "file; give one of them.",
              "%s: %s has targets on contig %s, which the reference lacks.",
              "ERROR: Target list in Coverage file does not match that in the Panel of Normals.",
              "%s: the Panel of Normals %s holds no targets.",
              "%s: sample %s has no reads on the targets; a Panel of Normals cannot be built with it.",
              "%s: sample %s has a count of %g at target %s; a Panel of Normals cannot be built with it.",
              "Not enough samples left to create Panel of Normals. Exiting...\n",
              "Not enough target probes left to create Panel of Normals. Exiting...\n",
              "Input target Covrerage cannot be empty.", "%s: Failed to open coverage file %s: %s",
              "Invalid target file format",
              "Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), after padding "
              "and removing overlaps.",
              "Error: Invalid input bed file with overlapping intervals between target %s ending at %u and %s "
              "staring at %u.",
              "Target name cannot be empty in the input bed file. Exiting.", "Target name %s is not unique.",
              "%s: the targets of contig %s are not consecutive in %s (line of target %s).",
              "Target file does not contain any valid entries.", "Need more target probes for CNV calling.",
              "%s: read group %s has no sample name (SM); every read group needs one.",
              "%s: the inputs carry no read group with a sample name (SM).",
              "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.",
              "ERROR: Only a single-sample BAM file is supported for CNV call.");

static TemplateAlgoBuilder<CNV> cnvBuilder("CNV", "CNV");

namespace {

// The level of the segmentation's sequential stopping rule.
constexpr double kSegmentEta = 0.05;

// The second field is 1 for options whose argument parseOptions reads and 0 for plain switches;
// the entry with a null name ends the table. parseOptions picks its branch by comparing names, so
// a new entry needs a branch there too: without one the option would be accepted and change
// nothing.
const OptionTable::Entry kOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250 bps"},
    {"target_min_split", 1, 0, "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split."},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Bounds are handed to the parser only when at least one of them is narrower than int itself. This
// also picks the error text: with the range 0 to INT_MAX the message names the allowed range,
// while with INT_MIN to INT_MAX it only says that the value is out of range.
int intOption(const std::string& stage, const char* opt, const char* arg, int lo, int hi) {
    int value = 0;
    const bool bounded = lo != INT_MIN || hi != INT_MAX;
    const int rc = parse_int_range(arg, bounded ? &lo : nullptr, bounded ? &hi : nullptr, &value);
    if (rc == EINVAL) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", stage.c_str(), opt, arg));
    if (rc != 0) {
        if (!bounded) throw InvalidArgument(format_error("%s: %s value %s is out of range.\n", stage.c_str(), opt, arg));
        throw InvalidArgument(
            format_error("%s: %s value %s is %s.\n", stage.c_str(), opt, arg, range_text<int>(lo, hi).c_str()));
    }
    return value;
}

// Malformed text and a number outside lo to hi are told apart by the return code: EINVAL gives the
// "Invalid" message, any other non-zero code the one that names the range. The value is returned
// only when the code is zero.
double realOption(const std::string& stage, const char* opt, const char* arg, double lo, double hi) {
    double value = 0;
    const int rc = str_to_double_range(arg, lo, hi, &value);
    if (rc == EINVAL) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", stage.c_str(), opt, arg));
    if (rc != 0)
        throw InvalidArgument(
            format_error("%s: %s value %s is %s.\n", stage.c_str(), opt, arg, range_text<double>(lo, hi).c_str()));
    return value;
}

// The counterpart of realOption for options without limits of their own. A non-zero code other
// than EINVAL still stops the run, so a number the parser cannot represent does not slip through
// as some other value.
double anyReal(const std::string& stage, const char* opt, const char* arg) {
    double value = 0;
    const int rc = str_to_double(arg, &value);
    if (rc == EINVAL) throw InvalidArgument(format_error("%s: Invalid %s value %s.\n", stage.c_str(), opt, arg));
    if (rc != 0) throw InvalidArgument(format_error("%s: %s value %s is out of range.\n", stage.c_str(), opt, arg));
    return value;
}

// Target names seen so far, to refuse a repeated one: open addressing over
// the names' own strings (a node per name cost more than the counting's set-up
// on a table of 100-base bins).
class NameSet {
public:
    // The capacity is a power of two, so that a mask can stand in for a modulo, and at least twice
    // n, so that at most half of the slots fill. With n = 100 it doubles from 16 to 256; with n =
    // 8 it stays at 16. The table does not grow later: n must cover every name that will be
    // inserted.
    explicit NameSet(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        slots_.assign(cap, Slot());
    }
    // False when the name is there already; the string must outlive the set.
    bool insert(const std::string& name) { return insert(name, hash(name)); }
    static size_t hash(const std::string& name) { return std::hash<std::string>()(name); }
    // Brings in the slot where a name of hash h starts its search.
    void prefetch(size_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }
    // Linear probing from the hash's home slot, wrapping at the end of the table. The loop has no
    // exit of its own: it ends at an equal name or at an empty slot, and the half-empty table
    // guarantees that one exists. h must be the value hash() gives for this same name, or a repeat
    // could go unnoticed.
    bool insert(const std::string& name, size_t h) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.name) {
                s.hash = h;
                s.name = &name;
                return true;
            }
            // The stored hash is compared first, so the strings themselves are read only when the
            // full hashes agree. Names that merely share a slot cost no string comparison.
            if (s.hash == h && *s.name == name) return false;
        }
    }

private:
    // A null name marks a free slot. The hash cannot serve for that, since 0 is a possible hash
    // value.
    struct Slot {
        size_t hash = 0;
        const std::string* name = nullptr;
    };
    std::vector<Slot> slots_;
};

}  // namespace

// With a usage request the constructor returns before any option is read, so the object then holds
// defaults and has no output path. Otherwise parsing comes before checking, because checkOptions
// compares options with one another and finds the output argument where parsing stopped.
CNV::CNV(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i "
                  "BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target "
                  "target.bed \\\n         --create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver "
                  "-r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s "
                  "[algo_options] --target target.bed \\\n         --pon input_pon.h5 output_vcall\n",
                  &table))
        return;
    parseOptions(argc, argv);
    checkOptions(argc, argv);
    if (cnv::cnvDebugLevel) printParameters(stderr);
}

// Destroying a std::thread that is still joinable terminates the program. That would happen if the
// run ended by an exception after loadTargets had started the name check but before merge or close
// had joined it. An error the check found is dropped here, as a destructor has nobody to report it
// to.
CNV::~CNV() {
    if (nameCheck_.joinable()) nameCheck_.join();
}

// Options are handled in command-line order and most simply overwrite a member, so the last of
// several equal options wins. Limits on a single value are enforced here; rules that involve two
// options wait for checkOptions, since the second one may not have been read yet.
void CNV::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    const std::string& n = name;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // A return of 0 marks a long option, whose index leads back to its name. Any other code
        // leaves opt null and ends in the error below, so short options and unknown names are
        // refused alike.
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: invalid option", n.c_str()));
        const char* arg = optarg ? optarg : "";
        const std::string o = opt;
        if (o == "target") {
            targetPath = arg;
        } else if (o == "target_padding") {
            targetPadding = intOption(n, opt, arg, 0, INT_MAX);
        } else if (o == "target_min_split") {
            targetMinSplit = intOption(n, opt, arg, -1, INT_MAX);
        } else if (o == "create_pon") {
            createPON = true;
        } else if (o == "create_coverage") {
            createCoverage = true;
        } else if (o == "coverage") {
            coveragePath = arg;
        } else if (o == "pon") {
            ponPath = arg;
        } else if (o == "min_median_target_percentile") {
            minMedianTargetPercentile = realOption(n, opt, arg, 0, 100);
        } else if (o == "max_zero_sample_percentile") {
            maxZeroSamplePercentile = realOption(n, opt, arg, 0, 100);
        } else if (o == "max_zero_target_percentile") {
            maxZeroTargetPercentile = realOption(n, opt, arg, 0, 100);
        } else if (o == "outlier_median_sample_percentile") {
            outlierMedianSamplePercentile = realOption(n, opt, arg, 0, 50);
        } else if (o == "truncate_percentile") {
            truncatePercentile = realOption(n, opt, arg, 0, 49);
        } else if (o == "num_eigen_samples") {
            numEigenSamples = intOption(n, opt, arg, INT_MIN, INT_MAX);
        } else if (o == "no_qc") {
            noQc = true;
        } else if (o == "alpha") {
            // A negative level leaves the stopping boundaries empty.
            alpha = realOption(n, opt, arg, 0, 1);
        } else if (o == "nperm") {
            nperm = intOption(n, opt, arg, 100, INT_MAX);
        } else if (o == "min_target_per_segment") {
            minTargetPerSegment = intOption(n, opt, arg, 2, 5);
        } else if (o == "kmax") {
            // The short-arc search divides by kmax.
            kmax = intOption(n, opt, arg, 1, INT_MAX);
        } else if (o == "nmin") {
            nmin = intOption(n, opt, arg, INT_MIN, INT_MAX);
        } else if (o == "trim") {
            // Trimming nothing or half of the values leaves no spread to
            // measure; refused here rather than after the traversal.
            trim = realOption(n, opt, arg, 0, 0.5);
            if (trim <= 0 || trim >= 0.5)
                throw InvalidArgument(
                    format_error("%s: %s value %s is %s.\n", n.c_str(), opt, arg, "out of range (0.000000, 0.500000)"));
        } else if (o == "undo_splits") {
            undoSplits = arg;
            // Checked while parsing, so that a misspelt method stops the run before any reads are
            // counted; the value itself is not used until the segmentation in close.
            if (undoSplits != "prune" && undoSplits != "sdundo")
                throw InvalidArgument(format_error("%s: undoSplits option can only be 'prune' or 'sdundo'.", n.c_str()));
        } else if (o == "undo_prune") {
            undoPrune = anyReal(n, opt, arg);
        } else if (o == "undo_SD") {
            undoSD = intOption(n, opt, arg, 1, INT_MAX);
        } else if (o == "outlier_cutoff") {
            outlierCutoff = anyReal(n, opt, arg);
        } else if (o == "neutral_threshold") {
            neutralThreshold = anyReal(n, opt, arg);
        } else if (o == "dump_pon") {
            dumpPon = true;
        } else if (o == "debug") {
            debug = intOption(n, opt, arg, INT_MIN, INT_MAX);
            // The level is also stored in a variable of the cnv namespace, which is what the code
            // here tests. It is therefore shared by the whole process, not kept per CNV object:
            // the value parsed last applies to all.
            cnv::cnvDebugLevel = debug;
        } else if (o == "read_flag_mask") {
            readFlagMask = parseReadFlagMask(readFlagMask, arg, kLockedFlagBits);
        }
    }
}

// Must run after parseOptions and before init: it sets outputPath, noReadInput and targetWeights,
// which the later steps rely on. It also loads the target file, so a bad path is reported before
// the traversal starts.
void CNV::checkOptions(int argc, char** argv) {
    const char* n = name.c_str();
    // The product is formed in 64 bits because kmax may be as large as INT_MAX: 4 * 600000000 is
    // 2400000000, too much for an int. The comparison is strict, so kmax 25 needs an nmin of at
    // least 101. The short-arc search relies on stretches being at least 4 * kmax long.
    if (!((long long)nmin > 4LL * kmax)) throw InvalidArgument(format_error("%s: nmin should be larger than 4 * kmax.", n));
    // -1 means no merging and splitting; 0 to 9 are refused and 10 is the smallest size accepted.
    if (targetMinSplit != -1 && targetMinSplit < 10)
        throw InvalidArgument(format_error("%s: Split size is too small to be feasible for CNV.", n));
    // Targets come from one of three places: the coverage table, the panel, or the target file.
    // --target is refused beside either of the others. A table and a panel may be given together;
    // loadPanel then checks that their targets match. Only the last branch fills targetIntervals,
    // which loadTargets needs.
    if (!coveragePath.empty()) {
        if (!targetPath.empty())
            throw InvalidArgument(format_error("%s: No need to specify --target when coverage file is specified.", n));
    } else if (!ponPath.empty()) {
        if (!targetPath.empty())
            throw InvalidArgument(
                format_error("%s: No need to specify --target when Panel of Normal (PoN) file is specified.", n));
    } else {
        if (targetPath.empty()) throw InvalidArgument(format_error("%s: missing target file.", n));
        targetIntervals.reset(new IntervalList());
        if (!targetIntervals->load(targetPath.c_str()))
            throw RuntimeError(format_error("%s: Failed to load target file %s", n, targetPath.c_str()));
    }
    // optind is where option parsing stopped, so exactly one argument must remain: the output
    // path.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", n));
    outputPath = argv[optind];
    if (!context->reference) throw InvalidArgument(format_error("%s: missing reference", n));
    noReadInput = !context->readCache;
    if (createPON && !ponPath.empty())
        throw InvalidArgument(format_error("%s: You should not define input Panel of Normals(PoN) file to create PoN.", n));
    if (!createPON && !createCoverage && ponPath.empty())
        throw InvalidArgument(format_error("%s: You need to define the file of Panel of Normals to run CNV, or use "
                                           "--create_pon option to create Panel of Normals.",
                                           n));
    if (createPON && createCoverage)
        throw InvalidArgument(format_error("%s: --create_pon and --create_coverage would write the panel and the "
                                           "read-count table to one file; give one of them.",
                                           n));
    // With --create_coverage the count table is the main output itself. Otherwise it goes beside
    // it: an output of calls.txt gives calls.txt.targetWeights. outputFiles compares the two paths
    // to avoid naming one file twice.
    targetWeights = createCoverage ? outputPath : outputPath + ".targetWeights";
    // From here on, a run without read input is certain to have a coverage table. init and
    // setUpSamples use coverageInput on the strength of this.
    if (noReadInput && coveragePath.empty())
        throw InvalidArgument(format_error("%s: You need to specify either the input BAM file(s) or input target weight "
                                           "file (use --coverage algo option).",
                                           n));
}

void CNV::printParameters(FILE* out) const {
    fprintf(out, "cmdline = %s.\n", redact_command_line(context->commandLine).c_str());
    fprintf(out, "target = %s.\n", targetPath.c_str());
    fprintf(out, "padding = %d.\n", targetPadding);
    fprintf(out, "split size = %d.\n", targetMinSplit);
    fprintf(out, "createPON = %s.\n", createPON ? "True" : "False");
    fprintf(out, "pon = %s.\n", ponPath.c_str());
    fprintf(out, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile);
    fprintf(out, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile);
    fprintf(out, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile);
    fprintf(out, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile);
    fprintf(out, "truncate_percentile = %g.\n", truncatePercentile);
    fprintf(out, "numEigenSamples = %d.\n", numEigenSamples);
    fprintf(out, "output file = %s.\n", outputPath.c_str());
    fprintf(out, "targetWeights = %s.\n", targetWeights.c_str());
}

// The order matters. The coverage table is read first because loadPanel compares its targets with
// the panel's; the target list must be complete before its contigs and size are checked; and the
// sample limits need setUpSamples. Background reading of the panel starts only after those checks,
// so a run that is refused does not start it.
void CNV::init() {
    Algo::init();
    const char* n = name.c_str();
    if (!coveragePath.empty()) {
        // Opened once just to test it, so that the message can carry the system's reason, such as
        // a missing file or a lack of permission. The reader then opens the path for itself.
        FILE* f = fopen(coveragePath.c_str(), "r");
        if (!f) throw RuntimeError(format_error("%s: Failed to open coverage file %s: %s", n, coveragePath.c_str(), strerror(errno)));
        fclose(f);
        coverageInput.reset(new cnv::TargetWeightTable(cnv::readTargetWeights(coveragePath.c_str(), false)));
        const cnv::TargetWeightMatrix* m = coverageInput->matrix.get();
        if (!m || m->nRows == 0 || m->nCols == 0)
            throw InvalidArgument(format_error("Input target Covrerage cannot be empty."));
        targetList = m->targets;
    }
    if (!ponPath.empty()) loadPanel();
    // An empty list at this point means that neither a table nor a panel supplied targets, so the
    // target file is used. Both branches fill contigTargets, the per-contig view that the counting
    // uses, but only loadTargets decides the row order; the other keeps the order it was given.
    if (targetList.empty())
        loadTargets();
    else
        indexTableTargets();
    if (!createPON && !createCoverage) {
        // The segment file lists contigs in reference order: targets on
        // another contig would be counted as zero and silently left out.
        std::vector<Contig> contigs;
        std::map<std::string, int> contigIndex;
        context->reference->getContigs(contigs, contigIndex);
        for (const auto& kv : contigTargets)
            if (!contigIndex.count(kv.first))
                throw InvalidArgument(format_error("%s: %s has targets on contig %s, which the reference lacks.", n,
                                                   coverageInput ? coveragePath.c_str() : ponPath.c_str(),
                                                   kv.first.c_str()));
    }
    if (cnv::cnvDebugLevel) {
        cnv::TextOut out("processed.bed");
        for (const IntervalList::Target* t : targetList)
            fprintf(out.get(), "%s\t%u\t%u\t%s\n", t->contig, (unsigned)t->start, (unsigned)t->end, t->name.c_str());
        out.close();
    }
    numTargets = targetList.size();
    if (numTargets == 0) throw InvalidArgument(format_error("Target file does not contain any valid entries."));
    if (numTargets < 5) throw InvalidArgument(format_error("Need more target probes for CNV calling."));
    setUpSamples();
    // Columns of a table given in addition to reads are appended in close, so they are not in
    // numSamples yet. One sample in the reads plus a one-column table makes two and is refused for
    // calling. Without reads the table's columns are already numSamples, and adding them again
    // would count them twice.
    const size_t tableColumns = coverageInput && !noReadInput ? (size_t)coverageInput->matrix->nCols : 0;
    if (createPON) {
        // A panel built with a coverage table passes here whatever its number of samples;
        // checkPanelSize applies the same minimum of three later, once the columns have been
        // joined and filtered.
        if (!coverageInput && numSamples < 3)
            throw InvalidArgument(format_error(
                "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples."));
    } else if (!createCoverage) {
        // Each sample's segments would go to the one output file.
        if (numSamples + tableColumns > 1)
            throw InvalidArgument(format_error("ERROR: Only a single-sample BAM file is supported for CNV call."));
    }
    if (!noReadInput) {
        fprintf(stderr, "Sample list (total %zu):\n", numSamples);
        if (cnv::cnvDebugLevel)
            for (size_t k = 0; k < numSamples; ++k) fprintf(stderr, "%zu. %s\n", k + 1, sampleList[k]);
    }
    fprintf(stderr, "Target list (total %zu).\n", numTargets);
    if (panelLoading) panelLoading->start();
    // The segmentation's stopping boundaries take a good part of a second:
    // built while reads are counted.
    if (!createPON && !createCoverage && !noReadInput) cnv::prebuildStoppingBoundaries(nperm, alpha, kSegmentEta);
}

// Loads the panel at once or only its targets, depending on whether there is counting to overlap
// with, and makes its targets the row list if no table has set one. targetList receives pointers,
// not copies, so the targets they point at have to stay in place for as long as the list is used.
void CNV::loadPanel() {
    const std::vector<const IntervalList::Target*>* rawTargets;
    // A dump needs the full panel now, and without reads there is no counting during which the
    // rest could be read.
    if (dumpPon || noReadInput) {
        panel = cnv::PanelOfNormals::load(ponPath.c_str());
        if (dumpPon) panel->dump(outputPath + ".pon");
        rawTargets = &panel->rawTargets;
    } else {
        // The traversal needs the targets only: the rest is read while reads
        // are counted, and joined at close.
        panelLoading.reset(new cnv::PanelOfNormals::Loading(ponPath.c_str()));
        rawTargets = &panelLoading->panel().rawTargets;
    }
    // The loader refuses such files; a panel must give calling its targets.
    if (rawTargets->empty())
        throw InvalidArgument(format_error("%s: the Panel of Normals %s holds no targets.", name.c_str(), ponPath.c_str()));
    if (targetList.empty()) {
        // Without a coverage table the panel decides both which targets are counted and in what
        // row order. With one, the table's list stays and only has to match.
        targetList = *rawTargets;
    } else if (!coverageInput->matrix->matchRows(*rawTargets, false)) {
        throw InvalidArgument(format_error("ERROR: Target list in Coverage file does not match that in the Panel of Normals."));
    }
}

// Turns the loaded intervals into the row list: pad, resolve overlaps, validate, then number the
// targets in the reference's contig order. Padding must come first because it can create overlaps:
// 1000-1100 and 1300-1400 padded by 250 become 750-1350 and 1050-1650, which the next step has to
// resolve.
void CNV::loadTargets() {
    IntervalList& list = *targetIntervals;
    list.pad(targetPadding);
    if (targetMinSplit < 0) {
        list.splitOverlaps();
    } else {
        list.merge();
        list.split((uint32_t)targetMinSplit);
    }
    std::map<std::string, std::vector<IntervalList::Target>> byContig;
    if (!list.takeTargets(byContig)) throw InvalidArgument(format_error("Invalid target file format"));
    targetIntervals.reset();
    // Comparing each target with the one before it is enough to prove that a contig's targets are
    // sorted and disjoint. Targets that touch are allowed: one ending at 200 may be followed by
    // one starting at 200. An empty interval, with start equal to end, is refused.
    for (const auto& kv : byContig) {
        const IntervalList::Target* prev = nullptr;
        for (const IntervalList::Target& t : kv.second) {
            if (t.start >= t.end)
                throw InvalidArgument(format_error("Error: Invalid input bed file with invalid intervals at target %s "
                                                   "(start: %u, end: %u), after padding and removing overlaps.",
                                                   t.name.c_str(), (unsigned)t.start, (unsigned)t.end));
            if (prev && t.start < prev->end)
                throw InvalidArgument(format_error("Error: Invalid input bed file with overlapping intervals between "
                                                   "target %s ending at %u and %s staring at %u.",
                                                   prev->name.c_str(), (unsigned)prev->end, t.name.c_str(),
                                                   (unsigned)t.start));
            prev = &t;
        }
    }
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    size_t total = 0;
    for (const auto& kv : byContig) total += kv.second.size();
    targetList.reserve(total);
    // Rows follow the reference's contig order, not the alphabetical order of the map. A contig
    // without targets is skipped, and so takes no rows.
    for (const Contig& c : contigs) {
        auto it = byContig.find(c.name);
        if (it == byContig.end()) continue;
        // The rows of a contig are consecutive. If the first contig has three targets they get
        // rows 0 to 2, and the next contig starts with firstRow 3. In the loop below
        // ct.rows.size() is the position within the contig, as it grows by one per target.
        const int firstRow = (int)targetList.size();
        auto ins = contigTargets.emplace(it->first, ContigTargets());
        ContigTargets& ct = ins.first->second;
        // Moving the vector keeps its targets, and the set's names, in place.
        ct.targets = std::move(it->second);
        ct.rows.reserve(ct.targets.size());
        // targetList takes the addresses of these elements, so ct.targets must not grow, shrink or
        // be reordered afterwards. The contig pointer refers to the key of the contigTargets
        // entry, which a std::map keeps at a fixed address until the entry is erased.
        for (IntervalList::Target& t : ct.targets) {
            // The loaded list's contig names die with byContig.
            t.contig = ins.first->first.c_str();
            ct.rows.push_back(firstRow + (int)ct.rows.size());
            targetList.push_back(&t);
        }
    }
    // The names are checked while the first shards are counted: a table of
    // 100-base bins spends longer on them than on the rest of the set-up.
    // A debug run writes the processed targets next, so it checks first.
    if (!cnv::cnvDebugLevel) {
        try {
            // An exception that left the thread function would terminate the program, so it is
            // stored in nameError_ and thrown again by finishNameCheck on the calling thread. The
            // thread reads targetList and its targets without a lock: neither may change until it
            // has been joined. If no thread can be started, the check runs right here instead.
            nameCheck_ = std::thread([this] {
                try {
                    checkNames();
                } catch (...) {
                    nameError_ = std::current_exception();
                }
            });
            return;
        } catch (const std::system_error&) {
        }
    }
    checkNames();
}

// Two steps run 16 names apart in one loop: the leading one hashes a name and prefetches its slot,
// the trailing one inserts the name once the slot has had time to arrive. The loop runs 16 rounds
// past the end so that the last names are inserted too. It writes no members, so it can run beside
// the counting.
void CNV::checkNames() const {
    // In row order, each name's slot fetched some names ahead: the set
    // outgrows the caches on a table of 100-base bins.
    const size_t n = targetList.size();
    NameSet names(n);
    constexpr size_t kAhead = 16;
    // A ring of the hashes still waiting to be used. In round 20 entry 4 still holds the hash of
    // name 4, which is inserted first; only then does the hash of name 20 overwrite it. Swapping
    // the two halves of the loop would pair names with the wrong hashes.
    size_t hashes[kAhead];
    for (size_t i = 0; i < n + kAhead; ++i) {
        if (i >= kAhead) {
            const IntervalList::Target& t = *targetList[i - kAhead];
            if (t.name.empty())
                throw InvalidArgument(format_error("Target name cannot be empty in the input bed file. Exiting."));
            if (!names.insert(t.name, hashes[i % kAhead]))
                throw InvalidArgument(format_error("Target name %s is not unique.", t.name.c_str()));
        }
        if (i < n) {
            hashes[i % kAhead] = NameSet::hash(targetList[i]->name);
            names.prefetch(hashes[i % kAhead]);
        }
    }
}

// Cheap to call for every shard: the first call joins the thread, and later ones find nothing
// joinable and return. Only after the join may nameError_ be read, since the thread may still be
// writing it before that. The exchange clears the stored error, so it is thrown once.
void CNV::finishNameCheck() {
    if (!nameCheck_.joinable()) return;
    nameCheck_.join();
    if (nameError_) std::rethrow_exception(std::exchange(nameError_, nullptr));
}

// Builds contigTargets for targets that came from a table or a panel, whose row order must stay as
// it is. Each contig has to form one unbroken run of rows. The targets are copied and sorted
// within their run, and rows remembers where each one stands in the table.
void CNV::indexTableTargets() {
    const char* n = name.c_str();
    // Marks that targetList points at targets held outside contigTargets, which is what lets close
    // drop contigTargets early. After loadTargets the list points into contigTargets, and dropping
    // it would leave every pointer dangling.
    tableTargets = true;
    // A contig seen again after another would replace its earlier targets,
    // which then keep zero counts.
    std::map<std::string, size_t> seen;
    NameSet names(targetList.size());
    size_t runStart = 0;
    // Sorts row numbers rather than targets, so that both arrays can be filled in one order. If
    // rows 10 and 11 start at 500 and 100, the targets are stored as 100, 500 and rows as 11, 10;
    // a count for the first target thus goes to row 11. Equal intervals keep their table order.
    auto closeRun = [&](size_t endRow) {
        const char* contig = targetList[runStart]->contig;
        std::vector<size_t> order;
        for (size_t k = runStart; k < endRow; ++k) order.push_back(k);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const IntervalList::Target* x = targetList[a];
            const IntervalList::Target* y = targetList[b];
            return x->start != y->start ? x->start < y->start : x->end < y->end;
        });
        ContigTargets& ct = contigTargets[contig];
        for (size_t k : order) {
            ct.targets.push_back(*targetList[k]);
            ct.rows.push_back((int)k);
        }
    };
    for (size_t i = 0; i < targetList.size(); ++i) {
        const IntervalList::Target* t = targetList[i];
        // A repeated name would leave the matrix with more rows than names.
        if (!names.insert(t->name))
            throw InvalidArgument(format_error("Target name %s is not unique.", t->name.c_str()));
        // A change of contig name ends the current run. runStart then moves to this row, which
        // makes the check below treat it as the first of a new run.
        if (i > 0 && strcmp(t->contig, targetList[i - 1]->contig) != 0) {
            closeRun(i);
            runStart = i;
        }
        if (i == runStart && !seen.emplace(t->contig, i).second)
            throw InvalidArgument(format_error("%s: the targets of contig %s are not consecutive in %s (line of target %s).",
                                               n, t->contig, coverageInput ? coveragePath.c_str() : ponPath.c_str(),
                                               t->name.c_str()));
    }
    // The last run has no following contig to close it. closeRun reads the target at runStart, so
    // the list must not be empty; init calls this method only when it has entries.
    closeRun(targetList.size());
    if (cnv::cnvDebugLevel == 3)
        for (const auto& kv : contigTargets) fprintf(stderr, "Contig %s: %zu targets.\n", kv.first.c_str(), kv.second.targets.size());
}

// Fixes the matrix columns. Without reads they are those of the coverage table. With reads they
// are the header's samples, and every read group is mapped to the column of its sample, so that
// several groups of one sample are counted together.
void CNV::setUpSamples() {
    const char* n = name.c_str();
    if (noReadInput) {
        countMatrix = coverageInput->matrix.get();
        sampleList = countMatrix->sampleNames;
        numSamples = sampleList.size();
        return;
    }
    const ReadFileHeader* header = context->readCache->getHeader();
    // A read of a group without SM would be counted in another sample's column.
    for (const ReadGroup* rg : header->getReadGroups())
        if (!rg->sm || !*rg->sm)
            throw InvalidArgument(format_error("%s: read group %s has no sample name (SM); every read group needs one.",
                                               n, rg->id ? rg->id : ""));
    sampleList = header->getSamples();
    if (sampleList.empty())
        throw InvalidArgument(format_error("%s: the inputs carry no read group with a sample name (SM).", n));
    // Sorting by name makes the column order independent of the order in which the inputs list
    // their samples: B and A become column 0 for A and column 1 for B. sampleIndex is filled
    // afterwards because it stores these final positions.
    std::sort(sampleList.begin(), sampleList.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    for (size_t k = 0; k < sampleList.size(); ++k) sampleIndex.emplace(sampleList[k], (int)k);
    numSamples = sampleList.size();
    readGroupColumn.assign(header->getReadGroups().size(), 0);
    // Indexed by the read group's own index, so a read's column is found without a string lookup.
    // Each sample name must be in sampleIndex already: operator[] would quietly add a missing one
    // as column 0.
    for (const ReadGroup* rg : header->getReadGroups()) readGroupColumn[rg->index] = sampleIndex[rg->sm];
}

// ownCounts owns the matrix and countMatrix only points at it. In a run without reads countMatrix
// points at the coverage table's matrix instead and ownCounts stays empty, so other code should go
// through countMatrix and never delete it.
void CNV::buildCountMatrix() {
    ownCounts.reset(new cnv::TargetWeightMatrix((int)targetList.size(), (int)numSamples));
    ownCounts->sampleNames = sampleList;
    ownCounts->targets = targetList;
    countMatrix = ownCounts.get();
}

// Null means that the contig has no targets, so a caller must test the result. The pointer stays
// valid until close clears the map.
const CNV::ContigTargets* CNV::findContigTargets(const char* contig) const {
    auto it = contigTargets.find(contig);
    return it == contigTargets.end() ? nullptr : &it->second;
}

Algo::Engine* CNV::newEngine(const AlgoContext& context_) { return new Engine(context_, this); }

// Adds the counts of one shard to the totals, either in the matrix or, if only the table is
// wanted, in a flat array. Both are changed without a lock, so two calls must not overlap. The
// order of the shards does not matter, as the counts are only summed.
void CNV::merge(const Shard&, Algo::Result* result) {
    // Takes ownership first, so that the result is freed even if the name check or the panel
    // throws below.
    std::unique_ptr<Algo::Result> owned(result);
    finishNameCheck();
    // A panel damaged past its targets ends the run now, not after the
    // whole input has been counted.
    if (panelLoading && panelLoading->failed()) panelLoading->finish();
    const CNV::Result* r = static_cast<const CNV::Result*>(result);
    const size_t ns = numSamples;
    // Made here rather than at set-up, so that the workers need not wait
    // for it; a genome of 100-base bins has tens of millions of rows.
    if (!tableOnly()) {
        if (!countMatrix) buildCountMatrix();
        // The shard's counts lie target by target with ns samples each, and first is the position
        // of its first target within the contig. With ns = 2, counts[5] is k = 2, j = 1: the
        // second sample at the contig's target first + 2, whose row comes from rows. A target that
        // two shards both count is added up.
        for (size_t k = 0; k * ns < r->counts.size(); ++k) {
            const int row = r->contig->rows[r->first + k];
            for (size_t j = 0; j < ns; ++j)
                if (const int c = r->counts[k * ns + j]) countMatrix->set(row, (int)j, countMatrix->get(row, (int)j) + c);
        }
        return;
    }
    if (counts.empty()) counts.assign(targetList.size() * numSamples, 0.0);
    for (size_t k = 0; k * ns < r->counts.size(); ++k) {
        double* row = &counts[(size_t)r->contig->rows[r->first + k] * ns];
        for (size_t j = 0; j < ns; ++j) row[j] += r->counts[k * ns + j];
    }
}

// Waits for the background work first, so that its errors come before any output. The count table
// is written next, while the values are still raw counts: normalizeColumns and createPanel then
// change the same matrix in place.
void CNV::close() {
    finishNameCheck();
    // Before any output: a damaged panel leaves no file behind.
    if (panelLoading) {
        panel = panelLoading->finish();
        panelLoading.reset();
    }
    if (tableOnly()) {
        // The table is all that is asked for: no matrix is needed.
        if (counts.empty()) counts.assign(targetList.size() * numSamples, 0.0);
        cnv::writeReadCounts(targetList, sampleList, counts.data(), targetWeights.c_str(), context->pool);
        // Swapping with an empty vector gives the memory back at once, whereas clear() would keep
        // the capacity.
        std::vector<double>().swap(counts);
    } else {
        // Still null when no shard was merged; the matrix is then made here, so that later steps
        // have one to work on.
        if (!countMatrix) buildCountMatrix();
        // Reads and a table were both given: the table's samples become further columns after the
        // counted ones. sampleList and numSamples are refreshed because they described the counted
        // samples only.
        if (coverageInput && !noReadInput) {
            countMatrix->appendColumns(coverageInput->matrix.get());
            sampleList = countMatrix->sampleNames;
            numSamples = sampleList.size();
        }
        cnv::writeReadCounts(*countMatrix, targetWeights.c_str(), context->pool);
    }
    // The counting's indexes are done with; the panel's matrices need the room.
    if (tableTargets) std::map<std::string, ContigTargets>().swap(contigTargets);
    if (createPON) {
        normalizeColumns();
        createPanel();
    } else if (!createCoverage) {
        // Calling works on a copy, since callAgainstPanel realigns and divides the rows in place.
        std::unique_ptr<cnv::TargetWeightMatrix> sample = countMatrix->clone();
        callAgainstPanel(sample.get());
    }
    qcMatrix.reset();
    panel.reset();
    // Cleared before the two possible owners below, so that it does not point at freed memory.
    countMatrix = nullptr;
    ownCounts.reset();
    coverageInput.reset();
}

// Divides each column by its total, which makes samples of different depth comparable: counts of
// 30 and 10 become 0.75 and 0.25. A column whose values cannot be summed, or that sums to zero,
// stops the run with the sample's name.
void CNV::normalizeColumns() {
    cnv::TargetWeightMatrix& m = *countMatrix;
    for (int j = 0; j < m.nCols; ++j) {
        // 64 bits: a deep or finely binned sample passes 2^31 reads.
        int64_t total = 0;
        for (int i = 0; i < m.nRows; ++i) {
            const double next = (double)total + m.rows[i][j];
            // A table's "nan" or "inf" would make the conversion undefined.
            if (!(std::fabs(next) < 9e18))
                throw RuntimeError(format_error("%s: sample %s has a count of %g at target %s; a Panel of Normals "
                                                "cannot be built with it.",
                                                name.c_str(), m.sampleNames[j], m.rows[i][j], m.targets[i]->name.c_str()));
            // The cast is defined only because of the check above: a NaN fails its comparison, and
            // 9e18 lies below the largest int64_t, about 9.22e18. The cast drops any fraction at
            // each step, so the total is a whole number even if the table holds fractions.
            total = (int64_t)next;
        }
        // A column of 0/0 would sort unpredictably through the medians.
        if (total == 0)
            throw RuntimeError(format_error("%s: sample %s has no reads on the targets; a Panel of Normals cannot be built "
                                            "with it.",
                                            name.c_str(), m.sampleNames[j]));
        // Passing through float rounds totals above 2^24 to about seven digits: 16777217 becomes
        // 16777216. Dropping the inner cast would slightly change every value of such a column,
        // and with it the panel.
        const double divisor = (double)(float)total;
        for (int i = 0; i < m.nRows; ++i) m.rows[i][j] /= divisor;
    }
    // The values were written past the matrix's own methods, so medians it computed earlier no
    // longer fit and have to be marked stale.
    m.rowMediansValid = m.columnMediansValid = false;
}

namespace {

// Called after each filtering step, because a set that was large enough in init can shrink below
// the minimum of three samples and five targets. The count that remained is printed before the
// exception, whose message does not give it.
void checkPanelSize(const cnv::TargetWeightMatrix& m) {
    if (m.nCols < 3) {
        fprintf(stderr, "Only %d samples left after filtering.\n", m.nCols);
        throw RuntimeError(format_error("Not enough samples left to create Panel of Normals. Exiting...\n"));
    }
    if (m.nRows < 5) {
        fprintf(stderr, "Only %d target probes left after filtering.\n", m.nRows);
        throw RuntimeError(format_error("Not enough target probes left to create Panel of Normals. Exiting...\n"));
    }
}

}  // namespace

// Builds the panel in up to two passes. Unless QC is off, the first pass makes a trial panel,
// normalises the samples against it and removes the suspicious ones from the counts. The second
// pass filters the reduced counts afresh, decomposes them, computes the target variances and saves
// the result.
void CNV::createPanel() {
    cnv::TargetWeightMatrix& counts = *countMatrix;
    // Taken before any filtering: 40 samples on 1000 targets give 20, and 8 samples give 8. It
    // applies to the trial panel only; the final one uses numEigenSamples.
    const int qcEigenSamples = std::min(std::min(counts.nCols, 20), counts.nRows);
    // Shrinks counts in place, so both passes start from the remaining targets. The factors are
    // saved in the panel, and callAgainstPanel divides a new sample by them to bring it to the
    // same scale.
    const std::vector<double> factors = counts.removeLowMedianTargets(minMedianTargetPercentile);
    checkPanelSize(counts);
    fprintf(stderr, "Singular value decomposition by LAPACK from %s.\n", cnv::lapackLibrary());
    auto fill = [&](cnv::PanelOfNormals& p) {
        p.logNormals = qcMatrix.get();
        p.fntControlMatrix = countMatrix;
        p.targetFactors = factors;
        p.rawTargets = targetList;
    };
    // Without debug tables only the normalised values are needed: they are
    // computed in one matrix, without copies of the counts.
    auto normalizeAgainst = [&](const cnv::PanelOfNormals& p, const std::vector<const IntervalList::Target*>& ts) {
        if (!cnv::cnvDebugLevel) return cnv::tangentNormalizeValues(*countMatrix, ts, &p);
        std::unique_ptr<cnv::TargetWeightMatrix> work = countMatrix->clone();
        work->alignRows(ts);
        return cnv::tangentNormalize(std::move(work), &p);
    };
    if (!noQc) {
        // QC runs on a clone, so the rows and columns it drops are not lost from counts. The only
        // thing the first pass carries over to the second is the removal of suspicious samples.
        qcMatrix = counts.clone();
        qcMatrix->runQC(maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile,
                        truncatePercentile);
        checkPanelSize(*qcMatrix);
        fprintf(stderr, "Starting QC with %d eigen-samples.\n", qcEigenSamples);
        // The QC panel's pseudo-inverse and log matrix are only dumped.
        panel = qcMatrix->svd(qcEigenSamples, cnv::cnvDebugLevel != 0);
        malloc_trim(0);
        // A copy of the list, because without debug output qcMatrix is freed on the next line
        // while the normalisation still needs its targets.
        const std::vector<const IntervalList::Target*> qcTargets = qcMatrix->targets;
        if (!cnv::cnvDebugLevel) qcMatrix.reset();
        fputs("SVD is done. Starting to apply PoN to calculate tangent normals.\n", stderr);
        std::unique_ptr<cnv::TangentNormalizationResult> result = normalizeAgainst(*panel, qcTargets);
        panel->targetVariances = result->tangentNormalized->rowVariances(true);
        fputs("Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n", stderr);
        fill(*panel);
        if (!cnv::cnvDebugLevel) panel.reset();
        // The names point into the count matrix's list, which shrinks below.
        std::vector<std::string> suspicious;
        for (const char* s : result->findSuspiciousSamples()) suspicious.emplace_back(s);
        if (!suspicious.empty()) {
            fprintf(stderr, "%zu sample columns are removed.\n", suspicious.size());
            // Removing the columns from counts is what affects the final panel. qcMatrix exists
            // here only in a debug run, where it is trimmed too so that the files written below
            // agree on the samples.
            for (const std::string& s : suspicious) {
                counts.removeColumn(s.c_str());
                if (qcMatrix) qcMatrix->removeColumn(s.c_str());
            }
        }
        if (cnv::cnvDebugLevel) {
            const std::string qc = outputPath + ".QC";
            fprintf(stderr, "Saving QC results into %s.\n", (qc + ".*").c_str());
            cnv::writeMatrix(qcMatrix.get(), (qc + ".logNorm.txt").c_str());
            cnv::writeMatrix(countMatrix, (qc + ".norm.txt").c_str());
            result->write(qc);
            panel->dump(qc);
        }
        if (counts.nCols == 0)
            fputs("All samples are removed. No samples left to create Panel of Normals. Exiting...\n", stderr);
        result.reset();
        panel.reset();
        qcMatrix.reset();
        malloc_trim(0);
    }
    // Filtered again from the counts rather than taken from the first pass, since medians and
    // percentiles shift once samples have been removed.
    qcMatrix = counts.clone();
    qcMatrix->runQC(maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile, truncatePercentile);
    checkPanelSize(*qcMatrix);
    panel = qcMatrix->svd(numEigenSamples);
    // The decompositions' work arrays below the mmap threshold were freed
    // into the heap: their pages go back before the panel's next matrices.
    malloc_trim(0);
    fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
            panel->numEigenSamples);
    // Stays null without debug output. The variances are then computed from the counts directly,
    // and the write further down tests the same debug level, so it does not meet a null result.
    std::unique_ptr<cnv::TangentNormalizationResult> result;
    if (cnv::cnvDebugLevel) result = normalizeAgainst(*panel, qcMatrix->targets);
    fputs("Calculating target variances.\n", stderr);
    // Only the variances are kept: without debug tables they are taken a row
    // at a time.
    panel->targetVariances = result ? result->tangentNormalized->rowVariances(false)
                                    : cnv::tangentNormalizedRowVariances(*countMatrix, qcMatrix->targets,
                                                                         panel.get(), false);
    // Connects the matrices, factors and target list to the panel, so it must come before the dump
    // and the save. The variances are already set at this point.
    fill(*panel);
    fprintf(stderr, "Saving panel of normals to %s.\n", outputPath.c_str());
    if (cnv::cnvDebugLevel) {
        panel->dump(outputPath);
        result->write(outputPath);
    }
    result.reset();
    panel->save(outputPath.c_str());
}

// Brings one sample matrix to the panel's rows and scale, normalises it, writes the normalised
// values, and then segments each sample and writes its calls. The matrix passed in is changed, so
// the caller gives a copy.
void CNV::callAgainstPanel(cnv::TargetWeightMatrix* sampleMatrix) {
    // Comes first, so that the rows agree with the panel's log matrix; the factors and the
    // normalisation below work on these rows.
    sampleMatrix->alignRows(panel->logNormals->targets);
    std::unordered_map<std::string, double> factorByName;
    const std::vector<const IntervalList::Target*>& factorTargets = panel->fntControlMatrix->targets;
    // The factors belong to the rows of the panel's count matrix, while the sample now follows its
    // log matrix, from which QC may have dropped targets. Row numbers can therefore differ, and
    // the factors are matched by target name. The loop stops at the shorter of the two lists.
    for (size_t k = 0; k < factorTargets.size() && k < panel->targetFactors.size(); ++k)
        factorByName.emplace(factorTargets[k]->name, panel->targetFactors[k]);
    for (int r = 0; r < sampleMatrix->nRows; ++r) {
        auto it = factorByName.find(sampleMatrix->targets[r]->name);
        const double f = it == factorByName.end() ? 0 : it->second;
        double* row = sampleMatrix->rows[r].get();
        for (int j = 0; j < sampleMatrix->nCols; ++j) row[j] /= f;
    }
    // The rows were divided directly, so medians cached before no longer hold.
    sampleMatrix->rowMediansValid = sampleMatrix->columnMediansValid = false;
    std::unique_ptr<cnv::TangentNormalizationResult> result = cnv::tangentNormalize(sampleMatrix, panel.get());
    if (cnv::cnvDebugLevel) cnv::writeReadCounts(*sampleMatrix, (outputPath + "fnt.txt").c_str());
    result->write(outputPath);
    // Column-major, so each sample's values lie in one piece: with 1000 rows, those of sample 2
    // start at offset 2000. The segments below are given a pointer into this array, so it has to
    // outlive the loop.
    const std::vector<double> values = result->tangentNormalized->toColumnMajorArray();
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    std::vector<std::string> contigOrder;
    for (const Contig& c : contigs) contigOrder.push_back(c.name);
    const int nRows = result->tangentNormalized->nRows;
    // Every round writes to the same output path. init has made sure that a calling run has a
    // single sample.
    for (size_t i = 0; i < result->sampleNames.size(); ++i) {
        cnv::Segments segments(result->targets, values.data() + i * nRows);
        // nperm, alpha and kSegmentEta are the values init passed when it built the stopping
        // boundaries ahead of time; they have to stay the same in both places for that early work
        // to be of use.
        segments.setParameters(minTargetPerSegment, nperm, kmax, nmin, undoSplits, alpha, kSegmentEta, trim, undoPrune,
                               (double)undoSD);
        segments.prepare(true, false);
        segments.segmentAll();
        segments.callSegments(outlierCutoff, neutralThreshold);
        segments.writeResultFile(outputPath.c_str(), result->sampleNames[i], contigOrder);
    }
}

// With --create_coverage both paths are the same, and the file is listed once.
void CNV::outputFiles(std::vector<std::string>& out) const {
    out.push_back(outputPath);
    if (targetWeights != outputPath) out.push_back(targetWeights);
}

// Only paths that were given are listed; an option that was not used leaves its path empty.
void CNV::inputFiles(std::vector<std::string>& in) const {
    for (const std::string* p : {&targetPath, &ponPath, &coveragePath})
        if (!p->empty()) in.push_back(*p);
}
