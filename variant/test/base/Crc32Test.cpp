/*
 * Holds the two CRC-32 engines to the same results, first on short texts with known checksums,
 * then on random data taken whole and in pieces. The last test covers how a setting's text selects
 * the engine.
 */
#include "base/Crc32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Crc32Test, KnownValuesOnBothEngines) {
    struct { const char* text; uint32_t crc; } cases[] = {
        {"", 0u},
        {"a", 0xe8b7be43u},
        {"123456789", 0xcbf43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
    };
    for (auto& c : cases) {
        size_t n = strlen(c.text);
        EXPECT_EQ(crc32_zlib(0, c.text, n), c.crc) << c.text;
        EXPECT_EQ(crc32_deflate(0, c.text, n), c.crc) << c.text;
        EXPECT_EQ(crc32_update(0, c.text, n), c.crc) << c.text;
    }
}

TEST(Crc32Test, EnginesAgreeOnPiecesAndSizes) {
    // A fixed seed gives the same bytes and the same piece sizes on each run.
    std::mt19937 rng(12345);
    std::vector<unsigned char> buf(1 << 20);
    for (auto& b : buf) b = (unsigned char)rng();
    for (size_t len : {size_t(1), size_t(7), size_t(64), size_t(4095), size_t(65536), buf.size()}) {
        uint32_t whole = crc32_zlib(0, buf.data(), len);
        EXPECT_EQ(crc32_deflate(0, buf.data(), len), whole) << len;
        // Fed in uneven pieces, continuing from the running value.
        uint32_t z = 0, d = 0;
        for (size_t off = 0; off < len;) {
            // Pieces are 1 to 1000 bytes long, and the last is cut to what remains, so off ends
            // exactly at len.
            size_t n = std::min(len - off, size_t(rng() % 1000 + 1));
            z = crc32_zlib(z, buf.data() + off, n);
            d = crc32_deflate(d, buf.data() + off, n);
            off += n;
        }
        EXPECT_EQ(z, whole) << len;
        EXPECT_EQ(d, whole) << len;
    }
}

TEST(Crc32Test, EngineSwitch) {
    // Only the exact lower-case "deflate" selects that engine; null, empty, upper-case and unknown
    // texts fall back to zlib.
    struct { const char* env; const char* engine; } cases[] = {
        {nullptr, "zlib"}, {"", "zlib"}, {"zlib", "zlib"}, {"deflate", "deflate"},
        {"DEFLATE", "zlib"}, {"other", "zlib"},
    };
    for (auto& c : cases) EXPECT_STREQ(crc32_engine_for(c.env), c.engine) << (c.env ? c.env : "null");
    EXPECT_STREQ(crc32_engine(), crc32_engine_for(getenv("QUANDREL_CRC32")));
}

}  // namespace
