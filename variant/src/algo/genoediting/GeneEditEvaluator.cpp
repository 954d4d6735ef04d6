/*
 * Sets up and finishes a run that compares a treated sample with an optional mock one. The
 * constructor settles options, samples and targets, and init() then creates the VCF writer.
 * newEngine() supplies the engines, whose results merge() takes over shard by shard: the base
 * class gets the nested caller result, while the target rows pile up in summaries. close() turns
 * those rows into the summary table before the base class finishes the VCF. Parameters, targets
 * and sample mappings are in place before an engine is made, since the engines read them through
 * this object.
 */
#include "algo/genoediting/GeneEditEvaluator.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/genoediting/GeneEditEngine.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"
#include "base/PartialOutput.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"

ERROR_FORMATS("%s: invalid option", "%s: invalid %s %s", "%s: missing output file", "%s: extra argument after output",
              "%s: missing treated_sample", "%s: conflict treated_sample and mock_sample",
              "%s: sample name %s is not in input\n", "%s: Missing reference and bam input", "%s: Missing reference",
              "%s: Missing bam input", "%s: failed to open target list file %s", "%s: invalid target list file %s",
              "%s: empty target name at %s", "%s: multi targets with same name %s",
              "%s: target name %s at %s holds a path separator", "%s: Failed to open output file %s, %s",
              "%s: Failed to write output file %s, %s");

static TemplateAlgoBuilder<GeneEditEvaluator> geneEditBuilder("GeneEditEvaluator", "_GeneEditEvaluator_");

