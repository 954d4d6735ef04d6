/*
 * Compares the calls of one VCF with the known variants of a dbSNP VCF and writes a summary table
 * and a table with a row per sample. The constructor reads the options and opens the outputs and
 * both caches, init starts the output files, and an engine counts the calls of its shard through
 * its own copies of the caches. The merge adds the engines' counts to the stage, and close
 * finalizes them and writes both files. Samples keep the order of the VCF header throughout, so
 * details[i] belongs to samples[i].
 */
#include "algo/metrics/CollectVCMetrics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <getopt.h>

#include "algo/MetricOutput.h"
#include "algo/OptionTable.h"
#include "base/ErrorFormat.h"
#include "base/TimerStats.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"

ERROR_FORMATS("%s: unknown option", "%s: missing output file", "%s: extra argument after output",
              "%s: Missing reference", "%s: Contigs in vcf %s are not compatible with reference",
              "%s: cannot open file %s, %s", "%s: no reference dbSNP file", "%s: no vcf file for analysis");

static TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics", "Metrics");

namespace {

const OptionTable::Entry kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input VCF file for analysis"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

CollectVCMetrics::CollectVCMetrics(AlgoContext& context_, int argc, char** argv) : Algo(context_, argv[0]) {
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] --vcf/-v input.vcf \\\n"
                  "         --dbsnp/-d dbsnp.vcf outputPrefix\n\n",
                  &table))
        return;
    // Built before the option loop, since GNU getopt may reorder argv while it scans.
    commandLine = metricCommandLine(context_, argc, argv);

    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        // An option comes either as its letter or, with c equal to 0, as its long name; both ways
        // choose the same string. An option given twice keeps its last value.
        std::string* target = c == 'd' || (opt && !strcmp(opt, "dbsnp")) ? &dbsnpPath
                              : c == 'v' || (opt && !strcmp(opt, "vcf")) ? &vcfPath
                                                                         : nullptr;
        if (!target) throw InvalidArgument(format_error("%s: unknown option", name.c_str()));
        *target = optarg ? optarg : "";
        if (!checkVcfFileContigs(context_.reference, target->c_str(), false))
            throw InvalidArgument(format_error("%s: Contigs in vcf %s are not compatible with reference",
                                               name.c_str(), target->c_str()));
    }
    // Exactly one argument may remain after the options, the prefix from which both output names
    // are made.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    if (!context_.reference) throw InvalidArgument(format_error("%s: Missing reference", name.c_str()));
    prefix = argv[optind];

    outputs[0].path = prefix + ".variant_calling_summary_metrics";
    outputs[1].path = prefix + ".variant_calling_detail_metrics";
    for (Output& o : outputs) {
        o.fd = openMetricOutput(o.path, o.created);
        if (o.fd < 0) {
            // The error text is copied first, because the calls made by discardOutputs may change
            // errno.
            const std::string why = strerror(errno);
            discardOutputs();
            throw InvalidArgument(format_error("%s: cannot open file %s, %s", name.c_str(), o.path.c_str(), why.c_str()));
        }
    }
    // From here a refusal removes the files this run created.
    try {
        if (dbsnpPath.empty()) throw InvalidArgument(format_error("%s: no reference dbSNP file", name.c_str()));
        if (vcfPath.empty()) throw InvalidArgument(format_error("%s: no vcf file for analysis", name.c_str()));
        // These two serve as the originals from which each engine copies its own caches, so they
        // have to last until close.
        calls.reset(new VCFCache(vcfPath.c_str(), GenomeIndex::Param()));
        dbsnp.reset(new VCFCache(dbsnpPath.c_str(), GenomeIndex::Param()));
        VCFHeader header;
        calls->readHeader(header);
        samples = header.samples;
    } catch (...) {
        discardOutputs();
        throw;
    }
}

CollectVCMetrics::~CollectVCMetrics() {
    for (Output& o : outputs) {
        if (o.file) fclose(o.file);
        if (o.fd >= 0) ::close(o.fd);
    }
}

// Used on the constructor's failure paths: an object whose constructor throws never has its
// destructor run, so the outputs opened so far must be dealt with here.
void CollectVCMetrics::discardOutputs() {
    for (Output& o : outputs) discardMetricOutput(o.fd, o.created, o.path);
}

void CollectVCMetrics::outputFiles(std::vector<std::string>& out) const {
    for (const Output& o : outputs)
        if (!o.path.empty()) out.push_back(o.path);
}

void CollectVCMetrics::inputFiles(std::vector<std::string>& in) const {
    if (!vcfPath.empty()) in.push_back(vcfPath);
    if (!dbsnpPath.empty()) in.push_back(dbsnpPath);
}

void CollectVCMetrics::init() {
    Algo::init();
    if (context->mode == kModeUsage) return;
    // One zeroed record per sample; merge adds to them by index.
    details.assign(samples.size(), VariantCallingDetailMetrics());
    for (Output& o : outputs)
        if (o.fd >= 0) o.file = startMetricOutput(o.fd, o.path);
}

Algo::Engine* CollectVCMetrics::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Takes ownership of the result and frees it on return, also when adding throws. Samples are
// matched by index, up to the shorter of the two lists.
void CollectVCMetrics::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    summary.add(r->summary);
    for (size_t i = 0; i < details.size() && i < r->details.size(); i++) details[i].add(r->details[i]);
}

void CollectVCMetrics::write(Output& out, const std::string& text) {
    fputs(text.c_str(), out.file);
    finishMetricOutput(out.file, out.path, name);
}

