// The per-worker engine of the pileup genotyper: the step walk, the given
// sites, the pileup into per-sample accumulators and SNP genotyping.

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "algo/vcall/Genotyper.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

// Turns one step of a contig into variant records. exec narrows the step to the given sites if
// there are any, fetches the reference and the reads, looks for indel candidates, sums tabulated
// base likelihoods into one vector per sample and position, and then walks the positions in order
// to genotype and write them. The accumulators, the site counters, the reference window and the
// read lists are members reused from step to step, so each step must reset them before use. The
// indel search borrows the site counters and clears them again, so it has to run before the
// pileup.
ERROR_FORMATS("%s: failed to read the reference at %s:%u-%u");

namespace {

// Genotype {x, y} of a diploid, x <= y.
inline int diploidIndex(int x, int y) { return x <= y ? y * (y + 1) / 2 + x : x * (x + 1) / 2 + y; }

// An accumulated vector that is still all zero is taken to mean that no base was added for that
// sample at that position.
bool allZero(const double* v, int n) {
    for (int k = 0; k < n; ++k)
        if (v[k] != 0) return false;
    return true;
}

// Rounds to one decimal, the same as whole units on a scale of -10: -1.234 becomes 12.34, then 12,
// then -1.2.
double roundGL(double v) { return -0.1 * std::round(-10 * v); }

// Accepts A, C, G, T and N in either case; clearing bit 0x20 folds lower case to upper. An empty
// string is refused, so callers may read the first base of an accepted allele.
bool isGivenBases(const char* s, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const char c = char(s[k] & ~0x20);
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T' && c != 'N') return false;
    }
    return n > 0;
}

}  // namespace

// The engine borrows param, pairhmm and lookup from the stage, which must outlive it. The stride
// is copied here, so the lookup table has to be set up before an engine is made.
Genotyper::Engine::Engine(const AlgoContext& ctx, Genotyper* s)
    : VariantCallAlgo::Engine(ctx, s),
      param(&s->param),
      pairhmm(s->pairhmm.get()),
      lookup(&s->lookup),
      stride_(s->lookup.stride),
      kernels_(&PileupKernels::get()) {
    // One entry per output sample, kept for the engine's lifetime; the calls only clear and refill
    // the likelihoods inside.
    gls_.resize(samples->size());
    for (GenotypeLikelihoods& g : gls_) g.ploidy = param->ploidy;
}

// counts_ points into the same block as acc_, so this one call releases both.
Genotyper::Engine::~Engine() { free(acc_); }

// Maps a read to its output sample, the first index of vectorAt, or gives -1 when the read belongs
// to none.
int Genotyper::Engine::columnOf(const Read* r) const {
    // A read group without a sample has no column.
    const int si = r->sampleIndex();
    if (si < 0 || size_t(si) >= sampleIndex->size()) return -1;
    return (*sampleIndex)[size_t(si)];
}

// Makes room for n positions and zeroes them. The block only grows; a shorter step keeps the
// larger capacity_, which vectorAt uses as the distance between samples.
void Genotyper::Engine::resetAccumulators(int n) {
    const size_t ns = samples->size();
    if (n > capacity_) {
        // The old contents are not needed, so the block is freed before the new one is requested.
        // Clearing the members first leaves a consistent empty state if the allocation throws.
        free(acc_);
        acc_ = nullptr;
        counts_ = nullptr;
        capacity_ = 0;
        void* mem = nullptr;
        // One block holds all the vectors, followed by 8 bytes per position for a SiteCounts,
        // which must not outgrow that. With stride 10, two samples and 1000 positions it takes (10
        // * 2 * 8 + 8) * 1000 = 168000 bytes.
        if (posix_memalign(&mem, 16, (size_t(stride_) * ns * 8 + 8) * size_t(n)) != 0) throw std::bad_alloc();
        acc_ = static_cast<double*>(mem);
        capacity_ = n;
        counts_ = reinterpret_cast<SiteCounts*>(acc_ + ns * size_t(n) * size_t(stride_));
    }
    // Cleared sample by sample, because with n below capacity_ the used parts of the samples are
    // not adjacent.
    for (size_t s = 0; s < ns; ++s) memset(vectorAt(int(s), 0), 0, size_t(n) * size_t(stride_) * sizeof(double));
    memset(counts_, 0, size_t(n) * sizeof(SiteCounts));
}

