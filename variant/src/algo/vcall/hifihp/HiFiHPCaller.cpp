/*
 * Turns the command line into one of three jobs: calling repeat lengths, merging partial VCFs, or
 * packing a JSON parameter file and the repeat model into a model file. The model text comes from
 * an option or from the repeat_model member of a model file, and both routes end in modelText_,
 * which init() must find filled before calling can start. While calling, merge() appends each
 * shard's temporary statistics to the one open statistics file before the base class merges the
 * result. close() finishes that file first, then the VCF, and only then releases both as complete.
 */
#include "algo/vcall/hifihp/HiFiHPCaller.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "algo/OptionTable.h"
#include "algo/vcall/hifihp/StepIO.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/MemoryIOHandle.h"
#include "readdata/ModelFileIO.h"
#include "readdata/VCFCache.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: invalid option", "%s: invalid %s %s", "%s: invalid ploidy %s", "%s: invalid min_map_qual %s",
              "%s: unknown emit mode %s", "%s: unknown genotype model %s", "%s: failed to open model file %s: %s",
              "%s: failed to load model file %s: %s", "%s: option --merge and --model_param are mutually exclusive",
              "%s: invalid --model_param usage", "%s: missing output file", "%s: extra argument after output",
              "%s: max_repeat_count smaller than min_repeat_count (%u < %u)", "%s: missing model data",
              "%s: failed to parse model data", "%s: contigs in vcf %s are not compatible with the reference",
              "%s: failed to create output file %s: %s", "%s: failed to open tmp file %s: %s",
              "%s: failed to write output file %s: %s", "%s: failed to read tmp file %s: %s",
              "%s: invalid repeat_model in model file %s: %s", "%s: failed to open param file %s: %s",
              "%s: failed to parse param file %s: %s", "%s: failed to save to model file %s",
              "%s: failed to add the repeat model to param file %s: %s");

static TemplateAlgoBuilder<HiFiHPCaller> corvaneHPBuilder("CorvaneHP", "");

namespace {

// The second column says whether an option takes an argument. The third is the letter the parser
// returns, or 0 for options the constructor tells apart by name through longindex. The entry with
// a null name ends the table.
const OptionTable::Entry kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, nullptr},
    {"genotype_model", 1, 0, nullptr},
    {"beta", 1, 0, nullptr},
    {"lambda", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 1)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 5)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {"model_param", 1, 0, nullptr},
    {"repeat_model", 1, 0, nullptr},
    {"repeat_stat", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The genotype list grows as C(P + K, P): far beyond any real ploidy a site
// with a few alleles could not be held.
const long kMaxPloidy = 64;

}  // namespace

