#ifndef READDATA_FILTERS_AMPLICONSTATS_H
#define READDATA_FILTERS_AMPLICONSTATS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Amplicon;

// How the reads of a run matched the amplicons of a panel. Each worker
// counts in its own copy and adds it into the master's once, when done.
class AmpliconStats {
public:
    struct PerAmplicon {
        int64_t total = 0, start = 0, end = 0, both = 0;
    };
    // Match kinds: bit 0 the left primer side, bit 1 the right one.
    enum { kStart = 1, kEnd = 2, kBoth = 3 };

    // Zeroes the counters for n amplicons.
    void reset(size_t n);
    void countMatch(int id, int kind);
    void countCross(int id1, int id2) { ++cross_[std::make_pair(id1, id2)]; }
    void countUnmatched() { ++unmatched_; }
    void countSkipped() { ++skipped_; }
    // Adds these counters into into's; safe from several threads at once.
    void mergeInto(AmpliconStats& into) const;

    // "Amplicon stat:" and the seven sums.
    void printSummary(FILE* out) const;
    // The summary, then one line per amplicon and the cross-matches.
    // Throws RuntimeError naming path when it cannot be written (the file stays
    // registered as a partial output, which a failing run removes).
    void writeMetrics(const std::string& path, const std::vector<Amplicon>& amplicons) const;

    const std::vector<PerAmplicon>& perAmplicon() const { return amps_; }
    const std::map<std::pair<int, int>, int64_t>& crossMatches() const { return cross_; }
    int64_t unmatched() const { return unmatched_; }
    int64_t skipped() const { return skipped_; }

private:
    std::vector<PerAmplicon> amps_;
    int64_t unmatched_ = 0, skipped_ = 0;
    std::map<std::pair<int, int>, int64_t> cross_;
};

// Whether path could be written at the end of the run, tested without
// creating, truncating or removing anything: an existing regular file must be
// writable, a new one needs a writable directory. false with errno set.
bool canWriteLater(const std::string& path);

#endif
