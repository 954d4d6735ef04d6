// The somatic calling step of TNhaplotyper2's regions: per event position the
// site's alleles and per-read allele likelihoods, the tumour, normal and
// normal-artefact log odds, the kept alleles, one record with genotypes and
// allele fractions, PON and POPAF, the annotators and the read-backed phaser.
// Records are written at the region's end, all with the region's ECNT.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/Phaser.h"
#include "algo/onco/SomaticAnnotationContext.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/VCFCache.h"

ERROR_FORMATS("%s: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT\n");

namespace {

// log10(2), subtracted in call_region to average two likelihoods in log space.
const double kLog10Two = 0.3010299956639812;
// Turns log10 values into natural logs for the debug prints; the thresholds are compared with the
// unconverted values.
const double kNatLog10 = 2.302585092994046;

// The mask covers the SAM bits for secondary (0x100), duplicate (0x400) and supplementary (0x800),
// so a read marked duplicate does not count as primary here.
bool isPrimary(const Read* r) { return (r->flag & 0xd00) == 0; }

// A likelihood row is voided by a NaN in its first column alone. The other columns may then hold
// stale numbers, so test this before reading them.
bool startsWithNumber(const double* row) { return !std::isnan(row[0]); }

// A symbolic allele text as its one-byte code, else the text itself.
void alleleText(const char* p, int n, const char*& out, int& len) {
    // Text that merely looks symbolic but gets an empty code falls through and is compared
    // literally. The result points into the code or the input, carries its own length and owns
    // nothing.
    if (n > 2 && p[0] == '<' && p[n - 1] == '>') {
        const char* code = encodeSymbolicAllele(p, n);
        if (*code) {
            out = code;
            len = 1;
            return;
        }
    }
    out = p;
    len = n;
}

}  // namespace

// Upper bound on the bytes siteAlleleLikelihoods writes to siteAlleleBases over the region.
// call_region sizes the buffer with it beforehand because alleles keep raw pointers into that
// buffer. An ALT of 1 base with a 1-base REF, at a site whose longest REF has 4, counts 1 + 4 - 1
// = 4 bytes.
size_t countExtendedAlleleBases(const Interval& region, const SiteEventMap& events) {
    size_t total = 0;
    for (auto it = events.lower_bound(region.start); it != events.end() && it->first < region.end; ++it) {
        // The longest REF is taken over all events, those without an ALT included. The site REF is
        // chosen more narrowly, so this count can be too high but not too low.
        int c = 0;
        for (const SiteEvent& e : it->second) c = std::max(c, e.ref.length);
        for (const SiteEvent& e : it->second)
            if (e.alt.length > 0 && (e.ref.length < c || e.alt.flags != 0))
                total += size_t(e.alt.length + c - e.ref.length);
    }
    return total;
}

// Returns 0 for REF, k for alts[k - 1], or -1 for a voided row, in which case margin is left as it
// was. Dropped ALTs, those of zero length, are passed over. Callers accept the answer if margin >
// 0.2; two infinite likelihoods give a NaN margin, which fails that test too.
int bestAlleleOfRead(const std::vector<Allele>& alts, const double* row, double& margin) {
    if (std::isnan(row[0])) return -1;
    double best = -INFINITY, second = -INFINITY;
    int b = -1;
    for (size_t a = 0; a <= alts.size(); ++a) {
        if (a > 0 && alts[a - 1].length == 0) continue;
        const double v = row[a];
        // The strict comparison gives ties to the earlier allele, so REF wins a tie. Testing b < 0
        // lets the first allele in even when its likelihood is minus infinity.
        if (b < 0 || v > best) {
            second = best;
            best = v;
            b = int(a);
        } else {
            second = std::max(second, v);
        }
    }
    // An ALT leading REF by 0.2 or less is reported as REF with a negative margin. REF -5.0 and
    // ALT -4.9 give allele 0 and margin -0.1, which the callers' margin test then leaves
    // unassigned.
    if (b > 0 && best <= row[0] + 0.2) {
        margin = row[0] - best;
        return 0;
    }
    margin = best - second;
    return b;
}

// Two variants are the same if their texts are equal or if one is the other with the same bases
// appended to both REF and ALT: A>AT equals AC>ATC, the shared tail being C. Positions are not
// compared and no left shift is tried. Lengths rule, so the texts need no terminator.
bool sameVariant(const char* r1, int n1, const char* a1, int m1, const char* r2, int n2, const char* a2, int m2) {
    if (n1 == n2 && m1 == m2 && std::memcmp(r1, r2, size_t(n1)) == 0 && std::memcmp(a1, a2, size_t(m1)) == 0)
        return true;
    if (n1 > n2) {
        std::swap(r1, r2), std::swap(n1, n2);
        std::swap(a1, a2), std::swap(m1, m2);
    }
    const int grow = n2 - n1;
    // Equal REF lengths arrive here after the exact comparison has failed, and REF and ALT growing
    // by different amounts would mean a different indel length; both are mismatches.
    if (grow <= 0 || m2 - m1 != grow) return false;
    return std::memcmp(r1, r2, size_t(n1)) == 0 && std::memcmp(a1, a2, size_t(m1)) == 0 &&
           std::memcmp(r2 + n1, a2 + m1, size_t(grow)) == 0;
}