namespace {

// A name added here also needs a branch in parseOptions(), whose last else rejects names it does
// not know. The second field is 1 where an argument is expected; trim_soft_clip and
// omit_target_specfic_metrics are plain flags.
const OptionTable::Entry kGeneEditEvaluatorOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 6)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to consider (default: 10)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"treated_sample", 1, 0, "List of treated sample"},
    {"mock_sample", 1, 0, "List of mock(control) sample (default: empty)"},
    {"min_af", 1, 0, nullptr},
    {"min_af_diff_abs", 1, 0, nullptr},
    {"min_af_diff_ratio", 1, 0, nullptr},
    {"min_treat_depth", 1, 0, nullptr},
    {"min_mock_depth", 1, 0, nullptr},
    {"min_alt_cnt", 1, 0, nullptr},
    {"max_fisher_pv", 1, 0, nullptr},
    {"active_thresh", 1, 0, nullptr},
    {"target_list", 1, 0, "List of edit target regions"},
    {"debug", 1, 0, nullptr},
    {"region_ext", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"omit_target_specfic_metrics", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Name i labels counts[k][i + 1] of a RegionSummary, because slot 0 holds the total reads. The
// order has to follow that array, or the headings and numbers written by writeSummary() drift
// apart.
const char* const kSummaryColumns[] = {"Substitutions", "Deletions", "Insertions", "Indels", "NON_REF",
                                       "Modified_without_NON_REF", "Modified_with_NON_REF"};
// Count columns that also get a percentage (NON_REF has none).
const int kPercentOf[] = {1, 2, 3, 4, 6, 7};

// Bytes decide first and length breaks the tie: "AC" against "ACG" gives -1, and an empty allele
// comes before a non-empty one. Testing n keeps memcmp away from the pointer of an empty allele.
int compareBases(const Allele& a, const Allele& b) {
    const int n = a.length < b.length ? a.length : b.length;
    const int c = n ? memcmp(a.bases, b.bases, size_t(n)) : 0;
    if (c) return c;
    return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

}  // namespace

// Insertions are keyed with an empty reference allele, so at one locus they sort ahead of
// substitutions and deletions.
bool GeneEditEvaluator::Variant::operator<(const Variant& o) const {
    const int c = compareBases(ref, o.ref);
    return c ? c < 0 : compareBases(alt, o.alt) < 0;
}

std::string GeneEditEvaluator::Variant::text() const {
    return alleleString(ref) + "->" + alleleString(alt);
}

GeneEditEvaluator::GeneEditEvaluator(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);
    OptionTable table(kGeneEditEvaluatorOptions);
    // A usage run stops here with outPrefix still empty, which is what makes outputFiles() list
    // nothing.
    if (usageOnly("  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  &table))
        return;
    parseOptions(argc, argv);
    const char* n = name.c_str();
    // Parsing leaves optind at the first argument that is not an option; exactly one may remain,
    // the output prefix.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", n));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", n));
    outPrefix = argv[optind];
    // The argument serves as a prefix for both outputs: "run1" gives run1.vcf.gz and
    // run1_summary.txt.
    outputPath = outPrefix + ".vcf.gz";
    if (treatedSample.empty()) throw InvalidArgument(format_error("%s: missing treated_sample", n));
    // A run without a mock sample passes this test, since treatedSample is known to be non-empty
    // by now.
    if (mockSample == treatedSample)
        throw InvalidArgument(format_error("%s: conflict treated_sample and mock_sample", n));
    selectSamples();
    if (!ctx.reference && !ctx.readCache)
        throw InvalidArgument(format_error("%s: Missing reference and bam input", n));
    if (!ctx.reference) throw InvalidArgument(format_error("%s: Missing reference", n));
    if (!ctx.readCache) throw InvalidArgument(format_error("%s: Missing bam input", n));
    if (!targetListPath.empty()) loadTargets();
    // Keys set before this point are dropped, so the annotation lists start from the ones named
    // here.
    infoKeys.clear();
    formatKeys.clear();
    for (const char* k : {"GT", "AD", "DP", "ReadHash"}) addFormatAnnotation(k);
    addInfoAnnotation("PV");
}

GeneEditEvaluator::~GeneEditEvaluator() = default;

void GeneEditEvaluator::parseOptions(int argc, char** argv) {
    const char* n = name.c_str();
    OptionTable table(kGeneEditEvaluatorOptions);
    std::string flagMask;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // A return of 0 is taken as a table entry, found through longindex; other values leave opt
        // null and are refused.
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: invalid option", n));
        const std::string o = opt;
        const char* arg = optarg ? optarg : "";
        auto invalid = [&]() { return InvalidArgument(format_error("%s: invalid %s %s", n, opt, arg)); };
        // Whole numbers only: text read as 0 would silently change what is
        // filtered or written.
        auto intArg = [&](int lo) {
            int v = 0;
            if (!parse_whole_int(arg, &v) || v < lo) throw invalid();
            return v;
        };
        // No range is checked here, so an option that needs one tests the value itself, as debug
        // does.
        auto realArg = [&]() {
            double v = 0;
            if (!parse_whole_double(arg, &v)) throw invalid();
            return v;
        };
        GeneEditParams& p = params;
        if (o == "min_base_qual" || o == "min_map_qual") {
            int v = 0;
            // The unsigned cast rejects negative values with the same comparison: -1 becomes
            // 4294967295, far above 255.
            if (!parse_whole_int(arg, &v) || uint32_t(v) > 255) throw invalid();
            (o == "min_base_qual" ? p.min_base_qual : p.min_map_qual) = v;
        } else if (o == "read_flag_mask") {
            p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, arg, p.read_flag_fixed);
        } else if (o == "treated_sample") {
            treatedSample = arg;
        } else if (o == "mock_sample") {
            mockSample = arg;
        } else if (o == "min_af") {
            p.min_af = realArg();
        } else if (o == "min_af_diff_abs") {
            p.min_af_diff_abs = realArg();
        } else if (o == "min_af_diff_ratio") {
            p.min_af_diff_ratio = realArg();
        } else if (o == "min_treat_depth") {
            // INT32_MIN lets every int through. filterCandidate() tests depth < min_treat_depth,
            // so zero or a negative value switches that filter off.
            p.min_treat_depth = intArg(INT32_MIN);
        } else if (o == "min_mock_depth") {
            p.min_mock_depth = intArg(INT32_MIN);
        } else if (o == "min_alt_cnt") {
            p.min_alt_cnt = intArg(INT32_MIN);
        } else if (o == "max_fisher_pv") {
            p.max_fisher_pv = realArg();
        } else if (o == "active_thresh") {
            p.active_thresh = realArg();
        } else if (o == "target_list") {
            targetListPath = arg;
        } else if (o == "debug") {
            const double v = realArg();
            // Checked before the cast, because converting an out-of-range double to int is
            // undefined. Writing the test negated also refuses NaN. A fraction is cut off, so 2.7
            // gives level 2.
            if (!(v > -2147483648.0 && v < 2147483648.0)) throw invalid();
            p.debug = int(v);
        } else if (o == "region_ext") {
            // A negative extension would purge candidates before they are written;
            // the bound keeps the margins within the 32-bit positions.
            p.region_ext = intArg(0);
            // At the bound fetchPad() is 1073741824 + 100, which still fits an int.
            if (p.region_ext > (1 << 30)) throw invalid();
        } else if (o == "trim_soft_clip") {
            p.clip_flags |= 1;
        } else if (o == "omit_target_specfic_metrics") {
            p.omit_target_specfic_metrics = true;
        } else {
            throw InvalidArgument(format_error("%s: invalid option", n));
        }
    }
}

