// The region pipeline of TNhaplotyper2's engine: the owned active regions
// cut into pieces, their reads fetched and clipped, assembled, trimmed,
// scored against the haplotypes, realigned and written to the haplotype BAM.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "algo/AlgoReadCache.h"
#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/TNhaplotyper2Engine.h"
#include "algo/vcall/DebugLoci.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/RealignedRead.h"

// Regions popped from the activity tracker take one of two routes. Normally addRegion collects a
// region's reference, reads, clips and depth on the engine's own thread, assembleTask then
// assembles, trims and scores it there or on a pool thread, and finishRegion makes the calls. With
// debug loci switched on, processRegion does the same steps at once, using the engine's members.
// Pending regions finish strictly from the front of the queue, so calls keep genome order
// whichever thread did the assembly. Claim flags settle who assembles a queued region, and a task
// must outlive a job that has claimed it.
ERROR_FORMATS("%s: failed to read the reference at %s:%u-%u");

namespace {

const Logger regionLog("TNhaplotyper2");
// Bases added on both sides of a region for fetching reads and reference: region 1000-1300 gets
// window 900-1400. processRegions holds back the read cache by the same 100.
const int kWindowPad = 100;

// True for n = 0, so an event with an empty side passes. Lower-case letters and N fail, which is
// why fetchRegion upper-cases the reference first.
bool isUpperACGT(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

// strchr also finds the terminating zero of its string, so a zero character has to be ruled out
// separately.
bool isGivenBase(char c) { return strchr("ACGNTacgnt", c) != nullptr && c != 0; }

// A symbolic allele text as its one-character code.
std::string decodeSymbolic(const char* s, size_t n) {
    // The length test keeps a bare "<>" as literal text.
    if (n > 2 && s[0] == '<' && s[n - 1] == '>') return std::string(encodeSymbolicAllele(s, int(n)));
    return std::string(s, n);
}

// Positions are stored from 0 and printed from 1; qualities are printed with 33 added. A read
// without bases or qualities leaves its column empty, so the column count stays the same.
void dumpReads(FILE* out, const std::list<Read*>& reads, int normalIndex) {
    int i = 0;
    std::string cigar;
    for (const Read* r : reads) {
        fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", i++, r->sampleIndex() == normalIndex ? 'N' : 'T', r->name, r->pos + 1,
                int(r->mapq));
        const char* b = r->getBases();
        const uint8_t* q = r->getQuals();
        if (b) fwrite(b, 1, size_t(r->len), out);
        fputc('\t', out);
        for (int k = 0; q && k < r->len; ++k) fputc(char(q[k] + 33), out);
        r->getCigarString(cigar);
        fprintf(out, "\t%s\n", cigar.c_str());
    }
}

void printHaplotypes(FILE* out, const std::vector<const Haplotype*>& haplotypes) {
    for (const Haplotype* h : haplotypes) {
        fprintf(out, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->len,
                formatCigar(h->cigar).c_str());
        fwrite(h->bases, 1, size_t(h->len), out);
        fputc('\n', out);
    }
}

// The read line of the debug listings, bases [soff, eoff) of the read.
void dumpReadClipLine(FILE* out, int index, const Read& r, int normalIndex, Locus start, int soff, int eoff,
                      const uint8_t* quals) {
    // The two arrays are indexed differently: bases start at the whole read, so soff is added
    // below, while quals[0] already belongs to base soff.
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, r.sampleIndex() == normalIndex ? 'N' : 'T', r.name, start + 1,
            int(r.mapq), int(r.flag));
    if (const char* b = r.getBases()) fwrite(b + soff, 1, size_t(eoff - soff), out);
    if (quals) {
        fputc('\t', out);
        for (int k = 0; k < eoff - soff; ++k) fputc(char(quals[k] + 33), out);
    }
    fputc('\n', out);
}

// Every operation the walk passes: emits op, merging equal neighbours.
void emit(Cigar& c, uint32_t len, uint32_t code) {
    // Lets callers pass the pieces of a split operation without checking for empty ones.
    if (len == 0) return;
    // An operation holds its length above the low four bits and its code in them, so adding len <<
    // 4 lengthens it and leaves the code alone. 5M followed by 3M becomes 8M.
    if (!c.empty() && cigarCode(c.back()) == code)
        c.back() += len << 4;
    else
        c.push_back(cigarOp(len, code));
}

// The CIGAR of h with a given allele of REF length r and ALT length a placed
// at base n of h; false when it cannot be placed.
bool spliceCigar(const Cigar& cigar, uint64_t n, int r, int a, Cigar& out) {
    out.clear();
    // An allele of equal length replaces bases one for one, so the alignment keeps its shape.
    if (r == a) {
        out = cigar;
        return true;
    }
    // Counts bases of the haplotype, the unit n is given in; deletions therefore do not advance
    // it.
    uint64_t consumed = 0;
    bool placed = false;
    for (uint32_t op : cigar) {
        const uint32_t code = cigarCode(op), len = cigarLen(op);
        // Existing indels are copied as they stand, and once the allele is placed so is the rest
        // of the CIGAR.
        if (code == CIGAR_D || code == CIGAR_I || placed) {
            emit(out, len, code);
            if (code != CIGAR_D) consumed += len;
            continue;
        }
        const uint64_t s = consumed, e = consumed + len;
        consumed = e;
        if (e <= n) {
            emit(out, len, code);
            continue;
        }
        if (a > r) {
            // Base n is the anchor and stays matched; at least one more base of the same operation
            // must follow it. With 100M, n = 40, r = 1 and a = 3 the result is 41M2I59M, 102
            // haplotype bases.
            if (n + 1 >= e) return false;
            emit(out, uint32_t(n - s + 1), code);
            emit(out, uint32_t(a - r), CIGAR_I);
            emit(out, uint32_t(e - n - 1), code);
        } else {
            // The deleted bases and one matched base after them must lie in this operation. With
            // 100M, n = 40, r = 4 and a = 1 the result is 41M3D56M, 97 haplotype bases.
            if (n + 1 + uint64_t(r - a) >= e) return false;
            emit(out, uint32_t(n - s + 1), code);
            emit(out, uint32_t(r - a), CIGAR_D);
            emit(out, uint32_t(e - n - 1 - uint64_t(r - a)), code);
        }
        placed = true;
    }
    // Still false when each operation that could be split ended at or before base n.
    return placed;
}

// Owns the bases of a haplotype made here.
struct OwnedHaplotype {
    // Declared before hap, hence destroyed after the haplotype built from these bases.
    std::string bases;
    std::unique_ptr<Haplotype> hap;
};

}  // namespace

// Keeps the feature graph fallback for mode 4 alone and leaves the rest of the plan as
// planAssemblers made it. addRegion and assembleRegion both ask here with the same settings, so a
// region is offered to the pool exactly when some assembler may run for it.
AssemblerChoice planTumorAssemblers(int assembleMode, int depth, int resampleDepth) {
    AssemblerChoice c = planAssemblers(assembleMode, depth, resampleDepth);
    c.featureGraphFallback = c.featureGraphFallback && assembleMode == 4;
    return c;
}

