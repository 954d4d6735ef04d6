#ifndef ALGO_UMI_COLUMNCOLLECTOR_H
#define ALGO_UMI_COLUMNCOLLECTOR_H

// The observations of one UMI group, position by position, kept per thread
// and reused from group to group: lists are only cleared between groups, so
// a warm collector allocates only for a longer or deeper group than before.

#include <cstdint>
#include <vector>

#include "algo/umi/UmiModel.h"

// A small group's bases at one reference position, tallied as they come:
// per base code, and the sum of twice each quality.
struct SiteBaseCount {
    int32_t n[4];
    int32_t sum;
};

// What locus-mode training does with a group's columns: the per-site
// tallies. Columns are given as ncols lists; refPos holds each column's
// reference position or -1.
class LocusTally {
public:
    virtual ~LocusTally() = default;
    virtual void accumSingle(int32_t tid, int ncols, const int32_t* refPos, const std::vector<UMI_MODEL::bq_t>* cols,
                             bool isBase, int dim) = 0;
    virtual void accumDuplex(int32_t tid, int ncols, const int32_t* refPos,
                             const std::vector<UMI_MODEL::DuplexBQ>* cols, bool isBase, int dim) = 0;
    // The strand comparison of duplex groups: one call per strand.
    virtual void accumBQ(const std::vector<UMI_MODEL::bq_t>* cols, int ncols, bool isBase) = 0;
    // True when only columns at reference positions in [lo, hi) of tid can
    // add anything (the strand comparison, which takes every column, is
    // off): a group's other columns need not be gathered.
    virtual bool siteSpan(int32_t tid, int64_t& lo, int64_t& hi) const { return false; }
    // The same as accumSingle of base lists of at most 8 observations, given
    // as counts for positions [lo, lo + width) of tid; a position whose
    // column has no reference base is marked by a negative sum. False when
    // the tally takes lists only.
    virtual bool accumBaseCounts(int32_t tid, int64_t lo, int width, const SiteBaseCount* counts) { return false; }
};

class ColumnCollector {
public:
    // Starts a group of ncols positions: every list is emptied, storage kept.
    void reset(int32_t tid, int32_t ncols, const std::vector<int32_t>* refPos = nullptr);
    // One single observation (base code and quality, or a signed indel
    // length and 0) at column col.
    void add(int col, uint8_t value, uint8_t quality) {
        if (col < 0 || col >= ncols_) return;
        // reset() grew the lists to ncols.
        std::vector<UMI_MODEL::bq_t>& l = cols_[(size_t)col];
        if (!l.capacity()) l.reserve(16);
        l.push_back(UMI_MODEL::bq_t{value, quality});
        anySingle_ = true;
    }
    // One observation of both mates of a pair at column col.
    void addDuplex(int col, uint8_t value1, uint8_t quality1, uint8_t value2, uint8_t quality2) {
        if (col < 0 || col >= ncols_) return;
        column(duplexCols_, col).push_back(UMI_MODEL::DuplexBQ{value1, quality1, value2, quality2});
        anyDuplex_ = true;
    }

    // Multiplies the lists of every column inside the context's window into
    // lik (rows of modelDim(context) doubles), through the model the context
    // picks for that column; a column without a model is left alone.
    void apply(const UMI_MODEL::RepAwareErrorModel& context, double* lik) const;
    // With a tally (training), the lists go to it instead: singles, then
    // pairs, then the strand comparison over the single lists.
    void apply(const UMI_MODEL::RepAwareErrorModel& context, double* lik, LocusTally* tally);

    // The states of the context's default model, else of its first repeat
    // model, else the context's own dim.
    static int modelDim(const UMI_MODEL::RepAwareErrorModel& context);

    int32_t tid() const { return tid_; }
    int32_t ncols() const { return ncols_; }
    const std::vector<UMI_MODEL::bq_t>* single(int col) const;
    const std::vector<UMI_MODEL::DuplexBQ>* duplex(int col) const;
    // Reference position of each column, or -1; null when not set.
    const std::vector<int32_t>* refPos() const { return refPos_; }

private:
    // Column col, the outer vector grown to ncols first; a column's first
    // append reserves room for 16.
    template <class T>
    std::vector<T>& column(std::vector<std::vector<T>>& lists, int col) {
        if ((int)lists.size() < ncols_) lists.resize((size_t)ncols_);
        std::vector<T>& l = lists[(size_t)col];
        if (!l.capacity()) l.reserve(16);
        return l;
    }

    int32_t tid_ = -1;
    int32_t ncols_ = 0;
    std::vector<std::vector<UMI_MODEL::bq_t>> cols_;
    std::vector<std::vector<UMI_MODEL::DuplexBQ>> duplexCols_;
    bool anySingle_ = false, anyDuplex_ = false;
    const std::vector<int32_t>* refPos_ = nullptr;
};

#endif
