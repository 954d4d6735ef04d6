/*
 * Builds one ALT list for a site from the records of many inputs, and leaves in each input
 * allele's flags its number in that list or a marker. InputRecord::set splits a record's ALT
 * column; mergeAlleles then places breakends, brings the other ALTs to the longest REF and, above
 * the limit, keeps those with the best PL support. Breakends fill the first bndCount_ places of
 * mergedAlleles, parallel to bndHaps_, and "*" comes last; scoring, trimming and the BNDHAP text
 * depend on that order. trimLength, applyTrim and bndHapValue work on what the last mergeAlleles
 * left behind.
 */
#include "algo/vcall/GVCFtyperSiteMerge.h"

#include <algorithm>
#include <cstring>

#include "algo/assembler/Cigar.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("Inconsistent PL length at %s:%u for sample %s\n", "Invalid PL value at %s:%u for sample %s\n");

namespace {

bool isSpanDel(const Allele& a) { return isSpanDelAllele(a); }
bool isNonRefAlt(const Allele& a) { return a == NON_REF_ALLELE; }
bool isBreakend(const Allele& a) { return isBreakendAllele(a); }

// Value number k of the record's BNDHAP list; empty when the list is shorter
// or absent.
void bndHapText(const VCFCache::Event& e, size_t k, const char*& text, size_t& len) {
    text = "";
    len = 0;
    for (VcfFieldIterator it(e, -1); it.index >= 0; it.next()) {
        if (it.keyLength != 6 || memcmp(it.key, "BNDHAP", 6) != 0) continue;
        const char* p = it.value;
        const char* end = it.value + it.valueLength;
        for (size_t i = 0;; ++i) {
            const char* c = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
            const char* e2 = c ? c : end;
            if (i == k) {
                text = p;
                len = size_t(e2 - p);
                return;
            }
            if (!c) return;
            p = c + 1;
        }
    }
}

// A haplotype value is bases, then '|' and a CIGAR; this is the length of the bases alone, or of
// the whole text without a '|'.
size_t hapLength(const char* text, size_t len) {
    const void* bar = memchr(text, '|', len);
    return bar ? size_t(static_cast<const char*>(bar) - text) : len;
}

// C(n + k, k), or cap + 1 once it passes cap.
int64_t choose(int64_t n, int64_t k, int64_t cap) {
    int64_t r = 1;
    for (int64_t i = 1; i <= k; ++i) {
        r = r * (n + i) / i;  // exact: r is C(n + i, i)
        if (r > cap) return cap + 1;
    }
    return r;
}

}  // namespace

bool isSpanDelAllele(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }

int formatKeyIndex(const char* keys, const char* key) {
    const size_t n = strlen(key);
    int i = 0;
    for (const char* p = keys;; ++i) {
        const char* c = strchr(p, ':');
        const size_t len = c ? size_t(c - p) : strlen(p);
        // Lengths are compared first, so a key that merely begins with the wanted one does not
        // match.
        if (len == n && memcmp(p, key, n) == 0) return i;
        if (!c) return -1;
        p = c + 1;
    }
}

bool nextSample(const char*& s, const char*& sample, const char*& end) {
    if (!*s) return false;
    const char* tab = strchr(s, '\t');
    sample = s;
    end = tab ? tab : s + strlen(s);
    // After the last column s rests on the terminating NUL, which makes the next call return
    // false.
    s = tab ? tab + 1 : end;
    return true;
}

// Finds subfield k, counted from 0, within [p, end). A sample with fewer subfields than FORMAT has
// keys gives an empty range at end, so callers test v == vend for a dropped value.
void sampleSubfield(const char* p, const char* end, int k, const char*& v, const char*& vend) {
    for (int i = 0; i < k; ++i) {
        const char* c = static_cast<const char*>(memchr(p, ':', size_t(end - p)));
        if (!c) {
            v = vend = end;
            return;
        }
        p = c + 1;
    }
    const char* c = static_cast<const char*>(memchr(p, ':', size_t(end - p)));
    v = p;
    vend = c ? c : end;
}

