/*
 * Loads a base-quality recalibration report and rewrites read qualities from it. Reading checks
 * the text tables row by row and keeps their counts in raw maps keyed by read group, event,
 * quality and covariate. Loading then turns those maps into dense byte tables, one per read group
 * and event, indexed by quality, cycle key and context key, and frees the maps. Applying is const
 * and does little more than compute keys and look up cells. The order matters: read the file, set
 * quantization levels and read-group platforms, load, then recalibrate; accessors and plot rows
 * that use the raw maps need them before loading empties them.
 */
#include "algo/qcal/ReadQualCal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <thread>

#include "algo/qcal/CovariateKeys.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/IOHandle.h"
#include "readdata/Read.h"

ERROR_FORMATS("QualCal failed to load table file %s", "Recal table line is too long\n");

namespace {

// The position is part of the format: readTable demands table i to carry name i. Arguments must
// come first because its context sizes and cycle limit are used to check the RecalTable2 rows.
const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
const int kTableColumns[5] = {2, 3, 6, 6, 8};
// Two bits per base make 30 bits at 15 bases, so the cell count 4^15 + 1 still fits a signed
// 32-bit integer.
const int kMaxContextSize = 15;
const int kMaxCycleValue = 1000000;  // as QualCal's --cycle_val_max
const int kMaxQuantizedRows = 256;
const int kLineBuffer = 4096;

// The result is the event index used throughout: 0, 1 and 2 select the slot in the raw arrays and
// in index * 3 + event. rowStart refuses a row that yields -1.
int eventOf(const std::string& t) {
    return t == "M" ? 0 : t == "I" ? 1 : t == "D" ? 2 : -1;
}

// Text without leading digits gives 0 and an overflowing number saturates, so callers must
// range-check the result where it matters.
long long toInt(const std::string& s) { return strtoll(s.c_str(), nullptr, 10); }

// The fixed-point errors of a written fraction; false when it cannot be held.
bool toErrors(const std::string& s, int64_t& out) {
    const double v = strtod(s.c_str(), nullptr) * (double)AlignQualBase::kErrorOne;
    // The bound lies just under 2^63, about 9.22e18, so the cast below stays defined; infinities
    // and NaN are refused first.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return false;
    out = (int64_t)std::nearbyint(v);
    return true;
}

} // namespace

// The current line with what error messages need. path is borrowed from the string passed to
// readTable and lives no longer than that call; number counts from 1.
struct ReadQualCal::Line {
    std::string text;
    int number = 0;
    const char* path = "";
};

ReadQualCal::ReadQualCal(const std::string& path, bool raw) : path_(path), raw_(raw) {}

ReadQualCal::~ReadQualCal() {
    // Destroying a joinable std::thread terminates the process, so the thread that frees the raw
    // maps must be waited for.
    if (reaper_.joinable()) reaper_.join();
}