// Processes the positions [begin, end). Both bounds are local copies that given sites or a short
// reference can narrow.
void Genotyper::Engine::exec(Locus begin, Locus end) {
    // Taken before end is narrowed below, so it holds the full end of the step.
    start = end;
    if (givenAlleles && !loadGivenAlleles(begin, end)) return;
    const bool snp = param->varType & kSnp, indel = param->varType & kIndel;
    const char* contig = context->shard.contig;
    {
        static TimerStats* timer = TimerStats::lookup("fetch_ref");
        ScopedTimer t(timer);
        Locus w0 = begin, w1 = end;
        if (indel) {
            // Indel haplotypes need reference on both sides of the site. The test keeps the
            // unsigned position from wrapping below zero.
            w0 = begin > 200 ? begin - 200 : 0;
            w1 = end + 200;
        }
        if (context->contig && w1 > context->contig->length) w1 = context->contig->length;
        if (w1 <= w0) return;
        refWindow.resize(w1 - w0);
        const int got = context->reference->fetch(contig, w0, w1, refWindow.data());
        if (got < 0)
            throw RuntimeError(
                format_error("%s: failed to read the reference at %s:%u-%u", algo->name.c_str(), contig, w0 + 1, w1));
        if (got < 1) return;
        // A fetch may return fewer bases than asked for; the window, its end and the step all
        // shrink to what was read.
        refWindow.resize(size_t(got));
        refWindowStart = w0;
        refWindowEnd = w0 + Locus(got);
        if (end > refWindowEnd) end = refWindowEnd;
        if (begin >= end) return;
    }
    resetAccumulators(int(end - begin));
    stepBegin_ = begin;
    // Points into refWindow, so the window must not be resized again during this step.
    refStep_ = refWindow.data() + (begin - refWindowStart);
    refClean_ = PileupKernels::onlyBases(refStep_, size_t(end - begin));
    fetchKnownVariants(begin, end);
    {
        static TimerStats* timer = TimerStats::lookup("fetch");
        ScopedTimer t(timer);
        ReadCache* cache = context->readCache;
        // Returns the previous step's reads before new ones are fetched into the same list.
        cache->giveBack(reads_);
        // Recycles the list nodes. This must come before copy_ collects the reads without a column
        // below: its old nodes point to reads that went back with reads_ just now, and would
        // otherwise be handed back a second time.
        spare_.splice(spare_.end(), copy_);
        spare_.splice(spare_.end(), pairs_);
        cache->fetch(begin, end, param->readFlagMask, reads_);
        for (auto it = reads_.begin(); it != reads_.end();) {
            // The successor is taken first, because splice moves the node of it into the other
            // list.
            auto next = std::next(it);
            if (columnOf(*it) < 0) copy_.splice(copy_.end(), reads_, it);
            it = next;
        }
        cache->giveBack(copy_);
    }
    // Without reads there is nothing to call, but in kEmitAll mode the positions still get their
    // records.
    if (reads_.empty() && emitMode != kEmitAll) return;
    if (indel && !givenAlleles) {
        static TimerStats* timer = TimerStats::lookup("calc_indel");
        ScopedTimer t(timer);
        // Must run before the pileup: it counts events in counts_ and zeroes the array at its end.
        findIndelCandidates(begin, end);
    }
    if (snp && (!givenAlleles || !givenSnpAlleles.empty())) {
        static TimerStats* overlapTimer = TimerStats::lookup("find_overlaps");
        static TimerStats* snpTimer = TimerStats::lookup("calc_snp");
        // Overlapping mates are looked up as a pair only for diploids. With another ploidy each
        // read is added on its own, and both mates of an overlap count separately.
        if (param->ploidy == 2) {
            {
                ScopedTimer t(overlapTimer);
                // List nodes come from the previous steps' copies.
                for (Read* r : reads_) {
                    // Takes a used node if there is one and overwrites its pointer. reads_ itself
                    // stays whole, since the indel calls and the output still need every read.
                    if (spare_.empty()) spare_.push_back(nullptr);
                    copy_.splice(copy_.end(), spare_, spare_.begin());
                    copy_.back() = r;
                }
                extractOverlappingMates(copy_, pairs_);
            }
            ScopedTimer t(snpTimer);
            pileup(copy_, begin, end);
            pileupPairs(pairs_, begin, end);
        } else {
            ScopedTimer t(snpTimer);
            pileup(reads_, begin, end);
        }
    }
    static TimerStats* variantTimer = TimerStats::lookup("variant");
    ScopedTimer t(variantTimer);
    static const std::vector<Allele> kNoAlts;
    for (Locus h = begin; h < end; ++h) {
        const int i = int(h - begin);
        // A given site without a usable allele is skipped for SNPs and indels alike, and gets at
        // most a record without data.
        if (givenAlleles && givenOtherSites.count(h)) {
            if (emitMode == kEmitAll) writeNoData(h, kNoAlts);
            continue;
        }
        // Reference N and other non-ACGT codes have no genotype table entry.
        if (snp && kBaseCode[(unsigned char)refStep_[i]] < 4) {
            const SiteCounts& c = counts_[i];
            // A SNP call needs at least one base and no more than 5 % deletions among bases and
            // deletions. With 95 bases and 4 deletions the limit is 4.95 and the site passes; with
            // 90 and 5 it is 4.75 and the site fails.
            const bool covered = c.depth >= 1 && c.deletions <= 0.05 * (c.depth + c.deletions);
            if (!givenAlleles) {
                if (covered || emitMode == kEmitAll) callSnp(h, begin, end);
            } else {
                auto g = givenSnpAlleles.find(h);
                if (g != givenSnpAlleles.end()) {
                    if (covered) {
                        callSnp(h, begin, end);
                    } else if (emitMode == kEmitAll) {
                        // The given alleles are still listed in the record although there is too
                        // little coverage to score them.
                        alleles_.clear();
                        for (char b : g->second) alleles_.push_back(Allele(&kCodeBase[kBaseCode[(unsigned char)b]], 1));
                        writeNoData(h, alleles_);
                    }
                }
            }
        }
        // Independent of the SNP branch, so one position can give a SNP record followed by an
        // indel record.
        if (indel && indelCandidates.count(h)) callIndel(h, begin, end);
    }
}

