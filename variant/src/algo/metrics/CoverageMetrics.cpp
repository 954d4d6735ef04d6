#include "algo/metrics/CoverageMetrics.h"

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
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/MetricOutput.h"
#include "algo/OptionTable.h"
#include "base/ErrorFormat.h"
#include "base/FileReaper.h"
#include "base/PartialOutput.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"
#include "readdata/RefSeqTable.h"
#include "readdata/bam1.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: unknown option", "%s: missing output file", "%s: extra argument after output",
              "%s: Missing reference", "%s: Missing reference and bam input", "%s: Missing bam input",
              "%s: unknown partition %s", "%s: unsupported partition %s, readgroup cannot combine with the others",
              "%s: unknown histogram_scale %s", "%s: cannot open file %s, %s", "%s: Cannot open file %s, %s",
              "%s: Failed to write to file %s: %s\n", "Failed to close file %s: %s\n",
              "%s: Failed to read the reference at %s:%u-%u\n", "%s: failed to load %s");

namespace {

const uint32_t kFixedFlagBits = 0x320204;
// An engine's first per-locus line buffer; larger ones travel with their
// shard's lines and come back for reuse.
const size_t kFirstLineBuffer = 4u << 20;
// Lines of short shards gathered by the merger before one write.
const size_t kPendingBytes = 1u << 20;
// Line buffers of merged shards kept for the engines.
const size_t kSpareBuffers = 8;
// Merged results are all kept for reuse: the shards merged behind the
// workers reach tens of thousands, and a record freed by the merger but made
// by an engine goes back to that engine's heap under its lock.

const char* const kKeyWords[CoverageMetrics::kFields] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kTags[CoverageMetrics::kFields] = {"sm", "rg", "lb", "pl", "cn"};

// Counter slot of a read base: A C G T N D; other letters count as N.
struct BaseSlots {
    uint8_t slot[256];
    BaseSlots() {
        for (int i = 0; i < 256; i++) slot[i] = 4;
        const char* letters = "ACGTND";
        for (int s = 0; s < 6; s++) {
            slot[(uint8_t)letters[s]] = (uint8_t)s;
            slot[(uint8_t)(letters[s] + 32)] = (uint8_t)s;
        }
    }
};
const BaseSlots& baseSlots() {
    static const BaseSlots table;
    return table;
}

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
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int32_t)v;
}

inline char* putUnsigned(char* p, uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = tmp[--n];
    return p;
}
inline char* putSigned(char* p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        return putUnsigned(p, (uint64_t)(-(v + 1)) + 1);
    }
    return putUnsigned(p, (uint64_t)v);
}

// Decimal texts of 0..9999, four bytes each (padded), for depth cells: a
// copy and a length instead of a division per digit.
struct SmallNumbers {
    char text[10000][4];
    uint8_t length[10000];
    SmallNumbers() {
        for (int v = 0; v < 10000; v++) {
            char* end = putUnsigned(text[v], (uint64_t)v);
            length[v] = (uint8_t)(end - text[v]);
        }
    }
};
const SmallNumbers& smallNumbers() {
    static const SmallNumbers table;
    return table;
}
// Writes up to four bytes past the number for small values: callers leave
// room for the longest number.
inline char* putDepth(char* p, int64_t v, const SmallNumbers& t) {
    if ((uint64_t)v < 10000) {
        memcpy(p, t.text[v], 4);
        return p + t.length[v];
    }
    return putSigned(p, v);
}

// d[i] += 1 for each i < n whose quality q[i] lies in [lo, lo + span] or is
// 255 (no qualities recorded); lo and span are bytes.
inline void addPassing(int32_t* d, const uint8_t* q, size_t n, uint8_t lo, uint8_t span) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi8((char)lo), top = _mm_set1_epi8((char)span);
    const __m128i none = _mm_set1_epi8((char)0xff), one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(q + i));
        const __m128i shifted = _mm_sub_epi8(v, low);
        const __m128i in = _mm_cmpeq_epi8(_mm_max_epu8(shifted, top), top);
        const __m128i pass = _mm_and_si128(_mm_or_si128(in, _mm_cmpeq_epi8(v, none)), one);
        const __m128i lo16 = _mm_unpacklo_epi8(pass, zero), hi16 = _mm_unpackhi_epi8(pass, zero);
        __m128i* out = (__m128i*)(d + i);
        _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_unpacklo_epi16(lo16, zero)));
        _mm_storeu_si128(out + 1, _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_unpackhi_epi16(lo16, zero)));
        _mm_storeu_si128(out + 2, _mm_add_epi32(_mm_loadu_si128(out + 2), _mm_unpacklo_epi16(hi16, zero)));
        _mm_storeu_si128(out + 3, _mm_add_epi32(_mm_loadu_si128(out + 3), _mm_unpackhi_epi16(hi16, zero)));
    }
#endif
    for (; i < n; i++) d[i] += (uint8_t)(q[i] - lo) <= span || q[i] == 255;
}

// True when every quality q[i], i < n (n >= 16), lies in [lo, lo + span].
inline bool allPassing(const uint8_t* q, size_t n, uint8_t lo, uint8_t span) {
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi8((char)lo);
    __m128i top = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) top = _mm_max_epu8(top, _mm_sub_epi8(_mm_loadu_si128((const __m128i*)(q + i)), low));
    if (i < n) top = _mm_max_epu8(top, _mm_sub_epi8(_mm_loadu_si128((const __m128i*)(q + n - 16)), low));
    // Bytes above span make the maximum differ from span's.
    const __m128i limit = _mm_set1_epi8((char)span);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, limit), limit)) == 0xffff;
#else
    for (size_t i = 0; i < n; i++)
        if ((uint8_t)(q[i] - lo) > span) return false;
    return true;
#endif
}

// True when each of the n letters is A, C, G or T (upper case).
inline bool allBases(const char* s, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i a = _mm_set1_epi8('A'), c = _mm_set1_epi8('C'), g = _mm_set1_epi8('G'), t = _mm_set1_epi8('T');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(s + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, c)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, g), _mm_cmpeq_epi8(v, t)));
        if (_mm_movemask_epi8(hit) != 0xffff) return false;
    }
#endif
    for (; i < n; i++)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

// Writes all bytes; false with errno set on failure.
bool writeAll(int fd, const char* data, size_t length) {
    while (length) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The stage

std::string CoverageMetrics::partitionName(int32_t mask) {
    std::string name;
    for (int i = 0; i < kFields; i++) {
        if (!(mask & (1 << i))) continue;
        if (!name.empty()) name += '_';
        name += kKeyWords[i];
    }
    return name;
}

int CoverageMetrics::compareKeys(const ReadGroupKey& a, const ReadGroupKey& b, int32_t mask) {
    for (int i = 0; i < kFields; i++) {
        if (!(mask & (1 << i))) continue;
        if (a.field[i] != b.field[i]) return a.field[i] < b.field[i] ? -1 : 1;
    }
    return 0;
}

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

CoverageMetrics::CoverageMetrics(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    baseSlots();
    smallNumbers();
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
            geneTable.reset(new RefSeqTable);
            if (!geneTable->load(geneList))
                throw InvalidArgument(format_error("%s: failed to load %s", name.c_str(), optarg));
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

    if (thresholds.empty()) thresholds.push_back(15);
    if (masks.empty()) masks.push_back(kSample);
    std::sort(masks.begin(), masks.end());

    setupGroups(context->readCache->getHeader()->getReadGroups());
    intervalSummaries.resize(partitions.size());
    intervalRanks.resize(partitions.size());
    if (geneTable) {
        // Every gene reports every group, met by an interval or not.
        const std::vector<RefSeqGene*>& genes = geneTable->genesByIndex();
        geneCounters.resize(genes.size() + 1);
        geneCounters[0].name = "UNKNOWN";
        for (size_t i = 0; i < genes.size(); i++) geneCounters[i + 1].name = genes[i]->name;
        for (GeneCoverage& g : geneCounters) shapeStats(g.stats);
        geneLocks.reset(new std::mutex[kGeneLocks]);
    }

    // Opened without truncation: the driver checks outputs against inputs
    // only after every stage exists; init empties it.
    const bool existed = access(outputPath.c_str(), F_OK) == 0;
    outputFd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (outputFd < 0)
        throw InvalidArgument(
            format_error("%s: cannot open file %s, %s", name.c_str(), outputPath.c_str(), strerror(errno)));
    outputCreated = !existed;
    if (outputCreated) registerPartialOutput(outputPath);
}

CoverageMetrics::~CoverageMetrics() {
    finishCredits();
    waitForFileRemovals();
    if (outputFd >= 0) ::close(outputFd);
    for (Table& t : intervalSummaries)
        if (t.file) fclose(t.file);
}

void CoverageMetrics::shapeStats(CoverageStats& stats) const {
    stats.partitions.resize(partitions.size());
    for (size_t p = 0; p < partitions.size(); p++) {
        CoverageStats::Partition& sp = stats.partitions[p];
        sp.mask = partitions[p].mask;
        sp.groups.resize(partitions[p].groupNames.size());
        for (GroupDepth& g : sp.groups) g.histogram.bins = &bins;
    }
}

std::string CoverageMetrics::tableName(const Partition& p, const char* suffix) const {
    return outputPath + "." + p.name + "_" + suffix;
}

void CoverageMetrics::inputFiles(std::vector<std::string>& in) const {
    if (!geneList.empty()) in.push_back(geneList);
}

void CoverageMetrics::setupGroups(const std::vector<const ReadGroup*>& groups) {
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
        std::stable_sort(slots.begin(), slots.end(),
                         [&](int32_t a, int32_t b) { return compareKeys(keys[a], keys[b], mask) < 0; });
        std::vector<int32_t> representatives;
        for (int32_t s : slots) {
            if (representatives.empty() || compareKeys(keys[representatives.back()], keys[s], mask) != 0)
                representatives.push_back(s);
            p.groupOf[s] = (int32_t)representatives.size() - 1;
        }
        for (int32_t rep : representatives) {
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
    layoutOf.assign(partitions.size(), 0);
    leaderOnly.assign(partitions.size(), -1);
    for (size_t p = 0; p < partitions.size(); p++) {
        size_t q = 0;
        while (partitions[q].groupOf != partitions[p].groupOf) q++;
        layoutOf[p] = (int32_t)q;
        if (q == p) leaderOnly[p] = (int32_t)p;
    }
}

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
    if (!writeAll(outputFd, data, length))
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(errno)));
}