// The span reaches over the clipped bases at both ends plus 2 more. With sloc 100, soff 5, eloc
// 190, eoff 95 and a read of 100 bases it runs from 93 to 197. Signed 64-bit arithmetic lets the
// start go below zero near the contig's beginning.
ReadSpan readClipSpan(const ReadClip& c) {
    ReadSpan s;
    s.start = int64_t(c.sloc) - c.soff - 2;
    s.end = int64_t(c.eloc) + (c.read->len - c.eoff) + 2;
    return s;
}

// Joins reads of one name into a fragment, whose row and span are stored at the index of its first
// scored read. The other mates keep a null row, so a fragment is counted once. Rows point into
// likelihoods or into sums, and both must stay alive and unresized while the rows are in use.
void buildFragments(const std::vector<ReadClip>& reads, const double* likelihoods, size_t nH,
                    std::vector<const double*>& rows, std::vector<ReadSpan>& spans, std::vector<double>& sums) {
    const size_t n = reads.size();
    rows.assign(n, nullptr);
    spans.assign(n, ReadSpan());
    std::unordered_map<std::string, std::vector<int>> groups;
    // First reads in input order, so that the slots in sums do not depend on the hash map's
    // iteration order.
    std::vector<int> firsts;
    for (size_t i = 0; i < n; ++i) {
        if (nH == 0 || std::isnan(likelihoods[i * nH])) continue;
        std::vector<int>& g = groups[reads[i].read->name];
        if (g.empty()) firsts.push_back(int(i));
        g.push_back(int(i));
    }
    // Fragments of several reads are counted first so that sums gets its full size in one step;
    // growing it later would leave the row pointers dangling.
    size_t multi = 0;
    for (int f : firsts)
        if (groups[reads[size_t(f)].read->name].size() > 1) ++multi;
    sums.assign(multi * nH, 0.0);
    size_t slot = 0;
    for (int f : firsts) {
        const std::vector<int>& g = groups[reads[size_t(f)].read->name];
        const size_t first = size_t(g[0]);
        if (g.size() == 1) {
            rows[first] = likelihoods + first * nH;
            spans[first] = readClipSpan(reads[first]);
            continue;
        }
        double* sum = &sums[slot++ * nH];
        int primaries[2] = {-1, -1}, nPrimary = 0;
        for (int r : g) {
            const double* row = likelihoods + size_t(r) * nH;
            // Adding log10 rows multiplies the mates' likelihoods under the same haplotype.
            for (size_t h = 0; h < nH; ++h) sum[h] += row[h];
            if (isPrimary(reads[size_t(r)].read)) {
                primaries[nPrimary++] = r;
                // Rows are added in read order up to the second primary read, and later reads of
                // the name add nothing. The break also keeps nPrimary within the two-element
                // array.
                if (nPrimary == 2) break;
            }
        }
        ReadSpan span;
        // With two primaries the span covers both mates and the gap between them, so a site in the
        // unsequenced insert still overlaps the fragment. With one, its span is used; with none,
        // that of the first read.
        if (nPrimary == 2) {
            const ReadSpan a = readClipSpan(reads[size_t(primaries[0])]), b = readClipSpan(reads[size_t(primaries[1])]);
            span.start = std::min(a.start, b.start);
            span.end = std::max(a.end, b.end);
        } else {
            span = readClipSpan(reads[size_t(nPrimary == 1 ? primaries[0] : g[0])]);
        }
        rows[first] = sum;
        spans[first] = span;
    }
}

// Fills kept with 0-based indexes into alts and drops the others by setting their length to 0.
// Nothing is erased, because the likelihood columns and the haplotype lists are addressed by the
// same indexes. Returns false when no ALT is left.
bool keepSiteAlleles(std::vector<Allele>& alts, const std::vector<int>& given, const std::vector<double>& tlod,
                     const std::vector<double>& nlod, bool gate, double minTumorLod, double minNormalLod,
                     std::vector<int>& kept) {
    kept.clear();
    // The gate opens for the whole site once one ALT is given or passes both thresholds; after
    // that the normal is not consulted. With limits 3.0 and 2.2, ALTs of (tumour 10, normal 5) and
    // (tumour 6, normal -4) are both kept, while the second alone closes the site.
    if (gate) {
        bool open = false;
        for (size_t j = 0; j < alts.size() && !open; ++j)
            open = alts[j].length > 0 && (given[j] || (nlod[j] >= minNormalLod && tlod[j] >= minTumorLod));
        if (!open) {
            for (Allele& a : alts) a.length = 0;
            return false;
        }
    }
    for (size_t j = 0; j < alts.size(); ++j) {
        if (alts[j].length > 0 && (given[j] || tlod[j] >= minTumorLod))
            kept.push_back(int(j));
        else
            alts[j].length = 0;
    }
    return !kept.empty();
}