// Narrows samples to the treated one, then the mock if given, and builds the mappings both ways.
// With input A, B, C, treated C and mock A, samples is C, A; sampleOrder is 2, 0 (output to
// input); sampleIndex is 1, -1, 0 (input to output, -1 for a sample not used).
void GeneEditEvaluator::selectSamples() {
    const char* n = name.c_str();
    // A copy, because samples is overwritten below while find() still has to search the input
    // names for the mock sample.
    const std::vector<std::string> input = samples;
    auto find = [&](const std::string& s) {
        for (size_t i = 0; i < input.size(); ++i)
            if (input[i] == s) return int(i);
        throw InvalidArgument(format_error("%s: sample name %s is not in input\n", n, s.c_str()));
    };
    samples.assign(1, treatedSample);
    sampleOrder.assign(1, find(treatedSample));
    if (!mockSample.empty()) {
        samples.push_back(mockSample);
        sampleOrder.push_back(find(mockSample));
    }
    sampleIndex.assign(input.size(), -1);
    for (size_t i = 0; i < sampleOrder.size(); ++i) sampleIndex[size_t(sampleOrder[i])] = int(i);
}

void GeneEditEvaluator::loadTargets() {
    const char* n = name.c_str();
    const char* path = targetListPath.c_str();
    if (!targetList.load(path)) throw RuntimeError(format_error("%s: failed to open target list file %s", n, path));
    if (!targetList.getTargets(targets)) throw RuntimeError(format_error("%s: invalid target list file %s", n, path));
    // Counted over all contigs together: a target name must be unique in the whole list, not just
    // on its contig.
    std::map<std::string, int> seen;
    for (const auto& c : targets)
        for (const IntervalList::Target& t : c.second) {
            const std::string where = Interval(t.contig, t.start, t.end).toString();
            if (t.name.empty()) throw RuntimeError(format_error("%s: empty target name at %s", n, where.c_str()));
            // Target names become parts of output file names.
            if (t.name.find('/') != std::string::npos)
                throw RuntimeError(format_error("%s: target name %s at %s holds a path separator", n, t.name.c_str(),
                                                where.c_str()));
            ++seen[t.name];
        }
    for (const auto& s : seen)
        if (s.second > 1) throw RuntimeError(format_error("%s: multi targets with same name %s", n, s.first.c_str()));
    // The engines walk a contig's targets by position and stop at the first
    // one past what they look at: a list out of order would hide the rest.
    for (auto& c : targets)
        std::stable_sort(c.second.begin(), c.second.end(),
                         [](const IntervalList::Target& a, const IntervalList::Target& b) { return a.start < b.start; });
}

