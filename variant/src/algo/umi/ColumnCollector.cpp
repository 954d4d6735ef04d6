/*
 * Feeds one UMI group's per-column observations into a likelihood matrix or, in training, into a
 * LocusTally. A group starts with reset(), gathers through the inline add() and addDuplex(), and
 * ends in one of the two apply() overloads. The two any-flags tie these steps together: while one
 * is false, the lists of its kind are empty, so clearing and reading can skip them.
 */
#include "algo/umi/ColumnCollector.h"

#include <algorithm>

namespace {

template <class T>
void clearLists(std::vector<std::vector<T>>& lists) {
    for (auto& l : lists) l.clear();
}

} // namespace

void ColumnCollector::reset(int32_t tid, int32_t ncols, const std::vector<int32_t>* refPos) {
    tid_ = tid;
    ncols_ = ncols;
    refPos_ = refPos;
    // Clearing covers columns beyond the new ncols too; left there, old observations would
    // reappear in a later, longer group.
    if (anySingle_) clearLists(cols_);
    if (anyDuplex_) clearLists(duplexCols_);
    anySingle_ = anyDuplex_ = false;
    if ((int32_t)cols_.size() < ncols) cols_.resize((size_t)std::max(ncols, 0));
}

const std::vector<UMI_MODEL::bq_t>* ColumnCollector::single(int col) const {
    return anySingle_ && col >= 0 && col < ncols_ && (size_t)col < cols_.size() ? &cols_[(size_t)col] : nullptr;
}

const std::vector<UMI_MODEL::DuplexBQ>* ColumnCollector::duplex(int col) const {
    return anyDuplex_ && col >= 0 && col < ncols_ && (size_t)col < duplexCols_.size() ? &duplexCols_[(size_t)col]
                                                                                       : nullptr;
}

int ColumnCollector::modelDim(const UMI_MODEL::RepAwareErrorModel& context) {
    if (context.defaultModel) return context.defaultModel->dim;
    if (!context.rep_em.empty() && context.rep_em.begin()->second) return context.rep_em.begin()->second->dim;
    return context.dim;
}

void ColumnCollector::apply(const UMI_MODEL::RepAwareErrorModel& context, double* lik) const {
    if (!lik || (!anySingle_ && !anyDuplex_)) return;
    const int dim = modelDim(context);
    for (int i = 0; i < ncols_; ++i) {
        const std::vector<UMI_MODEL::bq_t>* s = single(i);
        const std::vector<UMI_MODEL::DuplexBQ>* d = duplex(i);
        // Once one column has an observation, single() returns a list for every valid column, so
        // empty ones are turned into null here.
        if (s && s->empty()) s = nullptr;
        if (d && d->empty()) d = nullptr;
        if (s || d) context.applyAllObsAt(s, d, i, lik + (size_t)i * dim);
    }
}

void ColumnCollector::apply(const UMI_MODEL::RepAwareErrorModel& context, double* lik, LocusTally* tally) {
    if (!tally) {
        apply(context, lik);
        return;
    }
    const int dim = context.defaultModel ? context.defaultModel->dim : context.dim;
    const bool isBase = dim == 4;
    // Positions are passed on only when there is one for each column; a shorter vector gives null.
    const int32_t* ref = refPos_ && (int)refPos_->size() >= ncols_ ? refPos_->data() : nullptr;
    if (anySingle_) tally->accumSingle(tid_, ncols_, ref, cols_.data(), isBase, dim);
    if (anyDuplex_) tally->accumDuplex(tid_, ncols_, ref, duplexCols_.data(), isBase, dim);
    if ((int)cols_.size() < ncols_) cols_.resize((size_t)ncols_);
    tally->accumBQ(cols_.data(), ncols_, isBase);
}