// Removes the REF tail that all kept ALTs still share through padding, and returns the new REF
// length. It relies on flags holding the padding count set by siteAlleleLikelihoods. If REF is ACT
// and the one kept ALT is GCT with 2 padded bases, they become A and G.
int trimSitePadding(int refLength, std::vector<Allele>& alts, const std::vector<int>& kept) {
    // Starting from refLength - 1 leaves REF at least one base, even when the symbolic
    // non-reference allele is the only one kept.
    int trim = refLength - 1;
    for (int j : kept)
        if (alts[size_t(j)] != NON_REF_ALLELE) trim = std::min(trim, alts[size_t(j)].flags);
    trim = std::max(trim, 0);
    for (int j : kept) {
        Allele& a = alts[size_t(j)];
        if (a == NON_REF_ALLELE) continue;
        a.length -= trim;
        // The padding is spent, so clearing the count makes a second call trim nothing from these
        // alleles.
        a.flags = 0;
    }
    return refLength - trim;
}

// Builds one site's alleles and their read likelihoods in the engine's members, and returns
// whether any row was filled. It rewrites the events in place, and siteEvents points into that
// vector, so the vector must not change while the site is in use. siteCursor runs on from site to
// site, keeping earlier sites' allele bases intact.
bool TNhaplotyper2::Engine::siteAlleleLikelihoods(Locus pos, const std::vector<ReadClip>& reads,
                                                  const std::vector<double>& hapLikelihoods, size_t nH,
                                                  std::vector<SiteEvent>& events, const std::vector<SiteEvent>& given,
                                                  int debug, std::vector<uint32_t>& clipStatus) {
    const char* refHere = nullptr;
    if (pos >= regionRefStart_ && pos - regionRefStart_ < regionRef_.size())
        refHere = regionRef_.data() + (pos - regionRefStart_);
    // Given alleles take their REF bases from the reference, as the site's
    // REF may be theirs.
    if (refHere)
        for (SiteEvent& e : events)
            if (e.haplotype < 0 && e.alt.length > 0) e.ref.bases = refHere;
    // Site REF: the first longest REF among events with an ALT.
    const SiteEvent* chosen = nullptr;
    // The strict comparison keeps the first among equally long REFs.
    for (const SiteEvent& e : events)
        if (e.alt.length > 0 && (!chosen || e.ref.length > chosen->ref.length)) chosen = &e;
    if (!chosen && !events.empty()) chosen = &events[0];
    siteRef = chosen ? Allele(chosen->ref.bases, chosen->ref.length) : Allele();
    siteAlts.clear();
    siteEvents.clear();
    siteGiven.clear();
    // Lists beyond REF go to a spare pool, so their storage is reused.
    while (siteHaplotypes.size() > 1) {
        spareLists_.push_back(std::move(siteHaplotypes.back()));
        siteHaplotypes.pop_back();
    }
    siteHaplotypes.resize(1);
    siteHaplotypes[0].clear();
    // Marks the haplotypes with an event here, those with an empty ALT included. Unmarked ones
    // support REF further down, so a haplotype whose event has no ALT bases is not taken for a
    // reference haplotype.
    presence_.assign(nH, 0);
    for (SiteEvent& e : events) {
        const bool isGiven = e.haplotype < 0;
        if (e.alt.length > 0) {
            if (!isGiven && size_t(e.haplotype) < nH) {
                presence_[size_t(e.haplotype)] = 1;
            }
            // ALTs are rewritten when their REF is shorter than the site's or when nonzero flags
            // say that the first base must come from REF. With site REF ACT, the event A>G gets
            // pad 2 and becomes GCT.
            if (e.ref.length < siteRef.length || e.alt.flags != 0) {
                const int pad = std::max(0, siteRef.length - e.ref.length);
                const int len = e.alt.length + pad;
                if (siteCursor + size_t(len) > siteAlleleBases.size()) siteAlleleBases.resize(siteCursor + size_t(len));
                char* out = siteAlleleBases.data() + siteCursor;
                out[0] = e.alt.flags != 0 ? e.ref.bases[0] : e.alt.bases[0];
                if (e.alt.length > 1) std::memcpy(out + 1, e.alt.bases + 1, size_t(e.alt.length - 1));
                if (pad > 0) std::memcpy(out + e.alt.length, siteRef.bases + e.ref.length, size_t(pad));
                siteCursor += size_t(len);
                // The length grows but the pointer stays, so the bases behind it have to run on
                // for the whole site REF.
                e.ref.length = std::max(e.ref.length, siteRef.length);
                // From here on flags no longer marks a borrowed first base but counts the padded
                // bases, which is what trimSitePadding reads.
                e.alt = Allele(out, len, pad);
            } else {
                e.alt.flags = 0;
            }
        } else {
            if (isGiven) continue;
            if (size_t(e.haplotype) < nH) presence_[size_t(e.haplotype)] = 1;
        }
        // The search comes after the extension to a common REF, so that haplotypes with the same
        // ALT share one column.
        size_t k = 0;
        while (k < siteAlts.size() && !(siteAlts[k] == e.alt)) ++k;
        if (k == siteAlts.size()) {
            int flag = isGiven ? 1 : 0;
            if (e.alt.length > 0)
                for (const SiteEvent& g : given) {
                    if (flag) break;
                    if (g.alt.length == 0) continue;
                    // A given allele is not padded, so it matches when the length difference
                    // agrees and both its texts are prefixes of the extended ones: A>G matches
                    // ACT>GCT, since 3 - 3 equals 1 - 1.
                    flag = e.ref.length - e.alt.length == g.ref.length - g.alt.length &&
                           g.alt.length <= e.alt.length && std::memcmp(g.alt.bases, e.alt.bases, size_t(g.alt.length)) == 0 &&
                           g.ref.length <= e.ref.length && std::memcmp(g.ref.bases, e.ref.bases, size_t(g.ref.length)) == 0;
                }
            // siteAlts, siteEvents and siteGiven grow together under one index k. siteHaplotypes
            // is one longer, REF being its entry 0, so ALT k has its haplotypes at k + 1.
            siteAlts.push_back(e.alt);
            siteEvents.push_back(&e);
            siteGiven.push_back(flag);
            if (spareLists_.empty()) {
                siteHaplotypes.emplace_back();
            } else {
                siteHaplotypes.push_back(std::move(spareLists_.back()));
                spareLists_.pop_back();
                siteHaplotypes.back().clear();
            }
            if (!isGiven) siteHaplotypes.back().push_back(e.haplotype);
        } else if (isGiven) {
            // The given event repeats an ALT already listed. It adds no haplotype, but the mark
            // lets the ALT pass keepSiteAlleles whatever its odds.
            siteGiven[k] = 1;
        } else {
            siteHaplotypes[k + 1].push_back(e.haplotype);
        }
    }
    for (size_t h = 0; h < nH; ++h)
        if (!presence_[h]) siteHaplotypes[0].push_back(int(h));
    presence_.assign(nH, 0);
    const size_t nAllele = siteAlts.size() + 1;
    siteNames.resize(nAllele);
    siteNames[0].first.assign(siteRef.bases ? siteRef.bases : "", size_t(siteRef.length));
    siteNames[0].second = 0;
    for (size_t k = 0; k < siteAlts.size(); ++k) {
        siteNames[k + 1].first.assign(siteAlts[k].bases ? siteAlts[k].bases : "", size_t(siteAlts[k].length));
        siteNames[k + 1].second = int(k + 1);
    }
    // REF stays first and the ALTs are ordered by text, making the order independent of the
    // events'. The second member still leads back to the matrix column.
    std::sort(siteNames.begin() + 1, siteNames.end());
    if (debug & 0x100) {
        fprintf(stderr, "Events at loc %d\n[%s*", int(pos + 1), siteNames[0].first.c_str());
        for (const Allele& a : siteAlts)
            if (a.length > 0) fprintf(stderr, ", %.*s", a.length, a.bases);
        fputs("]\n", stderr);
        for (size_t a = 0; a < nAllele; ++a) {
            if ((a > 0 && siteAlts[a - 1].length == 0) || siteHaplotypes[a].empty()) continue;
            for (size_t i = 0; i < siteHaplotypes[a].size(); ++i)
                fprintf(stderr, i ? " %d" : "%d", siteHaplotypes[a][i]);
            fputc('\n', stderr);
        }
    }

    const size_t nR = reads.size();
    // Resizing does not clear old values. Every row below is either filled completely or gets a
    // NaN in its first column.
    alleleMatrix.resize(nR * nAllele);
    if (independent_mates)
        fragmentMatrix.clear();
    else
        fragmentMatrix.resize(nR * nAllele);
    auto fill = [&](const double* hrow, double* out) {
        for (size_t a = 0; a < nAllele; ++a) {
            // An allele's likelihood is that of its best haplotype. One without haplotypes, such
            // as a given allele that was not assembled, stays at minus infinity.
            double best = -INFINITY;
            for (int h : siteHaplotypes[a]) best = std::max(best, hrow[h]);
            out[a] = best;
        }
    };
    bool any = false;
    for (size_t r = 0; r < nR; ++r) {
        // The two low bits outlast the site; bits set for the previous site are wiped here.
        clipStatus[r] &= 3;
        const double* hrow = &hapLikelihoods[r * nH];
        const bool overlaps = readSpans[r].overlaps(int64_t(pos), siteRef.length);
        double* row = &alleleMatrix[r * nAllele];
        bool filled = false;
        if (independent_mates) {
            if (overlaps) clipStatus[r] |= CLIP_SITE_OVERLAP;
            // The value 7 asks for both lasting bits plus the overlap bit just set. In this mode
            // the overlap bit is set even for an unscored read, whereas the branch below requires
            // a score first.
            filled = overlaps && startsWithNumber(hrow) && clipStatus[r] == 7;
        } else if (overlaps && startsWithNumber(hrow)) {
            clipStatus[r] |= CLIP_SITE_OVERLAP;
            filled = true;
        }
        if (filled)
            fill(hrow, row);
        else
            row[0] = NAN;
        any |= filled;
        if (!independent_mates) {
            double* frow = &fragmentMatrix[r * nAllele];
            // Tested apart from the read's own row: a fragment can cover the site through its mate
            // when this read does not. Mates other than the first have no fragment row and get a
            // NaN.
            if (fragmentRows[r] && fragmentSpans[r].overlaps(int64_t(pos), siteRef.length)) {
                fill(fragmentRows[r], frow);
                any = true;
            } else {
                frow[0] = NAN;
            }
        }
    }
    if (debug & 0x100) {
        fputs("org read likelihoods per allele\n", stderr);
        const std::vector<double>& L = fragmentMatrix.empty() ? alleleMatrix : fragmentMatrix;
        std::string cigar;
        int printed[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass) {
            int ordinal = 0;
            for (size_t r = 0; r < nR; ++r) {
                if (!(clipStatus[r] & CLIP_PASS_BASE_FILTER)) continue;
                // The ordinal advances before the sample test, so a read has the same number in
                // both passes and at each site of the region.
                const int k = ordinal++;
                const ReadClip& c = reads[r];
                const bool tumor = c.read->sampleIndex() == tumorIndex;
                if (tumor != (pass == 0) || std::isnan(L[r * nAllele])) continue;
                c.read->getCigarString(cigar);
                // One write per read: other shards' threads print too.
                std::string text = "R" + std::to_string(k) + " " + c.read->name + "\t" + std::to_string(c.sloc + 1) +
                                   "\t" + std::to_string(c.eoff - c.soff) + "\t" + cigar + "\t" + (tumor ? 'T' : 'N') +
                                   "\n";
                char cell[32];
                for (size_t a = 0; a < nAllele; ++a) {
                    snprintf(cell, sizeof cell, "\t%.2f", L[r * nAllele + a] * kNatLog10);
                    text += cell;
                }
                text += '\n';
                fputs(text.c_str(), stderr);
                ++printed[pass];
            }
        }
        fprintf(stderr, "Tumor reads: %d, normal reads: %d\n", printed[0], printed[1]);
    }
    return any;
}