void CoverageMetrics::init() {
    Algo::init();
    if (outputFd < 0) return;
    struct stat st;
    const bool regular = fstat(outputFd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular)
        if (const int err = emptyOutputFile(outputFd, outputPath))
            throw RuntimeError(
                format_error("%s: cannot open file %s, %s", name.c_str(), outputPath.c_str(), strerror(err)));
    // Until close, a failed run removes the output.
    if (regular) {
        releasePartialOutput(outputPath);
        registerPartialOutput(outputPath);
    }
    if (omitBaseOutput) return;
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

void CoverageMetrics::merge(const Shard& shard, Algo::Result* result) {
    static TimerStats* timer = TimerStats::lookup("CoverageMetrics::merge");
    ScopedWallTimer t(timer);
    struct Recycle {
        CoverageMetrics* stage;
        Result* r;
        ~Recycle() { stage->recycle(r); }
    } recycleAfter{this, static_cast<Result*>(result)};
    Result* r = recycleAfter.r;
    if (!r->path.empty()) {
        flushPending();
        appendFile(r->path);
        // Freeing the file's blocks takes about as long as copying it.
        removeFileLater(r->path);
    }
    if (r->used) queueLines(r->lines.data(), r->used);
    if (r->lines.size() >= kFirstLineBuffer) {
        std::lock_guard<std::mutex> lock(spareMutex);
        if (spareBuffers.size() < kSpareBuffers) spareBuffers.push_back(std::move(r->lines));
    }
    // A shard without an interval (reads without coordinates) counts nothing.
    if (!shard.interval || !shard.contig) return;
    const Interval& iv = *shard.interval;
    const char* contig = iv.contig ? iv.contig : shard.contig;
    const bool same = current.set && current.contig == contig && current.start == iv.start && current.end == iv.end;
    if (r->interval.set && (!same || r->interval.counted)) {
        // A shard that is its whole interval came summed up by its engine.
        if (current.set) {
            totals.add(accumulator);
            finishInterval(current, accumulator);
            current.set = false;
            accumulator.clear();
        }
        if (!r->interval.counted) totals.add(r->stats);
        applyInterval(r->stats, r->interval);
        return;
    }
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
    int err = 0;
    // In the kernel where it can; by a buffer across file systems.
    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n;
        if (kernelCopy) {
            n = copy_file_range(in, nullptr, outputFd, nullptr, (size_t)1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                buffer.resize((size_t)1 << 20);
                continue;
            }
        } else {
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0 && !writeAll(outputFd, buffer.data(), (size_t)n)) n = -1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
    }
    ::close(in);
    if (err)
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(err)));
}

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

void CoverageMetrics::flushPending() {
    if (!pendingUsed) return;
    const size_t n = pendingUsed;
    pendingUsed = 0;
    writeOutput(pending.data(), n);
}

void CoverageMetrics::recycle(Result* r) {
    std::unique_ptr<Result> owned(r);
    r->path.clear();
    r->used = 0;
    r->interval.set = false;
    r->interval.counted = false;
    std::lock_guard<std::mutex> lock(spareMutex);
    spareResults.push_back(std::move(owned));
}

void CoverageMetrics::freeSpareResults() {
    // Tens of thousands of records of many small blocks, freed in parts on
    // the pool.
    std::vector<std::unique_ptr<Result>> spare;
    {
        std::lock_guard<std::mutex> lock(spareMutex);
        spare.swap(spareResults);
    }
    const size_t kPart = 4096;
    std::vector<std::future<void>> parts;
    for (size_t at = 0; at < spare.size(); at += kPart)
        parts.push_back(thread_coop::submit(context->pool, [&spare, at, kPart] {
            for (size_t i = at; i < std::min(spare.size(), at + kPart); i++) spare[i].reset();
        }));
    for (std::future<void>& f : parts) f.get();
}

CoverageMetrics::Result* CoverageMetrics::takeSpareResult() {
    {
        std::lock_guard<std::mutex> lock(spareMutex);
        if (!spareResults.empty()) {
            Result* r = spareResults.back().release();
            spareResults.pop_back();
            return r;
        }
    }
    return new Result;
}

