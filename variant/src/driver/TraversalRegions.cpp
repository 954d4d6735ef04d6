/*
 * Works out which stretches of the contigs a run walks: the requested intervals are clipped to the
 * contig table, then cut down to the shard regions if there are some. Both steps keep contig-table
 * order. Each region points back into the interval vector, which is therefore filled completely
 * before the first region is made. Shard regions are merged and checked for gaps before they are
 * used, while contig names the table lacks are only reported on standard error.
 */
#include "driver/TraversalRegions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IntervalList.h"

static const char* const kDiscontinuity = "Discontinuity between shard %s and %s\n";
static const char* const kUnknownContig = "Unknown contig %s, ignored\n";
ERROR_FORMATS(kUnknownContig);
// The message is the driver's own text, without the generic prefix.
static const bool discontinuityRegistered = (register_error_format(kDiscontinuity, kDiscontinuity), true);

static bool isNoCoorName(const char* name) { return strcmp(name, "NO_COOR") == 0; }

static void buildIntervals(const std::vector<Contig>& contigs, const IntervalList* list,
                           std::vector<Interval>& intervals) {
    intervals.clear();
    if (!list) {
        for (const Contig& c : contigs) intervals.push_back(Interval(c.name, 0, c.length));
        return;
    }
    std::map<std::string, std::vector<Interval>> exported;
    list->getIntervals(exported);
    for (const Contig& c : contigs) {
        auto it = exported.find(c.name);
        if (it == exported.end()) continue;
        for (const Interval& iv : it->second) {
            // NO_COOR has length 0, so the clipping below would drop it. It is kept as the empty
            // interval 0-0, whatever range the list gave.
            if (isNoCoorName(c.name)) {
                intervals.push_back(Interval(c.name, 0, 0));
                continue;
            }
            // On a contig of 1000 bases, 900-1200 becomes 900-1000.
            Locus end = std::min(iv.end, c.length);
            // A target wholly past the contig's end has nothing to walk.
            if (iv.start >= end) continue;
            intervals.push_back(Interval(c.name, iv.start, end));
        }
        // Names found in the table are taken out, so those left after the loop are the unknown
        // ones.
        exported.erase(it);
    }
    for (const auto& e : exported) fprintf(stderr, kUnknownContig, e.first.c_str());
}

// Walks the table rather than the map, because neighbouring contigs are defined by table order;
// names outside the table are passed over here.
static void checkContinuity(const std::vector<Contig>& contigs,
                            const std::map<std::string, std::vector<Interval>>& merged) {
    int previous = -1;
    for (int i = 0; i < (int)contigs.size(); i++) {
        auto it = merged.find(contigs[i].name);
        if (it == merged.end()) continue;
        const std::vector<Interval>& v = it->second;
        if (v.size() > 1)
            throw InvalidArgument(format_error(kDiscontinuity, v[0].toString().c_str(), v[1].toString().c_str()));
        if (previous >= 0) {
            const Interval& before = merged.find(contigs[previous].name)->second[0];
            // Crossing to another contig is unbroken only between table neighbours, with the
            // earlier region reaching its contig's end and the later one starting at 0. If chr1
            // has 1000 bases and chr2 follows it, chr1:500-1000 with chr2:0-300 passes, but
            // chr1:500-900 with chr2:0-300 throws.
            if (previous != i - 1 || before.end < contigs[previous].length || v[0].start != 0)
                throw InvalidArgument(
                    format_error(kDiscontinuity, before.toString().c_str(), v[0].toString().c_str()));
        }
        previous = i;
    }
}

uint64_t buildRegionList(const std::vector<Contig>& contigs, const IntervalList* list,
                         const std::map<std::string, std::vector<Interval>>& shards,
                         std::vector<Interval>& intervals, std::vector<Shard>& regions) {
    buildIntervals(contigs, list, intervals);
    regions.clear();
    uint64_t bases = 0;
    auto region = [&](size_t i, Locus start, Locus end) {
        Shard s;
        s.contig = intervals[i].contig;
        s.start = start;
        s.end = end;
        s.index = (int32_t)i;
        s.serial = 0;
        s.interval = &intervals[i];
        regions.push_back(s);
        if (!isNoCoorName(s.contig)) bases += end - start;
    };
    if (shards.empty()) {
        for (size_t i = 0; i < intervals.size(); i++) region(i, intervals[i].start, intervals[i].end);
        return bases;
    }

    // A copy, since merging works in place and the caller's shards are const.
    std::map<std::string, std::vector<Interval>> merged(shards);
    mergeIntervals(merged);
    checkContinuity(contigs, merged);
    for (const auto& e : merged) {
        bool known = false;
        for (const Contig& c : contigs) known = known || e.first == c.name;
        if (!known) fprintf(stderr, kUnknownContig, e.first.c_str());
    }

    const char* contig = nullptr;
    const std::vector<Interval>* cuts = nullptr;
    size_t cursor = 0;
    for (size_t i = 0; i < intervals.size(); i++) {
        const Interval& iv = intervals[i];
        // Comparing pointers is enough: all intervals of a contig carry the same name pointer from
        // the table.
        if (iv.contig != contig) {
            contig = iv.contig;
            auto it = merged.find(contig);
            cuts = it == merged.end() ? nullptr : &it->second;
            cursor = 0;
        }
        if (!cuts) continue;
        // The empty NO_COOR interval could never pass the overlap test below (0 < 0 is false), so
        // it gets its region here.
        if (isNoCoorName(iv.contig)) {
            if (cursor < cuts->size()) {
                const Interval& c = (*cuts)[cursor];
                region(i, std::max(iv.start, c.start), std::min(iv.end, c.end));
            }
            continue;
        }
        while (cursor < cuts->size() && (*cuts)[cursor].end <= iv.start) cursor++;
        // A cut that runs past the interval keeps the cursor, as the next interval may need it
        // too. Cut 100-500 over intervals 50-200 and 300-600 gives 100-200, stops because 500 >
        // 200, then gives 300-500.
        while (cursor < cuts->size() && (*cuts)[cursor].start < iv.end) {
            const Interval& c = (*cuts)[cursor];
            region(i, std::max(iv.start, c.start), std::min(iv.end, c.end));
            if (c.end > iv.end) break;
            cursor++;
        }
    }
    return bases;
}
