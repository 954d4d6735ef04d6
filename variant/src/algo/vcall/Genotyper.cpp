/*
 * Turns the command line into the settings of a pileup-style genotype caller and hands out the
 * engines that do the calling. The constructor parses the options into param and the path and
 * threshold fields, takes the output and inputs, and then opens or checks what depends on them.
 * The costly likelihood lookup waits for init(), which builds it only if the constructor ran to
 * its end and set lookupWanted_. Engines get a pointer to this object, so the settings must be
 * complete before newEngine is called.
 */
#include "algo/vcall/Genotyper.h"

#include <getopt.h>

#include <algorithm>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/vcall/PairHMM.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: unknown option", "%s: unknown emit mode %s", "%s: unknown genotype model %s",
              "%s: unknown variant type %s", "%s: invalid %s %s", "%s: missing output file",
              "%s: extra argument after output", "%s: --merge must not have input reference or bam files",
              "%s: no partial files for merge", "%s: Missing reference", "%s: Missing reference and bam input",
              "%s: Missing bam input", "%s: invalid variant type", "%s: contigs in vcf %s are not compatible with the reference",
              "%s: invalid sample list", "%s: invalid phmm_param format %s", "%s: invalid phmm_param settings %s");

static TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper", "Genotyper");

namespace {

// The constructor matches options by these names, so each entry needs a branch there or it ends as
// an unknown option. The third field is the code that parse returns: an entry with a letter, such
// as 'd' for dbsnp, must also be mapped back to its name in the constructor. The all-null entry
// ends the table.
const OptionTable::Entry kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"cap_base_qual", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};


// Accepts the text only if all of it is a number. errno is cleared first because strtod does not
// reset it. "30" passes, "30x", an empty text, "nan" and "1e999" fail, while "inf" is accepted.
bool wholeDouble(const char* s, double& v) {
    char* e = nullptr;
    errno = 0;
    v = strtod(s, &e);
    return e != s && *e == 0 && errno != ERANGE && !std::isnan(v);
}

}  // namespace

