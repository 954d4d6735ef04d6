// Indel genotyping of the pileup genotyper: candidates counted from the
// reads' insertion and deletion segments, then every read over a candidate
// site scored with the pair HMM against the reference and one haplotype per
// candidate, cut to a window around the read.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "algo/vcall/Genotyper.h"
#include "algo/vcall/PairHMM.h"
#include "base/MathUtils.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"

namespace {

// Finds indels in the reads and genotypes them in two stages that meet in indelCandidates. The
// discovery counts events per sample at the base before each event and keeps the alleles with
// enough support; given alleles fill the same table instead. For each site, callIndel then builds
// one full haplotype per candidate, scores the reads over the site into a matrix of one row per
// read and one column per haplotype, and sums the rows into genotype likelihoods per sample. Both
// stages need the reference window and the reads that exec has loaded.
const Locus kNoEnd = 0xffffffffu;

// An empty string passes, as it must: insertions have an empty REF and deletions an empty ALT.
bool upperBases(const std::string& s) {
    for (char c : s)
        if (kBaseCode[(unsigned char)c] > 3) return false;
    return true;
}

// The read's discovery and scoring window: from begin on, its own span, cut
// to its fragment.
void indelWindow(const Read* r, Locus begin, Locus& wb, Locus& we) {
    // The right side is left open instead of ending with the step, so bases beyond the step still
    // take part.
    wb = begin;
    we = kNoEnd;
    r->clipToAdaptor(wb, we);
}

}  // namespace

// Goes over each sample's reads twice: the first pass counts coverage and events, the second
// collects alleles where events are frequent enough. Alleles and counts_ add up over all samples.
void Genotyper::Engine::findIndelCandidates(Locus begin, Locus end) {
    indelCandidates.clear();
    // Ordered by REF, then ALT: insertions (empty REF) first.
    std::map<Locus, std::map<std::pair<std::string, std::string>, int>> working;
    const size_t n = end - begin;
    coverage_.assign(n, 0);
    events_.assign(n, 0);
    const int minQ = param->minBaseQual;
    const size_t ns = samples->size();
    for (size_t s = 0; s < ns; ++s) {
        // Reads are taken in output sample order, which also matters to the merging of cut
        // insertions below.
        const int source = (*sampleOrder)[s];
        for (int pass = 0; pass < 2; ++pass) {
            for (const Read* r : reads_) {
                if (r->sampleIndex() != source || r->mapq < minQ) continue;
                Locus wb, we;
                indelWindow(r, begin, wb, we);
                if (wb >= we) continue;
                if (pass == 0)
                    for (Locus p = wb; p < std::min(we, end); ++p) ++coverage_[p - begin];
                Read::AlignIter it;
                r->initAlignIter(it, wb, we, Read::INS | Read::DEL);
                while (r->nextAlignIter(it)) {
                    const Locus t = it.rbeg;
                    // An event that starts exactly at end still belongs here, since its site is
                    // the base before it.
                    if (t > end) break;
                    // An event at begin has its site in front of this step, and one at the
                    // window's start has no aligned base before it in the window.
                    if (t <= begin || t == wb) continue;
                    // The site is the base before the event: with begin 1000, a deletion starting
                    // at 1005 has k = 4 and site 1004.
                    const size_t k = t - 1 - begin;
                    if (pass == 0) {
                        ++events_[k];
                        continue;
                    }
                    const bool del = it.type == Read::DEL;
                    // counts_ is borrowed here: deletions holds the deletion events and depth the
                    // insertion events, not bases.
                    if (del)
                        ++counts_[k].deletions;
                    else
                        ++counts_[k].depth;
                    // At least a quarter of the sample's coverage must show an event: at coverage
                    // 20, 5 events pass and 4 do not.
                    if (coverage_[k] * 0.25 > events_[k]) continue;
                    auto& set = working[t - 1];
                    if (del) {
                        const size_t off = t - refWindowStart, len = it.rend - it.rbeg;
                        // A deletion past the reference window cannot be genotyped.
                        if (off + len > refWindow.size()) continue;
                        ++set[{std::string(&refWindow[off], len), std::string()}];
                        continue;
                    }
                    if (it.prevType == Read::DEL) continue;
                    std::string alt(r->getBases() + it.qbeg, size_t(it.qend - it.qbeg));
                    if (t != it.wend) {
                        ++set[{std::string(), alt}];
                        continue;
                    }
                    // Cut short by the read's end: it supports the longer
                    // insertions it begins, or takes over a shorter one.
                    int c = 1;
                    // Insertions come first in the map, so the walk ends at the first deletion. If
                    // ACG has 3 reads, a cut AC raises it to 4 and gets no entry; a cut ACGT
                    // instead removes ACG and enters with 4.
                    for (auto x = set.begin(); x != set.end() && x->first.first.empty();) {
                        const std::string& other = x->first.second;
                        if (other.size() >= alt.size() && other.compare(0, alt.size(), alt) == 0) {
                            ++x->second;
                            c = 0;
                            ++x;
                        } else if (other.size() < alt.size() && alt.compare(0, other.size(), other) == 0) {
                            c += x->second;
                            set.erase(x);
                            break;
                        } else {
                            ++x;
                        }
                    }
                    if (c > 0) set[{std::string(), alt}] += c;
                }
            }
        }
        // Coverage and events are per sample and start again from zero for the next one.
        std::fill(coverage_.begin(), coverage_.end(), 0);
        std::fill(events_.begin(), events_.end(), 0);
    }
    const Locus w1 = refWindowEnd;
    for (const auto& site : working) {
        const Locus k = site.first;
        const SiteCounts& c = counts_[k - begin];
        // The site needs more than 4 insertion or more than 4 deletion events over all samples,
        // and about 80 bases of reference on both sides.
        if (!(c.depth > 4 || c.deletions > 4) || k < 80 || k + 80 >= w1) continue;
        for (const auto& pr : site.second)
            if (pr.second >= 5 && upperBases(pr.first.first) && upperBases(pr.first.second))
                indelCandidates[k].push_back({pr.first.first, pr.first.second, true});
    }
    // Gives the counters back empty for the pileup that follows.
    memset(counts_, 0, n * sizeof(SiteCounts));
}