// Fills the three site tables from the given VCF and narrows the step to the span of the records
// that passed. Returns false when the step has nothing to do, and exec then stops.
bool Genotyper::Engine::loadGivenAlleles(Locus& begin, Locus& end) {
    indelCandidates.clear();
    givenSnpAlleles.clear();
    givenOtherSites.clear();
    given_.clear();
    givenAlleles->advance(begin, end);
    givenAlleles->fetch(begin, end, given_);
    const bool snp = param->varType & kSnp, indel = param->varType & kIndel;
    int64_t first = -1, last = -1;
    std::vector<std::string> alts;
    for (const VCFCache::Event* e : given_) {
        // Records that merely reach into the step from outside are left to the step that holds
        // their start.
        if (Locus(e->pos) < begin || Locus(e->pos) >= end) continue;
        const char* filter = e->filter();
        if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
        Locus pos = Locus(e->pos);
        // Noted before the alleles are looked at, so a record without usable ALTs still counts
        // towards the span.
        if (first < 0 || int64_t(pos) < first) first = pos;
        if (int64_t(pos) > last) last = pos;
        std::string ref = e->ref();
        alts.clear();
        const char* alt = e->alt();
        if (strcmp(alt, ".") != 0) {
            // Splits ALT at the commas: from A,<DEL>,* only A is kept.
            for (const char* p = alt;;) {
                const char* comma = strchr(p, ',');
                std::string a(p, comma ? size_t(comma - p) : strlen(p));
                // Symbolic, spanning-deletion and other non-base alleles are no candidates.
                if (isGivenBases(a.data(), a.size())) alts.push_back(a);
                if (!comma) break;
                p = comma + 1;
            }
        }
        bool placed = false;
        if (!ref.empty() && !alts.empty() && ref[0] != '<') {
            // Common suffix, then common prefix, each keeping a base.
            size_t minLen = ref.size();
            // The shortest allele bounds both trims, so the indexing stays in range and each
            // allele keeps a base. REF GCACA with ALT GCA loses the suffix CA and becomes GCA and
            // G at the same position.
            for (const std::string& a : alts) minLen = std::min(minLen, a.size());
            auto sameAt = [&](size_t fromEnd) {
                const char c = char(ref[ref.size() - 1 - fromEnd] & ~0x20);
                for (const std::string& a : alts)
                    if (char(a[a.size() - 1 - fromEnd] & ~0x20) != c) return false;
                return true;
            };
            size_t suffix = 0;
            while (suffix + 1 < minLen && sameAt(suffix)) ++suffix;
            ref.resize(ref.size() - suffix);
            for (std::string& a : alts) a.resize(a.size() - suffix);
            // The prefix trim may use only what the suffix trim left over.
            minLen -= suffix;
            size_t prefix = 0;
            auto samePrefix = [&](size_t k) {
                for (const std::string& a : alts)
                    if ((a[k] & ~0x20) != (ref[k] & ~0x20)) return false;
                return true;
            };
            while (prefix + 1 < minLen && samePrefix(prefix)) ++prefix;
            ref.erase(0, prefix);
            for (std::string& a : alts) a.erase(0, prefix);
            // Each base trimmed in front moves the site right: REF GCT, ALT GCA at 100 shares GC
            // and becomes T and A at 102.
            const Locus site = pos + Locus(prefix);
            int type = 0;
            bool mnp = false;
            for (const std::string& a : alts) {
                // ALTs equal to REF add nothing to the type. If no ALT adds anything, type stays 0
                // and the record ends up as an other site.
                if (a.size() != ref.size()) type |= Allele::INDEL;
                else if (strcasecmp(a.c_str(), ref.c_str()) == 0) continue;
                else if (a.size() == 1) type |= Allele::SNP;
                else mnp = true;
            }
            if (mnp) type |= Allele::MNP;
            // Only a pure SNP record goes here. REF A with ALT G,AT is SNP and INDEL together and
            // goes whole to the indel candidates, where G is scored as a haplotype too.
            if (type == Allele::SNP && snp) {
                std::vector<char>& list = givenSnpAlleles[site];
                // The first record that yields alleles for a site wins; later ones at the same
                // site are ignored.
                if (list.empty())
                    for (const std::string& a : alts) {
                        const char b = char(toupper((unsigned char)a[0]));
                        // N has no genotype code.
                        if (a.size() == 1 && kBaseCode[(unsigned char)b] < 4 && strcasecmp(a.c_str(), ref.c_str()) != 0)
                            list.push_back(b);
                    }
                // The lookup above created the entry, so it is removed again if no ALT was usable;
                // otherwise the site would look like a SNP site.
                if (list.empty()) givenSnpAlleles.erase(site);
                else placed = true;
            } else if ((type & Allele::INDEL) && indel) {
                std::vector<Candidate>& list = indelCandidates[site];
                if (list.empty())
                    for (const std::string& a : alts) list.push_back({ref, a, false});
                placed = true;
            } else if (type != 0) {
                placed = true;  // a class that is not called here: no entry, no other site
            }
        }
        if (!placed) {
            // A position that already has SNP or indel alleles keeps them and is not marked as an
            // other site.
            if (!givenOtherSites.count(pos) && !givenSnpAlleles.count(pos) && !indelCandidates.count(pos))
                givenOtherSites.insert(pos);
        }
    }
    if (first < 0) return false;
    begin = Locus(first);
    end = Locus(last) + 1;
    return !givenSnpAlleles.empty() || !indelCandidates.empty() || !givenOtherSites.empty();
}

