/*
 * Turns the assembled haplotypes and reads of one region into variant records and, in gVCF mode,
 * the reference blocks between them. prepare() gathers the haplotypes' events into sites, cuts the
 * reads to the padded window, fills the read-by-haplotype matrix and realigns the reads. finish()
 * then walks the sites in position order: it builds the alleles, reduces the matrix to allele
 * columns, genotypes, and writes through the engine. Rows of matrix_, regionClips_ and realigned_
 * share one index and must stay parallel from prepare() until finish() ends. A NaN in a row's
 * first column takes the whole read out of the computation.
 */
#include "algo/vcall/RegionCaller.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "algo/annotator/Phaser.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/ReadRealigner.h"
#include "algo/vqsr/ChunkRunner.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/Read.h"

ERROR_FORMATS("%s: region %s has no reference haplotype", "%s: padded alleles overflow at %s:%u");

namespace {

// An empty range passes, so the zero-length side of an event does not reject it.
bool upperACGT(const char* s, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

// The reference span of a clip's whole read as clipped.
int64_t readStartOf(const ReadClip& c) { return int64_t(c.sloc) - c.soff; }
// Counts the clipped tail as if it were aligned without gaps: eloc 100, a read of 50 bases and
// eoff 45 give 105. readStartOf does the same with the clipped head.
int64_t readEndOf(const ReadClip& c) { return int64_t(c.eloc) + (c.read->len - c.eoff); }

// Both constants are NaN and differ in the sign bit alone, so isnan() catches either, and the
// metric in finish() needs signbit() to tell them apart.
const double kExcluded = -NAN;  // a read left out before the pair HMM
const double kNoSite = NAN;     // a read that does not count at a site

// Takes a 64-bit value so that callers can subtract an extension first: start 50 less 100 arrives
// as -50 and becomes 0 instead of wrapping.
Locus clampLocus(int64_t x, Locus hi) { return Locus(std::max<int64_t>(0, std::min<int64_t>(x, hi))); }

}  // namespace

// Returns the clips per chunk, or 0 for a single pass on the calling thread. 200 clips give 0; 201
// clips with a pool give chunks of 200 and 1.
size_t realignChunkClips(size_t nClips, bool pool) { return pool && nClips > 200 ? 200 : 0; }

void callRegion(Haplotyper::Engine& engine, Haplotyper::AssemblyTask& task) { engine.callTask(task); }

RegionCaller::RegionCaller(Haplotyper::Engine& engine) : engine_(engine) { alleleBases_.reserve(1024); }

// Frees the reads still held when prepare() ran without a finish() after it.
RegionCaller::~RegionCaller() { releaseRealigned(); }

// Fills sites with one record per usable event, keyed by start position, and haplotypeAlleles with
// one entry per haplotype in input order. Returns the index of the reference haplotype, against
// which the events are taken.
int RegionCaller::collectAlleles(const std::vector<const Haplotype*>& haplotypes, const VarMap& given,
                                 bool givenMode) {
    sites.clear();
    haplotypeAlleles.clear();
    int refIndex = -1;
    for (size_t i = 0; i < haplotypes.size() && refIndex < 0; ++i)
        if (haplotypes[i]->isRef) refIndex = int(i);
    // With NDEBUG the assert vanishes and the throw below takes over; the code after it indexes
    // with refIndex.
    assert(refIndex >= 0 && "ref != 0");
    if (refIndex < 0)
        throw RuntimeError(format_error("%s: region %s has no reference haplotype", engine_.algo->name.c_str(),
                                        haplotypes.empty() ? "" : haplotypes[0]->loc.toString().c_str()));
    // Given alleles go in ahead of the haplotype events. buildSite() depends on this order: in
    // given mode a haplotype can only join an allele that is already listed.
    for (const auto& kv : given) {
        std::vector<SiteRecord>& list = sites[kv.first];
        for (const GivenAllele& g : kv.second) {
            SiteRecord r;
            r.ref = Allele(g.ref.data(), int(g.ref.size()));
            r.alt = Allele(g.alt.data(), int(g.alt.size()));
            list.push_back(r);
        }
    }
    const Haplotype& ref = *haplotypes[size_t(refIndex)];
    std::vector<Event> events;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype& h = *haplotypes[i];
        events.clear();
        h.getEvents(ref, events, 0);
        bool kept = false, keptBreakend = false;
        Locus last = 0;
        for (const Event& ev : events) {
            const bool breakend = ev.type == Event::SOFT_CLIP;
            // A zero mask admits everything but breakends. A nonzero mask admits just the classes
            // whose bits are set, and breakends then need the SYMBOLIC bit. An event type outside
            // these classes has need 0 and passes.
            if (eventTypes_ == 0) {
                if (breakend) continue;
            } else {
                const int need = breakend ? Allele::SYMBOLIC
                                 : ev.type == Event::SUBSTITUTION ? Allele::SNP
                                 : ev.type == Event::INSERTION || ev.type == Event::DELETION ? Allele::INDEL
                                                                                              : 0;
                if (need && !(eventTypes_ & need)) continue;
            }
            const Locus p = Locus(ev.loc.start);
            const int refLen = ev.loc.stop - ev.loc.start;
            // Tested with count(), since sites[p] would create the entry and so let every position
            // through.
            if (givenMode && !sites.count(p)) continue;
            // The bases are read straight from the reference haplotype, so an event reaching
            // beyond its span would index outside the buffer.
            if (ev.loc.start < ref.loc.start || ev.loc.stop > ref.loc.stop) continue;
            const char* refBases = ref.bases + (ev.loc.start - ref.loc.start);
            const char* altBases = h.bases + ev.offset;
            if (!upperACGT(refBases, refLen) || !upperACGT(altBases, ev.length)) continue;
            std::vector<SiteRecord>& list = sites[p];
            // Two neighbouring events of one haplotype at the same start are one change, so the
            // record just added is widened instead of a second one made. A substitution (REF 1,
            // ALT 1) followed by an insertion (REF 1, ALT 3) ends as REF 1, ALT 3. Breakends stay
            // separate. kept starts false for each haplotype, so list.back() is this haplotype's
            // own record.
            if (!breakend && kept && !keptBreakend && last == p && !list.empty()) {
                SiteRecord& r = list.back();
                r.ref.length = std::max(r.ref.length, refLen);
                r.alt.length = std::max(r.alt.length, int(ev.length));
            } else {
                SiteRecord r;
                r.haplotype = int(i);
                r.ref = Allele(refBases, refLen, 0);
                // Kind 0 is a plain replacement, 1 an insertion or deletion, 2 a breakend at the
                // very start of the haplotype and 3 a breakend further in. buildSite() puts the
                // '.' in front for 2 and behind for 3.
                r.kind = breakend ? (ev.offset == 0 ? 2 : 3)
                         : ev.type == Event::INSERTION || ev.type == Event::DELETION ? 1
                                                                                      : 0;
                // The nonzero flag makes buildSite() copy the allele even when it needs no
                // padding, because one of its end bases has to come from the reference window.
                r.alt = Allele(altBases, ev.length, r.kind ? int(0x80000000u) : 0);
                list.push_back(r);
            }
            kept = true;
            keptBreakend = breakend;
            last = p;
        }
        int len = int(h.len);
        const char* bases = h.bases;
        // A haplotype with bases but no length holds text. A name in angle brackets is swapped for
        // its one-character code if it has one; otherwise the text itself is used with its string
        // length.
        if (len == 0 && bases) {
            len = int(strlen(bases));
            if (len > 2 && bases[0] == '<' && bases[len - 1] == '>') {
                const char* code = encodeSymbolicAllele(bases, len);
                if (*code) {
                    bases = code;
                    len = 1;
                }
            }
        }
        // Flag 1 marks the reference haplotype; finish() searches for it when it sets up the
        // phaser.
        haplotypeAlleles.push_back(Allele(bases, len, int(i) == refIndex ? 1 : 0));
    }
    return refIndex;
}