// Turns one VCF record into SiteEvents: the alternates are split at commas, the ends shared by REF
// and the usable alternates are cut off together, and each alternate is then stored at the shifted
// position. The texts go into strings, a deque, because its elements keep their addresses while
// more are pushed; it has to live as long as out.
void addGivenRecord(Locus pos, const char* refText, int refLen, const char* altText, int altLen, Locus windowEnd,
                    std::deque<std::string>& strings, SiteEventMap& out) {
    std::string ref = decodeSymbolic(refText, size_t(refLen));
    if (ref.empty()) return;
    std::vector<std::string> alts;
    if (!(altLen == 1 && altText[0] == '.')) {
        const char* a = altText;
        const char* aend = altText + altLen;
        // The bound is inclusive so that an empty last field is still looked at and rejected.
        // Without a further comma find returns aend, and the step past it ends the loop.
        while (a <= aend) {
            const char* c = std::find(a, aend, ',');
            std::string alt = decodeSymbolic(a, size_t(c - a));
            // A rejected alternate drops out alone; the others of the record are still used, and
            // the shared ends are judged without it.
            bool ok = !alt.empty() && alt != "*";
            for (char ch : alt) ok = ok && isGivenBase(ch);
            if (ok) alts.push_back(alt);
            a = c + 1;
        }
    }
    auto add = [&](Locus p, const std::string& r, const std::string& a) {
        strings.push_back(r);
        const std::string& rs = strings.back();
        strings.push_back(a);
        const std::string& as = strings.back();
        SiteEvent ev;
        ev.ref = Allele(rs.data(), int(rs.size()));
        ev.alt = Allele(as.data(), int(as.size()));
        out[p].push_back(ev);
    };
    // With no usable alternate the site is kept as its first reference base and an alternate of
    // length 0. spliceGivenAlleles passes over such entries, as they have no bases to insert.
    if (alts.empty()) {
        if (uint64_t(pos) + 1 <= windowEnd) add(pos, ref.substr(0, 1), std::string());
        return;
    }
    auto minLen = [&] {
        size_t m = ref.size();
        for (const std::string& a : alts) m = std::min(m, a.size());
        return m;
    };
    // Counts the shared bases at the right end, always leaving one base in the shortest allele.
    // REF CAG with ALT TAG gives k = 2 and leaves C and T.
    size_t k = 0;
    for (const size_t m = minLen(); k + 1 < m; ++k) {
        bool same = true;
        for (const std::string& a : alts) same = same && a[a.size() - 1 - k] == ref[ref.size() - 1 - k];
        if (!same) break;
    }
    ref.resize(ref.size() - k);
    for (std::string& a : alts) a.resize(a.size() - k);
    // The same from the left, after the right end is gone. REF GCA with ALT GCT gives j = 2,
    // leaves A and T and moves pos up by 2.
    size_t j = 0;
    for (const size_t m = minLen(); j + 1 < m; ++j) {
        bool same = true;
        for (const std::string& a : alts) same = same && a[j] == ref[j];
        if (!same) break;
    }
    ref.erase(0, j);
    for (std::string& a : alts) a.erase(0, j);
    pos += Locus(j);
    // The whole record is dropped when its trimmed REF runs past the window, since the reference
    // haplotype ends there.
    if (uint64_t(pos) + ref.size() > windowEnd) return;
    std::vector<Allele> altAlleles;
    for (const std::string& a : alts) altAlleles.push_back(Allele(a.data(), int(a.size())));
    if (Allele::calcVariantType(Allele(ref.data(), int(ref.size())), altAlleles) == 0) return;
    for (const std::string& alt : alts) {
        // At a site with several alternates the joint trimming can leave an alternate with a tail
        // it shares with REF. REF ACC with ALT AC,A has no joint trimming; here AC gives m = 1,
        // the tail C matches, and AC to A is stored. A has one base and is stored against ACC
        // unchanged. An alternate whose tail differs is left out.
        if (ref.size() >= 2 && alt.size() >= 2 && ref.size() != alt.size()) {
            const size_t m = std::min(ref.size(), alt.size()) - 1;
            if (ref.compare(ref.size() - m, m, alt, alt.size() - m, m) != 0) continue;
            add(pos, ref.substr(0, ref.size() - m), alt.substr(0, alt.size() - m));
        } else {
            add(pos, ref, alt);
        }
    }
}

// Gives each given allele that assembly did not find a chance to be scored, by writing it into
// copies of haplotypes already in the set. Presence is checked against the events of the whole
// list, but just the first five haplotypes serve as templates. Does nothing without a reference
// haplotype, which the events are measured against.
void spliceGivenAlleles(AssemblyResultSet& set, const SiteEventMap& given, int maxMnpDistance) {
    const auto& H = set.getHaplotypeList();
    if (H.empty() || !set.getRefHaplotype()) return;
    const Haplotype& ref = *set.getRefHaplotype();
    const size_t T = std::min<size_t>(5, H.size());
    std::vector<Event> events;
    std::vector<std::pair<size_t, size_t>> spans(H.size(), {0, 0});
    for (size_t i = 0; i < H.size(); ++i) {
        // Events of all haplotypes share one vector; spans records which stretch belongs to
        // haplotype i. The reference haplotype gets an empty stretch.
        spans[i].first = events.size();
        if (!H[i]->isRef) H[i]->getEvents(ref, events, maxMnpDistance);
        spans[i].second = events.size();
    }
    std::vector<OwnedHaplotype> made;
    for (const auto& entry : given) {
        const int32_t p = int32_t(entry.first);
        for (const SiteEvent& g : entry.second) {
            const int r = g.ref.length, a = g.alt.length;
            // Entries with an empty alternate come from records without a usable ALT.
            if (a <= 0) continue;
            bool present = false;
            for (const Event& e : events) {
                if (e.loc.start != p) continue;
                // A deletion is recognised by its reference span, a substitution or insertion by
                // its alternate bases.
                if (e.type == Event::DELETION)
                    present = present || e.loc.stop - e.loc.start == r;
                else if (e.type == Event::SUBSTITUTION || e.type == Event::INSERTION)
                    present = present ||
                              (e.length == a && memcmp(e.source->bases + e.offset, g.alt.bases, size_t(a)) == 0);
            }
            if (present) continue;
            for (size_t i = 0; i < T; ++i) {
                const Haplotype& h = *H[i];
                // The haplotype must cover the complete REF of the given allele.
                if (!(h.loc.start <= p && p + r <= h.loc.stop)) continue;
                // Becomes the offset of p within the haplotype's own bases, corrected for the
                // indels before it. The haplotype starts at 1000 and p is 1050: an insertion event
                // of length 3 at 1020 adds 2, a deletion event spanning 4 at 1030 takes 3 away, so
                // n = 50 + 2 - 3 = 49.
                int64_t n = p - h.loc.start;
                bool usable = true;
                for (size_t k = spans[i].first; k < spans[i].second && usable; ++k) {
                    const Event& e = events[k];
                    // Stopping here relies on a haplotype's events coming in order of start.
                    if (e.loc.start >= p + r) break;
                    // An event reaching into p rules the haplotype out. One ending exactly at p is
                    // tolerated just for an allele of unchanged length, as an indel would
                    // otherwise sit directly beside it.
                    if (e.loc.stop > p || (e.loc.stop == p && r != a)) usable = false;
                    // Event lengths include the anchor base, which is present in the reference
                    // too, so the net shift is one less.
                    if (e.type == Event::INSERTION) n += e.length - 1;
                    if (e.type == Event::DELETION) n -= e.loc.stop - e.loc.start - 1;
                }
                if (!usable || n < 0 || uint64_t(n) + uint64_t(r) > h.len) continue;
                Cigar cigar;
                if (!spliceCigar(h.cigar, uint64_t(n), r, a, cigar)) continue;
                OwnedHaplotype o;
                o.bases.assign(h.bases, size_t(n));
                o.bases.append(g.alt.bases, size_t(a));
                o.bases.append(h.bases + n + r, size_t(h.len - uint64_t(n) - uint64_t(r)));
                // Different templates, or different alleles, can lead to identical bases; scoring
                // the same sequence twice would add nothing.
                auto same = std::find_if(made.begin(), made.end(),
                                         [&](const OwnedHaplotype& m) { return m.bases == o.bases; });
                // The first one made stays, unless this one was built on the reference haplotype:
                // then it takes over the slot, with the CIGAR and location from the reference.
                if (same != made.end() && !h.isRef) continue;
                OwnedHaplotype& slot = same != made.end() ? *same : (made.emplace_back(), made.back());
                slot.bases.swap(o.bases);
                slot.hap.reset(new Haplotype(slot.bases.data(), slot.bases.size(), h.loc, false));
                slot.hap->cigar.swap(cigar);
            }
        }
    }
    // Added after the loops because H refers to the set's own list, which the loops index and
    // spans is lined up with.
    for (OwnedHaplotype& o : made) set.add(o.hap.get());
}

