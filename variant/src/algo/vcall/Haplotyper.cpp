/*
 * Sets up and runs the haplotype calling stage. The constructor reads the options, checks how they
 * combine and then builds what depends on them: annotations, the pair HMM, the reference
 * confidence tables, the pruning estimate and the haplotype BAM writer. After init opens the
 * outputs, engines work on shards, and merge takes each shard's result, passing the calls to
 * VariantCallAlgo and the temporary BAM to hapBam. close finishes the VCF before the BAM. Without
 * a bam_output option hapBam stays null and the steps that use it are skipped.
 */
#include "algo/vcall/Haplotyper.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/PairHMM.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"
#include "base/Logger.h"
#include "base/Redact.h"
#include "base/StringUtil.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadHeaderBuilder.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: unknown option", "%s: unknown emit mode %s", "%s: unknown genotype model %s", "%s: invalid %s %s",
              "%s: invalid GQ bands %s", "%s: invalid PCR indel model %s", "%s: kmer size list %s",
              "%s: missing output file", "%s: extra argument after output",
              "%s: --merge must not have input reference or bam files", "%s: no partial files for merge",
              "%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: cannot specify a given vcf in gvcf emit mode",
              "%s: contigs in vcf %s are not compatible with the reference", "%s: invalid sample list",
              "%s: phasing is only support for diploid samples", "%s: invalid phmm_param format %s",
              "%s: invalid phmm_param settings %s");

static TemplateAlgoBuilder<Haplotyper> haplotyperBuilder("Haplotyper", "Haplotyper");

namespace {

// Each entry has a name, whether it takes an argument, a short letter and a help text; the null
// entry ends the table. A name added here also needs a branch in applyOption or
// setFeatureGraphOption, otherwise parseOptions rejects it as unknown.
const OptionTable::Entry kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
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
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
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
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Accepts a number only when it fills the whole text, so empty text, "0.1x" and NaN are refused. v
// is written even when the result is false.
bool wholeDouble(const char* s, double& v) {
    char* e = nullptr;
    errno = 0;
    v = strtod(s, &e);
    return e != s && *e == 0 && !std::isnan(v);
}

}  // namespace

// Finds the largest number of alternate alleles whose genotype count stays within a million. At
// step n, c is C(P + n, n), the number of genotypes for n alternates plus the reference at ploidy
// P. For ploidy 2, 1412 alternates give 998991 and 1413 give 1000405, so the result is 1412. The
// result is at least 1 even for a huge ploidy.
int32_t Haplotyper::defaultMaxAltAlleles(int P) {
    double c = double(P + 1);  // C(P + 1, 1)
    for (int n = 2;; ++n) {
        // Multiplying before dividing keeps c at whole numbers while they fit a double; the extra
        // 0.5 in the limit leaves room for rounding.
        c = c * double(P + n) / double(n);
        if (c > 1000000.5) return n - 1;
    }
}

void AssemblyHistograms::clear() {
    memset(hist_org_hcnt, 0, sizeof hist_org_hcnt);
    memset(hist_unmatched_read_ratio, 0, sizeof hist_unmatched_read_ratio);
    memset(hist_hcnt, 0, sizeof hist_hcnt);
    memset(hist_poor_read_ratio, 0, sizeof hist_poor_read_ratio);
}

// Adds bin by bin, so the order in which shards are merged does not change the totals.
void AssemblyHistograms::add(const AssemblyHistograms& o) {
    for (int i = 0; i < 129; ++i) hist_org_hcnt[i] += o.hist_org_hcnt[i];
    for (int i = 0; i < 101; ++i) hist_unmatched_read_ratio[i] += o.hist_unmatched_read_ratio[i];
    for (int i = 0; i < 129; ++i) hist_hcnt[i] += o.hist_hcnt[i];
    for (int i = 0; i < 101; ++i) hist_poor_read_ratio[i] += o.hist_poor_read_ratio[i];
}