// Adds one read to column col. [wb, we) must lie inside the step, because positions become offsets
// from begin without a further check.
void Genotyper::Engine::addSingle(const Read* r, int col, Locus begin, Locus wb, Locus we) {
    Read::AlignIter it;
    r->initAlignIter(it, wb, we, Read::SNP | Read::DEL);
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    // A first quality of 0xff marks a read stored without base qualities.
    const bool noQual = !quals || r->len <= 0 || quals[0] == 0xff;
    // Positional initialisation, so the order must match the fields of PileupKernels::Read.
    // Without capping, 255 takes the place of the mapping quality and leaves the base qualities as
    // they are.
    const PileupKernels::Read k{vectorAt(col, 0), lookup->single(0, 0), counts_, refStep_, bases, quals,
                                stride_, param->capBaseQual ? r->mapq : 255, param->minBaseQual, noQual, refClean_};
    while (r->nextAlignIter(it)) {
        if (it.type == Read::DEL) {
            // Deletions are counted per position, for the share that exec tests, and only where
            // the reference is one of the four bases.
            for (Locus p = it.rbeg; p < it.rend; ++p)
                if (kBaseCode[(unsigned char)refStep_[p - begin]] < 4) ++counts_[p - begin].deletions;
            continue;
        }
        if (it.rbeg < it.rend) kernels_->addRun(k, size_t(it.rbeg - begin), it.qbeg, int(it.rend - it.rbeg));
    }
}

