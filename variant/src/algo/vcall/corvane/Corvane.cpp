/*
 * Builds the stage behind --algo Corvane from its command line and ties the optional re-scoring
 * relay to the run. The constructor lays down defaults, lets parseOptions overwrite them, refuses
 * combinations that cannot work, and then derives the settings that depend on several options.
 * Results land in param, which belongs to the haplotype caller family, and in params, which is
 * this caller's own. init() and close() wrap the base stage so that the relay starts after the
 * base init and stops after the base close.
 */
#include "algo/vcall/corvane/Corvane.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcall/corvane/CorvaneEngine.h"
#include "algo/vcall/corvane/CorvaneModelApply.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "readdata/Allele.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: unknown option", "%s: unknown variant type %s", "%s: invalid %s %s",
              "%s: invalid PCR indel model %s", "%s: cannot specify a given vcf in gvcf emit mode",
              "%s: cannot apply with a model", "%s: --model is not available yet",
              "%s: phasing is only support for diploid samples");

static TemplateAlgoBuilder<Corvane> corvaneBuilder("Corvane", "Corvane");

namespace {

Logger corvaneLog("Corvane");

// The second field is getopt's argument rule: 0 takes no argument, 1 requires one, 2 makes it
// optional. parseOptions looks an option up by its name here and passes names it has no branch for
// to applyOption, so a new entry must be handled in one of the two or it ends as an unknown
// option. The null name closes the list.
const OptionTable::Entry kOptions[] = {
    {"anchor_length", 1, 0, nullptr},
    {"anchor_thresh", 1, 0, nullptr},
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"apply", 1, 0, nullptr},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"prune_min_depth", 1, 0, nullptr},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 0)"},
    {"trim_large_insert", 1, 0, nullptr},
    {"trim_large_indel", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"trim_str_errors", 1, 0, nullptr},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"region_extension", 1, 0, nullptr},
    {"active_metric", 1, 0, nullptr},
    {"active_thresh", 1, 0, nullptr},
    {"mk_expect_dcov", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"min_base_qual_asm", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {"local_prune", 1, 0, nullptr},
    {"check_softclip_len", 1, 0, nullptr},
    {"mk_estimate_param", 1, 0, nullptr},
    {"mk_max_hapcnt", 1, 0, nullptr},
    {"mk_avg_bq", 1, 0, nullptr},
    {"mk_max_init_hapcnt", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Comparing 8 characters includes the equals sign, so a longer name such as --model_x does not
// match.
bool isModelOption(const char* arg) {
    return arg && (strcmp(arg, "--model") == 0 || strncmp(arg, "--model=", 8) == 0);
}

// Null, empty and signed strings give false, so trim_adaptor does not take "-1" as its value.
bool allDigits(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

// Two early returns leave the object partly set up: a usage request stops before options are read,
// and a true result from takeOutputAndInputs stops before the checks and derived settings. Code
// added at the end does not run in those cases.
Corvane::Corvane(AlgoContext& ctx, int argc, char** argv) : Haplotyper(ctx, argv[0]) {
    const char* n = name.c_str();
    Param& p = param;
    // Set before parseOptions, so that the options can override these values. clipFlags starts
    // empty: trim_adaptor controls the bit of value 2, and a positive check_softclip_len adds the
    // bit of value 4 further down.
    p.assemble_mode = 8;
    p.clipFlags = 0;
    p.refConfExcludeFlags = 0;
    p.assemblerMinBaseQual = 6;
    p.fragmentClipsActivity = false;
    p.centredSpread = false;
    std::string cl = ctx.commandLine + " --algo";
    for (int i = 0; i < argc; ++i) cl += std::string(" ") + argv[i];
    hapBamCommandLine = redact_command_line(cl);
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  &table))
        return;
    // The model stage of this caller does not exist yet: refuse before the
    // model file is read.
    for (int i = 1; i < argc; ++i)
        if (isModelOption(argv[i])) throw InvalidArgument(format_error("%s: --model is not available yet", n));
    setCommandLine(argc, argv);
    ParsedLists lists;
    parseOptions(argc, argv, lists);
    if (takeOutputAndInputs(ctx, argc, argv, lists.mergeMode)) return;

    if (!givenPath.empty()) {
        if (emitMode == kEmitGVCF)
            throw InvalidArgument(format_error("%s: cannot specify a given vcf in gvcf emit mode", n));
        openGivenAlleles(givenPath);
    }
    if (!applyPath.empty() && modelFile.empty())
        throw InvalidArgument(format_error("%s: cannot apply with a model", n));
    // Constructing the relay makes its socket pair only; the threads start in init().
    if (!applyPath.empty())
        modelApply.reset(new ModelApply(outputPath, applyPath, modelFile, name, ModelApply::defaultApplier()));
    if (!lists.sampleNames.empty()) selectSamples(lists.sampleNames);
    // Removed ahead of the user's list, whereas the gvcf removals below come after it and so apply
    // to whatever the list asked for.
    removeInfoAnnotation("MQ0");
    if (!lists.annotations.empty()) parseAnnotations(lists.annotations);
    if (emitMode == kEmitGVCF) {
        callConf = emitConf = 0;
        for (const char* k : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(k);
    }
    // Phasing fields in every emit mode of a diploid run.
    if (p.phasing != 0 && p.ploidy == 2) {
        addFormatAnnotation("PID");
        addFormatAnnotation("PGT");
    } else {
        // In a diploid run a negative value counts as on. Otherwise a positive value is refused
        // and a negative one becomes 0: with ploidy 4, phasing 1 throws while -1 continues
        // unphased.
        if (p.phasing > 0) throw InvalidArgument(format_error("%s: phasing is only support for diploid samples", n));
        p.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
    setupPairHMM(params.pcrModelFile, true);
    // Zero stands for unset here; the limit then follows from the ploidy, which is final only
    // after parsing.
    if (p.max_alt_alleles == 0) p.max_alt_alleles = defaultMaxAltAlleles(p.ploidy);
    refConf.build(p.ploidy);
    // Resolves the -1 default once the variant types are known: snp,indel turns the filter on, and
    // adding bnd turns it off. A value of 0 or more given by the user stays.
    if (params.filter_chimeric_reads < 0) params.filter_chimeric_reads = (variantTypes & Allele::SYMBOLIC) ? 0 : 1;
    if (params.filter_chimeric_reads) p.refConfExcludeFlags |= 0x10000;
    if (params.check_softclip_len > 0) p.clipFlags |= 4;
    // Anchors need a positive threshold: with the default anchor_thresh of 0, the default length
    // of 5 becomes 0. A negative length is raised to 0.
    p.anchorLength = params.anchor_thresh > 0 ? std::max(params.anchor_length, 0) : 0;
    p.longIndelWarning = true;
    p.mk_max_nonpath_vertices = 100000;
    p.mk_check_softclip_len = params.check_softclip_len;
    p.downsampleMatesByMode = true;
    p.traceRefusalLogged = &traceRefusalLogged;
    p.reportDownsample = true;
    p.assemblyLog = &corvaneLog;
    // The second argument is shared out over the ploidy: a diploid run passes 0.5 with
    // mk_estimate_param set and 0.25 without.
    estimatePruning(params.mk_avg_bq, (p.mk_estimate_param ? 1.0 : 0.5) / p.ploidy);
    setupHapBam(ctx);

    DebugLoci& dbg = callerDebugLoci();
    if (dbg.load()) {
        corvaneLog.info("dbgloc=%s: debugging output for the loci named there", getenv("dbgloc"));
        if (dbg.level != 0 && p.mk_estimate_param) {
            MultiKmerAssembler mk;
            mk.pruneParam = p.pruneParam;
            // The table is made for the smallest k-mer size and the padded width of a region: a
            // maximum size of 300 with an extension of 100 gives 500.
            const int k = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
            mk.printPruneTable(p.prune_min_depth, p.expect_dcov_MK, k,
                               p.max_region_size + 2 * p.region_extension, p.prune_factor);
        }
    }
}

// Defaulted here and not in the header, because unique_ptr needs the complete ModelApply type to
// delete it.
Corvane::~Corvane() = default;

// The base goes first because the relay thread opens the output file as soon as it runs and fails
// if the file does not exist.
void Corvane::init() {
    Haplotyper::init();
    if (modelApply && context->mode != kModeNonTraversal) modelApply->start(context->pool);
}

// The base must close the output before stop(): after the stop byte the relay takes an empty read
// as the end, so bytes written later would be lost.
void Corvane::close() {
    Haplotyper::close();
    // The output is closed: the relay drains it and the applier finishes.
    if (modelApply) modelApply->stop();
}

void Corvane::parseOptions(int argc, char** argv, ParsedLists& lists) {
    const char* n = name.c_str();
    OptionTable table(kOptions);
    Param& p = param;
    for (;;) {
        // Reset on each turn because getopt fills it in only for long options.
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // Long options return 0 and are named through longindex; d is the one short letter. Other
        // codes, such as the question mark getopt returns for a bad argument, leave opt null and
        // are refused.
        const char* opt = c == 'd' ? "dbsnp" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: unknown option", n));
        const char* arg = optarg ? optarg : "";
        auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
        auto is = [opt](const char* o) { return strcmp(opt, o) == 0; };
        if (is("anchor_length")) {
            params.anchor_length = option_int(arg);
        } else if (is("anchor_thresh")) {
            params.anchor_thresh = option_int(arg);
        } else if (is("apply")) {
            applyPath = arg;
        } else if (is("var_type")) {
            int types = 0;
            // Cuts the list at commas and ignores case: "snp,bnd" gives SNP and SYMBOLIC. An empty
            // item is an error, so "snp," is refused. The result is assigned after the loop and
            // replaces the earlier set instead of adding to it.
            for (const char* w = arg;;) {
                const char* e = w + strcspn(w, ",");
                const std::string word(w, e);
                if (!strcasecmp(word.c_str(), "snp")) types |= Allele::SNP;
                else if (!strcasecmp(word.c_str(), "indel")) types |= Allele::INDEL;
                else if (!strcasecmp(word.c_str(), "bnd")) types |= Allele::SYMBOLIC;
                else if (!strcasecmp(word.c_str(), "all")) types |= Allele::SNP | Allele::INDEL | Allele::SYMBOLIC;
                else throw InvalidArgument(format_error("%s: unknown variant type %s", n, std::string(arg, e).c_str()));
                if (!*e) break;
                w = e + 1;
            }
            variantTypes = types;
        } else if (is("filter_chimeric_reads")) {
            params.filter_chimeric_reads = option_int(arg);
        } else if (is("min_base_qual") || is("min_base_qual_asm")) {
            const int32_t q = option_int(arg);
            // The upper limit fits the uint8_t to which prepareClips casts min_base_qual.
            if (q < 0 || q > 255) throw invalid();
            (is("min_base_qual") ? p.min_base_qual : p.assemblerMinBaseQual) = q;
        } else if (is("pcr_indel_model")) {
            static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
            // The index into kModels is the stored model number, so the order of the names
            // matters. Names win over files: a file called none has to be given as ./none. Naming
            // a model also drops a file chosen by an earlier option.
            int m = -1;
            for (int i = 0; i < 4; ++i)
                if (!strcasecmp(arg, kModels[i])) m = i;
            struct stat st;
            if (m >= 0) {
                p.pcr_indel_model = m;
                params.pcrModelFile.clear();
            } else if (stat(arg, &st) == 0 && S_ISREG(st.st_mode)) {
                params.pcrModelFile = arg;
            } else {
                throw InvalidArgument(format_error("%s: invalid PCR indel model %s", n, arg));
            }
        } else if (is("prune_min_depth")) {
            p.prune_min_depth = option_int(arg);
        } else if (is("trim_adaptor")) {
            // "--trim_adaptor 1" as well as "--trim_adaptor=1", but never
            // the output path that ends the arguments.
            if (!optarg && optind < argc - 1 && allDigits(argv[optind])) arg = argv[optind++];
            // An empty or missing value switches trimming on, as a nonzero number does. In
            // "--trim_adaptor 1 out.vcf" the 1 is taken as the value because another argument
            // still follows it.
            if (*arg && option_int(arg) == 0)
                p.clipFlags &= ~2u;
            else
                p.clipFlags |= 2;
        } else if (is("trim_large_insert") || is("trim_large_indel")) {
            // Two spellings of one setting, so the later one on the command line wins.
            p.trim_large_insert = option_int(arg);
        } else if (is("trim_str_errors")) {
            params.trim_str_errors = option_int(arg);
        } else if (is("active_metric")) {
            p.active_metric = option_int(arg);
        } else if (is("active_thresh")) {
            p.active_thresh = strtod(arg, nullptr);
        } else if (is("mk_expect_dcov")) {
            p.expect_dcov_MK = option_int(arg);
        } else if (is("local_prune")) {
            p.pruneParam.local_prune = option_int(arg) != 0;
        } else if (is("check_softclip_len")) {
            params.check_softclip_len = option_int(arg);
        } else if (is("mk_estimate_param")) {
            p.mk_estimate_param = option_int(arg);
        } else if (is("mk_max_hapcnt")) {
            p.mk_max_hapcnt = option_int(arg);
        } else if (is("mk_avg_bq")) {
            params.mk_avg_bq = option_int(arg);
        } else if (is("mk_max_init_hapcnt")) {
            p.mk_max_init_hapcnt = option_int(arg);
        } else if (!applyOption(opt, arg, lists)) {
            throw InvalidArgument(format_error("%s: unknown option", n));
        }
    }
}

// The engine copies params from this stage when it is built, so later changes to params do not
// reach it.
Algo::Engine* Corvane::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }
