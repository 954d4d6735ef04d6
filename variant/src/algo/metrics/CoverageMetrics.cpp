/*
 * Turns the read depth that engines count per shard into a per-locus table and, for each way of
 * grouping the read groups, tables over samples, loci, intervals and genes. The merge step passes
 * a shard's lines to the output and adds its counts to the interval in progress; a finished
 * interval yields a text line, ranks of its groups' medians and credits to its genes. Helper
 * threads load the gene table, write locus lines, write interval lines and credit genes, and they
 * are joined before the data they use is freed. Line buffers and result records go round between
 * merger and engines through pools guarded by spareMutex. The close stops the helpers and adds up
 * the remaining counts in a fixed order before it writes the closing tables.
 */
#include "algo/metrics/CoverageMetrics.h"
#include "algo/metrics/CoverageMetricsEngine.h"
#include "base/OrderedFileWriter.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "algo/MetricOutput.h"
#include "algo/OptionTable.h"
#include "algo/RunStatus.h"
#include "base/ErrorFormat.h"
#include "base/FileDescriptors.h"
#include "base/FileReaper.h"
#include "base/PartialOutput.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadGroup.h"
#include "readdata/RefSeqTable.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: unknown option", "%s: missing output file", "%s: extra argument after output",
              "%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: unknown partition %s", "%s: unsupported partition %s, readgroup cannot combine with the others",
              "%s: unknown histogram_scale %s", "%s: cannot open file %s, %s", "%s: Cannot open file %s, %s",
              "%s: Failed to write to file %s: %s\n", "Failed to close file %s: %s\n",
              "%s: Failed to read the reference at %s:%u-%u\n", "%s: failed to load %s");

namespace {

const uint32_t kFixedFlagBits = 0x320204;
// Lines of short shards gathered by the merger before one write.
const size_t kPendingBytes = 1u << 20;
// Line buffers of merged shards kept for the engines.
const size_t kSpareBuffers = 8;
// Short line buffers on their way back from the writer to the results.
const size_t kSpareLines = 8192;
// Merged results are kept for reuse, not freed by the merger: a record
// freed there but made by an engine goes back to that engine's heap under
// its lock. Past this many the engines free them, one per shard. The
// shards queued behind the merger swing by thousands: a smaller pool had
// the engines make a fifth of all records afresh and free as many.
const size_t kSpareResults = 16384;
// Merged results handed back to the engines at a time.
const size_t kRecycledResults = 32;
// Pieces of interval-summary text waiting for their thread.
const size_t kIntervalPiecesQueued = 16;

// Entry i of both lists belongs to bit i of a partition mask and to field i of a read group key,
// so the two lists and the field numbers in setupGroups must change together.
const char* const kKeyWords[CoverageMetrics::kFields] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kTags[CoverageMetrics::kFields] = {"sm", "rg", "lb", "pl", "cn"};


// The constructor recognises an option by its name, so a name has to be spelled alike here and
// there; a name listed here without a branch there would be accepted and have no effect.
const OptionTable::Entry kCoverageMetricsOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Integer option values are read by their leading number, as strtol does;
// values beyond the int32 range stop at its ends.
int32_t leadingInt(const char* text) {
    // Text after the number is ignored and text without a number gives 0: "12x" is read as 12 and
    // "x" as 0. A number too large even for long comes back as the end of its range and is then
    // cut to the int range below.
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int32_t)v;
}

}  // namespace

// ---------------------------------------------------------------------------
// The stage

std::string CoverageMetrics::partitionName(int32_t mask) {
    // The words come in bit order, not in the order typed: "platform,sample" has mask 1 + 8 = 9
    // and is named sample_platform.
    std::string name;
    for (int i = 0; i < kFields; i++) {
        if (!(mask & (1 << i))) continue;
        if (!name.empty()) name += '_';
        name += kKeyWords[i];
    }
    return name;
}

// Compares two keys by the fields whose bits are in mask, lowest bit first. A field holds the
// number its value got when first met in the header, so the order is that of first appearance, not
// of the alphabet, and a missing attribute, -1, sorts in front. A result of 0 puts both read
// groups into the same group of the partition.
int CoverageMetrics::compareKeys(const ReadGroupKey& a, const ReadGroupKey& b, int32_t mask) {
    for (int i = 0; i < kFields; i++) {
        if (!(mask & (1 << i))) continue;
        if (a.field[i] != b.field[i]) return a.field[i] < b.field[i] ? -1 : 1;
    }
    return 0;
}

// Turns a comma separated list into a bit mask: "sample,library" gives 1 + 4 = 5. A word given
// twice sets the same bit again, an unknown word is refused, and the read group bit must stand
// alone.
int32_t CoverageMetrics::parsePartition(const char* value) const {
    std::vector<std::string> pieces;
    split_string(value, ",", pieces);
    int32_t mask = 0;
    for (const std::string& piece : pieces) {
        int bit = -1;
        for (int i = 0; i < kFields; i++)
            if (piece == kKeyWords[i]) bit = i;
        if (bit < 0) throw InvalidArgument(format_error("%s: unknown partition %s", name.c_str(), value));
        mask |= 1 << bit;
    }
    if ((mask & kReadGroup) && mask != kReadGroup)
        throw InvalidArgument(
            format_error("%s: unsupported partition %s, readgroup cannot combine with the others", name.c_str(), value));
    return mask;
}

// Reads and checks the options, sorts the read groups into groups, opens the main output and
// starts loading the gene table. The order matters: the groups need the complete list of masks,
// the vectors per partition need the groups, and the loading thread comes last, so that no
// exception thrown here meets a running thread.
CoverageMetrics::CoverageMetrics(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    Engine::prepareTables();
    OptionTable table(kCoverageMetricsOptions);
    if (usageOnly("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] depth\n\n",
                  &table))
        return;

    int32_t histLow = 1, histHigh = 500, histBins = 499;
    bool logScale = true;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        if (!opt) throw InvalidArgument(format_error("%s: unknown option", name.c_str()));
        const std::string o = opt;
        if (o == "partition") {
            const int32_t m = parsePartition(optarg);
            // Masks are compared, not texts, so "sample,library" and "library,sample" make one
            // partition and its tables are written once.
            if (std::find(masks.begin(), masks.end(), m) == masks.end()) masks.push_back(m);
        } else if (o == "histogram_scale") {
            if (!strcmp(optarg, "linear"))
                logScale = false;
            else if (!strcmp(optarg, "log"))
                logScale = true;
            else
                throw InvalidArgument(format_error("%s: unknown histogram_scale %s", name.c_str(), optarg));
        } else if (o == "gene_list") {
            geneList = optarg;
        } else if (o == "overlapping_transcript_count_multiple") {
            overlappingTranscriptCountMultiple = true;
        } else if (o == "read_flag_mask") {
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedFlagBits);
        } else if (o == "min_map_qual") {
            minMapQual = leadingInt(optarg);
        } else if (o == "max_map_qual") {
            maxMapQual = leadingInt(optarg);
        } else if (o == "min_base_qual") {
            minBaseQual = leadingInt(optarg);
        } else if (o == "max_base_qual") {
            maxBaseQual = leadingInt(optarg);
        } else if (o == "count_type") {
            countType = leadingInt(optarg);
        } else if (o == "cov_thresh") {
            // Each use of the option adds a threshold, and with it a column per group in the
            // tables, in the order given.
            thresholds.push_back(leadingInt(optarg));
        } else if (o == "histogram_low") {
            histLow = leadingInt(optarg);
        } else if (o == "histogram_high") {
            histHigh = leadingInt(optarg);
        } else if (o == "histogram_bin_count") {
            histBins = leadingInt(optarg);
        } else if (o == "print_base_counts") {
            printBaseCounts = true;
        } else if (o == "omit_base_output") {
            omitBaseOutput = true;
        } else if (o == "omit_locus_stat") {
            omitLocusStat = true;
        } else if (o == "omit_interval_stat") {
            omitIntervalStat = true;
        } else if (o == "omit_sample_stat") {
            omitSampleStat = true;
        } else if (o == "include_ref_N") {
            includeRefN = true;
        } else if (o == "ignore_del_sites") {
            ignoreDelSites = true;
        } else if (o == "include_del") {
            includeDel = true;
        }
    }
    // The bins rest on four options, so they are built once the whole command line has been read.
    // Histograms hold a pointer to this object, which is why it must not change after statistics
    // have been shaped.
    bins.build(name, histLow, histHigh, histBins, logScale);

    const int rest = argc - optind;
    if (rest <= 0) throw InvalidArgument(format_error("%s: missing output file", name.c_str()));
    if (rest > 1) throw InvalidArgument(format_error("%s: extra argument after output", name.c_str()));
    outputPath = argv[optind];

    if (!context->reference) {
        if (context->readCache) throw InvalidArgument(format_error("%s: Missing reference", name.c_str()));
        throw InvalidArgument(format_error("%s: Missing reference and bam input", name.c_str()));
    }
    if (!context->readCache) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));

    // The default applies only when the option was not used at all: a single cov_thresh of 30
    // gives one column for 30, not columns for 15 and 30.
    if (thresholds.empty()) thresholds.push_back(15);
    if (masks.empty()) masks.push_back(kSample);
    // Makes the order of columns and tables independent of the order in which partitions were
    // given.
    std::sort(masks.begin(), masks.end());

    setupGroups(context->readCache->getHeader()->getReadGroups());
    // These four run parallel to partitions: index p means the same partition in each of them.
    intervalSummaries.resize(partitions.size());
    intervalRanks.resize(partitions.size());
    intervalLines.resize(partitions.size());
    gatheredLines.resize(partitions.size());
    if (!geneList.empty()) geneLocks.reset(new std::mutex[kGeneLocks]);

    // Opened without truncation: the driver checks outputs against inputs
    // only after every stage exists; init empties it.
    const bool existed = access(outputPath.c_str(), F_OK) == 0;
    outputFd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (outputFd < 0)
        throw InvalidArgument(
            format_error("%s: cannot open file %s, %s", name.c_str(), outputPath.c_str(), strerror(errno)));
    // Whether the file existed was asked before the open, since O_CREAT would have made it. Only a
    // file that this run made is registered for removal at this point.
    outputCreated = !existed;
    if (outputCreated) registerPartialOutput(outputPath);
    // The gene table loads while the walk starts: engines look genes up
    // once it is there, the merger where it sums an interval itself; a
    // table that could not be loaded fails the run, at the latest in close.
    if (!geneList.empty()) {
        geneTable.reset(new RefSeqTable);
        try {
            geneLoader = std::thread([this] { loadGenes(); });
        } catch (const std::system_error&) {
            // When no thread can be started the load runs here and sets the same flags, so the
            // rest of the stage need not know which way it went.
            loadGenes();  // here, then
        }
    }
}