// Takes effect only inside loadTables, so call it before the tables are loaded. An empty list
// draws the warning but leaves the quantization map unchanged.
void ReadQualCal::setQuantizationLevels(const std::vector<int>& levels) {
    levels_ = levels;
    levelsGiven_ = true;
    if (levels.empty()) fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

// With deferred set, the file is parsed here but the dense tables wait for a delayed_init call,
// which can supply a thread pool. In raw mode the maps are kept as they are and no dense table is
// built.
void ReadQualCal::init(bool deferred) {
    static TimerStats* timer = TimerStats::lookup("ReadQualCal::init");
    ScopedTimer t(timer);
    // Format errors come back as false, with details already printed, and turn into
    // InvalidArgument; an overlong line throws RuntimeError straight through.
    if (!readTable(path_, ':', raw_))
        throw InvalidArgument(format_error("QualCal failed to load table file %s", path_.c_str()));
    if (raw_) return;
    pending_ = true;
    if (!deferred) delayed_init(nullptr);
}

void ReadQualCal::delayed_init(thread_coop* pool) {
    static TimerStats* timer = TimerStats::lookup("ReadQualCal::delayed_init");
    ScopedTimer t(timer);
    pool_ = pool;
    // Repeated calls do nothing once the tables are built. The flag is cleared after loadTables
    // returns, so an exception there leaves the load pending.
    if (raw_ || !pending_) return;
    loadTables();
    pending_ = false;
}

// A null platform makes this a plain lookup of the read group's index. Otherwise the platform is
// recorded too, and -1 means that the group or the platform is unknown. The file must have been
// read first, because the indices come from it.
int ReadQualCal::setReadGroupPlatform(const std::string& name, const char* platform) {
    auto it = rgIndex_.find(name);
    if (!platform) return it == rgIndex_.end() ? -1 : it->second;
    // Sized on the first call that names a platform, even if the group turns out unknown. Groups
    // left at -1 have their reads refused by recalibrateRead.
    if (platform_.empty()) platform_.assign(rgIndex_.size(), -1);
    if (it == rgIndex_.end()) return -1;
    const int id = lookupPlatform(platform);
    if (id < 0) return -1;
    platform_[it->second] = id;
    return it->second;
}

// ---------------------------------------------------------------------------
// Reading

bool ReadQualCal::readLine(IOHandle* h, Line& line) {
    char buf[kLineBuffer];
    // Zero and negative results both end reading, so the caller decides whether the end of the
    // file is an error at this point.
    const int n = h->read_until(buf, kLineBuffer - 1, '\n');
    if (n <= 0) return false;
    // The read has room for 4095 bytes. A result that fills it cannot be told from a line cut
    // short, so the longest line taken is 4094 bytes, newline included.
    if (n > kLineBuffer - 2) throw RuntimeError("Recal table line is too long\n");
    // A last line without a newline is kept whole.
    line.text.assign(buf, buf[n - 1] == '\n' ? n - 1 : n);
    ++line.number;
    return true;
}

// Walks the file strictly in order: a file header giving the table count, then per table a line of
// column and row counts, a line with the name, a line of column titles, the rows and one closing
// line. Any failure returns false and may leave the maps partly filled.
bool ReadQualCal::readTable(const std::string& path, char separator, bool raw) {
    std::unique_ptr<IOHandle> h(IOHandle::open(path.c_str(), "r"));
    if (!h) {
        fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    const std::string sep(1, separator);
    Line line;
    line.path = path.c_str();
    std::vector<std::string> f;
    auto failedRead = [&] {
        fprintf(stderr, "Error: failed to read table file %s\n", path.c_str());
        return false;
    };
    auto wrongFormat = [&] {
        fprintf(stderr, "Error: wrong format for quality table\n");
        return false;
    };
    if (!readLine(h.get(), line)) return failedRead();
    split_string(line.text.c_str(), sep.c_str(), f);
    if (f.size() < 3) return wrongFormat();
    const long long ntables = toInt(f[2]);
    for (long long i = 0; i < ntables; ++i) {
        if (!readLine(h.get(), line)) return failedRead();
        f.clear();
        split_string(line.text.c_str(), sep.c_str(), f);
        if (f.size() < 4) return wrongFormat();
        const long long columns = toInt(f[2]), rows = toInt(f[3]);
        // The counts size what follows: refuse what no writer makes.
        if (rows < 0 || rows > INT_MAX) {
            fprintf(stderr, "Error: row count %s must be from 0 to %d in line %d of %s\n", f[3].c_str(), INT_MAX,
                    line.number, path.c_str());
            return false;
        }
        // Two more lines are read before the row limit of the Quantized table is checked, so the
        // number of the line with the counts is saved for that message.
        const int headerLine = line.number;
        if (!readLine(h.get(), line)) return failedRead();
        f.clear();
        split_string(line.text.c_str(), sep.c_str(), f);
        if (f.size() < 3) return wrongFormat();
        const std::string name = f[2];
        if (i >= 5) {
            fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
            return false;
        }
        if (name != kTableNames[i]) {
            fprintf(stderr, "Error: expecting %lld-th table %s but got %s\n", i, kTableNames[i], name.c_str());
            return false;
        }
        // The column titles are read past and not checked; columns are taken by position.
        if (!readLine(h.get(), line)) return failedRead();
        if (columns != kTableColumns[i]) {
            fprintf(stderr, "Error: there should be %d columns but got %lld in this table: %s\n", kTableColumns[i],
                    columns, name.c_str());
            return false;
        }
        if (i == 1) {
            if (rows > kMaxQuantizedRows) {
                fprintf(stderr, "Error: row count %lld must be from 0 to %d in line %d of %s\n", rows,
                        kMaxQuantizedRows, headerLine, path.c_str());
                return false;
            }
            // Sized before the rows are read, because parseQuantizedRow writes by index. Levels
            // without a row stay 0.
            qmap_.assign(rows, 0);
            qcount_.assign(rows, 0);
        }
        for (long long r = 0; r < rows; ++r) {
            if (!readLine(h.get(), line)) {
                fprintf(stderr, "Error: table file terminates prematurely: %s\n", path.c_str());
                return false;
            }
            bool ok = true;
            switch (i) {
            case 0: ok = parseArgumentsRow(line); break;
            case 1: ok = parseQuantizedRow(line, (int)rows); break;
            case 2: ok = parseRecalTable0Row(line); break;
            case 3: ok = parseRecalTable1Row(line); break;
            default: ok = parseRecalTable2Row(line); break;
            }
            if (!ok) return false;
        }
        // The closing line is required after the last table as well.
        if (!readLine(h.get(), line)) return failedRead();
    }
    if (raw) return true;
    int index = 0;
    // Read-group indices follow the iteration order of raw0_. They address platform_, newTagPairs_
    // and, times three plus the event, the dense tables, so they must not change after this.
    for (const auto& e : raw0_) rgIndex_[e.first] = index++;
    return checkDenseSize();
}

bool ReadQualCal::parseArgumentsRow(const Line& line) {
    std::vector<std::string> t;
    split_string(line.text.c_str(), "\t", t);
    if (t.size() != 2) {
        fprintf(stderr, "Error: there should be %d tokens in this line: %s\n", 2, line.text.c_str());
        return false;
    }
    const std::string& key = t[0];
    const std::string& v = t[1];
    // Null keeps the default that the argument already has. Unknown keys are accepted too, by
    // falling through to the final return.
    if (v == "null") return true;
    auto flag = [&](bool& out) {
        // Any text but true or false fails the row, and with it the load.
        if (v == "true") out = true;
        else if (v == "false") out = false;
        else return false;
        return true;
    };
    // Sizes of dense and cycle tables come from here: only what can be laid out.
    auto bounded = [&](long long lo, long long hi, long long& out) {
        out = toInt(v);
        if (out >= lo && out <= hi) return true;
        fprintf(stderr, "Error: %s %s must be from %lld to %lld in line %d of %s\n", key.c_str(), v.c_str(), lo, hi,
                line.number, line.path);
        return false;
    };
    long long n = 0;
    if (key == "binary_tag_name") args.binaryTagName = v;
    else if (key == "default_platform") args.defaultPlatform = v;
    else if (key == "force_platform") args.forcePlatform = v;
    else if (key == "covariate") {
        // The list from the file replaces the default instead of adding to it.
        args.covariate.clear();
        split_string(v.c_str(), ",", args.covariate);
    } else if (key == "deletions_default_quality") args.deletionsDefaultQuality = (int8_t)toInt(v);
    else if (key == "insertions_default_quality") args.insertionsDefaultQuality = (int8_t)toInt(v);
    else if (key == "low_quality_tail") args.lowQualityTail = (int8_t)toInt(v);
    else if (key == "mismatches_default_quality") args.mismatchesDefaultQuality = (int8_t)toInt(v);
    else if (key == "indels_context_size") {
        if (!bounded(1, kMaxContextSize, n)) return false;
        args.indelsContextSize = (uint32_t)n;
    } else if (key == "mismatches_context_size") {
        if (!bounded(1, kMaxContextSize, n)) return false;
        args.mismatchesContextSize = (uint32_t)n;
    } else if (key == "maximum_cycle_value") {
        if (!bounded(1, kMaxCycleValue, n)) return false;
        args.maximumCycleValue = (int32_t)n;
    } else if (key == "quantizing_levels") args.quantizingLevels = (uint32_t)toInt(v);
    else if (key == "no_standard_covs") return flag(args.noStandardCovs);
    else if (key == "run_without_dbsnp") return flag(args.runWithoutDbsnp);
    return true;
}

// Columns are the quality index, its count and the quantized value. An index outside the table is
// reported and its row dropped, while the load goes on.
bool ReadQualCal::parseQuantizedRow(const Line& line, int rows) {
    std::vector<std::string> t;
    split_string(line.text.c_str(), "\t", t);
    if (t.size() != 3) {
        fprintf(stderr, "Error: there should be %d tokens in this line: %s\n", 3, line.text.c_str());
        return false;
    }
    const long long q = toInt(t[0]);
    if (q < 0 || q >= rows) {
        fprintf(stderr, "Error: the quantization level %lld exceeds the maximum %d in this line: %s\n", q, rows,
                line.text.c_str());
        return true;
    }
    qmap_[q] = (uint8_t)toInt(t[2]);
    qcount_[q] = toInt(t[1]);
    return true;
}

namespace {

// Shared row checks of the RecalTables: token count, event letter, numbers.
bool rowStart(const std::string& text, size_t tokens, std::vector<std::string>& t, const std::string* eventTok,
              int& event) {
    // The count is tested before the event because callers pass a null eventTok when it is wrong.
    if (t.size() != tokens) {
        fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", tokens, text.c_str());
        return false;
    }
    event = eventOf(*eventTok);
    if (event < 0) {
        fprintf(stderr, "Error: invalid operation %s\n", eventTok->c_str());
        return false;
    }
    return true;
}

// Fills one unit from the text of a row. errors is held in fixed point, in units of 1 / kErrorOne,
// while observations is a plain count. The -1 in empiricalQ stands until cachedEmpirical computes
// the value during loading.
bool unitOf(const std::string& text, double estimated, const std::string& obs, const std::string& err,
            QCalDataUnit& u, int lineNo, const char* path) {
    u.estimatedQ = estimated;
    u.empiricalQ = -1.0;
    u.observations = toInt(obs);
    // Counts beyond these cannot come from a writer and would overflow the
    // estimate's arithmetic.
    if (u.observations < 0 || u.observations > (int64_t(1) << 62) || !toErrors(err, u.errors)) {
        fprintf(stderr, "Error: invalid observations %s or errors %s in line %d of %s\n", obs.c_str(), err.c_str(),
                lineNo, path);
        return false;
    }
    return true;
}

// The start of a row keyed by a quality score: the checks above and the
// score as a table index (I and D scores are stored + 33). A score outside
// the index range is skipped with a warning: false with skip set.
bool scoredRowStart(const std::string& text, size_t tokens, size_t eventField, std::vector<std::string>& t,
                    int& event, long long& score, long long& q, bool& skip) {
    skip = false;
    split_string(text.c_str(), "\t", t);
    if (!rowStart(text, tokens, t, t.size() == tokens ? &t[eventField] : nullptr, event)) return false;
    score = toInt(t[1]);
    q = event == 0 ? score : score + 33;
    if (q < 0 || q > 93) {
        fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", t[1].c_str(), text.c_str());
        skip = true;
        return false;
    }
    return true;
}

} // namespace

// One row per read group and event, holding the totals that the finer tables refine. A repeated
// pair replaces the earlier unit.
bool ReadQualCal::parseRecalTable0Row(const Line& line) {
    std::vector<std::string> t;
    split_string(line.text.c_str(), "\t", t);
    int ev;
    if (!rowStart(line.text, 6, t, t.size() == 6 ? &t[1] : nullptr, ev)) return false;
    QCalDataUnit u;
    if (!unitOf(line.text, strtod(t[3].c_str(), nullptr), t[4], t[5], u, line.number, line.path)) return false;
    auto& slot = raw0_[t[0]][ev];
    slot.reset(new QCalDataUnit(u));
    // Gives a group without finer rows an entry of its own; emplace leaves an existing entry
    // alone.
    dims_.emplace(t[0], std::array<DimensionIndex, 3>());
    return true;
}

bool ReadQualCal::parseRecalTable1Row(const Line& line) {
    std::vector<std::string> t;
    int ev;
    long long score, q;
    bool skip;
    // Returning skip separates the two kinds of false: a score out of range counts as success and
    // reading goes on, while a malformed row stops the load.
    if (!scoredRowStart(line.text, 6, 2, t, ev, score, q, skip)) return skip;
    QCalDataUnit u;
    if (!unitOf(line.text, (double)score, t[4], t[5], u, line.number, line.path)) return false;
    DimensionIndex& d = dims_[t[0]][ev];
    // The range lo to hi bounds the blocks that loadEvent lays out, so each stored quality must
    // widen it, here and for RecalTable2.
    d.lo = std::min<uint8_t>(d.lo, (uint8_t)q);
    d.hi = std::max<uint8_t>(d.hi, (uint8_t)q);
    raw1_[t[0]][ev][(uint8_t)q] = u;
    return true;
}

// Here the event is the fifth field, after the covariate's value and name. The row lands in the
// cycle or the context map under read group, event, quality and value.
bool ReadQualCal::parseRecalTable2Row(const Line& line) {
    std::vector<std::string> t;
    int ev;
    long long score, q;
    bool skip;
    if (!scoredRowStart(line.text, 8, 4, t, ev, score, q, skip)) return skip;
    QCalDataUnit u;
    if (!unitOf(line.text, (double)score, t[6], t[7], u, line.number, line.path)) return false;
    const std::string& value = t[2];
    const std::string& cov = t[3];
    bool cycle = true;
    if (cov == "Cycle") {
        const long long c = toInt(value);
        // Cycles beyond the argument's limit are dropped before they can widen the range, since
        // each cycle in it costs a full row of contexts in each block.
        if (c > args.maximumCycleValue || c < -(long long)args.maximumCycleValue) {
            fprintf(stderr, "Warning: skip this large cycle %lld in this line: %s\n", c, line.text.c_str());
            return true;
        }
        // The range seen over all groups and events decides cycleSlots_ and hence the stride of
        // the dense tables.
        minCycle_ = std::min<int32_t>(minCycle_, (int32_t)c);
        maxCycle_ = std::max<int32_t>(maxCycle_, (int32_t)c);
    } else if (cov == "Context") {
        const uint32_t k = ev == 0 ? args.mismatchesContextSize : args.indelsContextSize;
        // The context is packed at two bits per base into a slot below 4^k, so any other length
        // would address the wrong cell.
        if (value.size() != k) {
            fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n",
                    value.c_str(), line.text.c_str());
            return false;
        }
        cycle = false;
    }
    DimensionIndex& d = dims_[t[0]][ev];
    d.lo = std::min<uint8_t>(d.lo, (uint8_t)q);
    d.hi = std::max<uint8_t>(d.hi, (uint8_t)q);
    (cycle ? rawCycle_ : rawContext_)[t[0]][ev][(uint8_t)q][value] = u;
    return true;
}

// Bounds the memory before anything is allocated, using the same layout as loadEvent but counting
// a block for each quality in the range. loadEvent may use fewer blocks, never more.
bool ReadQualCal::checkDenseSize() {
    // One slot per cycle in the range plus one for an invalid cycle. Cycles -100 to 100 give 202
    // slots; with no cycle rows only the invalid slot is left.
    const int64_t y = minCycle_ <= maxCycle_ ? (int64_t)maxCycle_ - minCycle_ + 2 : 1;
    int64_t total = 0;
    for (const auto& e : raw0_) {
        const auto& d = dims_[e.first];
        for (int ev = 0; ev < 3; ++ev) {
            if (!e.second[ev]) continue;
            const int k = ev == 0 ? args.mismatchesContextSize : args.indelsContextSize;
            const int64_t c = (int64_t(1) << (2 * k)) + 1;
            // With contexts of 2 bases, c is 17, and 202 cycle slots make a block of 3434 bytes.
            // Qualities 2 to 40 need up to 39 blocks plus the shared one: 40 * 3434 + 1 = 137361
            // bytes. Without finer rows the table is a single byte.
            total += d[ev].hi >= d[ev].lo ? (int64_t)(d[ev].hi - d[ev].lo + 2) * c * y + 1 : 1;
            if (total > kMaxDenseBytes) {
                fprintf(stderr, "Error: the tables of %s need more than the limit of %lld bytes\n", path_.c_str(),
                        (long long)kMaxDenseBytes);
                return false;
            }
        }
    }
    return true;
}

// Gives -1 when the read group or event has no row. loadTables empties raw0_, after which that is
// the answer for any group.
int64_t ReadQualCal::rawObservations(const std::string& rg, int event) const {
    auto it = raw0_.find(rg);
    return it == raw0_.end() || !it->second[event] ? -1 : it->second[event]->observations;
}

// The count is in fixed-point units of 1 / kErrorOne, not whole errors, and is subject to the same
// lifetime as rawObservations.
int64_t ReadQualCal::rawErrors(const std::string& rg, int event) const {
    auto it = raw0_.find(rg);
    return it == raw0_.end() || !it->second[event] ? -1 : it->second[event]->errors;
}

// ---------------------------------------------------------------------------
// Loading

void ReadQualCal::applyStaticLevels(std::vector<uint8_t>& map, std::vector<int> levels, bool roundDown) {
    if (levels.empty()) return;
    // With a single level there is nothing to choose between: values above 5 become that level,
    // and 5 and below stay.
    if (levels.size() == 1) {
        for (uint8_t& v : map)
            if (v > 5) v = (uint8_t)levels[0];
        return;
    }
    // The ranges below are walked from one level to the next, so they must ascend; levels is a
    // copy and sorting it does not touch the caller's list.
    std::sort(levels.begin(), levels.end());
    uint8_t m[256];
    // Values up to 5 map to themselves unless a level below 6 is given; the rest of the array is
    // overwritten below.
    for (int i = 0; i < 256; ++i) m[i] = (uint8_t)std::min(i, 5);
    int b = 6;
    double cb = 1 - std::pow(10.0, -0.6);
    for (int L : levels) {
        const double d = 1 - std::pow(10.0, -L / 10.0);
        // The nearer level is chosen by distance in the probability of being correct, not in the
        // score. With levels 10 and 20, the middle between 0.9 and 0.99 is 0.945: score 12 (0.937)
        // goes to 10 and 13 (0.950) to 20. Rounding down sends 10 to 19 to 10.
        for (int i = b; i < L && i < 256; ++i) {
            const double pi = 1 - std::pow(10.0, -i / 10.0);
            m[i] = (uint8_t)(roundDown ? b : (pi - cb > d - pi ? L : b));
        }
        b = L;
        cb = d;
    }
    for (int i = std::max(levels.back(), 0); i < 256; ++i) m[i] = (uint8_t)levels.back();
    // The levels act on the values already in the map, so they combine with a quantization kept
    // from the file.
    for (uint8_t& v : map) v = m[v];
}

// Builds the dense tables from the raw maps and then gives the maps away, so it can run once per
// file read. The quantization map, cycle range and output arrays are settled first, since the
// tasks read them without locks.
void ReadQualCal::loadTables() {
    // Unless the file's quantization is to be kept, the map becomes the identity from 0 to
    // qualityCap and the file's counts are dropped.
    if (args.keepFileQuantization == 0) {
        qmap_.resize(args.qualityCap + 1);
        for (size_t q = 0; q < qmap_.size(); ++q) qmap_[q] = (uint8_t)q;
        qcount_.assign(qmap_.size(), 0);
    }
    if (levelsGiven_) applyStaticLevels(qmap_, levels_, roundingDown);
    if (cycleKeyTable_.empty()) makeCycleKeyTable(args.maximumCycleValue, minCycle_, maxCycle_, cycleKeyTable_);
    cycleSlots_ = minCycle_ <= maxCycle_ ? maxCycle_ - minCycle_ + 2 : 1;
    const size_t n = rgIndex_.size();
    dense_.clear();
    // Sized before any task starts, so that tasks write to elements of their own and no vector
    // moves under them.
    dense_.resize(3 * n);
    denseDims_.assign(3 * n, DimensionIndex());
    rowOffsets_.assign(3 * n, std::array<int32_t, 256>());
    newTagPairs_.assign(n, std::vector<uint16_t>());
    levelOf_.assign(3 * n, std::array<double, 256>());
    // Three rounds, each of independent tasks: a dense table's shape and
    // quality levels, then each quality's context and cycle cells, then the
    // new-tag pairs of a read group.
    std::vector<std::function<void()>> tasks;
    auto run = [this, &tasks] {
        // With one worker the caller would make it two threads: -t 1 runs
        // the load on the caller alone.
        if (pool_ && pool_->threadCount() > 1 && tasks.size() > 1) {
            std::vector<std::future<void>> futures;
            futures.reserve(tasks.size());
            for (auto& t : tasks) futures.push_back(thread_coop::submit(pool_, std::move(t)));
            thread_coop::runQueued(pool_);
            std::exception_ptr failure;
            // Each future is drained even after a failure. Tasks hold references to locals of
            // loadTables, so unwinding while some still run would leave them dangling; the first
            // exception is rethrown once they are done.
            for (auto& f : futures) {
                try {
                    f.get();
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
        } else {
            for (auto& t : tasks) t();
        }
        tasks.clear();
    };
    // Each loadEvent task lists here, in its own element, the qualities that have context or cycle
    // rows; the second round makes one task of each.
    std::vector<std::vector<int>> fills(3 * n);
    for (const auto& e : rgIndex_)
        for (int ev = 0; ev < 3; ++ev) {
            // Points into the map's key, which stays put because rgIndex_ is not changed during
            // the load.
            const std::string* name = &e.first;
            const int index = e.second;
            tasks.push_back([this, name, index, ev, &fills] { loadEvent(*name, index, ev, fills[index * 3 + ev]); });
        }
    run();
    for (const auto& e : rgIndex_)
        for (int ev = 0; ev < 3; ++ev)
            for (int q : fills[e.second * 3 + ev]) {
                const std::string* name = &e.first;
                const int index = e.second;
                // Tasks for different qualities write to the same table, but each has a block of
                // its own, so they need no lock.
                tasks.push_back([this, name, index, ev, q] { fillQuality(*name, index, ev, q); });
            }
    run();
    for (size_t index = 0; index < n; ++index) tasks.push_back([this, index] { pairNewTags((int)index); });
    run();
    // The per-quality levels only carry values from the first round to the second.
    levelOf_.clear();
    // Freeing the raw rows is a million small frees; a thread of its own
    // does it while the run goes on (pool threads freeing them contend for
    // the arena they came from).
    struct Raw {
        decltype(raw0_) r0;
        decltype(raw1_) r1;
        decltype(rawContext_) ctx;
        decltype(rawCycle_) cyc;
        decltype(dims_) dims;
    };
    std::unique_ptr<Raw> raw(new Raw{std::move(raw0_), std::move(raw1_), std::move(rawContext_),
                                     std::move(rawCycle_), std::move(dims_)});
    raw0_.clear();
    raw1_.clear();
    rawContext_.clear();
    rawCycle_.clear();
    dims_.clear();
    // Assigning to a joinable std::thread terminates the process, so a previous one is joined
    // first. Ownership of the maps then passes to the new thread through release.
    if (reaper_.joinable()) reaper_.join();
    reaper_ = std::thread([r = raw.release()] { delete r; });
}

namespace {

// The empirical quality of a row's counts against a prior, cached per
// thread: rows repeat the same counts and prior many times, and the value
// is a pure function of the three.
double cachedEmpirical(QCalDataUnit& u, double prior) {
    struct Memo {
        int64_t observations, errors;
        double prior, value;
    };
    // Starting entries have observations of -1, which unitOf never lets through, so an unused
    // entry cannot match.
    thread_local std::vector<Memo> memo(4096, Memo{-1, -1, 0, 0});
    uint64_t bits;
    memcpy(&bits, &prior, sizeof bits);
    const uint64_t h = (uint64_t)u.observations * 0x9E3779B97F4A7C15ull ^ (uint64_t)u.errors * 0xC2B2AE3D27D4EB4Full ^
                       bits * 0x165667B19E3779F9ull;
    // Each hash maps to one entry and a newcomer simply replaces it. The full key is compared, so
    // a collision costs a recomputation and never a wrong value.
    Memo& m = memo[(h ^ h >> 29) & 4095];
    if (m.observations != u.observations || m.errors != u.errors || m.prior != prior)
        m = Memo{u.observations, u.errors, prior,
                 bayesianEmpiricalQuality(u.observations, 93, prior, (double)u.errors / AlignQualBase::kErrorOne)};
    u.empiricalQ = m.value;
    return u.empiricalQ;
}

} // namespace

// Rounds and clamps to 1..93, quantizes, then adds 33 for the indel events, whose tags are stored
// that way. A value of 30.6 looks up qmap_[31].
uint8_t ReadQualCal::denseCell(double x, int ev) const {
    const double r = std::round(x);
    const int q = r < 1 ? 1 : r > 93 ? 93 : (int)r;
    return (uint8_t)(qmap_[q] + (ev == 0 ? 0 : 33));
}

// Lays out one table and fills in the read-group and quality levels; fillQuality later refines the
// blocks listed in fills. A group always has an entry in raw0_, as rgIndex_ was built from it, but
// an event without a row leaves its dense_ pointer null.
void ReadQualCal::loadEvent(const std::string& name, int index, int ev, std::vector<int>& fills) {
    const auto& units0 = raw0_.find(name)->second;
    if (!units0[ev]) return;
    const auto dimIt = dims_.find(name);
    const int64_t Y = cycleSlots_;
    const size_t at = (size_t)index * 3 + ev;
    const DimensionIndex d = dimIt != dims_.end() ? dimIt->second[ev] : DimensionIndex();
    const int k = ev == 0 ? args.mismatchesContextSize : args.indelsContextSize;
    // The slot after the 4^k real contexts stands for an invalid one, such as a base too close to
    // the start of the kept span.
    const int64_t C = (int64_t(1) << (2 * k)) + 1;
    const int64_t qualBlock = C * Y;
    auto rawFind = [&name](std::map<std::string, CovTables>& m, int e) -> std::map<uint8_t, CovMap>* {
        auto it = m.find(name);
        return it == m.end() ? nullptr : &it->second[e];
    };
    std::map<uint8_t, CovMap>* ctx = rawFind(rawContext_, ev);
    std::map<uint8_t, CovMap>* cyc = rawFind(rawCycle_, ev);
    auto r1 = raw1_.find(name);
    // A block per quality with rows of its own, after one block of the
    // read-group value that every other quality shares.
    std::array<int32_t, 256>& rowOf = rowOffsets_[at];
    rowOf.fill(0);
    int64_t blocks = 1;
    for (int q = d.lo; q <= d.hi; ++q) {
        const uint8_t b = (uint8_t)q;
        const bool deltas = (ctx && ctx->count(b)) || (cyc && cyc->count(b));
        // If only qualities 20 and 30 have rows and a block is 3434 bytes, they get offsets 3434
        // and 6868; other qualities keep 0, the shared block.
        if (deltas || (r1 != raw1_.end() && r1->second[ev].count(b))) rowOf[q] = (int32_t)(blocks++ * qualBlock);
        if (deltas) fills.push_back(q);
    }
    const int64_t size = d.hi >= d.lo ? blocks * qualBlock + 1 : 1;
    // Cell 0 holds the read-group value alone and the blocks start at 1, so size 1 unmistakably
    // means a table without blocks. The offsets cover 256 entries, so any quality byte can index
    // them.
    for (int32_t& o : rowOf) o += 1;
    denseDims_[at] = d;
    QCalDataUnit& u0 = *units0[ev];
    // A configured prior replaces the reported quality for mismatches only; indels use the
    // estimate from the file.
    const double eps = args.priorQuality > 0 && ev == 0 ? args.priorQuality : u0.estimatedQ;
    const double eRG = cachedEmpirical(u0, eps);
    std::unique_ptr<std::vector<uint8_t>> table(new std::vector<uint8_t>(size, denseCell(eRG, ev)));
    std::array<double, 256>& level = levelOf_[at];
    level.fill(eRG);
    if (r1 != raw1_.end()) {
        for (auto& qe : r1->second[ev]) {
            // The estimates are chained: the read group's value is the prior for each quality, and
            // the quality's value is the prior for its contexts and cycles.
            const double e = cachedEmpirical(qe.second, eRG);
            level[qe.first] = e;
            uint8_t* block = table->data() + rowOf[qe.first];
            // The whole block gets the quality's level, so cells without a context or cycle row
            // already hold their final value.
            std::fill(block, block + qualBlock, denseCell(e, ev));
        }
    }
    dense_[at] = std::move(table);
}

// Adds the context and cycle shifts to one quality's block. Contexts go first, because the cycle
// pass combines each cycle's shift with the stored context shifts. With a level of 30, a context
// at 28.2 and a cycle at 31, the cell gets 30 - 1.8 + 1 = 29.2, which rounds to 29.
void ReadQualCal::fillQuality(const std::string& name, int index, int ev, int q) {
    const size_t at = (size_t)index * 3 + ev;
    const int64_t Y = cycleSlots_;
    const int k = ev == 0 ? args.mismatchesContextSize : args.indelsContextSize;
    const int64_t C = (int64_t(1) << (2 * k)) + 1;
    const double p = levelOf_[at][q];
    uint8_t* block = dense_[at]->data() + rowOffsets_[at][q];
    std::vector<double> delta(C);
    std::vector<char> have(C);
    auto rawFind = [&name, q, ev](std::map<std::string, CovTables>& m) -> CovMap* {
        auto it = m.find(name);
        if (it == m.end()) return nullptr;
        auto qt = it->second[ev].find((uint8_t)q);
        return qt == it->second[ev].end() ? nullptr : &qt->second;
    };
    if (CovMap* ctx = rawFind(rawContext_)) {
        for (auto& ce : *ctx) {
            const std::string& text = ce.first;
            uint32_t slot = 0;
            bool ok = true;
            for (size_t j = 0; j < text.size(); ++j) {
                const int code = kQCalBaseCode[(uint8_t)text[j]];
                if (code > 3 || text[j] == '*') {
                    ok = false;
                    break;
                }
                // The first base takes the lowest bits: codes 1 then 3 give 1 + 3 * 4 = 13. The
                // keys made from reads use the same order, with the oldest base lowest.
                slot |= (uint32_t)code << (2 * j);
            }
            if (!ok) continue;
            const double dc = cachedEmpirical(ce.second, p) - p;
            delta[slot] = dc;
            have[slot] = 1;
            const uint8_t v = denseCell(p + dc, ev);
            // The context's value goes into each cycle slot, the invalid one included, for cycles
            // that have no row of their own.
            for (int64_t y = 0; y < Y; ++y) block[y * C + slot] = v;
        }
    }
    if (CovMap* cyc = rawFind(rawCycle_)) {
        for (auto& ye : *cyc) {
            const long long c = toInt(ye.first);
            const int64_t y = c >= minCycle_ && c <= maxCycle_ ? c - minCycle_ : Y - 1;
            const double dy = cachedEmpirical(ye.second, p) - p;
            // Rewrites a full row of contexts for this cycle. Contexts without a row, and the
            // invalid slot, get the cycle's shift alone.
            for (int64_t s = 0; s < C; ++s) block[y * C + s] = denseCell(have[s] ? p + delta[s] + dy : p + dy, ev);
        }
    }
}

void ReadQualCal::pairNewTags(int index) {
    // BI and BD cells side by side for the tags the filter adds ('N' at
    // every base): one load gives both.
    const int kNew = AlignQualBase::kNoTagQualIndex;
    const int64_t Y = cycleSlots_;
    const auto& ti = dense_[(size_t)index * 3 + 1];
    const auto& td = dense_[(size_t)index * 3 + 2];
    // Both tables need blocks, and the default tag must reach the threshold; below it the tags are
    // left as they are and a paired lookup would change them. When the test fails the pairs stay
    // empty and the separate tables are used.
    if (ti && td && ti->size() > 1 && td->size() > 1 && kNew >= args.preservedQualityThreshold) {
        const int64_t cells = ((int64_t(1) << (2 * args.indelsContextSize)) + 1) * Y;
        const uint8_t* a = ti->data() + rowOffsets_[(size_t)index * 3 + 1][kNew];
        const uint8_t* b = td->data() + rowOffsets_[(size_t)index * 3 + 2][kNew];
        std::vector<uint16_t>& pairs = newTagPairs_[index];
        pairs.resize(cells);
        // The insertion cell is the low byte and the deletion cell the high byte, which is how
        // recalibrateDiscrete takes them apart.
        for (int64_t c = 0; c < cells; ++c) pairs[c] = (uint16_t)(a[c] | b[c] << 8);
    }
}

// ---------------------------------------------------------------------------
// Applying

bool ReadQualCal::recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd, int r,
                                  const uint8_t* packed) const {
    if (!read.rg || r < 0 || (size_t)r >= platform_.size() || platform_[r] < 0) return false;
    const int n = read.len;
    // A record without qualities has none to correct.
    if (n > 0 && quals[0] == 0xff) return false;
    // The one-pass route needs packed bases, both indel tags, a platform with discrete cycles and
    // tables with blocks for the three events. Other cases take the general route below.
    if (packed && bi && bd && isDiscreteCyclePlatform(platform_[r])) {
        const std::vector<uint8_t>* tM = denseTable(r, 0);
        const std::vector<uint8_t>* tI = denseTable(r, 1);
        const std::vector<uint8_t>* tD = denseTable(r, 2);
        if (tM && tI && tD && tM->size() > 1 && tI->size() > 1 && tD->size() > 1) {
            recalibrateDiscrete(read, quals, (uint8_t*)bi, (uint8_t*)bd, r, packed);
            return true;
        }
    }
    // Scratch space is kept per thread, so the const method can serve several threads at once
    // without allocating for each read. The buffers only grow.
    thread_local std::vector<uint32_t> ctxM, ctxID;
    thread_local std::vector<int32_t> indelKeys, flowKeys;
    const char* bases = read.getBases();
    const bool reverse = read.flag & BAM_FREVERSE;
    const bool second = (read.flag & BAM_FPAIRED) && (read.flag & BAM_FREAD2);
    const int32_t Y = cycleSlots_;
    // The returned keys are for mismatches and indelKeys receives those for the tags. Y - 1 is
    // passed as the key for an invalid cycle, matching the last slot of the tables.
    const int32_t* cycM = computeCycleKeys(bases, n, platform_[r], second, reverse, minCycle_, maxCycle_, indelKeys,
                                           Y - 1, args.maximumCycleValue, cycleKeyTable_, flowKeys);
    const std::vector<uint8_t>* tM = denseTable(r, 0);
    const bool doIndel = (bi && denseTable(r, 1)) || (bd && denseTable(r, 2));
    if ((int)ctxM.size() < n) ctxM.resize(n);
    if ((int)ctxID.size() < n) ctxID.resize(n);
    const int km = args.mismatchesContextSize, ki = args.indelsContextSize;
    // Both from the qualities as they came in: the kept span is theirs.
    if (tM && doIndel)
        computeContextKeyPair(n, km, ctxM.data(), ki, ctxID.data(), bases, quals, args.tailThreshold, reverse);
    else if (tM)
        computeContextKeys(n, km, ctxM.data(), 1u << (2 * km), bases, quals, args.tailThreshold, reverse);
    else if (doIndel)
        computeContextKeys(n, ki, ctxID.data(), 1u << (2 * ki), bases, quals, args.tailThreshold, reverse);
    const int minQual = args.preservedQualityThreshold;
    auto apply = [&](uint8_t* v, const std::vector<uint8_t>* table, int event, const uint32_t* ctx,
                     const int32_t* cyc) {
        if (!table) return;
        const uint8_t* t = table->data();
        // A table of one byte has no blocks to index: qualities at or above the threshold take the
        // read-group value.
        if (table->size() == 1) {
            for (int j = 0; j < n; ++j)
                if (v[j] >= minQual) v[j] = t[0];
            return;
        }
        const int32_t* o = rowOffsets_[(size_t)r * 3 + event].data();
        const int32_t C = (int32_t(1) << (2 * (event == 0 ? km : ki))) + 1;
        for (int j = 0; j < n; ++j) {
            const int q = v[j];
            // The same layout as in fillQuality: block offset, then cycle, then context. With C =
            // 17, an offset of 3435, cycle key 5 and context 13, the cell is 3435 + 85 + 13 =
            // 3533. Tag bytes index with their + 33 still on.
            if (q >= minQual) v[j] = t[o[q] + cyc[j] * C + (int32_t)ctx[j]];
        }
    };
    // Overwrites quals, so the context keys, which depend on the incoming qualities, must be
    // complete by now.
    apply(quals, tM, 0, ctxM.data(), cycM);
    if (bi) apply((uint8_t*)bi, denseTable(r, 1), 1, ctxID.data(), indelKeys.data());
    if (bd) apply((uint8_t*)bd, denseTable(r, 2), 2, ctxID.data(), indelKeys.data());
    return true;
}

void ReadQualCal::recalibrateDiscrete(const Read& read, uint8_t* quals, uint8_t* vi, uint8_t* vd, int r,
                                      const uint8_t* packed) const {
    // The keys of computeContextKeys and computeCycleKeys, made on the way
    // from the packed bases in one pass.
    static const int8_t kCode[16] = {4, 0, 1, 4, 2, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4};
    const int n = read.len;
    const bool reverse = read.flag & BAM_FREVERSE;
    const bool second = (read.flag & BAM_FPAIRED) && (read.flag & BAM_FREAD2);
    const int32_t Y = cycleSlots_;
    const int32_t* cyc = discreteCycleKeys(n, second, reverse, args.maximumCycleValue, cycleKeyTable_);
    const int km = args.mismatchesContextSize, ki = args.indelsContextSize;
    const int32_t invalidM = int32_t(1) << (2 * km), invalidID = int32_t(1) << (2 * ki);
    const int32_t CM = invalidM + 1, CID = invalidID + 1;
    const int minQual = args.preservedQualityThreshold;
    // The three tables are dereferenced without a test; recalibrateRead has checked that they
    // exist and have blocks.
    const int32_t* om = rowOffsets_[(size_t)r * 3].data();
    const int32_t* oi = rowOffsets_[(size_t)r * 3 + 1].data();
    const int32_t* od = rowOffsets_[(size_t)r * 3 + 2].data();
    const uint8_t* pm = denseTable(r, 0)->data();
    const uint8_t* pi = denseTable(r, 1)->data();
    const uint8_t* pd = denseTable(r, 2)->data();
    const int32_t invalidCycle = Y - 1;
    const int kNew = AlignQualBase::kNoTagQualIndex;
    const uint16_t* pairs = newTagPairs_[r].empty() ? nullptr : newTagPairs_[r].data();
    auto put = [&](int p, int32_t ctxM, int32_t ctxID) __attribute__((always_inline)) {
        const int32_t cm = cyc[p] * CM + ctxM;
        // Indel cells use the invalid cycle for the first and last four bases: in a read of 100,
        // positions 0 to 3 and 96 to 99. Reads of up to eight bases have no valid indel cycle at
        // all.
        const int32_t ci = (p < 4 || p >= n - 4 ? invalidCycle : cyc[p]) * CID + ctxID;
        const int q = quals[p], a = vi[p], b = vd[p];
        if (q >= minQual) quals[p] = pm[om[q] + cm];
        // When both tags hold the default value, one 16-bit load replaces two lookups. The base
        // quality has been handled by then.
        if (pairs && a == kNew && b == kNew) {
            const uint16_t v = pairs[ci];
            vi[p] = (uint8_t)v;
            vd[p] = (uint8_t)(v >> 8);
            return;
        }
        if (a >= minQual) vi[p] = pi[oi[a] + ci];
        if (b >= minQual) vd[p] = pd[od[b] + ci];
    };
    const uint8_t tail = args.tailThreshold;
    // The span is found before the first put, since put overwrites the qualities tested here. If
    // each quality is at or below the tail threshold, first ends at n, the first loop below
    // handles the whole read and the span is empty.
    int first = 0;
    while (first < n && quals[first] <= tail) ++first;
    int last = n - 1;
    while (last >= first && quals[last] <= tail) --last;
    // Outside the kept span no context applies.
    for (int p = 0; p < first; ++p) put(p, invalidM, invalidID);
    for (int p = last + 1; p < n; ++p) put(p, invalidM, invalidID);
    // One rolling key serves both context sizes: it holds the longer one, and shifting out the low
    // bits leaves the newest bases of the shorter. With km = 2 and ki = 3, codes 1, 3, 2 build 16,
    // 52, 45; 45 is the indel key and 45 >> 2 = 11 the mismatch key.
    const int K = std::max(km, ki);
    const int shift = 2 * (K - 1), dropM = 2 * (K - km), dropID = 2 * (K - ki);
    uint32_t key = 0;
    int good = 0;
    for (int i = 0, span = last - first + 1; i < span; ++i) {
        // Bases are visited in sequencing order, so a reverse read runs from the end of the span
        // to its start, with each base complemented.
        const int p = reverse ? last - i : first + i;
        // Two bases share a byte, the even position in the high four bits.
        int c = kCode[(packed[p >> 1] >> ((~p & 1) << 2)) & 0xf];
        if (c > 3) {
            // A base without a code from 0 to 3 invalidates itself and also the contexts that
            // would span it: good must count up to km or ki again before a key is used.
            key = 0;
            good = 0;
            put(p, invalidM, invalidID);
            continue;
        }
        if (reverse) c = 3 - c;
        key = (key >> 2) | ((uint32_t)c << shift);
        ++good;
        put(p, good >= km ? (int32_t)(key >> dropM) : invalidM, good >= ki ? (int32_t)(key >> dropID) : invalidID);
    }
}

// ---------------------------------------------------------------------------
// Plot rows

void ReadQualCal::writePlotRows(std::string& out, const std::string& label) const {
    static const char* const kCovNames[5] = {"", "", "Context", "Cycle", "QualityScore"};
    static const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
    typedef std::map<std::string, std::map<int, std::map<std::string, std::array<QCalDataUnit, 3>>>> Summary;
    Summary sum;
    // Touching one event creates the units of all three, so the ones really seen are tracked
    // apart.
    std::map<std::string, std::map<int, std::map<std::string, std::array<bool, 3>>>> present;
    auto add = [&](const std::string& rg, int cov, const std::string& value, int ev, const QCalDataUnit& u) {
        bool& seen = present[rg][cov][value][ev];
        QCalDataUnit& s = sum[rg][cov][value][ev];
        // The first unit is copied, and so is one that follows a unit without observations; this
        // also keeps the divisor below above zero.
        if (!seen || s.observations == 0) {
            s = u;
            seen = true;
            return;
        }
        const double o1 = (double)s.observations, o2 = (double)u.observations;
        // Estimated qualities are averaged as error probabilities weighted by observations, not as
        // scores. With 100 observations at 10 and 100 at 20, p = 11 / 200 = 0.055, a quality of
        // about 12.6.
        const double p = (o1 * std::pow(10.0, -s.estimatedQ / 10) + o2 * std::pow(10.0, -u.estimatedQ / 10)) /
                         (o1 + o2);
        s.estimatedQ = -10 * std::log10(p);
        s.observations += u.observations;
        s.errors += u.errors;
    };
    for (const auto& rg : raw1_)
        for (int ev = 0; ev < 3; ++ev)
            for (const auto& qe : rg.second[ev])
                add(rg.first, 4, std::to_string(ev == 0 ? (int)qe.first : (int)qe.first - 33), ev, qe.second);
    for (int cov = 2; cov <= 3; ++cov)
        for (const auto& rg : cov == 2 ? rawContext_ : rawCycle_)
            for (int ev = 0; ev < 3; ++ev)
                for (const auto& qe : rg.second[ev])
                    for (const auto& ve : qe.second) add(rg.first, cov, ve.first, ev, ve.second);
    char buf[256];
    // The maps set the row order: covariate numbers 2, 3, 4 give Context, Cycle, QualityScore,
    // while values sort as text, so 10 comes before 9.
    for (const auto& rg : sum)
        for (const auto& cov : rg.second)
            for (const auto& val : cov.second)
                for (int ev = 0; ev < 3; ++ev) {
                    if (!present[rg.first][cov.first][val.first][ev]) continue;
                    const QCalDataUnit& u = val.second[ev];
                    const double errors = (double)u.errors / AlignQualBase::kErrorOne;
                    // Computed afresh from the merged counts, with the merged estimate as prior,
                    // because the empirical qualities of the single rows cannot be added up.
                    const double e = bayesianEmpiricalQuality(u.observations, 93, u.estimatedQ, errors);
                    out += rg.first;
                    out += ',';
                    out += val.first;
                    out += ',';
                    out += kCovNames[cov.first];
                    out += ',';
                    out += kEventNames[ev];
                    out += ',';
                    // The numeric columns are observations, errors as a plain fraction, empirical
                    // quality, estimated quality and the difference of the two.
                    snprintf(buf, sizeof buf, "%ld,%.2f,%.2f,%.2f,%.2f,", (long)u.observations, errors, e,
                             u.estimatedQ, e - u.estimatedQ);
                    out += buf;
                    out += label;
                    out += '\n';
                }
}
