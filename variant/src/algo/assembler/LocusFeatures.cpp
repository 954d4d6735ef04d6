/*
 * Turns the aligned reads of a window into allele counts per reference position, then picks out
 * the positions whose alleles have enough support. Each accepted clip is walked along its CIGAR
 * with one pending allele, counted only when the walk moves to another position, because inserted
 * bases and the base after them form one allele. Soft-clipped ends are gathered in the same walk.
 * The filter then separates positions with several alleles from those with a lone non-reference
 * one.
 */
#include "algo/assembler/LocusFeatures.h"

#include <algorithm>
#include <cstdio>

#include "readdata/Read.h"
#include "readdata/bam1.h"

// featureIndex holds each allele's slot in features, so erasing or reordering features alone would
// send later support to the wrong entry.
void LocusFeatureSet::addFeature(const std::string& bases, int n)
{
    ++count;
    auto it = featureIndex.find(bases);
    if (it != featureIndex.end()) {
        features[(size_t)it->second].support += n;
        return;
    }
    featureIndex.emplace(bases, (int)features.size());
    features.push_back(LocusFeature{bases, n});
}

bool acceptFeatureClip(const ReadClip& c, Locus start, Locus end, int minClipLength, int minMapQual)
{
    if (c.eoff - c.soff < minClipLength) return false;
    if ((int)c.read->mapq < minMapQual) return false;
    if (c.read->extendedFlag() & ((uint32_t)Read::BADMATE << 16)) return false;
    return c.sloc < end && start < c.eloc;
}

// Without a mate the lookups go straight to the read's own qualities, so the read must outlive
// them. With one, the buffer begins at read offset s and only offsets in [s, e) are valid; it
// never shrinks, so bytes beyond may be left from an earlier clip.
void ClipQualities::load(const ReadClip& c)
{
    raw_ = c.read->getQuals();
    capped_ = c.mate != nullptr;
    if (!capped_) return;
    int s, e;
    c.getPaddedRange(s, e);
    if (buf_.size() < (size_t)(e - s)) buf_.resize((size_t)(e - s));
    base_ = s;
    c.getQuals(buf_.data());
}

// For 5H10S85M and cidx 2 only the 5H is checked, giving true; for 85M10S the M is met, giving
// false.
bool isLeadingClip(const Read& read, int cidx)
{
    for (int k = 0; k < cidx - 1; ++k)
        if ((read.cigar[k] & 0xf) != BAM_CHARD_CLIP) return false;
    return true;
}

namespace {

// The one allele a read shows next: its position (-1 for none) and text.
struct Pending {
    int64_t pos = -1;
    std::string text;
};

}  // namespace

