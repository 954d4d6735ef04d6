/*
 * Drives a tumour or tumour-normal variant calling run, or merges the partial outputs of earlier
 * runs. The constructor parses options and then either reads the partial statistics for a merge,
 * or resolves the sample names and builds the PairHMM. init() sets up the read filters,
 * annotators, header and writer for a traversal, or performs the merge itself. During a traversal
 * merge() takes in each shard's result, and close() writes the statistics file. The callable count
 * runs through all of this: shards or partial files add to it, and close() prints the total.
 */
#include "algo/onco/TNhaplotyper2.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/AlgoReadCache.h"
#include "algo/OptionTable.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "algo/vcall/DebugLoci.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MathUtils.h"
#include "base/PartialOutput.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadHeaderBuilder.h"
#include "readdata/VCFCache.h"
#include "readdata/filters/ReadFlagFilter.h"

ERROR_FORMATS("%s: unknown option ", "%s: unknown option", "%s: invalid %s %s", "%s: invalid PCR indel model %s",
              "%s: kmer size list %s", "%s: Contigs in vcf %s are not compatible with reference",
              "%s: contigs in vcf %s are not compatible with the reference", "%s: multiple tumor sample id",
              "%s: multiple normal sample id", "%s: tumor sample SM tag \"%s\" is not present in the bam file",
              "%s: normal sample SM tag \"%s\" is not present in the bam file",
              "%s: the input bam file has SM tags that are not being used", "%s: invalid phmm_param format %s",
              "%s: invalid phmm_param settings %s", "%s: failed to instantiate the \"%s\" read filter\n",
              "%s: cannot open file %s, %s", "%s: failed to read file %s, %s",
              "%s: cannot create statistics file %s, %s", "%s: failed to write statistics file %s, %s");

static TemplateAlgoBuilder<TNhaplotyper2> tnhaplotyper2Builder("TNhaplotyper2", "TNhaplotyper");

namespace {

Logger logger("TNhaplotyper2");

// Each row gives a name, whether it takes an argument, and help text, and the null row ends the
// table. parseOptions() gets the matched name back from here and applyOption() compares it as a
// string, so a new row also needs a branch there or in setFeatureGraphOption(). A name that
// neither recognises ends in the unknown option exception.
const OptionTable::Entry kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, nullptr},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph. 0 means adaptive \npruning (default: 0)"},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"germline_vcf", 1, 0, "Germline VCF file contains allele frequency"},
    {"default_af", 1, 0,
     "Default allele frequency if allele is not found in germline vcf\n(default: 1e-6 for tumor-normal, 5e-8 for "
     "tumor-only)"},
    {"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_pon_sites", 0, 0, "Call candidates even in the PoN"},
    {"detect_pon", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 2.0)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD to emit (default: 3.0)"},
    {"tumor_contamination_frac", 1, 0, nullptr},
    {"normal_contamination_frac", 1, 0, nullptr},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"max_mnp_distance", 1, 0, nullptr},
    {"independent_mates", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"prune_init_err", 1, 0, nullptr},
    {"prune_min_lod", 1, 0, nullptr},
    {"prune_min_seed_lod", 1, 0, nullptr},
    {"prune_max_variants", 1, 0, nullptr},
    {"callable_depth", 1, 0, "Minimum depth to be considered callable for output \nstatistics (default 10)"},
    {"trim_itr_errors", 1, 0, nullptr},
    {"given", 1, 0, "Call the variants given in a vcf file, in addition to others"},
    {"given_include_all", 1, 0, nullptr},
    {"call_germline_sites", 0, 0, "Call candidates even at germline sites"},
    {"min_read_len", 1, 0, nullptr},
    {"dont_boost_quals", 0, 0, nullptr},
    {"output_original_names", 0, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The position of a name is the number stored in pcr_indel_model and later cast to
// PairHMM::PcrIndelModel, so the order must agree with that enum. For example, "hostile" is stored
// as 1.
const char* const kPcrModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

}  // namespace

