#ifndef READDATA_INTERVALLIST_H
#define READDATA_INTERVALLIST_H

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/Interval.h"

// A list of targets per contig, read from BED files, Picard interval lists,
// VCF files or region strings. Contigs keep the order of first appearance;
// targets keep the file order until merge().
class IntervalList {
public:
    struct Target {
        const char* contig;
        Locus start;
        Locus end;
        char strand;
        std::string name;
    };
    enum Kind { NONE, BED, PICARD, VCF, REGIONS };
    // One line of a loaded file, NUL-terminated in the file's buffer.
    struct Line {
        char* text;
        size_t size;
    };

    IntervalList();
    ~IntervalList();
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;

    // Appends the targets of a file, its kind told by the content; ".gz"
    // files are read through zlib. Never throws: prints why and returns false.
    bool load(const char* path);
    // BED files of several pieces of pieceBytes are read by a thread a piece.
    static constexpr size_t kPieceBytes = (size_t)1 << 17;
    bool load(const char* path, size_t pieceBytes);
    // Appends comma-separated region strings.
    bool add(const char* text);
    // Widens every non-empty target by n on both sides (narrows for n < 0);
    // positions stay within [0, 2^32).
    void pad(int n);
    // Sorts each contig's targets, drops empty ones and folds those that
    // overlap or touch, joining their names with "|".
    void merge();
    // Cuts targets of at least 2 * size bases into pieces of about size.
    void split(uint32_t size);
    // Moves the shared edge of overlapping neighbours to their midpoint.
    void splitOverlaps();
    // -1 when a contig's length in the list differs from the table's, 1 when
    // every contig with targets is in the table, else 0.
    int checkContigs(const std::vector<Contig>& contigs) const;
    // "unknown contig NAME in WHERE" for the first contig with targets that
    // the table lacks (WHERE: the region string, or the file and line that
    // named it first); empty when there is none.
    std::string unknownContig(const std::vector<Contig>& contigs) const;
    // Per contig, the targets in list order; contig pointers point at the
    // map's keys.
    void getIntervals(std::map<std::string, std::vector<Interval>>& out) const;
    // Named targets, only for lists read from BED or Picard files.
    bool getTargets(std::map<std::string, std::vector<Target>>& out) const;
    // As getTargets, but moves them out: the list is left without targets.
    bool takeTargets(std::map<std::string, std::vector<Target>>& out);

    Kind kind() const { return kind_; }
    size_t size() const;
    bool empty() const { return size() == 0; }

private:
    struct ContigTargets {
        std::string name;
        uint32_t length = 0;  // known from the file's header, 0 = unknown
        std::string origin;   // where a target named it first
        std::vector<Target> targets;
    };
    ContigTargets& contig(const std::string& name);
    bool loadText(const char* path, std::string& text);

    std::vector<std::unique_ptr<ContigTargets>> contigs_;
    std::unordered_map<std::string, size_t> byName_;
    Kind kind_;
};

#endif