// Sizes the buffer for all padded alleles of the sites in [b, e) before the first is built, as
// alleles point into it and a later resize could move them. An ALT of 1 base on a 1-base REF, at a
// site whose longest REF is 3, needs 1 + 3 - 1 = 3 bytes. In given mode buildSite() may use a
// shorter common REF, so the total is an upper bound.
void RegionCaller::reservePadding(Locus b, Locus e) {
    size_t total = 0;
    for (auto it = sites.lower_bound(b); it != sites.end() && it->first < e; ++it) {
        int maxRef = 0;
        for (const SiteRecord& r : it->second) maxRef = std::max(maxRef, r.ref.length);
        for (const SiteRecord& r : it->second)
            if (r.alt.length > 0 && (r.ref.length < maxRef || r.alt.flags != 0))
                total += size_t(r.alt.length + (r.kind >= 2 ? 1 : maxRef - r.ref.length));
    }
    alleleBases_.resize(total);
    alleleUsed_ = 0;
}

// Makes the site's ALT alleles over one common REF of R bases, which it returns, and lists the
// haplotypes behind each. alleleHaplotypes[0] belongs to the reference and entry i + 1 to
// siteAlleles[i]. W points at the reference base of p.
int RegionCaller::buildSite(Locus p, const char* W, size_t nH, bool givenMode, bool gvcf, bool& pureSnp) {
    std::vector<Allele>& alleles = engine_.siteAlleles;
    std::vector<SiteRecord>& records = sites[p];
    int R = 0;
    // In given mode the given alleles alone fix the REF length, so an event from assembly cannot
    // lengthen it.
    for (const SiteRecord& r : records)
        if (!givenMode || r.haplotype < 0) R = std::max(R, r.ref.length);
    alleles.clear();
    alleleHaplotypes.resize(1);
    alleleHaplotypes[0].clear();
    pureSnp = true;
    usedHaplotypes_.assign(nH, false);
    for (SiteRecord& r : records) {
        const int A = r.alt.length, L = r.ref.length, j = r.haplotype;
        if (A == 0) continue;
        if (j < 0) {
            r.ref.bases = W;
        } else {
            // Marked before the given-mode checks can drop the event: a haplotype that carries
            // some other change here must not be counted as reference.
            usedHaplotypes_[size_t(j)] = true;
            if (givenMode && L > R) continue;
        }
        Allele alt = r.alt;
        // Extends a shorter REF to R by adding the missing reference bases to the ALT. With
        // reference ACG and R = 3, a change of A to T becomes TCG. The flag of the copy is then R
        // - L, here 2, the number of padding bases that trimPadding() may take off again.
        if (L < R || alt.flags != 0) {
            const bool breakend = r.kind >= 2;
            const size_t n = size_t(breakend ? A + 1 : A + R - L);
            if (alleleUsed_ + n > alleleBases_.size())
                throw RuntimeError(format_error("%s: padded alleles overflow at %s:%u", engine_.algo->name.c_str(),
                                                engine_.context->shard.contig, p + 1));
            // The reference bases from the window: a haplotype's reference
            // may end before a longer given REF does.
            char* d = alleleBases_.data() + alleleUsed_;
            // A breakend allele has one character more than the event. For kind 2, event bases GTC
            // before reference base A become .GTA: the last event base gives way to W[0]. For kind
            // 3 the first one does, and the '.' closes the allele.
            if (r.kind == 2) {
                d[0] = '.';
                if (A > 1) memcpy(d + 1, alt.bases, size_t(A - 1));
                d[A] = W[0];
            } else {
                d[0] = alt.flags != 0 ? W[0] : alt.bases[0];
                if (A > 1) memcpy(d + 1, alt.bases + 1, size_t(A - 1));
                if (breakend)
                    d[A] = '.';
                else if (R > L)
                    memcpy(d + A, W + L, size_t(R - L));
            }
            alleleUsed_ += n;
            alt = Allele(d, int(n), R - L);
        }
        // Compared after padding, so the same change from several haplotypes, or from a haplotype
        // and the given list, ends as one ALT with a joint haplotype list.
        size_t i = 0;
        while (i < alleles.size() && !(alleles[i] == alt)) ++i;
        if (i < alleles.size()) {
            if (j >= 0) alleleHaplotypes[i + 1].push_back(j);
        } else {
            // An assembled allele that was not given adds no ALT in given mode; its haplotype then
            // belongs to no column of this site.
            if (givenMode && j >= 0) continue;
            alleles.push_back(alt);
            alleleHaplotypes.emplace_back();
            if (j >= 0) alleleHaplotypes.back().push_back(j);
        }
        if (!(A == 1 && L == 1)) pureSnp = false;
    }
    // Haplotypes without a change at this site support the reference.
    for (size_t h = 0; h < nH; ++h)
        if (!usedHaplotypes_[h]) alleleHaplotypes[0].push_back(int(h));
    // The added allele gets no haplotype list, so with gVCF output alleleHaplotypes has as many
    // entries as siteAlleles, not one more.
    if (gvcf) alleles.push_back(NON_REF_ALLELE);
    return R;
}