// Converts each haplotype's differences from the reference into SiteEvents keyed by start, and
// adds entries with an empty alternate at the reference bases an event covers beyond its start.
// Haplotypes are numbered by the size of haplotypeAlleles, so that vector must come in empty for
// the numbers to match the columns of the likelihood matrix.
void listHaplotypeEvents(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes, int maxMnpDistance,
                         SiteEventMap& out, std::vector<Allele>& haplotypeAlleles) {
    std::vector<Event> events;
    for (const Haplotype* hp : haplotypes) {
        const Haplotype& h = *hp;
        const int32_t index = int32_t(haplotypeAlleles.size());
        events.clear();
        h.getEvents(ref, events, maxMnpDistance);
        // Collected beforehand because close has to know of an insertion that the loop has not
        // reached yet.
        std::vector<int32_t> insertionStarts;
        for (const Event& e : events)
            if (e.type == Event::INSERTION) insertionStarts.push_back(e.loc.start);
        // last and record describe the start being gathered. close reads the lengths through
        // record before it pushes anything, because a push may move the entries of the vector it
        // grows.
        const Event* last = nullptr;
        SiteEvent* record = nullptr;
        auto close = [&] {
            if (!last) return;
            int n = record->ref.length, k = record->alt.length;
            // Within a substitution of several bases each base after the first gets an entry: ACG
            // to TGA at 500 marks 501 and 502. A deletion of REF length 4 and ALT length 1 at 500
            // marks 501, 502 and 503.
            if (last->type == Event::SUBSTITUTION && n > 1 && n <= k) k = 1;
            const int32_t s = last->loc.start;
            for (int i = k; i < n; ++i) {
                const int32_t q = s + i;
                // The last covered base is left unmarked when the same haplotype has an insertion
                // anchored on it, which gets its own record at that position.
                if (i == n - 1 && std::find(insertionStarts.begin(), insertionStarts.end(), q) != insertionStarts.end())
                    continue;
                SiteEvent ph;
                ph.haplotype = index;
                ph.ref = Allele(ref.bases + (q - ref.loc.start), 1);
                ph.alt = Allele("", 0);
                out[Locus(q)].push_back(ph);
            }
        };
        for (const Event& e : events) {
            if (e.type == Event::SOFT_CLIP) continue;
            // Keeps the pointer arithmetic below inside the reference haplotype's bases.
            if (e.loc.start < ref.loc.start || e.loc.stop > ref.loc.stop) continue;
            const char* refBases = ref.bases + (e.loc.start - ref.loc.start);
            const int refLen = e.loc.stop - e.loc.start;
            const char* altBases = e.source->bases + e.offset;
            // Events touching an N or another ambiguous base yield no record.
            if (!isUpperACGT(refBases, refLen) || !isUpperACGT(altBases, e.length)) continue;
            // Several events at one start become a single record. The base pointers of the first
            // are kept and the lengths grow to the longest seen.
            if (last && last->loc.start == e.loc.start) {
                record->ref.length = std::max(record->ref.length, refLen);
                record->alt.length = std::max(record->alt.length, int(e.length));
                last = &e;
                continue;
            }
            // The previous start is finished before its successor is recorded, since last and
            // record are about to be overwritten.
            close();
            SiteEvent ev;
            ev.haplotype = index;
            ev.ref = Allele(refBases, refLen, 0);
            ev.alt = Allele(altBases, e.length, e.type == Event::SUBSTITUTION ? 0 : int(0x80000000u));
            std::vector<SiteEvent>& list = out[Locus(e.loc.start)];
            list.push_back(ev);
            record = &list.back();
            last = &e;
        }
        // No later event follows to close the last start.
        close();
        // Added for haplotypes without events as well, so that index and column stay in step.
        haplotypeAlleles.push_back(Allele(h.bases, int(h.len), h.isRef ? 1 : 0));
    }
}

size_t chooseRealignHaplotype(const double* row, const std::vector<const Haplotype*>& haplotypes) {
    const size_t nH = haplotypes.size();
    // b is the best so far and s the runner-up; s = nH means there is none yet. The margin of
    // 0.0001 keeps the earlier haplotype when two scores are practically equal.
    size_t b = 0, s = nH;
    for (size_t j = 1; j < nH; ++j) {
        if (row[j] > row[b] + 0.0001) {
            s = b;
            b = j;
        } else if (s == nH || row[j] > row[s] + 0.0001) {
            s = j;
        }
    }
    // With scores -10.0 and -10.1 the runner-up lies above -10.2 and simplicity decides; with
    // -10.0 and -10.5 the best is returned directly.
    if (s == nH || !(row[s] > row[b] - 0.2)) return b;
    auto simplicity = [&](size_t j) {
        const Haplotype& h = *haplotypes[j];
        // A reference with one operation scores 1, a haplotype with substitutions alone 0, and one
        // with a single indel, such as 41M2I59M, scores -2.
        return (h.isRef ? 1 : 0) + (h.cigar.empty() ? 0 : 1 - int(h.cigar.size()));
    };
    // Starting from b with a strict comparison means that the best scoring haplotype wins when the
    // others are no simpler.
    size_t chosen = b;
    for (size_t j = 0; j < nH; ++j)
        if (row[j] >= row[b] - 0.2 && simplicity(j) > simplicity(chosen)) chosen = j;
    return chosen;
}

// The lowest score at which a haplotype still counts as explaining a clip of len bases: 4 lower
// for each error allowed. 100 bases allow 2 errors and give -8, 101 allow 3 and give -12;
// maxErrors caps the count, so 151 bases with a cap of 3 also give -12.
double explainedThreshold(int len, double maxErrors) {
    // ceil(0.02 x len) without the rounding of 0.02.
    const double errors = double((int64_t(len) + 49) / 50);
    return -4.0 * std::min(errors, maxErrors);
}

// Writing in the destructor gives a line for regions that return early too. The costs are read at
// that moment, so they must be in the engine's members before the scope ends.
TNhaplotyper2::Engine::CostLine::~CostLine() {
    if (e.stage->regionCosts)
        fprintf(e.stage->regionCosts.get(), "%s\t%u\t%u\t%.6f\t%.6f\t%.6f\n", r.contig, r.start, r.end,
                e.costAssembly_, e.costPairHmm_, e.costRealign_);
}

TNhaplotyper2::Engine::RegionTask::RegionTask() = default;
TNhaplotyper2::Engine::RegionTask::~RegionTask() = default;

// Takes finished regions from the tracker, queues or processes their pieces, then completes what
// is ready and releases reads and depth no longer needed. With final set the queue is empty on
// return.
void TNhaplotyper2::Engine::processRegions(bool final) {
    static TimerStats* timer = TimerStats::lookup("region");
    // Steps with nothing to cut are only counted: reading the clocks would
    // cost more than they do.
    ScopedTimer t(timer, pendingRegions_.empty() && !tracker.holdsActivity() && !final);
    const Shard& sh = context->shard;
    // Debug lines come out in the order one region at a time gives them.
    const bool oneByOne = callerDebugLoci().level != 0;
    // Declared outside the loop because the end of the last popped region decides below what can
    // be dropped.
    unsigned rs = 0, re = 0;
    while (tracker.popRegion(rs, re, 50, 300)) {
        // A region that is not owned is skipped, yet its end still counts for the trimming after
        // the loop.
        if (stretch_.next(rs, re, sh) != StretchOwner::kOwned) continue;
        splitByIntervals(sh, Interval(sh.contig, rs, re), 300, pieces_);
        for (const Interval& piece : pieces_) {
            if (oneByOne) {
                // Drains the queue first, so that calls stay in order and no earlier region is
                // left waiting behind this one.
                completeRegions(true);
                processRegion(piece);
            } else {
                addRegion(piece);
            }
        }
    }
    // Offered before completing, so that idle threads can start on later regions while this one is
    // busy with the front of the queue.
    reofferRegions();
    completeRegions(final);
    // The first position a pending region may still need, less 100: the
    // read cache may drop what lies before it.
    if (re > 0) {
        // A region starting right at re would need its window from re - 100. With re = 5000 the
        // limit is 4900, but a front region whose window begins at 4200 holds it at 4200. Checking
        // the front is enough because regions are queued in rising order.
        Locus keep = re > 100 ? re - 100 : 0;
        if (!pendingRegions_.empty()) keep = std::min(keep, pendingRegions_.front()->readWindow.start);
        // start moves forward here and never back.
        if (keep > start) start = keep;
        depthTracker.trim(re);
    }
}

