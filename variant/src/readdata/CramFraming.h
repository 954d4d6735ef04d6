#ifndef READDATA_CRAMFRAMING_H
#define READDATA_CRAMFRAMING_H

#include <cstddef>
#include <cstdint>
#include <vector>

class IOHandle;

// The layout of a CRAM file around its compressed data: file definition,
// container headers, landmarks and slice headers. The codec decodes records;
// this parser tells where containers and slices start and how many records
// each slice holds, which the codec's public interface does not.
class CramFraming {
public:
    struct Slice {
        int32_t refId = 0;
        int32_t start = 0;      // 1-based
        int32_t span = 0;
        int32_t nRecords = 0;
        int64_t counter = 0;
        int32_t offset = 0;     // landmark: byte offset in the container data
        int32_t size = 0;       // to the next landmark or the end of the data
    };
    struct Container {
        int64_t offset = 0;     // of the header in the file
        int32_t headerSize = 0;
        int32_t length = 0;     // bytes of data after the header
        int32_t refId = 0, start = 0, span = 0, nRecords = 0;
        int64_t counter = 0, bases = 0;
        int32_t nBlocks = 0;
        std::vector<int32_t> landmarks;
        std::vector<Slice> slices;
        int64_t end() const { return offset + headerSize + length; }
        // The end-of-file container, or any other without records.
        bool empty() const { return nRecords == 0; }
    };

    // Variable-length integers; bytes consumed, -1 when n is too short.
    static int itf8(const uint8_t* p, size_t n, int32_t& v);
    static int ltf8(const uint8_t* p, size_t n, int64_t& v);

    // The 26-byte file definition: major version, or -1 when not CRAM.
    static int fileVersion(const uint8_t* p, size_t n, int& minor);
    // A container header at p: its size, -1 when malformed, -2 when n is too
    // short. Fills everything but the slices.
    static int containerHeader(const uint8_t* p, size_t n, int major, Container& c);
    // The contents of a slice header block (its raw data).
    static bool sliceHeader(const uint8_t* p, size_t n, int major, Slice& s);
    // A block header at p: its size, -1 when malformed or too short.
    static int blockHeader(const uint8_t* p, size_t n, int major, int& method, int& contentType,
                           int32_t& compSize, int32_t& rawSize);

    // Reads the container at offset with its slice headers from io.
    // 1 with a container, 0 at the end of the file, -1 when malformed, -2 when
    // cut short (the file ends inside it). fileSize < 0: unknown.
    static int readContainer(IOHandle* io, int64_t offset, int major, int64_t fileSize, Container& c);
};

#endif
