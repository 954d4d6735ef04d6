/*
 * Gathers match counts for a panel's amplicons and turns them into a text report. A counter object
 * is sized by reset, fed by the count methods on one thread, then folded into a shared total by
 * mergeInto, which takes a file-wide lock. The report is written from whichever object holds the
 * sums. canWriteLater uses none of this state and only tests an output path ahead of time.
 */
#include "readdata/filters/AmpliconStats.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"
#include "readdata/filters/AmpliconTable.h"

ERROR_FORMATS("Failed to open file %s: %s\n", "Failed to write file %s: %s\n", "Failed to close file %s: %s\n");

namespace {
// The one lock of the merges: copies finish on different threads.
std::mutex mergeMutex;

const char kRule[] = "-------------------------------------------------------------------\n";
} // namespace

void AmpliconStats::reset(size_t n) {
    amps_.assign(n, PerAmplicon());
    unmatched_ = skipped_ = 0;
    cross_.clear();
}

// The three side counters exclude each other: a match at both ends raises both alone, so total
// equals start + end + both. id is not range-checked and must be below the n given to reset.
void AmpliconStats::countMatch(int id, int kind) {
    PerAmplicon& a = amps_[id];
    ++a.total;
    if (kind == kStart) ++a.start;
    else if (kind == kEnd) ++a.end;
    else ++a.both;
}

void AmpliconStats::mergeInto(AmpliconStats& into) const {
    // The lock covers the target only; these counters are read as they stand, so their own thread
    // must have finished counting.
    std::lock_guard<std::mutex> lock(mergeMutex);
    into.unmatched_ += unmatched_;
    into.skipped_ += skipped_;
    if (into.amps_.size() < amps_.size()) into.amps_.resize(amps_.size());
    for (size_t i = 0; i < amps_.size(); ++i) {
        into.amps_[i].total += amps_[i].total;
        into.amps_[i].start += amps_[i].start;
        into.amps_[i].end += amps_[i].end;
        into.amps_[i].both += amps_[i].both;
    }
    // Pairs are ordered keys: (2, 5) and (5, 2) stay separate entries.
    for (const auto& c : cross_) into.cross_[c.first] += c.second;
}

void AmpliconStats::printSummary(FILE* out) const {
    PerAmplicon sum;
    for (const PerAmplicon& a : amps_) {
        sum.total += a.total;
        sum.start += a.start;
        sum.end += a.end;
        sum.both += a.both;
    }
    int64_t cross = 0;
    for (const auto& c : cross_) cross += c.second;
    fprintf(out, "Amplicon stat:\n");
    fprintf(out, "%s : %ld\n", "total_matched", (long)sum.total);
    fprintf(out, "%s : %ld\n", "match_start", (long)sum.start);
    fprintf(out, "%s : %ld\n", "match_end", (long)sum.end);
    fprintf(out, "%s : %ld\n", "match_both_ends", (long)sum.both);
    fprintf(out, "%s : %ld\n", "unmatched", (long)unmatched_);
    fprintf(out, "%s : %ld\n", "skipped", (long)skipped_);
    fprintf(out, "%s : %ld\n", "cross_matched", (long)cross);
}

void AmpliconStats::writeMetrics(const std::string& path, const std::vector<Amplicon>& amplicons) const {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw RuntimeError(format_error("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    // Registered only once the open has succeeded, so a failed open leaves nothing to remove.
    registerPartialOutput(path);
    printSummary(f);
    fputs(kRule, f);
    fputs("id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n", f);
    for (const Amplicon& a : amplicons) {
        const PerAmplicon& s = amps_[a.id];
        // Starts turn 1-based while exclusive ends already equal the 1-based last base: [100, 250)
        // prints as 101 250.
        fprintf(f, "%d %ld %ld %ld %ld %s %u %u %u %u\n", a.id, (long)s.total, (long)s.start, (long)s.end,
                (long)s.both, a.contig.c_str(), a.pcrStart + 1, a.pcrEnd, a.insertStart + 1, a.insertEnd);
    }
    fputs(kRule, f);
    fputs("cross matched:\n", f);
    fputs("amp1 amp2 matches\n", f);
    for (const auto& c : cross_) fprintf(f, "%d %d %ld\n", c.first.first, c.first.second, (long)c.second);
    // Output is buffered, so an earlier write error shows up here and a late one in fclose. errno
    // is saved first because fclose may overwrite it.
    const bool written = !ferror(f);
    const int werr = errno;
    if (fclose(f) != 0 || !written) {
        const int err = written ? errno : werr;
        // Stays registered: the failing run removes it on the way out.
        throw RuntimeError(format_error("Failed to close file %s: %s\n", path.c_str(), strerror(err ? err : EIO)));
    }
    releasePartialOutput(path);
}

bool canWriteLater(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        return access(path.c_str(), W_OK) == 0;
    }
    if (errno != ENOENT) return false;
    const size_t slash = path.rfind('/');
    // "out/a.txt" gives "out", "a.txt" gives "." and "/a.txt" gives "/", where the cut alone would
    // leave an empty name.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return false;
    // The failed stat left ENOENT behind, which would look like an error to a caller reading
    // errno.
    errno = 0;
    return true;
}