// Reduces each read's haplotype scores to one score per allele, the best among that allele's
// haplotypes. Column 0 is the reference, column i + 1 is siteAlleles[i]. columnScores sums each
// column over the reads for prune().
void RegionCaller::alleleLikelihoods(Locus p, int R, const std::vector<ReadClip>& clips, const double* matrix,
                                     size_t nH, bool gvcf) {
    const size_t N = engine_.siteAlleles.size(), nR = clips.size();
    columns = N + 1;
    const size_t real = gvcf ? N : N + 1;  // columns scored from haplotypes
    readAlleleLikelihoods.resize(nR * columns);
    columnScores.assign(columns, 0.0);
    for (size_t k = 0; k < nR; ++k) {
        double* row = &readAlleleLikelihoods[k * columns];
        const ReadClip& c = clips[k];
        // Allows a margin of one base on either side of the site. With p = 100 and R = 1 a read
        // starting at 102 counts and one at 103 does not; a read ending at 99 counts and one at 98
        // does not.
        if (readStartOf(c) >= int64_t(p) + R + 2 || int64_t(p) >= readEndOf(c) + 2) {
            std::fill(row, row + columns, kNoSite);
            continue;
        }
        const double* m = matrix + k * nH;
        // The first column speaks for the whole row. Its value is copied, so the sign that tells
        // the two kinds of NaN apart survives.
        if (nH == 0 || std::isnan(m[0])) {
            std::fill(row, row + columns, nH ? m[0] : kNoSite);
            continue;
        }
        double best = -INFINITY, second = -INFINITY;
        for (size_t u = 0; u < real; ++u) {
            double v = -INFINITY;
            for (int h : alleleHaplotypes[u]) v = std::max(v, m[h]);
            row[u] = v;
            columnScores[u] += v;
            if (v > best) {
                second = best;
                best = v;
            } else if (v > second) {
                second = v;
            }
        }
        // The non-reference allele has no haplotypes and takes the read's second-best score: -5,
        // -9 and -20 give -9.
        if (gvcf) row[N] = second;
    }
    columnScores[0] = 0;
}

