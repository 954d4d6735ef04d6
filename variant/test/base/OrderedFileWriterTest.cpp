// OrderedFileWriter: pieces of every kind land in the order handed over,
// also when the queue bound makes the hand-overs wait; whole buffers come
// back; copied files go; a failed write is thrown and stops the writing.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/OrderedFileWriter.h"
#include "base/Exception.h"
#include "base/FileReaper.h"

namespace orderedfilewritertest {

namespace {

using testutil::TempDir;

// A piece of its own letter, a line end last.
std::string text(size_t length, uint32_t seed) {
    std::string s(length, (char)('a' + seed % 26));
    if (length) s[length - 1] = '\n';
    return s;
}

TEST(OrderedFileWriter, PiecesOfEveryKindLandInOrder) {
    // Buffers of sizes around a batch's (1 MiB, 512 pieces) with only a
    // part used, empty ones, and files between them; under a queue bound far
    // below the whole output, and one far above it.
    for (size_t bound : {(size_t)1, (size_t)3 << 20, (size_t)1 << 30}) {
        SCOPED_TRACE(bound);
        TempDir dir("qofw");
        const std::string out = dir / "out";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        std::string expect;
        std::vector<size_t> givenBack, handed;
        std::vector<std::string> files;
        {
            OrderedFileWriter w(fd, out, "Stage", bound);
            // Only the writing thread calls it.
            w.setGiveBack([&](OrderedFileWriter::Buffers& b) {
                for (const std::vector<char>& v : b) givenBack.push_back(v.size());
            });
            std::mt19937 rng(11);
            for (int i = 0; i < 800; i++) {
                const uint32_t kind = rng() % 40;
                const size_t sizes[] = {0, 1, 37, 1500, 4096, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, (2u << 20) + 3};
                const size_t n = sizes[kind < 36 ? rng() % 5 : rng() % 9];
                const std::string t = text(n, (uint32_t)i);
                if (kind < 39) {
                    std::vector<char> b(t.begin(), t.end());
                    b.resize(n + rng() % 3 * 50, '#');
                    handed.push_back(b.size());
                    w.appendBuffer(b, n);
                    EXPECT_TRUE(b.empty());
                } else {
                    const std::string f = dir / ("piece" + std::to_string(i));
                    testutil::writeFile(f, t);
                    files.push_back(f);
                    w.appendFile(f);
                }
                expect += t;
            }
            w.finish();
            EXPECT_TRUE(testutil::readFile(out) == expect);
            EXPECT_EQ(givenBack, handed);
        }
        waitForFileRemovals();
        EXPECT_FALSE(files.empty());
        for (const std::string& f : files) EXPECT_EQ(access(f.c_str(), F_OK), -1) << f;
        ::close(fd);
    }
}

TEST(OrderedFileWriter, FailedWriteIsThrownAndEndsTheWriting) {
    TempDir dir("qofw");
    const std::string out = dir / "out";
    testutil::writeFile(out, "");
    // Writes to a descriptor open for reading fail.
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string t = text(5000, 3);
    {
        OrderedFileWriter w(fd, out, "Stage");
        std::vector<char> first(t.begin(), t.end());
        w.appendBuffer(first, first.size());
        try {
            w.finish();
            ADD_FAILURE() << "no error";
        } catch (RuntimeError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("Stage: Failed to write to file " + out + ": "), std::string::npos) << m;
        }
        // Hand-overs after the failure throw too.
        std::vector<char> b(t.begin(), t.end());
        w.appendBuffer(b, b.size());
        EXPECT_THROW(w.finish(), RuntimeError);
        EXPECT_THROW(w.appendFile(dir / "out"), RuntimeError);
    }
    {
        // A failure the handing thread meets while waiting for room.
        OrderedFileWriter w(fd, out, "Stage", 1);
        bool thrown = false;
        for (int i = 0; i < 1000 && !thrown; i++) {
            std::vector<char> b(t.begin(), t.end());
            try {
                w.appendBuffer(b, b.size());
            } catch (RuntimeError&) {
                thrown = true;
            }
        }
        EXPECT_TRUE(thrown);
    }
    ::close(fd);
}

TEST(OrderedFileWriter, EndsWithPiecesStillQueued) {
    // A run that fails elsewhere drops the writer unfinished: its thread
    // ends and nothing is written after.
    TempDir dir("qofw");
    const std::string out = dir / "out";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    const std::string t = text(1u << 20, 5);
    {
        OrderedFileWriter w(fd, out, "Stage");
        for (int i = 0; i < 40; i++) {
            std::vector<char> b(t.begin(), t.end());
            w.appendBuffer(b, b.size());
        }
    }
    const std::string written = testutil::readFile(out);
    EXPECT_EQ(written.size() % t.size(), 0u);
    EXPECT_LE(written.size(), 40 * t.size());
    // The descriptor is the caller's still.
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

}  // namespace

}  // namespace orderedfilewritertest