// Overwrites entries of af for ALTs that match a germline record and leaves the others at the
// caller's defaults. ref and alts must already be trimmed, since the texts are compared. If
// several records match, the last one sets the value.
void TNhaplotyper2::Engine::populationAF(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                                         std::vector<double>& af) {
    events_.clear();
    siteGermline->fetch(pos, pos + 1, events_);
    for (const VCFCache::Event* ev : events_) {
        if (!(int64_t(ev->pos) <= int64_t(pos) && int64_t(pos) < int64_t(ev->end))) continue;
        const char* afText = nullptr;
        int afLen = 0;
        for (VcfFieldIterator it(*ev, -1); it.index >= 0; it.next())
            if (it.keyLength == 2 && std::memcmp(it.key, "AF", 2) == 0) {
                afText = it.value;
                afLen = it.valueLength;
                break;
            }
        // A record without an AF field is skipped, leaving the default in place.
        if (!afText) continue;
        const char* gref;
        int grefLen;
        alleleText(ev->ref(), ev->refLength(), gref, grefLen);
        const char* altList = ev->alt();
        const char* altEnd = altList + strcspn(altList, "\t");
        const char* afEnd = afText + afLen;
        const char* a = altList;
        const char* f = afText;
        while (true) {
            // ALT and AF lists are walked in step, and one ending before the other is an error.
            // ALT G,T with AF 0.1 passes the first pair and throws on the second.
            const bool altDone = a >= altEnd, afDone = f >= afEnd;
            if (altDone && afDone) break;
            if (altDone != afDone)
                throw RuntimeError(format_error(
                    "%s: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT\n",
                    stage->name.c_str(), ev->chrom(), ev->pos + 1, stage->germlinePath.c_str()));
            const char* ae = std::find(a, altEnd, ',');
            const char* fe = std::find(f, afEnd, ',');
            // The field ends at a comma or at the value's end, not at a terminator, so it is
            // copied before strtod reads it.
            const double value = strtod(std::string(f, fe).c_str(), nullptr);
            const char* galt;
            int galtLen;
            alleleText(a, int(ae - a), galt, galtLen);
            for (size_t j = 0; j < alts.size(); ++j)
                if (alts[j].length > 0 && sameVariant(gref, grefLen, galt, galtLen, ref.bases, ref.length,
                                                      alts[j].bases, alts[j].length))
                    af[j] = value;
            a = ae + 1;
            f = fe + 1;
            if (ae == altEnd) a = altEnd;
            if (fe == afEnd) f = afEnd;
        }
    }
}