// There are three ways through. A usage request returns before any option is parsed. A merge run
// stops after reading the partial statistics, so it needs no samples and no PairHMM. Any other run
// goes on to prepare(), which throws on bad sample names or PairHMM settings before init() opens
// an output.
TNhaplotyper2::TNhaplotyper2(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    std::string cl = ctx.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) cl += std::string(" ") + argv[i];
    // The command line is assembled before parseOptions() is given argv, and it is redacted
    // because it ends up in the program record of the haplotype BAM.
    hapBamCommandLine = redact_command_line(cl);
    setCommandLine(argc, argv);
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  &table))
        return;
    // Defaults have to be in place before parseOptions(), which overwrites only what the user
    // named.
    param.setDefaults();
    trim_itr_errors = 1;
    selectAnnotations();
    // Must be zeroed before readPartialStats(), which adds to it.
    callable = 0;
    parseOptions(argc, argv);
    if (takeOutputAndInputs(ctx, argc, argv, mergeMode)) {
        // optind is where option parsing stopped, at the output name, so the partial files start
        // one further on. With "out.vcf a.vcf b.vcf" left over, partials becomes a.vcf and b.vcf.
        partials.assign(argv + optind + 1, argv + argc);
        mergeTask = nullptr;
        // modes is a bit set indexed by mode number, so the mode's value is the shift count.
        modes |= 1u << kModeNonTraversal;
        // Every partial statistics file is read before any output is made.
        readPartialStats(partials);
        return;
    }
    // Tests one bit of assemble_mode, so 8 and 9 turn this on while 7 does not.
    trimSettings.second = (param.assemble_mode & 8) != 0;
    if (!givenPath.empty()) openGivenAlleles(givenPath);
    prepare();
    // Only the writer object is made here; init() opens the file. Usage and merge runs have
    // returned by now, so hapBam stays null for them and later code tests it before use.
    if (!bam_output.empty()) {
        ReadHeaderBuilder builder(ctx.readCache->getHeader());
        builder.addProgram("quandrel-" + name, hapBamCommandLine, "");
        hapBam.reset(new HapBamWriter(*ctx.readCache->getHeader(), builder, std::map<std::string, std::string>()));
    }
}

TNhaplotyper2::~TNhaplotyper2() = default;

// Adjusts the annotation set separately for INFO and FORMAT, so a key can be wanted in one and
// dropped from the other. MBQ, MFRL, MMQ and MPOS are asked for per record but removed per sample,
// while DP is asked for in both.
void TNhaplotyper2::selectAnnotations() {
    for (const char* k : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "POPAF", "RPA", "RU", "STR"})
        addInfoAnnotation(k);
    // AF is dropped here only as an INFO key; initHeader() declares a FORMAT field of the same
    // name.
    for (const char* k : {"AS_FS", "FS", "AS_SOR", "SOR", "AC", "AF", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD",
                          "GERMQ", "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                          "InbreedingCoeff", "ExcessHet"})
        removeInfoAnnotation(k);
    for (const char* k : {"AD", "DP", "F1R2", "F2R1", "SB"}) addFormatAnnotation(k);
    for (const char* k : {"SA_MAP_AF", "SA_POST_PROB", "MBQ", "MFRL", "MMQ", "MPOS"}) removeFormatAnnotation(k);
    for (const char* k : {"PID", "PGT", "PS"}) addFormatAnnotation(k);
}

// Works in two passes: all options are collected into a map first and applied afterwards. A
// repeated option therefore keeps its last value, and "--min_map_qual 10 --min_map_qual 20"
// applies 20 once. Options are applied in alphabetical order, not in the order typed, so no branch
// of applyOption() may depend on command-line order.
void TNhaplotyper2::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    std::map<std::string, std::string> values;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // Only a return of 0 means a long option matched and longindex is usable. Any other value
        // leaves opt null and is reported as unknown.
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: unknown option ", name.c_str()));
        // optarg is null for options without an argument. An empty string is stored instead, so
        // applyOption() always receives a valid pointer.
        values[opt] = optarg ? optarg : "";
    }
    for (const auto& kv : values) applyOption(kv.first, kv.second.c_str());
}

