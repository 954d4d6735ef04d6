/*
 * Collects base counts at sites where the genotype file has a homozygous variant and the
 * population file a frequency, and turns them into a contamination estimate per category: all
 * reads, a read group or a sample. Engines choose the sites of each step, pile up the bases over
 * them and add log-likelihoods over a grid into per-category sums. merge adds the sums and keeps
 * the site blocks, from which close estimates and writes the table. The constructor opens the
 * outputs, init makes streams of them and close finishes them, so the calls have to come in that
 * order.
 */
#include "algo/onco/ContaminationAssessment.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "algo/MetricOutput.h"
#include "algo/OptionTable.h"
#include "algo/RunStatus.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/VCFCache.h"
#include "readdata/filters/ReadFlagFilter.h"

ERROR_FORMATS("%s: unknown option %s", "%s: invalid type (must be SAMPLE, READGROUP or META) %s",
              "%s: invalid precision %s", "%s: missing output file", "%s: extra argument after output",
              "%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: must provide valid output file name", "%s: must provide population vcf name",
              "%s: must provide genotype vcf name", "%s: cannot open file %s, %s",
              "%s: Failed to read the reference of %s at %u-%u", "%s: failed to open temp file %s: %s",
              "%s: Failed to write to file %s: %s\n", "%s: Failed to close file %s: %s\n");

static TemplateAlgoBuilder<ContaminationAssessment> contaminationAssessmentBuilder("ContaminationAssessment",
                                                                                   "TNhaplotyper");