// Genotypes the candidates at h together and writes at most one record.
void Genotyper::Engine::callIndel(Locus h, Locus begin, Locus) {
    const std::vector<Candidate>& cands = indelCandidates[h];
    const Locus W0 = refWindowStart, W1 = refWindowEnd;
    const int m = int(cands.size());
    if (m == 0) return;
    // Haplotypes: reference up to the event, the ALT, the rest of the window.
    std::vector<size_t> off(static_cast<size_t>(m));
    std::vector<int> len(static_cast<size_t>(m)), delta(static_cast<size_t>(m));
    hapBuf_.clear();
    int bigDelta = 0;
    for (int c = 0; c < m; ++c) {
        const Candidate& cd = cands[size_t(c)];
        // Discovered alleles start after h, given ones at h with their padding base.
        const Locus e = cd.discovered ? h + 1 : h;
        if (int64_t(W1) < int64_t(e) + int64_t(cd.ref.size())) return;
        // Offsets are stored, not pointers, because hapBuf_ can move while it grows.
        off[size_t(c)] = hapBuf_.size();
        hapBuf_.insert(hapBuf_.end(), refWindow.begin(), refWindow.begin() + (e - W0));
        for (char x : cd.alt) hapBuf_.push_back(char(toupper((unsigned char)x)));
        hapBuf_.insert(hapBuf_.end(), refWindow.begin() + (e + cd.ref.size() - W0), refWindow.end());
        len[size_t(c)] = int(hapBuf_.size() - off[size_t(c)]);
        delta[size_t(c)] = int(cd.alt.size()) - int(cd.ref.size());
        // Keeps the sign of the largest length change; on a tie the first candidate stays.
        if (std::abs(delta[size_t(c)]) > std::abs(bigDelta)) bigDelta = delta[size_t(c)];
    }
    order_.resize(size_t(m));
    std::iota(order_.begin(), order_.end(), 0);
    // Given alleles keep the order of their VCF. Discovered ones are sorted by haplotype sequence,
    // a shorter one first when it is the start of the other.
    if (!givenAlleles)
        std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
            const int n = std::min(len[size_t(a)], len[size_t(b)]);
            const int c = memcmp(&hapBuf_[off[size_t(a)]], &hapBuf_[off[size_t(b)]], size_t(n));
            return c != 0 ? c < 0 : len[size_t(a)] < len[size_t(b)];
        });
    // Column 0 is the reference, column j + 1 the candidate order_[j].
    const int cols = m + 1;
    matrix_.clear();
    siteClips_.clear();
    rowSample_.clear();
    static thread_local std::vector<ReadClip> one(1);
    static thread_local std::vector<Allele> windows;
    windows.resize(size_t(cols));
    static TimerStats* timer = TimerStats::lookup("pairhmm");
    const int minQ = param->minBaseQual;
    const int absDelta = std::abs(bigDelta);
    for (Read* r : reads_) {
        if (!(r->pos <= h && h < r->end) || r->mapq < minQ) continue;
        Locus wb, we;
        indelWindow(r, begin, wb, we);
        if (!(wb <= h && h < we)) continue;
        const size_t row = siteClips_.size();
        // matrix_, siteClips_ and rowSample_ grow together. A read that cannot be trimmed below
        // keeps its zeros, the same value for each haplotype.
        matrix_.insert(matrix_.end(), size_t(cols), 0.0);
        ReadClip clip;
        clip.read = r;
        clip.soff = 0;
        clip.eoff = r->len;
        clip.sloc = wb;
        clip.eloc = we;
        clip.start = r->pos;
        clip.end = r->end;
        siteClips_.push_back(clip);
        rowSample_.push_back(columnOf(r));
        const Locus R0 = std::max<Locus>(h < 200 ? 0 : h - 200, W0);
        const Locus R1 = std::min<Locus>(h + 201, W1);
        ReadClip& tc = one[0];
        if (!r->getTrimmedClip(R0 + 4, R1 - 3, h, bigDelta, 20, tc)) continue;
        // The window starts 3 bases before the trimmed read and covers its length or its reference
        // span plus 3. For a read of 100 bases at 1000 to 1100, S is 997, E1 1097 and E2 1103, so
        // E1 becomes 1103.
        const int64_t S = std::max<int64_t>(std::max<int64_t>(tc.sloc, 3) - 3, R0);
        const int64_t E2 = std::min<int64_t>(int64_t(tc.eloc) + 3, R1);
        int64_t E1 = S + tc.eoff - tc.soff;
        if (E1 + 2 <= E2) E1 = E2;
        // A haplotype with a deletion is shorter than the window by up to absDelta, so the end is
        // held back to keep n bases available in each.
        const int64_t T = std::min<int64_t>(E1, int64_t(R1) - 1 - absDelta);
        const int64_t n = T - S - 1;
        if (n <= 0) return;
        // Haplotypes equal the reference up to their event, so one offset serves them all.
        windows[0] = Allele(&refWindow[size_t(S - W0)], int(n));
        for (int j = 0; j < m; ++j)
            windows[size_t(j + 1)] = Allele(&hapBuf_[off[size_t(order_[size_t(j)])] + size_t(S - W0)], int(n));
        ScopedTimer t(timer);
        PairHMM::computeLikelihoods(pairhmm, one, windows, &matrix_[row * size_t(cols)], 0, 1, 0);
    }
    // Genotype likelihoods per sample over the rows of its reads.
    const size_t ns = samples->size();
    const int P = param->ploidy;
    bool any = false;
    GenotypeIndex gi;
    for (size_t s = 0; s < ns; ++s) {
        std::vector<double>& gl = gls_[s].gl;
        gl.clear();
        bool used = false;
        for (size_t row = 0; row < rowSample_.size(); ++row) {
            if (rowSample_[row] != int(s)) continue;
            const double* L = &matrix_[row * size_t(cols)];
            if (std::isnan(L[0])) continue;
            if (!used) {
                // Allocated at the first usable read, so a sample without one keeps an empty
                // vector.
                gl.assign(size_t(GenotypeIndex::count(P, cols)), 0.0);
                used = true;
            }
            addReadGenotypeLikelihoods(L, cols, P, gl.data(), gi);
        }
        if (used) any = true;
    }
    finishLikelihoods(true);
    alleles_.clear();
    for (int j = 0; j < m; ++j) {
        const int c = order_[size_t(j)];
        // Whole haplotypes for now, with the length change carried in flags; toVcf cuts them down
        // later.
        alleles_.push_back(Allele(&hapBuf_[off[size_t(c)]], len[size_t(c)], delta[size_t(c)]));
    }
    // REF spans the longest deletion (of the kept haplotypes, or of all of
    // them); each kept haplotype gives its bases from h on.
    auto toVcf = [&](bool overKept) {
        int dmin = 0;
        for (const Allele& a : alleles_)
            if ((!overKept || a.length > 0) && a.flags < dmin) dmin = a.flags;
        // With length changes -2 and +3, L is 3: REF gets 3 bases from h, the deletion 1 and the
        // insertion 6.
        const int L = 1 - dmin;
        for (Allele& a : alleles_)
            if (a.length > 0) a = Allele(a.bases + (h - W0), L + a.flags, 0);
        return Allele(&refWindow[h - W0], L);
    };
    if (any) {
        const Allele refAll(refWindow.data(), int(W1 - W0));
        double qual = NAN;
        const int r = computeQual(refAll, alleles_, gls_, qual, emitMode, callConf, emitConf, genotypeModel, false);
        if (r == 0) return;
        // A positive result limits REF to the alleles that were kept, a negative one spans them
        // all.
        const Allele ref = toVcf(r > 0);
        outputVariant(int32_t(h), ref, alleles_, gls_, &reads_, &siteClips_, matrix_.data(), qual);
    } else if (emitMode == kEmitAll && givenAlleles && !givenSnpAlleles.count(h)) {
        const Allele ref = toVcf(false);
        for (GenotypeLikelihoods& g : gls_) g.gl.clear();
        acResult = AlleleCountResult();
        acResult.mleac.assign(alleles_.size(), 0);
        acResult.log10PosteriorAC0ByAllele.assign(alleles_.size(), 0);
        outputVariant(int32_t(h), ref, alleles_, gls_, &reads_, &siteClips_, matrix_.data(), NAN);
    }
}
