// Activity detection of the haplotype caller: per position and sample, the
// likelihoods of the reference against one unspecified other allele from
// the pileup, turned into an activity probability by the allele-count
// model, and the soft-clip spread of active positions.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "algo/vcall/HaplotyperEngine.h"
#include "base/AsciiCase.h"
#include "readdata/Read.h"

namespace {
const int32_t kEvidence = int32_t(0x80000000u);
const int kEventTypes = Read::INS | Read::DEL | Read::SOFTCLIP;

// One aligned span of a read: each base adds its quality's row to the
// position's likelihoods, forwards for a reference-like base, reversed for
// any other. W > 0 fixes the width (3 for the diploid rows, so the adds
// unroll); W == 0 takes it from w. The adds per value are the same either
// way, so the sums are too.
template <int W>
struct SpanAdder {
    const RefConfTable* refConf;
    double* g0;  // the sample's values at the window's first position
    int w, P2, minQ;
    int32_t* depth;
    int32_t* counts;
    double* values;

    void add(const Read::AlignIter& it, Locus b, const char* bases, const uint8_t* quals, const char* ref,
             double hq) const {
        const int width = W > 0 ? W : w, rev = W > 0 ? W - 1 : P2;
        const bool evBefore = it.prevType & kEventTypes, evAfter = it.nextType & kEventTypes;
        for (Locus p = it.rbeg; p < it.rend; ++p) {
            const int q = it.qbeg + int(p - it.rbeg);
            const int Q = quals ? quals[q] : 0;
            if (Q <= minQ) continue;
            const bool first = p == it.rbeg, last = p + 1 == it.rend;
            const size_t i = p - b;
            double* g = g0 + i * size_t(width);
            const double* row = refConf->rowB(Q);
            const bool refLike = upper_ascii(bases[q]) == ref[i] && !(first && evBefore) && !(last && evAfter);
            if (refLike) {
                if constexpr (W == 3) {
                    g[0] += row[0];
                    g[1] += row[1];
                    g[2] += row[2];
                } else {
                    for (int j = 0; j < width; ++j) g[j] += row[j];
                }
                continue;
            }
            if constexpr (W == 3) {
                g[0] += row[2];
                g[1] += row[1];
                g[2] += row[0];
            } else {
                for (int j = 0; j < width; ++j) g[j] += row[rev - j];
            }
            depth[i] |= kEvidence;
            if ((first && it.prevType == Read::SOFTCLIP) || (last && it.nextType == Read::SOFTCLIP)) {
                const int n = counts[i];
                values[i] += (hq - values[i]) / (n + 1);
                counts[i] = n + 1;
            }
        }
    }
};

// One more read over n positions, four at a time (the compiler leaves the
// plain loop scalar). Called with plain values: a bound whose address was
// taken would be reloaded after every add.
void countDepth(int32_t* d, Locus n) {
    const __m128i one = _mm_set1_epi32(1);
    Locus k = 0;
    for (; k + 4 <= n; k += 4) {
        __m128i* v = reinterpret_cast<__m128i*>(d + k);
        _mm_storeu_si128(v, _mm_add_epi32(_mm_loadu_si128(v), one));
    }
    for (; k < n; ++k) ++d[k];
}
}  // namespace

void Haplotyper::Engine::resetLocusBuffers(int n) {
    const size_t width = size_t(std::max(2, param.ploidy)) + 1;
    const size_t ns = std::max<size_t>(samples->size(), 1);
    if (capacity_ < n) {
        capacity_ = n;
        stride_ = size_t(n) * width;
        gl_.assign(ns * stride_, 0.0);
        locusDepth.assign(size_t(n), 0);
        counts.assign(size_t(n), 0);
        values.assign(size_t(n), 0.0);
        return;
    }
    for (size_t s = 0; s < ns; ++s) std::fill_n(gl_.begin() + std::ptrdiff_t(s * stride_), size_t(n) * width, 0.0);
    std::fill_n(locusDepth.begin(), n, 0);
    std::fill_n(counts.begin(), n, 0);
    std::fill_n(values.begin(), n, 0.0);
}