void AssemblyHistograms::print(FILE* out) const {
    // Prints one histogram on a single line and returns its sum, which the caller prints as
    // tot_cnt.
    auto bins = [out](const int64_t* h, int n) {
        long sum = 0;
        for (int i = 0; i < n; ++i) {
            fprintf(out, "%ld\t", long(h[i]));
            sum += long(h[i]);
        }
        return sum;
    };
    fprintf(out, "hist_org_hcnt : \n");
    long s = bins(hist_org_hcnt, 129);
    fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", s);
    s = bins(hist_unmatched_read_ratio, 101);
    fprintf(out, "\ntot_cnt=%ld\n", s);
    fprintf(out, "hist_hcnt : \n");
    s = bins(hist_hcnt, 129);
    fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", s);
    s = bins(hist_poor_read_ratio, 101);
    fprintf(out, "\ntot_cnt=%ld\n", s);
}

Haplotyper::AssemblyTask::AssemblyTask() = default;
Haplotyper::AssemblyTask::~AssemblyTask() = default;

// A local static is built on first use, and C++ makes that safe between threads, so the lock is
// ready whenever it is first asked for.
std::mutex& haplotyperHistogramLock() {
    static std::mutex lock;
    return lock;
}

Haplotyper::Haplotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    const char* n = name.c_str();
    // The @PG line of the haplotype BAM; credentials never reach it.
    std::string cl = ctx.commandLine + " --algo";
    // Joined here because parseModelOption below receives the addresses of argc and argv and may
    // change them.
    for (int i = 0; i < argc; ++i) cl += std::string(" ") + argv[i];
    hapBamCommandLine = redact_command_line(cl);
    OptionTable table(kOptions);
    // When only the usage text was wanted, construction ends here with none of the members below
    // set up.
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  &table))
        return;
    setCommandLine(argc, argv);
    parseModelOption(&argc, &argv);
    ParsedLists lists;
    parseOptions(argc, argv, lists);
    std::vector<std::string>& annotations = lists.annotations;
    std::vector<std::string>& sampleNames = lists.sampleNames;

    // A true result ends construction early: no pair HMM, pruning estimate or haplotype BAM exists
    // after it.
    if (takeOutputAndInputs(ctx, argc, argv, lists.mergeMode)) return;

    if (!givenPath.empty()) {
        // Refused before the given file is opened.
        if (emitMode == kEmitGVCF) throw InvalidArgument(format_error("%s: cannot specify a given vcf in gvcf emit mode", n));
        openGivenAlleles(givenPath);
    }
    if (!sampleNames.empty()) selectSamples(sampleNames);
    // Done before the user's list is parsed, so an explicit request is applied after this default
    // removal. The gvcf removals further down come after the list and therefore override it.
    removeInfoAnnotation("MQ0");
    if (!annotations.empty()) parseAnnotations(annotations);

    if (emitMode == kEmitGVCF) {
        // Replaces whatever call_conf and emit_conf set.
        callConf = emitConf = 0;
        for (const char* k : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(k);
        // Any non-zero phasing value works for diploid samples. For another ploidy a positive
        // value is an error, while zero or a negative value just turns phasing off.
        if (param.phasing != 0 && param.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (param.phasing > 0) {
            throw InvalidArgument(format_error("%s: phasing is only support for diploid samples", n));
        } else {
            param.phasing = 0;
        }
    } else {
        param.phasing = 0;
    }
    // Reached with 0 both from the gvcf branch and from the other emit modes, so the two phasing
    // fields are dropped in one place.
    if (param.phasing == 0) {
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
    setupPairHMM("", false);
    // 0 stands for "choose by ploidy", so this must wait until the options are parsed.
    if (param.max_alt_alleles == 0) param.max_alt_alleles = defaultMaxAltAlleles(param.ploidy);
    refConf.build(param.ploidy);
    // The allele fraction depends on ploidy: 0.25 for diploid samples, 0.5 for haploid ones.
    estimatePruning(30, 0.5 / param.ploidy);
    setupHapBam(ctx);
    DebugLoci& dbg = callerDebugLoci();
    if (dbg.load()) Logger("Haplotyper").info("dbgloc=%s: debugging output for the loci named there", getenv("dbgloc"));
}

// Runs the base setup alone. A stage built this way must parse its options and call setupPairHMM,
// estimatePruning and setupHapBam itself where it needs them.
Haplotyper::Haplotyper(AlgoContext& ctx, const char* stageName) : VariantCallAlgo(ctx, stageName) {}

Haplotyper::~Haplotyper() = default;

void Haplotyper::estimatePruning(int avgBaseQual, double alleleFraction) {
    const char* n = name.c_str();
    // The pruning estimate never ends for very long smallest k-mers or a
    // missing rate at the precision of a double.
    const std::vector<int>& ks = param.kmer_sizes;
    // The list is put back into text for the error message: sizes 10 and 25 read "10,25".
    std::string kmerText;
    for (size_t i = 0; i < ks.size(); ++i) kmerText += (i ? "," : "") + std::to_string(ks[i]);
    if (ks.empty() || *std::min_element(ks.begin(), ks.end()) >= 80)
        throw InvalidArgument(format_error("%s: kmer size list %s", n, kmerText.c_str()));
    // Written as a negated comparison so that NaN is refused as well.
    if (!(param.kmer_missing_rate > 1.1e-16)) {
        char v[64];
        snprintf(v, sizeof v, "%g", param.kmer_missing_rate);
        throw InvalidArgument(format_error("%s: invalid %s %s", n, "kmer_missing_rate", v));
    }
    MultiKmerAssembler::PruneParam::estimate(*std::min_element(ks.begin(), ks.end()), param.prune_factor,
                                             param.pruneParam, avgBaseQual, alleleFraction, param.kmer_missing_rate,
                                             80);
}

void Haplotyper::setupHapBam(AlgoContext& ctx) {
    // A null hapBam is how init, close and merge know that no haplotype BAM was asked for.
    if (bam_output.empty()) return;
    ReadHeaderBuilder builder(ctx.readCache->getHeader());
    // The program record has to be in the builder before the writer is made, because the writer's
    // constructor turns the builder into the final header.
    builder.addProgram("quandrel-" + name, hapBamCommandLine, "");
    hapBam.reset(new HapBamWriter(*ctx.readCache->getHeader(), builder, std::map<std::string, std::string>()));
}

void Haplotyper::parseOptions(int argc, char** argv, ParsedLists& lists) {
    const char* n = name.c_str();
    OptionTable table(kOptions);
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // The parser gives 'd' for dbsnp and 0 for a long option without a letter, whose name is
        // then looked up by index. Other codes leave opt null and end in the error below.
        const char* opt = c == 'd' ? "dbsnp" : c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt || !applyOption(opt, optarg ? optarg : "", lists))
            throw InvalidArgument(format_error("%s: unknown option", n));
    }
}