// Applies one option to param or to a member, throwing InvalidArgument for a bad value. The
// feature graph options not named in this chain are handled by setFeatureGraphOption(), whose
// branch has an empty body because the call in the condition does the work. Branches are tried in
// order, so fg_min_base_qual is caught by the first one and gets its range check there.
void TNhaplotyper2::applyOption(const std::string& o, const char* arg) {
    const char* n = name.c_str();
    const char* opt = o.c_str();
    Param& p = param;
    auto is = [&o](const char* s) { return o == s; };
    auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
    int v = 0;
    if (is("min_base_qual") || is("fg_min_base_qual")) {
        // The unsigned cast makes one comparison cover both ends of the range: -1 becomes
        // 4294967295 and is rejected just as 256 is.
        const int32_t q = option_int(arg);
        if (uint32_t(q) > 255) throw invalid();
        // The feature graph threshold is set on its own, whereas min_base_qual moves the calling
        // and the assembly thresholds together.
        if (is("fg_min_base_qual")) p.fg.fg_min_base_qual = q;
        else p.min_base_qual = p.assembly_min_base_qual = q;
    } else if (is("pcr_indel_model")) {
        // The argument is either a model name, compared without regard to case, or a path. Names
        // are tried first, so a file called "none" in the working directory is not picked up
        // unless it is written as "./none".
        int m = -1;
        for (int i = 0; i < 4; ++i)
            if (!strcasecmp(arg, kPcrModels[i])) m = i;
        if (m >= 0) {
            p.pcr_indel_model = m;
            // setupPairHMM() prefers a file whenever the path is set, so choosing a named model
            // has to clear it.
            p.pcr_indel_model_file.clear();
        } else if (access(arg, F_OK) == 0) {
            // Only the file's existence has been checked at this point; its contents are first
            // used when setupPairHMM() constructs the PairHMM.
            p.pcr_indel_model_file = arg;
        } else {
            throw InvalidArgument(format_error("%s: invalid PCR indel model %s", n, arg));
        }
    } else if (is("phasing")) {
        p.phasing = option_int(arg) != 0;
    } else if (is("phmm_chunk_size")) {
        p.phmm_chunk_size = option_int(arg);
    } else if (is("phmm_param")) {
        p.phmm_param = arg;
    } else if (is("prune_factor")) {
        p.prune_factor = option_int(arg);
        // Zero selects adaptive pruning. The flag is recomputed on each use of the option, so a
        // nonzero factor also turns adaptive pruning off.
        p.adaptive_pruning = p.prune_factor == 0;
    } else if (is("assemble_mode")) {
        p.assemble_mode = option_int(arg);
    } else if (is("resample_depth")) {
        p.resample_depth = option_int(arg);
    } else if (is("resample_read_len")) {
        // The depth tracker's window: 0 would divide by zero.
        if (!parse_whole_int(arg, &v) || v < 1) throw invalid();
        p.resample_read_len = int32_t(v);
    } else if (setFeatureGraphOption(p.fg, o, arg)) {
    } else if (is("normal_sample")) {
        normalSample = arg;
    } else if (is("tumor_sample")) {
        tumorSample = arg;
    } else if (is("germline_vcf")) {
        germlinePath = arg;
        // The contigs are compared with the reference while options are still being applied, so a
        // mismatched VCF stops the run before any output is opened.
        if (!checkVcfFileContigs(context->reference, arg, false))
            throw InvalidArgument(format_error("%s: Contigs in vcf %s are not compatible with reference", n, arg));
    } else if (is("default_af")) {
        // One value replaces both defaults, so the difference between tumour-normal and
        // tumour-only runs disappears once the user sets it.
        p.default_af_tumor_normal = p.default_af_tumor_only = option_double(arg);
    } else if (is("max_germline_af")) {
        p.max_germline_af = option_double(arg);
    } else if (is("pon")) {
        // Replaces the list rather than appending, so at most one panel comes from the command
        // line even though init() loops over several.
        ponPaths.assign(1, arg);
    } else if (is("call_pon_sites")) {
        p.call_pon_sites = true;
    } else if (is("detect_pon")) {
        p.detect_pon = true;
    } else if (is("min_init_tumor_lod")) {
        p.min_init_tumor_lod = float(option_double(arg));
    } else if (is("min_normal_lod")) {
        p.min_normal_lod = float(option_double(arg));
    } else if (is("min_tumor_lod")) {
        p.min_tumor_lod = option_double(arg);
    } else if (is("tumor_contamination_frac")) {
        p.tumor_contamination_frac = option_double(arg);
    } else if (is("normal_contamination_frac")) {
        p.normal_contamination_frac = option_double(arg);
    } else if (is("contamination_downsample_mode")) {
        p.contamination_downsample_mode = option_int(arg);
    } else if (is("kmer_sizes")) {
        // A k-mer size below 1 builds no graph, and an empty list has no smallest size.
        if (!parse_int_list(arg, p.kmer_sizes, 1)) throw InvalidArgument(format_error("%s: kmer size list %s", n, arg));
    } else if (is("min_map_qual")) {
        // The read filter built in init() and the feature graph have separate copies of this
        // threshold, which must stay equal.
        p.min_map_qual = p.fg.minMapQual = option_int(arg);
    } else if (is("max_error_per_read")) {
        p.max_error_per_read = option_double(arg);
    } else if (is("max_mnp_distance")) {
        // Negative distances are treated as 0, so -3 has the same effect as 0.
        p.max_mnp_distance = std::max(option_int(arg), 0);
    } else if (is("independent_mates")) {
        p.independent_mates = option_int(arg) != 0;
    } else if (is("merge")) {
        mergeMode = true;
    } else if (is("read_flag_mask")) {
        // Only the text is kept here; prepare() parses it against the current mask once all
        // options are known.
        p.read_flag_mask_text = arg;
    } else if (is("bam_output")) {
        bam_output = arg;
    } else if (is("trim_soft_clip")) {
        p.trim_flags |= 1;
    } else if (is("prune_init_err")) {
        p.prune_init_err = option_double(arg);
    } else if (is("prune_min_lod")) {
        p.prune_min_lod = option_double(arg);
    } else if (is("prune_min_seed_lod")) {
        p.prune_min_seed_lod = option_double(arg);
    } else if (is("prune_max_variants")) {
        p.prune_max_variants = option_int(arg);
    } else if (is("callable_depth")) {
        p.callable_depth = option_int(arg);
    } else if (is("trim_itr_errors")) {
        trim_itr_errors = option_int(arg);
    } else if (is("given")) {
        givenPath = arg;
    } else if (is("given_include_all")) {
        p.given_include_all = option_int(arg) != 0;
    } else if (is("call_germline_sites")) {
        p.call_germline_sites = true;
    } else if (is("min_read_len")) {
        p.min_read_len = option_int(arg);
    } else if (is("dont_boost_quals")) {
        p.dont_boost_quals = true;
    } else {
        fprintf(stderr, "%s: %s\n", opt, strerror(errno));
        throw InvalidArgument(format_error("%s: unknown option", n));
    }
}