void CollectVCMetrics::close() {
    if (!outputs[0].file || !outputs[1].file) return;
    // Finalizing comes after the last merge and before the rows are built, so that whatever it
    // derives rests on the sums of the whole run.
    summary.finalize();
    for (VariantCallingDetailMetrics& d : details) d.finalize();
    // Each file is written whole at the end: a run that fails earlier leaves
    // nothing that looks finished.
    std::string text = commandLine + "\n" + VariantCallingSummaryMetrics::header() + "\n";
    summary.appendRow(text);
    text += "\n\n";
    write(outputs[0], text);
    text = commandLine + "\n" + VariantCallingDetailMetrics::header() + "\n";
    for (size_t i = 0; i < details.size(); i++) {
        details[i].appendRow(text, samples[i]);
        text += '\n';
    }
    text += '\n';
    write(outputs[1], text);
    calls.reset();
    dbsnp.reset();
}

// ---------------------------------------------------------------------------

CollectVCMetrics::Engine::Engine(const AlgoContext& ctx, CollectVCMetrics* owner)
    : Algo::Engine(ctx, owner), calls(new VCFCache(*owner->calls)), dbsnp(new VCFCache(*owner->dbsnp)),
      samples(owner->samples.size()) {}

CollectVCMetrics::Engine::~Engine() {}

// Both caches must stand on the shard's contig before exec fetches by position alone, and the
// counters start afresh with one record per sample.
void CollectVCMetrics::Engine::init() {
    Algo::Engine::init();
    calls->setContig(context->shard.contig);
    dbsnp->setContig(context->shard.contig);
    counter.reset(samples);
}

// Counts the calls of one step in two passes. The first finds the calls that belong to the step
// and the leftmost of their positions; the known records are then fetched over that span, and the
// second pass looks up, for each call, known SNPs and indels at its position and earlier known
// indels that cover it.
void CollectVCMetrics::Engine::exec(Locus begin, Locus stepEnd) {
    static TimerStats* timer = TimerStats::lookup("handleRead");
    // No reads are used: the read cache may drop everything before the end.
    start = stepEnd;
    // A fetched call may start before the step; minStart decides whether it still counts. Both
    // passes over callRecords must apply the same test, or a call would be counted whose known
    // records were not fetched.
    const Locus minStart = stepMinStart(context->shard, begin);
    callRecords.clear();
    calls->advance(begin, stepEnd);
    calls->fetch(begin, stepEnd, callRecords);
    Locus low = begin;
    bool any = false;
    for (const VCFCache::Event* r : callRecords) {
        if (Locus(r->pos) < minStart) continue;
        low = std::min(low, Locus(r->pos));
        any = true;
    }
    // Without a call to count, the dbSNP file is not read for this step.
    if (!any) return;
    // The dbSNP window starts at the first counted call, which lies before
    // the step when the call reaches into an interval from its gap.
    knownRecords.clear();
    dbsnp->advance(low, stepEnd);
    dbsnp->fetch(low, stepEnd, knownRecords);
    // Classed when first looked at: most known records lie at no call.
    knownClasses.assign(knownRecords.size(), -1);
    // A value below 0 marks a record not yet classed. The class is stored, so later calls near the
    // same record reuse it within the step.
    auto knownClass = [&](size_t i) {
        if (knownClasses[i] < 0) knownClasses[i] = counter.classifyKnownRecord(*knownRecords[i]);
        return knownClasses[i];
    };
    // The longest known indel bounds how far back a record over a call can
    // start; a record of one base reaches over nothing.
    int32_t reach = 0;
    for (size_t i = 0; i < knownRecords.size(); i++) {
        const int32_t span = knownRecords[i]->end - knownRecords[i]->pos;
        // Only a record longer than the longest indel so far can change reach, so shorter ones are
        // not classed. Indels spanning 5, 3 and 8 bases have the first and third classed here and
        // leave reach at 8.
        if (span > std::max(reach, 1) && knownClass(i) == kAlleleIndel) reach = span;
    }

    // Timed per step (one timed call, the other records counted): a clock
    // reading per record would cost more than the counting.
    TimeSample t0;
    t0.take();
    uint64_t counted = 0;
    for (const VCFCache::Event* r : callRecords) {
        const int32_t p = r->pos;
        if (Locus(p) < minStart) continue;
        bool knownSnp = false, knownIndel = false;
        // The known records are in position order: those at p, then those
        // before p that reach over it.
        const auto at = std::lower_bound(knownRecords.begin(), knownRecords.end(), p,
                                         [](const VCFCache::Event* k, int32_t q) { return k->pos < q; });
        // Several known records may share a position, so the walk goes through all of them, and
        // one call can be known both as a SNP and as an indel.
        for (auto it = at; it != knownRecords.end() && (*it)->pos == p; ++it) {
            const int cls = knownClass(size_t(it - knownRecords.begin()));
            knownSnp = knownSnp || cls == kAlleleSnp;
            knownIndel = knownIndel || cls == kAlleleIndel;
        }
        for (auto it = at; !knownIndel && it != knownRecords.begin();) {
            --it;
            // Even the longest indel starting here would end at or before p, and records further
            // left end earlier still. With reach 8 and p 100, a record at 92 stops the walk, since
            // 92 + 8 is not beyond 100; with reach 0 the walk stops at once.
            if ((*it)->pos + reach <= p) break;
            knownIndel = (*it)->end > p && knownClass(size_t(it - knownRecords.begin())) == kAlleleIndel;
        }
        counter.countRecord(*r, knownSnp, knownIndel);
        ++counted;
    }
    if (counted) {
        TimeSample t1;
        t1.take();
        timer->add(t0, t1);
        timer->count(counted - 1);
    }
}

// Copies the counts into a new result, which belongs to the caller and is freed by the stage's
// merge.
Algo::Result* CollectVCMetrics::Engine::done() {
    Result* r = new Result;
    r->summary = counter.summary;
    r->details = counter.details;
    return r;
}
