/*
 * Checks the byte order helpers against fixed byte strings, so a result that depended on the
 * host's order would fail on one kind of machine. Reads come first, then appends to a string that
 * are read back, then a write into a raw buffer and a plain swap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/ByteOrder.h"

namespace {

// The bytes as they stand in a file, least significant first, whatever the
// host; signed values come back with their sign.
TEST(ByteOrderTest, ReadsAndWritesLittleEndianBytes) {
    const unsigned char b[8] = {0x01, 0x02, 0x03, 0x84, 0x05, 0x06, 0x07, 0xf8};
    EXPECT_EQ(byteorder::le16(b), 0x0201u);
    EXPECT_EQ(byteorder::le32(b), 0x84030201u);
    EXPECT_EQ(byteorder::le64(b), 0xf807060584030201ull);
    EXPECT_EQ(byteorder::get<int32_t>(b), int32_t(0x84030201u));
    // Bytes 07 f8 make 0xf807, whose top bit is set, so as a signed 16-bit value it is -2041.
    EXPECT_EQ(byteorder::get<int16_t>(b + 6), int16_t(0xf807));
    EXPECT_EQ(byteorder::get<int64_t>(b), int64_t(0xf807060584030201ull));
    EXPECT_EQ(byteorder::get<uint32_t>(b + 3), 0x07060584u);  // unaligned

    struct Case { int64_t v; std::string bytes; };
    const Case cases[] = {
        {0, std::string(8, '\0')},
        {-1, std::string(8, '\xff')},
        {0x0102030405060708, "\x08\x07\x06\x05\x04\x03\x02\x01"},
        {INT64_MIN, std::string(7, '\0') + "\x80"},
    };
    for (const Case& c : cases) {
        std::string out;
        byteorder::append(out, c.v);
        EXPECT_EQ(out, c.bytes) << c.v;
        EXPECT_EQ(byteorder::get<int64_t>(out.data()), c.v);
    }
    std::string s;
    // The explicit type fixes the width: four bytes for -2, then two for 0xbeef, six in all.
    byteorder::append<int32_t>(s, -2);
    byteorder::append<uint16_t>(s, 0xbeef);
    EXPECT_EQ(s, std::string("\xfe\xff\xff\xff\xef\xbe", 6));
    unsigned char p[4];
    byteorder::put<uint32_t>(p, 0xdeadbeef);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 4), "\xef\xbe\xad\xde");
    EXPECT_EQ(byteorder::swapBytes<uint32_t>(0x11223344u), 0x44332211u);
}

}  // namespace