namespace {

Logger logger("ContaminationAssessment");

const OptionTable::Entry kOptions[] = {
    {"type", 1, 0, "Estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_base_qual", 1, 0, "Min base qual (default: 20)"},
    {"min_map_qual", 1, 0, "Min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "Most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", 1, 0, nullptr},
    {"trim_thresh", 1, 0, "Threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", 1, 0, "Estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "Minimal base count in a lane/sample (default: 500)"},
    {"population", 1, 0, "Select the population name (default: CEU)"},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "Population vcf"},
    {"genotype_vcf", 1, 0, "Genotype vcf for input samples"},
    {"base_report", 1, 0, "Base report file name"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary, QC-failed and duplicate reads and the status bits M,
// C and N; of these only secondary and duplicate reads can be let in.
constexpr uint32_t kDefaultMask = 0x320704;
// This is the default without 0x100 and 0x400.
constexpr uint32_t kFixedMask = 0x320204;

const char kTableHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
    "confidence_interval_95_high\tsites\n";
// init writes this once. The engines' temp files hold rows alone, so the columns have to match the
// snprintf in calcSiteData.
const char kReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\t"
    "minor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";

// 'A' 0, 'C' 1, 'G' 2, 'T' 3, any other byte (lower case too) 4.
struct BaseIndex {
    uint8_t index[256];
    BaseIndex() {
        memset(index, 4, sizeof index);
        index['A'] = 0;
        index['C'] = 1;
        index['G'] = 2;
        index['T'] = 3;
    }
};
const BaseIndex kBaseIndex;
// The fifth letter is needed because printPileup also shows bases whose index is 4.
const char kBases[] = "ACGTN";

// Numbers are read as the C library reads them, so "20x" is 20; values
// beyond int clamp rather than wrap.
int toInt(const char* text) {
    const long v = strtol(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

double toReal(const char* text) { return strtod(text, nullptr); }

// A site of this stage is a single-base change.
bool singleBases(const VCFCache::Event& ev) { return ev.refLength() == 1 && ev.alt()[0] && !ev.alt()[1]; }

// f on each single-base record of vcf that starts in [first, end), in file
// order; records is the caller's scratch.
template <class F>
void forSingleBaseRecords(VCFCache& vcf, Locus first, Locus end, std::vector<const VCFCache::Event*>& records, F f) {
    records.clear();
    vcf.advance(first, end);
    vcf.fetch(first, end, records);
    // The start is tested because readSites uses ev.pos - first as an array index, and a record
    // starting before first would give one far out of range.
    for (const VCFCache::Event* ev : records)
        if (Locus(ev->pos) >= first && Locus(ev->pos) < end && singleBases(*ev)) f(*ev);
}

}  // namespace

// ---------------------------------------------------------------------------

void SparseEvents::init(Locus first, Locus end, const std::vector<Locus>& loci) {
    // Each entry of before_ holds the number of events below its position. With first 100, end 105
    // and loci 101 and 103, the entries are 0, 0, 1, 1, 2, 2.
    l_s = first;
    l_e = end;
    event_locus.clear();
    before_.assign(size_t(end - first) + 1, 0);
    for (Locus l : loci)
        if (l >= first && l < end) event_locus.push_back(l);
    size_t i = 0;
    for (Locus ls = first; ls <= end; ++ls) {
        while (i < event_locus.size() && event_locus[i] < ls) ++i;
        before_[size_t(ls - first)] = uint32_t(i);
        // Needed for an end equal to the largest Locus, where ls <= end could not become false.
        if (ls == end) break;
    }
    // Holds only for ascending loci without repeats: a second copy of a locus would have index 1
    // but a count of 0. readSites builds its list accordingly.
    for (size_t k = 0; k < event_locus.size(); ++k) assert(k == getEventCntBefore(event_locus[k]));
    assert(event_locus.size() == getEventCntBefore(end));
}

// The events in [b, e) are those numbered from the count before b up to the count before e. That
// is why ls may equal l_e and why before_ has one entry more than the range has positions.
uint32_t SparseEvents::getEventCntBefore(Locus ls) const {
    assert(ls >= l_s && ls <= l_e);
    return before_[size_t(ls - l_s)];
}

// ---------------------------------------------------------------------------

ContaminationAssessment::ContaminationAssessment(AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), readFlagMask(kDefaultMask) {
    // The index is a Phred quality, so 20 gives 0.01 and 30 gives 0.001. Qualities are bytes,
    // which keeps them within the table.
    errorProb[0] = 1.0;
    for (int q = 1; q <= 256; ++q) errorProb[q] = std::pow(10.0, -q / 10.0);
    OptionTable table(kOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.txt\n\n",
                  &table))
        return;
    parseOptions(argc, argv);
    // After parsing, optind is at the first word that is not an option, and exactly one such word,
    // the output path, is accepted.
    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    if (!ctx.reference)
        throw InvalidArgument(ctx.readCache ? format_error("%s: Missing reference", name.c_str())
                                            : format_error("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
    output = argv[optind];
    if (output.empty()) throw InvalidArgument(format_error("%s: must provide valid output file name", name.c_str()));
    if (popVcfPath.empty()) throw InvalidArgument(format_error("%s: must provide population vcf name", name.c_str()));
    if (genotypeVcfPath.empty())
        throw InvalidArgument(format_error("%s: must provide genotype vcf name", name.c_str()));

    grid.reset(new ContaminationGrid(precision));
    const ReadFileHeader* header = ctx.readCache->getHeader();
    if (type == META) {
        categories.push_back("META");
    } else if (type == READGROUP) {
        for (const ReadGroup* rg : header->getReadGroups()) {
            if (rg->index < 0) continue;
            // Categories are addressed by rg->index, so a gap in the indexes becomes a category
            // with an empty name: indexes 0 and 2 give three categories.
            if (size_t(rg->index) >= categories.size()) categories.resize(size_t(rg->index) + 1);
            categories[size_t(rg->index)] = rg->id ? rg->id : "";
        }
    } else {
        // categoryOf uses a read group's sampleIndex as the position in this list, so the header's
        // order has to be kept.
        for (const char* s : header->getSamples()) categories.push_back(s ? s : "");
    }
    // Both files now, so that a missing or damaged one stops the run before
    // anything is read or written.
    popVcf.reset(new VCFCache(popVcfPath.c_str(), GenomeIndex::Param()));
    genotypeVcf.reset(new VCFCache(genotypeVcfPath.c_str(), GenomeIndex::Param()));
    // Comes last because the destructor does not run when a constructor throws: a failure above
    // has opened no output yet, and openOutputs discards its own before throwing.
    openOutputs();
}

// Covers a run that ends before close. A stream or descriptor handed on elsewhere has to be reset
// in its Output, or it would be closed a second time here.
ContaminationAssessment::~ContaminationAssessment() {
    for (Output* o : {&table_, &report_}) {
        if (o->file) fclose(o->file);
        if (o->fd >= 0) ::close(o->fd);
    }
}

void ContaminationAssessment::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // Just a code of 0 names an entry of the table; any other code leaves opt null and is
        // reported as an unknown option.
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) {
            // optind has already moved past the word at fault, so that word is the one before it.
            // The bounds keep the index inside argv.
            const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            throw InvalidArgument(format_error("%s: unknown option %s", name.c_str(), word));
        }
        const char* arg = optarg ? optarg : "";
        if (!strcmp(opt, "type")) {
            if (!strcmp(arg, "SAMPLE"))
                type = SAMPLE;
            else if (!strcmp(arg, "READGROUP"))
                type = READGROUP;
            else if (!strcmp(arg, "META"))
                type = META;
            else
                throw InvalidArgument(
                    format_error("%s: invalid type (must be SAMPLE, READGROUP or META) %s", name.c_str(), arg));
        } else if (!strcmp(opt, "min_base_qual")) {
            minBaseQual = toInt(arg);
        } else if (!strcmp(opt, "min_map_qual")) {
            minMapQual = toInt(arg);
        } else if (!strcmp(opt, "trim_frac")) {
            trimFrac = toReal(arg);
        } else if (!strcmp(opt, "beta_thresh") || !strcmp(opt, "trim_thresh")) {
            // Both names set the same threshold, and the later one on the command line wins.
            trimThresh = toReal(arg);
        } else if (!strcmp(opt, "precision")) {
            // A precision that gives no grid, or one of billions of bins,
            // is refused here rather than at the first site.
            precision = toReal(arg);
            if (!ContaminationGrid::validPrecision(precision))
                throw InvalidArgument(format_error("%s: invalid precision %s", name.c_str(), arg));
        } else if (!strcmp(opt, "min_basecount")) {
            minBaseCount = toInt(arg);
        } else if (!strcmp(opt, "population")) {
            population = arg;
        } else if (!strcmp(opt, "min_depth")) {
            minDepth = toInt(arg);
        } else if (!strcmp(opt, "pop_vcf")) {
            popVcfPath = arg;
        } else if (!strcmp(opt, "genotype_vcf")) {
            genotypeVcfPath = arg;
        } else if (!strcmp(opt, "base_report")) {
            baseReport = arg;
        } else if (!strcmp(opt, "read_flag_mask")) {
            // The current mask goes in as the starting value, so a repeated option builds on the
            // one before it.
            readFlagMask = parseReadFlagMask(readFlagMask, arg, kFixedMask);
        }
        // trim_interval and the min_genotype and min_ug options are taken
        // for compatibility and have no effect.
    }
}

void ContaminationAssessment::openOutputs() {
    table_.path = output;
    report_.path = baseReport;
    for (Output* o : {&table_, &report_}) {
        // No base_report was asked for. The descriptor is left alone, and init opens a report
        // stream only for one that is not negative.
        if (o->path.empty()) continue;
        o->fd = openMetricOutput(o->path, o->created);
        if (o->fd < 0) {
            // The message is saved first because discarding the files may change errno. Both
            // outputs are discarded, so a report that can't be opened takes the table opened
            // before it along.
            const std::string why = strerror(errno);
            discardOutputs();
            throw InvalidArgument(format_error("%s: cannot open file %s, %s", name.c_str(), o->path.c_str(), why.c_str()));
        }
    }
}

void ContaminationAssessment::discardOutputs() {
    for (Output* o : {&table_, &report_}) discardMetricOutput(o->fd, o->created, o->path);
}

void ContaminationAssessment::outputFiles(std::vector<std::string>& out) const {
    if (!output.empty()) out.push_back(output);
    if (!baseReport.empty()) out.push_back(baseReport);
}

void ContaminationAssessment::inputFiles(std::vector<std::string>& in) const {
    if (!popVcfPath.empty()) in.push_back(popVcfPath);
    if (!genotypeVcfPath.empty()) in.push_back(genotypeVcfPath);
}

// Returns the index into categories, or -1 for a read without a read group unless the type is
// META. The index is not checked here; calcSiteData drops reads whose category is out of range.
int ContaminationAssessment::categoryOf(const Read& r) const {
    if (type == META) return 0;
    if (!r.rg) return -1;
    return type == READGROUP ? r.rg->index : r.rg->sampleIndex;
}

void ContaminationAssessment::init() {
    Algo::init();
    // merged_ stays null in this mode, which makes merge and close return without doing anything.
    if (context->mode == kModeUsage) return;
    // The level is a set of bits: 1 makes calcSiteData dump its sites to stderr, 2 makes close
    // trace the estimates, and 3 does both.
    if (const char* env = getenv("dbglevel")) {
        debugLevel = toInt(env);
        logger.info("%s: dbglevel=%s: debug level %d", name.c_str(), env, debugLevel);
    }
    merged_.reset(new Result);
    // The vectors themselves stay empty until a shard brings sums for the category.
    merged_->sums.resize(categories.size());
    table_.file = startMetricOutput(table_.fd, table_.path);
    if (report_.fd >= 0) {
        report_.file = startMetricOutput(report_.fd, report_.path);
        fputs(kReportHeader, report_.file);
    }
}

Algo::Engine* ContaminationAssessment::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Appends one shard's rows to the report and then deletes the temp file. The rows of the report
// therefore stand in the order in which merge is called.
void ContaminationAssessment::copyBaseReport(const std::string& tempPath) {
    FILE* in = fopen(tempPath.c_str(), "r");
    if (!in) {
        const std::string why = strerror(errno);
        throw RuntimeError(
            format_error("%s: failed to open temp file %s: %s", name.c_str(), tempPath.c_str(), why.c_str()));
    }
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, n, report_.file) != n) {
            // A short write need not set errno, so EIO stands in for a zero.
            const std::string why = strerror(errno ? errno : EIO);
            fclose(in);
            throw RuntimeError(
                format_error("%s: Failed to write to file %s: %s\n", name.c_str(), report_.path.c_str(), why.c_str()));
        }
    }
    // fread returns 0 at the end of the file and on an error alike. The stream has to be asked
    // which it was before fclose ends it.
    const bool bad = ferror(in);
    fclose(in);
    if (bad)
        throw RuntimeError(
            format_error("%s: failed to open temp file %s: %s", name.c_str(), tempPath.c_str(), strerror(EIO)));
    // Reached only after the whole file has been passed to the report stream.
    unlink(tempPath.c_str());
}

