/*
 * Finds the places in a range where realignment may pay off and joins them into events.
 * createTargets keeps one LocusState per position: known sites, then reads, set its flags and the
 * farthest position they reach, and a final sweep turns flagged loci into events or merges them
 * into the previous one. alleleType and alleleSetType classify the known alleles for the first
 * step. Ranges are 0-based and half-open. intervalIndex and events carry over between calls, so
 * ranges must come in ascending order.
 */
#include "algo/rewrite/RealignTargets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "algo/rewrite/RealignDebug.h"
#include "readdata/Allele.h"
#include "readdata/Interval.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

namespace realign {

Event::Event(const Loc& l, int32_t farest, int32_t t, bool k)
    : loc(l), farestPos(farest), eventStart(-1), eventStop(-1), type(t), known(k) {
    if (type & kEventIndel) {
        eventStart = loc.start;
        eventStop = loc.stop;
    }
    if (type & kEventPoint) points.push_back(loc.start);
}

// Expects e to start no earlier than this event: the stop and farestPos of an indel replace the
// current ones without being compared with them.
void Event::merge(const Event& e) {
    known = known || e.known;
    if (e.type & kEventIndel) {
        if (eventStart == -1) eventStart = e.eventStart;
        eventStop = e.eventStop;
        farestPos = e.farestPos;
    }
    if ((e.type & kEventPoint) && !e.points.empty()) {
        const int32_t p = e.points.front();
        // Point events close together form a span worth cleaning.
        if (!points.empty() && p - points.back() <= 9) {
            // Points at 100 and 107 are 7 apart and give the span 100 to 107. A further point at
            // 120 would only join the list, leaving span and farestPos alone.
            farestPos = e.farestPos;
            eventStop = std::max(eventStop, p);
            eventStart = eventStart == -1 ? points.back() : std::min(eventStart, points.back());
        }
        points.push_back(p);
    }
}

// alt need not end at n, since alleleSetType passes pieces of a comma list. The symbolic forms
// have to be tested before the lengths are compared, or an allele such as <DEL> would count as an
// indel merely for having 5 characters.
int alleleType(int refLength, const char* alt, int n) {
    if (n == 1 && (unsigned char)alt[0] < 32) return kAlleleSymbolic;
    if (n >= 2 && alt[0] == '<' && alt[n - 1] == '>' && *encodeSymbolicAllele(alt, n)) return kAlleleSymbolic;
    if (n > 0 && (alt[0] == '.' || alt[n - 1] == '.')) return kAlleleSymbolic;
    if (memchr(alt, '[', n) || memchr(alt, ']', n)) return kAlleleSymbolic;
    if (n != refLength) return kAlleleIndel;
    return n == 1 ? kAlleleSnp : kAlleleMnp;
}

// Here 0 means not set yet. Once alleles disagree the set stays mixed: with refLength 1, T,TA is a
// SNP and then an indel, which gives kAlleleMixed.
int alleleSetType(int refLength, const char* alts) {
    int type = 0;
    for (const char* p = alts;;) {
        const char* comma = strchr(p, ',');
        const int n = comma ? (int)(comma - p) : (int)strlen(p);
        const int t = alleleType(refLength, p, n);
        if (type == 0)
            type = t;
        else if (type != t)
            type = kAlleleMixed;
        if (!comma) break;
        p = comma + 1;
    }
    return type;
}

void TargetCreator::createTargets(const Inputs& in, Locus from, Locus to, size_t& intervalIndex,
                                  std::vector<Event>& events) {
    if (to <= from) return;
    const std::vector<Interval>* iv = in.intervals;
    if (in.hasIntervalList) {
        // A list without intervals selects nothing, while having no list at all selects the whole
        // range.
        if (!iv) return;
        while (intervalIndex < iv->size() && (*iv)[intervalIndex].end <= from) ++intervalIndex;
        if (intervalIndex >= iv->size() || (*iv)[intervalIndex].start >= to) return;
    }
    const bool debugLoci = debugMask & kDebugLoci;
    // Limits only the debug output; events are made for all of from..to.
    auto inShard = [&](int64_t c) { return c >= in.shardStart && c < in.shardEnd; };
    loci_.assign(to - from, LocusState());
    auto at = [&](int64_t c) -> LocusState* { return c >= from && c < to ? &loci_[c - from] : nullptr; };

    // Known sites.
    std::vector<const VCFCache::Event*> sites;
    // Known sites go first because they assign farestPos while reads only raise it; the other way
    // round, a site could cut back what a read had reached.
    if (in.known) {
        for (VCFCache* k : *in.known) k->fetch(from, to, sites);
    }
    for (const VCFCache::Event* ev : sites) {
        const int64_t d = ev->pos;
        if (!((int64_t)from < ev->end && d < (int64_t)to)) continue;
        const int r = ev->refLength();
        const char* alt = ev->alt();
        const int altLen = (int)strlen(alt);
        if (r == 1 && altLen == 1) {
            // A known SNP sets farestPos only where an indel is already flagged. Elsewhere it must
            // come from reads over the locus, as the sweep skips a farestPos of -1.
            if (LocusState* s = at(d)) {
                s->flags |= kLocusPoint;
                if (s->flags & kLocusIndel) s->farestPos = (int32_t)d + 1;
                if (debugLoci && inShard(d)) fprintf(stderr, "locus:%d set point event by event %s\n", (int)d + 1, ev->id());
            }
            continue;
        }
        const int type = alleleSetType(r, alt);
        if (type == kAlleleSymbolic) continue;
        if (type == kAlleleIndel && r == 1 && !strchr(alt, ',') && d >= (int64_t)from) {
            if (LocusState* s = at(d)) {
                s->flags |= kLocusIndel | kLocusInsertion | kLocusKnown;
                s->farestPos = (int32_t)d + 1;
                if (debugLoci && inShard(d))
                    fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", (int)d + 1, ev->id(), s->farestPos);
            }
            continue;
        }
        // The remaining sites are applied to each reference base they cover: an indel at 100 with
        // a 4-base reference allele flags 100 to 103 and sets farestPos to 104. An MNP sets no
        // flag and only updates loci already marked as indels.
        for (int64_t c = d; c < d + r; ++c) {
            LocusState* s = at(c);
            if (!s) continue;
            if (type == kAlleleIndel || type == kAlleleMixed || type == kAlleleSnp) {
                if (type == kAlleleMixed || type == kAlleleSnp) s->flags |= kLocusPoint;
                if (type == kAlleleSnp && (s->flags & kLocusIndel)) s->farestPos = (int32_t)c + 1;
                if (type == kAlleleIndel || type == kAlleleMixed) {
                    s->flags |= kLocusIndel | kLocusKnown;
                    s->farestPos = (int32_t)(d + r);
                    if (debugLoci && inShard(c))
                        fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", (int)c + 1, ev->id(),
                                s->farestPos);
                } else if (debugLoci && inShard(c)) {
                    fprintf(stderr, "locus:%d set point event by event %s\n", (int)c + 1, ev->id());
                }
            } else if (s->flags & kLocusIndel) {
                s->farestPos = (int32_t)(d + r);
                if (debugLoci && inShard(c))
                    fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", (int)c + 1, ev->id(), s->farestPos);
            }
        }
    }

