/*
 * Turns a contig and a position range into the stretches of a CRAM file to read, using a .crai or
 * a .bai index. The constructor settles on one: either loadCrai fills entries_ and indexEntries
 * sorts them per contig into byRef_, or bai_ is loaded. query checks bai_ to choose its path, and
 * both paths give ranges of virtual offsets. On the .crai path such an offset is the container's
 * file offset shifted left by 16 bits, with the slice's number within the container in the low
 * bits.
 */
#include "readdata/CramIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "readdata/GzipHandle.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("Failed to load index file %s.crai\n", "Failed to find index file for %s, either .crai or .bai\n",
              "Malformed index file, refid %d\n", "Failed to read file %s\n");

namespace {

Logger logger("CramIndex");

// Evaluated once at program start. A .crai is preferred by default; 0, or text that is not a
// number, puts the .bai first.
const int g_craiFirst = [] {
    const char* v = getenv("cram_index_crai_first");
    return v ? (int)strtol(v, nullptr, 10) : 1;
}();

const int g_baiQueryMerge = [] {
    const char* v = getenv("cram_bai_query_merge");
    return v ? (int)strtol(v, nullptr, 10) : 0;
}();

// A path that access does not find may still open through IOHandle, so the first check is not
// final. The probe handle is closed and deleted here.
bool exists(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return true;
    IOHandle* io = IOHandle::open(path.c_str(), "r");
    if (!io) return false;
    io->close();
    delete io;
    return true;
}

// Stays silent when either file cannot be examined by stat, and never stops the load.
void warnIfOlder(const std::string& index, const std::string& data) {
    struct stat si, sd;
    if (stat(index.c_str(), &si) == 0 && stat(data.c_str(), &sd) == 0 && si.st_mtime < sd.st_mtime)
        logger.warn("The index file is older than the data file: %s (for %s)", index.c_str(), data.c_str());
}

}  // namespace

bool CramIndex::loadCrai(const std::string& craiPath, std::vector<CramIndexEntry>& entries, std::string& why) {
    entries.clear();
    IOHandle* raw = IOHandle::open(craiPath.c_str(), "r");
    if (!raw) {
        why = strerror(errno);
        return false;
    }
    GzipHandle in(raw);
    char line[4096];
    int64_t prevContainer = -1;
    int32_t prevSlice = -1, ordinal = 0;
    for (;;) {
        const int n = in.read_until(line, (int)sizeof(line) - 1, '\n');
        if (n < 0) {
            why = format_error("Failed to read file %s\n", craiPath.c_str());
            in.close();
            return false;
        }
        if (n == 0) break;
        int refId, start, span, sliceOffset, sliceSize;
        long container;
        // Lines without six numbers are skipped instead of failing the load.
        if (sscanf(line, "%d%d%d%ld%d%d", &refId, &start, &span, &container, &sliceOffset, &sliceSize) != 6)
            continue;
        // indexEntries uses refId + 1 as a slot, so -1 is the lowest value it can place.
        if (refId < -1) {
            why = format_error("Malformed index file, refid %d\n", refId);
            in.close();
            return false;
        }
        // Numbers the slices within a container. A slice holding several contigs has several
        // lines, which share one number: slice offsets 300, 300, 900 in one container give 0, 0,
        // 1. This needs the lines of a container to be adjacent.
        if (container != prevContainer) {
            ordinal = 0;
            prevSlice = sliceOffset;
        } else if (sliceOffset != prevSlice) {
            ++ordinal;
            prevSlice = sliceOffset;
        }
        prevContainer = container;
        // Starts become 0-based here, so 101 in the file is stored as 100.
        entries.push_back(CramIndexEntry{refId, start - 1, span, container, sliceOffset, sliceSize, ordinal});
    }
    if (in.close() != 0) {
        why = format_error("Failed to read file %s\n", craiPath.c_str());
        return false;
    }
    return true;
}

CramIndex::CramIndex(const std::string& cramPath) : BamIndexBase(cramPath + ".crai", "0") {
    builtHere = false;
    const std::string crai = cramPath + ".crai";
    const std::string bai = cramPath + ".bai";
    auto loadIt = [&]() {
        std::string why;
        if (!loadCrai(crai, entries_, why)) {
            fputs(why.c_str(), stderr);
            if (!why.empty() && why.back() != '\n') fputc('\n', stderr);
            throw InvalidArgument(format_error("Failed to load index file %s.crai\n", cramPath.c_str()));
        }
        path_ = crai;
        warnIfOlder(crai, cramPath);
        indexEntries();
    };
    // The order of these branches is the preference. A .crai that exists but fails to load throws;
    // there is no fallback to the .bai.
    if (g_craiFirst && exists(crai)) {
        loadIt();
    } else if (exists(bai)) {
        bai_.reset(new BamIndex(bai, "0"));
        bai_->load(cramPath.c_str());
        path_ = bai;
        warnIfOlder(bai, cramPath);
    } else if (!g_craiFirst && exists(crai)) {
        loadIt();
    } else {
        throw InvalidArgument(format_error("Failed to find index file for %s, either .crai or .bai\n", cramPath.c_str()));
    }
}

CramIndex::~CramIndex() {}

// After this a .bai-backed index finds nothing: query takes the .crai path, where byRef_ is empty,
// and returns 0. Loaded .crai entries are kept.
void CramIndex::done() {
    if (bai_) bai_->done();
    bai_.reset();
}

