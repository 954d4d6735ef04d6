/*
 * Compares reads supporting ALT with reads supporting REF by rank sum tests on base quality,
 * clipping, mapping quality and read position. Values come from scored clips, else from a pileup,
 * else from raw histogram texts already in the record. Reads fill pooled lists for the site and,
 * with clips, separate lists per allele; texts fill histograms. The lists are then sorted and
 * tested, and allele-specific results are written as finished scores or, for a gVCF, as raw
 * histograms. Working buffers are shared by all calls on a thread.
 */
#include "algo/annotator/RankSumAnnotator.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "algo/annotator/AnnotationReads.h"
#include "algo/annotator/RawData.h"
#include "base/Statistics.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"

namespace {

// The three quantities with an allele-specific form, in output order.
struct ASKeys {
    // The key of the finished score, one value per ALT; raw below is the key of the mergeable
    // histograms, one per allele with REF first.
    const char* as;
    const char* raw;
};
const ASKeys kAS[3] = {{"AS_MQRankSum", "AS_RAW_MQRankSum"},
                       {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"},
                       {"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"}};
// Positions in kAS, which must keep the same order.
enum { kMQ = 0, kPos = 1, kBQ = 2 };

// The order must match the LBQ to LPOS indexes, since siteZ and the lists are addressed by the
// same number.
const char* const kSiteKeys[] = {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum"};

struct Lists {
    std::vector<int> alt[4], ref[4];  // BaseQ, Clipping, MQ, ReadPos
    void clear() {
        for (int k = 0; k < 4; ++k) {
            alt[k].clear();
            ref[k].clear();
        }
    }
};
// This order differs from kMQ, kPos, kBQ, so an index of one kind must be translated before it is
// used as the other.
enum { LBQ = 0, LCLIP = 1, LMQ = 2, LPOS = 3 };

struct RankSumScratch {
    Lists lists;
    // Fixed slots are cleared rather than rebuilt, so their vectors keep their capacity from site
    // to site.
    std::vector<int> perAllele[3][8];  // clip mode: values per kept-allele rank (first 8)
    std::vector<std::vector<int>> more[3];  // ranks from 8 on
    std::vector<int> kept, rank;
    std::vector<std::pair<int, int>> ties;
    std::vector<int> a, b;
};

thread_local RankSumScratch tScratch;

// z from two sorted lists.
double rankSumSorted(int direction, const std::vector<int>& alt, const std::vector<int>& ref,
                     std::vector<std::pair<int, int>>& ties) {
    // Each distinct value becomes one pair of counts (alt, ref), in rising order. Alt {10, 20} and
    // ref {20, 30} give (1,0), (1,1), (0,1). Unsorted input would split a value over several pairs
    // and give wrong ranks.
    ties.clear();
    size_t i = 0, j = 0;
    while (i < alt.size() || j < ref.size()) {
        // Takes the smaller of the two heads; when one list is used up, the other supplies the
        // value.
        int v = i < alt.size() && (j >= ref.size() || alt[i] <= ref[j]) ? alt[i] : ref[j];
        int na = 0, nr = 0;
        while (i < alt.size() && alt[i] == v) ++na, ++i;
        while (j < ref.size() && ref[j] == v) ++nr, ++j;
        ties.emplace_back(na, nr);
    }
    return rank_sum_z(direction, int32_t(alt.size()), int32_t(ref.size()), ties);
}

// z from two value -> count histograms, without expanding them: merged
// counts can be large. NaN when a side is empty or the counts overflow.
double rankSumHistograms(int direction, const std::map<int32_t, int32_t>* alt, const std::map<int32_t, int32_t>& ref,
                         std::vector<std::pair<int, int>>& ties) {
    static const std::map<int32_t, int32_t> kEmpty;
    // An ALT that has no histogram is treated as one with no reads.
    if (!alt) alt = &kEmpty;
    ties.clear();
    int64_t na = 0, nr = 0;
    auto i = alt->begin(), j = ref.begin();
    while (i != alt->end() || j != ref.end()) {
        int32_t v = i != alt->end() && (j == ref.end() || i->first <= j->first) ? i->first : j->first;
        int ca = 0, cr = 0;
        if (i != alt->end() && i->first == v) ca = (i++)->second;
        if (j != ref.end() && j->first == v) cr = (j++)->second;
        // Counts come from parsed text, so a negative one is possible and makes the whole test
        // void.
        if (ca < 0 || cr < 0) return NAN;
        // A value that nobody holds is no tie group.
        if (ca == 0 && cr == 0) continue;
        na += ca;
        nr += cr;
        ties.emplace_back(ca, cr);
    }
    // The sums are kept in 64 bits and checked here, so the casts to 32 bits below lose nothing
    // and the total fits too.
    if (na > (1 << 30) || nr > (1 << 30) || na + nr > (1 << 30)) return NAN;
    return rank_sum_z(direction, int32_t(na), int32_t(nr), ties);
}

}  // namespace

double rankSumTest(int direction, const std::vector<int>& alt, const std::vector<int>& ref) {
    RankSumScratch& sc = tScratch;
    // Sorting works on copies, so callers may pass unsorted lists and get them back unchanged.
    sc.a.assign(alt.begin(), alt.end());
    sc.b.assign(ref.begin(), ref.end());
    std::sort(sc.a.begin(), sc.a.end());
    std::sort(sc.b.begin(), sc.b.end());
    return rankSumSorted(direction, sc.a, sc.b, sc.ties);
}

void RankSumAnnotator::addHeaderLines(VCFHeader& header) {
    for (const ASKeys& k : kAS) {
        if (gvcf) {
            // A key is swapped only if it was selected, so this never switches on an annotation
            // nobody asked for. The swap precedes the base class call, which thus sees the final
            // key set.
            if (infoKeys.erase(k.as)) infoKeys.insert(k.raw);
        } else {
            if (infoKeys.erase(k.raw)) infoKeys.insert(k.as);
        }
    }
    Annotator::addHeaderLines(header);
}

void RankSumAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    if (c.variantType == 0) {
        // With neither clips nor a pileup, the values came in with the record and no longer apply
        // to a site without a variant.
        if (!c.clips && !c.pileup) {
            for (const char* k : kSiteKeys) vc.INFO.erase(k);
            for (const ASKeys& k : kAS) vc.INFO.erase(k.raw);
            vc.INFO.erase("ReadPosEndDist");
            vc.INFO.erase("NBQ");
        }
        return;
    }
    RankSumScratch& sc = tScratch;
    Lists& L = sc.lists;
    L.clear();
    annot::keptAlleles(c, sc.kept);
    const int nAlleles = annot::alleleCount(c);
    // Maps an original allele number to its place among the kept alleles, -1 for a dropped one.
    // The per-allele lists go by this place.
    sc.rank.assign(size_t(nAlleles), -1);
    for (size_t k = 0; k < sc.kept.size(); ++k) sc.rank[size_t(sc.kept[k])] = int(k);
    // Allele-specific values: per-allele lists from clips, histograms from
    // merged texts (their counts can be large).
    bool wanted[3];
    const size_t nKept = sc.kept.size();
    auto values = [&](int k, size_t rank) -> std::vector<int>& {
        return rank < 8 ? sc.perAllele[k][rank] : sc.more[k][rank - 8];
    };
    for (int k = 0; k < 3; ++k) {
        // Either form needs the same per-allele values, so selecting one is enough to collect
        // them.
        wanted[k] = isInfoSelected(kAS[k].as) || isInfoSelected(kAS[k].raw);
        for (auto& v : sc.perAllele[k]) v.clear();
        sc.more[k].assign(nKept > 8 ? nKept - 8 : 0, std::vector<int>());
    }
    std::unique_ptr<ASKVRawData<int, int>> raw[3];
    int64_t posSum = 0, posCount = 0, nbqSum = 0, nbqCount = 0;
    // Only the first REF base is compared with pileup bases; 0 stands for no reference and matches
    // no base letter.
    const char refBase = c.ref && c.ref->length ? c.ref->bases[0] : 0;

    if (c.clips) {
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const ReadClip& clip = (*c.clips)[i];
            const Read* r = clip.read;
            // Mapping quality 0 and 255 (unavailable in SAM) say nothing usable about the
            // placement.
            if (!r || r->mapq < 1 || r->mapq > 254) continue;
            int a = annot::supportedAllele(c, annot::likelihoodRow(c, i), false);
            if (a < 0) continue;
            const bool alt = a != 0;
            const int rk = sc.rank[size_t(a)];
            const uint8_t* quals = r->getQuals();
            const int L_ = r->len;
            // Inside a clip linked to its mate the capped qualities hold;
            // elsewhere the read's own.
            auto qualAt = [&](int o) -> int {
                if (clip.mate && o >= clip.soff && o < clip.eoff) return r->clipGetQual(clip, o);
                return quals[o];
            };
            Locus wb, we;
            annot::usableSpan(*r, wb, we);
            Read::AlignIter it;
            // Deletions are asked for as well, so that a read whose site is deleted still yields a
            // quality and a position.
            r->initAlignIter(it, wb, we, Read::SNP | Read::DEL);
            while (r->nextAlignIter(it)) {
                // Segments come in reference order and rend is exclusive: one starting past the
                // site ends the search, one ending at or before it is passed over.
                if (int64_t(it.rbeg) > c.pos) break;
                if (int64_t(it.rend) <= c.pos) continue;
                // An aligned segment with qbeg 20 and rbeg 100 puts site 105 at offset 25. A
                // deletion has no base at the site, so its qbeg is used instead.
                int n = it.type == Read::DEL ? it.qbeg : it.qbeg + int(c.pos - int64_t(it.rbeg));
                if (n < 0 || n >= L_) break;
                int q = qualAt(n);
                // Distance to the nearer end, counted from 0: offset 90 in a read of 100 gives
                // min(90, 9) = 9.
                int d = std::min(n, L_ - 1 - n);
                (alt ? L.alt : L.ref)[LBQ].push_back(q);
                (alt ? L.alt : L.ref)[LPOS].push_back(d);
                if (wanted[kBQ]) values(kBQ, size_t(rk)).push_back(q);
                if (wanted[kPos]) values(kPos, size_t(rk)).push_back(d);
                if (alt) {
                    // Up to five bases on both sides of the site are taken, cut at the read ends:
                    // offset 2 in a read of 100 uses offsets 0 to 7 and counts 8. The final NBQ is
                    // therefore a mean per base, not per read.
                    for (int o = std::max(n - 5, 0); o <= std::min(n + 5, L_ - 1); ++o) nbqSum += qualAt(o);
                    nbqCount += std::min(n + 5, L_ - 1) - std::max(n - 5, 0) + 1;
                }
                posSum += d;
                ++posCount;
                // One segment covers the site, so a read adds at most one base quality and one
                // position.
                break;
            }
            // The value is the number of read bases outside the clip: a read of 150 with a clip
            // from 10 to 140 gives 20.
            if (!c.pileup) (alt ? L.alt : L.ref)[LCLIP].push_back(L_ - (clip.eoff - clip.soff));
            (alt ? L.alt : L.ref)[LMQ].push_back(r->mapq);
            // Mapping quality does not depend on a base at the site, so it is recorded even when
            // the loop above found none.
            if (wanted[kMQ]) values(kMQ, size_t(rk)).push_back(r->mapq);
        }
    } else if (c.pileup) {
        for (const Read* r : *c.pileup) {
            // This stop relies on the pileup being sorted by start position.
            if (int64_t(r->pos) > c.pos) break;
            if (int64_t(r->end) <= c.pos) continue;
            if (r->mapq == 0 || r->mapq == 255) continue;
            Locus wb, we;
            annot::usableSpan(*r, wb, we);
            int f = annot::alignedOffset(*r, Locus(c.pos), wb, we);
            if (f < 0) continue;
            const uint8_t* quals = r->getQuals();
            int q = quals[f];
            // Base calls below quality 6 are left out altogether, from mapping quality and
            // position too.
            if (q < 6) continue;
            char b = r->getBases()[f];
            bool alt;
            if (b == refBase) {
                alt = false;
            } else {
                alt = false;
                // Without likelihoods a read is assigned by its one base, so only single-base ALTs
                // can match; a base matching neither REF nor an ALT drops the read. The - 1 is
                // there because alts does not hold REF.
                for (size_t j = 1; j < sc.kept.size() && !alt; ++j) {
                    const Allele& x = (*c.alts)[size_t(sc.kept[j] - 1)];
                    alt = x.length == 1 && x.bases[0] == b;
                }
                if (!alt) continue;
            }
            const int L_ = r->len;
            int d = std::min(f, L_ - 1 - f);
            (alt ? L.alt : L.ref)[LBQ].push_back(q);
            (alt ? L.alt : L.ref)[LMQ].push_back(r->mapq);
            (alt ? L.alt : L.ref)[LPOS].push_back(d);
            if (alt) {
                for (int o = std::max(f - 5, 0); o <= std::min(f + 5, L_ - 1); ++o) nbqSum += quals[o];
                nbqCount += std::min(f + 5, L_ - 1) - std::max(f - 5, 0) + 1;
            }
            posSum += d;
            ++posCount;
        }
        for (bool& w : wanted) w = false;  // no allele-specific values from pileups
    } else {
        std::vector<int> map(sc.kept.begin(), sc.kept.end());
        for (int k = 0; k < 3; ++k) {
            auto it = vc.INFO.find(kAS[k].raw);
            if (wanted[k] && it != vc.INFO.end() && !it->second.empty()) {
                raw[k].reset(new ASKVRawData<int, int>(kAS[k].raw));
                const std::string& text = it->second[0];
                // A malformed text leaves no half-merged histogram behind.
                if (!raw[k]->accumulate(map, text.data(), text.size())) raw[k]->counts.clear();
            }
            // Turned off so that the list-based output below skips this key; a filled raw[k]
            // carries it on to the histogram output at the end.
            wanted[k] = false;
            // Erasing has to wait until the text is parsed, as text refers into this INFO entry.
            // The input's raw value must not stay beside the new one.
            vc.INFO.erase(kAS[k].raw);
        }
    }

