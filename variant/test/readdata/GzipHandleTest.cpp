/*
 * Checks the gzip handle against the gzip command, which must be on the path. What the handle
 * writes is unpacked by the command, a member from the command is appended and both are read back
 * through the handle, and files cut short or altered must end in an error instead of a normal end
 * of file.
 */
#include "readdata/GzipHandle.h"

#include <gtest/gtest.h>

#include "IOTestUtil.h"

TEST(GzipHandleTest, LevelFromMode) {
    // Digits in the mode are read as one number (w12 gives 12) and win over u, which alone means
    // 0; with neither the level is -1.
    struct Case {
        const char* mode;
        int level;
    } cases[] = {{"w", -1}, {"r", -1}, {"w1", 1}, {"wb9", 9}, {"wu", 0}, {"w12", 12}, {"u5", 5}, {"", -1}};
    for (auto& c : cases) EXPECT_EQ(GzipHandle::level_from_mode(c.mode), c.level) << c.mode;
}

TEST(GzipHandleTest, RoundTripWithPeerAndMultipleMembers) {
    TempDir t;
    std::string data = make_lines(500000, 21);
    std::string gz = t.file("a.gz");
    for (int level : {-1, 1, 9}) {
        GzipHandle w(IOHandle::open(gz.c_str(), "w"), level);
        ASSERT_EQ(w.write(data.data(), data.size()), (ssize_t)data.size());
        EXPECT_EQ(w.close(), 0);
        ASSERT_EQ(sh("gzip -dc " + gz + " > " + t.file("a")), 0) << level;
        EXPECT_TRUE(readFile(t.file("a")) == data) << level;
    }
    // Two members: ours followed by the peer's.
    std::string tail = make_lines(70000, 22);
    writeFile(t.file("b"), tail);
    // The loop rewrote the file each time, so before this append it holds one member, written at
    // level 9.
    ASSERT_EQ(sh("gzip -c " + t.file("b") + " >> " + gz), 0);
    GzipHandle r(IOHandle::open(gz.c_str(), "r"));
    std::string back, line;
    char buf[512];
    int n;
    while ((n = r.read_until(buf, 511, '\n')) > 0) back.append(buf, n);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(back == data + tail);
    EXPECT_EQ(r.seek(0, 0), 0);
    std::vector<char> big(data.size() + tail.size() + 10);
    EXPECT_EQ(r.read(big.data(), big.size()), (ssize_t)(data.size() + tail.size()));
    EXPECT_LT(r.seek(10, 0), 0);
}

TEST(GzipHandleTest, DamagedStreamsFail) {
    TempDir t;
    std::string data = make_lines(300000, 23);
    writeFile(t.file("p"), data);
    ASSERT_EQ(sh("gzip -c " + t.file("p") + " > " + t.file("p.gz")), 0);
    std::string gz = readFile(t.file("p.gz"));
    // A gzip member ends with a checksum and a length, 4 bytes each: cutting 4 bytes loses the
    // length, and flipping a bit 8 bytes from the end spoils the checksum.
    struct Case {
        const char* name;
        std::string file;
        const char* text;
    } cases[] = {
        {"truncated", gz.substr(0, gz.size() / 2), "truncated file"},
        {"no trailer", gz.substr(0, gz.size() - 4), "truncated file"},
        {"bad crc", gz.substr(0, gz.size() - 8) + char(gz[gz.size() - 8] ^ 1) + gz.substr(gz.size() - 7), nullptr},
    };
    for (auto& c : cases) {
        writeFile(t.file("bad.gz"), c.file);
        GzipHandle r(IOHandle::open(t.file("bad.gz").c_str(), "r"));
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while ((n = r.read(buf.data(), buf.size())) > 0) {
        }
        EXPECT_LT(n, 0) << c.name;
        EXPECT_NE(r.error(), 0) << c.name;
        if (c.text) {
            EXPECT_STREQ(r.strerror(), c.text) << c.name;
        }
    }
}