void ContaminationAssessment::merge(const Shard&, Algo::Result* result) {
    // Owning the result from the start frees it on the early return and when copyBaseReport
    // throws.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!merged_) return;
    // An empty name means that the engine wrote no temp report.
    if (report_.file && !r->name.empty()) copyBaseReport(r->name);
    merged_->lociCount += r->lociCount;
    merged_->populationSites += r->populationSites;
    merged_->homVarSites += r->homVarSites;
    merged_->coveredSites += r->coveredSites;
    merged_->siteCount += r->siteCount;
    for (size_t c = 0; c < r->sums.size() && c < merged_->sums.size(); ++c) {
        std::vector<ContaminationFixed>& to = merged_->sums[c];
        std::vector<ContaminationFixed>& from = r->sums[c];
        // The shard had no usable base for this category. Vectors that are not empty have one
        // entry per grid point, so the loop below can index both alike.
        if (from.empty()) continue;
        if (to.empty()) {
            // The first shard to contribute gives up its vector, which saves a copy.
            to.swap(from);
            continue;
        }
        for (size_t k = 0; k < to.size(); ++k) to[k] += from[k];
    }
    // The block moves as a whole because its sites refer to their base groups by index into the
    // same block. Blocks without a site are dropped.
    if (r->siteCount) blocks_.push_back(std::move(r->block));
}