// Finishes the setup that depends on several options together, so it has to run after
// parseOptions(). An empty mask text leaves the default read flag mask untouched.
void TNhaplotyper2::prepare() {
    const char* n = name.c_str();
    if (!param.read_flag_mask_text.empty())
        param.read_flag_mask =
            parseReadFlagMask(param.read_flag_mask, param.read_flag_mask_text.c_str(), param.read_flag_fixed);
    DebugLoci& dbg = callerDebugLoci();
    if (dbg.load())
        logger.info("%s: dbgloc=%s: debug level %d, %zu regions", n, getenv("dbgloc"), dbg.level, dbg.loci.size());
    findSamples();
    setupPairHMM();
    trimSettings.indelMargin = 75;
    trimSettings.snpMargin = 20;
    trimSettings.repeatMargin = 75;
    trimSettings.maxExtension = 100;
    emitMode = kEmitVariant;
}

// Maps the tumour and normal names to the sample indexes used by the read groups. Several read
// groups of one sample are fine, since an index already assigned is skipped, but two different
// indexes with the same name are an error. The members are set only at the end, after all checks
// have passed.
void TNhaplotyper2::findSamples() {
    const char* n = name.c_str();
    int t = -1, nn = -1;
    bool unused = false;
    for (const ReadGroup* rg : context->readCache->getHeader()->getReadGroups()) {
        const int s = rg->sampleIndex;
        // A group without a sample name holds no sample to assign.
        if (s < 0 || !rg->sampleName || s == t || s == nn) continue;
        const std::string sm = rg->sampleName;
        // In this mode names are not compared: the single sample in the input becomes the tumour
        // and its name replaces tumorSample. A second sample index raises the multiple tumour
        // error.
        if (param.detect_pon) {
            if (t != -1) throw InvalidArgument(format_error("%s: multiple tumor sample id", n));
            t = s;
            tumorSample = sm;
        } else if (sm == tumorSample) {
            if (t != -1) throw InvalidArgument(format_error("%s: multiple tumor sample id", n));
            t = s;
        } else if (sm == normalSample) {
            if (nn != -1) throw InvalidArgument(format_error("%s: multiple normal sample id", n));
            nn = s;
        } else {
            // Remembered rather than thrown at once, so that missing samples are reported first.
            // If the input holds "T1" and the user typed "T2", the message says that "T2" is not
            // present, which is more useful than a complaint about unused tags.
            unused = true;
        }
    }
    if (t == -1)
        throw InvalidArgument(
            format_error("%s: tumor sample SM tag \"%s\" is not present in the bam file", n, tumorSample.c_str()));
    // The normal sample is optional, so its absence is an error only when a name was given.
    if (!normalSample.empty() && nn == -1)
        throw InvalidArgument(
            format_error("%s: normal sample SM tag \"%s\" is not present in the bam file", n, normalSample.c_str()));
    if (unused) throw InvalidArgument(format_error("%s: the input bam file has SM tags that are not being used", n));
    // normalIndex stays -1 when there is no normal sample, and initHeader() relies on that to skip
    // the index mapping.
    tumorIndex = t;
    normalIndex = nn;
}