// Ploidy is the number of separators plus one: "0/1" gives 2, while "." and an empty GT give 1.
int32_t gtPloidy(const char* gt, const char* end) {
    int32_t n = 1;
    for (const char* p = gt; p < end; ++p)
        if (*p == '/' || *p == '|') ++n;
    return n;
}

void readPLValues(const char* pl, const char* plEnd, std::vector<int32_t>& out, const char* contig, Locus pos,
                  const char* sample) {
    out.clear();
    // p may equal plEnd, so that an empty text or a trailing comma still yields an empty token and
    // throws. A "." inside the list throws as well; scoreInput skips a value that is only "."
    // before calling.
    for (const char* p = pl; p <= plEnd;) {
        const char* c = static_cast<const char*>(memchr(p, ',', size_t(plEnd - p)));
        const char* te = c ? c : plEnd;
        const char* q = p;
        const bool neg = q < te && *q == '-';
        if (neg) ++q;
        int64_t v = 0;
        if (q == te) throw RuntimeError(format_error("Invalid PL value at %s:%u for sample %s\n", contig, pos + 1, sample));
        for (; q < te; ++q) {
            if (*q < '0' || *q > '9' || v > 1000000000)
                throw RuntimeError(format_error("Invalid PL value at %s:%u for sample %s\n", contig, pos + 1, sample));
            v = v * 10 + (*q - '0');
        }
        out.push_back(int32_t(neg ? -v : v));
        if (!c) break;
        p = c + 1;
    }
}

void InputRecord::set(const VCFCache::Event* e) {
    // A record can stay current over several sites. Its ALTs are then not split again, but the
    // flags must be cleared because they number the merged alleles of one site only.
    if (e && e == event) {
        for (Allele& a : alts) a.flags = 0;
        return;
    }
    event = e;
    alts.clear();
    if (!e) {
        ref = nullptr;
        refLen = 0;
        return;
    }
    ref = e->ref();
    refLen = e->refLength();
    const char* p = e->alt();
    if (strcmp(p, ".") == 0) return;
    for (;;) {
        const char* c = strchr(p, ',');
        const int len = c ? int(c - p) : int(strlen(p));
        // A bracketed ALT that the encoder knows is stored as a one-character code; when the
        // encoder returns an empty string, the text is kept as written.
        const char* code = len >= 3 && p[0] == '<' && p[len - 1] == '>' ? encodeSymbolicAllele(p, len) : "";
        if (*code)
            alts.emplace_back(code, 1, 0);
        else
            alts.emplace_back(p, len, 0);
        if (!c) break;
        p = c + 1;
    }
}

GVCFtyperSiteMerge::GVCFtyperSiteMerge(const GVCFtyperParam* param,
                                       const std::vector<std::vector<int32_t>>* sampleIndex,
                                       const std::vector<std::string>* samples, int emitMode)
    : param_(param), sampleIndex_(sampleIndex), samples_(samples), emitMode_(emitMode) {}