void ContaminationAssessment::close() {
    if (!merged_ || !table_.file) return;
    fputs(kTableHeader, table_.file);
    int status = 0;
    // The counters are tested from the widest condition to the narrowest: a hom-var site needs a
    // population site, and a covered site needs a hom-var site. The first zero therefore names the
    // cause. Only zero or not zero matters, since nextLoadStart lets steps go uncounted.
    if (merged_->populationSites == 0) {
        logger.warn("no valid site having variant for population %s", population.c_str());
        status = 1;
    } else if (merged_->homVarSites == 0) {
        logger.warn("no valid hom variant site from genotype vcf");
        status = 2;
    } else if (merged_->coveredSites == 0) {
        logger.warn("no valid site with enough read coverage");
        status = 3;
    } else {
        ContaminationSiteModel model(*grid, errorProb);
        ContaminationEstimateOptions options;
        options.trimFrac = trimFrac;
        options.trimThresh = trimThresh;
        options.minBaseCount = minBaseCount;
        FILE* debug = debugLevel & 2 ? stderr : nullptr;
        bool any = false;
        for (size_t c = 0; c < categories.size(); ++c) {
            // The references point into blocks_, so the blocks have to stay in place until the
            // estimates are done.
            std::vector<ContaminationSiteRef> sites;
            for (const std::unique_ptr<SiteBlock>& b : blocks_)
                for (const ContaminationSite& s : b->categorySites[c])
                    sites.push_back(ContaminationSiteRef{&s, b->groups.data() + s.groupBegin});
            // The sites and sums are moved because no later round needs this category again. Its
            // sums are empty if no shard had a usable base for it.
            const ContaminationCategoryEstimate e =
                estimateContaminationCategory(categories[c], std::move(sites), std::move(merged_->sums[c]), *grid,
                                              options, model, name, debug);
            // A category without an estimate costs a warning, not the run; status 4 is set only if
            // no category got a row.
            if (!e.reported) {
                logger.warn("%s", e.warning.c_str());
                continue;
            }
            const std::string line = contaminationTableLine(categories[c], population, e);
            fputs(line.c_str(), table_.file);
            if (debug) fputs(line.c_str(), debug);
            any = true;
        }
        if (!any) status = 4;
    }
    blocks_.clear();
    // With merged_ null, a second call of close returns at once.
    merged_.reset();
    finishMetricOutput(table_.file, table_.path, name);
    if (report_.file) finishMetricOutput(report_.file, report_.path, name);
    popVcf.reset();
    genotypeVcf.reset();
    // Requested after the files are finished, so that a run without any estimate still leaves a
    // table with its header line.
    if (status) requestRunExitStatus(status);
}

// Counts capacity rather than size, as that is the memory held; the flat 1024 stands for
// everything else in the result.
int64_t ContaminationAssessment::Result::size() const {
    int64_t bytes = 1024;
    if (block) {
        bytes += int64_t(block->groups.capacity() * sizeof(ContaminationBaseGroup));
        for (const auto& v : block->categorySites) bytes += int64_t(v.capacity() * sizeof(ContaminationSite));
    }
    for (const auto& v : sums) bytes += int64_t(v.capacity() * sizeof(ContaminationFixed));
    return bytes;
}

// ---------------------------------------------------------------------------

ContaminationAssessment::Engine::Engine(const AlgoContext& ctx, ContaminationAssessment* stage)
    : Algo::Engine(ctx, stage), stage_(stage), model_(*stage->grid, stage->errorProb) {
    // Each engine works on copies, because setContig and advance place a cache for one shard. The
    // look-ahead needs a second pair: it reads far beyond the current step, while readSites still
    // has to go through the steps in between.
    popVcf_.reset(new VCFCache(*stage->popVcf));
    genotypeVcf_.reset(new VCFCache(*stage->genotypeVcf));
    popAhead_.reset(new VCFCache(*stage->popVcf));
    genotypeAhead_.reset(new VCFCache(*stage->genotypeVcf));
    // Holds one value per grid point for a single site and category, and is reused for the next.
    siteVector_.resize(size_t(stage->grid->size()));
}

ContaminationAssessment::Engine::~Engine() {
    // Still open only if the shard failed before done; closeReport sets the pointer to null.
    if (report_) fclose(report_);
}