// Loads the gene table, prepares counters and names, and then publishes the outcome. It usually
// runs on a thread of its own, where an exception leaving the function would end the process, so a
// failure is printed and kept as a state that waitForGenes later turns into an exception.
void CoverageMetrics::loadGenes() {
    bool ok = false;
    try {
        ok = geneTable->load(geneList);
        if (ok) {
            // Counters take their shape from their first credit: most genes
            // of a large table meet no interval.
            const std::vector<RefSeqGene*>& genes = geneTable->genesByIndex();
            // Both vectors get their full size before genesReady is set, so that other threads can
            // index them without a resize moving the entries. The extra entry is slot 0, for
            // intervals that meet no gene.
            geneCounts.resize(genes.size() + 1);
            geneNames.resize(genes.size() + 1);
            geneNames[0] = "UNKNOWN";
            for (size_t i = 0; i < genes.size(); i++) geneNames[i + 1] = genes[i]->name;
        }
    } catch (std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        ok = false;
    }
    {
        std::lock_guard<std::mutex> lock(genesMutex);
        // The state is 0 while loading, then 1 or -1. It changes under the mutex, so that a waiter
        // cannot miss the change between its test and its sleep.
        genesLoaded = ok ? 1 : -1;
    }
    // The release store pairs with the acquire load in summarizeInterval: whoever reads true there
    // also sees the filled table, names and counters. The failure flag guards no data, as its
    // reader goes on to waitForGenes and the mutex, so relaxed order is enough.
    genesReady.store(ok, std::memory_order_release);
    genesFailed.store(!ok, std::memory_order_relaxed);
    genesLoadedCv.notify_all();
}

// Blocks until the load has ended, well or badly. It returns false both for a failed load and for
// a run without a gene list, so a caller that must tell them apart looks at geneList first.
bool CoverageMetrics::awaitGenes() {
    if (geneList.empty()) return false;
    std::unique_lock<std::mutex> lock(genesMutex);
    genesLoadedCv.wait(lock, [this] { return genesLoaded != 0; });
    return genesLoaded > 0;
}

// Returns at once without a gene list; otherwise it waits and throws if the table could not be
// loaded.
void CoverageMetrics::waitForGenes() {
    if (geneList.empty()) return;
    if (!awaitGenes())
        throw LateInputError(format_error("%s: failed to load %s", name.c_str(), geneList.c_str()));
}

CoverageMetrics::~CoverageMetrics() {
    // The loading thread works on members of this object, and destroying a std::thread that was
    // not joined ends the process.
    if (geneLoader.joinable()) geneLoader.join();
    // Its thread writes to the output and gives buffers back.
    lineWriter.reset();
    finishCredits();
    finishIntervalText();
    waitForFileRemovals();
    if (outputFd >= 0) ::close(outputFd);
    // The close clears the pointers of the tables it closes, so a table still open here belongs to
    // a run that did not get through the close.
    for (Table& t : intervalSummaries)
        if (t.file) fclose(t.file);
}

// Gives a statistics record one partition per mask and one group per group name, in the stage's
// order, so that records can be added index by index. The histograms point at the stage's bins, so
// the stage must outlive the record.
void CoverageMetrics::shapeStats(CoverageStats& stats) const {
    stats.partitions.resize(partitions.size());
    for (size_t p = 0; p < partitions.size(); p++) {
        CoverageStats::Partition& sp = stats.partitions[p];
        sp.mask = partitions[p].mask;
        sp.groups.resize(partitions[p].groupNames.size());
        for (GroupDepth& g : sp.groups) g.histogram.bins = &bins;
    }
}

// For the output "depth" and the partition "sample", the suffix "summary" gives
// depth.sample_summary.
std::string CoverageMetrics::tableName(const Partition& p, const char* suffix) const {
    return outputPath + "." + p.name + "_" + suffix;
}

void CoverageMetrics::inputFiles(std::vector<std::string>& in) const {
    if (!geneList.empty()) in.push_back(geneList);
}

// Gives each read group a group number in each partition. The attribute values become small
// numbers first; for a partition the read groups are then sorted by its fields, and neighbours
// with equal fields share a group. Samples A, B and A in header order sort as slots 0, 2, 1, so
// groupOf becomes 0, 1, 0 and the groups are named A and B.
void CoverageMetrics::setupGroups(const std::vector<const ReadGroup*>& groups) {
    // Returns the position of a value in names and appends it when it is new. A missing attribute
    // gives -1 and adds no name, so it stays distinct from an empty text.
    auto indexOf = [](std::vector<std::string>& names, const char* value) -> int32_t {
        if (!value) return -1;
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == value) return (int32_t)i;
        names.push_back(value);
        return (int32_t)names.size() - 1;
    };
    keys.assign(groups.size() + 1, ReadGroupKey());
    for (size_t i = 0; i < groups.size(); i++) {
        const ReadGroup* rg = groups[i];
        ReadGroupKey& k = keys[i];
        k.field[1] = indexOf(attributeNames[1], rg->id);
        k.field[0] = indexOf(attributeNames[0], rg->sm);
        k.field[3] = indexOf(attributeNames[3], rg->pl);
        k.field[2] = indexOf(attributeNames[2], rg->lb);
        k.field[4] = indexOf(attributeNames[4], rg->cn);
    }
    // Reads without a read group count under an unknown sample and library:
    // a group of their own when the header has no read groups; otherwise
    // they join the group of read groups lacking every partition attribute,
    // if there is one, and the total depth only when there is none.
    const int32_t unknown = unknownSlot();
    const bool unknownAlone = groups.empty();
    auto valueOf = [&](int32_t slot, int field) -> std::string {
        if (slot == unknown) return "unknown";
        const int32_t v = keys[slot].field[field];
        return v < 0 ? "null" : attributeNames[field][v];
    };

    partitions.clear();
    for (int32_t mask : masks) {
        Partition p;
        p.mask = mask;
        p.name = partitionName(mask);
        p.groupOf.assign(keys.size(), -1);
        std::vector<int32_t> slots;
        for (int32_t s = 0; s < (int32_t)groups.size(); s++) slots.push_back(s);
        if (unknownAlone) slots.push_back(unknown);
        // Sorting brings equal keys side by side, so the loop below need compare only with the
        // last representative. The sort is stable: among equal slots the one that comes first in
        // the header stands for the group.
        std::stable_sort(slots.begin(), slots.end(),
                         [&](int32_t a, int32_t b) { return compareKeys(keys[a], keys[b], mask) < 0; });
        std::vector<int32_t> representatives;
        for (int32_t s : slots) {
            if (representatives.empty() || compareKeys(keys[representatives.back()], keys[s], mask) != 0)
                representatives.push_back(s);
            p.groupOf[s] = (int32_t)representatives.size() - 1;
        }
        for (int32_t rep : representatives) {
            // A name begins with the sample, whether or not the mask holds it, and adds a tag and
            // value for each further field of the mask: sample S1 and library L1 give S1_lb_L1.
            // The values are those of the group's representative.
            std::string groupName = valueOf(rep, 0);
            for (int i = 1; i < kFields; i++)
                if (mask & (1 << i)) groupName += std::string("_") + kTags[i] + "_" + valueOf(rep, i);
            p.groupNames.push_back(groupName);
        }
        if (!unknownAlone)
            for (size_t g = 0; g < representatives.size(); g++)
                if (compareKeys(keys[representatives[g]], keys[unknown], mask) == 0) p.groupOf[unknown] = (int32_t)g;
        partitions.push_back(std::move(p));
    }
    // Partitions whose read groups fall into the same groups have the same counts. layoutOf names
    // the first such partition, the leader, and leaderOnly holds a leader's own index and -1 for
    // the others. If partitions 0 and 1 both have groupOf 0, 1, then layoutOf is 0, 0 and
    // leaderOnly is 0, -1, and per-interval and per-gene work is done for partition 0 alone.
    layoutOf.assign(partitions.size(), 0);
    leaderOnly.assign(partitions.size(), -1);
    for (size_t p = 0; p < partitions.size(); p++) {
        size_t q = 0;
        while (partitions[q].groupOf != partitions[p].groupOf) q++;
        layoutOf[p] = (int32_t)q;
        if (q == p) leaderOnly[p] = (int32_t)p;
    }
    // A gene's counter block holds the groups of the leaders one after another, and the base says
    // where a leader's groups begin. Leaders with 2 and 3 groups get the bases 0 and 2, and
    // geneGroups becomes 5.
    geneGroupBase.assign(partitions.size(), 0);
    geneGroups = 0;
    for (size_t p = 0; p < partitions.size(); p++) {
        if (leaderOnly[p] < 0) continue;
        geneGroupBase[p] = geneGroups;
        geneGroups += partitions[p].groupNames.size();
    }
}

