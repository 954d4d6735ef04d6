#ifndef ALGO_ASSEMBLER_GRAPHDUMP_H
#define ALGO_ASSEMBLER_GRAPHDUMP_H

#include <cstdio>
#include <string>

#include "algo/assembler/SeqBaseGraph.h"

// The debugging dumps of an assembler's graph steps in DOT: the switches an
// assembler carries, the dump itself and the dump file names.
struct GraphDumpSettings {
    bool dumpGraphs = false;  // write each step's graph into a file
    int debugFlags = 0;       // bit value 4: the same dumps on standard error
    int pruneFactor = 2;      // edges below it drawn dotted

    // Whether a caller should build a dump name and call dumpGraph at all.
    bool active() const { return dumpGraphs || (debugFlags & 4) != 0; }
};

// With dumpGraphs, writes the graph (header included) into the named file,
// replacing it; a file that cannot be opened or written is skipped silently
// and a partly written one removed. Then, with debug bit 4, writes "C ",
// the name and the same text to standard error in one piece.
void dumpGraph(const GraphDumpSettings& settings, const GRAPH::SeqKmerGraph& graph, const char* fileName);
void dumpGraph(const GraphDumpSettings& settings, const GRAPH::SeqStringGraph& graph, const char* fileName);

// Text from the input (a region's contig name) made safe as the start of a
// file name in the working directory: every '/' and the leading dots become
// '_'; other text is kept as it is.
std::string safeDumpText(const std::string& text);

// A dump name from a step's format whose first conversion (%s) takes the
// region text, made safe, and whose others take args; cut at 1023 bytes.
template <class... Args>
std::string dumpFileName(const char* format, const std::string& regionText, Args... args)
{
    char buf[1024];
    snprintf(buf, sizeof buf, format, safeDumpText(regionText).c_str(), args...);
    return buf;
}

#endif