void ContaminationAssessment::Engine::init() {
    Algo::Engine::init();
    popVcf_->setContig(context->shard.contig);
    genotypeVcf_->setContig(context->shard.contig);
    popAhead_->setContig(context->shard.contig);
    genotypeAhead_->setContig(context->shard.contig);
    result_.reset(new Result);
    result_->block.reset(new SiteBlock);
    // Sized here even if no site follows, since calcSiteData indexes it by category, as close does
    // for the blocks it kept.
    result_->block->categorySites.resize(stage_->categoryCount());
    result_->sums.resize(stage_->categoryCount());
    homVarAhead_.clear();
    nextHomVar_ = 0;
    // nextLoadStart lists from the later of the step's start and listedTo_, so 0 lets the shard's
    // first listing begin at its step.
    listedTo_ = 0;
    if (!stage_->baseReport.empty()) {
        reportPath_ = tempfile(stage_->baseReport, 0);
        report_ = fopen(reportPath_.c_str(), "w");
        if (!report_) {
            const std::string why = strerror(errno);
            throw RuntimeError(format_error("%s: failed to open temp file %s: %s", stage_->name.c_str(),
                                            reportPath_.c_str(), why.c_str()));
        }
        // Set once the file is open, even if the shard turns out to have no site, because merge
        // needs the name to copy the file and delete it.
        result_->name = reportPath_;
    }
}

Algo::Result* ContaminationAssessment::Engine::done() {
    // The file has to be closed before the result leaves, since merge opens it by name and would
    // miss rows still in the buffer.
    if (report_) closeReport();
    return result_.release();
}

void ContaminationAssessment::Engine::closeReport() {
    // ferror says that an earlier write failed but not why, and errno may hold a code from some
    // other call. Clearing it makes EIO the answer unless fclose sets a better one.
    errno = 0;
    int err = ferror(report_) ? (errno ? errno : EIO) : 0;
    // fclose stands first in the condition so that it runs even when an error is already known.
    if (fclose(report_) != 0 && !err) err = errno ? errno : EIO;
    // Reset before the throw, or the destructor would close the stream again.
    report_ = nullptr;
    if (err)
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", stage_->name.c_str(), reportPath_.c_str(),
                                        strerror(err)));
}

// Lists, in ascending order, the loci from here on where the genotype file has a hom-var call and
// the population file a usable record, and moves listedTo_ to the end of the listed span.
// nextLoadStart calls it again when the list runs out.
void ContaminationAssessment::Engine::listHomVarAhead(Locus from, Locus step) {
    homVarAhead_.clear();
    nextHomVar_ = 0;
    // Whole steps of about 100 kb at a time: a long shard's records are not
    // all held at once (a population file may hold a record every few bases).
    constexpr uint64_t kSpan = 100000;
    // A step of 3000 gives 33 steps, or 99000 positions; a step of 250000 gives a quotient of 0,
    // which is raised to one step. The 64-bit sum can't wrap near the top of the Locus range
    // before it is cut to the shard's end.
    const uint64_t to = uint64_t(from) + uint64_t(step) * std::max<uint64_t>(1, kSpan / step);
    listedTo_ = Locus(std::min<uint64_t>(context->shard.end, to));
    if (listedTo_ <= from) return;
    forSingleBaseRecords(*genotypeAhead_, from, listedTo_, vcfRecords_, [this](const VCFCache::Event& ev) {
        if (isHomVarGenotype(ev.format(), ev.samples(), 0)) homVarAhead_.push_back(Locus(ev.pos));
    });
    std::sort(homVarAhead_.begin(), homVarAhead_.end());
    if (homVarAhead_.empty()) return;
    // Only where the population has a site can a hom-var site be counted.
    popAheadLoci_.clear();
    // parsePopulationAF needs a place for the frequencies, but only its verdict counts here;
    // readSites parses the record again when its step comes.
    ContaminationLocus scratch;
    forSingleBaseRecords(*popAhead_, from, listedTo_, vcfRecords_, [&](const VCFCache::Event& ev) {
        if (parsePopulationAF(ev.info(), stage_->population, scratch)) popAheadLoci_.push_back(Locus(ev.pos));
    });
    std::sort(popAheadLoci_.begin(), popAheadLoci_.end());
    // Filters the list in place: kept can't overtake the element being read, so no unread locus is
    // overwritten.
    size_t kept = 0;
    for (Locus l : homVarAhead_)
        if (std::binary_search(popAheadLoci_.begin(), popAheadLoci_.end(), l)) homVarAhead_[kept++] = l;
    homVarAhead_.resize(kept);
}