// Assigns reads to alleles and runs the annotators on the result. It expects voided rows for the
// reads call_region has excluded. The lists are parallel to clips, and their initial values stand
// for reads that drop out of the loop early.
void TNhaplotyper2::Engine::annotateSite(Locus pos, const Allele& ref, const std::list<Read*>& reads,
                                         const std::vector<ReadClip>& clips, const std::vector<Allele>& alts,
                                         VariantContext& vc) {
    const size_t nR = clips.size(), nAllele = alts.size() + 1;
    readAllele_.assign(nR, -1);
    alleleReadCount_.assign(nAllele, 0);
    readSiteOffset_.assign(nR, SomaticAnnotationContext::kNoOffset);
    readSample_.resize(nR);
    for (size_t i = 0; i < nR; ++i) {
        const double* row = &alleleMatrix[i * nAllele];
        const Read* r = clips[i].read;
        const int s = r->sampleIndex();
        readSample_[i] = s >= 0 && size_t(s) < sampleIndex->size() ? (*sampleIndex)[size_t(s)] : -1;
        // Mapping quality 0 and 255, which SAM defines as unavailable, leave a read unassigned
        // although its likelihoods exist.
        if (std::isnan(row[0]) || r->mapq < 1 || r->mapq > 254) continue;
        double margin = 0;
        const int a = bestAlleleOfRead(alts, row, margin);
        if (a < 0 || !(margin > 0.2)) continue;
        readAllele_[i] = a;
        ++alleleReadCount_[size_t(a)];
        int soff = 0, eoff = 0;
        // Such a read stays assigned and counted but keeps kNoOffset, so the annotators that need
        // a base at the site skip it.
        if (!r->getAlignment(pos, pos + 1, soff, eoff)) continue;
        int offset = soff;
        Read::AlignIter it;
        r->initAlignIter(it, r->pos, r->end, Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP | Read::OTHER);
        while (r->nextAlignIter(it))
            if (it.rbeg <= pos && pos < it.rend) {
                // Inside a deletion the read has no base at pos. The negated offset fails the
                // annotators' offset >= 0 tests for base quality, while its absolute value still
                // serves as the distance to the read's end.
                if (it.op == 'D') offset = -soff;
                break;
            }
        readSiteOffset_[i] = offset;
        // The annotators read this base's quality; its line is seldom cached.
        if (offset >= 0 && offset < r->len) __builtin_prefetch(r->getQuals() + offset);
    }
    // The context borrows pointers to locals and engine members, so it is valid for the annotate
    // calls below and no longer.
    SomaticAnnotationContext c;
    c.contig = context->shard.contig;
    c.pos = int32_t(pos);
    c.ref = &ref;
    c.alts = &alts;
    noGenotypes_.resize(2);
    c.gls = &noGenotypes_;
    c.pileup = &reads;
    c.clips = &clips;
    c.readLikelihoods = alleleMatrix.data();
    c.refStart = regionRefStart_;
    c.refEnd = regionRefStart_ + Locus(regionRef_.size());
    c.refBases = &regionRef_;
    c.samples = samples;
    c.sampleOrder = sampleOrder;
    c.sampleIndex = sampleIndex;
    c.variantType = Allele::calcVariantType(ref, alts);
    c.header = header;
    c.normalSample = normalIndex;
    c.tumorSample = tumorIndex;
    c.readAllele = &readAllele_;
    c.alleleReadCount = &alleleReadCount_;
    c.readSiteOffset = &readSiteOffset_;
    c.readSample = &readSample_;
    // Each annotator under a timer of its own, named after its first key:
    // wall time only, from a clock that costs no system call, kept in
    // nanoseconds until whole microseconds can be handed on.
    if (annotatorClocks_.size() != annotators->size()) {
        annotatorClocks_.clear();
        for (const auto& a : *annotators)
            annotatorClocks_.push_back(
                {TimerStats::lookup(("annotate_" + std::string(a->defs && a->defs->id ? a->defs->id : "")).c_str()),
                 0});
    }
    for (size_t k = 0; k < annotators->size(); ++k) {
        const auto start = std::chrono::steady_clock::now();
        (*annotators)[k]->annotate(vc, c);
        AnnotatorClock& clock = annotatorClocks_[k];
        clock.nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                           .count();
        // For example, 2700 ns hand on 2 microseconds and leave 700 ns for the next call. A call
        // that does not complete a microsecond is still counted.
        const int64_t micros = clock.nanos / 1000;
        if (micros > 0) {
            clock.timer->add(0, 0, micros);
            clock.nanos -= micros * 1000;
        } else {
            clock.timer->count();
        }
    }
}

