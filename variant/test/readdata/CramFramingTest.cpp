/*
 * Tests the lowest layer of CRAM parsing: variable-length integers, the file definition, and
 * container and slice headers, along with loading of the text index. Small tables fix the integer
 * encodings; a walk over whole files then follows each container's end to the next and compares
 * what it finds with the index samtools wrote. A last group feeds randomly damaged bytes to the
 * same functions, where what matters is that they return without touching memory outside their
 * input. Parsers take a pointer with a length and report failure by a return value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CramTestUtil.h"
#include "readdata/CramFraming.h"
#include "readdata/CramIndex.h"
#include "readdata/IOHandle.h"

using namespace cramtest;

TEST(CramFramingTest, VariableLengthIntegers) {
    struct Itf8 {
        std::vector<uint8_t> bytes;
        int32_t value;
    };
    // Leading one bits of the first byte tell how many bytes follow, and its remaining bits are
    // the highest of the value: 0xbf 0xff gives 0x3f << 8 | 0xff = 16383. The five-byte form takes
    // only the low four bits of its last byte, hence the final 0x0f for -1.
    const Itf8 itf8s[] = {
        {{0x00}, 0},
        {{0x7f}, 127},
        {{0x80, 0x80}, 128},
        {{0xbf, 0xff}, 16383},
        {{0xc0, 0x40, 0x00}, 16384},
        {{0xe0, 0x20, 0x00, 0x00}, 1 << 21},
        {{0xf0, 0x10, 0x00, 0x00, 0x00}, 1 << 24},
        {{0xf1, 0x00, 0x00, 0x00, 0x00}, 1 << 28},
        {{0xff, 0xff, 0xff, 0xff, 0x0f}, -1},
    };
    for (const Itf8& c : itf8s) {
        // A start value found in no row, so a call that reports success without storing a result
        // is noticed.
        int32_t v = 12345;
        EXPECT_EQ(CramFraming::itf8(c.bytes.data(), c.bytes.size(), v), (int)c.bytes.size());
        EXPECT_EQ(v, c.value);
        // One byte short is refused, not read past.
        EXPECT_EQ(CramFraming::itf8(c.bytes.data(), c.bytes.size() - 1, v), -1);
    }
    struct Ltf8 {
        std::vector<uint8_t> bytes;
        int64_t value;
    };
    // The same scheme carried to 64 bits: 0x81 0x00 gives 1 << 8 = 256, and a first byte of 0xff
    // adds eight whole bytes without holding value bits itself.
    const Ltf8 ltf8s[] = {
        {{0x05}, 5},
        {{0x81, 0x00}, 256},
        {{0xc0, 0x40, 0x00}, 16384},
        {{0xfe, 0, 0, 0, 0, 0, 0, 1}, 1},
        {{0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, INT64_MAX},
    };
    for (const Ltf8& c : ltf8s) {
        int64_t v = 0;
        EXPECT_EQ(CramFraming::ltf8(c.bytes.data(), c.bytes.size(), v), (int)c.bytes.size());
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(CramFraming::ltf8(c.bytes.data(), c.bytes.size() - 1, v), -1);
    }
}

// The containers and slices found by walking the file are those samtools
// indexed: offsets, landmarks and slice sizes, for one and for several
// slices per container.
TEST(CramFramingTest, WalkAgreesWithSamtoolsIndex) {
    for (const std::string& path :
         {d1Cram(), samtoolsCram("slices4", "seqs_per_slice=400 slices_per_container=4"),
          samtoolsCram("v21", "version=2.1")}) {
        SCOPED_TRACE(path);
        std::vector<CramIndexEntry> entries;
        std::string why;
        ASSERT_TRUE(CramIndex::loadCrai(path + ".crai", entries, why)) << why;
        std::unique_ptr<IOHandle> io(IOHandle::open(path.c_str(), "r"));
        ASSERT_TRUE(io);
        uint8_t def[1024];
        // Large enough for the 26-byte file definition and the header of the first container
        // behind it.
        ASSERT_EQ(io->read(def, sizeof(def)), (ssize_t)sizeof(def));
        int minor = 0;
        const int major = CramFraming::fileVersion(def, 26, minor);
        ASSERT_GE(major, 2);
        const int64_t size = IOHandle::file_size(path.c_str());
        // The header container holds no slices: only its end counts.
        CramFraming::Container header;
        ASSERT_GT(CramFraming::containerHeader(def + 26, sizeof(def) - 26, major, header), 0);
        // containerHeader sees only bytes in memory and cannot know their place in the file. The
        // offset must be set before end() is used to find the next container.
        header.offset = 26;
        std::vector<CramIndexEntry> walked;
        int64_t at = header.end();
        int64_t records = 0;
        for (;;) {
            CramFraming::Container c;
            // Negative means damage, 0 the end of the file, and a positive value a container whose
            // slices are filled in.
            const int r = CramFraming::readContainer(io.get(), at, major, size, c);
            ASSERT_GE(r, 0);
            if (r == 0) break;
            for (size_t i = 0; i < c.slices.size(); ++i) {
                const CramFraming::Slice& s = c.slices[i];
                // Slice headers count positions from 1 and index entries from 0, hence start - 1.
                // The loop index serves as the ordinal within the container.
                walked.push_back(CramIndexEntry{s.refId, s.start - 1, s.span, c.offset, s.offset, s.size, (int)i});
                records += s.nRecords;
            }
            at = c.end();
        }
        // The position moves only after a container was read, so equality means the walk covered
        // the file to its last byte with no gap or overrun.
        EXPECT_EQ(at, size);
        EXPECT_EQ(records, 79739);
        ASSERT_EQ(walked.size(), entries.size());
        for (size_t i = 0; i < walked.size(); ++i) {
            EXPECT_EQ(walked[i].containerOffset, entries[i].containerOffset) << i;
            EXPECT_EQ(walked[i].sliceOffset, entries[i].sliceOffset) << i;
            EXPECT_EQ(walked[i].sliceSize, entries[i].sliceSize) << i;
            EXPECT_EQ(walked[i].ordinal, entries[i].ordinal) << i;
            EXPECT_EQ(walked[i].refId, entries[i].refId) << i;
        }
    }
}

// Damaged framing and index text: every mutation either parses or is
// refused; none reads out of bounds (the sanitizer builds run this).
TEST(CramFramingTest, FuzzedContainersAndIndexes) {
    TempDir dir("qcramfuzz");
    const std::string cram = readFile(d1Cram());
    const std::string crai = cramtest::sh("gzip -dc '" + d1Cram() + ".crai'");
    // A fixed seed repeats the same damage on every run, so a failure can be reproduced.
    std::mt19937 rng(99);
    const std::string path = dir / "f.cram";
    int refused = 0, parsed = 0;
    for (int round = 0; round < 300; ++round) {
        // Damage the first data container's header and its slice header.
        std::string bytes = cram.substr(0, 3000);
        const int n = 1 + (int)(rng() % 6);
        for (int i = 0; i < n; ++i) bytes[(size_t)(400 + rng() % 1200)] = (char)rng();
        // Every third round also cuts the file, to between 600 and 2599 bytes. That stays above
        // the offset 590 used below, so the copy from there is never empty.
        if (round % 3 == 0) bytes.resize((size_t)(600 + rng() % 2000));
        writeFile(path, bytes);
        std::unique_ptr<IOHandle> io(IOHandle::open(path.c_str(), "r"));
        CramFraming::Container c;
        const int r = CramFraming::readContainer(io.get(), 590, 3, (int64_t)bytes.size(), c);
        (r > 0 ? parsed : refused)++;
        // A separate copy puts the end of the data at the end of its own allocation, where a
        // sanitizer can see a read past it.
        std::vector<uint8_t> raw(bytes.begin() + 590, bytes.end());
        CramFraming::Container d;
        CramFraming::containerHeader(raw.data(), raw.size(), 3, d);
        CramFraming::Slice s;
        // The remainder keeps the length below 64, so slice headers are often cut off in the
        // middle. The result is ignored, as either outcome is fine.
        CramFraming::sliceHeader(raw.data(), raw.size() % 64, 3, s);
    }
    EXPECT_GT(refused, 0);
    for (int round = 0; round < 200; ++round) {
        std::string text = crai;
        // The literal has 15 characters, so index 15 picks its closing zero byte and the text can
        // also receive a zero.
        for (int i = 0; i < 4; ++i) text[(size_t)(rng() % text.size())] = "0123456789-\t\n x"[rng() % 16];
        if (round % 4 == 0) text.resize(rng() % text.size());
        writeFile(dir / "t", text);
        // The damaged text is compressed again; otherwise loading would stop at the gzip layer and
        // never reach the line parser.
        cramtest::sh("gzip -c '" + dir / "t" + "' > '" + dir / "t.crai" + "'");
        std::vector<CramIndexEntry> entries;
        std::string why;
        CramIndex::loadCrai(dir / "t.crai", entries, why);
    }
    // A .crai that is not gzip at all.
    writeFile(dir / "u.crai", crai.substr(0, 100));
    std::vector<CramIndexEntry> entries;
    std::string why;
    CramIndex::loadCrai(dir / "u.crai", entries, why);
}

TEST(CramFramingTest, FileDefinition) {
    struct Case {
        std::string bytes;
        int major;
    };
    // Both length and magic are checked: the third case is empty, and the last has 34 bytes but
    // starts like a BAM.
    const Case cases[] = {
        {std::string("CRAM\3\0", 6) + std::string(20, 'x'), 3},
        {std::string("CRAM\3\0", 6) + std::string(19, 'x'), -1},  // 25 bytes
        {"", -1},
        {std::string("BAM\1", 4) + std::string(30, 0), -1},
    };
    for (const Case& c : cases) {
        int minor;
        EXPECT_EQ(CramFraming::fileVersion((const uint8_t*)c.bytes.data(), c.bytes.size(), minor), c.major);
    }
}