// Options are read in one loop, and checks that depend on several of them wait until it has ended,
// since options may come in any order. The merge and packing jobs return early, so the repeat
// count check and the annotation setup apply to calling only.
HiFiHPCaller::HiFiHPCaller(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    const char* n = name.c_str();
    // Gets argc and argv by address and runs first, so the option loop works on whatever it leaves
    // in them.
    parseModelOption(&argc, &argv);
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options]\n\n",
                  &table))
        return;
    setCommandLine(argc, argv);
    std::vector<std::string> annotations;
    bool mergeMode = false;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // A result other than the two letters or 0, such as getopt's '?' for an unknown option,
        // gives a null name and is refused below.
        const char* opt = c == 'd' ? "dbsnp" : c == 'k' ? "known_sites" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: invalid option", n));
        // optarg is null for an option without an argument, such as merge, while strtol and strtod
        // need a real string.
        const char* arg = optarg ? optarg : "";
        auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
        // Numbers read as the C conversions do: trailing text is ignored.
        const long v = strtol(arg, nullptr, 10);
        // Text without a leading number gives 0, which the range checks below refuse where 0 is
        // not allowed, as for ploidy.
        const double d = strtod(arg, nullptr);
        if (!strcmp(opt, "annotation")) {
            split_string(arg, ",", annotations);
        } else if (!strcmp(opt, "dbsnp")) {
            dbsnpPath = arg;
        } else if (!strcmp(opt, "call_conf")) {
            callConf = d;
        } else if (!strcmp(opt, "emit_conf")) {
            emitConf = d;
        } else if (!strcmp(opt, "emit_mode")) {
            if (!strcasecmp(arg, "variant")) emitMode = kEmitVariant;
            else if (!strcasecmp(arg, "confident")) emitMode = kEmitConfident;
            else if (!strcasecmp(arg, "all")) emitMode = kEmitAll;
            else if (!strcasecmp(arg, "gvcf")) emitMode = kEmitGVCF;
            else throw InvalidArgument(format_error("%s: unknown emit mode %s", n, arg));
        } else if (!strcmp(opt, "genotype_model")) {
            if (!strcasecmp(arg, "coalescent")) genotypeModel = 0;
            else if (!strcasecmp(arg, "multinomial")) genotypeModel = 1;
            else throw InvalidArgument(format_error("%s: unknown genotype model %s", n, arg));
        } else if (!strcmp(opt, "beta")) {
            // A value that is not a number would turn every likelihood into one.
            if (!std::isfinite(d)) throw invalid();
            param_.beta = d;
        } else if (!strcmp(opt, "lambda")) {
            // The test for a finite value is needed beside d < 0, because a comparison with NaN is
            // false and would let it through.
            if (!std::isfinite(d) || d < 0) throw invalid();
            param_.lambda = d;
        } else if (!strcmp(opt, "max_repeat_unit_size")) {
            // v is a long, which can be wider than int32_t, so the upper bound keeps the cast from
            // changing the value.
            if (v < 1 || v > INT32_MAX) throw invalid();
            param_.maxUnit = int32_t(v);
        } else if (!strcmp(opt, "min_repeat_count") || !strcmp(opt, "max_repeat_count")) {
            // Both options share this range. The second letter, i in min and a in max, picks the
            // field to set; their order relative to each other is checked after the loop.
            if (v < 3 || v > INT32_MAX) throw invalid();
            (opt[1] == 'i' ? param_.minCount : param_.maxCount) = int32_t(v);
        } else if (!strcmp(opt, "merge")) {
            mergeMode = true;
        } else if (!strcmp(opt, "min_map_qual")) {
            if (v < 0 || v > 255) throw InvalidArgument(format_error("%s: invalid min_map_qual %s", n, arg));
            param_.minMapQual = int32_t(v);
        } else if (!strcmp(opt, "pcr_indel_model") || !strcmp(opt, "repeat_model")) {
            // Two names for the same setting: each use replaces the text and path held so far, so
            // the last one given wins.
            readModelText(arg);
        } else if (!strcmp(opt, "ploidy")) {
            if (v < 1 || v > kMaxPloidy) throw InvalidArgument(format_error("%s: invalid ploidy %s", n, arg));
            param_.ploidy = int32_t(v);
        } else if (!strcmp(opt, "read_flag_mask")) {
            // The current mask is passed in and then replaced, so a repeated option starts from
            // the result of the one before it.
            param_.readFlagMask = parseReadFlagMask(param_.readFlagMask, arg, param_.fixedFlagBits);
        } else if (!strcmp(opt, "indel_heterozygosity")) {
            priors.indelHeterozygosity = d;
        } else if (!strcmp(opt, "snp_heterozygosity")) {
            priors.heterozygosity = d;
        } else if (!strcmp(opt, "known_sites")) {
            knownPaths_.push_back(arg);
        } else if (!strcmp(opt, "model_param")) {
            paramPath_ = arg;
        } else if (!strcmp(opt, "repeat_stat")) {
            statPath_ = arg;
        } else {
            throw InvalidArgument(format_error("%s: invalid option", n));
        }
    }
    if (mergeMode) {
        if (!paramPath_.empty())
            throw InvalidArgument(format_error("%s: option --merge and --model_param are mutually exclusive", n));
        takeOutputAndInputs(ctx, argc, argv, true);
        return;
    }
    // getopt leaves optind at the first operand, so rest counts what follows the options. Packing
    // and calling both need exactly one operand, the output path.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", n));
    if (!paramPath_.empty()) {
        // Packing works on the parameter file and model text alone, so a reference or read input
        // given to the driver is refused.
        if (ctx.reference || ctx.readCache) throw InvalidArgument(format_error("%s: invalid --model_param usage", n));
        outputPath = argv[optind];
        // The job is only stored here. It captures this and reads the member paths when it runs,
        // so the object must still exist then.
        mergeTask = [this] { buildModelFile(paramPath_, outputPath); };
        return;
    }
    if (param_.maxCount < param_.minCount)
        throw InvalidArgument(format_error("%s: max_repeat_count smaller than min_repeat_count (%u < %u)", n,
                                           unsigned(param_.maxCount), unsigned(param_.minCount)));
    takeOutputAndInputs(ctx, argc, argv, false);
    // MQ0 is taken out before the user's annotation list is applied, so that list works on the
    // reduced set.
    removeInfoAnnotation("MQ0");
    if (!annotations.empty()) parseAnnotations(annotations);
}

