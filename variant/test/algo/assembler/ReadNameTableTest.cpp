/*
 * Checks the read name hash against values worked out by hand, then that the table finds C-string
 * keys by their text, not their address.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "algo/assembler/ReadNameTable.h"

TEST(ReadNameTableTest, HashIsBase131OverUnsignedBytes)
{
    const struct {
        const char* name;
        uint64_t hash;
    } cases[] = {
        {"", 0},
        {"A", 65},
        {"AB", 65 * 131 + 66},
        {"r1/2", ((114ull * 131 + 49) * 131 + 47) * 131 + 50},
        {"\xff", 255},  // bytes are unsigned
    };
    for (const auto& c : cases) EXPECT_EQ(ReadNameHash()(c.name), c.hash) << c.name;
    // Long names wrap modulo 2^64.
    std::string longName(40, 'z');
    // With 'z' = 122 the value first passes 2^64 at the tenth character, so 40 characters wrap
    // many times.
    uint64_t h = 0;
    for (char c : longName) h = h * 131 + (unsigned char)c;
    EXPECT_EQ(ReadNameHash()(longName.c_str()), h);
}

TEST(ReadNameTableTest, SecondInsertReturnsTheFirstEntry)
{
    ReadNameTable t;
    std::string a = "read7", b = "read7", c = "read8";
    auto first = t.emplace(a.c_str(), 0);
    EXPECT_TRUE(first.second);
    auto again = t.emplace(b.c_str(), 1);  // equal text, other storage
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first, first.first);
    // Still 0: the second emplace found the key and dropped its 1.
    EXPECT_EQ(again.first->second, 0);
    EXPECT_TRUE(t.emplace(c.c_str(), 2).second);
    EXPECT_EQ(t.size(), 2u);
    // Fails if the table hashes with anything but ReadNameHash, such as the pointer.
    EXPECT_EQ(t.bucket(a.c_str()), ReadNameHash()("read7") % t.bucket_count());
}
