#ifndef READDATA_INTERVAL_H
#define READDATA_INTERVAL_H

#include <map>
#include <string>
#include <vector>

#include "readdata/Contig.h"

// A reference interval, 0-based and half-open. A null contig is the
// interval of the reads without coordinates ("NO_COOR").
struct Interval {
    // End of a region given as a bare contig name; callers clip it.
    static const Locus kContigEnd = 0xffffffffu;

    const char* contig;
    Locus start;
    Locus end;

    Interval() : contig(nullptr), start(0), end(0) {}
    Interval(const char* c, Locus s, Locus e) : contig(c), start(s), end(e) {}

    // Parses "contig", "contig:pos", "contig:beg-end" (1-based, inclusive) or
    // "contig:beg+len" in place: the last colon becomes a NUL and contig
    // points into text. False on bad numbers or an empty range.
    bool parse(char* text);

    // "contig:start+1-end", or "NO_COOR".
    static std::string toString(const Interval& iv);
    std::string toString() const { return toString(*this); }
};

// Adds comma-separated region strings (and "NO_COOR") to the per-contig
// vectors; the contig pointers point at the map's keys. Prints
// "Failed to parse interval string %s" and returns false on a bad string.
bool parseIntervalStrings(char* text, std::map<std::string, std::vector<Interval>>& out);

// Drops contigs without intervals and empty intervals, sorts each contig's
// intervals and folds those that overlap or touch.
void mergeIntervals(std::map<std::string, std::vector<Interval>>& intervals);

#endif