void GeneEditEvaluator::init() {
    Algo::init();
    // No writer is created in usage mode, and close() returns at once when there is none.
    if (context->mode == kModeUsage) return;
    // The order set by selectSamples() becomes the VCF column order, treated before mock.
    for (const std::string& s : samples) header.addSample(s.c_str());
    extend_log10_tables(2 * int(samples.size()) + 1);
    initAnnotators();
    GenomeIndex::Param param;
    param.format = "vcf";
    writer.reset(createOutputWriter(name.c_str(), outputPath, splitGroups, header, param));
    // The path stays registered until close() has finished both outputs; an exception before that
    // leaves it registered.
    registerPartialOutput(outputPath);
    std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    // An index without contigs takes those of the first header group; one that already has contigs
    // keeps them.
    if (!groups.empty() && writer->index && writer->index->contigs().empty())
        writer->index->setContigs(groups.begin()->second);
    if (context->pool && context->pool->threadCount() >= 2) writer->setThreadCoop(context->pool);
    // Comes after the samples are added and the annotators set up, as the header has to describe
    // both.
    writer->writeHeader(&header);
}

Algo::Engine* GeneEditEvaluator::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Takes ownership of result, whatever its type: a Result is held by r until the end of the call,
// and another type is deleted here.
void GeneEditEvaluator::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) {
        delete result;
        return;
    }
    VariantCallAlgo::Result* caller = r->caller;
    // Detached before the base class receives it, so that r's destructor no longer sees the caller
    // result.
    r->caller = nullptr;
    VariantCallAlgo::merge(shard, caller);
    // Rows keep the order of the merge calls, and writeSummary() prints them in that order.
    for (RegionSummary& s : r->summaries) summaries.push_back(std::move(s));
}

void GeneEditEvaluator::outputFiles(std::vector<std::string>& out) const {
    if (outPrefix.empty()) return;
    out.push_back(outputPath);
    out.push_back(summaryPath());
}

void GeneEditEvaluator::close() {
    if (!writer) return;
    // The summary goes first: a run that cannot write it must not leave a
    // finished, indexed VCF behind.
    writeSummary();
    VariantCallAlgo::close();
    // Reached only when the summary and the VCF were both completed without an exception.
    releasePartialOutput(outputPath);
    releasePartialOutput(summaryPath());
}

void GeneEditEvaluator::writeSummary() {
    const char* n = name.c_str();
    const std::string path = summaryPath();
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw RuntimeError(format_error("%s: Failed to open output file %s, %s", n, path.c_str(), strerror(errno)));
    registerPartialOutput(path);
    fputs("region\ttotal_reads_treatment\ttotal_reads_control", f);
    // Each side gets seven counts and six percentages. With the three leading columns a row has 29
    // fields, and the control fields are printed even without a mock sample.
    for (const char* side : {"treatment_", "control_"}) {
        for (const char* c : kSummaryColumns) fprintf(f, "\t%s%s", side, c);
        for (int i : kPercentOf) fprintf(f, "\t%s%s%%", side, kSummaryColumns[i - 1]);
    }
    fputc('\n', f);
    for (const RegionSummary& s : summaries) {
        fprintf(f, "%s\t%d\t%d", s.target.name.c_str(), s.counts[0][0], s.counts[1][0]);
        for (int k = 0; k < 2; ++k) {
            // A target without reads divides by 1 instead of 0. Otherwise the percentage is of the
            // side's total reads: 5 of 40 prints as 12.50.
            const double t = s.counts[k][0] > 0 ? double(s.counts[k][0]) : 1.0;
            for (int i = 1; i < 8; ++i) fprintf(f, "\t%d", s.counts[k][i]);
            for (int i : kPercentOf) fprintf(f, "\t%0.2f", s.counts[k][i] * (100 / t));
        }
        fputc('\n', f);
    }
    // Flushing first brings out errors of buffered writes while errno still describes them; it is
    // saved because fclose() may change it.
    const bool bad = fflush(f) != 0 || ferror(f);
    const int err = errno;
    // fclose() stands first in the condition so that the stream is closed even when the flush has
    // failed.
    if (fclose(f) != 0 || bad)
        throw RuntimeError(
            format_error("%s: Failed to write output file %s, %s", n, path.c_str(), strerror(bad ? err : errno)));
}