void Genotyper::Engine::pileup(const std::list<Read*>& reads, Locus begin, Locus end) {
    for (const Read* r : reads) {
        const int col = columnOf(r);
        if (col < 0) continue;
        Locus wb = begin, we = end;
        // Narrows the window to the read's own fragment; if nothing is left, the read is skipped.
        r->clipToAdaptor(wb, we);
        if (wb < we) addSingle(r, col, begin, wb, we);
    }
}

namespace {

// Aligned stretches of one mate inside its window.
struct Stretch {
    // Reference range [rb, re) and the read offset qb of its first base.
    Locus rb, re;
    int qb;
};

// Collects a mate's aligned stretches and adds its deletions.
void mateStretches(const Read* r, Locus wb, Locus we, Locus begin, const char* ref, SiteCounts* counts,
                   std::vector<Stretch>& out) {
    // Cleared before the early return, so that an empty window does not leave the previous read's
    // stretches behind.
    out.clear();
    if (wb >= we) return;
    Read::AlignIter it;
    r->initAlignIter(it, wb, we, Read::SNP | Read::DEL);
    while (r->nextAlignIter(it)) {
        if (it.type == Read::DEL) {
            for (Locus p = it.rbeg; p < it.rend; ++p)
                if (kBaseCode[(unsigned char)ref[p - begin]] < 4) ++counts[p - begin].deletions;
        } else if (it.rbeg < it.rend) {
            out.push_back({it.rbeg, it.rend, it.qbeg});
        }
    }
}

// Read offset of p in the stretches, -1 when none covers it; cursor only
// moves forward.
inline int offsetIn(const std::vector<Stretch>& s, size_t& cursor, Locus p) {
    while (cursor < s.size() && s[cursor].re <= p) ++cursor;
    // For a stretch from 100 to 110 with qb 5, position 103 gives offset 8.
    if (cursor < s.size() && s[cursor].rb <= p) return s[cursor].qb + int(p - s[cursor].rb);
    return -1;
}

}  // namespace

// Adds overlapping mates so that a position covered by both gives one joint likelihood instead of
// two independent ones. The list holds the mates side by side; a last read without a partner is
// ignored.
void Genotyper::Engine::pileupPairs(const std::list<Read*>& pairs, Locus begin, Locus end) {
    static thread_local std::vector<Stretch> sa, sb;
    const int minQ = param->minBaseQual;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        const Read* a = *it;
        if (++it == pairs.end()) break;
        const Read* b = *it;
        // The first mate decides the column for both.
        const int col = columnOf(a);
        if (col < 0) continue;
        Locus wa0 = begin, wa1 = end, wb0 = begin, wb1 = end;
        a->clipToAdaptor(wa0, wa1);
        b->clipToAdaptor(wb0, wb1);
        mateStretches(a, wa0, wa1, begin, refStep_, counts_, sa);
        mateStretches(b, wb0, wb1, begin, refStep_, counts_, sb);
        double* acc = vectorAt(col, 0);
        const char* ba = a->getBases();
        const char* bb = b->getBases();
        const uint8_t* qa = a->getQuals();
        const uint8_t* qb = b->getQuals();
        const bool noQa = !qa || a->len <= 0 || qa[0] == 0xff, noQb = !qb || b->len <= 0 || qb[0] == 0xff;
        const int capA = param->capBaseQual ? a->mapq : 255, capB = param->capBaseQual ? b->mapq : 255;
        auto qualOf = [&](const uint8_t* q, bool none, int cap, int off) {
            int v = none ? 0 : q[off];
            return v > cap ? cap : v;
        };
        // The additions are only noted here, as an offset and a pointer into the lookup table, and
        // are applied in one kernel call after both mates have been walked.
        pairRows_.clear();
        pairVecs_.clear();
        auto addRow = [&](size_t i, const double* v) {
            pairRows_.push_back(uint32_t(i));
            pairVecs_.push_back(v);
        };
        auto addOne = [&](size_t i, int code, int q) {
            // Drops bases other than A, C, G, T and those below the minimum quality; such a base
            // still counts in the depth.
            if (code < 4 && q >= minQ) addRow(i, lookup->single(q, code));
        };
        // One cursor serves the whole walk, since the positions of the first mate only rise.
        size_t cb = 0;
        for (const Stretch& s : sa) {
            for (Locus p = s.rb; p < s.re; ++p) {
                const size_t i = p - begin;
                if (kBaseCode[(unsigned char)refStep_[i]] > 3) continue;
                const int oa = s.qb + int(p - s.rb);
                const int ob = offsetIn(sb, cb, p);
                const int ca = kBaseCode[(unsigned char)ba[oa]];
                int q1 = qualOf(qa, noQa, capA, oa);
                if (ob < 0) {
                    ++counts_[i].depth;
                    // A missing quality reads as 0 and would pass a minimum of 0, hence the
                    // separate test.
                    if (!noQa) addOne(i, ca, q1);
                    continue;
                }
                counts_[i].depth += 2;
                const int cbase = kBaseCode[(unsigned char)bb[ob]];
                int q2 = qualOf(qb, noQb, capB, ob);
                // A weak base stays in the pair with quality 0 instead of being dropped: with a
                // minimum of 17, qualities 30 and 12 are looked up as 30 and 0.
                if (q1 < minQ) q1 = 0;
                if (q2 < minQ) q2 = 0;
                if (ca < 4 && cbase < 4)
                    addRow(i, lookup->pair(q1, q2, ca, cbase));
                else if (ca < 4)
                    addOne(i, ca, q1);
                else if (cbase < 4)
                    addOne(i, cbase, q2);
            }
        }
        // The second walk adds what only the second mate covers.
        size_t ca = 0;
        for (const Stretch& s : sb) {
            for (Locus p = s.rb; p < s.re; ++p) {
                const size_t i = p - begin;
                if (kBaseCode[(unsigned char)refStep_[i]] > 3) continue;
                if (offsetIn(sa, ca, p) >= 0) continue;  // counted with the first mate
                const int ob = s.qb + int(p - s.rb);
                ++counts_[i].depth;
                if (!noQb) addOne(i, kBaseCode[(unsigned char)bb[ob]], qualOf(qb, noQb, capB, ob));
            }
        }
        kernels_->addRows(acc, stride_, pairRows_.data(), pairVecs_.data(), pairRows_.size());
    }
}

