#ifndef READDATA_SEEKHINTS_H
#define READDATA_SEEKHINTS_H

// Where readers of a process found the first record of a region, shared
// between them. A worker that walks every eighth small interval of a file
// otherwise reads through (or seeks back over) the seven intervals between,
// since the index places a seek only to within 16 kb. A hint holds for a
// file, a contig and a start b: every record on the contig that reaches b
// or beyond lies at or after the hint's virtual offset (the first record of
// a region read whole from the index overlaps it, and any record before it
// that reached b would overlap the region too and have come first).

#include <cstdint>
#include <mutex>
#include <map>
#include <utility>
#include <vector>

class SeekHints {
public:
    // The process's hints, null unless enabled (then for the whole run).
    static SeekHints* shared();
    // Makes them; call at start-up, before readers start.
    static void enable();
    // Drops them; only while no reader runs (a process that turns them off
    // again, such as a test binary running many walks).
    static void disable();

    // Every record of file on tid that ends past b starts at or after voffset.
    void note(uint64_t file, int tid, uint32_t b, uint64_t voffset);
    // The largest offset known to hold for a region starting at b; 0 if none.
    uint64_t lookup(uint64_t file, int tid, uint32_t b);

private:
    enum { SHIFT = 10, LOOK_BACK = 16 };
    std::mutex lock_;
    // By file and contig: per 1 kb window, an offset that holds from the
    // window's start on.
    std::map<std::pair<uint64_t, int>, std::vector<uint64_t>> windows_;
};

#endif