void CoverageMetrics::close() {
    waitForFileRemovals();
    if (outputFd < 0) return;
    flushPending();
    freeSpareResults();
    {
        std::lock_guard<std::mutex> lock(engineTotalsMutex);
        totals.add(engineTotals);
        engineTotals.clear();
    }
    if (current.set) {
        totals.add(accumulator);
        finishInterval(current, accumulator);
        current.set = false;
        accumulator.clear();
    }
    // No gene is looked up from here on: the table's many small blocks are
    // freed beside the tables' writing.
    const bool genes = geneTable != nullptr;
    struct Release {
        std::thread thread;
        ~Release() {
            if (thread.joinable()) thread.join();
        }
    } release;
    if (geneTable) release.thread = std::thread([table = std::move(geneTable)]() mutable { table.reset(); });
    // A run that counted no locus has no groups to report.
    const bool counted = totals.loci > 0;
    totals.pad();
    if (!omitSampleStat && counted) {
        for (size_t p = 0; p < partitions.size(); p++) writeSampleSummary(p);
        for (size_t p = 0; p < partitions.size(); p++) writeStatistics(p);
    }
    if (!omitLocusStat && counted) {
        for (size_t p = 0; p < partitions.size(); p++) writeCumulativeCoverage(p, false);
        for (size_t p = 0; p < partitions.size(); p++) writeCumulativeCoverage(p, true);
    }
    for (Table& t : intervalSummaries) closeTable(t);
    if (!omitIntervalStat)
        for (size_t p = 0; p < partitions.size(); p++) writeIntervalStatistics(p);
    finishCredits();
    if (genes) writeGeneSummary();
    const int fd = outputFd;
    outputFd = -1;
    if (::close(fd) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s\n", outputPath.c_str(), strerror(errno)));
    releasePartialOutput(outputPath);
}

// ---------------------------------------------------------------------------
// Interval accounting and the summary tables

void CoverageMetrics::openTable(Table& t, const std::string& path) {
    t.path = path;
    t.file = fopen(path.c_str(), "w");
    if (!t.file)
        throw InvalidArgument(format_error("%s: cannot open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
    // Until the table is complete, a failed run removes it.
    struct stat st;
    if (fstat(fileno(t.file), &st) == 0 && S_ISREG(st.st_mode)) registerPartialOutput(path);
}

void CoverageMetrics::closeTable(Table& t) {
    if (!t.file) return;
    FILE* f = t.file;
    t.file = nullptr;
    int err = fflush(f) != 0 || ferror(f) ? (errno ? errno : EIO) : 0;
    if (fclose(f) != 0 && !err) err = errno;
    if (err) throw RuntimeError(format_error("Failed to close file %s: %s\n", t.path.c_str(), strerror(err)));
    releasePartialOutput(t.path);
}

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
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void CoverageMetrics::appendGroupCells(std::string& out, const CoverageStats::Partition& sp, int64_t loci,
                                       bool perGroupValues) const {
    for (const GroupDepth& g : sp.groups) {
        const int64_t count = perGroupValues ? g.histogram.n : loci;
        const double mean = g.sum == 0 ? 0.0 : (double)g.sum / (double)count + 1e-12;
        out += '\t';
        appendLong(out, g.sum);
        out += '\t';
        append_fixed(out, mean, 2);
        g.histogram.appendQuartiles(out);
        for (int32_t t : thresholds) {
            out += '\t';
            append_fixed(out, g.histogram.percentAtLeast(t), 1);
        }
    }
    out += '\n';
}

namespace {

// CoverageStats::add without ranks, partition p taking the groups of from's
// partition source[p] (one with the same groups), its mask only where
// source[p] is -1.
void addGroups(CoverageStats& to, const CoverageStats& from, const std::vector<int32_t>& source) {
    to.loci += from.loci;
    to.depth += from.depth;
    if (to.partitions.size() < from.partitions.size()) to.partitions.resize(from.partitions.size());
    for (size_t p = 0; p < from.partitions.size(); p++) {
        CoverageStats::Partition& t = to.partitions[p];
        t.mask = from.partitions[p].mask;
        const int32_t s = p < source.size() ? source[p] : (int32_t)p;
        if (s < 0) continue;
        const CoverageStats::Partition& f = from.partitions[(size_t)s];
        if (t.groups.size() < f.groups.size()) t.groups.resize(f.groups.size());
        for (size_t g = 0; g < f.groups.size(); g++) {
            t.groups[g].histogram.addHistogram(f.groups[g].histogram);
            t.groups[g].sum += f.groups[g].sum;
        }
    }
}

}  // namespace

void CoverageMetrics::summarizeInterval(const char* contig, Locus start, Locus end, const CoverageStats& stats,
                                        IntervalParts& out) const {
    // A recycled record keeps its buffers.
    out.set = true;
    out.geneSlots.clear();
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
            std::sort(medians.begin(), medians.end(), std::greater<int32_t>());
            if (omitIntervalStat) continue;
            std::string& line = out.lines[p];
            line.reserve(64 + sp.groups.size() * (40 + 8 * thresholds.size()));
            line = contig;
            line += ':';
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
    if (!geneTable) return;
    static thread_local std::vector<RefSeqGene*> genes;
    geneTable->findGenes(contig, (int32_t)start, (int32_t)end, genes, overlappingTranscriptCountMultiple);
    // The whole interval is credited, whatever part of it a gene covers.
    for (RefSeqGene* g : genes) out.geneSlots.push_back(g->index + 1);
    if (genes.empty()) out.geneSlots.push_back(0);
}

void CoverageMetrics::applyInterval(const CoverageStats& stats, const IntervalParts& parts) {
    for (size_t p = 0; p < parts.medians.size(); p++) {
        std::vector<DepthHistogram>& ranks = intervalRanks[p];
        if (ranks.empty()) {
            ranks.resize(stats.partitions[p].groups.size());
            for (DepthHistogram& h : ranks) h.start(bins);
        }
        const size_t q = (size_t)layoutOf[p];
        const std::vector<int32_t>& medians = parts.medians[q];
        for (size_t r = 0; r < medians.size() && r < ranks.size(); r++) ranks[r].add(medians[r]);
        if (p >= parts.lines.size()) continue;
        Table& t = intervalSummaries[p];
        if (!t.file) {
            openTable(t, tableName(partitions[p], "interval_summary"));
            // A line per interval, hundreds of thousands: written in large
            // pieces, not a system call per few dozen lines.
            const size_t kTableBuffer = (size_t)1 << 20;
            t.buffer.reset(new char[kTableBuffer]);
            setvbuf(t.file, t.buffer.get(), _IOFBF, kTableBuffer);
            fputs("Target\ttotal_coverage\taverage_coverage", t.file);
            writeGroupHeader(t.file, partitions[p]);
        }
        fwrite(parts.lines[q].data(), 1, parts.lines[q].size(), t.file);
    }
    creditGenes(stats, parts.geneSlots);
}

namespace {
const size_t kCreditBatch = 256;
const size_t kCreditBatchesQueued = 64;
}  // namespace

void CoverageMetrics::creditGenes(const CoverageStats& stats, const std::vector<int32_t>& slots) {
    if (slots.empty()) return;
    if (!context->pool || context->pool->threadCount() <= 1) {
        for (int32_t g : slots) geneCounters[g].stats.add(stats, false);
        return;
    }
    if (!creditThread.joinable()) creditThread = std::thread([this] { creditLoop(); });
    if (filling.size() < kCreditBatch) filling.resize(kCreditBatch);
    GeneCredit& c = filling[filled++];
    c.stats.loci = stats.loci;
    c.stats.depth = stats.depth;
    c.stats.partitions.resize(stats.partitions.size());
    for (size_t p = 0; p < stats.partitions.size(); p++) {
        // Groups only: genes report no ranks.
        c.stats.partitions[p].mask = stats.partitions[p].mask;
        c.stats.partitions[p].groups = stats.partitions[p].groups;
    }
    c.slots = slots;
    if (filled < kCreditBatch) return;
    std::unique_lock<std::mutex> lock(creditMutex);
    creditRoom.wait(lock, [this] { return creditQueue.size() < kCreditBatchesQueued; });
    creditQueue.push_back(std::move(filling));
    filling = CreditBatch();
    if (!spareCredits.empty()) {
        filling = std::move(spareCredits.back());
        spareCredits.pop_back();
    }
    filled = 0;
    lock.unlock();
    creditReady.notify_one();
}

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
                std::lock_guard<std::mutex> geneLocked(geneLock(g));
                geneCounters[g].stats.add(c.stats, false);
            }
            c.slots.clear();
        }
        lock.lock();
        spareCredits.push_back(std::move(batch));
    }
}

void CoverageMetrics::addGeneSums(const std::vector<CoverageStats>& genes) {
    for (size_t g = 0; g < genes.size(); g++) {
        if (genes[g].partitions.empty()) continue;
        std::lock_guard<std::mutex> lock(geneLock((int32_t)g));
        addGroups(geneCounters[g].stats, genes[g], layoutOf);
    }
}

void CoverageMetrics::finishCredits() {
    if (!creditThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(creditMutex);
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
    summarizeInterval(interval.contig.c_str(), interval.start, interval.end, stats, finishedParts);
    applyInterval(stats, finishedParts);
}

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
    fputs("Source_of_reads", t.file);
    for (size_t i = 1; i < n; i++) fprintf(t.file, "\tfrom_%d_to_%d)", b[i - 1], b[i]);
    if (n > 0) fprintf(t.file, "\tfrom_%d_to_inf", b[n - 1]);
    fputc('\n', t.file);
    for (size_t g = 0; g < sp.groups.size(); g++) {
        fprintf(t.file, "sample_%s", partitions[p].groupNames[g].c_str());
        for (int64_t c : sp.groups[g].histogram.counts) fprintf(t.file, "\t%ld", (long)c);
        fputc('\n', t.file);
    }
    closeTable(t);
}

namespace {
// Rows of "at least r groups at or above each boundary": the counts of rank
// r-1 summed from each bin to the last.
void writeAtLeastRows(FILE* f, const std::vector<DepthHistogram>& ranks, const char* label) {
    for (size_t r = 0; r < ranks.size(); r++) {
        fprintf(f, label, (unsigned long)(r + 1));
        const std::vector<int64_t>& c = ranks[r].counts;
        std::vector<int64_t> suffix(c.size() + 1, 0);
        for (size_t i = c.size(); i-- > 0;) suffix[i] = suffix[i + 1] + c[i];
        for (size_t i = 0; i < c.size(); i++) fprintf(f, "\t%ld", (long)suffix[i]);
        fputc('\n', f);
    }
}
}  // namespace

void CoverageMetrics::writeCumulativeCoverage(size_t p, bool proportions) {
    const CoverageStats::Partition& sp = totals.partitions[p];
    Table t;
    openTable(t, tableName(partitions[p], proportions ? "cumulative_coverage_proportions" : "cumulative_coverage_counts"));
    const std::vector<int32_t>& b = bins.boundaries;
    if (!proportions) {
        const size_t n = sp.ranks.empty() ? 0 : sp.ranks[0].counts.size();
        for (size_t i = 0; i < n; i++) fprintf(t.file, "\tgte_%d", b[i]);
        fputc('\n', t.file);
        writeAtLeastRows(t.file, sp.ranks, "NSamples_%lu");
    } else {
        const size_t n = sp.groups.empty() ? 0 : sp.groups[0].histogram.counts.size();
        for (size_t i = 0; i < n; i++) fprintf(t.file, "\tgte_%d", b[i]);
        fputc('\n', t.file);
        for (size_t g = 0; g < sp.groups.size(); g++) {
            const std::vector<int64_t>& c = sp.groups[g].histogram.counts;
            int64_t all = 0;
            for (int64_t v : c) all += v;
            fputs(partitions[p].groupNames[g].c_str(), t.file);
            int64_t from = all;
            for (size_t i = 0; i < c.size(); i++) {
                fprintf(t.file, "\t%.2f", (double)from / (double)all);
                from -= c[i];
            }
            fputc('\n', t.file);
        }
    }
    closeTable(t);
}