// Fills a task with what the later steps need while the tracker, depth and read cache still hold
// it, then offers the assembly to the pool. The offer comes after the task is filled, since a pool
// thread may begin at once.
void TNhaplotyper2::Engine::addRegion(const Interval& region) {
    lastRegionStart = region.start;
    lastRegionEnd = region.end;
    const Locus contigLen = context->contig ? context->contig->length : region.end + kWindowPad;
    // Clamped at both ends, with the sum in 64 bits so that it cannot wrap: region 40-300 on a
    // contig of 350 bases gets window 0-350.
    const Interval window(region.contig, region.start > Locus(kWindowPad) ? region.start - kWindowPad : 0,
                          Locus(std::min<uint64_t>(uint64_t(region.end) + kWindowPad, contigLen)));
    std::unique_ptr<RegionTask> task(new RegionTask);
    RegionTask& k = *task;
    k.region = region;
    // Hands the reads back if a step throws before the task is queued. It refers to the pointer
    // itself, so setting pending to null below disarms it, and it is destroyed before the task it
    // points at.
    struct GiveBack {
        Engine& e;
        RegionTask*& k;
        ~GiveBack() {
            if (k && e.context->readCache) e.context->readCache->giveBack(k->reads);
        }
    };
    RegionTask* pending = &k;  // nulled once the task is queued
    GiveBack giveBack{*this, pending};
    const int got = fetchRegion(window, k.reads);
    // fetchRegion writes to the engine's buffer; swapping moves the bases to the task and leaves
    // the engine a buffer to reuse for the next region.
    k.ref.swap(regionRef_);
    k.refStart = regionRefStart_;
    // Done before the clips are made, so that no clip refers to a pruned read.
    pruneDiscordantReads(k.reads);
    // Ends where the reference read ended, which can be short of the window asked for.
    k.readWindow = Interval(window.contig, window.start, window.start + Locus(std::max(got, 0)));
    {
        static TimerStats* timer = TimerStats::lookup("clip_region");
        ScopedWallTimer t(timer);
        makeReadClips(window.start, window.end, uint8_t(min_base_qual), k.reads, k.clips, trim_flags | 4);
    }
    givenStrings_.clear();
    collectGivenAlleles(region, window, k.given);
    // The given alleles were built from texts in this deque. Swapping keeps its elements at their
    // addresses, and the task then owns them for as long as it owns the alleles.
    k.givenStrings.swap(givenStrings_);
    // Must come before the trim, which discards the depths of this region.
    k.depth = depthTracker.minWindowDepth(region.start, region.end);
    depthTracker.trim(region.end);

    // A region no assembler runs for is done when its turn comes: a job would
    // only hold back the read window.
    const AssemblerChoice plan = planTumorAssemblers(assemble_mode, k.depth, resample_depth);
    const bool assembles = plan.local || plan.featureGraph || plan.featureGraphFallback;
    thread_coop* pool = context->pool;
    if (assembles && pool && pool->threadCount() >= 2) {
        // Shared between task and job because a queued job can outlast the task when the engine
        // assembles the region itself.
        task->claimed = std::make_shared<std::atomic<bool>>(false);
        // One refused is offered again once threads run out of work
        // (reofferRegions).
        static TimerStats* offers = TimerStats::lookup("region_offer");
        if (offerRegion(*task)) offers->count();
    }
    // After this the queue answers for the reads, through finishRegion or dropPendingRegions, so
    // the guard is switched off next.
    pendingRegions_.push_back(std::move(task));
    pending = nullptr;
}

// Offers the region's assembly as a pool job and tells whether an idle thread took it. The task is
// passed by bare pointer, so whoever removes it from the queue must first claim it or wait for the
// job.
bool TNhaplotyper2::Engine::offerRegion(RegionTask& k) {
    thread_coop* pool = context->pool;
    RegionTask* t = &k;
    std::shared_ptr<std::atomic<bool>> claimed = k.claimed;
    thread_coop::Task job([this, t, claimed] {
        // The first to set the flag assembles. A job that finds it set returns without touching t,
        // which may be gone by then.
        if (!claimed->exchange(true)) assembleTask(*t);
    });
    // Offered to idle threads only: a walker between shards would otherwise
    // take it and hold back the shards not started yet, the heavy ones at
    // the genome's end among them.
    k.hasFuture = pool->offerToIdle(job, k.future);
    return k.hasFuture;
}

void TNhaplotyper2::Engine::reofferRegions() {
    // Regions refused while every thread was busy would stay with this
    // engine; threads that have run out of work since can take them.
    static TimerStats* timer = TimerStats::lookup("region_reoffer");
    thread_coop* pool = context->pool;
    if (!pool || pool->idleThreads() == 0) return;
    for (auto& t : pendingRegions_) {
        // Skips regions no assembler runs for, which have no flag, and those already taken or
        // done. hasFuture is tested before assembled because a running job may be writing the
        // latter.
        if (!t->claimed || t->hasFuture || t->assembled) continue;
        // One refusal means the idle threads are used up, so the rest are not tried.
        if (!offerRegion(*t)) break;
        timer->count();
    }
}

// The part of a region that can run on another thread: assembly, trimming and scoring. Its results
// go to k rather than to the engine's per-region members, which belong to the region currently
// being called.
void TNhaplotyper2::Engine::assembleTask(RegionTask& k) {
    if (!k.refHap) k.refHap.reset(new Haplotype);
    Haplotype& ref = *k.refHap;
    // Points into k.ref, which must therefore not be resized until the region has been called.
    ref.bases = k.ref.data();
    ref.len = k.ref.size();
    ref.loc = GenomeLoc(context->shard.contig, int32_t(k.readWindow.start), int32_t(k.readWindow.end));
    ref.isRef = true;
    ref.cigar.clear();
    // The reference aligns to itself as one match; an empty one gets no operation.
    if (!k.ref.empty()) ref.cigar.add(uint32_t(k.ref.size()), CIGAR_M);
    k.set.reset(new AssemblyResultSet);
    {
        static TimerStats* timer = TimerStats::lookup("assemble_region");
        ScopedTimer t(timer);
        const double t0 = stage->regionCosts ? wall_seconds() : 0;
        assembleRegion(k.readWindow, ref, k.clips, *k.set, k.depth, k.given);
        if (stage->regionCosts) k.costAssembly = wall_seconds() - t0;
    }
    std::vector<Haplotype*> raw;
    {
        static TimerStats* timer = TimerStats::lookup("trim_region");
        ScopedTimer t(timer);
        trimRegion(k.region, *k.set, k.trimmed, k.padded, raw);
    }
    // trimRegion returns plain pointers the caller has to free; the task takes them over here.
    for (Haplotype* h : raw) k.haplotypes.emplace_back(h);
    // One haplotype leaves nothing to compare, so such a region stays unscored. finishRegion makes
    // the same test before it uses the score.
    if (k.haplotypes.size() >= 2) {
        std::vector<const Haplotype*> haplotypes;
        for (const auto& h : k.haplotypes) haplotypes.push_back(h.get());
        scoreRegion(k.trimmed, k.padded, ref, haplotypes, k.reads, 0, k.score);
    }
    // Set last, so an assembly that threw is not taken for a finished one.
    k.assembled = true;
}

// The part that has to run in genome order on the engine's side: moves the task's data into the
// members the calling step reads, then calls the variants. Debug output is passed as 0, since
// regions are queued just when the debug level is 0.
void TNhaplotyper2::Engine::finishRegion(RegionTask& k) {
    struct GiveBack {
        Engine& e;
        ~GiveBack() {
            if (e.context->readCache) e.context->readCache->giveBack(e.regionReads_);
            e.regionReads_.clear();
        }
    } giveBack{*this};
    // Covers regions that had no job and those the engine claimed back from the pool.
    if (!k.assembled) assembleTask(k);
    regionReads_.swap(k.reads);
    // The calling step reads the reference through regionRef_; the swap
    // keeps the buffer the reference haplotype points into.
    regionRef_.swap(k.ref);
    regionRefStart_ = k.refStart;
    costAssembly_ = k.costAssembly;
    costPairHmm_ = costRealign_ = 0;
    // Created after the assembly cost is in place, and before the early return so that a region
    // without variants is listed as well.
    CostLine costs{*this, k.region};
    if (k.haplotypes.size() < 2) return;
    std::vector<const Haplotype*> haplotypes;
    for (const auto& h : k.haplotypes) haplotypes.push_back(h.get());
    costPairHmm_ = k.score.costPairHmm;
    costRealign_ = k.score.costRealign;
    static TimerStats* timer = TimerStats::lookup("calc_region");
    ScopedTimer t(timer);
    callScored(k.region, k.trimmed, *k.refHap, haplotypes, regionReads_, k.given, 0, k.score);
}

