/*
 * Turns a command line into a joint genotyping run over many gVCF inputs, or into a merge of
 * partial outputs. The constructor parses and checks the options, init settles thresholds,
 * annotation keys and targets, and initAnnotators puts the genotype fixer at the head of the
 * annotators. If io_threads is at least 1 in a traversal, init creates a streamer, which then
 * decides which engine newEngine hands out and where merge sends results. Without it, shard
 * results go through the base class. close ends the streamer before the base class closes.
 */
#include "algo/vcall/GVCFtyper.h"

#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/OptionTable.h"
#include "algo/vcall/GTFixer.h"
#include "algo/vcall/GVCFtyperStreamer.h"
#include "base/ErrorFormat.h"
#include "base/FileDescriptors.h"
#include "base/Exception.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "readdata/IOHandle.h"
#include "readdata/IntervalList.h"

ERROR_FORMATS("%s: unknown option", "%s: unknown emit mode %s", "%s: unknown genotype model %s", "%s: invalid %s %s",
              "%s: missing output file", "%s: missing input vcf files",
              "%s: option --split_by_sample and --io_threads are mutually exclusive", "%s: Missing reference");

static TemplateAlgoBuilder<GVCFtyper> gvcftyperBuilder("GVCFtyper", "GVCFtyper");

namespace {

// Each row holds the long name, whether an argument follows, the short letter and the help text;
// the null row ends the table. The constructor maps letters back to names by hand, so a new letter
// needs a case there as well.
const OptionTable::Entry kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input gVCF file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {"io_threads", 1, 0, nullptr},
    {"io_qdepth", 1, 0, nullptr},
    {"io_winsize", 1, 0, nullptr},
    {"io_minskip", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

GVCFtyper::GVCFtyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    const char* n = name.c_str();
    setCommandLine(argc, argv);
    OptionTable table(kOptions);
    // A usage request ends construction here, with no option parsed and no input or output path
    // set.
    if (usageOnly("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n"
                  "Or,\n"
                  "  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                  &table))
        return;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // A code of 0 means a long option without a letter, found by its index; any other
        // unexpected code leaves opt null and is refused below.
        const char* opt = c == 'd' ? "dbsnp" : c == 'v' ? "vcf" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: unknown option", n));
        // optarg is null for options without an argument, such as merge, and the code below needs
        // a string.
        const char* arg = optarg ? optarg : "";
        auto is = [opt](const char* o) { return strcmp(opt, o) == 0; };
        // Numbers are read whole: "abc" must not silently become 0 (for the
        // ALT limit, no limit at all).
        auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
        auto number = [&](double& out) {
            if (!parse_whole_double(arg, &out)) throw invalid();
        };
        // The value goes through a local, so a failed parse throws before the setting is touched.
        auto integer = [&](int32_t& out) {
            int v = 0;
            if (!parse_whole_int(arg, &v)) throw invalid();
            out = v;
        };
        if (is("annotation")) {
            split_string(arg, ",", annotationArgs);
        } else if (is("dbsnp")) {
            dbsnpPath = arg;
        } else if (is("vcf")) {
            inputPaths.emplace_back(arg);
        } else if (is("call_conf")) {
            number(callConf);
        } else if (is("emit_conf")) {
            number(emitConf);
        } else if (is("emit_mode")) {
            if (!strcasecmp(arg, "variant")) emitMode = kEmitVariant;
            else if (!strcasecmp(arg, "confident")) emitMode = kEmitConfident;
            else if (!strcasecmp(arg, "all")) emitMode = kEmitAll;
            else throw InvalidArgument(format_error("%s: unknown emit mode %s", n, arg));
        } else if (is("genotype_model")) {
            if (!strcasecmp(arg, "coalescent")) genotypeModel = 0;
            else if (!strcasecmp(arg, "multinomial")) genotypeModel = 1;
            else throw InvalidArgument(format_error("%s: unknown genotype model %s", n, arg));
        } else if (is("indel_heterozygosity")) {
            number(priors.indelHeterozygosity);
        } else if (is("snp_heterozygosity")) {
            number(priors.heterozygosity);
        } else if (is("max_alt_alleles")) {
            integer(param.maxAltAlleles);
            // Zero passes this check and stands for no limit; a negative number is reported like
            // unreadable text.
            if (param.maxAltAlleles < 0) throw invalid();
        } else if (is("merge")) {
            mergeMode = true;
        } else if (is("split_by_sample")) {
            loadSplitConfig(arg);
        } else if (is("uniquify_samples")) {
            param.uniquifySamples = true;
        } else if (is("io_threads")) {
            integer(ioThreads);
        } else if (is("io_qdepth")) {
            integer(ioQueueDepth);
        } else if (is("io_winsize")) {
            integer(ioWindowSize);
        } else if (is("io_minskip")) {
            integer(ioMinSkip);
        } else {
            throw InvalidArgument(format_error("%s: unknown option", n));
        }
    }
    // After parsing, optind is the index of the first argument that is not an option: with argc 10
    // and optind 8, argv[8] is the output and argv[9] the first positional input.
    if (argc - optind <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (mergeMode) {
        // The partial files follow the output; inputs and I/O settings play
        // no part in a merge.
        takeOutputAndInputs(ctx, argc, argv, true);
        return;
    }
    outputPath = argv[optind];
    readInputList(argc, argv);
    if (ioThreads >= 1 && !splitGroups.empty())
        throw InvalidArgument(format_error("%s: option --split_by_sample and --io_threads are mutually exclusive", n));
    // This check comes after the merge return above, so a merge does not need a reference to get
    // through the constructor.
    if (!ctx.reference) throw InvalidArgument(format_error("%s: Missing reference", n));
}

// Completes inputPaths in the order of the vcf options, then the arguments after the output, then
// names from standard input. Needs optind as option parsing left it.
void GVCFtyper::readInputList(int argc, char** argv) {
    const char* n = name.c_str();
    for (int i = optind + 1; i < argc; ++i) inputPaths.emplace_back(argv[i]);
    if (inputPaths.empty()) throw InvalidArgument(format_error("%s: missing input vcf files", n));
    // A dash asks for standard input only as the last entry; anywhere else it stays in the list as
    // an ordinary path.
    if (inputPaths.back() == "-") {
        inputPaths.pop_back();
        // Whole lines of any length; blank lines name no input.
        char* line = nullptr;
        // getline allocates the buffer and grows it as needed, reusing it for each line, so one
        // free after the loop is enough.
        size_t cap = 0;
        ssize_t len;
        while ((len = getline(&line, &cap, stdin)) >= 0) {
            while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
            if (len > 0) inputPaths.emplace_back(line, size_t(len));
        }
        free(line);
        if (inputPaths.empty()) throw InvalidArgument(format_error("%s: missing input vcf files", n));
    }
    // Repeated paths bring a warning but stay in the list: a, b, a warns once about a and still
    // gives three inputs.
    std::map<std::string, int> count;
    for (const std::string& p : inputPaths) ++count[p];
    for (const auto& c : count)
        if (c.second > 1)
            fprintf(stderr, "Warning: %s: input file %s specified more than once\n", n,
                    redact_command_line(c.first).c_str());
    // Every input stays open; the table is grown here, before the pool's
    // threads start, as the parallel opening would stall on its doublings.
    reserve_file_descriptors(inputPaths.size() + 64);
}

// Defined in this source, where the include supplies the full Streamer type that deleting the
// streamer requires.
GVCFtyper::~GVCFtyper() = default;

// Prepares the run in an order that matters: headers are merged first, then thresholds and keys
// are adjusted, and the base class initializes from the result. The streamer comes last, once the
// targets are loaded.
void GVCFtyper::init() {
    const int mode = context->mode;
    if (mode != kModeNonTraversal && mode != kModeUsage) mergeVCFHeaders();
    // Model inputs override both confidence thresholds, even when they were given on the command
    // line.
    if (param.modelInputs) {
        callConf = 0;
        emitConf = 0;
        removeInfoAnnotation("MLEAC");
        removeInfoAnnotation("MLEAF");
    }
    // PL and ML move from formatKeys to fixerKeys, the set that initAnnotators hands to GTFixer; a
    // key that was not selected enters neither.
    for (const char* key : {"PL", "ML"})
        if (formatKeys.erase(key)) fixerKeys.insert(key);
    VariantCallAlgo::init();
    if (context->intervals) context->intervals->getIntervals(targets);
    // A merge never streams: its writer is closed by now.
    if (ioThreads >= 1 && !mergeMode && mode == kModeTraversal) streamer.reset(new Streamer(*context, this));
}

// Tells whether position p of a contig lies in the requested intervals. Without targets every
// position counts; with targets, a contig that has none is outside. Intervals are half-open: 100
// to 200 holds 100 and 199 but not 200.
bool GVCFtyper::inTargets(const char* contig, Locus p) const {
    if (targets.empty()) return true;
    auto it = targets.find(contig);
    if (it == targets.end()) return false;
    for (const Interval& iv : it->second)
        if (p >= iv.start && p < iv.end) return true;
    return false;
}

void GVCFtyper::initAnnotators() {
    VariantCallAlgo::initAnnotators();
    // First, so that the allele counts after it see the genotypes it fixes.
    std::unique_ptr<Annotator> fixer(new GTFixer(fixerKeys, param.modelInputs));
    // The fixer joins the list after the base class has set up its own annotators, so its header
    // edits are made here directly. They must come before the move below, which empties the
    // pointer.
    fixer->addHeaderLines(header);
    annotators.insert(annotators.begin(), std::move(fixer));
}

// The streamer is finished while whatever the base class closes is still open; reversing the two
// would leave it ending after the close.
void GVCFtyper::close() {
    if (streamer) {
        streamer->finish();
        streamer.reset();
    }
    VariantCallAlgo::close();
}

// Without a streamer the result pointer is passed on to the base class. With one, this method owns
// the result and deletes it on return, after its steps have been submitted.
void GVCFtyper::merge(const Shard& shard, Algo::Result* result) {
    if (!streamer) {
        VariantCallAlgo::merge(shard, result);
        return;
    }
    std::unique_ptr<Algo::Result> owned(result);
    // r points to the object that owned holds, so it must not be deleted separately. A result of
    // another type is dropped without being submitted.
    if (StreamResult* r = dynamic_cast<StreamResult*>(result)) streamer->submit(shard, r->steps);
}

// The engine kind has to agree with merge, which expects a StreamResult whenever a streamer
// exists; both therefore test the same pointer.
Algo::Engine* GVCFtyper::newEngine(const AlgoContext& ctx) {
    if (streamer) return new StreamEngine(ctx, this);
    return new ShardEngine(ctx, this);
}

// Sizes follow the order of inputPaths, with a repeated path listed once for each mention.
void GVCFtyper::getStats(Stats& stats) {
    std::vector<std::string>& sizes = stats["input file size"];
    for (const std::string& f : inputPaths) sizes.push_back(std::to_string((long)IOHandle::file_size(f.c_str())));
    VariantCallAlgo::getStats(stats);
}

// Appends the gVCF paths after the files the base class reports, leaving what the caller already
// had in the list.
void GVCFtyper::inputFiles(std::vector<std::string>& in) const {
    VariantCallAlgo::inputFiles(in);
    in.insert(in.end(), inputPaths.begin(), inputPaths.end());
}

