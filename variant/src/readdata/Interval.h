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
    // points into text. Numbers may group thousands with commas ("1,000").
    // False on bad numbers or an empty range, with what is wrong in *why.
    bool parse(char* text, const char** why = nullptr);

    // "contig:start+1-end", or "NO_COOR".
    static std::string toString(const Interval& iv);
    std::string toString() const { return toString(*this); }
};

// Region strings separated by commas; a comma between a position's digits
// that is followed by exactly three digits groups thousands and stays.
std::vector<std::string> splitRegionList(const std::string& text);

// Prints "Invalid interval '%s': <why>" and "Failed to parse interval string
// %s" for a region string that does not parse.
void reportBadInterval(const std::string& text, const char* why);

// Adds comma-separated region strings (and "NO_COOR") to the per-contig
// vectors; the contig pointers point at the map's keys. Prints
// "Failed to parse interval string %s" and returns false on a bad string.
bool parseIntervalStrings(char* text, std::map<std::string, std::vector<Interval>>& out);

// Drops contigs without intervals and empty intervals, sorts each contig's
// intervals and folds those that overlap or touch.
void mergeIntervals(std::map<std::string, std::vector<Interval>>& intervals);

#endif