// Works in two passes from the front of the queue: first it finishes regions that need no waiting,
// then it forces the queue down to its permitted length, waiting if it must.
void TNhaplotyper2::Engine::completeRegions(bool final) {
    while (!pendingRegions_.empty()) {
        RegionTask& head = *pendingRegions_.front();
        // The future of a region the engine claimed says nothing about its result, so it is
        // ignored.
        const bool job = head.hasFuture && !head.selfClaimed;
        // Stops at the first region still being worked on, even if later ones are ready, because
        // calls must come out in order.
        if (job && head.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        if (job) head.future.get();  // rethrows what the job threw
        std::unique_ptr<RegionTask> task(std::move(pendingRegions_.front()));
        pendingRegions_.pop_front();
        finishRegion(*task);
    }
    thread_coop* pool = context->pool;
    const int workers = pool ? pool->threadCount() : 1;
    // With 8 threads up to 16 regions may stay pending, which bounds the reads and reference held
    // in memory while keeping the threads supplied.
    const size_t allowed = final ? 0 : size_t(2 * std::max(workers, 1));
    while (pendingRegions_.size() > allowed) {
        std::unique_ptr<RegionTask> task(std::move(pendingRegions_.front()));
        pendingRegions_.pop_front();
        // A region no pool thread has started is assembled here rather than
        // waiting behind other shards' work; one that is running elsewhere
        // is waited for while assembling later ones.
        if (task->hasFuture && !task->selfClaimed && task->claimed->exchange(true)) {
            // Reached when the job had already set the flag. If it had not, this thread has just
            // claimed the region, finishRegion assembles it, and the queued job later does
            // nothing.
            awaitRegion(*task);
            task->future.get();
        }
        finishRegion(*task);
    }
}

// Waits for k's job but uses the time: each round assembles one later region nobody has started,
// otherwise helps the pool with one of its tasks, and blocks just when neither is to be had.
void TNhaplotyper2::Engine::awaitRegion(RegionTask& k) {
    thread_coop* pool = context->pool;
    try {
        while (k.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            bool ran = false;
            for (auto& t : pendingRegions_) {
                if (t->hasFuture) {
                    if (t->selfClaimed || t->claimed->exchange(true)) continue;
                    // Its job, still queued, finds it claimed and does nothing.
                    t->selfClaimed = true;
                } else if (t->assembled) {
                    continue;
                }
                // Assembled here but not called: finishing stays with completeRegions, which keeps
                // the order.
                assembleTask(*t);
                ran = true;
                // Back to the outer loop after a single region, so that k is picked up soon after
                // it is done.
                break;
            }
            if (ran || (pool && pool->helpOne())) continue;
            k.future.wait();
        }
    } catch (...) {
        // A later region failed while k's job still runs: k (already off
        // the pending list) must outlive it.
        k.future.wait();
        throw;
    }
}

// Empties the queue after a failure without calling anything. Setting the flag stops jobs that
// have not begun; those that have are waited for, because they still use the task's data.
void TNhaplotyper2::Engine::dropPendingRegions() {
    for (auto& task : pendingRegions_) {
        // A region this engine claimed has no job of its own to wait for.
        if (task->hasFuture && !task->selfClaimed && task->claimed->exchange(true)) {
            try {
                task->future.get();
            } catch (...) {
                // The run is failing already; its first error is the one reported.
            }
        }
        // Comes after the wait, since a running job reads these reads.
        if (context->readCache) context->readCache->giveBack(task->reads);
    }
    pendingRegions_.clear();
}

// Carries on past the shard's end while an owned stretch is still active there, so that the region
// crossing the border is completed by the engine that owns it. It ends when activity drops to the
// threshold or the contig or bounds are used up.
void TNhaplotyper2::Engine::followOwnedStretch() {
    Locus limit = context->contig ? context->contig->length : end;
    if (bounds) limit = std::min(limit, bounds->end);
    ReadCache* cache = context->readCache;
    while (stretch_.owned() && tracker.value(stretch_.lastEnd) > tracker.threshold && end < limit) {
        // Each step adds 600 positions plus the tracker's lookahead: from 10000 with a lookahead
        // of 50 to 10650. The sum is taken in 64 bits and cut at limit, and end grows each time,
        // so the loop comes to an end.
        const Locus next = Locus(std::min<uint64_t>(limit, uint64_t(end) + 600 + tracker.lookahead()));
        // Loads from the cache's present window start, so reads that pending regions need are
        // kept.
        if (cache) cache->load(cache->windowStart(), next);
        calcLoci(end, next);
        end = next;
        processRegions();
    }
}

// Fills regionRef_ with the window's bases and reads with the reads over them. Returns the number
// of bases obtained: 0 for an empty window, fewer than asked if the reference ends early. A failed
// read throws.
int TNhaplotyper2::Engine::fetchRegion(const Interval& window, std::list<Read*>& reads) {
    int n = 0;
    {
        static TimerStats* timer = TimerStats::lookup("fetch_ref");
        ScopedWallTimer t(timer);
        regionRef_.resize(window.end - window.start);
        if (window.end > window.start)
            n = context->reference->fetch(window.contig, window.start, window.end, regionRef_.data());
        if (n < 0)
            throw RuntimeError(format_error("%s: failed to read the reference at %s:%u-%u", algo->name.c_str(),
                                            window.contig, window.start + 1, window.end));
        regionRef_.resize(size_t(n));
        // Soft-masked reference bases are lower case and would fail isUpperACGT, losing their
        // events. The cast to unsigned is needed because toupper is undefined for negative values.
        for (char& c : regionRef_) c = char(toupper(uint8_t(c)));
        regionRefStart_ = window.start;
    }
    // Reads are fetched just for the part of the window that has reference bases.
    if (n > 0 && readCache) {
        static TimerStats* timer = TimerStats::lookup("fetch_region");
        ScopedTimer t(timer);
        readCache->fetch(window.start, window.start + Locus(n), reads);
    }
    return n;
}

// Thins out read pairs whose mates map far away or to another contig. Among such reads of one
// sample with the same start and read number, one is kept if more than half have their mates on
// the same contig; the rest are removed.
void TNhaplotyper2::Engine::pruneDiscordantReads(std::list<Read*>& reads) {
    // (sample, signed start) -> count; (sample, start, mate contig) -> reads in list order.
    typedef std::pair<int, int64_t> Key;
    std::map<Key, int> counts;
    std::map<std::tuple<int, int64_t, std::string>, std::vector<std::list<Read*>::iterator>> groups;
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const Read& r = **it;
        // Passes reads that are paired and whose mate is mapped; the others are never removed
        // here.
        if ((r.flag & (BAM_FPAIRED | BAM_FMUNMAP)) != BAM_FPAIRED) continue;
        const char* mateContig = r.getMateContigName();
        if (!mateContig) continue;
        const bool otherContig = r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid;
        if (!otherContig && std::abs(int64_t(r.isize)) <= 999999) continue;
        const int64_t softStart = int64_t(r.getSoftStart());
        // The sign separates first from second reads at the same place: for start 99 the key is
        // 100 or -100, and for start 0 it is 1 or -1.
        const Key key(r.sampleIndex(), (r.flag & BAM_FREAD1) ? softStart + 1 : ~softStart);
        ++counts[key];
        groups[std::make_tuple(key.first, key.second, std::string(mateContig))].push_back(it);
    }
    for (auto& g : groups) {
        const int c = counts[Key(std::get<0>(g.first), std::get<1>(g.first))];
        // Of 5 reads at a start, 3 with mates on one contig and 2 on another, half is 2: the first
        // group keeps its first read, the second loses both. A lone read has 1 > 0 and stays.
        const size_t keep = int(g.second.size()) > c / 2 ? 1 : 0;
        // Erasing from a list leaves the iterators to its other elements valid, so the stored ones
        // can still be used.
        for (size_t k = keep; k < g.second.size(); ++k) reads.erase(g.second[k]);
    }
}