// Parses in one loop, then does the work that needs all options together. An early return, for
// usage output or when takeOutputAndInputs returns true, leaves lookupWanted_ unset, so init()
// builds no table. Bad values are reported by throwing InvalidArgument.
Genotyper::Genotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    const char* n = name.c_str();
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  &table))
        return;
    setCommandLine(argc, argv);
    std::vector<std::string> annotations, sampleNames;
    bool mergeMode = false;
    for (;;) {
        // Set afresh on each round, so that an index from the option before can't be taken for the
        // current one.
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // A return of 0 means a long option, named through its table index; 'd' is the one letter
        // code in use. Anything else leaves opt null and is rejected.
        const char* opt = c == 'd' ? "dbsnp" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: unknown option", n));
        // An option without an argument, such as merge, leaves optarg null; the empty string keeps
        // the comparisons and messages below valid.
        const char* arg = optarg ? optarg : "";
        // Builds the exception but does not throw it, so each caller writes "throw invalid()". It
        // captures by reference and is rebuilt on every round with the current opt and arg.
        auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
        int v = 0;
        double d = 0;
        if (!strcmp(opt, "annotation")) {
            split_string(arg, ",", annotations);
        } else if (!strcmp(opt, "dbsnp")) {
            dbsnpPath = arg;
        } else if (!strcmp(opt, "var_type")) {
            // Case does not matter, and ALL means the same as BOTH. The two types are bits, so
            // both together are their union.
            if (!strcasecmp(arg, "SNP")) param.varType = kSnp;
            else if (!strcasecmp(arg, "INDEL")) param.varType = kIndel;
            else if (!strcasecmp(arg, "BOTH") || !strcasecmp(arg, "ALL")) param.varType = kSnp | kIndel;
            else throw InvalidArgument(format_error("%s: unknown variant type %s", n, arg));
        } else if (!strcmp(opt, "call_conf") || !strcmp(opt, "emit_conf")) {
            // Both thresholds share this branch, and the first letter of the name picks the field:
            // 'c' for callConf, otherwise emitConf.
            if (!wholeDouble(arg, d)) throw invalid();
            (opt[0] == 'c' ? callConf : emitConf) = d;
        } else if (!strcmp(opt, "emit_mode")) {
            if (!strcasecmp(arg, "variant")) emitMode = kEmitVariant;
            else if (!strcasecmp(arg, "confident")) emitMode = kEmitConfident;
            else if (!strcasecmp(arg, "all")) emitMode = kEmitAll;
            else throw InvalidArgument(format_error("%s: unknown emit mode %s", n, arg));
        } else if (!strcmp(opt, "genotype_model")) {
            if (!strcasecmp(arg, "coalescent")) genotypeModel = 0;
            else if (!strcasecmp(arg, "multinomial")) genotypeModel = 1;
            else throw InvalidArgument(format_error("%s: unknown genotype model %s", n, arg));
        } else if (!strcmp(opt, "min_base_qual")) {
            if (!parse_whole_int(arg, &v) || v < 0 || v > 255) throw invalid();
            param.minBaseQual = int32_t(v);
        } else if (!strcmp(opt, "cap_base_qual")) {
            if (!parse_whole_int(arg, &v) || (v != 0 && v != 1)) throw invalid();
            param.capBaseQual = int32_t(v);
        } else if (!strcmp(opt, "phmm_param")) {
            // Repeated options are joined with commas: "a" and then "b" give "a,b". The text is
            // not checked here but in setupPairHMM, once it is complete.
            if (!param.phmmParam.empty()) param.phmmParam += ',';
            param.phmmParam += arg;
        } else if (!strcmp(opt, "ploidy")) {
            // The genotype tables grow as C(P + 3, 3): far beyond any real
            // ploidy the lookup cannot be held.
            if (!parse_whole_int(arg, &v) || v < 1 || v > 64) throw invalid();
            // By the formula above, the default ploidy of 2 gives C(5, 3) = 10 entries, while the
            // limit of 64 already gives C(67, 3) = 47905.
            param.ploidy = int32_t(v);
        } else if (!strcmp(opt, "given")) {
            givenPath = arg;
        } else if (!strcmp(opt, "merge")) {
            mergeMode = true;
        } else if (!strcmp(opt, "read_flag_mask")) {
            // The current mask goes in and the result replaces it, so a repeated option works on
            // what the one before it left.
            param.readFlagMask = parseReadFlagMask(param.readFlagMask, arg, param.fixedFlagBits);
        } else if (!strcmp(opt, "sample")) {
            split_string(arg, ",", sampleNames);
        } else {
            throw InvalidArgument(format_error("%s: unknown option", n));
        }
    }
    // Must follow the loop, because mergeMode is known only when all options have been read. A
    // true result ends the set-up here, without the checks and steps below.
    if (takeOutputAndInputs(ctx, argc, argv, mergeMode)) return;
    if (param.varType < 1 || param.varType > 3) throw InvalidArgument(format_error("%s: invalid variant type", n));

    // These steps use what the loop only collected. An empty value counts as not given, so an
    // empty argument to --given has the same effect as leaving the option out.
    if (!givenPath.empty()) openGivenAlleles(givenPath);
    if (!sampleNames.empty()) selectSamples(sampleNames);
    if (!annotations.empty()) parseAnnotations(annotations);
    setupPairHMM();
    // Set last on purpose of order: any return or exception above leaves it unset, and init() then
    // skips the table.
    lookupWanted_ = true;
}

// Defined here, where PairHMM.h is included, so that destroying pairhmm sees the complete type.
Genotyper::~Genotyper() = default;

// Runs the base class's init first, then fills the lookup from the ploidy and base quality
// settings, which must not change afterwards or the table would no longer agree with them.
void Genotyper::init() {
    VariantCallAlgo::init();
    // Built here, not at set-up: the pool's threads run only from now on and
    // share the filling of the diploid table.
    if (!lookupWanted_ || context->mode == kModeUsage || context->mode == kModeNonTraversal) return;
    // Without a pool the table is filled by one thread, and max() keeps the count at 1 or more
    // should the pool report 0.
    const int threads = context->pool ? context->pool->threadCount() : 1;
    lookup.init(param.ploidy, param.minBaseQual, param.capBaseQual, std::max(threads, 1));
}

// Creates the aligner with its starting parameters and then applies the collected phmm_param text
// over them. It has to run after option parsing, since the text may come in several pieces.
void Genotyper::setupPairHMM() {
    const char* n = name.c_str();
    pairhmm.reset(new PairHMM(uint8_t(45), uint8_t(10)));
    const std::string& text = param.phmmParam;
    // A result of 1 means text that can't be parsed and 2 means values that are not accepted; any
    // other result carries on with set-up.
    switch (pairhmm->setParamsFromText(text, true)) {
    case 1: throw InvalidArgument(format_error("%s: invalid phmm_param format %s", n, text.c_str()));
    case 2: throw InvalidArgument(format_error("%s: invalid phmm_param settings %s", n, text.c_str()));
    }
}

// The new engine is not kept here, so the caller takes it over. It gets this object as its owner,
// which gives all engines the same settings.
Algo::Engine* Genotyper::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Adds the --given file after the entries of the base class, and adds nothing when the option was
// not used.
void Genotyper::inputFiles(std::vector<std::string>& in) const {
    VariantCallAlgo::inputFiles(in);
    if (!givenPath.empty()) in.push_back(givenPath);
}