// Where the reads are next needed. The counts of population and hom-var
// sites matter only as zero or not, and are taken in steps with reads:
// until this shard has counted a population site every step is read, and
// until it has counted a hom-var site every step holding a hom-var locus
// with a population record is read whole, as before; after that only the
// reads over such a locus make anything. Steps are of one length but for the shard's last. Read
// filters see every record, as they would without the stage.
Locus ContaminationAssessment::Engine::nextLoadStart(Locus first, Locus end) {
    if (result_->populationSites == 0 || context->readCache->hasFilters()) return end;
    const Locus len = end - first;
    // Each round drops the loci before end, then stops at the next one or lists another span. It
    // terminates because a listing moves listedTo_ on by at least a step or to the shard's end.
    for (;;) {
        while (nextHomVar_ < homVarAhead_.size() && homVarAhead_[nextHomVar_] < end) ++nextHomVar_;
        if (nextHomVar_ < homVarAhead_.size()) break;
        // Nothing is left in the shard, so its remaining reads need not be loaded.
        if (listedTo_ >= context->shard.end) return std::max(end, Locus(context->shard.end));
        listHomVarAhead(std::max(first, listedTo_), len);
    }
    const Locus next = homVarAhead_[nextHomVar_];
    if (result_->homVarSites > 0) return next;
    // Rounds down to the start of the step that holds the locus. With first 1000, a length of 500
    // and the next locus at 2750, 1750 / 500 is 3 and the result is 2500.
    return first + (next - first) / len * len;
}

void ContaminationAssessment::Engine::exec(Locus first, Locus end) {
    static TimerStats* execTimer = TimerStats::lookup("Engine_exec");
    static TimerStats* refTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* estTimer = TimerStats::lookup("calcReadEst");
    // Moving start on lets the driver free the reads behind this step
    // (otherwise a shard's reads all stay loaded until its end), and past
    // the steps without a site, pass over their records without building
    // reads.
    if (end <= first) {
        start = end;
        execTimer->count();
        return;
    }
    // Asked before this step's sites are counted, so the answer rests on the counts of earlier
    // steps. At worst that loads more reads than needed.
    start = nextLoadStart(first, end);
    const size_t len = size_t(end - first);
    result_->lociCount += len;
    first_ = first;
    {
        // The wall clock only: most steps hold no read, and two CPU-clock
        // readings cost them more than the fetch.
        ScopedWallTimer t(fetchTimer);
        context->readCache->fetch(first, end, stage_->readFlagMask, reads_);
    }
    // A step without reads reads neither VCF, and one without a usable site
    // not the reference either.
    if (reads_.empty()) {
        execTimer->count();
        return;
    }
    ScopedTimer timer(execTimer);
    // Both arrays have one entry per position of the step, indexed by position minus first, and
    // have to be reset so that no site of the previous step shows through.
    flags_.assign(len, 0);
    loci_.assign(len, ContaminationLocus());
    readSites(first, end);
    if (homVar_.empty()) {
        // The reads have to go back on this path too; the return above had none in hand.
        context->readCache->giveBack(reads_);
        return;
    }
    {
        ScopedTimer t(refTimer);
        // Positions that fetch doesn't fill stay 'N', and only a negative result counts as a
        // failure.
        ref_.assign(len, 'N');
        const char* contig = context->shard.contig;
        if (context->reference->fetch(contig, first, end, ref_.data()) < 0)
            throw RuntimeError(format_error("%s: Failed to read the reference of %s at %u-%u", stage_->name.c_str(),
                                            contig, unsigned(first), unsigned(end)));
        for (Locus l : homVar_) loci_[size_t(l - first)].refBase = ref_[size_t(l - first)];
    }
    events_.init(first, end, homVar_);
    const size_t nEvents = events_.event_locus.size();
    // The outer vector only grows, so that the inner ones keep their memory from step to step.
    // Entries from nEvents on may hold pointers to reads already given back and must not be used.
    if (pileups_.size() < nEvents) pileups_.resize(nEvents);
    for (size_t e = 0; e < nEvents; ++e) {
        pileups_[e].clear();
        if (pileups_[e].capacity() < 1000) pileups_[e].reserve(1000);
    }
    if (nEvents) {
        ScopedTimer t(estTimer);
        collectPileups(first, end);
        // A site that no read covers is passed over, so it adds nothing to coveredSites even with
        // a min_depth of 0.
        for (size_t e = 0; e < nEvents; ++e)
            if (!pileups_[e].empty()) calcSiteData(e);
    }
    // Comes last because the pileup entries point to these reads, and calcSiteData still uses
    // their read groups and names.
    context->readCache->giveBack(reads_);
}

// Picks the step's sites in two passes. The population pass has to run first, since the genotype
// pass accepts only positions it has flagged.
void ContaminationAssessment::Engine::readSites(Locus first, Locus end) {
    homVar_.clear();
    forSingleBaseRecords(*popVcf_, first, end, vcfRecords_, [&](const VCFCache::Event& ev) {
        const size_t i = size_t(Locus(ev.pos) - first);
        if (!parsePopulationAF(ev.info(), stage_->population, loci_[i])) return;
        flags_[i] |= LOCUS_POPULATION;
        ++result_->populationSites;
    });
    forSingleBaseRecords(*genotypeVcf_, first, end, vcfRecords_, [&](const VCFCache::Event& ev) {
        const size_t i = size_t(Locus(ev.pos) - first);
        if (!(flags_[i] & LOCUS_POPULATION) || !isHomVarGenotype(ev.format(), ev.samples(), 0)) return;
        // The flag is tested before it is set, so a position with two genotype records enters the
        // list once, as SparseEvents requires. homVarSites counts both records, and the later
        // one's alternate base stays.
        if (!(flags_[i] & LOCUS_HOMVAR)) homVar_.push_back(Locus(ev.pos));
        flags_[i] |= LOCUS_HOMVAR;
        ++result_->homVarSites;
        loci_[i].altBase = ev.alt()[0];
    });
    std::sort(homVar_.begin(), homVar_.end());
}