// Stores one option. The result is false only for a name that no branch knows; a known name with a
// bad value throws instead. Since each call writes straight into the fields, a repeated option
// replaces the earlier value, except for the lists, the phmm_param text and the flag masks, which
// build on it.
bool Haplotyper::applyOption(const char* opt, const char* arg, ParsedLists& lists) {
    const char* n = name.c_str();
    Param& p = param;
    std::vector<std::string>& annotations = lists.annotations;
    std::vector<std::string>& sampleNames = lists.sampleNames;
    bool& mergeMode = lists.mergeMode;
    {
        // Builds the exception from the current name and value, so the branches share one message.
        auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
        auto is = [opt](const char* o) { return strcmp(opt, o) == 0; };
        int v = 0;
        double d = 0;
        if (is("annotation")) {
            split_string(arg, ",", annotations);
        } else if (is("dbsnp")) {
            dbsnpPath = arg;
        } else if (is("call_conf")) {
            callConf = option_double(arg);
        } else if (is("emit_conf")) {
            emitConf = option_double(arg);
        } else if (is("emit_mode")) {
            if (!strcasecmp(arg, "variant")) emitMode = kEmitVariant;
            else if (!strcasecmp(arg, "confident")) emitMode = kEmitConfident;
            else if (!strcasecmp(arg, "all")) emitMode = kEmitAll;
            else if (!strcasecmp(arg, "gvcf")) emitMode = kEmitGVCF;
            else throw InvalidArgument(format_error("%s: unknown emit mode %s", n, arg));
        } else if (is("genotype_model")) {
            if (!strcasecmp(arg, "coalescent")) genotypeModel = 0;
            else if (!strcasecmp(arg, "multinomial")) genotypeModel = 1;
            else throw InvalidArgument(format_error("%s: unknown genotype model %s", n, arg));
        } else if (is("given")) {
            givenPath = arg;
        } else if (is("gq_bands")) {
            if (!parseGQBands(gqBands, arg)) throw InvalidArgument(format_error("%s: invalid GQ bands %s", n, arg));
        } else if (is("indel_heterozygosity")) {
            priors.indelHeterozygosity = option_double(arg);
        } else if (is("snp_heterozygosity")) {
            priors.heterozygosity = option_double(arg);
        } else if (is("kmer_sizes")) {
            // A k-mer size below 1 cannot build a graph.
            if (!parse_int_list(arg, p.kmer_sizes, 1))
                throw InvalidArgument(format_error("%s: kmer size list %s", n, arg + (arg[0] == '+' ? 1 : 0)));
        } else if (is("kmer_missing_rate")) {
            // Only the form is checked here; estimatePruning checks the size.
            if (!wholeDouble(arg, d)) throw invalid();
            p.kmer_missing_rate = d;
        } else if (is("merge")) {
            mergeMode = true;
        } else if (is("max_alt_alleles")) {
            // 0 is allowed and later replaced by defaultMaxAltAlleles.
            p.max_alt_alleles = option_int(arg);
            if (p.max_alt_alleles < 0) throw invalid();
        } else if (is("min_base_qual") || is("min_map_qual") || is("fg_min_base_qual")) {
            // The three names share the range 0 to 255. min_base_qual sets two fields, the
            // caller's limit and the assembler's, so the two stay equal.
            const int32_t q = option_int(arg);
            if (q < 0 || q > 255) throw invalid();
            if (is("min_map_qual")) p.min_map_qual = q;
            else if (is("fg_min_base_qual")) p.fg.fg_min_base_qual = q;
            else p.min_base_qual = p.assemblerMinBaseQual = q;
        } else if (is("pcr_indel_model")) {
            // The index found here is stored and later cast to PairHMM::PcrIndelModel, so the
            // order of the names must match that enum. Case is ignored.
            static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
            int m = -1;
            for (int i = 0; i < 4; ++i)
                if (!strcasecmp(arg, kModels[i])) m = i;
            if (m < 0) throw InvalidArgument(format_error("%s: invalid PCR indel model %s", n, arg));
            p.pcr_indel_model = m;
        } else if (is("phasing")) {
            p.phasing = option_int(arg);
        } else if (is("phmm_chunk_size")) {
            p.phmm_chunk_size = option_int(arg);
        } else if (is("phmm_param")) {
            // Repeated options are joined: "a=1" and then "b=2" become "a=1,b=2", which
            // setupPairHMM parses as one text.
            if (!p.phmm_param.empty()) p.phmm_param += ',';
            p.phmm_param += arg;
        } else if (is("ploidy")) {
            p.ploidy = option_int(arg);
            if (p.ploidy < 1) throw invalid();
        } else if (is("prune_factor")) {
            p.prune_factor = option_int(arg);
        } else if (is("refconf_margin")) {
            p.refconf_margin = option_int(arg);
        } else if (is("sample")) {
            split_string(arg, ",", sampleNames);
        } else if (is("trim_soft_clip")) {
            p.clipFlags |= 1;
        } else if (is("assemble_mode")) {
            p.assemble_mode = option_int(arg);
        } else if (is("assemble_qlen")) {
            p.assemble_qlen = option_int(arg);
        } else if (is("resample_depth")) {
            p.resample_depth = option_int(arg);
        } else if (is("resample_read_len") || is("max_region_size")) {
            // 0 divides by zero in the depth windows, or never ends a region split.
            if (!parse_whole_int(arg, &v) || v < 1) throw invalid();
            (is("max_region_size") ? p.max_region_size : p.resample_read_len) = int32_t(v);
        } else if (setFeatureGraphOption(p.fg, opt, arg)) {
        } else if (is("bam_output")) {
            bam_output = arg;
        } else if (is("region_extension")) {
            p.region_extension = option_int(arg);
        } else if (is("expect_dcov_MK")) {
            p.expect_dcov_MK = option_int(arg);
        } else if (is("output_assemble_metric")) {
            p.output_assemble_metric = true;
        } else if (is("read_flag_mask")) {
            // The current mask goes in along with the text, so a second use of the option starts
            // from the result of the first.
            p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, arg, p.readFlagFixed);
        } else if (is("coalign_hap")) {
            p.coalign_hap = option_int(arg) != 0;
        } else {
            return false;
        }
    }
    return true;
}