// Puts the known alleles that start in the region into given. Their texts go to givenStrings_,
// which the caller must keep as long as given is in use.
void TNhaplotyper2::Engine::collectGivenAlleles(const Interval& region, const Interval& window, SiteEventMap& given) {
    if (!givenAlleles) return;
    events_.clear();
    givenAlleles->fetch(region.start, region.end, events_);
    for (const VCFCache::Event* ev : events_) {
        const Locus pos = Locus(ev->pos);
        // Judging by the start alone gives a record that crosses a border to one region and not to
        // both.
        if (pos < region.start || pos >= region.end) continue;
        const char* f = ev->filter();
        if (!given_include_all && strcmp(f, ".") != 0 && strcmp(f, "PASS") != 0) continue;
        const char* alt = ev->alt();
        // The ALT text is not terminated at its end but runs on to the next tab. The limit is the
        // window's end, so an allele may reach beyond the region into the padding.
        addGivenRecord(pos, ev->ref(), ev->refLength(), alt, int(strcspn(alt, "\t")), window.end, givenStrings_,
                       given);
    }
}

// Runs one region from fetching to calling without queue or pool job, so that its debug listings
// come out together. It works on the engine's members, so completeRegions(true) must have gone
// before.
void TNhaplotyper2::Engine::processRegion(const Interval& region) {
    const Shard& sh = context->shard;
    lastRegionStart = region.start;
    lastRegionEnd = region.end;
    DebugLoci& dbgLoci = callerDebugLoci();
    if (dbgLoci.level & 1) {
        // Released at the end of this block: the same mutex is taken again below and cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> g(dbgLoci.lock);
        fprintf(stderr, "%s\t%d\t%d\tsize=%d\t1.00000\n", region.contig, int(region.start), int(region.end),
                int(region.end - region.start));
    }
    const Locus contigLen = context->contig ? context->contig->length : region.end + kWindowPad;
    const Interval window(region.contig, region.start > Locus(kWindowPad) ? region.start - kWindowPad : 0,
                          Locus(std::min<uint64_t>(uint64_t(region.end) + kWindowPad, contigLen)));
    // The region's reads go back to the read cache however the region ends.
    struct GiveBack {
        Engine& e;
        ~GiveBack() {
            if (e.context->readCache) e.context->readCache->giveBack(e.regionReads_);
            e.regionReads_.clear();
            // given is declared later and is therefore destroyed before the texts it was built
            // from are cleared.
            e.givenStrings_.clear();
        }
    } giveBack{*this};
    // Prints when the function is left, so clearing the costs on the next line comes in time.
    CostLine costs{*this, region};
    costAssembly_ = costPairHmm_ = costRealign_ = 0;
    std::list<Read*>& reads = regionReads_;
    const int got = fetchRegion(window, reads);
    pruneDiscordantReads(reads);
    const Interval readWindow(window.contig, window.start, window.start + Locus(std::max(got, 0)));
    {
        static TimerStats* timer = TimerStats::lookup("clip_region");
        ScopedWallTimer t(timer);
        makeReadClips(window.start, window.end, uint8_t(min_base_qual), reads, windowClips_, trim_flags | 4);
    }
    SiteEventMap given;
    collectGivenAlleles(region, window, given);

    const int flags = debugFlags(window.start, window.end);
    // Stays locked until the region is done when debug lines are wanted, which keeps other
    // threads' listings from mixing in.
    std::unique_lock<std::mutex> debugLock;
    if (flags > 0) {
        debugLock = std::unique_lock<std::mutex>(dbgLoci.lock);
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", region.contig, region.start + 1, region.end, region.contig,
                window.start + 1, window.end);
    }
    if (flags & 4) {
        fputs("c org reads for active region\n", stderr);
        dumpReads(stderr, reads, normalIndex);
    }
    const int depth = depthTracker.minWindowDepth(region.start, region.end);
    depthTracker.trim(region.end);

    if (!regionRefHap_) regionRefHap_.reset(new Haplotype);
    Haplotype& ref = *regionRefHap_;
    // Points into regionRef_, which must stay unchanged until the region has been called.
    ref.bases = regionRef_.data();
    ref.len = regionRef_.size();
    ref.loc = GenomeLoc(sh.contig, int32_t(readWindow.start), int32_t(readWindow.end));
    ref.isRef = true;
    ref.cigar.clear();
    if (!regionRef_.empty()) ref.cigar.add(uint32_t(regionRef_.size()), CIGAR_M);
    AssemblyResultSet set;
    {
        static TimerStats* timer = TimerStats::lookup("assemble_region");
        ScopedTimer t(timer);
        const double t0 = stage->regionCosts ? wall_seconds() : 0;
        assembleRegion(readWindow, ref, windowClips_, set, depth, given);
        if (stage->regionCosts) costAssembly_ += wall_seconds() - t0;
    }
    if (flags & 0x20) {
        fputs("c reads before trim\n", stderr);
        dumpReads(stderr, reads, normalIndex);
    }
    Interval trimmed, padded;
    std::vector<Haplotype*> raw;
    {
        static TimerStats* timer = TimerStats::lookup("trim_region");
        ScopedTimer t(timer);
        trimRegion(region, set, trimmed, padded, raw);
    }
    std::vector<std::unique_ptr<Haplotype>> owned;
    for (Haplotype* h : raw) owned.emplace_back(h);
    // The reference and at least one other haplotype are needed for a call.
    if (owned.size() < 2) return;
    if (flags > 0) fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.start + 1, trimmed.end);
    std::vector<const Haplotype*> haplotypes;
    for (const auto& h : owned) haplotypes.push_back(h.get());
    static TimerStats* timer = TimerStats::lookup("calc_region");
    ScopedTimer t(timer);
    calcRegion(region, trimmed, padded, ref, haplotypes, reads, given);
}