// Runs in a fixed order: breakends, choice of the site REF, numbering of the remaining ALTs, "*",
// then the ALT limit. On return a flag of 1 or more is a place in mergedAlleles counted from 1,
// with REF as 0; the kAltMap markers stand for ALTs without such a number. The lists are cleared
// before the range check, so a dropped site leaves no alleles from the one before.
GVCFtyperSiteMerge::Outcome GVCFtyperSiteMerge::mergeAlleles(const char* contig, Locus pos,
                                                             std::vector<InputRecord>& inputs, Locus refStart,
                                                             Locus refEnd, const char* refBases) {
    mergedAlleles.clear();
    bndCount_ = 0;
    snpLike = false;
    if (pos < refStart || pos >= refEnd) return kDropped;
    // Must run while mergedAlleles is still empty, because a breakend's index there is also its
    // index in bndHaps_.
    mergeBreakends(pos, inputs);

    // The site REF: the longest REF of the records beginning here; ALTs of
    // shorter REFs are extended with its tail in the scratch.
    siteRef = Allele(refBases + (pos - refStart), 1);
    int32_t L = 0;
    // Only records beginning at pos count. L stays 0 when the site is merely covered by earlier
    // records, and siteRef then remains the single reference base.
    for (const InputRecord& r : inputs)
        if (r.event && r.event->pos == int32_t(pos)) L = std::max(L, r.refLen);
    refMaxLen = L;
    size_t reserve = 0;
    int spanning = 0;
    for (const InputRecord& r : inputs) {
        if (!r.event) continue;
        const bool begins = r.event->pos == int32_t(pos);
        for (const Allele& a : r.alts) {
            if (a.length == 0 || isNonRefAlt(a)) continue;
            if (!begins) {
                // A record that began earlier matters here only through ALTs shorter than its REF,
                // which are treated as deletions reaching over this site and share the one "*"
                // allele.
                if (a.length < r.refLen) ++spanning;
            } else if (isSpanDel(a)) {
                ++spanning;
            } else if (r.refLen >= L) {
                siteRef = Allele(r.ref, L);
            } else {
                // Counts the scratch room for an ALT that needs the missing REF tail, using the
                // same length formula as the copy below.
                reserve += size_t(a.length + L - r.refLen);
            }
        }
    }
    // With L = 1 the reference base taken above already has the right length, so this search is
    // needed only for longer REFs.
    if (L > 0 && siteRef.length != L) {
        // No ALT came with the longest REF: its text still gives the tail.
        for (const InputRecord& r : inputs)
            if (r.event && r.event->pos == int32_t(pos) && r.refLen == L) siteRef = Allele(r.ref, L);
    }
    // Sized once before any copy is made: merged alleles point into this buffer, and growing it
    // later would leave them dangling.
    refScratch_.resize(reserve);
    size_t used = 0;

    for (InputRecord& r : inputs) {
        if (!r.event) continue;
        const bool begins = r.event->pos == int32_t(pos);
        for (Allele& a : r.alts) {
            if (isNonRefAlt(a)) {
                a.flags = kAltMapNonRef;
            } else if (a.length == 0) {
                a.flags = kAltMapNone;
            } else if (!begins) {
                a.flags = a.length < r.refLen ? kAltMapSpanDel : kAltMapNone;
            } else if (isSpanDel(a)) {
                a.flags = kAltMapSpanDel;
            } else if (isBreakend(a)) {
                // mergeBreakends left an index counted from 0; adding 1 brings it to the numbering
                // of the other ALTs, where 0 is REF.
                a.flags = a.flags >= 0 ? a.flags + 1 : kAltMapNone;
            } else {
                Allele m = a;
                // With REF "A" ALT "G" beside REF "ACT" ALT "A", L is 3: "G" gets the tail "CT"
                // and becomes "GCT", while "A" stays as it is. Both are now written against "ACT"
                // and can be compared by text. This relies on the shorter REF being a prefix of
                // the longer one.
                if (r.refLen < L) {
                    char* dst = refScratch_.data() + used;
                    memcpy(dst, a.bases, size_t(a.length));
                    memcpy(dst + a.length, siteRef.bases + r.refLen, size_t(L - r.refLen));
                    m = Allele(dst, a.length + L - r.refLen);
                    used += size_t(m.length);
                }
                auto it = std::find(mergedAlleles.begin(), mergedAlleles.end(), m);
                if (it != mergedAlleles.end()) {
                    a.flags = int(it - mergedAlleles.begin()) + 1;
                } else {
                    mergedAlleles.push_back(m);
                    a.flags = int(mergedAlleles.size());
                    if (m.length == L) snpLike = true;
                }
            }
        }
    }
    // However many spanning deletions were met, one "*" is added, and after all other alleles. Its
    // number is therefore the list size, which scoreInput and applyAltLimit use without a flag to
    // tell them. The input ALTs keep kAltMapSpanDel instead of a number.
    if (spanning > 0) {
        mergedAlleles.push_back(SPAN_DEL_ALLELE);
        if (L == 1) snpLike = true;
    }
    if (mergedAlleles.empty()) {
        // Without any ALT the site is dropped in emit mode 0; other modes get NON_REF as the only
        // allele.
        if (emitMode_ == 0) return kDropped;
        mergedAlleles.push_back(NON_REF_ALLELE);
        return kNonRefOnly;
    }
    const int32_t limit = param_->maxAltAlleles;
    // A limit of 0 or less means no limit; "*" counts towards it like the others.
    if (limit > 0 && size_t(limit) < mergedAlleles.size()) applyAltLimit(contig, pos, inputs);
    return kMerged;
}