// Keeps the maxAlt alternatives with the highest summed scores, besides the reference and, for
// gVCF, the non-reference allele. Alleles, haplotype lists, scores and matrix columns are
// compacted together, since their indexes must go on matching.
void RegionCaller::prune(int maxAlt, bool gvcf) {
    std::vector<Allele>& alleles = engine_.siteAlleles;
    const size_t N = alleles.size();
    const size_t real = gvcf && N > 0 ? N - 1 : N;
    if (maxAlt <= 0 || real <= size_t(maxAlt)) return;
    order_.clear();
    for (uint32_t c = 1; c <= real; ++c) order_.push_back(c);
    // The stable sort lets the allele listed first win a tie, which keeps the output reproducible.
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t a, uint32_t b) { return columnScores[a] > columnScores[b]; });
    std::vector<bool> keep(columns, false);
    keep[0] = true;
    for (int i = 0; i < maxAlt; ++i) keep[order_[size_t(i)]] = true;
    if (gvcf) keep[N] = true;
    size_t w = 0;
    // Moving in place works because w does not run ahead of c. Column 0 has no entry in alleles,
    // hence the shift by one; it is kept in any case, so w is at least 1 when c > 0.
    for (size_t c = 0; c < columns; ++c) {
        if (!keep[c]) continue;
        if (c > 0) alleles[w - 1] = alleles[c - 1];
        if (c < alleleHaplotypes.size()) alleleHaplotypes[w].swap(alleleHaplotypes[c]);
        columnScores[w] = columnScores[c];
        ++w;
    }
    const size_t nR = columns ? readAlleleLikelihoods.size() / columns : 0;
    // Rows shrink front to back in the same buffer. Each write lands at or before the value being
    // read, so nothing is overwritten before it is used.
    for (size_t k = 0; k < nR; ++k) {
        const double* from = &readAlleleLikelihoods[k * columns];
        double* to = &readAlleleLikelihoods[k * w];
        size_t o = 0;
        for (size_t c = 0; c < columns; ++c)
            if (keep[c]) to[o++] = from[c];
    }
    alleles.resize(w - 1);
    alleleHaplotypes.resize(gvcf ? w - 1 : w);
    columnScores.resize(w);
    readAlleleLikelihoods.resize(nR * w);
    columns = w;
}

// Adds up, for each sample, the likelihood of every genotype over the site's columns: ploidy 2
// with 3 columns has 6 genotypes. Reads without a valid sample column are passed over.
void RegionCaller::genotypeLikelihoods(const std::vector<ReadClip>& clips, int P) {
    std::vector<GenotypeLikelihoods>& gls = engine_.sampleLikelihoods;
    const size_t G = size_t(GenotypeIndex::count(P, int(columns)));
    for (GenotypeLikelihoods& g : gls) {
        g.ploidy = P;
        g.gl.assign(G, 0.0);
    }
    for (size_t k = 0; k < clips.size(); ++k) {
        const double* row = &readAlleleLikelihoods[k * columns];
        if (std::isnan(row[0])) continue;
        const int s = engine_.columnOf(clips[k].read);
        if (s < 0 || size_t(s) >= gls.size()) continue;
        // A read on none of the site's haplotypes says nothing (and would
        // make every genotype impossible).
        bool any = false;
        for (size_t c = 0; c < columns && !any; ++c) any = row[c] > -INFINITY;
        if (!any) continue;
        addReadGenotypeLikelihoods(row, int(columns), P, gls[size_t(s)].gl.data(), gi_);
    }
    for (GenotypeLikelihoods& g : gls) {
        if (g.gl.empty()) continue;
        const double best = *std::max_element(g.gl.begin(), g.gl.end());
        // Shifts the values so that the best genotype is 0 and rounds to tenths: a value 1.234
        // below the best becomes round(12.34) * -0.1 = -1.2.
        for (double& v : g.gl) v = std::round(-10 * (v - best)) * -0.1;
    }
}

// Removes the padding that all counted alleles share and returns the new REF length. It is needed
// when the allele with the longest REF is gone: R = 4 with paddings 2 and 3 cuts 2 bases and
// leaves a REF of 2. Alleles of length 0 have no say unless count is below 1.
int RegionCaller::trimPadding(int R, int count) {
    int m = INT_MAX;
    auto counts = [&](const Allele& a) { return a != NON_REF_ALLELE && (a.length > 0 || count < 1); };
    for (const Allele& a : engine_.siteAlleles)
        if (counts(a)) m = std::min(m, a.flags);
    // Without a counted allele nothing is trimmed. The next line keeps at least one REF base.
    if (m == INT_MAX) m = 0;
    m = std::max(0, std::min(m, R - 1));
    for (Allele& a : engine_.siteAlleles) {
        if (!counts(a)) continue;
        // A breakend allele carries no padding of its own.
        if (!isBreakendAllele(a)) a.length = std::max(0, a.length - m);
        a.flags = 0;
    }
    return R - m;
}