// Runs the planned assemblers one after the other into the same set. An empty window leaves the
// set empty, and trimRegion then returns no haplotypes.
void TNhaplotyper2::Engine::assembleRegion(const Interval& window, const Haplotype& ref,
                                           const std::vector<ReadClip>& clips, AssemblyResultSet& set, int depth,
                                           const SiteEventMap& given) {
    if (window.end <= window.start) return;
    const int flags = debugFlags(window.start, window.end);
    FILE* dbg = (flags & 4) ? stderr : nullptr;
    if (dbg) {
        fprintf(dbg, "extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        fprintf(dbg, "refHaplotype : ");
        ref.printEvents(dbg, ref, true);
        fputc('\n', dbg);
    }
    const AssemblerChoice plan = planTumorAssemblers(assemble_mode, depth, resample_depth);
    if (dbg)
        regionLog.info("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig, int(window.start),
                    int(window.end), (unsigned long)clips.size(), plan.featureGraph ? 't' : 'f',
                    plan.local ? 't' : 'f');
    if (plan.local) {
        // kmer_sizes must not be empty. The smallest size is the starting k for one assembler and
        // is passed on when the read sequences are listed for either.
        const int k = *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
        std::unique_ptr<AssemblerBase> assembler;
        if (plan.multiKmer) {
            std::unique_ptr<MultiKmerAssembler> a(new MultiKmerAssembler);
            a->minKmerSize = k;
            a->maxHapCnt = 128;
            // A prune factor of 0 means 2 here, while for the other assembler it turns adaptive
            // pruning on.
            a->pruneFactor = prune_factor ? prune_factor : 2;
            assembler = std::move(a);
        } else {
            std::unique_ptr<HCLocalAssembler> a(new HCLocalAssembler);
            a->kmerSizes = &kmer_sizes;
            a->pruneFactor = prune_factor;
            a->adaptivePruning = prune_factor == 0;
            a->adaptiveErrorRate = prune_init_err;
            a->adaptiveLogOdds = prune_min_lod;
            a->adaptiveSeedLogOdds = prune_min_seed_lod;
            a->adaptiveLimit = prune_max_variants;
            a->pruneBeforeCycleCheck = true;
            assembler = std::move(a);
        }
        assembler->minBaseQuality = assembly_min_base_qual;
        assembler->debugFlags = flags & 4;
        std::unique_ptr<GRAPH::ReadSequenceList> list(
            assembler->getReadSequenceList(clips, ref, std::vector<const Haplotype*>(), dbg, k));
        assembler->runLocalAssembly(list.get(), ref, set);
        // Comes before the fallback test below, so a given allele that was placed counts as a
        // second haplotype and keeps the fallback from running.
        if (!given.empty()) spliceGivenAlleles(set, given, max_mnp_distance);
        if (dbg)
            regionLog.info("after hc assembler, got %d haplotypes on %s:%d-%d", int(set.getHaplotypeCount()),
                        window.contig, int(window.start), int(window.end));
    }
    // The fallback runs when the set holds no more than one haplotype, that is, when no variant
    // was found.
    if (plan.featureGraph || (plan.featureGraphFallback && set.getHaplotypeCount() <= 1)) {
        static TimerStats* timer = TimerStats::lookup("fg_assemble");
        ScopedTimer t(timer);
        FeatureGraphAssembler(fg, flags & 4).assemble(ref, clips, set);
        if (dbg)
            regionLog.info("after fg assembler, got %d haplotypes on %s:%d-%d", int(set.getHaplotypeCount()),
                        window.contig, int(window.start), int(window.end));
    }
    if (dbg) set.printHaplotypes(dbg, ref);
}

// Cuts the haplotypes down to the part around their events. The new haplotypes belong to the
// caller; without a reference haplotype the function returns with the output list and both
// intervals untouched.
void TNhaplotyper2::Engine::trimRegion(const Interval& region, AssemblyResultSet& set, Interval& trimmed,
                                       Interval& padded, std::vector<Haplotype*>& haplotypes) {
    if (!set.getRefHaplotype() || set.getHaplotypeCount() == 0) return;
    const int flags = debugFlags(region.start, region.end);
    const TNhaplotyper2::TrimSettings& ts = stage->trimSettings;
    Trimmer trimmer;
    trimmer.indelPadding = ts.indelMargin;
    trimmer.snpPadding = ts.snpMargin;
    trimmer.strPadding = ts.repeatMargin;
    trimmer.maxRegionExtension = ts.maxExtension;
    trimmer.activeRegionUnpadded = ts.first;
    trimmer.extendOverIndels = ts.second;
    trimmer.padByDeletions = ts.third;
    std::vector<Haplotype*> all;
    for (const auto& h : set.getHaplotypeList()) all.push_back(h.get());
    GenomeLoc active(region.contig, int32_t(region.start), int32_t(region.end)), extended = active;
    try {
        trimmer.trimByEvents(active, *set.getRefHaplotype(), all, std::vector<Event>(), active, extended, haplotypes,
                             (flags & 0x20) ? stderr : nullptr);
    } catch (...) {
        // The caller has not taken ownership yet when trimming throws, so what was made so far is
        // freed here.
        for (Haplotype* h : haplotypes) delete h;
        haplotypes.clear();
        throw;
    }
    // active comes back as the span to call and extended as the wider span scoreRegion clips the
    // reads to.
    trimmed = Interval(region.contig, Locus(active.start), Locus(active.stop));
    padded = Interval(region.contig, Locus(extended.start), Locus(extended.stop));
}

// Fills matrix with one row per clip and one column per haplotype, cell k * nH + h. A clip that is
// filtered out has NaN in its row, and the later steps look at the first cell to skip it.
void TNhaplotyper2::Engine::pairhmm(const Interval& hapRegion, const Interval& padded,
                                    const std::vector<Allele>& haplotypeAlleles, const std::vector<ReadClip>& clips,
                                    int debug, std::vector<uint32_t>& clipStatus, std::vector<double>& matrix) {
    (void)padded;
    const size_t nR = clips.size(), nH = haplotypeAlleles.size();
    clipStatus.assign(nR, 0);
    matrix.assign(nR * nH, 0.0);
    // Has to run before the likelihoods are computed, because the NaN marks it leaves say which
    // rows to pass over.
    filterShortClips(haplotypeAlleles, clips, clipStatus, matrix.data());
    int debugCell = 0;
    if (debug & 8) {
        fputs("c reads after filtering:\n", stderr);
        std::vector<uint8_t> buf;
        int printed = 0;
        for (size_t k = 0; k < nR; ++k) {
            if (std::isnan(matrix[k * nH])) continue;
            const ReadClip& c = clips[k];
            int s, e;
            c.getPaddedRange(s, e);
            buf.resize(size_t(e - s));
            // The quality buffer begins at the padded start s, so the clip's first quality is soff
            // - s further on.
            dumpReadClipLine(stderr, printed++, *c.read, normalIndex, c.sloc, c.soff, c.eoff,
                             c.getQuals(buf.data()) + (c.soff - s));
        }
        fprintf(stderr, "+%s:%u-%u R%dxH%zu\n", hapRegion.contig, hapRegion.start + 1, hapRegion.end, printed, nH);
        debugCell = -1;
    }
    computeLikelihoodMatrix(context->pool, hmm, clips, haplotypeAlleles, matrix.data(),
                            phmm_chunk_size, debugCell, (debug & 8) ? &hapRegion : nullptr);
}

// Aligns each scored clip to its chosen haplotype, carries that alignment over to the reference
// and replaces clip.read with a new RealignedRead. Clips that were filtered or could not be
// aligned keep their read, which is how releaseRealigned tells them apart.
void TNhaplotyper2::Engine::realign(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                                    const std::vector<Allele>& haplotypeAlleles, const std::vector<double>& matrix,
                                    int debug, std::vector<const Haplotype*>& outHaplotypes,
                                    std::vector<ReadClip>& clips) {
    static const SMITHWATERMAN::Parameters kScores(10, -15, -30, -5);
    outHaplotypes = haplotypes;
    const size_t nH = haplotypeAlleles.size();
    if (nH == 0) return;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::OVERHANG_CLIP);
    Cigar swCigar, cigar1, cigar2;
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&swCigar);
    for (size_t k = 0; k < clips.size(); ++k) {
        const double* row = matrix.data() + k * nH;
        if (std::isnan(row[0])) continue;
        ReadClip& clip = clips[k];
        const size_t chosen = chooseRealignHaplotype(row, haplotypes);
        const Haplotype& hap = *haplotypes[chosen];
        const int len = clip.eoff - clip.soff;
        const char* bases = clip.read->getBases() + clip.soff;
        result.reset();
        swCigar.clear();
        // Set to a negative value beforehand so that an alignment that finds nothing is recognised
        // below.
        result.offset = -1;
        aligner.align(result, hap.bases, int(hap.len), bases, len, kScores);
        if (result.offset < 0) continue;
        cigar1.clear();
        // Joins read to haplotype with haplotype to reference, giving the read's CIGAR against the
        // reference and its start there.
        int start = composeCigars(swCigar, hap.cigar, cigar1, result.offset) + hap.loc.start;
        int indels = 0;
        for (uint32_t op : cigar1) indels += cigarCode(op) == CIGAR_I || cigarCode(op) == CIGAR_D;
        cigar2.clear();
        // An indel in a repeat can be placed in several ways; shifting it left gives reads the
        // same position. This is done just for alignments with exactly one indel.
        if (indels == 1)
            CigarUtils::leftAlignCigarSequentially(cigar1, ref.bases, size_t(ref.len), bases, size_t(len),
                                                   start - ref.loc.start, 0, cigar2, false);
        else
            cigar2 = cigar1;
        // Checks in debug mode that no step gained or lost read bases.
        if (debug & 0x10) {
            if (swCigar.getQueryLength() != len)
                asmAssertFail("swCigar.getReadLength() == len", __FILE__, __LINE__, __PRETTY_FUNCTION__);
            if (cigar1.getQueryLength() != len)
                asmAssertFail("cigar1.getReadLength() == len", __FILE__, __LINE__, __PRETTY_FUNCTION__);
            if (cigar2.getQueryLength() != len)
                asmAssertFail("cigar2.getReadLength() == len", __FILE__, __LINE__, __PRETTY_FUNCTION__);
        }
        // A leading deletion moves the start; the clipped-off read ends
        // become hard clips so that the record spans its read.
        Cigar out;
        size_t first = 0;
        if (!cigar2.empty() && cigarCode(cigar2[0]) == CIGAR_D) {
            start += int(cigarLen(cigar2[0]));
            first = 1;
        }
        // A read of 100 bases clipped to 5-95 and aligned as 90M comes out as 5H90M5H. At the
        // right end emit drops a clip of length 0.
        if (clip.soff > 0) out.push_back(cigarOp(uint32_t(clip.soff), CIGAR_H));
        for (size_t i = first; i < cigar2.size(); ++i) emit(out, cigarLen(cigar2[i]), cigarCode(cigar2[i]));
        emit(out, uint32_t(clip.read->len - clip.eoff), CIGAR_H);
        clip.read = new RealignedRead(clip, start, out.data(), out.size(), int32_t(chosen), false);
    }
}