void ContaminationAssessment::Engine::collectPileups(Locus first, Locus end) {
    const int minBaseQual = stage_->minBaseQual, minMapQual = stage_->minMapQual;
    for (const Read* r : reads_) {
        // The read is cut to the step, so one that spans two steps adds to each only the bases
        // over that step's events.
        const Locus wb = std::max(first, r->pos), we = std::min(end, r->end);
        // Equal counts mean that no event lies under the read, which spares most of the work for
        // it.
        if (wb >= we || events_.getEventCntBefore(wb) == events_.getEventCntBefore(we)) continue;
        int64_t b = wb, e = we;
        r->fragmentClip(b, e, 100);
        // fragmentClip works on both bounds, so the range may have become empty.
        if (b >= e) continue;
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        // A read stored without qualities gives no base a known error rate.
        const bool hasQuals = quals && !(r->len > 0 && quals[0] == 0xff);
        const bool mapqPass = r->mapq >= minMapQual;
        Read::AlignIter it;
        r->initAlignIter(it, Locus(b), Locus(e), Read::SNP | Read::DEL);
        while (r->nextAlignIter(it)) {
            // A deletion has no read base to look up, so a read with a deletion over the site adds
            // no entry.
            if (it.type != Read::SNP) continue;
            // The two counts bound the events under this aligned block. With events at 101 and 103
            // and a block over [102, 105), they are 1 and 2, so only event 1 is visited, at read
            // offset qbeg + 1.
            const uint32_t i1 = events_.getEventCntBefore(it.rend);
            for (uint32_t i = events_.getEventCntBefore(it.rbeg); i < i1; ++i) {
                const int off = it.qbeg + int(events_.event_locus[i] - it.rbeg);
                const uint8_t q = hasQuals ? quals[off] : 0;
                // Bases that fail are stored as well, without the flag: the debug dump shows them,
                // and calcSiteData leaves them out.
                const uint32_t pass = hasQuals && q >= minBaseQual && mapqPass ? PILEUP_PASS : 0;
                pileups_[i].push_back(PileupEntry{r, kBaseIndex.index[uint8_t(bases[off])], q, pass});
            }
        }
    }
}

void ContaminationAssessment::Engine::printPileup(FILE* out, const std::vector<PileupEntry>& entries,
                                                  const std::vector<uint32_t>& which) {
    std::vector<std::string> texts;
    char buf[64];
    for (uint32_t i : which) {
        const PileupEntry& e = entries[i];
        // The base is printed as its character code, so an A shows as 65.
        snprintf(buf, sizeof buf, " %d %d %d", int(e.read->mapq), int(kBases[e.base]), int(e.qual));
        texts.push_back(std::string(e.read->name ? e.read->name : "") + buf);
    }
    // Sorting the lines makes the dump independent of the order in which the reads came.
    std::sort(texts.begin(), texts.end());
    for (const std::string& t : texts) fprintf(out, "%s\n", t.c_str());
    fprintf(out, "Total cnt = %lu\n", (unsigned long)texts.size());
}