void GVCFtyperSiteMerge::mergeBreakends(Locus pos, std::vector<InputRecord>& inputs) {
    candidates_.clear();
    uint32_t order = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const InputRecord& r = inputs[i];
        if (!r.event || r.event->pos != int32_t(pos)) continue;
        for (size_t k = 0; k < r.alts.size(); ++k)
            if (isBreakend(r.alts[k])) candidates_.push_back({uint32_t(i), uint32_t(k), order++});
    }
    if (candidates_.empty()) return;
    // Longer ALTs go first, so that a shorter one can join a longer one already placed. Equal
    // lengths go in reverse input order, and since order is unique the result does not depend on
    // how std::sort treats ties.
    std::sort(candidates_.begin(), candidates_.end(), [&](const Candidate& x, const Candidate& y) {
        const int lx = inputs[x.input].alts[x.alt].length, ly = inputs[y.input].alts[y.alt].length;
        return lx != ly ? lx > ly : x.order > y.order;
    });
    for (const Candidate& c : candidates_) {
        Allele& a = inputs[c.input].alts[c.alt];
        const char* hap;
        size_t len;
        bndHapText(*inputs[c.input].event, c.alt, hap, len);
        if (joinBreakend(a, hap, len)) continue;
        if (len == 0) {
            // Without a haplotype the allele cannot be placed among the
            // merged ones: it does not apply here.
            a.flags = kAltMapNone;
            continue;
        }
        // Set before the push so that the merged copy carries its own index, which joinBreakend
        // hands on to later alleles.
        a.flags = int(mergedAlleles.size());
        mergedAlleles.push_back(a);
        // Strings from earlier sites are reused; bndCount_, not the vector's size, tells how many
        // are valid.
        if (bndHaps_.size() <= bndCount_) bndHaps_.emplace_back();
        bndHaps_[bndCount_++].assign(hap, len);
    }
}

// Tries to map a onto a merged breakend whose sequence contains it on the side away from the '.',
// and whose haplotype shares at least minBndOverlap bases. On success a takes over that allele's
// bases, length and index, and the stored haplotype shrinks to the shared part, so later alleles
// are compared with the shortened text.
bool GVCFtyperSiteMerge::joinBreakend(Allele& a, const char* hap, size_t hapLen) {
    const size_t aHap = hapLength(hap, hapLen);
    for (size_t j = 0; j < mergedAlleles.size(); ++j) {
        const Allele& b = mergedAlleles[j];
        if (a.length > b.length) continue;  // longest first: never
        const size_t n = size_t(a.length - 1);
        bool trailing = false;
        // With the '.' at the end the sequences must agree from the start: "AC." fits "ACGT.".
        // With the '.' in front they must agree at the end: ".GT" fits ".ACGT".
        if (a.bases[a.length - 1] == '.' && b.bases[b.length - 1] == '.' && memcmp(a.bases, b.bases, n) == 0)
            trailing = true;
        else if (!(a.bases[0] == '.' && b.bases[0] == '.' && memcmp(a.bases + 1, b.bases + b.length - n, n) == 0))
            continue;
        std::string& text = bndHaps_[j];
        const size_t bHap = hapLength(text.data(), text.size());
        size_t s = 0;
        // The haplotypes are compared from the end for a trailing '.', and from the start for a
        // leading one.
        if (trailing)
            while (s < aHap && s < bHap && hap[aHap - 1 - s] == text[bHap - 1 - s]) ++s;
        else
            while (s < aHap && s < bHap && hap[s] == text[s]) ++s;
        if (s < size_t(param_->minBndOverlap)) continue;
        if (s != bHap) {
            // The CIGAR must be cut along with the bases. With 50 stored bases, 30 shared and an
            // ALT of length 10, a trailing '.' passes 20 and 58 and keeps the last 30 bases; a
            // leading '.' passes 0 and 38 and keeps the first 30.
            Cigar cigar = parseCigar(bHap < text.size() ? text.substr(bHap + 1) : std::string());
            if (trailing) {
                cigar.clipToQuery(int64_t(bHap - s), int64_t(bHap) + b.length - 2);
                hapScratch_.assign(text, bHap - s, s);
            } else {
                cigar.clipToQuery(0, int64_t(s) + b.length - 2);
                hapScratch_.assign(text, 0, s);
            }
            hapScratch_ += '|';
            hapScratch_ += formatCigar(cigar);
            text.swap(hapScratch_);
        }
        a.bases = b.bases;
        a.length = b.length;
        a.flags = b.flags;
        return true;
    }
    return false;
}