TNhaplotyper2::Engine::RegionScore::~RegionScore() { releaseRealigned(); }

// Deletes the reads realign made, recognised by a pointer that differs from the one in clips.
// clips must therefore still be the list realigned was copied from. Clearing the list makes a
// second call harmless.
void TNhaplotyper2::Engine::RegionScore::releaseRealigned() {
    for (size_t k = 0; k < realigned.size(); ++k)
        if (realigned[k].read != clips[k].read) delete realigned[k].read;
    realigned.clear();
}

// Scores and calls in one go for processRegion, using the engine's own score_, whose buffers are
// reused from region to region.
void TNhaplotyper2::Engine::calcRegion(const Interval& region, const Interval& hapRegion, const Interval& padded,
                                       const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                                       std::list<Read*>& reads, const SiteEventMap& given) {
    // Realigned reads are ours until the region is done, whatever happens.
    struct Release {
        RegionScore& s;
        ~Release() { s.releaseRealigned(); }
    } release{score_};
    const int debug = debugFlags(hapRegion.start, hapRegion.end);
    scoreRegion(hapRegion, padded, ref, haplotypes, reads, debug, score_);
    costPairHmm_ += score_.costPairHmm;
    costRealign_ += score_.costRealign;
    callScored(region, hapRegion, ref, haplotypes, reads, given, debug, score_);
}

// Fills s step by step: events, clips, likelihoods, realigned reads and last the flag for
// explained clips. Each step uses the one before. It works on s alone for its results, so tasks on
// different threads can each score into their own.
void TNhaplotyper2::Engine::scoreRegion(const Interval& hapRegion, const Interval& padded, const Haplotype& ref,
                                        const std::vector<const Haplotype*>& haplotypes, std::list<Read*>& reads,
                                        int debug, RegionScore& s) {
    // Must come before the clips are rebuilt, since it compares the old realigned reads with them.
    s.releaseRealigned();
    s.events.clear();
    s.haplotypeAlleles.clear();
    s.costPairHmm = s.costRealign = 0;
    {
        static TimerStats* timer = TimerStats::lookup("build_variants");
        ScopedTimer t(timer);
        listHaplotypeEvents(ref, haplotypes, max_mnp_distance, s.events, s.haplotypeAlleles);
    }
    {
        static TimerStats* timer = TimerStats::lookup("clip_region");
        ScopedWallTimer t(timer);
        // The clips are made anew for the padded span around the trimmed haplotypes; those from
        // assembly covered the whole window.
        makeReadClips(padded.start, padded.end, uint8_t(min_base_qual), reads, s.clips, trim_flags | 4);
        linkOverlappingMateClips(s.clips, reads, s.mateClips, 20, 255, 20);
    }
    const size_t nR = s.clips.size(), nH = haplotypes.size();
    if (debug & 8) {
        fputs("c reads before phmm\n", stderr);
        std::vector<uint8_t> buf;
        int printed = 0;
        for (const ReadClip& c : s.clips) {
            if (c.eoff - c.soff <= 9) continue;
            int b, e;
            c.getPaddedRange(b, e);
            buf.resize(size_t(e - b));
            const uint8_t* q = c.mate ? c.getQuals(buf.data()) + (c.soff - b) : c.read->getQuals() + c.soff;
            dumpReadClipLine(stderr, printed++, *c.read, normalIndex, c.sloc, c.soff, c.eoff, q);
        }
        printHaplotypes(stderr, haplotypes);
    }
    const double t0 = stage->regionCosts ? wall_seconds() : 0;
    pairhmm(hapRegion, padded, s.haplotypeAlleles, s.clips, debug, s.clipStatus, s.matrix);
    if (stage->regionCosts) s.costPairHmm = wall_seconds() - t0;

    // A copy, so that clips keeps the fetched reads while realign swaps in its own here.
    s.realigned = s.clips;
    {
        static TimerStats* timer = TimerStats::lookup("realign");
        ScopedTimer t(timer);
        const double r0 = stage->regionCosts ? wall_seconds() : 0;
        realign(ref, haplotypes, s.haplotypeAlleles, s.matrix, debug, s.outHaplotypes, s.realigned);
        if (stage->regionCosts) s.costRealign = wall_seconds() - r0;
    }
    for (size_t k = 0; k < nR; ++k) {
        const double* row = &s.matrix[k * nH];
        if (std::isnan(row[0])) continue;
        // A clip of 100 bases with at least 2 errors allowed has the limit -8: a best score of
        // -6.5 explains it, -9 does not.
        const double t = explainedThreshold(s.clips[k].eoff - s.clips[k].soff, max_error_per_read);
        for (size_t h = 0; h < nH; ++h)
            if (row[h] >= t) {
                // Set with an OR so that the bits left by the filter remain. One haplotype at or
                // above the limit is enough.
                s.clipStatus[k] |= CLIP_EXPLAINED;
                break;
            }
    }
}

// Writes the scored region to the haplotype BAM if one is wanted, then makes the calls. Both
// routes end here, and regions have to arrive in genome order.
void TNhaplotyper2::Engine::callScored(const Interval& region, const Interval& hapRegion, const Haplotype& ref,
                                       const std::vector<const Haplotype*>& haplotypes, std::list<Read*>& reads,
                                       const SiteEventMap& given, int debug, RegionScore& s) {
    const size_t nR = s.clips.size(), nH = haplotypes.size();
    if (hapBam && nR > 0) {
        // The temporary BAM is created with the first region that has clips, so a shard without
        // one leaves no file.
        if (tempBamPath.empty()) {
            tempBamPath = tempfile(bamOutput, 0);
            hapBam->open(tempBamPath.c_str());
        }
        // The position is the start of this region's read window, held at 0 near the contig's
        // start where the subtraction would wrap.
        hapBam->flush(int(region.start > Locus(kWindowPad) ? region.start - kWindowPad : 0));
        hapBam->addRegion(hapRegion, s.outHaplotypes, s.clips, s.realigned, s.matrix.data(), false);
    }
    if (debug & 0x10) {
        // scoreRegion has printed the haplotypes already when bit 8 is set.
        if (!(debug & 8)) printHaplotypes(stderr, haplotypes);
        std::string cigar;
        // The first pass lists tumor reads, the second the remaining ones.
        for (int pass = 0; pass < 2; ++pass)
            for (size_t k = 0; k < nR; ++k) {
                if (!(s.clipStatus[k] & CLIP_EXPLAINED)) continue;
                const ReadClip& c = s.realigned[k];
                const bool tumor = c.read->sampleIndex() == tumorIndex;
                if (tumor != (pass == 0)) continue;
                c.read->getCigarString(cigar);
                fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", int(k), c.read->name, c.sloc + 1, c.eoff - c.soff,
                        cigar.c_str(), c.read->sampleIndex() == normalIndex ? 'N' : 'T');
                // The scores are base-10 logarithms; the factor is the natural logarithm of 10, so
                // -2 is printed as -4.61.
                for (size_t h = 0; h < nH; ++h) fprintf(stderr, "\t%.2f", s.matrix[k * nH + h] * 2.302585092994046);
                fputc('\n', stderr);
            }
    }
    static TimerStats* timer = TimerStats::lookup("call_region");
    ScopedTimer t(timer);
    int counter = 0;
    // The trimmed span is passed, not the region: positions outside it are not covered by the
    // trimmed haplotypes.
    call_region(hapRegion, ref, reads, s.realigned, s.haplotypeAlleles, debug, s.matrix, s.events, given,
                s.clipStatus, counter);
}