// Builds the likelihood model from a file if one was given, otherwise from a named model, and then
// applies the parameters.
void TNhaplotyper2::setupPairHMM() {
    const char* n = name.c_str();
    if (!param.pcr_indel_model_file.empty()) {
        logger.info("%s: PCR indel model from file %s", n, param.pcr_indel_model_file.c_str());
        pairhmm.reset(new PairHMM(param.pcr_indel_model_file));
    } else {
        // The mask keeps the subscript within the four names of the table.
        logger.info("%s: PCR indel model %s", n, kPcrModels[param.pcr_indel_model & 3]);
        pairhmm.reset(new PairHMM(PairHMM::PcrIndelModel(param.pcr_indel_model)));
    }
    // Set before the user's text is applied, so the text is read on top of this value. Return
    // codes 1 and 2 from that step separate malformed text from unacceptable settings.
    pairhmm->setParams({{"useSymmetricalCap", 1.0}});
    const std::string& text = param.phmm_param;
    switch (pairhmm->setParamsFromText(text, false)) {
    case 1: throw InvalidArgument(format_error("%s: invalid phmm_param format %s", n, text.c_str()));
    case 2: throw InvalidArgument(format_error("%s: invalid phmm_param settings %s", n, text.c_str()));
    }
}

// Serves two kinds of run. Without a traversal it merges the partial files, if asked to, and
// returns, creating no filters and no writer here. With a traversal the order matters: annotators
// and header come first, then the writer, and the header is written only when its fields and
// samples are complete.
void TNhaplotyper2::init() {
    const int mode = context->mode;
    if (mode == kModeUsage) return;
    // The supported modes are added before the base class initialises, so they are already in
    // place when Algo::init() runs.
    modes |= 1u << kModeShardedTraversal | 1u << kModeNonTraversal;
    Algo::init();
    if (mode == kModeNonTraversal) {
        if (mergeMode) {
            mergePartialFiles(partials);
            if (outputPath != "-") registerPartialOutput(outputPath);
        }
        return;
    }
    const char* n = name.c_str();
    readCache.reset(new AlgoReadCache(name, *context, int(param.read_flag_mask)));
    // One buffer is rewritten for each filter, which relies on add() being done with the text when
    // it returns.
    char settings[256];
    snprintf(settings, sizeof settings, "min_map_qual=%d", param.min_map_qual);
    if (!readCache->add("MapQualFilter", settings))
        throw RuntimeError(format_error("%s: failed to instantiate the \"%s\" read filter\n", n, "MapQualFilter"));
    snprintf(settings, sizeof settings, "min_read_len=%d", param.min_read_len);
    if (!readCache->add("ReadLengthFilter", settings))
        throw RuntimeError(format_error("%s: failed to instantiate the \"%s\" read filter\n", n, "ReadLengthFilter"));
    // A value of 0 for trim_itr_errors leaves the transform out. When present it is added after
    // the mapping quality and read length filters.
    if (trim_itr_errors) {
        snprintf(settings, sizeof settings, "min_palindrome_size=%d", 5);
        if (!readCache->add("ClipPalindromeReadTransform", settings))
            throw RuntimeError(
                format_error("%s: failed to instantiate the \"%s\" read filter\n", n, "ClipPalindromeReadTransform"));
    }
    extend_log10_tables(5);
    // Opened only when the environment variable is set; otherwise regionCosts stays null and
    // close() skips it.
    if (const char* costs = getenv("region_costs")) {
        regionCosts.reset(fopen(costs, "w"));
        if (!regionCosts)
            throw RuntimeError(
                format_error("%s: cannot create region cost file %s, %s", n, costs, strerror(errno)));
        logger.info("%s: region_costs=%s: one cost line per region piece", n, costs);
    }
    // Without a path the germline pointer stays null, and without panel files the pons list stays
    // empty.
    if (!germlinePath.empty()) germline.reset(new VCFCache(germlinePath.c_str(), GenomeIndex::Param()));
    for (const std::string& p : ponPaths) pons.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param()));
    initAnnotators();
    initHeader();
    GenomeIndex::Param wp;
    wp.format = "vcf";
    wp.noOptimize = mode == kModeShardedTraversal;
    writer.reset(createOutputWriter(n, outputPath, splitGroups, header, wp));
    // Complete only once close() has written the statistics beside it.
    if (outputPath != "-") registerPartialOutput(outputPath);
    // An index that knows no contigs yet is given those of the first contig group in the header.
    // Nothing happens if the header has no contigs or the writer has no index.
    std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    if (!groups.empty() && writer->index && writer->index->contigs().empty())
        writer->index->setContigs(groups.begin()->second);
    // Sharing the pool is worthwhile only with at least two threads. It is handed over before the
    // header, the first thing written.
    if (context->pool && context->pool->threadCount() >= 2) writer->setThreadCoop(context->pool);
    writer->writeHeader(&header);
    if (hapBam) {
        hapBam->open(bam_output.c_str());
        // Merging the shards' files is serial: the blocks of the output are
        // compressed by threads that are out of work. With one thread the
        // merging thread itself runs beside the shards' walker.
        if (context->pool && context->pool->threadCount() >= 2) hapBam->setThreads(context->pool);
    }
}