// Scores are sums of PL gains and never above 0, so the lowest are the best supported. The
// limit-th lowest becomes the threshold t, and ties at t are kept in list order until the limit is
// full. Scores -30, 0, -10, -10 with limit 2 give t = -10, below = 1 and ties = 1: alleles 1 and 3
// stay and become 1 and 2. The caller ensures 0 < limit < M, which nth_element's position needs.
void GVCFtyperSiteMerge::applyAltLimit(const char* contig, Locus pos, std::vector<InputRecord>& inputs) {
    const size_t M = mergedAlleles.size();
    const size_t limit = size_t(param_->maxAltAlleles);
    scores_.assign(M + 1, 0);
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].event) scoreInput(contig, pos, i, inputs[i]);
    sorted_.assign(scores_.begin() + 1, scores_.end());
    std::nth_element(sorted_.begin(), sorted_.begin() + (limit - 1), sorted_.end());
    const int64_t t = sorted_[limit - 1];
    size_t below = 0;
    for (size_t m = 1; m <= M; ++m)
        if (scores_[m] < t) ++below;
    size_t ties = limit - below;
    renumber_.assign(M + 1, 0);
    int32_t next = 0;
    for (size_t m = 1; m <= M; ++m) {
        if (scores_[m] < t || (scores_[m] == t && ties > 0 && ties--)) renumber_[m] = ++next;
    }
    const bool lastDropped = renumber_[M] == 0;
    for (InputRecord& r : inputs) {
        if (!r.event) continue;
        for (Allele& a : r.alts) {
            // Input flags must follow the renumbering, or they would point at other alleles.
            // Markers hold no number, so they are tested against the last place, where "*" stands
            // if there is one.
            if (a.flags >= 1)
                a.flags = renumber_[size_t(a.flags)] ? renumber_[size_t(a.flags)] : kAltMapNone;
            else if (a.flags < 0 && lastDropped)
                a.flags = kAltMapNone;
        }
    }
    size_t kept = 0, keptBnd = 0;
    for (size_t m = 1; m <= M; ++m) {
        if (!renumber_[m]) continue;
        // kept never passes m - 1, so compacting in place is sound, and the surviving breakends
        // stay in front with their haplotypes beside them.
        mergedAlleles[kept] = mergedAlleles[m - 1];
        if (m - 1 < bndCount_) bndHaps_[keptBnd++].swap(bndHaps_[m - 1]);
        ++kept;
    }
    mergedAlleles.resize(kept);
    bndCount_ = keptBnd;
}