// Builds the pair HMM from the model file if one is named, otherwise from the PCR indel model, and
// then applies the phmm_param text on top. Parameters must be parsed first, and a second call
// replaces the earlier object.
void Haplotyper::setupPairHMM(const std::string& modelFile, bool trailingComma) {
    const char* n = name.c_str();
    pairhmm.reset(modelFile.empty() ? new PairHMM(PairHMM::PcrIndelModel(param.pcr_indel_model))
                                    : new PairHMM(modelFile));
    const std::string& text = param.phmm_param;
    // Code 1 means the text could not be split into settings, code 2 that a setting was refused;
    // other results are accepted.
    switch (pairhmm->setParamsFromText(text, trailingComma)) {
    case 1: throw InvalidArgument(format_error("%s: invalid phmm_param format %s", n, text.c_str()));
    case 2: throw InvalidArgument(format_error("%s: invalid phmm_param settings %s", n, text.c_str()));
    }
}

void Haplotyper::init() {
    VariantCallAlgo::init();
    // In non-traversal mode the BAM is left unopened.
    if (hapBam && context->mode != kModeNonTraversal) hapBam->open(bam_output.c_str());
}

void Haplotyper::close() {
    // The base class closes first, so the VCF is already complete if closing the BAM throws.
    VariantCallAlgo::close();
    if (hapBam) {
        try {
            hapBam->close();
        } catch (...) {
            // One run, one result: the finished VCF goes with the failed BAM.
            for (const std::string& path : finalOutputs())
                for (const char* suffix : {"", ".tbi", ".idx"}) registerPartialOutput(path + suffix);
            throw;
        }
    }
    // Printed at the end because merge adds to the totals shard by shard.
    if (param.output_assemble_metric) histograms.print(stdout);
}