HiFiHPCaller::~HiFiHPCaller()
{
    // Still open only if close() never got to it: close() sets stat_ to null before closing, so
    // the stream is not closed twice.
    if (stat_) fclose(stat_);
}

// Collects the whole file in a local string and swaps it in only after the last read succeeded. A
// failure therefore leaves the earlier text and path as they were, and the handle is freed on
// every way out.
void HiFiHPCaller::readModelText(const char* path)
{
    const char* n = name.c_str();
    std::unique_ptr<IOHandle> h(IOHandle::open(path, "r"));
    if (!h) throw InvalidArgument(format_error("%s: failed to open model file %s: %s", n, path, strerror(errno)));
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t got = h->read(buf, sizeof buf);
        if (got < 0) throw InvalidArgument(format_error("%s: failed to load model file %s: %s", n, path, h->strerror()));
        if (got == 0) break;
        text.append(buf, size_t(got));
    }
    modelText_.swap(text);
    modelPath_ = path;
}

// Picks the repeat model out of a JSON model file, then passes the same text on to the base class.
// If the text is not an object or has no such member, the model text already held is kept.
bool HiFiHPCaller::loadModel(const std::string& text)
{
    try {
        const nlohmann::json json = nlohmann::json::parse(text);
        if (json.is_object()) {
            auto it = json.find("repeat_model");
            if (it != json.end()) {
                // A member that is not a string makes get throw a json exception, so it is
                // reported by the same handler as text that does not parse.
                modelText_ = it->get<std::string>();
                modelPath_ = modelFile;
            }
        }
    } catch (const nlohmann::json::exception& e) {
        throw InvalidArgument(
            format_error("%s: invalid repeat_model in model file %s: %s", name.c_str(), modelFile.c_str(), e.what()));
    }
    return VariantCallAlgo::loadModel(text);
}

// The base class is set up first. Usage and non-traversal modes then stop, as they call nothing
// and so must not fail for want of a model or open the statistics file.
void HiFiHPCaller::init()
{
    VariantCallAlgo::init();
    const int mode = context->mode;
    if (mode == kModeUsage || mode == kModeNonTraversal) return;
    const char* n = name.c_str();
    // The VCF is complete only once close() has finished it.
    if (outputPath != "-") registerPartialOutput(outputPath);
    if (modelText_.empty()) throw InvalidArgument(format_error("%s: missing model data", n));
    MemoryIOHandle text(modelText_.data(), modelText_.size());
    if (!model_.parse(&text)) throw InvalidArgument(format_error("%s: failed to parse model data", n));
    // flank has no option of its own and stays 0 until the model has been parsed.
    param_.flank = int32_t(model_.longestFlank());
    if (!knownPaths_.empty()) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        context->reference->getContigs(contigs, index);
        for (const std::string& path : knownPaths_) {
            known_.emplace_back(new VCFCache(path.c_str(), GenomeIndex::Param()));
            // Sites on none of the reference's contigs would exclude nothing:
            // a file of another assembly, not a file without sites here.
            bool shared = true;
            const std::vector<Contig> listed = known_.back()->contigs();
            // A file that lists no contigs skips the name test and is left to checkContigs.
            // Otherwise one common name is enough here: a file listing 1 and 2 fails against a
            // reference with only chr1 and chr2.
            if (!listed.empty()) {
                shared = false;
                for (const Contig& c : listed) shared = shared || index.count(c.name) > 0;
            }
            if (!shared || !known_.back()->checkContigs(contigs, index, false))
                throw InvalidArgument(
                    format_error("%s: contigs in vcf %s are not compatible with the reference", n, path.c_str()));
        }
    }
    if (!statPath_.empty()) {
        stat_ = fopen(statPath_.c_str(), "w");
        if (!stat_)
            throw InvalidArgument(
                format_error("%s: failed to create output file %s: %s", n, statPath_.c_str(), strerror(errno)));
        // Registered only after fopen succeeded, so a path that could not be created is not
        // recorded as a partial output.
        registerPartialOutput(statPath_);
    }
}