// Turns one site's pileup into a record per category: it selects the passing bases, counts them by
// allele, packs them into groups of equal quality and adds the site's log-likelihoods to the
// category's sums.
void ContaminationAssessment::Engine::calcSiteData(size_t event) {
    const Locus locus = events_.event_locus[event];
    const ContaminationLocus& L = loci_[size_t(locus - first_)];
    std::vector<PileupEntry>& entries = pileups_[event];
    const bool debugSite = stage_->debugLevel & 1;
    if (debugSite) {
        fprintf(stderr, "Locus: %d\n", int(locus) + 1);
        fputs("org pileup:\n", stderr);
        debugEntries_.clear();
        for (uint32_t i = 0; i < entries.size(); ++i) debugEntries_.push_back(i);
        printPileup(stderr, entries, debugEntries_);
    }
    const uint8_t minorIndex = kBaseIndex.index[uint8_t(L.minorAllele)];
    const uint8_t majorIndex = kBaseIndex.index[uint8_t(L.majorAllele)];
    // The selected bases sorted by category, then allele and quality: each
    // category's groups come out in one ordered run.
    selected_.clear();
    for (uint32_t i = 0; i < entries.size(); ++i) {
        PileupEntry& e = entries[i];
        e.flags &= ~uint32_t(PILEUP_SELECTED);
        if (e.base > 3 || !(e.flags & PILEUP_PASS)) continue;
        const int c = stage_->categoryOf(*e.read);
        if (c < 0 || size_t(c) >= stage_->categoryCount()) continue;
        // 0 is the minor allele, 1 the major and 2 anything else; the number is also the sort key
        // and the value stored as major in the groups.
        const uint8_t allele = e.base == minorIndex ? 0 : e.base == majorIndex ? 1 : 2;
        selected_.push_back(Selected{i, c, allele, e.qual});
    }
    // The entry index as last key makes the order complete, since std::sort gives no fixed order
    // to equal elements.
    std::sort(selected_.begin(), selected_.end(), [](const Selected& a, const Selected& b) {
        if (a.category != b.category) return a.category < b.category;
        if (a.allele != b.allele) return a.allele < b.allele;
        if (a.qual != b.qual) return a.qual < b.qual;
        return a.entry < b.entry;
    });
    // The frequency belongs to the site, so the model is set up once for all categories below.
    model_.startSite(L.maf);
    SiteBlock& block = *result_->block;
    const int n = stage_->grid->size();
    const char* contig = context->shard.contig;
    size_t s = 0;
    for (size_t c = 0; c < stage_->categoryCount(); ++c) {
        // s moves forward only, over the sorted run of this category; a category without bases
        // gets an empty range.
        const size_t from = s;
        while (s < selected_.size() && size_t(selected_[s].category) == c) ++s;
        // minorIndex or majorIndex is 4 if the allele isn't A, C, G or T. That slot exists so the
        // lookups below stay in bounds, and it remains 0 because selected bases are 0 to 3.
        int64_t counts[5] = {0, 0, 0, 0, 0};
        for (size_t k = from; k < s; ++k) {
            PileupEntry& e = entries[selected_[k].entry];
            e.flags |= PILEUP_SELECTED;
            ++counts[e.base];
        }
        const int64_t j = int64_t(s - from);
        if (debugSite) {
            fprintf(stderr, "Category: %s\n", stage_->categories[c].c_str());
            fputs("filtered pileup:\n", stderr);
            debugEntries_.clear();
            for (size_t k = from; k < s; ++k) debugEntries_.push_back(selected_[k].entry);
            printPileup(stderr, entries, debugEntries_);
        }
        if (j < stage_->minDepth) continue;
        // Counted per category, so one position can add several.
        ++result_->coveredSites;
        // The genotype's allele must be the population's minor allele.
        if (L.minorAllele != L.altBase) continue;
        ContaminationSite site;
        site.contig = contig;
        site.position = uint32_t(locus);
        // The genotype is homozygous for the minor allele here, so minor bases agree with it and
        // major bases don't. Of 30 bases with 27 minor and 2 major, 27 match, 2 mismatch and 1 is
        // other.
        site.matching = counts[minorIndex];
        site.mismatching = counts[majorIndex];
        site.other = j - site.matching - site.mismatching;
        site.maf = L.maf;
        // An index and not a pointer, because the vector may move when later groups are added.
        site.groupBegin = uint32_t(block.groups.size());
        for (size_t k = from; k < s; ++k) {
            const Selected& x = selected_[k];
            if (x.allele > 1) continue;
            // The size test keeps a site's first base out of the previous site's last group. As
            // the run is sorted, minor qualities 30, 30, 35 and a major 30 become three groups
            // with counts 2, 1 and 1.
            if (block.groups.size() > site.groupBegin && block.groups.back().major == x.allele &&
                block.groups.back().qual == x.qual)
                ++block.groups.back().count;
            else
                block.groups.push_back(ContaminationBaseGroup{x.allele, x.qual, 1});
        }
        site.groupCount = uint32_t(block.groups.size() - site.groupBegin);
        if (report_ || debugSite) {
            char buf[512];
            // Positions are printed from 1. The two tabs after the position leave the rs_id column
            // empty, and the genotype column is the minor allele twice.
            snprintf(buf, sizeof buf, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\n",
                     stage_->categories[c].c_str(), contig, int(locus) + 1, L.refBase, L.majorAllele, L.minorAllele,
                     L.minorAllele, L.minorAllele, L.maf, (long long)site.mismatching, (long long)site.matching,
                     (long long)counts[0], (long long)counts[1], (long long)counts[2], (long long)counts[3]);
            if (debugSite) fputs(buf, stderr);
            if (report_) fputs(buf, report_);
        }
        // Taken after the last push_back for this site, so it stays valid for the calls below.
        const ContaminationBaseGroup* groups = block.groups.data() + site.groupBegin;
        if (site.groupCount) {
            model_.logLikelihoods(groups, site.groupCount, siteVector_.data());
            std::vector<ContaminationFixed>& sum = result_->sums[c];
            // Sized at the first contribution; merge takes an empty vector to mean that there was
            // none.
            if (sum.empty()) sum.assign(size_t(n), 0);
            for (int k = 0; k < n; ++k) sum[size_t(k)] += contaminationToFixed(siteVector_[size_t(k)]);
        } else {
            // None of the bases was minor or major. The sums stay as they are, and the zeros keep
            // the previous site's values out of the debug line; the site is recorded all the same.
            std::fill(siteVector_.begin(), siteVector_.end(), 0.0);
        }
        site.p = contaminationMismatchProbability(site.mismatching, site.matching);
        if (debugSite) {
            fprintf(stderr, "pop fit: %1.4f\n", model_.populationFit(groups, site.groupCount));
            for (double v : siteVector_) fprintf(stderr, "%1.4f,", v);
            fputc('\n', stderr);
        }
        block.categorySites[c].push_back(site);
        ++result_->siteCount;
    }
}