// The suffixes outputFiles announces for each partition, whether or not the options let the table
// be written. A table with a new suffix has to be added here, or the driver would not hear of it.
static const char* const kTableSuffixes[] = {"summary", "statistics", "cumulative_coverage_counts",
                                      "cumulative_coverage_proportions", "interval_statistics", "interval_summary",
                                      "gene_summary"};

void CoverageMetrics::outputFiles(std::vector<std::string>& out) const {
    if (outputPath.empty()) return;
    out.push_back(outputPath);
    for (const Partition& p : partitions)
        for (const char* suffix : kTableSuffixes) out.push_back(tableName(p, suffix));
}

void CoverageMetrics::writeOutput(const char* data, size_t length) {
    if (!write_all(outputFd, data, length))
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(errno)));
}

// Empties the output opened by the constructor and writes the header line. A usage-only run has no
// descriptor and returns early.
void CoverageMetrics::init() {
    Algo::init();
    if (outputFd < 0) return;
    struct stat st;
    // Only a regular file is emptied and registered for removal; a pipe or device named as output
    // is left as it is.
    const bool regular = fstat(outputFd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular)
        if (const int err = emptyOutputFile(outputFd, outputPath))
            throw RuntimeError(
                format_error("%s: cannot open file %s, %s", name.c_str(), outputPath.c_str(), strerror(err)));
    // Until close, a failed run removes the output.
    if (regular) {
        // The constructor registered the path only when the run had made the file. From here on a
        // file that existed before counts as partial output as well, since its old contents are
        // gone.
        releasePartialOutput(outputPath);
        registerPartialOutput(outputPath);
    }
    if (omitBaseOutput) return;
    // With the partition "sample" and the groups A and B the line reads Locus, Total_Depth,
    // sample_Average_Depth, A_Depth, B_Depth; with base counts, a further column follows each
    // depth column of a group.
    std::string header = "Locus\tTotal_Depth";
    for (const Partition& p : partitions) header += "\t" + p.name + "_Average_Depth";
    for (const Partition& p : partitions)
        for (const std::string& g : p.groupNames) {
            header += "\t" + g + "_Depth";
            if (printBaseCounts) header += "\t" + g + "_base_counts";
        }
    header += '\n';
    writeOutput(header.data(), header.size());
}

// Takes one shard's result, passes its lines on and adds its counts to the interval in progress,
// or finishes that interval first. An interval may be spread over several shards, but their
// results have to come one after another: a change of contig, start or end is what ends an
// interval.
void CoverageMetrics::merge(const Shard& shard, Algo::Result* result) {
    // A table that failed to load fails the run as soon as the merger
    // sees it; it waits for the table only where it sums an interval.
    if (genesFailed.load(std::memory_order_relaxed)) waitForGenes();
    // Summed here, added to the run's timer at close: four atomic adds a
    // shard were a tenth of the merger's time.
    ScopedWallSum t(mergeTime);
    // Hands the record back on each way out, the early returns and exceptions included. The result
    // belongs to this guard from here on, so nothing below may free it.
    struct Recycle {
        CoverageMetrics* stage;
        Result* r;
        ~Recycle() { stage->recycle(r); }
    } recycleAfter{this, static_cast<Result*>(result)};
    Result* r = recycleAfter.r;
    // With more than one worker the merger would hold them up with the
    // writes: a thread of their own takes them, in the same order.
    if (!lineWriter && context->pool && context->pool->threadCount() > 1 && outputFd >= 0) {
        lineWriter.reset(new OrderedFileWriter(outputFd, outputPath, name));
        // Written buffers go back to the engines: the large ones for their
        // lines, the short ones with the results, to copy a shard's lines to.
        lineWriter->setGiveBack([this](OrderedFileWriter::Buffers& written) {
            // This runs when the writer gives buffers back, while engines and merger use the same
            // pools, hence the lock. Buffers beyond either limit stay in written.
            std::lock_guard<std::mutex> lock(spareMutex);
            for (std::vector<char>& b : written) {
                if (b.size() >= coverage_metrics::kFirstLineBuffer) {
                    if (spareBuffers.size() < kSpareBuffers) spareBuffers.push_back(std::move(b));
                } else if (spareLines.size() < kSpareLines) {
                    spareLines.push_back(std::move(b));
                }
            }
        });
    }
    if (lineWriter) {
        // The shard's file goes before its buffer, so the lines in the file precede those still in
        // memory; the branch without a writer keeps the same order.
        if (!r->path.empty()) lineWriter->appendFile(r->path);
        if (r->used) lineWriter->appendBuffer(r->lines, r->used);
    } else {
        if (!r->path.empty()) {
            // Lines of earlier shards may still wait in pending, while appendFile writes straight
            // to the descriptor, so they have to go out first.
            flushPending();
            appendFile(r->path);
            // Freeing the file's blocks takes about as long as copying it.
            removeFileLater(r->path);
        }
        if (r->used) queueLines(r->lines.data(), r->used);
    }
    if (r->lines.size() >= coverage_metrics::kFirstLineBuffer) {
        std::lock_guard<std::mutex> lock(spareMutex);
        if (spareBuffers.size() < kSpareBuffers) spareBuffers.push_back(std::move(r->lines));
    }
    // A shard without an interval (reads without coordinates) counts nothing.
    if (!shard.interval || !shard.contig) return;
    const Interval& iv = *shard.interval;
    const char* contig = iv.contig ? iv.contig : shard.contig;
    const bool same = current.set && current.contig == contig && current.start == iv.start && current.end == iv.end;
    // A summary made by the engine is used when the shard opens another interval or is marked as
    // counted. A summary for the interval already in progress is passed over, and the shard's
    // counts join the accumulator further down instead.
    if (r->interval.set && (!same || r->interval.counted)) {
        // A shard that is its whole interval came summed up by its engine.
        if (current.set) {
            // This shard starts past the interval in progress, so that one is finished first,
            // which keeps the interval lines in the order of the shards.
            totals.add(accumulator);
            finishInterval(current, accumulator);
            current.set = false;
            accumulator.clear();
        }
        // The totals of a result marked counted are not added here; close takes in engineTotals,
        // and adding both would count the loci twice.
        if (!r->interval.counted) totals.add(r->stats);
        applyInterval(r->stats, r->interval);
        return;
    }
    // After these assignments the comparison below finds no difference, so the first shard's
    // counts are added to the empty accumulator like those of any later shard.
    if (!current.set) {
        current.set = true;
        current.contig = contig;
        current.start = iv.start;
        current.end = iv.end;
        accumulator.clear();
    }
    if (current.contig != contig || current.start != iv.start || current.end != iv.end) {
        totals.add(accumulator);
        finishInterval(current, accumulator);
        // The finished record goes back with the result, for reuse.
        std::swap(accumulator, r->stats);
        // The swap left this shard's counts in the accumulator, so the new interval already holds
        // them and nothing need be cleared or added.
        current.contig = contig;
        current.start = iv.start;
        current.end = iv.end;
    } else {
        accumulator.add(r->stats);
    }
}

void CoverageMetrics::appendFile(const std::string& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw InvalidArgument(format_error("%s: cannot open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
    const int err = copy_file_contents(in, outputFd);
    ::close(in);
    if (err)
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(err)));
}

// Gathers short pieces into one write. What is pending goes out before a piece that does not fit
// beside it, so the order of the lines holds. With 600000 bytes pending, a piece of 500000 would
// pass the bound of 1048576: the 600000 are written and the piece starts the buffer anew. A piece
// as large as the buffer is written without a copy.
void CoverageMetrics::queueLines(const char* data, size_t length) {
    if (pendingUsed + length > kPendingBytes) flushPending();
    if (length >= kPendingBytes) {
        writeOutput(data, length);
        return;
    }
    if (pending.empty()) pending.resize(kPendingBytes);
    memcpy(pending.data() + pendingUsed, data, length);
    pendingUsed += length;
}

// The count is reset before the write, so that bytes whose write threw are not written again by a
// later flush.
void CoverageMetrics::flushPending() {
    if (!pendingUsed) return;
    const size_t n = pendingUsed;
    pendingUsed = 0;
    writeOutput(pending.data(), n);
}

// Clears the marks that say what the record carries, while the statistics and the buffers keep
// their memory for the next user. Records gather in a list of the merger's own and move to the
// shared pool 32 at a time, so the lock is taken once per batch rather than once per shard.
void CoverageMetrics::recycle(Result* r) {
    std::unique_ptr<Result> owned(r);
    r->path.clear();
    r->used = 0;
    r->interval.set = false;
    r->interval.counted = false;
    r->interval.ranked = false;
    r->interval.genesPending = false;
    recycled.push_back(std::move(owned));
    if (recycled.size() >= kRecycledResults) returnRecycled();
}

void CoverageMetrics::returnRecycled() {
    std::lock_guard<std::mutex> lock(spareMutex);
    for (std::unique_ptr<Result>& r : recycled) {
        // A record whose line buffer was passed on gets a short one that came back from the
        // writer, so its next engine starts with memory in hand.
        if (r->lines.empty() && !spareLines.empty()) {
            r->lines.swap(spareLines.back());
            spareLines.pop_back();
        }
        spareResults.push_back(std::move(r));
    }
    recycled.clear();
}