    double siteZ[4];
    for (int k = 0; k < 4; ++k) {
        std::sort(L.alt[k].begin(), L.alt[k].end());
        std::sort(L.ref[k].begin(), L.ref[k].end());
        siteZ[k] = rankSumSorted(direction, L.alt[k], L.ref[k], sc.ties);
        // A test without a result writes nothing, so the key is not set from here.
        if (!std::isnan(siteZ[k])) setInfo(vc, kSiteKeys[k], "%.3f", siteZ[k]);
    }
    if (posCount) setInfo(vc, "ReadPosEndDist", "%.3f", double(posSum) / double(posCount));
    if (nbqCount) setInfo(vc, "NBQ", "%.3f", double(nbqSum) / double(nbqCount));

    // From clips: the per-allele lists.
    static const int kSiteOf[3] = {LMQ, LPOS, LBQ};
    for (int k = 0; k < 3; ++k) {
        if (!wanted[k]) continue;
        // Both uses below need sorted lists: the text output joins equal neighbours, and the test
        // merges the two sides.
        for (size_t j = 0; j < nKept; ++j) std::sort(values(k, j).begin(), values(k, j).end());
        if (gvcf) {
            if (!isInfoSelected(kAS[k].raw)) continue;
            std::string text;
            char buf[32];
            // Alleles are separated by bars and hold value,count pairs. REF {20, 20, 31} and ALT
            // {25} give 20,2,31,1|25,1. An allele without reads leaves its place empty, so the
            // places still match the alleles.
            for (size_t j = 0; j < nKept; ++j) {
                if (j) text += '|';
                const std::vector<int>& v = values(k, j);
                for (size_t i = 0; i < v.size();) {
                    size_t e = i;
                    while (e < v.size() && v[e] == v[i]) ++e;
                    snprintf(buf, sizeof buf, "%s%d,%zu", i ? "," : "", v[i], e - i);
                    text += buf;
                    i = e;
                }
            }
            setInfo(vc, kAS[k].raw, "%s", text.c_str());
            continue;
        }
        if (!isInfoSelected(kAS[k].as)) continue;
        // REF is place 0 and gets no score; each kept ALT is tested against it alone, not against
        // the other ALTs.
        for (size_t j = 1; j < nKept; ++j) {
            // With a single ALT the site lists are the allele's lists.
            double z = nKept == 2 && nAlleles == 2 ? siteZ[kSiteOf[k]]
                                                   : rankSumSorted(direction, values(k, j), values(k, 0), sc.ties);
            if (std::isnan(z)) setInfo(vc, kAS[k].as, "%s", ".");
            else setInfo(vc, kAS[k].as, "%.3f", z);
        }
    }

    // From merged texts: the histograms.
    for (int k = 0; k < 3; ++k) {
        // Empty counts mean a text that could not be parsed, which yields no value at all rather
        // than a row of dots.
        if (!raw[k] || raw[k]->counts.empty()) continue;
        if (gvcf) {
            std::string key, value;
            // In gVCF mode the merged histograms are written back in raw form, so they can be
            // merged again.
            if (raw[k]->output(key, value)) setInfo(vc, kAS[k].raw, "%s", value.c_str());
            continue;
        }
        if (!isInfoSelected(kAS[k].as)) continue;
        const auto& counts = raw[k]->counts;
        for (size_t j = 1; j < sc.kept.size(); ++j) {
            // There may be fewer histograms than kept alleles; an ALT beyond the end is passed as
            // null.
            double z = rankSumHistograms(direction, j < counts.size() ? &counts[j] : nullptr, counts[0], sc.ties);
            // A missing value keeps one entry per ALT and a valid record.
            if (std::isnan(z)) setInfo(vc, kAS[k].as, "%s", ".");
            else setInfo(vc, kAS[k].as, "%.3f", z);
        }
    }
}
