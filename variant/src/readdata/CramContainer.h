#ifndef READDATA_CRAMCONTAINER_H
#define READDATA_CRAMCONTAINER_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/CramIndex.h"

class IOHandle;

// One slice of an encoded container: its header block (whose record counter
// is renumbered when the container takes its place in the file) and the size
// of the blocks that follow it.
struct CramSliceData {
    int32_t refId = 0, start = 0, span = 0, nRecords = 0;
    std::vector<uint8_t> header;  // the slice header block as encoded
    int64_t dataSize = 0;
};

// An index line of a container before its place is known.
struct CramEntryProto {
    int32_t refId, start, span;  // start 0-based
    int slice;
};

// An encoded container without its header: compression header block and
// slices, in memory (body) or in a part file at sourceOffset.
struct CramContainerData {
    int32_t refId = 0, start = 0, span = 0, nRecords = 0;
    int64_t bases = 0;
    int32_t nBlocks = 0;
    int32_t compHeaderSize = 0;
    std::vector<CramSliceData> slices;
    std::vector<uint8_t> body;  // empty once stored in a part file
    int64_t sourceOffset = -1;
    std::vector<CramEntryProto> entries;
    int64_t bodySize() const;
};

// Framing of CRAM output: file definition, header container, data container
// headers with their record counters and landmarks, end-of-file container.
class CramContainer {
public:
    static void putItf8(std::vector<uint8_t>& out, int32_t v);
    static void putLtf8(std::vector<uint8_t>& out, int64_t v);

    // The data containers of encoded bytes (empty containers left out).
    // False with `why` when the bytes are not what the encoder writes.
    static bool parse(const uint8_t* p, size_t n, int major, std::vector<CramContainerData>& out, std::string& why);

    static std::vector<uint8_t> fileDefinition(int major, int minor, const std::string& id);
    static std::vector<uint8_t> headerContainer(int major, const std::string& text);
    static std::vector<uint8_t> eofContainer(int major);

    // Writes c at *pos of out with record counter *counter (both advanced);
    // the body comes from memory or from source. Appends c's index lines.
    // 0, or -1 with errno set.
    static int write(IOHandle* out, int64_t& pos, int64_t& counter, int major, const CramContainerData& c,
                     IOHandle* source, std::vector<CramIndexEntry>& entries);
    // Writes only the body at *pos of a part file and records where.
    static int writeBody(IOHandle* out, int64_t& pos, CramContainerData& c);
};

#endif