    // Read evidence.
    if (in.reads) {
        in.reads->fetch(from, to, in.readMask, reads_);
        Read::AlignIter it;
        for (const Read* rd : reads_) {
            rd->initAlignIter(it, from, to, Read::SNP | Read::INS | Read::DEL);
            Locus wb = it.wbeg, we = it.wend;
            rd->clipToAdaptor(wb, we);
            it.wbeg = wb;
            it.wend = we;
            const int32_t readEnd = (int32_t)rd->end;
            while (rd->nextAlignIter(it)) {
                // An insertion covers no reference base; it is recorded through nextType of the
                // block before it.
                if (it.type == Read::INS) continue;
                const int64_t i = it.rbeg, j = it.rend;
                if (it.type == Read::DEL) {
                    for (int64_t c = i; c < j; ++c) {
                        LocusState* s = at(c);
                        if (!s) continue;
                        s->flags |= kLocusIndel;
                        s->farestPos = std::max(s->farestPos, readEnd);
                        if (debugLoci && inShard(c))
                            fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", (int)c + 1, rd->name,
                                    s->farestPos);
                    }
                } else {
                    // Aligned bases set no flag and so make no event by themselves, but they
                    // stretch farestPos to the read's end, so an event here reaches as far as the
                    // reads over it.
                    for (int64_t c = std::max<int64_t>(i, from); c < j; ++c) {
                        LocusState* s = at(c);
                        if (!s) continue;
                        s->farestPos = std::max(s->farestPos, readEnd);
                        if (debugLoci && inShard(c))
                            fprintf(stderr, "locus:%d update farestPos by read %s farestPos=%d\n", (int)c + 1, rd->name,
                                    s->farestPos);
                    }
                }
                // An insertion marks the base before it.
                if (it.nextType == Read::INS && j <= (int64_t)to && j > i) {
                    if (LocusState* s = at(j - 1)) {
                        s->flags |= kLocusIndel | kLocusInsertion;
                        s->farestPos = std::max(s->farestPos, readEnd);
                        if (debugLoci && inShard(j - 1))
                            fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", (int)j, rd->name,
                                    s->farestPos);
                    }
                }
            }
        }
        in.reads->giveBack(reads_);
    }

    // Events.
    for (Locus c = from; c < to; ++c) {
        if (in.hasIntervalList) {
            while (intervalIndex < iv->size() && (*iv)[intervalIndex].end <= c) ++intervalIndex;
            if (intervalIndex >= iv->size()) break;
            if (c < (*iv)[intervalIndex].start) {
                // The loop's increment then lands on the interval's start: with c at 300 and a
                // start of 500, c becomes 499 and then 500.
                c = std::min((*iv)[intervalIndex].start, to) - 1;
                continue;
            }
        }
        const LocusState& s = loci_[c - from];
        if (!(s.flags & (kLocusIndel | kLocusPoint)) || s.farestPos == -1) continue;
        const bool indel = s.flags & kLocusIndel, point = s.flags & kLocusPoint;
        // The stop is inclusive, so an insertion spans the bases on both sides of it.
        const Event::Loc loc = {in.contig, (int32_t)c, (int32_t)c + ((s.flags & kLocusInsertion) ? 1 : 0)};
        Event e(loc, s.farestPos, indel ? (point ? 3 : 2) : 1, s.flags & kLocusKnown);
        if ((debugMask & kDebugEvents) && inShard(c)) {
            fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", in.contig, loc.start + 1,
                    loc.stop + 1, indel ? 't' : 'f', point ? 't' : 'f', (s.flags & kLocusInsertion) ? 't' : 'f',
                    s.farestPos);
            fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", e.eventStart < 0 ? -1 : e.eventStart + 1,
                    e.eventStop < 0 ? -1 : e.eventStop + 1, e.farestPos);
        }
        // After an event reaching 180, a locus at 179 is merged and one at 180 opens a new event.
        // The previous event may stem from an earlier call, which lets events run across range
        // borders. Only positions are compared, so events must hold a single contig.
        if (!events.empty() && events.back().farestPos > 0 && loc.start < events.back().farestPos)
            events.back().merge(e);
        else
            events.push_back(std::move(e));
    }
}

} // namespace realign
