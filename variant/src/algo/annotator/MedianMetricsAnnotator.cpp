/*
 * Collects fragment length, mapping quality, base quality and read position from the reads
 * assigned to each allele, one sample at a time, and writes their medians as FORMAT values. Two
 * CIGAR walks support this: one finds the read base at the site, the other turns its offset into a
 * distance from the read ends. The lists are indexed by original allele number and reused between
 * calls on a thread.
 */
#include "algo/annotator/MedianMetricsAnnotator.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "algo/annotator/AnnotationReads.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VariantContext.h"
#include "readdata/bam1.h"

namespace annot {

// Moves a reference cursor rpos and a read cursor q along the CIGAR. With the read at 100 and
// CIGAR 5S10M, site 103 gives offset 8, and site 98 falls in the soft clip at offset 3.
int siteOffset(const Read& r, int64_t site) {
    if (site >= int64_t(r.end)) return -1;
    int64_t rpos = r.pos;
    int q = 0;
    for (int i = 0; i < r.ncigar; ++i) {
        const int op = int(r.cigar[i] & 0xf);
        const int len = int(r.cigar[i] >> 4);
        switch (op) {
        case BAM_CSOFT_CLIP:
            // A leading soft clip long enough to reach back to the site.
            if (rpos > site && rpos - site <= len) return q + len - int(rpos - site);
            q += len;
            break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            if (rpos > site) return -1;
            if (site < rpos + len) return q + int(site - rpos) < r.len ? q + int(site - rpos) : -1;
            q += len;
            rpos += len;
            break;
        case BAM_CINS:
            q += len;
            break;
        case BAM_CDEL:
        case BAM_CREF_SKIP:
            // No base stands at a deleted position.
            if (rpos > site) return -1;
            if (site < rpos + len) return -1;
            rpos += len;
            break;
        // Hard clips and padding move neither cursor.
        default:
            break;
        }
    }
    return -1;
}

// For CIGAR 10M and o = 3, dist is 3 and total is 10, so the result is min(3, 6) = 3.
int positionValue(const Read& r, int o) {
    int cursor = 0, dist = 0, total = 0;
    bool found = false;
    for (int i = 0; i < r.ncigar; ++i) {
        const int op = int(r.cigar[i] & 0xf);
        const int len = int(r.cigar[i] >> 4);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CSOFT_CLIP) total += len;
        // The walk goes on after the base is found because total needs the whole CIGAR.
        if (found) continue;
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            if (o < cursor + len) {
                dist += o - cursor;
                found = true;
            } else {
                cursor += len;
                dist += len;
            }
            break;
        case BAM_CDEL:
            dist += len;
            break;
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
            cursor += len;
            if (cursor >= o) found = true;
            break;
        default:
            break;
        }
    }
    return std::min(dist, total - dist - 1);
}

}  // namespace annot

namespace {

struct MedianScratch {
    std::vector<int> kept;
    std::vector<std::vector<int>> frl, bq, pos, mq;  // per allele index
};

}  // namespace

void MedianMetricsAnnotator::annotate(VariantContext& vc, const AnnotationContext& c) const {
    if (!c.clips || !c.samples) return;
    thread_local MedianScratch sc;
    annot::keptAlleles(c, sc.kept);
    const size_t nAlleles = size_t(annot::alleleCount(c));
    for (auto* v : {&sc.frl, &sc.bq, &sc.pos, &sc.mq}) v->resize(nAlleles);
    for (size_t s = 0; s < c.samples->size(); ++s) {
        // Without this, reads of the previous sample would enter this sample's medians.
        for (auto* v : {&sc.frl, &sc.bq, &sc.pos, &sc.mq})
            for (auto& l : *v) l.clear();
        for (size_t i = 0; i < c.clips->size(); ++i) {
            const Read* r = (*c.clips)[i].read;
            if (!r || annot::outputSample(c, r) != int(s)) continue;
            // Mapping quality 255 means unavailable in SAM, so it must not enter a median.
            if (r->mapq < 1 || r->mapq > 254) continue;
            int a = annot::supportedAllele(c, annot::likelihoodRow(c, i), true);
            if (a < 0) continue;
            // The template length is negative for one mate of a pair; only its size matters.
            sc.frl[size_t(a)].push_back(std::abs(r->isize));
            if (a == 0) continue;
            sc.mq[size_t(a)].push_back(r->mapq);
            int o = annot::siteOffset(*r, c.pos);
            // A read with a deletion at the site has no base there, but its mapping quality and
            // fragment length are already recorded and still count.
            if (o < 0) continue;
            sc.bq[size_t(a)].push_back(r->getQuals()[o]);
            sc.pos[size_t(a)].push_back(annot::positionValue(*r, o));
        }
        const char* name = (*c.samples)[s].c_str();
        // Values go out in kept-allele order, so REF and two ALTs give three MFRL values and two
        // of the others. An allele without reads still gets its entry, from the median of an empty
        // list.
        for (int a : sc.kept) {
            setFormat(vc, name, "MFRL", "%d", annot::medianOf(sc.frl[size_t(a)]));
            if (a == 0) continue;
            setFormat(vc, name, "MBQ", "%d", annot::medianOf(sc.bq[size_t(a)]));
            setFormat(vc, name, "MPOS", "%d", annot::medianOf(sc.pos[size_t(a)]));
            setFormat(vc, name, "MMQ", "%d", annot::medianOf(sc.mq[size_t(a)]));
        }
    }
}
