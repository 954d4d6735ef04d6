#ifndef ALGO_VCALL_DEBUGLOCI_H
#define ALGO_VCALL_DEBUGLOCI_H

// The regions and level of the environment variable dbgloc, shared by the
// assembly callers: "region[,region...][#level]", each region a region text
// or "*". Read once during set-up, only read by the engines afterwards.

#include <memory>
#include <mutex>
#include <vector>

#include "readdata/Interval.h"

struct DebugLoci {
    std::vector<Interval> loci;
    std::vector<std::unique_ptr<char[]>> texts;  // the parsed strings loci point into
    int level = 0;
    // Held while a region writes its debug output, so that regions of
    // different workers do not interleave.
    std::mutex lock;

    // Reads dbgloc; true when it is set. Items that do not parse are skipped.
    bool load();
    // The first locus on contig (or "*") overlapping [b, e), or null.
    const Interval* match(const char* contig, Locus b, Locus e) const;
    // The debug flags of [b, e): the level when no region is listed or one
    // matches, else 0.
    int levelFor(const char* contig, Locus b, Locus e) const {
        return loci.empty() || match(contig, b, e) ? level : 0;
    }
};

// The one program-wide instance.
DebugLoci& callerDebugLoci();

#endif