// Takes ownership of result. One of another type is deleted and otherwise ignored, and a null one
// does nothing.
void Haplotyper::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) {
        delete result;
        return;
    }
    // release hands the inner result on, so the base class owns it from here and r must not free
    // it.
    VariantCallAlgo::merge(shard, r->inner.release());
    if (hapBam && !r->tempBamPath.empty()) {
        const int ext = param.region_extension;
        // A region of the next shard may reach region_extension bases back over the border. With a
        // shard end of 10000 and an extension of 100 the limit is 9900: records from there on wait
        // for the next file. A negative extension moves the limit up instead, for example -50
        // gives 10050. The 64-bit arithmetic and the two bounds keep the value inside what merge
        // takes as an int.
        const int64_t bound = ext >= 0 ? std::max<int64_t>(0, int64_t(shard.end) - ext) : int64_t(shard.end) - ext;
        hapBam->merge(r->tempBamPath.c_str(), int(std::min<int64_t>(bound, INT_MAX)));
    }
    // Summed under the same option that makes close print them.
    if (param.output_assemble_metric) histograms.add(r->histograms);
}

Algo::Engine* Haplotyper::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

void Haplotyper::inputFiles(std::vector<std::string>& in) const {
    VariantCallAlgo::inputFiles(in);
    // The given VCF is an input too, so it is listed with those of the base class.
    if (!givenPath.empty()) in.push_back(givenPath);
}

void Haplotyper::outputFiles(std::vector<std::string>& out) const {
    VariantCallAlgo::outputFiles(out);
    // Goes by the option text, not by hapBam, so the path is listed even if the constructor
    // returned before the writer was made.
    if (!bam_output.empty()) out.push_back(bam_output);
}