void CoverageMetrics::writeIntervalStatistics(size_t p) {
    const std::vector<DepthHistogram>& ranks = intervalRanks[p];
    if (ranks.empty()) return;
    Table t;
    openTable(t, tableName(partitions[p], "interval_statistics"));
    const size_t n = ranks[0].counts.size();
    for (size_t i = 0; i < n; i++) fprintf(t.file, "\tdepth>=%d", bins.boundaries[i]);
    fputc('\n', t.file);
    writeAtLeastRows(t.file, ranks, "At_least_%lu_samples");
    closeTable(t);
}

void CoverageMetrics::writeGeneSummary() {
    std::vector<Table> files(partitions.size());
    try {
        for (size_t p = 0; p < partitions.size(); p++) {
            openTable(files[p], tableName(partitions[p], "gene_summary"));
            fputs("Gene\ttotal_coverage\taverage_coverage", files[p].file);
            writeGroupHeader(files[p].file, partitions[p]);
        }
        // Tens of thousands of genes per partition: runs of genes of one
        // partition per pool task, written in order.
        const size_t kGenesPerTask = 2048;
        const size_t runs = (geneCounters.size() + kGenesPerTask - 1) / kGenesPerTask;
        std::vector<std::string> texts(partitions.size() * runs);
        std::vector<std::future<void>> tasks;
        // Partitions with an earlier one's groups write its text.
        for (size_t p = 0; p < partitions.size(); p++)
            for (size_t r = 0; r < runs && (size_t)layoutOf[p] == p; r++)
                tasks.push_back(thread_coop::submit(context->pool, [this, p, r, runs, kGenesPerTask, &texts]() {
                    std::string& text = texts[p * runs + r];
                    const size_t end = std::min(geneCounters.size(), (r + 1) * kGenesPerTask);
                    for (size_t i = r * kGenesPerTask; i < end; i++) {
                        const GeneCoverage& gene = geneCounters[i];
                        const CoverageStats& s = gene.stats;
                        if (p >= s.partitions.size()) continue;
                        text += gene.name;
                        text += '\t';
                        appendLong(text, s.depth);
                        text += '\t';
                        append_fixed(text, s.depth == 0 ? 0.0 : (double)s.depth / (double)s.loci + 1e-12, 2);
                        appendGroupCells(text, s.partitions[p], s.loci, true);
                    }
                }));
        std::exception_ptr failed;
        for (std::future<void>& t : tasks) {
            try {
                t.get();
            } catch (...) {
                if (!failed) failed = std::current_exception();
            }
        }
        if (failed) std::rethrow_exception(failed);
        for (size_t p = 0; p < partitions.size(); p++) {
            for (size_t r = 0; r < runs; r++) {
                const std::string& text = texts[(size_t)layoutOf[p] * runs + r];
                fwrite(text.data(), 1, text.size(), files[p].file);
            }
            closeTable(files[p]);
        }
    } catch (...) {
        for (Table& t : files)
            if (t.file) fclose(t.file);
        throw;
    }
}

// ---------------------------------------------------------------------------
// The engine

namespace {

// Counters of one locus of one read group: the depth, then A C G T N D.
struct DepthCell {
    int32_t c[7];
};

}  // namespace

class CoverageMetrics::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CoverageMetrics* owner);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    bool window(const Read* r, Locus begin, Locus end, Read::AlignIter& it) const;
    bool mapqPasses(const Read* r) const { return r->mapq >= stage->minMapQual && r->mapq <= stage->maxMapQual; }
    bool qualPasses(uint8_t q) const { return qualOk[q]; }
    DepthCell* cellsOf(const Read* r) { return cells[slotOf(r)].data(); }
    int32_t* depthsOf(const Read* r) { return depths[slotOf(r)].data(); }
    int32_t depthAt(size_t slot, size_t i) const { return dense ? depths[slot][i] : cells[slot][i].c[0]; }
    int32_t slotOf(const Read* r) {
        if (r->rg && r->rg->index >= 0 && r->rg->index < stage->unknownSlot()) return r->rg->index;
        unknownSeen = true;
        return stage->unknownSlot();
    }
    void countSegment(const Read* r, const Read::AlignIter& it, Locus from, Locus to);
    void countReads(std::list<Read*>& list, Locus begin, Locus end);
    void countMatePairs(std::list<Read*>& list, Locus begin, Locus end);
    void countMateOverlap(const Read* a, const Read::AlignIter& ia, const Read* b, const Read::AlignIter& ib,
                          Locus from, Locus to);
    void tallyLoci(Locus begin, Locus end);
    // The same for dense depths without base counts, column by column.
    void tallyColumns(Locus begin, Locus end, size_t nslots);
    void writeLocus(Locus x, int64_t total);
    // The line's "contig:position"; the rest from groupCells.
    char* putLocus(char* p, Locus x);
    char* putCells(char* p, int64_t total);
    // Lines of a column-form step.
    // Lines of a column-form step: counted loci at (null: every locus),
    // totals and the group columns in partition order.
    template <typename Total>
    void writeColumnLines(Locus begin, const uint32_t* at, size_t m, const Total* totals, const int32_t* const* cols,
                          size_t ncols);
    // Each partition of one group holds the slot's depth.
    bool oneSlotPerGroup(size_t nslots) const;
    // Rank histograms for every partition, once.
    void shapeRanks();
    std::vector<const int32_t*> columnData;
    void flush();

    CoverageMetrics* stage;
    const uint8_t* slots;
    bool qualOk[256];
    // The passing qualities below 255 as one range, when they form one.
    int32_t qualLow = 0, qualSpan = -1;
    Locus stepBegin = 0;
    std::vector<char> reference;
    Locus refBegin = 0;
    std::vector<std::vector<DepthCell>> cells;           // per read-group slot, per locus of the step
    // Without base counts only depths are kept, densely (a seventh of the
    // memory to clear and count into).
    bool dense = false;
    std::vector<std::vector<int32_t>> depths;            // per read-group slot, per locus of the step
    // Changes of depth from runs of counted bases, per slot, per locus of
    // the step and one past it; added into depths before the tally.
    std::vector<std::vector<int32_t>> changes;
    std::vector<char> changed;  // per slot: a run was counted
    void addChanges();
    std::vector<std::vector<DepthCell>> groupCells;      // per partition, per group, of one locus
    // A partition's average depth as text, by total depth: each text is
    // formatted once; slots of 16 bytes copy without a call.
    struct ShortText {
        char text[15];
        uint8_t length;
    };
    static constexpr int64_t kAverageTexts = 4096;
    std::vector<std::vector<ShortText>> averageTexts;  // per partition, by total depth
    // The text of a total below kAverageTexts, formatted on first use.
    const ShortText& averageText(size_t partition, int64_t total);
    std::vector<const ShortText*> averageTables;
    std::vector<size_t> groupCounts;
    // Where every partition has one group holding the whole depth, a line
    // past its position depends on the total depth alone: kept by total.
    static constexpr int64_t kTails = 1024;
    struct Tail {
        char text[48];
        uint8_t length;
    };
    std::vector<Tail> tails;
    bool tailsApply = false;
    const SmallNumbers* numbers;
    std::vector<int64_t> sorted;
    // Column form of a step: the counted loci (step offsets), their total
    // depths, and per partition and group then per rank their depths.
    std::vector<uint32_t> counted;
    std::vector<int64_t> totals;
    std::vector<char> filled;  // per group of a partition
    std::vector<std::vector<int32_t>> columns;
    std::list<Read*> reads, single, pairs, spare;
    std::string tempPath;
    int fd = -1;
    std::vector<char> buffer;  // per-locus lines not yet written
    size_t used = 0;
    bool writing = false;       // per-locus lines wanted
    // A shard's lines stay in memory, the buffer growing up to kMaxBuffer
    // (a shard of a megabase with a few groups), then go to a file.
    static constexpr size_t kFirstBuffer = kFirstLineBuffer;
    static constexpr size_t kMaxBuffer = 64u << 20;
    // Grows the buffer towards need; false when it may not grow enough.
    bool grow(size_t need);
    size_t lineBound = 0;       // longest line the step can write
    size_t contigLength = 0;
    // The last locus written and its 1-based position as text.
    Locus lastLocus = 0;
    char position[24];
    size_t positionLength = 0;
    // The contig's name and ':', padded for fixed-size copies.
    static constexpr size_t kPrefixBytes = 48;
    char prefix[kPrefixBytes];
    bool unknownSeen = false;   // a read without read group in the step
    CoverageStats stats;
    // Whole-interval shards summed here (see IntervalParts::counted).
    bool summed = false;
    CoverageStats runTotals;
    std::vector<CoverageStats> geneTotals;
};