// Picks, from the haplotypes of column c, the one with the highest summed score over the reads
// that clearly favour c. Returns -1 with sum 0 if the column has no haplotypes. If no read is
// clear, all sums stay 0 and the first listed haplotype is taken.
int selectBreakendHaplotype(size_t c, size_t columns, size_t nReads, size_t nH,
                            const std::vector<std::vector<int>>& lists, const double* matrix, const double* alleles,
                            double* sum) {
    if (c >= lists.size() || lists[c].empty()) {
        if (sum) *sum = 0;
        return -1;
    }
    const std::vector<int>& list = lists[c];
    std::vector<double> sums(list.size(), 0.0);
    for (size_t k = 0; k < nReads; ++k) {
        const double* row = alleles + k * columns;
        if (std::isnan(row[0])) continue;
        const double v = row[c];
        bool clear = !std::isnan(v);
        // Clear means at least 0.2 better than every other column: -3.0 against -3.5 counts,
        // against -3.1 it does not. The negated comparison also turns away a NaN in another
        // column.
        for (size_t o = 0; o < columns && clear; ++o)
            if (o != c && !(row[o] <= v - 0.2)) clear = false;
        if (!clear) continue;
        for (size_t i = 0; i < list.size(); ++i) sums[i] += matrix[k * nH + size_t(list[i])];
    }
    size_t best = 0;
    for (size_t i = 1; i < sums.size(); ++i)
        if (sums[i] > sums[best]) best = i;
    if (sum) *sum = sums[best];
    return list[best];
}

// Builds a comma-separated list with one entry per ALT that is still in the record: haplotype
// bases, '|' and CIGAR for a breakend, nothing for other alleles. If the second of three ALTs is
// the breakend, the value has a comma on each side. Returns false and leaves out untouched when
// the site has no breakend.
bool RegionCaller::breakendValues(const std::vector<const Haplotype*>& haplotypes, const double* matrix, size_t nH,
                                  std::string& out) const {
    const std::vector<Allele>& alleles = engine_.siteAlleles;
    bool any = false;
    for (const Allele& a : alleles) any = any || isBreakendAllele(a);
    if (!any) return false;
    out.clear();
    const size_t nR = columns ? readAlleleLikelihoods.size() / columns : 0;
    bool first = true;
    for (size_t i = 0; i < alleles.size(); ++i) {
        const Allele& a = alleles[i];
        // An ALT left out of the record has no value either: one per ALT.
        if (a.length == 0) continue;
        if (!first) out += ',';
        first = false;
        if (!isBreakendAllele(a)) continue;
        const int h = selectBreakendHaplotype(i + 1, columns, nR, nH, alleleHaplotypes, matrix,
                                              readAlleleLikelihoods.data(), nullptr);
        if (h < 0) continue;
        const Haplotype& hp = *haplotypes[size_t(h)];
        const int64_t len = int64_t(hp.len);
        int64_t from = 0, n = 0;
        // Leaves out the haplotype bases that the allele itself shows, which are its length less
        // the '.' and the reference base. An allele of length 52 on a haplotype of 300 bases
        // leaves 250: the last 250 if the '.' leads, otherwise the first 250.
        if (a.bases[0] == '.') {
            from = std::min<int64_t>(len, a.length - 2);
            n = len - from;
        } else {
            n = std::max<int64_t>(0, std::min<int64_t>(len, len + 2 - a.length));
        }
        out.append(hp.bases + from, size_t(n));
        out += '|';
        out += formatCigar(hp.cigar);
    }
    return true;
}

// Stricter than the margin in alleleLikelihoods(): a read that merely touches the site is taken
// out too. It has to run after genotypeLikelihoods(), which still counts such reads; the breakend
// choice and the record output see the reduced set.
void RegionCaller::markNonOverlapping(Locus p, int R, const std::vector<ReadClip>& clips) {
    for (size_t k = 0; k < clips.size(); ++k)
        if (readStartOf(clips[k]) >= int64_t(p) + R || readEndOf(clips[k]) <= int64_t(p))
            readAlleleLikelihoods[k * columns] = kNoSite;
}

// Computes reference confidence for the loci [a, e) into the engine's per-locus buffers. The bases
// handed over start at regionStart_, so finish() must have set that, and their end is held to the
// loaded window.
void RegionCaller::refConfidence(Locus a, Locus e, Locus windowEnd, const std::vector<ReadClip>& clips) {
    Haplotyper::Engine& E = engine_;
    if (e <= a) return;
    const Locus r = std::min(windowEnd, E.refWindowEnd);
    E.calcRefConfidence(a, e, regionStart_, r, E.refWindow.data() + (regionStart_ - E.refWindowStart), clips, 6, 10);
}

void RegionCaller::cutRegionClips(Haplotyper::AssemblyTask& task) {
    const Haplotyper::Param& prm = engine_.param;
    makeReadClips(task.trimmedPadded.start, task.trimmedPadded.end, uint8_t(prm.min_base_qual), task.reads,
                  regionClips_, prm.clipFlags);
    linkMateClips(regionClips_, 20, 0, 255);
}