void CoverageMetrics::freeSpareResults() {
    // Tens of thousands of records of many small blocks: waited for here,
    // their frees were half the close.
    returnRecycled();
    {
        std::lock_guard<std::mutex> lock(spareMutex);
        // Swapped out under the lock, so that the tasks below work on a list of their own while
        // the pool is left empty.
        freeing.swap(spareResults);
    }
    // Each task resets up to 1024 records by index: 2500 records make three tasks, the last with
    // 452. The list freeing must keep its size until the tasks are done, which is why
    // awaitSpareFrees waits before it clears it.
    const size_t kPart = 1024;
    for (size_t at = 0; at < freeing.size(); at += kPart)
        freeingParts.push_back(thread_coop::submit(context->pool, [this, at, kPart] {
            for (size_t i = at; i < std::min(freeing.size(), at + kPart); i++) freeing[i].reset();
        }));
}

void CoverageMetrics::awaitSpareFrees() {
    thread_coop::waitAll(freeingParts);
    freeingParts.clear();
    freeing.clear();
}

// Returns a record from the pool or, when the pool is empty, a new one. The caller owns it until
// the merger takes it back through recycle.
CoverageMetrics::Result* CoverageMetrics::takeSpareResult() {
    Result* r = nullptr;
    // Declared outside the locked block, so that a surplus record is destroyed only after the lock
    // has been released.
    std::unique_ptr<Result> extra;
    {
        std::lock_guard<std::mutex> lock(spareMutex);
        if (!spareResults.empty()) {
            r = spareResults.back().release();
            spareResults.pop_back();
        }
        // Results that queued behind the merger come back together: engines
        // free the ones past the pool, a record each time, rather than the
        // close all of them.
        if (spareResults.size() > kSpareResults) {
            extra = std::move(spareResults.back());
            spareResults.pop_back();
        }
    }
    return r ? r : new Result;
}