CoverageMetrics::Engine::Engine(const AlgoContext& ctx, CoverageMetrics* owner)
    : Algo::Engine(ctx, owner), stage(owner), slots(baseSlots().slot), numbers(&smallNumbers()) {
    // A read without qualities (255) has its bases counted.
    for (int q = 0; q < 256; q++) qualOk[q] = q == 255 || (q >= owner->minBaseQual && q <= owner->maxBaseQual);
    const int32_t low = std::max(owner->minBaseQual, 0), high = std::min(owner->maxBaseQual, 254);
    if (low <= high) {
        qualLow = low;
        qualSpan = high - low;
    }
    averageTexts.resize(owner->partitions.size());
    groupCells.resize(owner->partitions.size());
    for (size_t p = 0; p < owner->partitions.size(); p++)
        groupCells[p].resize(owner->partitions[p].groupNames.size());
    // One group per partition, and the longest tail fits its slot.
    tailsApply = !owner->printBaseCounts && owner->partitions.size() <= 3;
    for (const Partition& p : owner->partitions) tailsApply = tailsApply && p.groupNames.size() == 1;
    if (tailsApply) tails.resize(kTails);
    memset(position, 0, sizeof position);
    dense = !owner->printBaseCounts;
    if (dense) {
        depths.resize(owner->keys.size());
        changes.resize(owner->keys.size());
        changed.assign(owner->keys.size(), 0);
    }
    else
        cells.resize(owner->keys.size());
}

CoverageMetrics::Engine::~Engine() {
    // On the engine's thread, as the others end: the sums and their
    // records' freeing stay off the close.
    if (summed) {
        if (!geneTotals.empty()) stage->addGeneSums(geneTotals);
        std::lock_guard<std::mutex> lock(stage->engineTotalsMutex);
        stage->engineTotals.add(runTotals);
    }
    if (fd >= 0) ::close(fd);
    if (ReadCache* cache = context->readCache) {
        cache->giveBack(reads);
    }
}

void CoverageMetrics::Engine::init() {
    Algo::Engine::init();
    // A record that came back from the merger keeps its shape and buffers.
    if (stats.partitions.size() == stage->partitions.size())
        stats.reset();
    else
        stage->shapeStats(stats);
    tempPath.clear();
    used = 0;
    writing = !stage->omitBaseOutput;
    if (writing && buffer.size() < kFirstBuffer) {
        std::lock_guard<std::mutex> lock(stage->spareMutex);
        if (!stage->spareBuffers.empty()) {
            buffer.swap(stage->spareBuffers.back());
            stage->spareBuffers.pop_back();
        }
    }
    if (writing && buffer.size() < kFirstBuffer) buffer.resize(kFirstBuffer);
}

bool CoverageMetrics::Engine::grow(size_t need) {
    if (buffer.size() >= kMaxBuffer) return false;
    buffer.resize(std::min(kMaxBuffer, std::max(2 * buffer.size(), need)));
    return buffer.size() >= need;
}