// Adds each sample's support to scores_: the PL of its best genotype holding a merged allele,
// minus the PL of hom-ref. PL 45,0,60 adds -45 to the allele of genotype 0/1. Samples whose best
// choice is hom-ref add nothing.
void GVCFtyperSiteMerge::scoreInput(const char* contig, Locus pos, size_t input, const InputRecord& rec) {
    const VCFCache::Event& e = *rec.event;
    const int gtKey = formatKeyIndex(e.format(), "GT");
    const int plKey = formatKeyIndex(e.format(), "PL");
    // GT supplies the ploidy needed to read PL; a record without both keys, GT first, takes no
    // part in the scoring.
    if (gtKey < 0 || plKey < 0 || gtKey > plKey) return;
    const size_t M = mergedAlleles.size();
    carried_.assign(M + 1, 0);
    for (const Allele& a : rec.alts)
        if (a.flags >= 1 && size_t(a.flags) <= M) carried_[size_t(a.flags)] = 1;
    size_t missing = 0;
    // The first merged allele that no ALT of this record is numbered as; 0 if there is none. The
    // record's NON_REF likelihoods are credited to it.
    for (size_t m = 1; m <= M && !missing; ++m)
        if (!carried_[m]) missing = m;
    const size_t nAlts = rec.alts.size();
    const std::vector<int32_t>& columns = (*sampleIndex_)[input];

    const char* s = e.samples();
    const char *sample, *end;
    // nextSample runs in the loop condition, so columns skipped below are still stepped over and k
    // stays in line with the text.
    for (size_t k = 0; k < columns.size() && nextSample(s, sample, end); ++k) {
        const int32_t column = columns[k];
        if (column < 0) continue;
        const char *gt, *gtEnd, *pl, *plEnd;
        sampleSubfield(sample, end, gtKey, gt, gtEnd);
        sampleSubfield(sample, end, plKey, pl, plEnd);
        if (pl == plEnd || (plEnd - pl == 1 && *pl == '.')) continue;
        const int64_t ploidy = gtPloidy(gt, gtEnd);
        const char* name = size_t(column) < samples_->size() ? (*samples_)[size_t(column)].c_str() : "";
        readPLValues(pl, plEnd, pls_, contig, pos, name);
        const int64_t count = choose(int64_t(nAlts), ploidy, int64_t(pls_.size()));
        // The PL list must hold one value for each genotype; the lookups by genotype index below
        // rely on it.
        if (count != int64_t(pls_.size()))
            throw RuntimeError(format_error("Inconsistent PL length at %s:%u for sample %s\n", contig, pos + 1, name));

        // The ALT that stands for "*": with several spanning deletions the
        // one most likely homozygous.
        size_t star = 0;
        int64_t starPL = 0;
        for (size_t j = 1; j <= nAlts; ++j) {
            if (rec.alts[j - 1].flags != kAltMapSpanDel) continue;
            // The homozygous genotype of ALT j is entry C(j + ploidy, ploidy) - 1: for diploids 2
            // for 1/1 and 5 for 2/2.
            const int64_t hom = pls_[size_t(choose(int64_t(j), ploidy, count) - 1)];
            if (!star || hom < starPL) {
                star = j;
                starPL = hom;
            }
        }
        // -1 excludes the genotype, 1 counts for a merged allele.
        auto kind = [&](int32_t x) -> int {
            if (x == 0) return 0;
            const Allele& a = rec.alts[size_t(x - 1)];
            if (a.flags >= 1 || size_t(x) == star) return 1;
            // When the record already has every merged allele, NON_REF stands for nothing at this
            // site, and genotypes holding it are left out.
            if (a.flags == kAltMapNonRef && isNonRefAlt(a)) return missing ? 1 : -1;
            return 0;
        };
        genotype_.assign(size_t(ploidy), 0);
        bestGenotype_.assign(size_t(ploidy), 0);
        int32_t best = pls_[0];
        for (int64_t g = 1; g < count; ++g) {
            // The next genotype in VCF order: raise the first allele that is
            // below its right neighbour (the last one is bounded by the ALTs).
            size_t j = 0;
            while (j + 1 < genotype_.size() && genotype_[j] >= genotype_[j + 1]) ++j;
            ++genotype_[j];
            // Restarting the lower alleles at 0 gives 0/0, 0/1, 1/1, 0/2, 1/2, 2/2 for diploids,
            // the order of the PL values.
            for (size_t i = 0; i < j; ++i) genotype_[i] = 0;
            bool counts = false, excluded = false;
            for (int32_t x : genotype_) {
                const int c = kind(x);
                if (c < 0) excluded = true;
                if (c > 0) counts = true;
            }
            if (!excluded && counts && pls_[size_t(g)] < best) {
                best = pls_[size_t(g)];
                bestGenotype_ = genotype_;
            }
        }
        // Zero or negative, since best starts at the hom-ref value and only falls.
        const int64_t gain = int64_t(best) - pls_[0];
        if (gain == 0) continue;
        for (size_t i = 0; i < bestGenotype_.size(); ++i) {
            const int32_t x = bestGenotype_[i];
            // Alleles within a genotype are in ascending order, so looking at the left neighbour
            // is enough to credit 1/1 once, while 1/2 credits both alleles in full.
            if (x == 0 || (i > 0 && bestGenotype_[i - 1] == x)) continue;
            const Allele& a = rec.alts[size_t(x - 1)];
            if (a.flags >= 1)
                scores_[size_t(a.flags)] += gain;
            else if (size_t(x) == star)
                scores_[M] += gain;
            else if (isNonRefAlt(a) && missing)
                scores_[missing] += gain;
        }
    }
}

