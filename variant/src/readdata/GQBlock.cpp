/*
 * Converts a block of per-position bases, DPs and GQs, with its minPL list, to one tab-separated
 * "#FGQB" text line and back, shortening repeats to run lengths. Writing builds the whole line in
 * memory and hands it over in one call. Reading first looks at six bytes of the stream, and only a
 * line with the tag goes to parseFGQB, which checks the expanded lists against the length the line
 * declares.
 */
#include "readdata/GQBlock.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/IOHandle.h"

namespace {

void appendInt(std::string& s, long long v)
{
    // The longest 64-bit decimal takes 20 characters with its sign, so the text is never cut.
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", v);
    s.append(buf, n);
}

// "%d" or "%dx%d" items joined by '+', then a tab.
void appendRuns(std::string& s, const std::vector<int32_t>& v)
{
    // The count is the full run: 30, 30, 30, 12 becomes "30x3+12". An empty list leaves just the
    // tab.
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        while (j < v.size() && v[j] == v[i]) ++j;
        if (i) s += '+';
        appendInt(s, v[i]);
        if (j - i > 1) {
            s += 'x';
            appendInt(s, (long long)(j - i));
        }
        i = j;
    }
    s += '\t';
}

// A decimal with an optional sign; false when there are no digits or it overflows.
bool parseNumber(const char*& p, const char* end, long long& out)
{
    // The cursor moves even when parsing fails, so callers give up on the line instead of trying
    // another reading.
    bool neg = false;
    if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
    const char* d = p;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Testing after every digit keeps v far from overflow. The limit admits any unsigned
        // 32-bit position; parseInt32 narrows it for the other fields.
        if (v > 0xffffffffLL) return false;
    }
    if (p == d) return false;
    out = neg ? -v : v;
    return true;
}