// Writes a record in which no sample has likelihoods and the allele counts are zero.
void Genotyper::Engine::writeNoData(Locus h, const std::vector<Allele>& alts) {
    for (GenotypeLikelihoods& g : gls_) g.gl.clear();
    acResult = AlleleCountResult();
    acResult.mleac.assign(alts.size(), 0);
    acResult.log10PosteriorAC0ByAllele.assign(alts.size(), 0);
    const Allele ref(&refStep_[h - stepBegin_], 1);
    // The record gets a copy, so the caller's list, which may be alleles_ or the shared empty one,
    // is left alone.
    std::vector<Allele> copy(alts);
    outputVariant(int32_t(h), ref, copy, gls_, &reads_, nullptr, nullptr, NAN);
}

// Brings the likelihoods to their output form. Samples without data have an empty vector and are
// skipped.
void Genotyper::Engine::finishLikelihoods(bool given) {
    for (GenotypeLikelihoods& g : gls_) {
        if (g.gl.empty()) continue;
        if (given) {
            // Rescales so that the best genotype is 0: -12.34, -3.21, -5 become -9.13, 0, -1.79
            // and are then rounded to -9.1, 0, -1.8. Discovered SNPs were already scaled by
            // callSnp.
            const double best = *std::max_element(g.gl.begin(), g.gl.end());
            for (double& v : g.gl) v -= best;
        }
        for (double& v : g.gl) v = roundGL(v);
    }
}