void CoverageMetrics::Engine::flush() {
    if (used == 0 || !writing) return;
    // Lines past the largest buffer go to a temporary file, so that only
    // very long shards cost a file.
    if (fd < 0) {
        tempPath = tempfile(stage->outputPath, 0);
        fd = ::open(tempPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            throw RuntimeError(
                format_error("%s: Cannot open file %s, %s", stage->name.c_str(), tempPath.c_str(), strerror(errno)));
    }
    if (!writeAll(fd, buffer.data(), used))
        throw RuntimeError(
            format_error("%s: Failed to write to file %s: %s\n", stage->name.c_str(), tempPath.c_str(), strerror(errno)));
    used = 0;
}

Algo::Result* CoverageMetrics::Engine::done() {
    std::unique_ptr<Result> r(stage->takeSpareResult());
    if (writing && fd < 0) {
        // A buffer half full or more goes with its lines (the merger hands
        // it back); the lines of a short shard are copied.
        if (used >= kFirstBuffer / 2) {
            r->lines.swap(buffer);
        } else {
            r->lines.assign(buffer.data(), buffer.data() + used);
        }
        r->used = used;
        used = 0;
    } else if (fd >= 0) {
        flush();
        const int f = fd;
        fd = -1;
        if (::close(f) != 0)
            throw RuntimeError(format_error("Failed to close file %s: %s\n", tempPath.c_str(), strerror(errno)));
        r->path = tempPath;
    }
    // A partition of one group ranks its depths as the group counts them.
    if (!stage->omitLocusStat)
        for (CoverageStats::Partition& sp : stats.partitions)
            if (sp.groups.size() == 1 && sp.ranks.size() == 1) {
                sp.ranks[0].counts = sp.groups[0].histogram.counts;
                sp.ranks[0].n = sp.groups[0].histogram.n;
            }
    // The engine takes the spare's record for its next shard.
    std::swap(r->stats, stats);
    // With one worker the merger is a thread of its own and takes the
    // interval work; with more it would hold the workers up.
    const Shard& shard = context->shard;
    const bool workers = context->pool && context->pool->threadCount() > 1;
    if (workers && shard.interval && shard.contig && shard.start == shard.interval->start &&
        shard.end == shard.interval->end) {
        stage->summarizeInterval(shard.interval->contig ? shard.interval->contig : shard.contig, shard.start,
                                 shard.end, r->stats, r->interval);
        // Sums: added here, on the engine's thread, so that the merger
        // does not hold the workers up with them.
        runTotals.add(r->stats);
        if (!r->interval.geneSlots.empty()) {
            if (geneTotals.empty()) geneTotals.resize(stage->geneCounters.size());
            for (int32_t g : r->interval.geneSlots) addGroups(geneTotals[g], r->stats, stage->leaderOnly);
            r->interval.geneSlots.clear();
        }
        r->interval.counted = true;
        summed = true;
        // The merger credits the genes: neighbouring intervals meet the same
        // genes, which engines on other threads would contend for.
    }
    r->countBytes();
    return r.release();
}

bool CoverageMetrics::Engine::window(const Read* r, Locus begin, Locus end, Read::AlignIter& it) const {
    Locus wb = begin, we = end;
    // Short opposite-strand templates: the part past the mate's end is
    // adaptor, not sample.
    r->clipToAdaptor(wb, we);
    if (wb >= we) return false;
    r->initAlignIter(it, wb, we, Read::SNP | Read::DEL);
    it.wbeg = wb;
    it.wend = we;
    return true;
}

void CoverageMetrics::Engine::countSegment(const Read* r, const Read::AlignIter& it, Locus from, Locus to) {
    if (!mapqPasses(r) || from >= to) return;
    if (dense) {
        const int32_t slot = slotOf(r);
        int32_t* d = depths[slot].data() - stepBegin;
        // A run of counted bases is two changes of depth, summed at the
        // step's end.
        auto addRun = [&]() {
            int32_t* c = changes[slot].data() - stepBegin;
            c[from]++;
            c[to]--;
            changed[slot] = 1;
        };
        if (it.type == Read::DEL) {
            if (stage->ignoreDelSites || !stage->includeDel) return;
            addRun();
            return;
        }
        const uint8_t* q = r->getQuals();
        if (!q) {
            addRun();
            return;
        }
        // No base look-up, no branch per base.
        const int64_t shift = (int64_t)it.qbeg - (int64_t)it.rbeg;
        if (qualSpan >= 0) {
            const uint8_t* qs = q + ((int64_t)from + shift);
            if (to - from >= 16 && allPassing(qs, to - from, (uint8_t)qualLow, (uint8_t)qualSpan))
                addRun();
            else
                addPassing(d + from, qs, to - from, (uint8_t)qualLow, (uint8_t)qualSpan);
            return;
        }
        for (Locus x = from; x < to; x++) d[x] += qualOk[q[(int64_t)x + shift]];
        return;
    }
    DepthCell* c = cellsOf(r) - stepBegin;
    if (it.type == Read::DEL) {
        if (stage->ignoreDelSites) return;
        const int add = stage->includeDel ? 1 : 0;
        for (Locus x = from; x < to; x++) {
            c[x].c[6]++;
            c[x].c[0] += add;
        }
        return;
    }
    const uint8_t* q = r->getQuals();
    const int64_t shift = (int64_t)it.qbeg - (int64_t)it.rbeg;
    // Letters only here: decoding them costs as much as the counting.
    const char* b = r->getBases();
    for (Locus x = from; x < to; x++) {
        const int64_t off = (int64_t)x + shift;
        if (q && !qualPasses(q[off])) continue;
        c[x].c[1 + slots[(uint8_t)b[off]]]++;
        c[x].c[0]++;
    }
}

void CoverageMetrics::Engine::countReads(std::list<Read*>& list, Locus begin, Locus end) {
    Read::AlignIter it;
    for (const Read* r : list) {
        if (!mapqPasses(r)) continue;
        if (!window(r, begin, end, it)) continue;
        while (r->nextAlignIter(it)) countSegment(r, it, it.rbeg, it.rend);
    }
}

void CoverageMetrics::Engine::countMateOverlap(const Read* a, const Read::AlignIter& ia, const Read* b,
                                               const Read::AlignIter& ib, Locus from, Locus to) {
    const bool passA = mapqPasses(a), passB = mapqPasses(b);
    if (!passA && !passB) return;
    const char* ba = a->getBases();
    const char* bb = b->getBases();
    const uint8_t* qa = a->getQuals();
    const uint8_t* qb = b->getQuals();
    const int64_t sa = (int64_t)ia.qbeg - (int64_t)ia.rbeg, sb = (int64_t)ib.qbeg - (int64_t)ib.rbeg;
    if (dense) {
        int32_t* da = depthsOf(a) - stepBegin;
        int32_t* db = depthsOf(b) - stepBegin;
        for (Locus x = from; x < to; x++) {
            const int64_t oa = (int64_t)x + sa, ob = (int64_t)x + sb;
            if (ba[oa] != bb[ob]) continue;
            if (passA && (!qa || qualPasses(qa[oa])))
                da[x]++;
            else if (passB && (!qb || qualPasses(qb[ob])))
                db[x]++;
        }
        return;
    }
    DepthCell* ca = cellsOf(a) - stepBegin;
    DepthCell* cb = cellsOf(b) - stepBegin;
    for (Locus x = from; x < to; x++) {
        const int64_t oa = (int64_t)x + sa, ob = (int64_t)x + sb;
        if (ba[oa] != bb[ob]) continue;
        const int slot = 1 + slots[(uint8_t)ba[oa]];
        if (passA && (!qa || qualPasses(qa[oa]))) {
            ca[x].c[slot]++;
            ca[x].c[0]++;
        } else if (passB && (!qb || qualPasses(qb[ob]))) {
            cb[x].c[slot]++;
            cb[x].c[0]++;
        }
    }
}

void CoverageMetrics::Engine::countMatePairs(std::list<Read*>& list, Locus begin, Locus end) {
    Read::AlignIter ia, ib;
    for (auto it = list.begin(); it != list.end();) {
        const Read* a = *it++;
        if (it == list.end()) break;
        const Read* b = *it++;
        bool ha = window(a, begin, end, ia) && a->nextAlignIter(ia);
        bool hb = window(b, begin, end, ib) && b->nextAlignIter(ib);
        while (ha || hb) {
            if (ha && (ia.type == Read::DEL || !hb)) {
                countSegment(a, ia, ia.rbeg, ia.rend);
                ha = a->nextAlignIter(ia);
                continue;
            }
            if (ib.type == Read::DEL || !ha) {
                countSegment(b, ib, ib.rbeg, ib.rend);
                hb = b->nextAlignIter(ib);
                continue;
            }
            const Locus s1 = ia.rbeg, e1 = ia.rend, s2 = ib.rbeg, e2 = ib.rend;
            if (e1 <= s2) {
                countSegment(a, ia, s1, e1);
                ha = a->nextAlignIter(ia);
                continue;
            }
            if (e2 <= s1) {
                countSegment(b, ib, s2, e2);
                hb = b->nextAlignIter(ib);
                continue;
            }
            const Locus from = std::max(s1, s2), to = std::min(e1, e2);
            if (s1 < from) countSegment(a, ia, s1, from);
            if (s2 < from) countSegment(b, ib, s2, from);
            if (stage->countType == 1 || a->pos == b->pos)
                countSegment(a, ia, from, to);
            else
                countMateOverlap(a, ia, b, ib, from, to);
            ia.qbeg += (int)(to - ia.rbeg);
            ia.rbeg = to;
            ib.qbeg += (int)(to - ib.rbeg);
            ib.rbeg = to;
            if (ia.rend == to) ha = a->nextAlignIter(ia);
            if (ib.rend == to) hb = b->nextAlignIter(ib);
        }
    }
}

void CoverageMetrics::Engine::exec(Locus begin, Locus end) {
    const size_t n = end > begin ? end - begin : 0;
    for (std::vector<DepthCell>& v : cells) v.assign(n, DepthCell{});
    // Zeroed by memset: assign fills element by element.
    for (std::vector<int32_t>& v : depths) {
        v.resize(n);
        memset(v.data(), 0, n * sizeof(int32_t));
    }
    // Changes stay zero between steps (addChanges clears what it used).
    for (std::vector<int32_t>& v : changes)
        if (v.size() < n + 1) v.resize(n + 1);
    std::fill(changed.begin(), changed.end(), 0);
    unknownSeen = false;
    start = end;
    if (n == 0) return;
    stepBegin = begin;

    {
        static TimerStats* timer = TimerStats::lookup("fetch_ref");
        ScopedWallTimer t(timer);
        const Locus length = context->contig ? context->contig->length : end + 200;
        refBegin = begin > 200 ? begin - 200 : 0;
        const Locus refEnd = std::min<Locus>(end + 200, length);
        if (refEnd <= refBegin) return;
        reference.resize(refEnd - refBegin);
        const int got = context->reference->fetch(context->shard.contig, refBegin, refEnd, reference.data());
        if (got < 0)
            throw RuntimeError(format_error("%s: Failed to read the reference at %s:%u-%u\n", stage->name.c_str(),
                                            context->shard.contig, refBegin + 1, refEnd));
        if (got == 0) return;
        end = std::min<Locus>(end, refBegin + (Locus)got);
        if (end <= begin) return;
    }
    ReadCache* cache = context->readCache;
    {
        static TimerStats* timer = TimerStats::lookup("fetch");
        ScopedWallTimer t(timer);
        cache->fetch(begin, end, stage->readFlagMask, reads);
    }
    {
        static TimerStats* timer = TimerStats::lookup("find_overlaps");
        ScopedWallTimer t(timer);
        if (stage->countType != 0) {
            // The copy reuses its list nodes from step to step.
            for (Read* r : reads) {
                if (spare.empty()) spare.push_back(nullptr);
                spare.front() = r;
                single.splice(single.end(), spare, spare.begin());
            }
            extractOverlappingMates(single, pairs);
        }
    }
    {
        static TimerStats* timer = TimerStats::lookup("doc");
        ScopedWallTimer t(timer);
        if (stage->countType != 0) {
            countReads(single, begin, end);
            countMatePairs(pairs, begin, end);
            spare.splice(spare.end(), single);
            spare.splice(spare.end(), pairs);
        } else {
            countReads(reads, begin, end);
        }
        cache->giveBack(reads);
        if (dense) addChanges();
        tallyLoci(begin, end);
    }
}

bool CoverageMetrics::Engine::oneSlotPerGroup(size_t nslots) const {
    if (nslots != 1) return false;
    for (const Partition& p : stage->partitions)
        if (p.groupNames.size() != 1 || p.groupOf[0] != 0) return false;
    return true;
}

void CoverageMetrics::Engine::shapeRanks() {
    if (stage->omitLocusStat) return;
    for (size_t p = 0; p < stats.partitions.size(); p++) {
        CoverageStats::Partition& sp = stats.partitions[p];
        if (sp.ranks.size() == sp.groups.size()) continue;
        sp.ranks.resize(sp.groups.size());
        for (DepthHistogram& h : sp.ranks) h.bins = &stage->bins;
    }
}

void CoverageMetrics::Engine::addChanges() {
    for (size_t s = 0; s < depths.size(); s++) {
        if (!changed[s]) continue;
        int32_t* d = depths[s].data();
        int32_t* c = changes[s].data();
        const size_t n = depths[s].size();
        int32_t run = 0;
        for (size_t i = 0; i < n; i++) {
            run += c[i];
            d[i] += run;
        }
        memset(c, 0, (n + 1) * sizeof(int32_t));
        changed[s] = 0;
    }
}

void CoverageMetrics::Engine::tallyLoci(Locus begin, Locus end) {
    const std::vector<Partition>& parts = stage->partitions;
    // The unknown slot is last: left out of the sums while it is empty.
    const size_t slotCount = dense ? depths.size() : cells.size();
    const size_t nslots = unknownSeen ? slotCount : slotCount - 1;
    // Base counts are summed per group only when printed.
    const int counters = stage->printBaseCounts && writing ? 7 : 1;
    if (writing) {
        contigLength = strlen(context->shard.contig);
        if (contigLength < kPrefixBytes) {
            memset(prefix, 0, sizeof prefix);
            memcpy(prefix, context->shard.contig, contigLength);
            prefix[contigLength] = ':';
        }
        positionLength = 0;
        // Room past the line for the fixed-size copies.
        lineBound = contigLength + 32 + parts.size() * 40 + 64;
        for (const auto& gc : groupCells) lineBound += gc.size() * (stage->printBaseCounts ? 100 : 12);
        if (buffer.size() < 2 * lineBound) buffer.resize(2 * lineBound);
    }
    if (dense && counters == 1) {
        tallyColumns(begin, end, nslots);
        return;
    }
    // One read group in one group of every partition: each group's depth
    // is the locus total, no sums over slots.
    bool single = counters == 1 && nslots == 1;
    for (size_t p = 0; p < parts.size() && single; p++)
        single = groupCells[p].size() == 1 && parts[p].groupOf[0] == 0;
    for (Locus x = begin; x < end; x++) {
        const size_t i = x - begin;
        if (!stage->includeRefN) {
            const char base = reference[x - refBegin];
            if (base != 'A' && base != 'C' && base != 'G' && base != 'T') continue;
        }
        int64_t total = 0;
        for (size_t s = 0; s < nslots; s++) total += depthAt(s, i);
        stats.loci++;
        stats.depth += total;
        if (single) {
            for (size_t p = 0; p < parts.size(); p++) groupCells[p][0].c[0] = (int32_t)total;
        }
        for (size_t p = 0; p < parts.size() && !single; p++) {
            std::vector<DepthCell>& gc = groupCells[p];
            for (DepthCell& c : gc) c = DepthCell{};
            const int32_t* groupOf = parts[p].groupOf.data();
            if (counters == 1) {
                for (size_t s = 0; s < nslots; s++)
                    if (groupOf[s] >= 0) gc[groupOf[s]].c[0] += depthAt(s, i);
                continue;
            }
            for (size_t s = 0; s < nslots; s++) {
                const int32_t g = groupOf[s];
                if (g < 0) continue;
                const DepthCell& from = cells[s][i];
                for (int k = 0; k < 7; k++) gc[g].c[k] += from.c[k];
            }
        }
        if (writing) {
            if (used + lineBound > buffer.size() && (fd >= 0 || !grow(used + lineBound))) flush();
            writeLocus(x, total);
        }
        for (size_t p = 0; p < parts.size(); p++) {
            CoverageStats::Partition& sp = stats.partitions[p];
            const std::vector<DepthCell>& gc = groupCells[p];
            for (size_t g = 0; g < gc.size(); g++) sp.groups[g].add(gc[g].c[0]);
            if (stage->omitLocusStat) continue;
            if (sp.ranks.size() != gc.size()) {
                sp.ranks.resize(gc.size());
                for (DepthHistogram& h : sp.ranks) h.bins = &stage->bins;
            }
            if (gc.size() == 1) continue;  // the group's histogram, taken at done()
            // Two or three groups, the common cases, ranked without a sort.
            if (gc.size() == 2 || gc.size() == 3) {
                int64_t a = gc[0].c[0], b = gc[1].c[0];
                if (a < b) std::swap(a, b);
                if (gc.size() == 3) {
                    int64_t c = gc[2].c[0];
                    if (b < c) std::swap(b, c);
                    if (a < b) std::swap(a, b);
                    sp.ranks[2].add(c);
                }
                sp.ranks[0].add(a);
                sp.ranks[1].add(b);
                continue;
            }
            sorted.clear();
            for (const DepthCell& c : gc) sorted.push_back(c.c[0]);
            std::sort(sorted.begin(), sorted.end(), std::greater<int64_t>());
            for (size_t r = 0; r < sorted.size(); r++) sp.ranks[r].add(sorted[r]);
        }
    }
}

void CoverageMetrics::Engine::tallyColumns(Locus begin, Locus end, size_t nslots) {
    const std::vector<Partition>& parts = stage->partitions;
    const size_t n = end - begin;
    counted.clear();
    // Most steps count every locus: no list of them then.
    const bool every = stage->includeRefN || allBases(reference.data() + (begin - refBegin), n);
    if (!every)
        for (size_t i = 0; i < n; i++) {
            const char base = reference[begin + i - refBegin];
            if (base == 'A' || base == 'C' || base == 'G' || base == 'T') counted.push_back((uint32_t)i);
        }
    const size_t m = every ? n : counted.size();
    if (m == 0) return;
    const uint32_t* at = every ? nullptr : counted.data();
    if (every && oneSlotPerGroup(nslots)) {
        // Every column is the one slot's depths: nothing to copy.
        const int32_t* d = depths[0].data();
        columnData.assign(parts.size(), d);
        stats.loci += (int64_t)m;
        if (writing) writeColumnLines(begin, nullptr, m, d, columnData.data(), parts.size());
        for (size_t p = 0; p < parts.size(); p++) {
            GroupDepth& g = stats.partitions[p].groups[0];
            const int64_t sum = g.histogram.addAll(d, m);
            g.sum += sum;
            if (p == 0) stats.depth += sum;
        }
        shapeRanks();
        return;
    }
    // out[j] += (or, first, =) the depth of slot s at counted locus j.
    auto addSlot = [&](size_t s, auto* out, bool first) {
        const int32_t* d = depths[s].data();
        if (first && every)
            for (size_t j = 0; j < m; j++) out[j] = d[j];
        else if (first)
            for (size_t j = 0; j < m; j++) out[j] = d[at[j]];
        else if (every)
            for (size_t j = 0; j < m; j++) out[j] += d[j];
        else
            for (size_t j = 0; j < m; j++) out[j] += d[at[j]];
    };
    size_t needed = 3;  // rank columns of two or three groups
    for (const auto& gc : groupCells) needed += gc.size();
    if (columns.size() < needed) columns.resize(needed);
    // No slot to sum (no read group and no read): every total is 0.
    totals.assign(m, 0);
    for (size_t s = 0; s < nslots; s++) addSlot(s, totals.data(), s == 0);
    size_t col = 0;
    for (size_t p = 0; p < parts.size(); p++) {
        const size_t groups = groupCells[p].size();
        filled.assign(groups, 0);
        for (size_t g = 0; g < groups; g++) columns[col + g].resize(m);
        for (size_t s = 0; s < nslots; s++) {
            const int32_t g = parts[p].groupOf[s];
            if (g < 0) continue;
            addSlot(s, columns[col + (size_t)g].data(), !filled[g]);
            filled[g] = 1;
        }
        for (size_t g = 0; g < groups; g++)
            if (!filled[g]) std::fill(columns[col + g].begin(), columns[col + g].end(), 0);
        col += groups;
    }
    stats.loci += (int64_t)m;
    for (size_t j = 0; j < m; j++) stats.depth += totals[j];
    if (writing) {
        columnData.clear();
        for (size_t c = 0; c + 3 < needed; c++) columnData.push_back(columns[c].data());
        writeColumnLines(begin, at, m, totals.data(), columnData.data(), columnData.size());
    }
    col = 0;
    int32_t* r0 = columns[needed - 3].data();
    for (size_t p = 0; p < parts.size(); p++) {
        CoverageStats::Partition& sp = stats.partitions[p];
        const size_t groups = groupCells[p].size();
        for (size_t g = 0; g < groups; g++) sp.groups[g].addAll(columns[col + g].data(), m);
        const size_t first = col;
        col += groups;
        if (stage->omitLocusStat) continue;
        if (sp.ranks.size() != groups) {
            sp.ranks.resize(groups);
            for (DepthHistogram& h : sp.ranks) h.bins = &stage->bins;
        }
        if (groups == 1) continue;  // the group's histogram, taken at done()
        if (groups == 2 || groups == 3) {
            for (size_t k = needed - 3; k < needed; k++) columns[k].resize(m);
            r0 = columns[needed - 3].data();
            int32_t* r1 = columns[needed - 2].data();
            int32_t* r2 = columns[needed - 1].data();
            const int32_t* a0 = columns[first].data();
            const int32_t* b0 = columns[first + 1].data();
            const int32_t* c0 = groups == 3 ? columns[first + 2].data() : nullptr;
            for (size_t j = 0; j < m; j++) {
                int32_t a = a0[j], b = b0[j];
                if (a < b) std::swap(a, b);
                if (c0) {
                    int32_t c = c0[j];
                    if (b < c) std::swap(b, c);
                    if (a < b) std::swap(a, b);
                    r2[j] = c;
                }
                r0[j] = a;
                r1[j] = b;
            }
            sp.ranks[0].addAll(r0, m);
            sp.ranks[1].addAll(r1, m);
            if (c0) sp.ranks[2].addAll(r2, m);
            continue;
        }
        for (size_t j = 0; j < m; j++) {
            sorted.clear();
            for (size_t g = 0; g < groups; g++) sorted.push_back(columns[first + g][j]);
            std::sort(sorted.begin(), sorted.end(), std::greater<int64_t>());
            for (size_t r = 0; r < sorted.size(); r++) sp.ranks[r].add(sorted[r]);
        }
    }
}

char* CoverageMetrics::Engine::putLocus(char* p, Locus x) {
    if (contigLength < kPrefixBytes) {
        memcpy(p, prefix, kPrefixBytes);
        p += contigLength + 1;
    } else {
        memcpy(p, context->shard.contig, contigLength);
        p += contigLength;
        *p++ = ':';
    }
    // Loci mostly follow each other: the position's text is counted up.
    if (x != lastLocus + 1 || positionLength == 0) {
        positionLength = (size_t)(putUnsigned(position, (uint64_t)x + 1) - position);
    } else {
        size_t i = positionLength;
        while (i > 0 && position[i - 1] == '9') position[--i] = '0';
        if (i > 0) {
            position[i - 1]++;
        } else {
            memmove(position + 1, position, positionLength++);
            position[0] = '1';
        }
    }
    lastLocus = x;
    memcpy(p, position, 16);  // positions have at most ten digits
    return p + positionLength;
}

const CoverageMetrics::Engine::ShortText& CoverageMetrics::Engine::averageText(size_t k, int64_t total) {
    std::vector<ShortText>& texts = averageTexts[k];
    if (texts.empty()) texts.resize((size_t)kAverageTexts);
    ShortText& s = texts[(size_t)total];
    if (!s.length) {
        const size_t groups = stage->partitions[k].groupNames.size();
        char tmp[64];
        const int n = snprintf(tmp, sizeof tmp, "%.2f", groups ? (double)total / (double)groups : 0.0);
        memcpy(s.text, tmp, (size_t)n);
        s.length = (uint8_t)n;
    }
    return s;
}

char* CoverageMetrics::Engine::putCells(char* p, int64_t total) {
    const std::vector<Partition>& parts = stage->partitions;
    const SmallNumbers& t = *numbers;
    *p++ = '\t';
    p = putDepth(p, total, t);
    for (size_t k = 0; k < parts.size(); k++) {
        *p++ = '\t';
        const size_t groups = parts[k].groupNames.size();
        if (total < kAverageTexts) {
            const ShortText& s = averageText(k, total);
            memcpy(p, s.text, 16);
            p += s.length;
        } else {
            p += snprintf(p, 64, "%.2f", groups ? (double)total / (double)groups : 0.0);
        }
    }
    static const char kLetters[5] = {'A', 'C', 'G', 'T', 'N'};
    for (size_t k = 0; k < parts.size(); k++) {
        for (const DepthCell& c : groupCells[k]) {
            *p++ = '\t';
            p = putDepth(p, c.c[0], t);
            if (!stage->printBaseCounts) continue;
            *p++ = '\t';
            for (int b = 0; b < 5; b++) {
                *p++ = kLetters[b];
                *p++ = ':';
                p = putSigned(p, c.c[1 + b]);
                *p++ = ' ';
            }
            if (stage->includeDel) {
                *p++ = 'D';
                *p++ = ':';
                p = putSigned(p, c.c[6]);
            }
        }
    }
    *p++ = '\n';
    return p;
}

void CoverageMetrics::Engine::writeLocus(Locus x, int64_t total) {
    char* const line = buffer.data() + used;
    char* p = putCells(putLocus(line, x), total);
    used += (size_t)(p - line);
}

template <typename Total>
void CoverageMetrics::Engine::writeColumnLines(Locus begin, const uint32_t* at, size_t m, const Total* tot,
                                               const int32_t* const* cols, size_t ncols) {
    // The position's text, left-aligned in two words: counted up in
    // registers, stored whole (a byte store and a wider load of the same
    // bytes would stall each line).
    uint64_t lo = 0, hi = 0;
    size_t length = 0;
    Locus last = 0;
    auto setPosition = [&](uint64_t v) {
        char tmp[24];
        memset(tmp, 0, sizeof tmp);
        length = (size_t)(putUnsigned(tmp, v) - tmp);
        memcpy(&lo, tmp, 8);
        memcpy(&hi, tmp + 8, 8);
    };
    const bool shortName = contigLength < kPrefixBytes;
    char head[kPrefixBytes];
    memcpy(head, prefix, sizeof head);
    const size_t headLength = contigLength + 1;
    const bool useTails = tailsApply;
    Tail* const tailTable = tails.data();
    const SmallNumbers& t = *numbers;
    const size_t nparts = stage->partitions.size();
    averageTables.clear();
    groupCounts.clear();
    for (size_t k = 0; k < nparts; k++) {
        if (averageTexts[k].empty()) averageTexts[k].resize((size_t)kAverageTexts);
        averageTables.push_back(averageTexts[k].data());
        groupCounts.push_back(stage->partitions[k].groupNames.size());
    }
    const ShortText* const* averages = averageTables.data();
    const size_t* groupsOf = groupCounts.data();
    char* base = buffer.data();
    char* out = base + used;
    char* end = base + buffer.size();
    for (size_t j = 0; j < m; j++) {
        if ((size_t)(end - out) < lineBound) {
            used = (size_t)(out - base);
            if (fd >= 0 || !grow(used + lineBound)) flush();
            base = buffer.data();
            out = base + used;
            end = base + buffer.size();
        }
        const Locus x = begin + (at ? at[j] : (uint32_t)j);
        if (shortName) {
            memcpy(out, head, kPrefixBytes);
            out += headLength;
        } else {
            memcpy(out, context->shard.contig, contigLength);
            out += contigLength;
            *out++ = ':';
        }
        if (x != last + 1 || length == 0) {
            setPosition((uint64_t)x + 1);
        } else {
            // The last digit goes up by one unless it is a 9.
            const unsigned k = (unsigned)length - 1, shift = 8 * (k & 7);
            if (k < 8 && ((lo >> shift) & 0xff) != '9')
                lo += (uint64_t)1 << shift;
            else if (k >= 8 && ((hi >> shift) & 0xff) != '9')
                hi += (uint64_t)1 << shift;
            else
                setPosition((uint64_t)x + 1);
        }
        last = x;
        memcpy(out, &lo, 8);
        memcpy(out + 8, &hi, 8);
        out += length;
        const int64_t total = tot[j];
        bool whole = useTails && total < kTails;
        for (size_t c = 0; c < ncols && whole; c++) whole = cols[c][j] == total;
        if (whole) {
            Tail& tail = tailTable[total];
            if (tail.length) {
                memcpy(out, tail.text, sizeof tail.text);
                out += tail.length;
                continue;
            }
        }
        // The cells as putCells writes them, from locals.
        char* const cells = out;
        *out++ = '\t';
        out = putDepth(out, total, t);
        for (size_t k = 0; k < nparts; k++) {
            *out++ = '\t';
            if (total < kAverageTexts) {
                const ShortText* s = averages[k] + total;
                if (!s->length) s = &averageText(k, total);
                memcpy(out, s->text, 16);
                out += s->length;
            } else {
                out += snprintf(out, 64, "%.2f", groupsOf[k] ? (double)total / (double)groupsOf[k] : 0.0);
            }
        }
        for (size_t c = 0; c < ncols; c++) {
            *out++ = '\t';
            out = putDepth(out, cols[c][j], t);
        }
        *out++ = '\n';
        const size_t n = (size_t)(out - cells);
        if (whole && n <= sizeof(Tail::text)) {
            memcpy(tailTable[total].text, cells, n);
            tailTable[total].length = (uint8_t)n;
        }
    }
    used = (size_t)(out - base);
    // The generic writer goes on from the last locus.
    positionLength = 0;
}

Algo::Engine* CoverageMetrics::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

static TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "Metrics");

void CoverageMetrics::Result::countBytes() {
    bytes = 1024 + (int64_t)lines.size();
    for (const CoverageStats::Partition& p : stats.partitions) {
        for (const GroupDepth& g : p.groups) bytes += (int64_t)g.histogram.counts.size() * 8;
        for (const DepthHistogram& h : p.ranks) bytes += (int64_t)h.counts.size() * 8;
    }
}