// Declares the caller's own fields and fixes the order of the sample columns. It also fills two
// opposite lookups: sampleIndex goes from read group sample to column, and sampleOrder from column
// to read group sample.
void TNhaplotyper2::initHeader() {
    header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("NALOD", "A", "Float",
                   "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
    header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
    header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
    header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
    header.addInfo("TLOD", "A", "Float", "\"Log 10 likelihood ratio score of variant existing versus not existing\"");
    // All three containers are reset together because column() derives each column number from the
    // current size of samples.
    std::fill(sampleIndex.begin(), sampleIndex.end(), -1);
    samples.clear();
    sampleOrder.clear();
    // Appends one column. Take tumour "A" with index 1 and normal "B" with index 0: "A" gets
    // column 0, so sampleIndex[1] is 0 and sampleIndex[0] is 1, while sampleOrder holds 1, 0. A
    // negative index still yields a column, but with no entry in sampleIndex and -1 in
    // sampleOrder. Gaps made by the resize are filled with -1, meaning no column.
    auto column = [this](const std::string& sample, int index) {
        if (index >= 0) {
            if (size_t(index) >= sampleIndex.size()) sampleIndex.resize(size_t(index) + 1, -1);
            sampleIndex[size_t(index)] = int(samples.size());
        }
        samples.push_back(sample);
        sampleOrder.push_back(index);
    };
    if (tumorOnly()) {
        column(tumorSample, tumorIndex);
        header.addLine("tumor_sample", tumorSample.c_str());
    } else {
        // Columns follow the byte order of the names, not the roles, so the tumour may come first
        // or second. Readers of the output need the tumor_sample and normal_sample header lines to
        // tell them apart.
        if (normalSample < tumorSample) {
            column(normalSample, normalIndex);
            column(tumorSample, tumorIndex);
        } else {
            column(tumorSample, tumorIndex);
            column(normalSample, normalIndex);
        }
        header.addLine("tumor_sample", tumorSample.c_str());
        header.addLine("normal_sample", normalSample.empty() ? "NORMAL" : normalSample.c_str());
    }
    // Adds the names in the order column() assigned, which keeps the header in step with
    // sampleIndex and sampleOrder.
    for (const std::string& s : samples) header.addSample(s.c_str());
}

Algo::Engine* TNhaplotyper2::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Takes ownership of the result and frees it on every path. The calls go to the base class, the
// haplotype BAM piece to hapBam, and the callable count to the running total.
void TNhaplotyper2::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    // If the result is of another type the cast gives null, the smart pointer owns nothing, and
    // the object has to be deleted by hand below.
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) {
        delete result;
        return;
    }
    // release() passes the inner result to the base class, so the destructor of r does not free it
    // a second time.
    VariantCallAlgo::merge(shard, r->inner.release());
    if (hapBam) {
        // A shard without regions wrote no file; what the others hold back
        // goes out as if it had merged an empty one.
        const int limit = int(shard.end > 100 ? shard.end - 100 : 0);
        if (r->tempBamPath.empty())
            hapBam->flush(limit);
        else
            hapBam->merge(r->tempBamPath.c_str(), limit);
    }
    callable += r->callable;
}