// Ends the run in an order that has to be kept: first the locus lines, then the outstanding totals
// and the last interval, then the gene credits, and only then the tables that read those sums.
// Work that can run beside the writing, such as freeing records and formatting genes, goes to the
// pool, and guards wait for it on the way out.
void CoverageMetrics::close() {
    static TimerStats* const mergeTimer = TimerStats::lookup("CoverageMetrics::merge");
    mergeTime.addTo(mergeTimer);
    mergeTime = WallSum();
    // The writer removes the shards' files as it copies them.
    if (lineWriter) lineWriter->finish();
    waitForFileRemovals();
    if (outputFd < 0) return;
    flushPending();
    // A table that fails ends the close with the frees done: their tasks
    // read this stage.
    struct AwaitFrees {
        std::vector<std::future<void>>& parts;
        ~AwaitFrees() {
            // Waits without asking for the result: a task's exception thrown out of a destructor
            // would end the process.
            for (std::future<void>& f : parts) f.wait();
        }
    } awaitFrees{freeingParts};
    {
        std::lock_guard<std::mutex> lock(engineTotalsMutex);
        // Sums that engines handed over directly, without passing them through merge; they join
        // the merger's totals once, here.
        totals.add(engineTotals);
        engineTotals.clear();
    }
    // No further shard will come to end the last interval, so that is done here. It has to precede
    // finishCredits, because finishing an interval may still queue gene credits.
    if (current.set) {
        totals.add(accumulator);
        finishInterval(current, accumulator);
        current.set = false;
        accumulator.clear();
    }
    waitForGenes();
    // No gene is credited from here on: the gene summary is formatted on
    // the pool beside the other tables; the close ends with its tasks.
    finishCredits();
    // Asked now, because the table is moved away below and the pointer is null from then on.
    const bool genes = geneTable != nullptr;
    // The formatting tasks read the gene counters and write into geneText, so the close must not
    // leave, by an exception either, while one of them runs.
    struct AwaitGeneText {
        CoverageMetrics* stage;
        ~AwaitGeneText() { stage->awaitGeneText(); }
    } awaitGeneText{this};
    if (genes) startGeneSummary();
    // Behind the gene text on the pool: the close waits for that first.
    freeSpareResults();
    // No gene is looked up either: the table's many small blocks are freed
    // beside the tables' writing.
    struct Release {
        std::thread thread;
        ~Release() {
            if (thread.joinable()) thread.join();
        }
    } release;
    if (geneTable) release.thread = std::thread([table = std::move(geneTable)]() mutable { table.reset(); });
    // A run that counted no locus has no groups to report.
    const bool counted = totals.loci > 0;
    // Comes before the table writers, which take the number of columns from the first group or
    // rank and use it for all the rows.
    totals.pad();
    if (!omitSampleStat && counted) {
        for (size_t p = 0; p < partitions.size(); p++) writeSampleSummary(p);
        for (size_t p = 0; p < partitions.size(); p++) writeStatistics(p);
    }
    if (!omitLocusStat && counted) {
        for (size_t p = 0; p < partitions.size(); p++) writeCumulativeCoverage(p, false);
        for (size_t p = 0; p < partitions.size(); p++) writeCumulativeCoverage(p, true);
    }
    // Lines still below the size bound for a piece are sent out now. The interval thread then has
    // to end before the tables are closed, as it writes to their files until then.
    for (size_t p = 0; p < partitions.size(); p++) writeIntervalLines(p);
    finishIntervalText();
    for (Table& t : intervalSummaries) closeTable(t);
    // The written lines' strings are freed beside the tables that follow.
    freeingParts.push_back(thread_coop::submit(
        context->pool, [texts = std::move(spareLineTexts), pieces = std::move(spareIntervalText)]() mutable {
            std::vector<std::string>().swap(texts);
            std::vector<std::vector<std::string>>().swap(pieces);
        }));
    // Ranks are counted for each layout's first partition, by the merger
    // and the engines; the others have the same.
    for (size_t p = 0; p < partitions.size(); p++) {
        std::vector<DepthHistogram>& ranks = intervalRanks[p];
        if (leaderOnly[p] < 0) {
            // The leader's index is the smaller one, so its ranks are complete by now, the
            // engines' share included.
            ranks = intervalRanks[(size_t)layoutOf[p]];
            continue;
        }
        if (p >= engineRanks.size() || engineRanks[p].empty()) continue;
        if (ranks.empty()) {
            ranks.resize(engineRanks[p].size());
            for (DepthHistogram& h : ranks) h.start(bins);
        }
        for (size_t r = 0; r < ranks.size(); r++) ranks[r].addHistogram(engineRanks[p][r]);
    }
    if (!omitIntervalStat)
        for (size_t p = 0; p < partitions.size(); p++) writeIntervalStatistics(p);
    finishCredits();
    if (genes) writeGeneSummary();
    // Comes after the gene summary, which hands the pool one more task to free the counters.
    awaitSpareFrees();
    const int fd = outputFd;
    // Forgotten before the result of the close is looked at, so that the destructor does not close
    // the same descriptor number again when the error is thrown.
    outputFd = -1;
    if (::close(fd) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s\n", outputPath.c_str(), strerror(errno)));
    // The output stops counting as partial only after a successful close; an exception before this
    // leaves it registered.
    releasePartialOutput(outputPath);
}

// ---------------------------------------------------------------------------
// Interval accounting and the summary tables

void CoverageMetrics::openTable(Table& t, const std::string& path) {
    t.path = path;
    // A table of an earlier run is replaced, not truncated: truncating it
    // stalls for as long as its blocks take to free, and the file system
    // then flushes the rewritten file at close.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : emptyOutputFile(fd, path);
    if (!err && !(t.file = fdopen(fd, "w"))) err = errno;
    if (err) {
        // A failed fdopen leaves the descriptor with the caller, while after a successful one it
        // belongs to the FILE and is closed with it.
        if (fd >= 0) ::close(fd);
        throw InvalidArgument(format_error("%s: cannot open file %s, %s", name.c_str(), path.c_str(), strerror(err)));
    }
    // Until the table is complete, a failed run removes it.
    struct stat st;
    if (fstat(fileno(t.file), &st) == 0 && S_ISREG(st.st_mode)) registerPartialOutput(path);
}

// Reports the first error among a write that failed on the interval thread, the flush and the
// close itself. The pointer is cleared at the start, so a throw cannot lead to a second fclose,
// and the path stays registered as partial unless all went well.
void CoverageMetrics::closeTable(Table& t) {
    if (!t.file) return;
    FILE* f = t.file;
    t.file = nullptr;
    int err = t.error;
    // The error mark may stem from an earlier write whose errno is gone, so EIO stands in when
    // errno is 0.
    if (fflush(f) != 0 || ferror(f))
        if (!err) err = errno ? errno : EIO;
    if (fclose(f) != 0 && !err) err = errno;
    if (err) throw RuntimeError(format_error("Failed to close file %s: %s\n", t.path.c_str(), strerror(err)));
    releasePartialOutput(t.path);
}

// The cells must match appendCells in number and order: total, mean, three quartiles, then one per
// threshold. With the default of one threshold a group has six columns.
void CoverageMetrics::writeGroupHeader(FILE* f, const Partition& p) {
    for (const std::string& g : p.groupNames) {
        const char* n = g.c_str();
        fprintf(f, "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", n, n, n, n, n);
        for (int32_t t : thresholds) fprintf(f, "\t%s_%%_above_%d", n, t);
    }
    fputc('\n', f);
}

void CoverageMetrics::writeGroupCells(FILE* f, const CoverageStats::Partition& sp, int64_t loci, bool perGroupValues) {
    std::string text;
    appendGroupCells(text, sp, loci, perGroupValues);
    fputs(text.c_str(), f);
}

namespace {

// printf's %ld without the format parsing: interval tables write millions
// of cells.
void appendLong(std::string& out, int64_t v) {
    // Room for the longest int64_t, 19 digits and a sign, so the conversion cannot run out of
    // space.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void CoverageMetrics::appendCells(std::string& out, int64_t sum, int64_t count, const HistogramView& h) const {
    // A sum of 0 gives a mean of 0 without dividing, which also covers a count of 0. The 1e-12
    // tips quotients that lie a hair below a rounding edge upwards.
    const double mean = sum == 0 ? 0.0 : (double)sum / (double)count + 1e-12;
    out += '\t';
    appendLong(out, sum);
    out += '\t';
    append_fixed(out, mean, 2);
    h.appendQuartiles(out);
    for (int32_t t : thresholds) {
        out += '\t';
        append_fixed(out, h.percentAtLeast(t), 1);
    }
}

// The flag chooses what the mean is divided by: the group's own histogram count, or the same
// number of loci for all groups.
void CoverageMetrics::appendGroupCells(std::string& out, const CoverageStats::Partition& sp, int64_t loci,
                                       bool perGroupValues) const {
    for (const GroupDepth& g : sp.groups) appendCells(out, g.sum, perGroupValues ? g.histogram.n : loci, g.histogram.view());
    out += '\n';
}

// Turns an interval's counts into what applyInterval needs: the groups' medians, a text line per
// partition and the slots of the genes met. It changes nothing but out, so an engine can call it
// for its own interval while the merger works on another.
void CoverageMetrics::summarizeInterval(const char* contig, Locus start, Locus end, const CoverageStats& stats,
                                        IntervalParts& out) const {
    // A recycled record keeps its buffers.
    out.set = true;
    out.geneSlots.clear();
    // An interval without loci gets neither medians nor a line, which also keeps the division by
    // loci below away from 0. Its genes are looked up all the same.
    const size_t np = stats.loci > 0 ? std::min(stats.partitions.size(), partitions.size()) : 0;
    out.medians.resize(np);
    out.lines.resize(omitIntervalStat ? 0 : np);
    if (np > 0) {
        for (size_t p = 0; p < out.medians.size(); p++) {
            const CoverageStats::Partition& sp = stats.partitions[p];
            std::vector<int32_t>& medians = out.medians[p];
            // A partition with an earlier one's groups reads that one's.
            if ((size_t)layoutOf[p] < p) continue;
            medians.clear();
            for (const GroupDepth& g : sp.groups) medians.push_back(g.histogram.medianBoundary());
            // Highest first, so that position r holds the median of the group ranked r + 1 by
            // depth in this interval: medians of 10, 30 and 20 become 30, 20, 10.
            std::sort(medians.begin(), medians.end(), std::greater<int32_t>());
            if (omitIntervalStat) continue;
            std::string& line = out.lines[p];
            line.reserve(64 + sp.groups.size() * (40 + 8 * thresholds.size()));
            line = contig;
            line += ':';
            // The start counts from 0 and the end lies one past the interval, while the text
            // counts from 1 and includes the end: 99 and 200 are printed as 100-200.
            appendLong(line, (int64_t)start + 1);
            line += '-';
            appendLong(line, (int64_t)end);
            line += '\t';
            appendLong(line, stats.depth);
            line += '\t';
            append_fixed(line, (double)stats.depth / (double)stats.loci + 1e-12, 2);
            appendGroupCells(line, sp, stats.loci, false);
        }
    }
    out.genesPending = false;
    if (geneList.empty()) return;
    if (!genesReady.load(std::memory_order_acquire)) {
        out.genesPending = true;
        return;
    }
    findIntervalGenes(contig, start, end, out.geneSlots);
}

void CoverageMetrics::findIntervalGenes(const char* contig, Locus start, Locus end, std::vector<int32_t>& slots) const {
    // Counter slot 0 is "UNKNOWN": gene i counts in slot i + 1. The whole
    // interval is credited, whatever part of it a gene covers.
    const size_t first = slots.size();
    geneTable->findGeneIndexes(contig, (int32_t)start, (int32_t)end, slots, overlappingTranscriptCountMultiple, 1);
    // The search appends to slots, which may hold entries already, so only growth shows that a
    // gene was found. Without one the interval is credited to slot 0.
    if (slots.size() == first) slots.push_back(0);
}

// Adds the sorted medians of one interval, the highest to rank 0, the next to rank 1 and so on.
// The histograms are made at the first use, so a list that is still empty means that no interval
// with loci was added to it. Partitions with an earlier one's groups are left empty.
void CoverageMetrics::addRanks(std::vector<std::vector<DepthHistogram>>& to, const IntervalParts& parts) const {
    for (size_t p = 0; p < parts.medians.size(); p++) {
        if (leaderOnly[p] < 0) continue;
        std::vector<DepthHistogram>& ranks = to[p];
        const std::vector<int32_t>& medians = parts.medians[p];
        if (ranks.empty()) {
            ranks.resize(partitions[p].groupNames.size());
            for (DepthHistogram& h : ranks) h.start(bins);
        }
        for (size_t r = 0; r < medians.size() && r < ranks.size(); r++) ranks[r].add(medians[r]);
    }
}

void CoverageMetrics::applyInterval(const CoverageStats& stats, IntervalParts& parts) {
    // Ranks are counts: an engine that summed the interval counted it.
    if (!parts.ranked) addRanks(intervalRanks, parts);
    const bool threaded = context->pool && context->pool->threadCount() > 1;
    for (size_t p = 0; p < parts.lines.size(); p++) {
        Table& t = intervalSummaries[p];
        // Opened by the first interval that has a line, so a run without such an interval writes
        // no interval_summary.
        if (!t.file) {
            openTable(t, tableName(partitions[p], "interval_summary"));
            fputs("Target\ttotal_coverage\taverage_coverage", t.file);
            writeGroupHeader(t.file, partitions[p]);
        }
        // A partition with an earlier one's groups has its lines: they
        // gather once, for all of them, and go out in large pieces.
        if (leaderOnly[p] < 0) continue;
        if (threaded) {
            GatheredLines& gathered = gatheredLines[p];
            std::string& line = parts.lines[p];
            gathered.bytes += line.size();
            gathered.lines.push_back(std::move(line));
            if (!spareLineTexts.empty()) {
                // The text has moved to the gathered list; a string already written takes its
                // place in the result, so that the next interval's line can be formatted into
                // memory that exists.
                line.swap(spareLineTexts.back());
                spareLineTexts.pop_back();
            }
            if (gathered.bytes >= kIntervalLineBytes) writeIntervalLines(p);
            continue;
        }
        // Without a second thread the lines are joined at once, which leaves the strings of the
        // result in place for reuse.
        std::string& gathered = intervalLines[p];
        gathered += parts.lines[p];
        if (gathered.size() >= kIntervalLineBytes) writeIntervalLines(p);
    }
    creditGenes(stats, parts.geneSlots);
}

// Sends a leader's gathered lines to its own table and to those of the partitions that share its
// groups. Text joined on the spot is written here; lines gathered as separate strings are queued
// for the interval thread, which joins them.
void CoverageMetrics::writeIntervalLines(size_t leader) {
    std::string& gathered = intervalLines[leader];
    if (!gathered.empty()) {
        for (size_t p = leader; p < partitions.size(); p++)
            if ((size_t)layoutOf[p] == leader && intervalSummaries[p].file)
                fwrite(gathered.data(), 1, gathered.size(), intervalSummaries[p].file);
        gathered.clear();
    }
    GatheredLines& lines = gatheredLines[leader];
    if (lines.lines.empty()) return;
    IntervalText piece;
    for (size_t p = leader; p < partitions.size(); p++)
        if ((size_t)layoutOf[p] == leader && intervalSummaries[p].file) piece.tables.push_back(&intervalSummaries[p]);
    piece.lines.swap(lines.lines);
    lines.bytes = 0;
    if (!intervalThread.joinable()) intervalThread = std::thread([this] { intervalTextLoop(); });
    std::unique_lock<std::mutex> lock(intervalMutex);
    // Holds the merger back while 16 pieces wait, so that the memory for queued text stays bounded
    // when writing is slow.
    intervalRoom.wait(lock, [this] { return intervalQueue.size() < kIntervalPiecesQueued; });
    intervalQueue.push_back(std::move(piece));
    // A written piece's strings go to the next results; its list holds the
    // next piece.
    if (!spareIntervalText.empty()) {
        // Still under the lock, since the interval thread puts its written pieces into
        // spareIntervalText.
        std::vector<std::string>& spare = spareIntervalText.back();
        if (spareLineTexts.empty()) {
            spareLineTexts.swap(spare);
        } else {
            for (std::string& t : spare) spareLineTexts.push_back(std::move(t));
            spare.clear();
        }
        lines.lines.swap(spare);
        spareIntervalText.pop_back();
    }
    lock.unlock();
    intervalReady.notify_one();
}

void CoverageMetrics::intervalTextLoop() {
    std::unique_lock<std::mutex> lock(intervalMutex);
    for (;;) {
        // The thread leaves only when the end is announced and the queue is empty, so pieces
        // queued before the end are still written.
        intervalReady.wait(lock, [this] { return !intervalQueue.empty() || intervalTextDone; });
        if (intervalQueue.empty()) return;
        IntervalText piece = std::move(intervalQueue.front());
        intervalQueue.pop_front();
        // Joining and writing run without the lock, so that the merger can queue the next piece
        // meanwhile. A failed write is kept in the table, and closeTable throws it on the closing
        // thread; further pieces for that table are skipped.
        lock.unlock();
        intervalRoom.notify_one();
        joinedText.clear();
        for (const std::string& line : piece.lines) joinedText += line;
        // The tables are this thread's until it ends: the merger writes
        // their headers before their first piece and closes them after.
        for (Table* t : piece.tables)
            if (!t->error && fwrite(joinedText.data(), 1, joinedText.size(), t->file) != joinedText.size())
                t->error = errno ? errno : EIO;
        lock.lock();
        spareIntervalText.push_back(std::move(piece.lines));
    }
}

// A call without a running thread returns at once, so the destructor can call this again after
// close has done so.
void CoverageMetrics::finishIntervalText() {
    if (!intervalThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(intervalMutex);
        intervalTextDone = true;
    }
    intervalReady.notify_one();
    intervalThread.join();
}

// Adds one engine's rank counts to those of the others under the lock that also guards the
// engines' totals; close later joins them to the merger's ranks. Partitions that share an earlier
// one's groups come with empty lists, as addRanks leaves them, and are skipped.
void CoverageMetrics::takeEngineRanks(const std::vector<std::vector<DepthHistogram>>& ranks) {
    std::lock_guard<std::mutex> lock(engineTotalsMutex);
    if (engineRanks.empty()) engineRanks.resize(partitions.size());
    for (size_t p = 0; p < ranks.size() && p < engineRanks.size(); p++) {
        if (ranks[p].empty()) continue;
        if (engineRanks[p].empty()) engineRanks[p].resize(ranks[p].size());
        for (size_t r = 0; r < ranks[p].size(); r++) engineRanks[p][r].addHistogram(ranks[p][r]);
    }
}

namespace {
// Records per batch and batches that may wait: up to 64 * 256 = 16384 credits are queued before
// the merger has to wait. Batches keep the lock and the wake-up to one per 256 intervals.
const size_t kCreditBatch = 256;
const size_t kCreditBatchesQueued = 64;
}  // namespace

// Adds an interval's counts to each of its genes. With one worker that is done on the spot;
// otherwise the counts are copied into a batch for the crediting thread, because the record behind
// stats is reused as soon as the merger is done with it.
void CoverageMetrics::creditGenes(const CoverageStats& stats, const std::vector<int32_t>& slots) {
    if (slots.empty()) return;
    if (!context->pool || context->pool->threadCount() <= 1) {
        creditSparse(stats, slots);
        return;
    }
    if (!creditThread.joinable()) creditThread = std::thread([this] { creditLoop(); });
    if (filling.size() < kCreditBatch) filling.resize(kCreditBatch);
    // Records of a returned batch still hold old values, so the fields the crediting thread reads
    // are set anew; assigning the groups reuses the memory they have.
    GeneCredit& c = filling[filled++];
    c.stats.loci = stats.loci;
    c.stats.depth = stats.depth;
    c.stats.partitions.resize(stats.partitions.size());
    for (size_t p = 0; p < stats.partitions.size(); p++) {
        // Groups only, of the partitions the summary reads: genes report
        // no ranks.
        c.stats.partitions[p].mask = stats.partitions[p].mask;
        if (leaderOnly[p] >= 0) c.stats.partitions[p].groups = stats.partitions[p].groups;
    }
    c.slots = slots;
    if (filled < kCreditBatch) return;
    std::unique_lock<std::mutex> lock(creditMutex);
    creditRoom.wait(lock, [this] { return creditQueue.size() < kCreditBatchesQueued; });
    creditQueue.push_back(std::move(filling));
    filling = CreditBatch();
    // An emptied batch comes back with the memory of its records. When there is none, filling
    // stays empty and the next call gives it its size.
    if (!spareCredits.empty()) {
        filling = std::move(spareCredits.back());
        spareCredits.pop_back();
    }
    filled = 0;
    lock.unlock();
    creditReady.notify_one();
}

// Credits the queued batches until the end is announced and the queue is empty. The lock is held
// only to take a batch and to give it back, so the merger can go on filling the next one.
void CoverageMetrics::creditLoop() {
    std::unique_lock<std::mutex> lock(creditMutex);
    for (;;) {
        creditReady.wait(lock, [this] { return !creditQueue.empty() || creditsDone; });
        if (creditQueue.empty()) return;
        CreditBatch batch = std::move(creditQueue.front());
        creditQueue.pop_front();
        lock.unlock();
        creditRoom.notify_one();
        // A batch handed over at the end may be partly filled: its unused
        // records have no slots.
        for (GeneCredit& c : batch) {
            for (int32_t g : c.slots) {
                // Engines add their own sums to the same counters through addGeneSums, so each
                // gene is changed under its lock, and the block is looked up under it too, since
                // it may move when it grows.
                std::lock_guard<std::mutex> geneLocked(geneLock(g));
                addGeneStats((size_t)g, c.stats);
            }
            // An empty slot list is the sign of an unused record, so the batch goes back without a
            // credit that could count twice.
            c.slots.clear();
        }
        lock.lock();
        spareCredits.push_back(std::move(batch));
    }
}

// Hands out a zeroed block of the given number of words. It takes a returned block of exactly that
// size if there is one, gives a request of more than 131072 words an allocation of its own, and
// cuts the others from the open chunk of 524288 words.
int64_t* CoverageMetrics::newGeneWords(size_t words) {
    // A few chunks for the whole run; a block too large for one has its own.
    const size_t kChunkWords = (size_t)1 << 19;
    int64_t* at;
    {
        std::lock_guard<std::mutex> lock(geneChunkMutex);
        // A block outgrown goes to the next block of its size: most are cut
        // for the few dozen bins of a short interval, many of one size.
        std::vector<int64_t*>* same = nullptr;
        if (words < geneFreeBlocks.size() && !(same = &geneFreeBlocks[words])->empty()) {
            at = same->back();
            same->pop_back();
        } else if (words > kChunkWords / 4) {
            geneChunks.emplace_back(new int64_t[words]);
            at = geneChunks.back().get();
            // The open chunk stays the last one.
            if (geneChunks.size() > 1) std::swap(geneChunks.back(), geneChunks[geneChunks.size() - 2]);
        } else {
            if (geneChunkUsed + words > geneChunkWords) {
                // What is left of the old chunk, fewer words than were asked for, stays unused;
                // its blocks remain valid, as the chunk itself is kept.
                geneChunks.emplace_back(new int64_t[kChunkWords]);
                geneChunkUsed = 0;
                geneChunkWords = kChunkWords;
            }
            at = geneChunks.back().get() + geneChunkUsed;
            geneChunkUsed += words;
        }
    }
    // Done after the lock is released, since the block belongs to this caller by now. Returned
    // blocks hold old counts and new chunks hold no defined values, so both need it.
    memset(at, 0, words * sizeof(int64_t));
    return at;
}

// Files the block under its exact size, which is the index into geneFreeBlocks. The memory stays
// part of its chunk and is freed with the chunks at the end, so a block must not be deleted by
// itself.
void CoverageMetrics::giveBackGeneWords(int64_t* words, size_t count) {
    std::lock_guard<std::mutex> lock(geneChunkMutex);
    if (geneFreeBlocks.size() <= count) geneFreeBlocks.resize(count + 1);
    geneFreeBlocks[count].push_back(words);
}

// Returns the slot's counter block with room for need bins per group, moving the counts to a
// larger block when they do not fit. A block holds loci and depth, then for each group its sum,
// its locus count, the number of bins in use and the bins. Earlier pointers into the block are
// invalid after a move, and callers read the slot's capacity after this call, not before.
int64_t* CoverageMetrics::geneBlock(size_t slot, size_t need) {
    GeneCounts& gene = geneCounts[slot];
    if (gene.words && need <= gene.capacity) return gene.words;
    // Room for the bins asked and a few more, grown by half: the deepest
    // bin of a gene's intervals is seldom far past that of its first.
    const size_t groups = geneGroups;
    const size_t most = std::max<size_t>(1, (size_t)bins.size());
    // A first request for 20 bins gets 28. A later one for 30 gets the larger of 38 and 42, so 42,
    // and the number of bins that exist is the upper bound.
    const size_t capacity = std::min(most, std::max(need + 8, gene.capacity + gene.capacity / 2));
    int64_t* words = newGeneWords(2 + groups * (3 + capacity));
    if (gene.words) {
        words[0] = gene.words[0];
        words[1] = gene.words[1];
        for (size_t k = 0; k < groups; k++) {
            const int64_t* from = geneGroup(gene.words, gene.capacity, k);
            // Where a group starts depends on the capacity, so the block cannot be copied in one
            // piece. Each group moves its three leading words and the bins in use; the bins behind
            // them are zero already.
            memcpy(geneGroup(words, capacity, k), from, (3 + (size_t)from[2]) * sizeof(int64_t));
        }
        giveBackGeneWords(gene.words, 2 + groups * (3 + gene.capacity));
    }
    gene.words = words;
    gene.capacity = capacity;
    return words;
}

void CoverageMetrics::addGeneStats(size_t slot, const CoverageStats& from) {
    // All groups of a block share one capacity, so the longest histogram among them decides how
    // much room is needed.
    size_t need = 0;
    for (size_t p = 0; p < partitions.size() && p < from.partitions.size(); p++)
        if (leaderOnly[p] >= 0)
            for (const GroupDepth& g : from.partitions[p].groups) need = std::max(need, g.histogram.counts.size());
    int64_t* block = geneBlock(slot, need);
    const size_t capacity = geneCounts[slot].capacity;
    block[0] += from.loci;
    block[1] += from.depth;
    // The gene summary reads each layout's first partition only.
    for (size_t p = 0; p < partitions.size() && p < from.partitions.size(); p++) {
        if (leaderOnly[p] < 0) continue;
        const std::vector<GroupDepth>& groups = from.partitions[p].groups;
        for (size_t g = 0; g < groups.size(); g++) {
            int64_t* to = geneGroup(block, capacity, geneGroupBase[p] + g);
            to[0] += groups[g].sum;
            const std::vector<int64_t>& c = groups[g].histogram.counts;
            if (c.empty()) continue;
            to[1] += groups[g].histogram.n;
            // Histograms may differ in length, so the number of bins in use is the largest seen,
            // and a shorter one adds to the lower bins only.
            to[2] = std::max<int64_t>(to[2], (int64_t)c.size());
            for (size_t i = 0; i < c.size(); i++) to[3 + i] += c[i];
        }
    }
}

// Credits an interval to its genes on the calling thread, without locks. The bins that are not
// zero are listed once and the short list is then added to each gene: counts of 0, 5, 0, 2 become
// the pairs (1, 5) and (3, 2) under a head with length 4 and two adds.
void CoverageMetrics::creditSparse(const CoverageStats& stats, const std::vector<int32_t>& slots) {
    sparseHeads.clear();
    sparseAdds.clear();
    size_t need = 0;
    const size_t np = std::min(stats.partitions.size(), partitions.size());
    // Heads in the blocks' group order.
    for (size_t p = 0; p < np; p++) {
        if (leaderOnly[p] < 0) continue;
        const std::vector<GroupDepth>& groups = stats.partitions[p].groups;
        for (size_t g = 0; g < groups.size(); g++) {
            const std::vector<int64_t>& c = groups[g].histogram.counts;
            const size_t first = sparseAdds.size();
            for (size_t i = 0; i < c.size(); i++)
                if (c[i]) sparseAdds.emplace_back((uint32_t)i, c[i]);
            sparseHeads.push_back(SparseHead{groups[g].sum, c.empty() ? 0 : groups[g].histogram.n, c.size(),
                                             sparseAdds.size() - first});
            // The full length counts here, not the number of pairs, because a pair's index may
            // reach up to the last bin.
            need = std::max(need, c.size());
        }
    }
    for (int32_t slot : slots) {
        int64_t* block = geneBlock((size_t)slot, need);
        const size_t capacity = geneCounts[(size_t)slot].capacity;
        block[0] += stats.loci;
        block[1] += stats.depth;
        const std::pair<uint32_t, int64_t>* add = sparseAdds.data();
        for (size_t k = 0; k < sparseHeads.size(); k++) {
            const SparseHead& h = sparseHeads[k];
            int64_t* to = geneGroup(block, capacity, k);
            to[0] += h.sum;
            // A group without bins has no pairs either, so the pointer stays where it is for the
            // next group.
            if (h.length == 0) continue;
            to[1] += h.n;
            to[2] = std::max<int64_t>(to[2], (int64_t)h.length);
            for (size_t a = 0; a < h.adds; a++) to[3 + add[a].first] += add[a].second;
            add += h.adds;
        }
    }
}

// Adds gene counters that were summed apart from the shared ones: blocks[k] says where in the
// arena the counts of slots[k] lie and how many bins per group they have room for. One gene is
// locked at a time, so several callers can add at once.
void CoverageMetrics::addGeneSums(const int64_t* arena, const std::vector<GeneSumBlock>& blocks,
                                  const std::vector<int32_t>& slots) {
    // Engines end together: each starts its walk at another gene, so that
    // they do not queue for the same locks gene after gene.
    const size_t n = slots.size();
    const size_t groups = geneGroups;
    // Successive callers take turns at evenly spaced starting points. With fewer slots than starts
    // the step is 0 and each caller begins at the first slot.
    const size_t from = n ? (size_t)(geneSumTurns.fetch_add(1) % kGeneSumStarts) * (n / kGeneSumStarts) : 0;
    for (size_t j = 0; j < n; j++) {
        // Wraps round at the end, so that each slot is visited once wherever the walk began.
        const size_t k = from + j < n ? from + j : from + j - n;
        const int32_t slot = slots[k];
        const int64_t* block = arena + blocks[k].at;
        const size_t held = blocks[k].capacity;
        size_t need = 0;
        // The bins in use decide the room needed, not the capacity of the source block. The two
        // capacities may differ, so the groups are added one by one, each at its own offset.
        for (size_t g = 0; g < groups; g++) need = std::max(need, (size_t)geneGroup(block, held, g)[2]);
        std::lock_guard<std::mutex> lock(geneLock(slot));
        int64_t* to = geneBlock((size_t)slot, need);
        const size_t capacity = geneCounts[(size_t)slot].capacity;
        to[0] += block[0];
        to[1] += block[1];
        for (size_t g = 0; g < groups; g++) {
            const int64_t* src = geneGroup(block, held, g);
            int64_t* dst = geneGroup(to, capacity, g);
            dst[0] += src[0];
            const size_t length = (size_t)src[2];
            if (length == 0) continue;
            dst[1] += src[1];
            dst[2] = std::max<int64_t>(dst[2], (int64_t)length);
            for (size_t i = 0; i < length; i++) dst[3 + i] += src[3 + i];
        }
    }
}

// Hands over the last batch and waits until the crediting thread has worked off the queue. Once it
// returns, that thread changes no counter any more, which the gene summary relies on. Without a
// running thread it does nothing.
void CoverageMetrics::finishCredits() {
    if (!creditThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(creditMutex);
        // The last batch is queued without waiting for room and under the same lock that announces
        // the end, so the thread cannot see the end and miss the batch.
        if (filled) {
            for (size_t i = filled; i < filling.size(); i++) filling[i].slots.clear();
            creditQueue.push_back(std::move(filling));
            filling = CreditBatch();
            filled = 0;
        }
        creditsDone = true;
    }
    creditReady.notify_one();
    creditThread.join();
}

void CoverageMetrics::finishInterval(const CurrentInterval& interval, const CoverageStats& stats) {
    // An interval added up by the merger has to find its genes now, and summarizeInterval does not
    // wait for the table itself. One wait is enough, since a table once loaded stays until close.
    if (!genesWaited) {
        waitForGenes();
        genesWaited = true;
    }
    summarizeInterval(interval.contig.c_str(), interval.start, interval.end, stats, finishedParts);
    applyInterval(stats, finishedParts);
}

// Writes a row per group and a closing row over all groups. The means are divided by the loci of
// the whole run, also for a group that covers few of them; close calls this only when that number
// is above 0.
void CoverageMetrics::writeSampleSummary(size_t p) {
    Table t;
    openTable(t, tableName(partitions[p], "summary"));
    fputs("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3", t.file);
    for (int32_t th : thresholds) fprintf(t.file, "\t%%_bases_above_%d", th);
    fputc('\n', t.file);
    const CoverageStats::Partition& sp = totals.partitions[p];
    for (size_t g = 0; g < sp.groups.size(); g++) {
        const GroupDepth& gd = sp.groups[g];
        const double mean = gd.sum == 0 ? 0.0 : (double)gd.sum / (double)totals.loci + 1e-12;
        fprintf(t.file, "%s\t%ld\t%.2f\t%s\t%s\t%s", partitions[p].groupNames[g].c_str(), (long)gd.sum, mean,
                gd.histogram.granularQuantile(0.25).c_str(), gd.histogram.granularQuantile(0.5).c_str(),
                gd.histogram.granularQuantile(0.75).c_str());
        for (int32_t th : thresholds) fprintf(t.file, "\t%.1f", gd.histogram.percentAtLeast(th));
        fputc('\n', t.file);
    }
    fprintf(t.file, "%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", (long)totals.depth,
            (double)totals.depth / (double)totals.loci + 1e-12);
    closeTable(t);
}

void CoverageMetrics::writeStatistics(size_t p) {
    const CoverageStats::Partition& sp = totals.partitions[p];
    if (sp.groups.empty()) return;
    Table t;
    openTable(t, tableName(partitions[p], "statistics"));
    const std::vector<int32_t>& b = bins.boundaries;
    const size_t n = sp.groups[0].histogram.counts.size();
    // Cells by hand, not printf: hundreds of bins a row.
    std::string text = "Source_of_reads";
    // Bin i runs from boundary i up to the next one, and the last bin has no upper end. Boundaries
    // 0, 1 and 2 give the cells from_0_to_1), from_1_to_2) and from_2_to_inf, one per bin.
    for (size_t i = 1; i < n; i++) {
        text += "\tfrom_";
        appendLong(text, b[i - 1]);
        text += "_to_";
        appendLong(text, b[i]);
        text += ')';
    }
    if (n > 0) {
        text += "\tfrom_";
        appendLong(text, b[n - 1]);
        text += "_to_inf";
    }
    text += '\n';
    for (size_t g = 0; g < sp.groups.size(); g++) {
        text += "sample_";
        text += partitions[p].groupNames[g];
        for (int64_t c : sp.groups[g].histogram.counts) {
            text += '\t';
            appendLong(text, c);
        }
        text += '\n';
    }
    fwrite(text.data(), 1, text.size(), t.file);
    closeTable(t);
}

namespace {
// A header of one cell per boundary: "\t" prefix boundary.
void appendBoundaryCells(std::string& out, const char* prefix, const std::vector<int32_t>& b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        out += '\t';
        out += prefix;
        appendLong(out, b[i]);
    }
    out += '\n';
}

// Rows of "at least r groups at or above each boundary": the counts of rank
// r-1 summed from each bin to the last. Labelled prefix r suffix.
void appendAtLeastRows(std::string& out, const std::vector<DepthHistogram>& ranks, const char* prefix,
                       const char* suffix) {
    std::vector<int64_t> suffixSums;
    for (size_t r = 0; r < ranks.size(); r++) {
        out += prefix;
        appendLong(out, (int64_t)(r + 1));
        out += suffix;
        const std::vector<int64_t>& c = ranks[r].counts;
        suffixSums.assign(c.size() + 1, 0);
        // Summed from the last bin down, with one extra cell of 0 to start from: counts of 4, 3
        // and 1 give 8, 4 and 1.
        for (size_t i = c.size(); i-- > 0;) suffixSums[i] = suffixSums[i + 1] + c[i];
        for (size_t i = 0; i < c.size(); i++) {
            out += '\t';
            appendLong(out, suffixSums[i]);
        }
        out += '\n';
    }
}
}  // namespace

// Writes one of two tables. The counts have a row per rank, saying at how many loci at least that
// many groups reach a boundary; the proportions have a row per group, saying which share of its
// loci does.
void CoverageMetrics::writeCumulativeCoverage(size_t p, bool proportions) {
    const CoverageStats::Partition& sp = totals.partitions[p];
    Table t;
    openTable(t, tableName(partitions[p], proportions ? "cumulative_coverage_proportions" : "cumulative_coverage_counts"));
    const std::vector<int32_t>& b = bins.boundaries;
    std::string text;
    if (!proportions) {
        appendBoundaryCells(text, "gte_", b, sp.ranks.empty() ? 0 : sp.ranks[0].counts.size());
        appendAtLeastRows(text, sp.ranks, "NSamples_", "");
    } else {
        appendBoundaryCells(text, "gte_", b, sp.groups.empty() ? 0 : sp.groups[0].histogram.counts.size());
        for (size_t g = 0; g < sp.groups.size(); g++) {
            const std::vector<int64_t>& c = sp.groups[g].histogram.counts;
            int64_t all = 0;
            for (int64_t v : c) all += v;
            text += partitions[p].groupNames[g];
            // Starts as the sum of all bins and loses each bin after that bin's cell is printed:
            // counts of 2, 1 and 1 give 1.00, 0.50 and 0.25.
            int64_t from = all;
            for (size_t i = 0; i < c.size(); i++) {
                text += '\t';
                append_fixed(text, (double)from / (double)all, 2);
                from -= c[i];
            }
            text += '\n';
        }
    }
    fwrite(text.data(), 1, text.size(), t.file);
    closeTable(t);
}

void CoverageMetrics::writeIntervalStatistics(size_t p) {
    const std::vector<DepthHistogram>& ranks = intervalRanks[p];
    // No interval with loci was ranked for this partition, so there is no first rank to take the
    // columns from and the table is not made.
    if (ranks.empty()) return;
    Table t;
    openTable(t, tableName(partitions[p], "interval_statistics"));
    std::string text;
    appendBoundaryCells(text, "depth>=", bins.boundaries, ranks[0].counts.size());
    appendAtLeastRows(text, ranks, "At_least_", "_samples");
    fwrite(text.data(), 1, text.size(), t.file);
    closeTable(t);
}

void CoverageMetrics::startGeneSummary() {
    // Tens of thousands of genes per partition: runs of genes of one
    // partition formatted by pool tasks while this thread writes the other
    // tables, then by this thread as well; written in order.
    geneText.reset(new GeneText);
    GeneText& w = *geneText;
    // The genes are cut into runs, rounded up so that the last may be shorter. A job's number is
    // the partition times the number of runs plus the run, and it is also the index of its text:
    // with 5 runs, job 7 is run 2 of partition 1.
    w.runs = (geneCounts.size() + GeneText::kGenes - 1) / GeneText::kGenes;
    w.texts.resize(partitions.size() * w.runs);
    // Partitions with an earlier one's groups write its text.
    for (size_t p = 0; p < partitions.size(); p++)
        for (size_t r = 0; r < w.runs && (size_t)layoutOf[p] == p; r++) w.jobs.push_back(p * w.runs + r);
    // The closing thread formats as well, so there is always one helper fewer than jobs at most: a
    // single job starts none, and three jobs start two even on a larger pool.
    const size_t helpers = context->pool ? std::min<size_t>(context->pool->threadCount(), w.jobs.size()) : 0;
    for (size_t h = 0; h + 1 < w.jobs.size() && h < helpers; h++)
        w.tasks.push_back(thread_coop::submit(context->pool, [this] { formatGenes(); }));
}

void CoverageMetrics::awaitGeneText() {
    if (!geneText) return;
    // A future whose result was already fetched must not be waited for, hence the test.
    for (std::future<void>& f : geneText->tasks)
        if (f.valid()) f.wait();
}

// Takes jobs from a shared counter until none is left, so the pool tasks and the closing thread
// can run it side by side. The counter gives each job to one thread, and only that thread writes
// the job's text; the gene counters are only read.
void CoverageMetrics::formatGenes() {
    GeneText& w = *geneText;
    const size_t runs = w.runs, kGenes = GeneText::kGenes;
    for (size_t j; (j = w.nextJob.fetch_add(1)) < w.jobs.size();) {
        const size_t p = w.jobs[j] / runs, r = w.jobs[j] % runs;
        std::string& text = w.texts[w.jobs[j]];
        const size_t end = std::min(geneCounts.size(), (r + 1) * kGenes);
        const size_t groups = partitions[p].groupNames.size();
        // Grown in steps, the text would be copied and its fresh
        // pages touched again each time.
        text.reserve((end - r * kGenes) * (64 + groups * (40 + 8 * thresholds.size())));
        // Every gene reports every group, met by an interval or not.
        for (size_t i = r * kGenes; i < end; i++) {
            const GeneCounts& gene = geneCounts[i];
            const int64_t* block = gene.words;
            const int64_t loci = block ? block[0] : 0, depth = block ? block[1] : 0;
            text += geneNames[i];
            text += '\t';
            appendLong(text, depth);
            text += '\t';
            // A depth of 0 is printed without dividing, which covers a gene that has no block and
            // so no loci.
            append_fixed(text, depth == 0 ? 0.0 : (double)depth / (double)loci + 1e-12, 2);
            for (size_t g = 0; g < groups; g++) {
                if (!block) {
                    appendCells(text, 0, 0, HistogramView{nullptr, 0, 0, &bins});
                    continue;
                }
                const int64_t* c = geneGroup(block, gene.capacity, geneGroupBase[p] + g);
                // The mean of a group is taken over the group's own locus count in c[1], not over
                // the gene's loci. The view points into the block, so the blocks must stay until
                // the formatting is done.
                appendCells(text, c[0], c[1], HistogramView{c + 3, (size_t)c[2], c[1], &bins});
            }
            text += '\n';
        }
    }
}

// Writes the gene tables from the texts that startGeneSummary set going. The files are opened
// first, then this thread helps with the formatting, and the runs are written in gene order once
// all the tasks are through.
void CoverageMetrics::writeGeneSummary() {
    std::vector<Table> files(partitions.size());
    try {
        for (size_t p = 0; p < partitions.size(); p++) {
            openTable(files[p], tableName(partitions[p], "gene_summary"));
            fputs("Gene\ttotal_coverage\taverage_coverage", files[p].file);
            writeGroupHeader(files[p].file, partitions[p]);
        }
        GeneText& w = *geneText;
        try {
            formatGenes();
        } catch (...) {
            // An exception from this thread's own share goes through waitAll, because the helpers
            // may still be reading the counters and writing into the texts.
            thread_coop::waitAll(w.tasks, std::current_exception());
        }
        thread_coop::waitAll(w.tasks);
        // Nothing reads the blocks from here on: freed beside the writes.
        geneCounts.clear();
        freeingParts.push_back(thread_coop::submit(
            context->pool, [chunks = std::move(geneChunks)]() mutable { chunks.clear(); }));
        for (size_t p = 0; p < partitions.size(); p++) {
            for (size_t r = 0; r < w.runs; r++) {
                // A partition with an earlier one's groups reads that one's texts; its own entries
                // are empty, as no job was made for them.
                const std::string& text = w.texts[(size_t)layoutOf[p] * w.runs + r];
                fwrite(text.data(), 1, text.size(), files[p].file);
            }
            closeTable(files[p]);
        }
    } catch (...) {
        // closeTable clears the pointer of a table it has closed, so only the tables still open
        // are closed here.
        for (Table& t : files)
            if (t.file) fclose(t.file);
        throw;
    }
}


static TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "Metrics");

// Estimates the memory the result holds: a flat 1024 bytes, the size of the line buffer and 8
// bytes for each histogram bin of groups and ranks. The figure does not follow later changes, so
// it has to be taken anew after the buffers or histograms have grown.
void CoverageMetrics::Result::countBytes() {
    bytes = 1024 + (int64_t)lines.size();
    for (const CoverageStats::Partition& p : stats.partitions) {
        for (const GroupDepth& g : p.groups) bytes += (int64_t)g.histogram.counts.size() * 8;
        for (const DepthHistogram& h : p.ranks) bytes += (int64_t)h.counts.size() * 8;
    }
}
