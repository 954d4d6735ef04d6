#include "algo/umi/ColumnCollector.h"

namespace {

constexpr size_t kColumnReserve = 16;

template <class T>
void clearLists(std::vector<std::vector<T>>& lists) {
    for (auto& l : lists) l.clear();
}

template <class T>
std::vector<T>& column(std::vector<std::vector<T>>& lists, int ncols, int col) {
    if ((int)lists.size() < ncols) lists.resize((size_t)ncols);
    std::vector<T>& l = lists[(size_t)col];
    if (!l.capacity()) l.reserve(kColumnReserve);
    return l;
}

} // namespace

void ColumnCollector::reset(int32_t tid, int32_t ncols, const std::vector<int32_t>* refPos) {
    tid_ = tid;
    ncols_ = ncols;
    refPos_ = refPos;
    if (anySingle_) clearLists(cols_);
    if (anyDuplex_) clearLists(duplexCols_);
    anySingle_ = anyDuplex_ = false;
}

void ColumnCollector::add(int col, uint8_t value, uint8_t quality) {
    if (col < 0 || col >= ncols_) return;
    column(cols_, ncols_, col).push_back(UMI_MODEL::bq_t{value, quality});
    anySingle_ = true;
}

void ColumnCollector::addDuplex(int col, uint8_t value1, uint8_t quality1, uint8_t value2, uint8_t quality2) {
    if (col < 0 || col >= ncols_) return;
    column(duplexCols_, ncols_, col).push_back(UMI_MODEL::DuplexBQ{value1, quality1, value2, quality2});
    anyDuplex_ = true;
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
    const int32_t* ref = refPos_ && (int)refPos_->size() >= ncols_ ? refPos_->data() : nullptr;
    if (anySingle_) tally->accumSingle(tid_, ncols_, ref, cols_.data(), isBase, dim);
    if (anyDuplex_) tally->accumDuplex(tid_, ncols_, ref, duplexCols_.data(), isBase, dim);
    if ((int)cols_.size() < ncols_) cols_.resize((size_t)ncols_);
    tally->accumBQ(cols_.data(), ncols_, isBase);
}