// Writes to task.clips and leaves regionClips_ alone, because the matrix rows and realigned_ are
// indexed by the latter.
void RegionCaller::rebuildClips(Haplotyper::AssemblyTask& task, Locus b, Locus e) {
    const Haplotyper::Param& prm = engine_.param;
    makeReadClips(b, e, uint8_t(prm.min_base_qual), task.reads, task.clips, prm.clipFlags);
    linkMateClips(task.clips, 20, 0, 255);
}

// Fills the locus buffers for the whole region in up to three pieces, as regionClips_ covers just
// the trimmed, padded window. For region 1000-1300, trimmed to 1100-1150 with extension 100, the
// left piece uses reads cut anew to 900-1200 and the right piece reads cut to 1050-1400.
void RegionCaller::regionRefConfidence(Haplotyper::AssemblyTask& task) {
    static TimerStats* timer = TimerStats::lookup("calc_inactive");
    ScopedWallTimer t(timer);
    Haplotyper::Engine& E = engine_;
    const Interval& region = task.region;
    const Locus rs = region.start, re = region.end;
    const int64_t ext = E.param.region_extension;
    const Locus contigLen = E.context->contig ? E.context->contig->length : task.padded.end;
    E.resetLocusBuffers(int(re - rs));
    // Clamped so that rs <= a1 <= a2 <= re holds even if the trimmed span reaches outside the
    // region; the pieces then neither overlap nor leave a gap.
    const Locus a1 = std::min(std::max(task.trimmedRegion.start, rs), re);
    const Locus a2 = std::min(std::max(task.trimmedRegion.end, a1), re);
    if (rs < a1) {
        const Locus we = clampLocus(int64_t(task.trimmedRegion.start) + ext, contigLen);
        rebuildClips(task, clampLocus(int64_t(rs) - ext, contigLen), we);
        refConfidence(rs, a1, we, task.clips);
    }
    refConfidence(a1, a2, task.trimmedPadded.end, regionClips_);
    if (a2 < re) {
        const Locus we = clampLocus(int64_t(re) + ext, contigLen);
        rebuildClips(task, clampLocus(int64_t(task.trimmedRegion.end) - ext, contigLen), we);
        refConfidence(a2, re, we, task.clips);
    }
}

void RegionCaller::writeHaplotypeBam(Haplotyper::AssemblyTask& task, const std::vector<const Haplotype*>& haplotypes) {
    HapBamWriter& out = *engine_.hapBam;
    // Computed in 64 bits and held at 0, since a region near the contig start would give a
    // negative position.
    out.flush(int(std::max<int64_t>(0, int64_t(task.region.start) - engine_.param.region_extension)));
    out.addRegion(task.trimmedRegion, haplotypes, regionClips_, realigned_, matrix_.data(), true);
}

// Writes the haplotypes first and then one line per scored read, its values in haplotype order.
// Positions are printed one-based; reads with a NaN row are left out.
void RegionCaller::printLikelihoodTable(const std::vector<const Haplotype*>& haplotypes) const {
    const size_t nH = haplotypes.size();
    for (const Haplotype* h : haplotypes) {
        fprintf(stderr, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, size_t(h->len),
                formatCigar(h->cigar).c_str());
        fwrite(h->bases, 1, size_t(h->len), stderr);
        fputc('\n', stderr);
    }
    std::string cigar;
    for (size_t k = 0; k < realigned_.size(); ++k) {
        const double* row = &matrix_[k * nH];
        if (nH && std::isnan(row[0])) continue;
        const ReadClip& c = realigned_[k];
        c.read->getCigarString(cigar);
        fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.sloc + 1, c.eoff - c.soff, cigar.c_str());
        for (size_t h = 0; h < nH; ++h) fprintf(stderr, "\t%f", row[h]);
        fputc('\n', stderr);
    }
}

void RegionCaller::realignClips(const Haplotype* ref, int level, thread_coop* pool) {
    const size_t n = realigned_.size(), step = realignChunkClips(n, pool != nullptr);
    auto range = [&](size_t b, size_t e) {
        realignReadChunk(haplotypeCopy_, matrix_, ref, realigned_, unsigned(b), unsigned(e), level);
    };
    if (!step) {
        range(0, n);
        return;
    }
    // Rounds the chunk count up and cuts the last chunk short: 450 clips run as 0-200, 200-400 and
    // 400-450. The ranges do not overlap, so each clip belongs to a single chunk.
    runChunks(pool, int((n + step - 1) / step), [&](int c) { range(size_t(c) * step, std::min(n, size_t(c + 1) * step)); });
}

void RegionCaller::call(Haplotyper::AssemblyTask& task) {
    prepare(task, engine_.refWindow, engine_.refWindowStart, engine_.context->pool);
    finish(task);
}

int RegionCaller::debugLevel(const Haplotyper::AssemblyTask& task) {
    DebugLoci& dbg = callerDebugLoci();
    const Interval& tr = task.trimmedRegion;
    return dbg.match(tr.contig, tr.start, tr.end) ? dbg.level : 0;
}

// Realignment gives a changed clip a new read, which this class owns; an unchanged clip still
// points at the task's read and must not be deleted. Comparing with regionClips_ tells them apart,
// so this has to run before regionClips_ is cut again.
void RegionCaller::releaseRealigned() {
    for (size_t k = 0; k < realigned_.size(); ++k)
        if (realigned_[k].read != regionClips_[k].read) delete realigned_[k].read;
    realigned_.clear();
}