// Completes the outputs. The base class closes first, then the region cost file, and then the
// statistics are written while the call files are registered as partial. They are released only
// after the statistics file has closed without error, so a failure in between does not leave calls
// that look complete.
void TNhaplotyper2::close() {
    const int mode = context->mode;
    if (mode == kModeUsage || (mode == kModeNonTraversal && !mergeMode)) return;
    VariantCallAlgo::close();
    const char* n = name.c_str();
    // release() gives up ownership before fclose(), so the stream is closed once even if the call
    // fails and the exception is thrown.
    if (regionCosts && fclose(regionCosts.release()) != 0)
        throw RuntimeError(format_error("%s: failed to write region cost file %s, %s", n, getenv("region_costs"),
                                        strerror(errno)));
    // A run that fails from here leaves neither the VCF nor its index.
    for (const std::string& p : finalOutputs()) registerPartialOutput(p);
    // Either index suffix may exist, depending on the output format, so both are probed. The list
    // remembers which were registered so that exactly those are released later.
    std::vector<std::string> indexes;
    if (outputPath != "-")
        for (const char* suffix : {".tbi", ".idx"})
            if (access((outputPath + suffix).c_str(), F_OK) == 0) {
                indexes.push_back(outputPath + suffix);
                registerPartialOutput(indexes.back());
            }
    const std::string path = statsPath();
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw RuntimeError(format_error("%s: cannot create statistics file %s, %s", n, path.c_str(), strerror(errno)));
    registerPartialOutput(path);
    // In a merge run the count is the sum gathered by readPartialStats(); otherwise it is the sum
    // over the merged shards. The two-line layout must stay as it is, since readPartialStats()
    // takes the number after the tab on the second line.
    fprintf(f, "statistic\tvalue\ncallable\t%" PRIu64 "\n", callable);
    // Buffered data can fail to reach the disk as late as the flush, so success is decided here.
    // errno is saved next because fclose() may overwrite it; the message uses the saved value if
    // the flush failed and the new one if only the close did.
    const bool written = fflush(f) == 0 && !ferror(f);
    const int err = errno;
    if (fclose(f) != 0 || !written)
        throw RuntimeError(
            format_error("%s: failed to write statistics file %s, %s", n, path.c_str(), strerror(written ? errno : err)));
    releasePartialOutput(path);
    for (const std::string& i : indexes) releasePartialOutput(i);
    for (const std::string& p : finalOutputs()) releasePartialOutput(p);
    if (hapBam) hapBam->close();
}