// Adds the given alleles to events and rewrites its ALTs in place, so the caller's map is changed
// afterwards. For each position it builds alleles and likelihoods, computes the odds, keeps
// alleles, and fills and annotates a record; phasing and output follow once all sites are done.
void TNhaplotyper2::Engine::call_region(const Interval& hapRegion, const Haplotype& ref, std::list<Read*>& reads,
                                        std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypeAlleles,
                                        int debug, const std::vector<double>& matrix, SiteEventMap& events,
                                        const SiteEventMap& given, std::vector<uint32_t>& clipStatus, int& counter) {
    (void)ref;
    const size_t nH = haplotypeAlleles.size(), nR = clips.size();
    const bool hasNormal = !stage->tumorOnly();
    // Given alleles take part as events of no haplotype.
    for (auto it = given.lower_bound(hapRegion.start); it != given.end() && it->first < hapRegion.end; ++it)
        for (const SiteEvent& g : it->second) {
            SiteEvent e = g;
            e.haplotype = -1;
            // For an indel any nonzero value will do: it tells siteAlleleLikelihoods to take the
            // first ALT base from REF, and is replaced there by the padding count.
            e.alt.flags = e.ref.length == e.alt.length ? 0 : int(0x80000000u);
            events[it->first].push_back(e);
        }
    // This has to follow the adding of given alleles, which need room as well, and precede the
    // first site, whose alleles will point into the buffer.
    siteAlleleBases.resize(countExtendedAlleleBases(hapRegion, events));
    siteCursor = 0;
    records_.clear();
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing) {
        int refHap = -1;
        for (size_t h = 0; h < nH && refHap < 0; ++h)
            if (haplotypeAlleles[h].flags != 0) refHap = int(h);
        // The phaser gets the address of the vector, not of its elements, so records_ may still
        // grow. The vc reference taken below holds until the next record is added.
        phaser.reset(new BuggyPhaser(int(nH), refHap, &records_));
    }
    if (debug & 0x100) {
        int t = 0, n = 0;
        for (size_t i = 0; i < nR; ++i)
            if ((clipStatus[i] & 3) == 3) ++(clips[i].read->sampleIndex() == tumorIndex ? t : n);
        fprintf(stderr, "Total tumor reads: %d, normal reads: %d\n", t, n);
    }
    readSpans.resize(nR);
    for (size_t i = 0; i < nR; ++i) readSpans[i] = readClipSpan(clips[i]);
    // Done once per region: the fragment sums are per haplotype and do not depend on the site.
    if (!independent_mates) buildFragments(clips, matrix.data(), nH, fragmentRows, fragmentSpans, fragmentSums_);
    if (siteGermline) siteGermline->advance(hapRegion.start, hapRegion.end);
    for (auto& p : sitePons) p->advance(hapRegion.start, hapRegion.end);
    const bool tumorOnly = stage->tumorOnly();
    const std::string& tumorName = stage->tumorSample;
    const std::string normalName = stage->normalSample.empty() ? std::string("NORMAL") : stage->normalSample;

    for (auto it = events.lower_bound(hapRegion.start); it != events.end() && it->first < hapRegion.end; ++it) {
        const Locus p = it->first;
        // A copy of the given alleles in their unpadded form, because those placed in events are
        // rewritten during the call.
        givenAt_.clear();
        auto g = given.find(p);
        if (g != given.end()) givenAt_.assign(g->second.begin(), g->second.end());
        siteAlleleLikelihoods(p, clips, matrix, nH, it->second, givenAt_, debug, clipStatus);
        const size_t nAlt = siteAlts.size(), nAllele = nAlt + 1;
        // A lone ALT of zero length means that there is nothing to call at this position.
        if (nAlt == 0 || (nAlt == 1 && siteAlts[0].length == 0)) continue;
        downsampleSamples(clips, siteNames, alleleMatrix, debug, clipStatus);
        const std::vector<double>& L = fragmentMatrix.empty() ? alleleMatrix : fragmentMatrix;
        tumorRows_.clear();
        normalRows_.clear();
        size_t nT = 0, nN = 0;
        for (size_t r = 0; r < nR; ++r) {
            const double* row = &L[r * nAllele];
            if (std::isnan(row[0])) continue;
            if (clips[r].read->sampleIndex() == tumorIndex) {
                tumorRows_.insert(tumorRows_.end(), row, row + nAllele);
                ++nT;
            } else {
                // Any read not of the tumour sample lands here. The rows are packed, so from now
                // on a row number is not an index into clips.
                normalRows_.insert(normalRows_.end(), row, row + nAllele);
                ++nN;
            }
        }
        SomaticLikelihoodModel::log10Odds(nT, nAllele, tumorRows_, lods_);
        nlods_.assign(nAlt, 0.0);
        if (hasNormal) {
            // Per read this compares REF alone with an even mix of REF and ALT. A read with REF -1
            // and ALT -4 adds about 0.30, so eight such reads pass the default limit of 2.2. One
            // with REF -4 and ALT -1 takes away about 2.70.
            double acc0 = 0;
            for (size_t r = 0; r < nN; ++r) acc0 += normalRows_[r * nAllele];
            for (size_t k = 1; k <= nAlt; ++k) {
                double acc = 0;
                for (size_t r = 0; r < nN; ++r) {
                    const double* row = &normalRows_[r * nAllele];
                    acc += log10_add(row[k], row[0]) - kLog10Two;
                }
                nlods_[k - 1] = acc0 - acc;
            }
        }
        // The tumour's model applied to the normal's rows; the sign is turned when NALOD is
        // written.
        SomaticLikelihoodModel::log10Odds(nN, nAllele, normalRows_, nalods_);
        if (debug & 0x100) {
            const std::vector<double>* lists[3] = {&lods_, &nlods_, &nalods_};
            const char* titles[3] = {"Calculated tumor LOD :", "Calculated normal LOD :",
                                     "Calculated normal artifact LOD :"};
            for (int l = 0; l < 3; ++l) {
                std::string text = titles[l];
                char cell[32];
                for (size_t j = 0; j < nAlt; ++j)
                    if (siteAlts[j].length > 0) {
                        snprintf(cell, sizeof cell, "\t%.2f", (*lists[l])[j] * kNatLog10);
                        text += cell;
                    }
                text += '\n';
                fputs(text.c_str(), stderr);
            }
        }
        if (!keepSiteAlleles(siteAlts, siteGiven, lods_, nlods_, hasNormal && !call_germline_sites, min_tumor_lod,
                             double(min_normal_lod), kept_))
            continue;
        // Trimming follows the choice of alleles, since a dropped long deletion may be what forced
        // the padding. It shortens the kept ALTs in siteAlts as well, so REF and ALT texts agree
        // from here on.
        const Allele siteREF(siteRef.bases, trimSitePadding(siteRef.length, siteAlts, kept_));

        records_.emplace_back();
        VariantContext& vc = records_.back();
        vc.clear();
        vc.CHROM = context->shard.contig;
        vc.POS = int32_t(p);
        vc.END = int32_t(p) + siteREF.length;
        vc.QUAL = NAN;
        altText_.clear();
        for (int j : kept_) {
            if (!altText_.empty()) altText_ += ',';
            altText_ += alleleString(siteAlts[size_t(j)]);
        }
        vc.setAlleles(siteREF.bases, size_t(siteREF.length), altText_.data(), altText_.size());
        for (int j : kept_) vc.addInfo("TLOD", "%.3g", lods_[size_t(j)]);
        if (hasNormal) {
            for (int j : kept_) vc.addInfo("NLOD", "%.3g", nlods_[size_t(j)]);
            for (int j : kept_) vc.addInfo("NALOD", "%.3g", -nalods_[size_t(j)]);
        }
        // The tumour genotype lists REF and all kept ALTs: two kept ALTs give 0/1/2.
        std::string gt = "0";
        for (size_t i = 1; i <= kept_.size(); ++i) gt += "/" + std::to_string(i);
        vc.setFormat(tumorName, "GT", "%s", gt.c_str());
        vc.setFormat(normalName, "GT", "%s", "0/0");
        const size_t K = kept_.size();
        // A flat prior with weight 1 for REF and for each kept ALT.
        prior_.assign(K + 1, 1.0);
        auto fractions = [&](const std::vector<double>& rows, size_t n, const std::string& sample) {
            linear_.resize(n * (K + 1));
            for (size_t r = 0; r < n; ++r) {
                const double* row = &rows[r * nAllele];
                linear_[r * (K + 1)] = std::pow(10.0, row[0]);
                // The input rows still have a column per site allele while the output has REF and
                // the kept ALTs, hence the two strides and the + 1 that skips REF.
                for (size_t i = 0; i < K; ++i) linear_[r * (K + 1) + i + 1] = std::pow(10.0, row[size_t(kept_[i]) + 1]);
            }
            SomaticLikelihoodModel::getAlleleFractionsPosterior(n, K + 1, linear_, prior_, posterior_);
            double S = 0;
            for (double v : posterior_) S += v;
            // Normalising over REF too makes posterior weights of 30 and 10 an AF of 0.25. A zero
            // sum would divide by zero, so AF is then left out.
            if (S > 0)
                for (size_t i = 1; i <= K; ++i) vc.setFormat(sample, "AF", "%.3g", posterior_[i] / S);
        };
        fractions(tumorRows_, nT, tumorName);
        if (hasNormal) fractions(normalRows_, nN, normalName);
        for (auto& pon : sitePons) {
            events_.clear();
            pon->fetch(p, p + 1, events_);
            bool found = false;
            // A panel matches by start position alone, whatever its alleles; a record that merely
            // spans the site does not count.
            for (const VCFCache::Event* ev : events_) found |= ev->pos == int64_t(p);
            if (found) {
                vc.setInfoFlag("PON", true);
                break;
            }
        }
        af_.assign(nAlt, tumorOnly ? default_af_tumor_only : default_af_tumor_normal);
        if (siteGermline) populationAF(p, siteREF, siteAlts, af_);
        // Subtracting from 0.0 avoids a printed -0 when the frequency is 1. The defaults of 1e-6
        // and 5e-8 come out as 6 and 7.3.
        for (int j : kept_) vc.addInfo("POPAF", "%.3g", 0.0 - std::log10(af_[size_t(j)]));
        // The annotators see the reads left after downsampling only.
        for (size_t r = 0; r < nR; ++r) {
            // A read needs both bits to reach the annotators. Voiding the other rows destroys them
            // in alleleMatrix, so this must follow the calculations above; the next site fills the
            // matrix anew.
            const uint32_t both = CLIP_SITE_OVERLAP | CLIP_CONTAMINATION_KEEP;
            if ((clipStatus[r] & both) == both)
                clipStatus[r] |= CLIP_SITE_ANNOTATE;
            else
                alleleMatrix[r * nAllele] = NAN;
        }
        {
            static TimerStats* timer = TimerStats::lookup("annotate");
            ScopedWallTimer t(timer);
            annotateSite(p, siteREF, reads, clips, siteAlts, vc);
        }
        // Sites without a record have left the loop before this point, so the phaser's entries
        // stay in step with records_.
        if (phaser) phaser->add(siteAlts, siteHaplotypes);
    }

    const size_t n = records_.size();
    if (n > 0 && phaser) {
        // Phasing needs all of the region's sites and changes the records, so it comes after the
        // loop and before any record is emitted.
        if (!tumorName.empty()) phaser->phase(tumorName.c_str());
        if (hasNormal) phaser->phase(stage->normalSample.c_str());
    }
    (void)counter;
    for (VariantContext& vc : records_) {
        vc.addInfoInt("ECNT", int(n));
        emitRecord(vc, regionRefStart_, regionRefStart_ + Locus(regionRef_.size()), &regionRef_);
    }
    records_.clear();
}