// Does the work that needs no record output and leaves its results in members for finish().
// haplotypeCopy_ holds plain pointers into task.haplotypes, so the task must keep its haplotypes
// until finish() is done.
void RegionCaller::prepare(Haplotyper::AssemblyTask& task, const std::vector<char>& ref, Locus refStart,
                           thread_coop* pool) {
    Haplotyper::Engine& E = engine_;
    const Haplotyper::Param& prm = E.param;
    const bool givenMode = bool(E.givenAlleles);
    const Interval& tr = task.trimmedRegion;
    releaseRealigned();
    ref_ = &ref;
    refStart_ = refStart;
    std::vector<const Haplotype*>& haps = haplotypeCopy_;
    haps.clear();
    for (const auto& h : task.haplotypes) haps.push_back(h.get());
    const size_t nH = haps.size();
    {
        static TimerStats* timer = TimerStats::lookup("build_variants");
        ScopedTimer t(timer);
        refIndex_ = collectAlleles(haps, task.givenAlleles, givenMode);
    }
    {
        static TimerStats* timer = TimerStats::lookup("clip_region");
        ScopedWallTimer t(timer);
        cutRegionClips(task);
    }
    ref_ = nullptr;
    const size_t nR = regionClips_.size();
    matrix_.assign(nR * nH, 0.0);
    usable_ = 0;
    // A read needs 10 bases left after clipping, enough mapping quality and none of the excluded
    // flags. The others keep their row, so that the indexes stay parallel, and are marked in its
    // first column.
    for (size_t k = 0; k < nR; ++k) {
        const ReadClip& c = regionClips_[k];
        if (c.eoff - c.soff >= 10 && c.read->mapq >= prm.min_map_qual &&
            !(c.read->extendedFlag() & prm.refConfExcludeFlags))
            ++usable_;
        else if (nH)
            matrix_[k * nH] = kExcluded;
    }
    // realigned_ is still empty here; finish() tests the same condition before it touches it.
    if (usable_ == 0 || nH == 0) return;

    const int level = debugLevel(task);
    int debugRead = 0;
    if (level & 8) {
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", tr.contig, tr.start, tr.end, nR, nH);
        debugRead = -1;
    }
    computeLikelihoodMatrix(pool, E.pairhmm, regionClips_, haplotypeAlleles, matrix_.data(), prm.phmm_chunk_size,
                            debugRead, (level & 8) ? &tr : nullptr);
    // Realigned reads are ours until the region is done or the next one
    // starts, whatever happens.
    realigned_ = regionClips_;
    realignClips(haps[size_t(refIndex_)], level, pool);
}