void CramIndex::indexEntries() {
    byRef_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
        // Slot 0 holds the unplaced entries and contig 3 sits in slot 4. The lists hold indices
        // into entries_, so they have to be rebuilt whenever entries_ changes.
        const size_t slot = (size_t)entries_[i].refId + 1;
        if (byRef_.size() <= slot) byRef_.resize(slot + 1);
        byRef_[slot].push_back((uint32_t)i);
    }
    for (auto& list : byRef_)
        std::stable_sort(list.begin(), list.end(),
                         [this](uint32_t a, uint32_t b) { return entries_[a].start < entries_[b].start; });
}

// A chunk of a .bai over CRAM ends at the slice where the next entry starts,
// which for a slice holding several contigs is the slice of the chunk's own
// last records: every chunk is read one slice further than it says.
void CramIndex::baiChunks(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks) const {
    static constexpr binning::Scheme kScheme(14, 5);
    if (tid >= bai_->nRef() || begin >= end) return;
    if (end > (uint32_t)BamIndex::MAX_POS) end = BamIndex::MAX_POS;
    const BaiRef& ref = bai_->ref(tid);
    uint64_t minOff = 0;
    // The linear index gives the lowest offset worth reading for the window of begin; 40000 >> 14
    // asks for window 2. An unset window leaves minOff at 0, which filters nothing.
    if (!ref.linear.empty()) {
        const uint64_t v = binning::linearAt(ref.linear, 0, begin >> kScheme.minShift);
        if (v != BaiRef::UNSET) minOff = v;
    }
    const size_t first = chunks.size();
    kScheme.reg2bins(begin, end, [&](int, uint32_t, uint32_t lo, uint32_t hi) {
        for (uint32_t k = lo; k <= hi; ++k) {
            auto it = ref.bins.find(k);
            if (it == ref.bins.end()) continue;
            for (const BaiChunk& c : it->second)
                if (c.end + 1 > minOff) chunks.emplace_back(std::max(c.begin, minOff), c.end + 1);
        }
    });
    // Only the chunks added by this call are sorted and merged; those the caller already had stay
    // as they are. Ranges that overlap or touch are joined, so 10-21 and 20-31 become 10-31.
    std::sort(chunks.begin() + (long)first, chunks.end());
    size_t k = first;
    for (size_t i = first + 1; i < chunks.size(); ++i) {
        if (chunks[i].first <= chunks[k].second)
            chunks[k].second = std::max(chunks[k].second, chunks[i].second);
        else
            chunks[++k] = chunks[i];
    }
    // Without this check an empty result would gain a blank chunk, since k + 1 is first + 1 even
    // when nothing was added.
    if (chunks.size() > first) chunks.resize(k + 1);
}

// With a .bai the chunks are appended and the result is the number added; with a .crai the vector
// is cleared first and the result is its full size.
int CramIndex::query(int tid, uint32_t begin, uint32_t end, std::vector<VOffsetRange>& chunks) {
    if (bai_) {
        const size_t before = chunks.size();
        if (tid < 0) {
            bool exact = false;
            const uint64_t off = bai_->getNoCoorOffset(exact);
            // When the offset is not exact, the range starts at 0 so that no unplaced read is
            // missed.
            chunks.emplace_back(exact ? off : 0, ~0ULL);
            return 1;
        }
        baiChunks(tid, begin, end, chunks);
        // Replaces the new chunks by one range from the first of them to the end of the file.
        if (g_baiQueryMerge && chunks.size() > before) {
            chunks.resize(before + 1);
            chunks.back().second = ~0ULL;
        }
        return (int)(chunks.size() - before);
    }
    chunks.clear();
    if (tid < -1 || (size_t)(tid + 1) >= byRef_.size() || byRef_[(size_t)tid + 1].empty()) return 0;
    const std::vector<uint32_t>& list = byRef_[(size_t)tid + 1];
    // Container offset 5000 with slice 1 gives 5000 * 65536 + 1 = 327680001. Slice numbers have to
    // stay below 65536, or they would run into the container offset.
    auto voff = [](const CramIndexEntry& e) { return (uint64_t)e.containerOffset << 16 | (uint64_t)e.ordinal; };
    if (tid < 0) {
        // Unplaced slices run to the end of the file.
        chunks.emplace_back(voff(entries_[list[0]]), ~0ULL);
        return 1;
    }
    for (uint32_t i : list) {
        const CramIndexEntry& e = entries_[i];
        // The list is sorted by start, so no later entry can overlap either. Spans differ, so
        // entries ending too early are only skipped: for begin 1000, start 900 with span 100 is
        // out and with span 200 is in. The sums are 64-bit to avoid overflow.
        if ((int64_t)e.start >= (int64_t)end) break;
        if ((int64_t)e.start + e.span <= (int64_t)begin) continue;
        chunks.emplace_back(voff(e), voff(e) + 1);
    }
    if (chunks.size() > 1) {
        // The ranges came in order of start and are put into file order here. Neighbouring slices
        // of a container join, as one ends at the offset where the next begins, and repeats of the
        // same slice are dropped.
        std::sort(chunks.begin(), chunks.end());
        size_t k = 0;
        for (size_t i = 1; i < chunks.size(); ++i) {
            if (chunks[i].second <= chunks[k].second) continue;
            if (chunks[i].first <= chunks[k].second)
                chunks[k].second = chunks[i].second;
            else
                chunks[++k] = chunks[i];
        }
        chunks.resize(k + 1);
    }
    return (int)chunks.size();
}
