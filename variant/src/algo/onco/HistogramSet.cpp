/*
 * Keeps depth histograms as rows of one flat array and maps depths to bins. The bins must be built
 * before init(), which sizes the rows from them and keeps only a pointer. Sets are combined by
 * name through the index, while the binary form holds bare counts without names or bin layout, so
 * reader and writer must agree on both.
 */
#include "algo/onco/HistogramSet.h"

#include <climits>
#include <cmath>

void OrientationDepthBins::build() {
    double step = (double)(upper_limit - lower_limit) / num_bins;
    // Fewer depths than bins: one bin per depth, as a smaller step would repeat bounds. Limits 1
    // and 201 with 200 bins give step 1 and bounds 1 to 200.
    if (step < 1) {
        num_bins = upper_limit - lower_limit;
        step = 1;
    }
    bounds.resize(num_bins);
    for (int i = 0; i < num_bins; ++i) bounds[i] = lower_limit + (int)rint(i * step);
    // The table ends at the last bound because bin() sends anything deeper to the last bin. At
    // least one bin must exist here.
    bin_lookup.assign(bounds.back() + 1, -1);
    int k = 0;
    for (int v = bounds.front(); v <= bounds.back(); ++v) {
        while (k + 1 < num_bins && bounds[k + 1] <= v) ++k;
        bin_lookup[v] = k;
    }
}

void setOrientationDepthBins(OrientationDepthBins& bins, int maxDepth) {
    bins.set(1, maxDepth + 1, maxDepth);
    bins.build();
}

void HistogramSet::init(const OrientationDepthBins* b, const std::vector<std::string>& n) {
    bins = b;
    names = n;
    counts.assign(names.size() * (size_t)bins->num_bins, 0);
    totals.assign(names.size(), 0);
    index.clear();
    // A name given twice gets two rows, but find() returns the later one.
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = (int)i;
}

int HistogramSet::find(const std::string& name) const {
    auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
}

void HistogramSet::add(const HistogramSet& other) {
    // Bins are matched by position, not by depth; the smaller count keeps both rows within their
    // bounds.
    const int nb = bins->num_bins < other.bins->num_bins ? bins->num_bins : other.bins->num_bins;
    for (size_t j = 0; j < other.names.size(); ++j) {
        const int i = find(other.names[j]);
        if (i < 0) continue;
        int64_t* to = row(i);
        const int64_t* from = other.row((int)j);
        for (int b = 0; b < nb; ++b) to[b] += from[b];
        totals[i] += other.totals[j];
    }
}

// The two indexes must differ, since each source bin is zeroed right after it is added.
void HistogramSet::moveInto(int from, int to) {
    int64_t* a = row(from);
    int64_t* b = row(to);
    for (int k = 0; k < bins->num_bins; ++k) {
        b[k] += a[k];
        a[k] = 0;
    }
    totals[to] += totals[from];
    totals[from] = 0;
}

void HistogramSet::restrictTo(const std::vector<std::string>& keep) {
    HistogramSet kept;
    // A name in keep that this set lacks stays as a zero row.
    kept.init(bins, keep);
    kept.add(*this);
    *this = std::move(kept);
}

bool HistogramSet::writeText(FILE* out) const {
    if (fputs("depth", out) < 0) return false;
    for (const std::string& n : names)
        if (fprintf(out, "\t%s", n.c_str()) < 0) return false;
    if (fputc('\n', out) == EOF) return false;
    for (int b = 0; b < bins->num_bins; ++b) {
        const int lower = bins->bounds[b];
        if (fprintf(out, "%d", lower) < 0) return false;
        const int bi = bins->bin(lower);
        for (size_t i = 0; i < names.size(); ++i)
            if (fprintf(out, "\t%ld", (long)(uint32_t)count((int)i, bi)) < 0) return false;
        if (fputc('\n', out) == EOF) return false;
    }
    return true;
}

bool HistogramSet::write(FILE* out) const {
    std::vector<int32_t> buf(bins->num_bins);
    for (size_t i = 0; i < names.size(); ++i) {
        const int64_t* r = row((int)i);
        for (int b = 0; b < bins->num_bins; ++b) {
            // Checked before the narrowing cast. On failure the rows already written remain in the
            // stream.
            if (r[b] < 0 || r[b] > INT32_MAX) return false;
            buf[b] = (int32_t)r[b];
        }
        if (fwrite(buf.data(), sizeof(int32_t), buf.size(), out) != buf.size()) return false;
    }
    return true;
}

bool HistogramSet::read(FILE* in, bool* negative) {
    std::vector<int32_t> buf(bins->num_bins);
    for (size_t i = 0; i < names.size(); ++i) {
        if (fread(buf.data(), sizeof(int32_t), buf.size(), in) != buf.size()) return false;
        int64_t* r = row((int)i);
        int64_t sum = 0;
        for (int b = 0; b < bins->num_bins; ++b) {
            // The flag is only ever set, so the caller must clear it first; reading goes on and
            // the negative value is stored.
            if (buf[b] < 0) *negative = true;
            r[b] = buf[b];
            sum += buf[b];
        }
        totals[i] = sum;
    }
    return true;
}