void Haplotyper::Engine::calcLocusLikelihoods(Locus b, Locus m, const char* ref, const std::list<Read*>& reads) {
    const int P2 = std::max(2, param.ploidy), w = P2 + 1;
    const int minQ = param.min_base_qual;
    int32_t* depth = locusDepth.data();
    for (const Read* r : reads) {
        const int col = columnOf(r);
        if (col < 0 || r->mapq < param.min_map_qual) continue;
        Locus wb = b, we = m;
        if (param.fragmentClipsActivity) {
            r->clipToAdaptor(wb, we);
            if (wb >= we) continue;
            countDepth(depth + (wb - b), we - wb);
        } else {
            wb = std::max(b, r->pos);
            we = std::min(m, r->end);
            if (wb >= we) continue;
            Locus db = wb, de = we;
            const bool properPair = (r->flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED &&
                                    !(r->flag & BAM_FREVERSE) != !(r->flag & BAM_FMREVERSE);
            if (properPair && r->isize != 0 && r->isize <= 100) {
                if (r->flag & BAM_FREVERSE) {
                    if (r->mpos < int64_t(r->end)) db = std::max<Locus>(db, Locus(std::max<int64_t>(r->mpos, 0)));
                } else {
                    de = Locus(std::min<int64_t>(de, int64_t(r->pos) + std::abs(int64_t(r->isize))));
                }
            }
            if (db < de) countDepth(depth + (db - b), de - db);
        }
        int head = 0, tail = 0;
        r->countClippedQuals(head, tail, 29);
        const double hq = head + tail;
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        double* g0 = likelihoodsAt(col, 0, w);
        Read::AlignIter it;
        r->initAlignIter(it, wb, we, Read::SNP | Read::DEL);
        while (r->nextAlignIter(it)) {
            if (it.type == Read::DEL) {
                if (minQ >= 30) continue;
                const double* row = refConf->rowB(30);
                // A long deletion shows only at its two ends.
                const Locus ds = it.rbeg - Locus(it.headClip), de = it.rend + Locus(it.tailClip);
                const Locus edge = Locus(param.trim_large_insert + 1) / 2;
                const bool trimmed = param.trim_large_insert >= 1 && de - ds > Locus(param.trim_large_insert);
                for (Locus p = it.rbeg; p < it.rend; ++p) {
                    if (trimmed && p >= ds + edge && p + edge < de) continue;
                    double* g = likelihoodsAt(col, int(p - b), w);
                    for (int j = 0; j < w; ++j) g[j] += row[P2 - j];
                    locusDepth[p - b] |= kEvidence;
                }
                continue;
            }
            if (w == 3)
                SpanAdder<3>{refConf, g0, w, P2, minQ, locusDepth.data(), counts.data(), values.data()}.add(
                    it, b, bases, quals, ref, hq);
            else
                SpanAdder<0>{refConf, g0, w, P2, minQ, locusDepth.data(), counts.data(), values.data()}.add(
                    it, b, bases, quals, ref, hq);
        }
    }
}

void Haplotyper::Engine::calcActivity(Locus b, Locus m, double* probs, int* spreads) {
    const int P2 = std::max(2, param.ploidy), w = P2 + 1;
    const double callT = std::min(callConf, 4.0), emitT = std::min(emitConf, 4.0);
    static const char kRefBase[] = "N";
    const Allele ref(kRefBase, 1);
    for (Locus p = b; p < m; ++p) {
        const size_t i = p - b;
        if (!(locusDepth[i] & kEvidence)) {
            probs[i] = 0;
            spreads[i] = 0;
            continue;
        }
        bool any = false;
        for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
            GenotypeLikelihoods& sl = sampleLikelihoods[s];
            sl.gl.clear();
            const double* g = likelihoodsAt(int(s), int(i), w);
            if (g[0] == 0) continue;
            const double mx = *std::max_element(g, g + w);
            for (int j = 0; j < w; ++j) sl.gl.push_back(std::round(-10 * (g[j] - mx)) * -0.1);
            sl.ploidy = P2;
            any = true;
        }
        locusDepth[i] &= ~kEvidence;
        const double mean = probs[i];
        probs[i] = 0;
        spreads[i] = 0;
        if (!any) continue;
        siteAlleles.assign(1, NON_REF_ALLELE);
        double qual = 0;
        if (computeQual(ref, siteAlleles, sampleLikelihoods, qual, kEmitVariant, callT, emitT, 0, true) > 0) {
            const int depth = locusDepth[i];
            switch (param.active_metric) {
            case 0: probs[i] = 1 - std::pow(10.0, -qual / 10); break;
            // No reads counted here (a fragment-narrowed depth): no value.
            case 2: probs[i] = depth > 0 ? -10 * acResult.log10LikelihoodAC0 / depth : 0; break;
            default: probs[i] = qual;
            }
            spreads[i] = mean > 6.0 ? int(mean) : 0;
        }
    }
}