bool parseInt32(const char*& p, const char* end, int32_t& out)
{
    long long v;
    if (!parseNumber(p, end, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = (int32_t)v;
    return true;
}

bool expect(const char*& p, const char* end, char c)
{
    if (p >= end || *p != c) return false;
    ++p;
    return true;
}

// The run-length list of one field, up to its tab; exactly n values.
bool parseRuns(const char*& p, const char* end, size_t n, std::vector<int32_t>& out)
{
    out.clear();
    // An empty field is valid only when no values are expected.
    if (p < end && *p == '\t') return ++p, n == 0;
    while (true) {
        int32_t v;
        if (!parseInt32(p, end, v)) return false;
        long long count = 1;
        if (p < end && *p == 'x') {
            ++p;
            if (!parseNumber(p, end, count) || count < 1) return false;
        }
        // Checked before inserting, so a huge count in a damaged line cannot grow the list beyond
        // n. The subtraction cannot wrap, as out never holds more than n.
        if ((unsigned long long)count > n - out.size()) return false;
        out.insert(out.end(), (size_t)count, v);
        if (p < end && *p == '+') { ++p; continue; }
        return expect(p, end, '\t') && out.size() == n;
    }
}

} // namespace

void GQBlock::reset(uint32_t p)
{
    minGQ = maxGQ = -1;
    start = end = p;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    bases.clear();
}

bool GQBlock::writeFGQB(IOHandle* out, const char* contig) const
{
    std::string s;
    s.reserve(64 + bases.size() / 4 + (GQs.size() + DPs.size()) * 2 + minPL.size() * 4);
    char head[64];
    int n = std::snprintf(head, sizeof head, "#FGQB\t%d\t%d\t%d\t", end > start ? (int)(end - start) : 0,
                          minGQ, maxGQ);
    s.append(head, n);
    s += contig;
    // Positions are written from 1. The sum is unsigned, so a start of 4294967295 wraps to 0,
    // which parseFGQB turns back.
    n = std::snprintf(head, sizeof head, "\t%u\t", start + 1);
    s.append(head, n);
    for (size_t i = 0; i < bases.size();) {
        size_t j = i + 1;
        while (j < bases.size() && bases[j] == bases[i]) ++j;
        s += bases[i];
        // Unlike the other lists, bases carry the repeats after the first: AAAC becomes "A2C".
        if (j - i > 1) appendInt(s, (long long)(j - i - 1));
        i = j;
    }
    s += '\t';
    appendRuns(s, DPs);
    appendRuns(s, GQs);
    for (size_t i = 0; i < minPL.size(); ++i) {
        if (i) s += ',';
        appendInt(s, minPL[i]);
    }
    s += '\n';
    out->write(s.data(), s.size());
    // Success is judged by the stream's error state, not by the result of write.
    return out->error() == 0;
}

// Expects the whole line with its newline. On false some lists may already be overwritten, so the
// block must not be used before a reset or a successful parse.
bool GQBlock::parseFGQB(const char* line, size_t len, char* contig, int size)
{
    const char* p = line;
    const char* e = line + len;
    if (len < 6 || std::memcmp(p, "#FGQB\t", 6) != 0) return false;
    p += 6;
    int32_t length, lo, hi;
    if (!parseInt32(p, e, length) || length < 0 || !expect(p, e, '\t')) return false;
    if (!parseInt32(p, e, lo) || !expect(p, e, '\t')) return false;
    if (!parseInt32(p, e, hi) || !expect(p, e, '\t')) return false;
    const char* name = p;
    while (p < e && *p != '\t' && *p != '\n') ++p;
    // Leaves room for the terminator; a size of 0 or less always fails here.
    if (p - name > size - 1 || !expect(p, e, '\t')) return false;
    long long pos;
    if (!parseNumber(p, e, pos) || pos < 0 || !expect(p, e, '\t')) return false;
    size_t n = (size_t)length;
    bases.clear();
    while (p < e && *p != '\t') {
        char b = *p++;
        // A digit can only be a repeat count, so it is refused where a base must stand.
        if (b == '\n' || (b >= '0' && b <= '9')) return false;
        long long more = 0;
        if (p < e && *p >= '0' && *p <= '9' && !parseNumber(p, e, more)) return false;
        if ((unsigned long long)more + 1 > n - bases.size()) return false;
        bases.insert(bases.end(), (size_t)more + 1, b);
    }
    if (!expect(p, e, '\t') || bases.size() != n) return false;
    if (!parseRuns(p, e, n, DPs) || !parseRuns(p, e, n, GQs)) return false;
    minPL.clear();
    // This list may be empty, and its length is not tied to the block length.
    if (p < e && *p != '\n') {
        while (true) {
            int32_t v;
            if (!parseInt32(p, e, v)) return false;
            minPL.push_back(v);
            if (p < e && *p == ',') { ++p; continue; }
            break;
        }
    }
    // The newline must be the very last byte; anything after it fails the line.
    if (!expect(p, e, '\n') || p != e) return false;
    size_t nameLen = 0;
    while (name[nameLen] != '\t') ++nameLen;
    std::memcpy(contig, name, nameLen);
    contig[nameLen] = 0;
    // Position 0 only stands for the empty marker block at 4294967295.
    if ((unsigned long long)(uint32_t)(pos - 1) + (unsigned long long)length > 0xffffffffULL) return false;
    minGQ = lo;
    maxGQ = hi;
    // Back to counting from 0: position 101 with length 50 gives start 100 and end 150.
    start = (uint32_t)(pos - 1);
    end = start + (uint32_t)length;
    return true;
}

bool GQBlock::readFGQB(IOHandle* in, char* contig, int size)
{
    // The stream must be seekable, because the tag is read before it is known whether a block
    // follows.
    off_t at = in->seek(0, 1);
    char tag[6];
    ssize_t got = 0;
    while (got < 6) {
        ssize_t r = in->read(tag + got, 6 - got);
        if (r < 0) return false;
        if (r == 0) break;
        got += r;
    }
    // Other text or the end of the stream is no failure: the position is restored and the result
    // is an empty block at the previous end, with an empty contig name. Callers have to tell this
    // from a real block themselves.
    if (got < 6 || std::memcmp(tag, "#FGQB\t", 6) != 0) {
        if (in->seek(at, 0) < 0) return false;
        reset(end);
        if (size > 0) contig[0] = 0;
        return true;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = IOHandle::getline(in, &buf, &cap, '\n');
    bool ok = false;
    if (n > 0) {
        // The tag has been consumed already, so it is put back in front for the parser, which
        // checks it again.
        std::string line("#FGQB\t", 6);
        line.append(buf, n);
        ok = parseFGQB(line.data(), line.size(), contig, size);
    }
    std::free(buf);
    return ok;
}