// Adds up the callable counts of the partial outputs, each taken from the ".stats" file next to
// it. A missing or malformed file throws, so a merge cannot silently report too small a total.
void TNhaplotyper2::readPartialStats(const std::vector<std::string>& paths) {
    const char* n = name.c_str();
    for (const std::string& p : paths) {
        const std::string stats = p + ".stats";
        FILE* f = fopen(stats.c_str(), "r");
        if (!f) throw InvalidArgument(format_error("%s: cannot open file %s, %s", n, stats.c_str(), strerror(errno)));
        char lines[2][256];
        // Cleared so that a file that is merely too short, which leaves errno at 0, can be told
        // from a real read error in the message.
        errno = 0;
        const bool ok = fgets(lines[0], sizeof lines[0], f) && fgets(lines[1], sizeof lines[1], f);
        const int err = errno;
        fclose(f);
        // lines[1] is examined only if both reads succeeded, as it is uninitialised otherwise.
        const char* tab = ok ? strchr(lines[1], '\t') : nullptr;
        if (!tab)
            throw InvalidArgument(format_error("%s: failed to read file %s, %s", n, stats.c_str(),
                                               err ? strerror(err) : "no callable line"));
        // Parsing stops at the newline, so "callable", a tab and 1200 adds 1200 to the total.
        callable += strtoull(tab + 1, nullptr, 10);
    }
}

// Extends the base class's list with the files named by this algorithm's options and the partial
// files of a merge. Optional paths are added only when set, so no empty names get in.
void TNhaplotyper2::inputFiles(std::vector<std::string>& in) const {
    VariantCallAlgo::inputFiles(in);
    if (!germlinePath.empty()) in.push_back(germlinePath);
    in.insert(in.end(), ponPaths.begin(), ponPaths.end());
    if (!givenPath.empty()) in.push_back(givenPath);
    in.insert(in.end(), partials.begin(), partials.end());
    if (!param.pcr_indel_model_file.empty()) in.push_back(param.pcr_indel_model_file);
}

// Adds the statistics file and, if requested, the haplotype BAM to the base class's list when the
// output is a named file.
void TNhaplotyper2::outputFiles(std::vector<std::string>& out) const {
    VariantCallAlgo::outputFiles(out);
    if (outputPath.empty() || outputPath == "-") return;
    out.push_back(statsPath());
    if (!bam_output.empty()) out.push_back(bam_output);
}
