/*
 * Frames encoded CRAM containers for an output file: it cuts an encoder's bytes into containers
 * and slices, then writes them out again with record counters that fit their new place. The path
 * is parse, optionally writeBody to park a body in a part file, then write, which rebuilds the
 * container and slice headers and copies the rest unchanged. The caller holds pos and counter
 * across write calls, so containers have to be written one after another in file order.
 * CramFraming does the decoding, and the encoders here have to keep matching it.
 */
#include "readdata/CramContainer.h"

#include <cerrno>
#include <cstring>
#include <zlib.h>

#include "readdata/CramFraming.h"
#include "readdata/IOHandle.h"

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}

// The CRC32 covers what out holds from offset from to its present end, so this has to be the last
// thing put into a header or block.
void putCrc(std::vector<uint8_t>& out, size_t from) {
    putU32(out, (uint32_t)crc32(0L, out.data() + from, (uInt)(out.size() - from)));
}

bool writeAll(IOHandle* out, const void* p, size_t n, int64_t& pos) {
    if (n == 0) return true;
    // Cleared so that a stale value from an earlier call is not reported for this write. A short
    // write counts as failure, and EIO stands in when errno stays unset.
    errno = 0;
    ssize_t w = out->write(p, n);
    if (w != (ssize_t)n) {
        if (!errno) errno = EIO;
        return false;
    }
    pos += (int64_t)n;
    return true;
}

// Copies in pieces of at most 16384 bytes, taking whatever each read returns. A source that ends
// before n bytes are copied is an error, since the container header has already promised that
// length. With n of zero neither handle is touched.
bool copyBytes(IOHandle* in, int64_t from, int64_t n, IOHandle* out, int64_t& pos) {
    char buf[16384];
    if (n > 0 && in->seek((off_t)from, SEEK_SET) < 0) return false;
    while (n > 0) {
        ssize_t r = in->read(buf, (size_t)(n < (int64_t)sizeof(buf) ? n : (int64_t)sizeof(buf)));
        if (r <= 0) {
            if (!errno) errno = EIO;
            return false;
        }
        if (!writeAll(out, buf, (size_t)r, pos)) return false;
        n -= r;
    }
    return true;
}

// Length of the record counter field that starts at p.
int counterLength(const uint8_t* p, size_t n, int major) {
    // The counter is a 64-bit LTF8 from version 3 on and a 32-bit ITF8 before; its value is
    // dropped because only the width of the field matters.
    if (major >= 3) {
        int64_t v;
        return CramFraming::ltf8(p, n, v);
    }
    int32_t v;
    return CramFraming::itf8(p, n, v);
}