Algo::Engine* HiFiHPCaller::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Parts are appended in the order of the calls, so shards must arrive in order for the statistics
// to be in order. Each error path deletes result itself, because the base class merge that it is
// otherwise handed to is not reached.
void HiFiHPCaller::merge(const Shard& shard, Algo::Result* result)
{
    const char* n = name.c_str();
    if (stat_ && result) {
        auto* r = dynamic_cast<VariantCallAlgo::Result*>(result);
        // The part lies beside the shard's temporary output: a tempPath of x gives x.stat. It must
        // exist whenever statistics are on, even if empty, or the open below fails.
        const std::string part = (r ? r->tempPath : std::string()) + ".stat";
        FILE* in = fopen(part.c_str(), "r");
        if (!in) {
            // errno is saved first, since deleting the result may change it before the message is
            // built.
            const int err = errno;
            delete result;
            throw InvalidArgument(format_error("%s: failed to open tmp file %s: %s", n, part.c_str(), strerror(err)));
        }
        char buf[1024];
        size_t got;
        bool wrote = true;
        while (wrote && (got = fread(buf, 1, sizeof buf, in)) > 0) wrote = fwrite(buf, 1, got, stat_) == got;
        // fread returns 0 both at the end of the file and on failure, and only ferror tells them
        // apart.
        const bool readError = ferror(in);
        // Taken before fclose and unlink, which can overwrite the errno of a failed read or write.
        const int err = errno;
        fclose(in);
        // The part is removed whether or not the copy worked, so the throws below do not leave it
        // behind.
        unlink(part.c_str());
        if (readError) {
            delete result;
            throw RuntimeError(format_error("%s: failed to read tmp file %s: %s", n, part.c_str(), strerror(err)));
        }
        if (!wrote) {
            delete result;
            throw RuntimeError(format_error("%s: failed to write output file %s: %s", n, statPath_.c_str(), strerror(err)));
        }
    }
    VariantCallAlgo::merge(shard, result);
}

void HiFiHPCaller::close()
{
    if (stat_) {
        FILE* f = stat_;
        // Cleared before closing, so that if the throw below happens the destructor does not close
        // the same stream again.
        stat_ = nullptr;
        // Buffered output may reach the disk only now, so a full disk can show up here although
        // every fwrite succeeded.
        if (const int err = StepIO::close(f))
            throw RuntimeError(format_error("%s: failed to write output file %s: %s", name.c_str(), statPath_.c_str(),
                                            strerror(err)));
    }
    VariantCallAlgo::close();
    // Reached only when both files were finished without an exception; after a throw above they
    // stay registered as partial. An output of "-" is skipped because init() did not register it.
    if (context->mode == kModeTraversal || context->mode == kModeShardedTraversal) {
        if (outputPath != "-") releasePartialOutput(outputPath);
        if (!statPath_.empty()) releasePartialOutput(statPath_);
    }
}

void HiFiHPCaller::outputFiles(std::vector<std::string>& out) const
{
    VariantCallAlgo::outputFiles(out);
    if (!statPath_.empty()) out.push_back(statPath_);
}

void HiFiHPCaller::inputFiles(std::vector<std::string>& in) const
{
    VariantCallAlgo::inputFiles(in);
    in.insert(in.end(), knownPaths_.begin(), knownPaths_.end());
    // Empty unless the text came from a file, by option or through loadModel.
    if (!modelPath_.empty()) in.push_back(modelPath_);
    if (!paramPath_.empty()) in.push_back(paramPath_);
}

// Parses the parameter file, adds the model text as the member that loadModel looks for, and
// writes the result behind a one-line header. Nothing is written to output until parsing and
// serialising have both succeeded.
void HiFiHPCaller::buildModelFile(const std::string& paramPath, const std::string& output)
{
    const char* n = name.c_str();
    std::ifstream in(paramPath, std::ios::binary);
    if (!in)
        throw RuntimeError(format_error("%s: failed to open param file %s: %s", n, paramPath.c_str(), strerror(errno)));
    std::ostringstream text;
    // An empty file leaves text empty, which the JSON parser rejects, so it is reported as a parse
    // failure.
    text << in.rdbuf();
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(format_error("%s: failed to parse param file %s: %s", n, paramPath.c_str(), e.what()));
    }
    std::string payload;
    try {
        // Replaces a repeat_model member already there. If the top level is an array, string or
        // number, indexing by name throws, hence the try; dump below also throws on text that is
        // not valid UTF-8. Without model text the parameters are packed unchanged.
        if (!modelText_.empty()) json["repeat_model"] = modelText_;
        // Members come out in key order, without blanks.
        payload = json.dump();
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(
            format_error("%s: failed to add the repeat model to param file %s: %s", n, paramPath.c_str(), e.what()));
    }
    char header[256];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(header, sizeof header, "##Created on %F by Quandrel Inc\n", &local);
    // A failed write can leave an incomplete file at output, so removal is attempted before the
    // error is raised.
    if (!writeModelFile(output, header, payload)) {
        StepIO::removeRegular(output);
        throw RuntimeError(format_error("%s: failed to save to model file %s", n, output.c_str()));
    }
}