// Must follow prepare() for the same task. Works on the engine's current reference window, which
// has to cover the region.
void RegionCaller::finish(Haplotyper::AssemblyTask& task) {
    Haplotyper::Engine& E = engine_;
    const Haplotyper::Param& prm = E.param;
    const bool gvcf = E.emitMode == kEmitGVCF;
    const bool givenMode = bool(E.givenAlleles);
    const Interval& region = task.region;
    const Interval& tr = task.trimmedRegion;
    const int P = prm.ploidy;
    regionStart_ = region.start;
    // Runs on every way out, exceptions included, so that neither realigned reads nor
    // half-finished buffered records reach the next region.
    struct Release {
        RegionCaller& rc;
        ~Release() {
            rc.releaseRealigned();
            rc.engine_.bufferRecords = false;
            rc.engine_.pendingRecords.clear();
        }
    } release{*this};
    const std::vector<const Haplotype*>& haps = haplotypeCopy_;
    const size_t nH = haps.size(), nR = regionClips_.size();
    const Locus contigLen = E.context->contig ? E.context->contig->length : task.padded.end;
    const Locus clipWindowEnd =
        clampLocus(int64_t(region.end) + prm.region_extension, std::min(contigLen, E.refWindowEnd));
    auto wholeRegionRefConfidence = [&] {
        static TimerStats* timer = TimerStats::lookup("calc_inactive");
        ScopedWallTimer t(timer);
        E.resetLocusBuffers(int(region.end - region.start));
        refConfidence(region.start, region.end, clipWindowEnd, task.clips);
    };
    // Emits reference blocks for [a, b) from the locus buffers, which must be filled first. These
    // are indexed from region.start: a = 1040 in a region from 1000 reads entry 40, with P + 1
    // likelihoods per locus.
    auto addBlocks = [&](Locus a, Locus b) {
        E.addRefConfidence(a, b, E.refWindow.data() + (a - E.refWindowStart), E.locusDepth.data() + (a - region.start),
                           E.likelihoodsAt(0, int(a - region.start), P + 1), P);
    };
    // Without usable reads there is nothing to call, but gVCF output still has to cover the
    // region.
    if (usable_ == 0 || nH == 0) {
        if (gvcf) {
            wholeRegionRefConfidence();
            addBlocks(region.start, region.end);
        }
        return;
    }
    const int level = debugLevel(task);

    if (prm.output_assemble_metric && nR > 0) {
        size_t t = 0, b = 0;
        // t counts the reads that were not excluded up front, b those whose score came back as a
        // positive NaN. 5 of 50 land in bucket 10, a percentage.
        for (size_t k = 0; k < nR; ++k) {
            const double v = matrix_[k * nH];
            if (!(std::isnan(v) && std::signbit(v))) ++t;
            if (std::isnan(v) && !std::signbit(v)) ++b;
        }
        if (t > 0) ++E.histograms.hist_poor_read_ratio[b * 100 / t];
        ++E.histograms.hist_hcnt[std::min<size_t>(nH, 128)];
    }
    if (E.hapBam && nR > 0) writeHaplotypeBam(task, haps);
    if (level & 16) printLikelihoodTable(haps);

    static TimerStats* callTimer = TimerStats::lookup("call_region");
    ScopedTimer callTime(callTimer);
    reservePadding(tr.start, tr.end);
    std::unique_ptr<Phaser> phaser;
    // Phasing needs all records of the region, so they are held in pendingRecords, where the
    // phaser can reach them, and are written after phase().
    if (prm.phasing != 0) {
        E.bufferRecords = true;
        int flagged = -1;
        for (size_t i = 0; i < haplotypeAlleles.size() && flagged < 0; ++i)
            if (haplotypeAlleles[i].flags != 0) flagged = int(i);
        phaser.reset(new BuggyPhaser(int(nH), flagged, &E.pendingRecords));
    }
    // First locus not yet covered by a record or block. While it equals region.start in gVCF mode,
    // the locus buffers count as not filled.
    Locus cursor = region.start;
    const char* W = E.refWindow.data();
    const Locus W0 = E.refWindowStart;
    // Sites in the padding outside the trimmed region are not called.
    for (auto it = sites.lower_bound(tr.start); it != sites.end() && it->first < tr.end; ++it) {
        const Locus p = it->first;
        bool pureSnp = true;
        const int R = buildSite(p, W + (p - W0), nH, givenMode, gvcf, pureSnp);
        alleleLikelihoods(p, R, realigned_, matrix_.data(), nH, gvcf);
        // Pruning needs the column scores from the step before and must precede genotyping, as the
        // number of genotypes grows steeply with the number of alleles.
        prune(prm.max_alt_alleles, gvcf);
        genotypeLikelihoods(realigned_, P);
        // Not reached with gVCF output, where the non-reference allele is in the list. In emit-all
        // mode the site still gets a record with one REF base and no quality.
        if (E.siteAlleles.empty()) {
            if (E.emitMode == kEmitAll) {
                E.acResult = AlleleCountResult();
                E.outputVariant(int32_t(p), Allele(W + (p - W0), 1), E.siteAlleles, E.sampleLikelihoods, nullptr,
                                &realigned_, readAlleleLikelihoods.data(), NAN);
                cursor = p + 1;
            }
            continue;
        }
        Allele ref(W + (p - W0), R, 0);
        double qual = NAN;
        const int count = E.computeQual(ref, E.siteAlleles, E.sampleLikelihoods, qual, E.emitMode, E.callConf,
                                        E.emitConf, E.genotypeModel, pureSnp);
        // The cursor stays where it is, so in gVCF mode a rejected site is covered by the next
        // block. Given alleles are reported even when none is called.
        if (count == 0 && !givenMode) continue;
        if (gvcf) {
            // Put off until the first record is certain; a region without one takes the simpler
            // whole-region path at the end.
            if (cursor == region.start) {
                regionRefConfidence(task);
            }
            if (cursor < p) addBlocks(cursor, std::min(p, region.end));
        }
        markNonOverlapping(p, R, realigned_);
        ref.length = trimPadding(R, count);
        if (breakendValues(haps, matrix_.data(), nH, bndHap_)) E.siteInfo.push_back({"BNDHAP", bndHap_});
        E.outputVariant(int32_t(p), ref, E.siteAlleles, E.sampleLikelihoods, nullptr, &realigned_,
                        readAlleleLikelihoods.data(), qual);
        // Steps past the trimmed REF: p = 1040 with 3 bases gives 1043. A later site inside that
        // stretch then finds cursor > p and adds no block.
        cursor = p + Locus(ref.length);
        if (phaser) phaser->add(E.siteAlleles, alleleHaplotypes);
    }
    if (phaser) {
        phaser->phase(E.samples->empty() ? "" : (*E.samples)[0].c_str());
        phaser.reset();
    }
    // The flag is cleared first, so that buffering is off while the phased records go out.
    if (E.bufferRecords) {
        E.bufferRecords = false;
        for (VariantContext& vc : E.pendingRecords) E.writeRecord(vc);
        E.pendingRecords.clear();
    }
    if (gvcf) {
        // No record moved the cursor, so the buffers are filled here. The block that follows runs
        // from the cursor to the region's end, and is skipped if the last REF already reaches that
        // far.
        if (cursor == region.start) wholeRegionRefConfidence();
        if (cursor < region.end) addBlocks(cursor, region.end);
    }
}