// How many bases can be cut from the end of the REF and all plain ALTs while each keeps at least
// one; -1 if nothing but "*" and zero-length entries is left. REF "ACT" with ALT "GCT" shares "CT"
// and gives 2, leaving A and G; a further ALT "A" brings it to 0. Symbolic alleles and breakends
// set no bound.
int GVCFtyperSiteMerge::trimLength() const {
    int limit = siteRef.length - 1;
    bool any = false;
    for (size_t j = 0; j < mergedAlleles.size(); ++j) {
        const Allele& a = mergedAlleles[j];
        if (a.length == 0 || isSpanDel(a)) continue;
        any = true;
        if (a.isSymbolic() || j < bndCount_) continue;
        if (a.length == 1) {
            limit = 0;
            continue;
        }
        int shared = 0;
        while (shared < a.length && shared < siteRef.length &&
               a.bases[a.length - 1 - shared] == siteRef.bases[siteRef.length - 1 - shared])
            ++shared;
        limit = std::min(limit, std::min(a.length - 1, shared));
    }
    return any ? std::max(limit, 0) : -1;
}

// Writes one entry per remaining allele, empty for those that are not breakends, so that positions
// match the ALT column: a breakend followed by two others gives its haplotype and two commas.
// Returns false with empty text when no breakend remains.
bool GVCFtyperSiteMerge::bndHapValue(std::string& out) const {
    out.clear();
    bool any = false;
    for (size_t j = 0; j < bndCount_ && j < mergedAlleles.size(); ++j)
        if (mergedAlleles[j].length != 0) any = true;
    if (!any) return false;
    bool first = true;
    for (size_t j = 0; j < mergedAlleles.size(); ++j) {
        if (mergedAlleles[j].length == 0) continue;
        if (!first) out += ',';
        first = false;
        if (j < bndCount_) out += bndHaps_[j];
    }
    return true;
}

// Takes the result of trimLength for the same alleles; 0 and -1 change nothing. Only lengths
// shrink, the bases stay untouched, and the alleles skipped here are those that trimLength did not
// measure.
void GVCFtyperSiteMerge::applyTrim(int n) {
    if (n <= 0) return;
    siteRef.length -= n;
    for (size_t j = bndCount_; j < mergedAlleles.size(); ++j) {
        Allele& a = mergedAlleles[j];
        if (a.length == 0 || isSpanDel(a) || a.isSymbolic()) continue;
        a.length -= n;
    }
}
