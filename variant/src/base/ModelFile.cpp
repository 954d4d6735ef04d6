/*
 * Reads and writes model files: leading '#' lines, then a compressed, checksummed payload as
 * Base64 text. Saving checks the header, builds the envelope in memory, appends its Base64 form to
 * the header and opens the file last, so a failure to encode leaves an existing file untouched.
 * Loading runs the steps backwards: it splits off the header, decodes the text, then checks the
 * envelope while unpacking it. The two Base64 functions offered to other code share the same
 * encoder and decoder.
 */
#include "base/ModelFile.h"

#include "base/ErrorFormat.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>

ERROR_FORMATS("Failed to load model file %s: %s\n", "Failed to decode model data\n", "Failed to encode model data\n",
              "Failed to create model file %s: %s\n", "Failed to write to model file %s: %s\n");

namespace {

constexpr char MAGIC[4] = {'Q', 'M', 'F', '1'};
constexpr uint8_t VERSION = 1;
// Bytes before the zlib stream: 4 magic + 1 version + 8 length + 4 CRC.
constexpr size_t PREFIX = 17;
constexpr size_t LINE = 76;
// deflate never expands by more than about 1032:1.
constexpr uint64_t MAX_RATIO = 1040;

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void base64_encode(const std::string& in, std::string& out) {
    std::string line;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    // Room for the characters, their line breaks and a little spare: 57 input bytes give 76
    // characters and one newline, and 79 are reserved.
    out.reserve(out.size() + (n + 2) / 3 * 4 * (LINE + 1) / LINE + 2);
    size_t col = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (++col == LINE) {
            out.push_back('\n');
            col = 0;
        }
    };
    for (size_t i = 0; i < n; i += 3) {
        // Packs three bytes into 24 bits, with zeros for those past the end. A lone 'M' (0x4D)
        // gives 0x4D0000, whose first two six-bit groups are 19 and 16, so the text is "TQ==".
        const uint32_t v = (uint32_t(p[i]) << 16) | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) |
                           (i + 2 < n ? uint32_t(p[i + 2]) : 0);
        put(B64[(v >> 18) & 63]);
        put(B64[(v >> 12) & 63]);
        put(i + 1 < n ? B64[(v >> 6) & 63] : '=');
        put(i + 2 < n ? B64[v & 63] : '=');
    }
    // A full last line already has its newline, and empty input writes nothing.
    if (col) out.push_back('\n');
}

// Strict decoding: white space is skipped, anything else outside the
// alphabet, misplaced padding or a dangling group fails.
bool base64_decode(const char* p, const char* end, std::string& out) {
    // Maps a byte to its six-bit value; -1 marks bytes outside the alphabet.
    int8_t rev[256];
    memset(rev, -1, sizeof rev);
    for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(B64[i])] = static_cast<int8_t>(i);
    uint32_t acc = 0;
    int have = 0, pad = 0;
    for (; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            // Padding can stand only third or fourth in a group, as one character carries just six
            // bits, less than a byte.
            if (have < 2) return false;
            ++pad;
            // Padding still shifts in six zero bits, so the data bytes end up where a full group
            // has them: "TQ==" gives 0x4D0000 and yields its top byte alone. With a single '=' two
            // bytes come out.
            acc <<= 6;
            if (++have == 4) {
                out.push_back(static_cast<char>(acc >> 16));
                if (pad == 1) out.push_back(static_cast<char>((acc >> 8) & 0xff));
                have = 0;
                acc = 0;
            }
            continue;
        }
        // pad is not reset when its group closes, so data after the padding is refused and only
        // white space may follow.
        if (rev[c] < 0 || pad) return false;
        acc = (acc << 6) | static_cast<uint32_t>(rev[c]);
        if (++have == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>((acc >> 8) & 0xff));
            out.push_back(static_cast<char>(acc & 0xff));
            have = 0;
            acc = 0;
        }
    }
    // One to three characters left over are a dangling group. Empty text succeeds with no output.
    return have == 0;
}

} // namespace