void collectLocusFeatures(Locus start, Locus end, const std::vector<ReadClip>& clips, const uint8_t* ref,
                          std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClip>& softClips,
                          int minBaseQual, bool extendSoftclip, int minClipLength, int minMapQual)
{
    // Returns before the outputs are cleared, so an empty window leaves their old contents in
    // place.
    if (end <= start) return;
    const size_t n = end - start;
    features.clear();
    features.resize(n);
    softClips.clear();
    softClips.resize(n);
    for (size_t i = 0; i < n; ++i) {
        features[i].locus = start + (Locus)i;
        features[i].refBase = (char)ref[i];
    }
    const int mask = Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP;
    ClipQualities quals;
    Pending pending;
    std::string key;
    // Does not reset pending, so the caller must set a new position afterwards or the same allele
    // would be counted twice.
    auto flush = [&]() {
        if (pending.pos >= 0) features[(size_t)(pending.pos - start)].addFeature(pending.text, 1);
    };
    for (const ReadClip& c : clips) {
        if (!acceptFeatureClip(c, start, end, minClipLength, minMapQual)) continue;
        const Read& read = *c.read;
        const char* bases = read.getBases();
        quals.load(c);
        pending.pos = -1;
        Read::AlignIter it;
        read.initAlignIter(it, std::max(start, c.sloc), std::min(end, c.eloc), mask);
        bool more = true;
        while (more && read.nextAlignIter(it)) {
            const int64_t rs = it.rbeg, re = it.rend;
            switch (it.op) {
            case 'D':
                for (int64_t q = rs; q < std::min(re, (int64_t)end); ++q) {
                    // An insertion directly before the deletion already holds this position; its
                    // text stays the allele here, and the empty text starts at the next position.
                    if (q == pending.pos) continue;
                    flush();
                    pending.pos = q;
                    pending.text.clear();
                }
                break;
            case 'I':
                if (rs >= end) {
                    more = false;
                    break;
                }
                if (rs == pending.pos) {
                    pending.text.append(bases + it.qbeg, (size_t)(it.qend - it.qbeg));
                } else {
                    flush();
                    // The inserted bases wait here for the aligned base at the same position: AC
                    // inserted at 100 before an aligned G gives the one allele ACG at 100.
                    pending.pos = rs;
                    pending.text.assign(bases + it.qbeg, (size_t)(it.qend - it.qbeg));
                }
                break;
            case 'S': {
                if (!extendSoftclip || rs < start) break;
                if (rs >= end) {
                    more = false;
                    break;
                }
                if (isLeadingClip(read, it.cidx)) {
                    if (c.eoff < it.qend) break;
                    const int s = std::max(c.soff, it.qbeg);
                    // Scans outward from the aligned part and stops at the first base not above
                    // minBaseQual. With clip TACG, qualities 10, 30, 30, 30 and a minimum of 20,
                    // ACG is kept and stored as GCA.
                    int k = it.qend;
                    while (k > s && quals[k - 1] > minBaseQual) --k;
                    if (k < it.qend) {
                        key.assign(bases + k, (size_t)(it.qend - k));
                        std::reverse(key.begin(), key.end());
                        softClips[(size_t)(rs - start)].leading[key].push_back(&read);
                    }
                } else if (c.soff <= it.qbeg) {
                    const int e = std::min(it.qend, c.eoff);
                    int m = it.qbeg;
                    while (m < e && quals[m] > minBaseQual) ++m;
                    if (m > it.qbeg) {
                        key.assign(bases + it.qbeg, (size_t)(m - it.qbeg));
                        softClips[(size_t)(rs - start)].trailing[key].push_back(&read);
                    }
                }
                break;
            }
            default: {  // M, = and X
                int j = it.qbeg;
                for (int64_t q = rs; q < std::min(re, (int64_t)end); ++q, ++j) {
                    if (q == pending.pos) {
                        pending.text.push_back(bases[j]);
                        continue;
                    }
                    flush();
                    if (quals[j] > minBaseQual) {
                        pending.pos = q;
                        pending.text.assign(1, bases[j]);
                    } else {
                        // A low-quality base leaves nothing pending, so the read adds neither
                        // support nor depth at this position.
                        pending.pos = -1;
                    }
                }
                break;
            }
            }
        }
        // The last allele has no later position to push it out, so it is counted here.
        flush();
    }
}

void filterLocusFeatures(const std::vector<LocusFeatureSet>& features, std::vector<LocusFeatureSet>& multi,
                         std::vector<LocusFeatureSet>& single, const FeatureGraphAssembler::Param& param)
{
    for (const LocusFeatureSet& in : features) {
        if (in.count < param.fg_min_depth) continue;
        LocusFeatureSet kept;
        kept.locus = in.locus;
        kept.refBase = in.refBase;
        kept.count = in.count;
        size_t passed = 0;
        for (const LocusFeature& f : in.features) {
            // The reference base also has length one and meets the SNP thresholds; deletions and
            // longer texts meet the indel ones.
            const bool snp = f.bases.size() == 1;
            const int minSupport = snp ? param.fg_min_snp_support : param.fg_min_indel_support;
            const double ratio = snp ? param.fg_min_snp_ratio : param.fg_min_indel_ratio;
            if (f.support < minSupport || (double)f.support < (double)in.count * ratio) continue;
            kept.addFeature(f.bases, f.support);
            ++passed;
        }
        if (passed == 0) continue;
        if (passed == 1) {
            const std::string& only = kept.features[0].bases;
            // A lone reference base shows no variation. A lone deletion or insertion passes on to
            // single, and a reference base beside another kept allele goes to multi.
            if (only.size() == 1 && only[0] == in.refBase) continue;
            single.push_back(std::move(kept));
        } else {
            multi.push_back(std::move(kept));
        }
    }
}

void printLocusFeatureSet(FILE* out, const char* head, const char* contig, const LocusFeatureSet& set,
                          const std::vector<int>* counts)
{
    fprintf(out, "%s at %s:%u(%c,%d) ", head, contig, (unsigned)set.locus, set.refBase, set.count);
    for (size_t k = 0; k < set.features.size(); ++k) {
        const LocusFeature& f = set.features[k];
        // counts runs parallel to set.features and needs an entry for each allele.
        const int v = counts ? (*counts)[k] : f.support;
        if (f.bases.empty())
            fprintf(out, "-(%d) ", v);
        else
            fprintf(out, "%s(%d) ", f.bases.c_str(), v);
    }
    fputc('\n', out);
}