// The slice header block with another record counter.
bool renumberSlice(const std::vector<uint8_t>& block, int major, int64_t counter, std::vector<uint8_t>& out) {
    int method, type;
    int32_t comp, raw;
    const int bh = CramFraming::blockHeader(block.data(), block.size(), major, method, type, comp, raw);
    // The content is patched as plain bytes, so the block has to be stored raw (method 0) and lie
    // wholly inside the buffer.
    if (bh < 0 || method != 0 || (size_t)bh + (size_t)comp > block.size()) return false;
    const uint8_t* content = block.data() + bh;
    size_t at = 0;
    // Steps over reference id, start, span and record count, the ITF8 values that
    // CramFraming::sliceHeader reads ahead of the counter.
    for (int i = 0; i < 4; ++i) {
        int32_t v;
        const int k = CramFraming::itf8(content + at, (size_t)comp - at, v);
        if (k < 0) return false;
        at += (size_t)k;
    }
    const int cl = counterLength(content + at, (size_t)comp - at, major);
    if (cl < 0) return false;
    std::vector<uint8_t> body(content, content + at);
    if (major >= 3)
        CramContainer::putLtf8(body, counter);
    else
        CramContainer::putItf8(body, (int32_t)counter);
    // What follows the old counter is kept byte for byte, up to the end of the content, which
    // leaves the old CRC behind. The block can change size: counter 100 takes one byte and 300
    // takes two.
    body.insert(body.end(), content + at + cl, content + comp);
    // Block header: method, content type, content id kept; sizes anew.
    int32_t id;
    const int idLen = CramFraming::itf8(block.data() + 2, block.size() - 2, id);
    if (idLen < 0) return false;
    out.clear();
    out.insert(out.end(), block.begin(), block.begin() + 2 + idLen);
    CramContainer::putItf8(out, (int32_t)body.size());
    CramContainer::putItf8(out, (int32_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
    if (major >= 3) putCrc(out, 0);
    return true;
}

// length counts the bytes after this header. The fields go out in the order
// CramFraming::containerHeader reads them, and from version 3 the CRC covers them all, length
// included.
std::vector<uint8_t> containerHeader(int major, int32_t length, int32_t refId, int32_t start, int32_t span,
                                     int32_t nRecords, int64_t counter, int64_t bases, int32_t nBlocks,
                                     const std::vector<int32_t>& landmarks) {
    std::vector<uint8_t> h;
    putU32(h, (uint32_t)length);
    for (int32_t v : {refId, start, span, nRecords}) CramContainer::putItf8(h, v);
    if (major >= 3)
        CramContainer::putLtf8(h, counter);
    else
        CramContainer::putItf8(h, (int32_t)counter);
    CramContainer::putLtf8(h, bases);
    CramContainer::putItf8(h, nBlocks);
    CramContainer::putItf8(h, (int32_t)landmarks.size());
    for (int32_t l : landmarks) CramContainer::putItf8(h, l);
    if (major >= 3) putCrc(h, 0);
    return h;
}

}  // namespace

// Counts the slice headers as encoded, so this is the size of the stored body, not of what write
// puts out after renumbering.
int64_t CramContainerData::bodySize() const {
    int64_t n = compHeaderSize;
    for (const CramSliceData& s : slices) n += (int64_t)s.header.size() + s.dataSize;
    return n;
}

void CramContainer::putItf8(std::vector<uint8_t>& out, int32_t v) {
    // The bits are taken as unsigned, so a negative number needs the five-byte form: -1 becomes ff
    // ff ff ff 0f. 300 needs nine bits and becomes 81 2c.
    const uint32_t u = (uint32_t)v;
    if (!(u & ~0x7fu)) {
        out.push_back((uint8_t)u);
    } else if (!(u & ~0x3fffu)) {
        out.push_back((uint8_t)((u >> 8) | 0x80));
        out.push_back((uint8_t)u);
    } else if (!(u & ~0x1fffffu)) {
        out.push_back((uint8_t)((u >> 16) | 0xc0));
        out.push_back((uint8_t)(u >> 8));
        out.push_back((uint8_t)u);
    } else if (!(u & ~0xfffffffu)) {
        out.push_back((uint8_t)((u >> 24) | 0xe0));
        out.push_back((uint8_t)(u >> 16));
        out.push_back((uint8_t)(u >> 8));
        out.push_back((uint8_t)u);
    } else {
        out.push_back((uint8_t)(0xf0 | ((u >> 28) & 0x0f)));
        out.push_back((uint8_t)(u >> 20));
        out.push_back((uint8_t)(u >> 12));
        out.push_back((uint8_t)(u >> 4));
        out.push_back((uint8_t)(u & 0x0f));
    }
}

void CramContainer::putLtf8(std::vector<uint8_t>& out, int64_t v) {
    const uint64_t u = (uint64_t)v;
    // k bytes follow the first, which carries 7 - k value bits.
    int k = 0;
    while (k < 8 && (7 + 7 * k >= 64 ? false : (u >> (7 + 7 * k)) != 0)) ++k;
    // For 300, k is 1: the prefix 80 joined with 300 >> 8 = 1 gives 81, and 2c follows. At k = 8
    // the prefix fills the whole first byte and the value takes the next eight.
    if (k < 8)
        out.push_back((uint8_t)(((0xff00u >> k) & 0xff) | (uint32_t)(u >> (8 * k))));
    else
        out.push_back(0xff);
    for (int i = k - 1; i >= 0; --i) out.push_back((uint8_t)(u >> (8 * i)));
}

// Moves at past each container before deciding whether to keep it. The entries are left empty for
// the caller to fill, and containers parsed before a failure stay in out.
bool CramContainer::parse(const uint8_t* p, size_t n, int major, std::vector<CramContainerData>& out,
                          std::string& why) {
    size_t at = 0;
    while (at < n) {
        CramFraming::Container c;
        const int hs = CramFraming::containerHeader(p + at, n - at, major, c);
        if (hs < 0 || at + (size_t)hs + (size_t)c.length > n) {
            why = "malformed container from the encoder";
            return false;
        }
        const uint8_t* d = p + at + hs;
        at += (size_t)hs + (size_t)c.length;
        // Nothing here needs a place in the output. The container made by headerContainer is of
        // this kind, as it has no records.
        if (c.nRecords == 0 || c.landmarks.empty()) continue;
        CramContainerData cd;
        cd.refId = c.refId;
        cd.start = c.start;
        cd.span = c.span;
        cd.nRecords = c.nRecords;
        cd.bases = c.bases;
        cd.nBlocks = c.nBlocks;
        // The compression header is whatever precedes the first slice. With landmarks 50 and 400
        // and length 900 it takes 50 bytes, and the slices run from 50 to 400 and from 400 to 900.
        cd.compHeaderSize = c.landmarks[0];
        for (size_t i = 0; i < c.landmarks.size(); ++i) {
            const int32_t from = c.landmarks[i];
            const int32_t to = i + 1 < c.landmarks.size() ? c.landmarks[i + 1] : c.length;
            int method, type;
            int32_t comp, raw;
            const int bh = CramFraming::blockHeader(d + from, (size_t)(to - from), major, method, type, comp, raw);
            // The size from blockHeader leaves out the four CRC bytes that end a block from
            // version 3 on.
            const int32_t blockSize = bh + comp + (major >= 3 ? 4 : 0);
            CramSliceData s;
            if (bh < 0 || method != 0 || blockSize > to - from) {
                why = "malformed slice from the encoder";
                return false;
            }
            CramFraming::Slice sh;
            if (!CramFraming::sliceHeader(d + from + bh, (size_t)comp, major, sh)) {
                why = "malformed slice header from the encoder";
                return false;
            }
            s.refId = sh.refId;
            s.start = sh.start;
            s.span = sh.span;
            s.nRecords = sh.nRecords;
            s.header.assign(d + from, d + from + blockSize);
            s.dataSize = to - from - blockSize;
            cd.slices.push_back(std::move(s));
        }
        cd.body.assign(d, d + c.length);
        out.push_back(std::move(cd));
    }
    return true;
}

// Gives 26 bytes, the length CramFraming::fileVersion asks for: an id over 20 bytes is cut, a
// shorter one is padded with zeros.
std::vector<uint8_t> CramContainer::fileDefinition(int major, int minor, const std::string& id) {
    std::vector<uint8_t> out = {'C', 'R', 'A', 'M', (uint8_t)major, (uint8_t)minor};
    for (size_t i = 0; i < 20; ++i) out.push_back(i < id.size() ? (uint8_t)id[i] : 0);
    return out;
}

std::vector<uint8_t> CramContainer::headerContainer(int major, const std::string& text) {
    // One raw block of content type "file header": the text's length, then
    // the text.
    std::vector<uint8_t> content;
    putU32(content, (uint32_t)text.size());
    content.insert(content.end(), text.begin(), text.end());
    std::vector<uint8_t> block = {0, 0};
    putItf8(block, 0);
    // The size appears twice, as compressed and as raw size, because the text is stored
    // uncompressed.
    putItf8(block, (int32_t)content.size());
    putItf8(block, (int32_t)content.size());
    block.insert(block.end(), content.begin(), content.end());
    if (major >= 3) putCrc(block, 0);
    std::vector<uint8_t> out =
        containerHeader(major, (int32_t)block.size(), 0, 0, 0, 0, 0, 0, 1, std::vector<int32_t>{0});
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::vector<uint8_t> CramContainer::eofContainer(int major) {
    // The end marker is a fixed byte sequence of the format, so it is given literally instead of
    // being assembled by containerHeader.
    if (major >= 3)
        return {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00,
                0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00,
                0xee, 0x63, 0x01, 0x4b};
    return {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe0, 0x45, 0x4f, 0x46, 0x00, 0x00,
            0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
}

// Renumbers all slice headers in memory first, because the container header needs the final length
// and landmarks before any byte goes out. pos moves with each piece written, while counter and
// entries change only on success, so after -1 pos may be ahead of them.
int CramContainer::write(IOHandle* out, int64_t& pos, int64_t& counter, int major, const CramContainerData& c,
                         IOHandle* source, std::vector<CramIndexEntry>& entries) {
    std::vector<std::vector<uint8_t>> sliceHeaders(c.slices.size());
    std::vector<int32_t> landmarks, sizes;
    int64_t sliceCounter = counter;
    // Landmarks are rebuilt because a counter of another width shifts the slices behind it. With a
    // 50-byte compression header and slices of 351 and 500 bytes they are 50 and 401, and the
    // length is 901.
    int32_t at = c.compHeaderSize;
    for (size_t i = 0; i < c.slices.size(); ++i) {
        if (!renumberSlice(c.slices[i].header, major, sliceCounter, sliceHeaders[i])) {
            errno = EINVAL;
            return -1;
        }
        sliceCounter += c.slices[i].nRecords;
        landmarks.push_back(at);
        sizes.push_back((int32_t)(sliceHeaders[i].size() + c.slices[i].dataSize));
        at += sizes.back();
    }
    const std::vector<uint8_t> header =
        containerHeader(major, at, c.refId, c.start, c.span, c.nRecords, counter, c.bases, c.nBlocks, landmarks);
    const int64_t offset = pos;
    if (!writeAll(out, header.data(), header.size(), pos)) return -1;
    // The old body: compression header, then per slice its old header and
    // its data.
    int64_t src = 0;
    auto copy = [&](int64_t n) {
        bool ok = source ? copyBytes(source, c.sourceOffset + src, n, out, pos)
                         : writeAll(out, c.body.data() + src, (size_t)n, pos);
        src += n;
        return ok;
    };
    // Catches a body that writeBody has moved to a part file when no source is given, and one that
    // does not match its slices.
    if (!source && (int64_t)c.body.size() != c.bodySize()) {
        errno = EINVAL;
        return -1;
    }
    if (!copy(c.compHeaderSize)) return -1;
    for (size_t i = 0; i < c.slices.size(); ++i) {
        // Passes over the old header in the stored body, so that src stays aligned with the old
        // layout whatever size the new header has.
        src += (int64_t)c.slices[i].header.size();
        if (!writeAll(out, sliceHeaders[i].data(), sliceHeaders[i].size(), pos) || !copy(c.slices[i].dataSize))
            return -1;
    }
    counter = sliceCounter;
    // Each e.slice has to be a valid index into c.slices. offset counts from the start of the
    // file, the landmark from the end of the container header.
    for (const CramEntryProto& e : c.entries)
        entries.push_back(CramIndexEntry{e.refId, e.start, e.span, offset, landmarks[(size_t)e.slice],
                                         sizes[(size_t)e.slice], e.slice});
    return 0;
}

int CramContainer::writeBody(IOHandle* out, int64_t& pos, CramContainerData& c) {
    c.sourceOffset = pos;
    if (!writeAll(out, c.body.data(), c.body.size(), pos)) return -1;
    // Swapping with an empty vector gives the memory back, which clear would not promise. From
    // here on write needs the part file as its source.
    std::vector<uint8_t>().swap(c.body);
    return 0;
}