// Chooses the ALT bases, picks each sample's genotypes over them from its accumulated vector, and
// writes a record if computeQual allows it.
void Genotyper::Engine::callSnp(Locus h, Locus, Locus) {
    const int i = int(h - stepBegin_);
    const int d = kBaseCode[(unsigned char)refStep_[i]];
    const size_t ns = samples->size();
    const int P = param->ploidy;
    alleles_.clear();
    altText_.clear();
    // NAN marks a sample without data; it gets no likelihoods further down.
    norms_.assign(ns, NAN);
    for (GenotypeLikelihoods& g : gls_) g.gl.clear();
    bool any = false;
    if (givenAlleles) {
        // altText_ holds base codes here, not letters. Duplicates and the reference base are left
        // out.
        for (char b : givenSnpAlleles[h]) {
            const int code = kBaseCode[(unsigned char)b];
            if (code != d && std::find(altText_.begin(), altText_.end(), char(code)) == altText_.end())
                altText_.push_back(char(code));
        }
        for (size_t s = 0; s < ns; ++s)
            if (!allZero(vectorAt(int(s), i), stride_)) {
                // No scaling yet: finishLikelihoods subtracts the best of the listed genotypes for
                // given alleles.
                norms_[s] = 0;
                any = true;
            }
        for (char c : altText_) alleles_.push_back(Allele(&kCodeBase[int(c)], 1));
        if (!any || altText_.empty()) {
            if (emitMode == kEmitAll) writeNoData(h, alleles_);
            return;
        }
    } else {
        auto addAlt = [&](int code) {
            if (code != d && std::find(altText_.begin(), altText_.end(), char(code)) == altText_.end())
                altText_.push_back(char(code));
        };
        // The ALTs are the non-reference bases of each sample's best genotype, in the order in
        // which the samples bring them up.
        for (size_t s = 0; s < ns; ++s) {
            const double* V = vectorAt(int(s), i);
            if (allZero(V, stride_)) continue;
            any = true;
            const int best = lookup->bestGenotype(V, d);
            if (P == 2) {
                int k = 0;
                while ((k + 1) * (k + 2) / 2 <= best) ++k;
                // Turns the table index back into two base codes: index 8 gives k = 3, as 6 <= 8 <
                // 10, and j = 8 - 6 = 2.
                const int j = best - k * (k + 1) / 2;
                addAlt(j);
                if (k != j) addAlt(k);
                norms_[s] = V[best];
            } else if (P == 1) {
                addAlt(best);
                norms_[s] = V[best];
            } else {
                for (int a = 0; a < 4; ++a)
                    if (lookup->genotypes[size_t(best)][size_t(a)] > 0) addAlt(a);
                norms_[s] = V[best];
            }
        }
        // No sample prefers another base than the reference.
        if (altText_.empty()) {
            if (emitMode == kEmitVariant) return;
            if (!any) {
                if (emitMode == kEmitAll) writeNoData(h, alleles_);
                return;
            }
            // A reference site needs some ALT to be scored against: code 0, or code 1 when the
            // reference is code 0 itself.
            altText_.push_back(char(d == 0 ? 1 : 0));
        }
        for (char c : altText_) alleles_.push_back(Allele(&kCodeBase[int(c)], 1));
    }
    const int m = int(altText_.size());
    // Maps allele numbers to base codes. The ALTs are distinct and differ from the reference, so
    // there are at most three.
    int codes[5] = {d, 0, 0, 0, 0};
    for (int a = 0; a < m; ++a) codes[a + 1] = altText_[size_t(a)];
    for (size_t s = 0; s < ns; ++s) {
        if (std::isnan(norms_[s])) continue;
        const double* V = vectorAt(int(s), i);
        const double N = norms_[s];
        std::vector<double>& gl = gls_[s].gl;
        if (P == 2) {
            // Genotypes go in VCF order by allele number, while the vector is indexed by base
            // code. With reference code 2 and ALT code 0, the genotypes 0/0, 0/1, 1/1 come from
            // entries 5, 3 and 0.
            for (int k = 0; k <= m; ++k)
                for (int j = 0; j <= k; ++j) gl.push_back(V[diploidIndex(codes[j], codes[k])] - N);
        } else if (P == 1) {
            for (int a = 0; a <= m; ++a) gl.push_back(V[codes[a]] - N);
        } else {
            GenotypeIndex gi;
            for (gi.first(P, m + 1); gi.index >= 0; gi.next()) {
                // Carries the copies per allele over to copies per base code, which is how the
                // table finds its index.
                int32_t c4[4] = {0, 0, 0, 0};
                for (int a = 0; a <= m; ++a) c4[codes[a]] += gi.counts[size_t(a)];
                gl.push_back(V[lookup->indexOf(c4)] - N);
            }
        }
    }
    finishLikelihoods(bool(givenAlleles));
    const Allele ref(&refStep_[i], 1);
    double qual = NAN;
    // A result of 0 means that the site is not written.
    const int r = computeQual(ref, alleles_, gls_, qual, emitMode, callConf, emitConf, genotypeModel, true);
    if (r != 0) outputVariant(int32_t(h), ref, alleles_, gls_, &reads_, nullptr, nullptr, qual);
}
