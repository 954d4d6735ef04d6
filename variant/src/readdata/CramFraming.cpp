/*
 * Decodes the framing of a CRAM file, from its variable-length integers up to whole containers
 * with their slices. readContainer is the entry for files: it fetches a stretch through readAt,
 * hands it to containerHeader and then visits each landmark with blockHeader and sliceHeader. The
 * other parsers work on a buffer alone and check its length before they read. From
 * containerHeader, -2 means that more bytes are needed and -1 that more would not help, and
 * readContainer uses this difference to decide on a second read.
 */
#include "readdata/CramFraming.h"

#include <cstring>

#include "readdata/IOHandle.h"

namespace {

// Block content types of the format.
enum { MAPPED_SLICE = 2 };

// Loops because one read may return less than asked. The end of the file is no error: the result
// is true with got below n, and callers compare got themselves.
bool readAt(IOHandle* io, int64_t offset, void* buf, size_t n, size_t& got) {
    got = 0;
    if (io->seek((off_t)offset, 0) < 0) return false;
    while (got < n) {
        ssize_t r = io->read((char*)buf + got, n - got);
        if (r < 0) return false;
        if (r == 0) break;
        got += (size_t)r;
    }
    return true;
}

}  // namespace

// The leading one bits of the first byte tell how many bytes follow. 81 2c has one, so the value
// is (1 << 8) | 2c = 300.
int CramFraming::itf8(const uint8_t* p, size_t n, int32_t& v) {
    if (n < 1) return -1;
    const uint32_t b0 = p[0];
    if (!(b0 & 0x80)) {
        v = (int32_t)b0;
        return 1;
    }
    if (!(b0 & 0x40)) {
        if (n < 2) return -1;
        v = (int32_t)(((b0 & 0x3f) << 8) | p[1]);
        return 2;
    }
    if (!(b0 & 0x20)) {
        if (n < 3) return -1;
        v = (int32_t)(((b0 & 0x1f) << 16) | (p[1] << 8) | p[2]);
        return 3;
    }
    if (!(b0 & 0x10)) {
        if (n < 4) return -1;
        v = (int32_t)(((b0 & 0x0f) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
        return 4;
    }
    if (n < 5) return -1;
    // Only the low four bits of the fifth byte count, so ff ff ff ff 0f and ff ff ff ff ff both
    // give -1.
    v = (int32_t)(((b0 & 0x0f) << 28) | ((uint32_t)p[1] << 20) | ((uint32_t)p[2] << 12) | ((uint32_t)p[3] << 4) |
                  (p[4] & 0x0f));
    return 5;
}

int CramFraming::ltf8(const uint8_t* p, size_t n, int64_t& v) {
    if (n < 1) return -1;
    const uint8_t b0 = p[0];
    int extra = 0;
    while (extra < 8 && (b0 & (0x80 >> extra))) ++extra;
    if (n < (size_t)extra + 1) return -1;
    // With seven or eight leading ones the first byte has no value bits left, and the value comes
    // from the following bytes alone.
    uint64_t x = extra < 8 ? (uint64_t)(b0 & (0xff >> (extra + 1))) : 0;
    for (int i = 1; i <= extra; ++i) x = (x << 8) | p[i];
    v = (int64_t)x;
    return extra + 1;
}

int CramFraming::fileVersion(const uint8_t* p, size_t n, int& minor) {
    // Asks for the whole definition although only the first six bytes are looked at, so a file cut
    // inside it is refused.
    if (n < 26 || memcmp(p, "CRAM", 4) != 0) return -1;
    minor = p[5];
    return p[4];
}

int CramFraming::containerHeader(const uint8_t* p, size_t n, int major, Container& c) {
    size_t at = 0;
    auto i8 = [&](int32_t& v) {
        int k = itf8(p + at, n - at, v);
        if (k < 0) return false;
        at += (size_t)k;
        return true;
    };
    auto l8 = [&](int64_t& v) {
        int k = ltf8(p + at, n - at, v);
        if (k < 0) return false;
        at += (size_t)k;
        return true;
    };
    if (n < 4) return -2;
    c.length = (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
    at = 4;
    if (!i8(c.refId) || !i8(c.start) || !i8(c.span) || !i8(c.nRecords)) return -2;
    // Below version 2 neither field is read, so both stay zero.
    c.counter = c.bases = 0;
    if (major >= 3) {
        if (!l8(c.counter)) return -2;
    } else if (major == 2) {
        int32_t counter;
        if (!i8(counter)) return -2;
        c.counter = counter;
    }
    if (major >= 2 && !l8(c.bases)) return -2;
    int32_t nLandmarks;
    if (!i8(c.nBlocks) || !i8(nLandmarks)) return -2;
    // The cap limits the allocation below, and readContainer sizes its second buffer by the same
    // 65536, so the two have to change together.
    if (c.length < 0 || c.nRecords < 0 || c.nBlocks < 0 || nLandmarks < 0 || nLandmarks > 65536) return -1;
    c.landmarks.assign((size_t)nLandmarks, 0);
    for (int32_t i = 0; i < nLandmarks; ++i)
        if (!i8(c.landmarks[(size_t)i])) return -2;
    if (major >= 3) {
        if (n - at < 4) return -2;
        at += 4;  // CRC32; the codec checks it
    }
    // Strictly rising landmarks inside the data make each slice at least one byte long, which
    // readContainer and CramContainer::parse count on when they subtract neighbours.
    for (int32_t i = 0; i < nLandmarks; ++i) {
        const int32_t l = c.landmarks[(size_t)i];
        if (l < 0 || l >= c.length || (i > 0 && l <= c.landmarks[(size_t)i - 1])) return -1;
    }
    c.headerSize = (int32_t)at;
    return (int)at;
}

// The content id is read only to step over it. The returned size covers the header alone, not the
// content or a CRC behind it.
int CramFraming::blockHeader(const uint8_t* p, size_t n, int major, int& method, int& contentType,
                             int32_t& compSize, int32_t& rawSize) {
    if (n < 2) return -1;
    method = p[0];
    contentType = p[1];
    size_t at = 2;
    int32_t id;
    for (int32_t* v : {&id, &compSize, &rawSize}) {
        int k = itf8(p + at, n - at, *v);
        if (k < 0) return -1;
        at += (size_t)k;
    }
    if (compSize < 0 || rawSize < 0) return -1;
    (void)major;
    return (int)at;
}

// Ignores whatever follows the counter. The offset and size of s are not in these bytes;
// readContainer sets them from the landmarks.
bool CramFraming::sliceHeader(const uint8_t* p, size_t n, int major, Slice& s) {
    size_t at = 0;
    for (int32_t* v : {&s.refId, &s.start, &s.span, &s.nRecords}) {
        int k = itf8(p + at, n - at, *v);
        if (k < 0) return false;
        at += (size_t)k;
    }
    s.counter = 0;
    if (major >= 3) {
        if (ltf8(p + at, n - at, s.counter) < 0) return false;
    } else if (major == 2) {
        int32_t counter;
        if (itf8(p + at, n - at, counter) < 0) return false;
        s.counter = counter;
    }
    return s.nRecords >= 0;
}

int CramFraming::readContainer(IOHandle* io, int64_t offset, int major, int64_t fileSize, Container& c) {
    c = Container();
    c.offset = offset;
    // A container header holds at most 4 + 5 * 4 + 9 * 2 + 5 * 2 bytes plus
    // its landmarks; read a first stretch and more when the landmarks need it.
    std::vector<uint8_t> buf(1024);
    size_t got;
    if (!readAt(io, offset, buf.data(), buf.size(), got)) return -1;
    if (got == 0) return 0;
    int h = containerHeader(buf.data(), got, major, c);
    // A full buffer means the header runs past 1024 bytes; with a partly filled one the file has
    // ended and reading again would not help. The second size has room for 65536 landmarks of five
    // bytes.
    if (h == -2 && got == buf.size()) {
        buf.resize(4 + 60 + 5 * 65536 + 4);
        if (!readAt(io, offset, buf.data(), buf.size(), got)) return -1;
        h = containerHeader(buf.data(), got, major, c);
    }
    if (h == -2) return -2;
    if (h < 0) return -1;
    if (fileSize >= 0 && c.end() > fileSize) return -2;
    c.slices.resize(c.landmarks.size());
    int64_t recordSum = 0;
    for (size_t i = 0; i < c.landmarks.size(); ++i) {
        Slice& s = c.slices[i];
        s.offset = c.landmarks[i];
        s.size = (i + 1 < c.landmarks.size() ? c.landmarks[i + 1] : c.length) - s.offset;
        uint8_t block[256];
        if (!readAt(io, offset + c.headerSize + s.offset, block, sizeof(block), got)) return -1;
        int method, type;
        int32_t comp, raw;
        int bh = blockHeader(block, got, major, method, type, comp, raw);
        // A block header takes at most 2 + 3 * 5 = 17 bytes, so with 256 at hand a failure means
        // damage, and only a partly filled buffer counts as cut short.
        if (bh < 0) return got < sizeof(block) ? -2 : -1;
        // Slice headers are stored raw.
        if (type != MAPPED_SLICE || method != 0 || comp != raw) return -1;
        std::vector<uint8_t> data((size_t)comp);
        if (comp > 0 && !readAt(io, offset + c.headerSize + s.offset + bh, data.data(), data.size(), got)) return -1;
        if (got < data.size()) return -2;
        if (!sliceHeader(data.data(), data.size(), major, s)) return -1;
        recordSum += s.nRecords;
    }
    // Slices of 10000 and 500 records need a container count of 10500. Containers without
    // landmarks are exempt.
    if (!c.slices.empty() && recordSum != c.nRecords) return -1;
    return 1;
}