std::string base64_line(const void* data, size_t n) {
    std::string out;
    base64_encode(std::string(static_cast<const char*>(data), n), out);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

// When this returns false, out may still hold the groups decoded before the bad one.
bool base64_decode_strict(const std::string& text, std::string& out) {
    out.clear();
    return base64_decode(text.data(), text.data() + text.size(), out);
}

namespace {

bool decode_envelope(const std::string& env, std::string& body) {
    if (env.size() < PREFIX || memcmp(env.data(), MAGIC, 4) != 0) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(env.data());
    if (b[4] != VERSION) return false;
    uint64_t length = 0;
    // Reads from the highest byte down, so the lowest address ends up least significant: bytes 2C
    // 01 followed by zeros give 300.
    for (int i = 7; i >= 0; --i) length = (length << 8) | b[5 + i];
    uint32_t crc = 0;
    for (int i = 3; i >= 0; --i) crc = (crc << 8) | b[13 + i];
    const uint64_t packed = env.size() - PREFIX;
    // A damaged length must not make us allocate gigabytes.
    if (length > packed * MAX_RATIO + 64) return false;
    body.assign(static_cast<size_t>(length), '\0');
    uLongf outLen = static_cast<uLongf>(length);
    uLong inLen = static_cast<uLong>(packed);
    // Gives zlib a valid output address when the payload is empty.
    Bytef dummy = 0;
    const int rc = uncompress2(length ? reinterpret_cast<Bytef*>(&body[0]) : &dummy, &outLen, b + PREFIX, &inLen);
    // uncompress2 sets inLen to the bytes it consumed, so bytes trailing the stream fail here, as
    // does a payload shorter than the stated length.
    if (rc != Z_OK || outLen != length || inLen != packed) return false;
    uLong sum = crc32(0L, Z_NULL, 0);
    for (size_t off = 0; off < body.size();) {
        // crc32 takes its length as a 32-bit uInt; pieces of at most 1 GiB keep the cast from
        // cutting off a large size.
        const size_t chunk = std::min<size_t>(body.size() - off, 1u << 30);
        sum = crc32(sum, reinterpret_cast<const Bytef*>(body.data() + off), static_cast<uInt>(chunk));
        off += chunk;
    }
    return static_cast<uint32_t>(sum) == crc;
}

bool encode_envelope(const std::string& payload, std::string& env) {
    uLong sum = crc32(0L, Z_NULL, 0);
    for (size_t off = 0; off < payload.size();) {
        const size_t chunk = std::min<size_t>(payload.size() - off, 1u << 30);
        sum = crc32(sum, reinterpret_cast<const Bytef*>(payload.data() + off), static_cast<uInt>(chunk));
        off += chunk;
    }
    uLongf bound = compressBound(static_cast<uLong>(payload.size()));
    // compressBound gives the worst-case size; compress2 then sets bound to the real one, and the
    // resize below trims the rest.
    env.assign(PREFIX + bound, '\0');
    auto* b = reinterpret_cast<unsigned char*>(&env[0]);
    memcpy(b, MAGIC, 4);
    b[4] = VERSION;
    const uint64_t length = payload.size();
    for (int i = 0; i < 8; ++i) b[5 + i] = static_cast<unsigned char>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) b[13 + i] = static_cast<unsigned char>(static_cast<uint32_t>(sum) >> (8 * i));
    if (compress2(b + PREFIX, &bound, reinterpret_cast<const Bytef*>(payload.data()),
                  static_cast<uLong>(payload.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    env.resize(PREFIX + bound);
    return true;
}

bool read_whole(FILE* f, std::string& data) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
    return !ferror(f);
}

}  // namespace

bool load_model_file(const std::string& path, std::string& header, std::string& body) {
    header.clear();
    body.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "Failed to load model file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::string data;
    const bool ok = read_whole(f, data);
    // Saved first because fclose may change errno.
    const int err = errno;
    fclose(f);
    if (!ok) {
        fprintf(stderr, "Failed to load model file %s: %s\n", path.c_str(), strerror(err ? err : EIO));
        return false;
    }
    size_t pos = 0;
    // '#' is not in the Base64 alphabet, so the first line without it starts the payload. A last
    // header line with no newline runs to the end of the data.
    while (pos < data.size() && data[pos] == '#') {
        const size_t nl = data.find('\n', pos);
        const size_t next = nl == std::string::npos ? data.size() : nl + 1;
        header.append(data, pos, next - pos);
        pos = next;
    }
    std::string env;
    // A file with no payload decodes to an empty envelope, which then fails the size check.
    if (!base64_decode(data.data() + pos, data.data() + data.size(), env) || !decode_envelope(env, body)) {
        body.clear();
        fprintf(stderr, "Failed to decode model data\n");
        return false;
    }
    return true;
}

bool save_model_file(const std::string& path, const std::string& header, const std::string& payload) {
    std::string text = header;
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    // The text ends in a newline at this point, so find succeeds on each pass and pos moves on to
    // the next line. A blank line in the header is refused, as it does not start with '#'.
    for (size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1) {
        if (text[pos] != '#') {
            fprintf(stderr, "Failed to encode model data\n");
            return false;
        }
    }
    std::string env;
    if (!encode_envelope(payload, env)) {
        fprintf(stderr, "Failed to encode model data\n");
        return false;
    }
    base64_encode(env, text);

    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "Failed to create model file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // Keeps an errno left by an earlier call out of the message below.
    errno = 0;
    // Flushing here brings out write errors that buffering would otherwise put off until fclose.
    const bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0;
    int err = wrote ? 0 : errno;
    const bool closed = fclose(f) == 0;
    // A failed write keeps its own error; that of fclose counts only when the write succeeded.
    if (!closed && wrote) err = errno;
    if (!wrote || !closed) {
        fprintf(stderr, "Failed to write to model file %s: %s\n", path.c_str(), strerror(err ? err : EIO));
        return false;
    }
    return true;
}
