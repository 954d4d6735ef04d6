/*
 * Tests the common handle interface over its several kinds: plain files, mapped files, memory,
 * allocated buffers and BGZF. IOHandle::open picks the kind from the scheme of the name and the
 * mode, and the caller deletes what it returns. The same reads, seeks and line splits are run on
 * different kinds, which must give equal results. Other tests cover what writers keep buffered
 * until flush or close, how a duplicate shares its descriptor, and how copy reports a source it
 * cannot use.
 */
#include "readdata/IOHandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "IOTestUtil.h"
#include "base/Exception.h"
#include "readdata/BGZFHandle.h"
#include "readdata/MallocIOHandle.h"
#include "readdata/MemoryIOHandle.h"
#include "readdata/POSIXIOHandle.h"

TEST(BlockMapTest, TranslatesThroughGreatestKeyNotAbove) {
    BlockMap m;
    m[100] = 1000;
    m[200] = 5000;
    // An offset moves with the greatest key not above it: 150 uses key 100 and gives 1000 + 50.
    // Below the first key there is nothing to use, hence -1; the last key has no upper limit.
    struct Case {
        int64_t in, out;
    } cases[] = {{99, -1}, {100, 1000}, {150, 1050}, {199, 1099}, {200, 5000}, {1 << 20, 5000 + (1 << 20) - 200}};
    for (auto& c : cases) EXPECT_EQ(m.translate(c.in), c.out) << c.in;
}

TEST(IOHandleTest, OpenDispatchesByScheme) {
    TempDir t;
    std::string f = t.file("a.txt");
    writeFile(f, "hello\nworld\n");
    // Object stores go to their files, which want credentials first: none
    // here (an empty HOME, metadata services on a closed loopback port).
    testing::internal::CaptureStderr();
    for (const char* v : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID",
                          "AWS_SECRET_ACCESS_KEY", "ALI_PROFILE"})
        unsetenv(v);
    setenv("HOME", t.path.c_str(), 1);
    setenv("QUANDREL_AWS_METADATA_HOST", "127.0.0.1:1", 1);
    setenv("QUANDREL_ALI_METADATA_HOST", "127.0.0.1:1", 1);
    // Failure takes two forms: missing credentials throw a RuntimeError, whereas an unreachable
    // http server or a missing local file gives null with errno set.
    for (const char* remote : {"s3://b/k", "oss://b/k"}) {
        try {
            IOHandle::open(remote, "r");
            ADD_FAILURE() << remote;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(remote[0] == 's' ? "No aws credential" : "No aliyun credential"),
                      std::string::npos)
                << e.what();
        }
    }
    // http(s) goes to the remote file, which fails here for want of a
    // server on port 1.
    for (const char* remote : {"http://127.0.0.1:1/y", "https://127.0.0.1:1/y"}) {
        // Cleared first, so that the value checked below must come from this open.
        errno = 0;
        EXPECT_EQ(IOHandle::open(remote, "r"), nullptr) << remote;
        EXPECT_EQ(errno, EIO) << remote;
    }
    testing::internal::GetCapturedStderr();
    errno = 0;
    EXPECT_EQ(IOHandle::open(t.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(IOHandle::open(("mmap://" + t.file("missing")).c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // The file exists here, so the null is due to the mode: a mapping cannot be opened for
    // writing.
    EXPECT_EQ(IOHandle::open(("mmap://" + f).c_str(), "w"), nullptr);

    for (std::string p : {f, "mmap://" + f}) {
        IOHandle* h = IOHandle::open(p.c_str(), "rb");
        ASSERT_NE(h, nullptr) << p;
        char buf[64];
        EXPECT_EQ(h->read(buf, sizeof(buf)), 12) << p;
        EXPECT_EQ(std::string(buf, 12), "hello\nworld\n");
        EXPECT_EQ(h->seek(6, 0), 6);
        EXPECT_EQ(h->read_until(buf, 63, '\n'), 6);
        EXPECT_STREQ(buf, "world\n");
        EXPECT_EQ(h->size(), 12);
        EXPECT_GT(h->mtime(), 0);
        EXPECT_EQ(h->close(), 0);
        delete h;
    }
}

TEST(IOHandleTest, QueryModeAndFileSize) {
    TempDir t;
    std::string f = t.file("q");
    writeFile(f, std::string(12345, 'x'));
    IOHandle* h = IOHandle::open(f.c_str(), "q");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size(), 12345);
    EXPECT_GT(h->mtime(), 0);
    delete h;
    EXPECT_EQ(IOHandle::file_size(f.c_str()), 12345);
    EXPECT_EQ(IOHandle::file_size(t.file("none").c_str()), -1);
}

// The size a handle reports follows the file between calls, whichever kind
// of handle asks; a read past the end returns what there is, then 0.
TEST(IOHandleTest, SizeFollowsTheFileAndReadsStopAtItsEnd) {
    TempDir t;
    const std::string f = t.file("grow");
    writeFile(f, std::string(1000, 'x'));
    for (const char* mode : {"r", "q"}) {
        IOHandle* h = IOHandle::open(f.c_str(), mode);
        ASSERT_NE(h, nullptr) << mode;
        EXPECT_GT(h->mtime(), 0) << mode;
        EXPECT_EQ(h->size(), 1000) << mode;
        // The handle stays open while the file is rewritten under it, so a size remembered from
        // the calls above would be wrong here.
        writeFile(f, std::string(3000, 'y'));
        EXPECT_GT(h->mtime(), 0) << mode;
        EXPECT_EQ(h->size(), 3000) << mode;
        EXPECT_EQ(h->size(), 3000) << mode;
        writeFile(f, std::string(1000, 'x'));
        EXPECT_EQ(h->size(), 1000) << mode;
        delete h;
    }
    IOHandle* w = IOHandle::open(t.file("w").c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->mtime() > 0, true);
    ASSERT_EQ(w->write(std::string(500, 'z').data(), 500), 500);
    // The 500 bytes may still be in the handle's buffer; the flush brings them into the file,
    // which is where the size comes from.
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(w->size(), 500);
    w->close();
    delete w;
    IOHandle* r = IOHandle::open(f.c_str(), "r");
    ASSERT_NE(r, nullptr);
    std::vector<char> buf(1 << 17);
    EXPECT_EQ(r->read(buf.data(), buf.size()), 1000);
    EXPECT_EQ(r->read(buf.data(), buf.size()), 0);
    delete r;
}

// max counts the bytes before the NUL; the delimiter is kept.
TEST(IOHandleTest, ReadUntilStoresAtMostMaxBytesThenNul) {
    const std::string text = "ab\ncdefgh\n\nlast";
    // The delimiter counts towards max: with 3, \"ab\n\" just fits, while \"cdefgh\n\" comes out
    // as cde, fgh and a lone newline. Joined together, the pieces of each row give the text again.
    struct Case {
        int max;
        std::vector<std::string> pieces;
    } cases[] = {
        {100, {"ab\n", "cdefgh\n", "\n", "last"}},
        {3, {"ab\n", "cde", "fgh", "\n", "\n", "las", "t"}},
        {1, {"a", "b", "\n", "c", "d", "e", "f", "g", "h", "\n", "\n", "l", "a", "s", "t"}},
    };
    TempDir t;
    std::string f = t.file("lines");
    writeFile(f, text);
    MallocIOHandle mem;
    mem.write(text.data(), text.size());
    for (auto& c : cases) {
        // This handle serves all the cases and stands at its end after the write or the previous
        // case, so it is rewound; the other two are made anew.
        mem.seek(0, 0);
        std::vector<IOHandle*> handles = {IOHandle::open(f.c_str(), "r"), new MemoryIOHandle(text.data(), text.size()),
                                          &mem};
        for (IOHandle* h : handles) {
            // Exactly max + 1 bytes: a full piece puts its NUL in the last one, over the marker.
            std::vector<char> buf(c.max + 1, '#');
            for (auto& want : c.pieces) {
                buf.back() = '#';
                ASSERT_EQ(h->read_until(buf.data(), c.max, '\n'), (int)want.size()) << "max " << c.max;
                EXPECT_STREQ(buf.data(), want.c_str());
            }
            EXPECT_EQ(h->read_until(buf.data(), c.max, '\n'), 0);
            EXPECT_EQ(buf[0], 0);
            if (h != &mem) delete h;
        }
    }
}

TEST(IOHandleTest, GetlineGrowsPastTheBufferAndKeepsLastLine) {
    TempDir t;
    std::string f = t.file("long");
    std::string longLine(100000, 'q');
    writeFile(f, "short\n" + longLine + "\n\nno newline");
    IOHandle* h = IOHandle::open(f.c_str(), "r");
    ASSERT_NE(h, nullptr);
    // getline allocates and enlarges the buffer through these two variables and reuses it from
    // line to line, so one free at the end is enough. Its end of file is 0, not the -1 of the
    // POSIX function.
    char* buf = nullptr;
    size_t cap = 0;
    std::vector<std::string> want = {"short\n", longLine + "\n", "\n", "no newline"};
    for (auto& w : want) {
        ASSERT_EQ(IOHandle::getline(h, &buf, &cap, '\n'), (ssize_t)w.size());
        EXPECT_EQ(std::string(buf), w);
    }
    EXPECT_EQ(IOHandle::getline(h, &buf, &cap, '\n'), 0);
    free(buf);
    delete h;
}

TEST(IOHandleTest, DupSharesDescriptorWithOwnPosition) {
    TempDir t;
    std::string f = t.file("d");
    std::string data = make_lines(100000);
    writeFile(f, data);
    IOHandle* a = IOHandle::open(f.c_str(), "r");
    ASSERT_NE(a, nullptr);
    std::vector<char> buf(50000);
    ASSERT_EQ(a->read(buf.data(), 1000), 1000);
    // The copy starts at 0 although the original has already read 1000 bytes, and neither moves
    // the other. With one descriptor between them, the position has to be kept in each handle.
    IOHandle* b = a->dup();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<POSIXIOHandle*>(b)->fd(), static_cast<POSIXIOHandle*>(a)->fd());
    ASSERT_EQ(b->read(buf.data(), 500), 500);
    EXPECT_EQ(std::string(buf.data(), 500), data.substr(0, 500));
    // The original goes first; the copy keeps reading from the shared descriptor.
    ASSERT_EQ(a->read(buf.data(), 20000), 20000);
    EXPECT_EQ(std::string(buf.data(), 20000), data.substr(1000, 20000));
    a->close();
    delete a;
    // The descriptor must outlive the original's close, or this read would fail. From 60000 only
    // 40000 of the 100000 bytes are left, so the request for 50000 comes back short.
    ASSERT_EQ(b->seek(60000, 0), 60000);
    ASSERT_EQ(b->read(buf.data(), 50000), 40000);
    EXPECT_EQ(std::string(buf.data(), 40000), data.substr(60000));
    delete b;
}

TEST(IOHandleTest, WriteBufferedLargeAndPrintf) {
    TempDir t;
    std::string f = t.file("w");
    IOHandle* h = IOHandle::open(f.c_str(), "w");
    ASSERT_NE(h, nullptr);
    // A small write, one of 50000 bytes and a formatted one of 3004 follow each other; tell must
    // count all 53007 and the file must hold them in that order, whether or not a piece passed
    // through the buffer.
    std::string big = make_random(50000);
    std::string longText(3000, 'z');
    EXPECT_EQ(h->write("abc", 3), 3);
    EXPECT_EQ(h->write(big.data(), big.size()), (ssize_t)big.size());
    EXPECT_EQ(h->printf("%d-%s|", 42, longText.c_str()), (ssize_t)(3 + longText.size() + 1));
    EXPECT_EQ(h->tell(), (off_t)(3 + big.size() + 3 + longText.size() + 1));
    char c;
    EXPECT_LT(h->read(&c, 1), 0);
    EXPECT_EQ(h->close(), 0);
    delete h;
    EXPECT_EQ(readFile(f), "abc" + big + "42-" + longText + "|");
}

TEST(IOHandleTest, DescriptorHandleWritesToPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The handle gets a duplicate and closes it at the end of the block. The original write
        // end must be closed too: while one stays open, the second read below would wait for more
        // data instead of returning 0.
        POSIXIOHandle w(dup(fds[1]), 1);
        ::close(fds[1]);
        EXPECT_TRUE(w.isWrite());
        EXPECT_EQ(w.printf("line %d\n", 7), 7);
    }  // the destructor flushes and closes
    char buf[32] = {0};
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "line 7\n");
    EXPECT_EQ(::read(fds[0], buf, sizeof(buf)), 0);  // writer end closed
    ::close(fds[0]);
}

TEST(IOHandleTest, MallocHandleResizeAndRelease) {
    MallocIOHandle m;
    EXPECT_EQ(m.write("hello", 5), 5);
    EXPECT_EQ(m.resize(8), 0);
    // Growing from 5 to 8 fills the new bytes with zeros. Shrinking to 2 also pulls the position
    // back from 5 to 2, so XY lands right after \"he\".
    EXPECT_EQ(m.length(), 8u);
    EXPECT_EQ(std::string(m.data(), 8), std::string("hello\0\0\0", 8));
    EXPECT_EQ(m.resize(2), 0);
    EXPECT_EQ(m.tell(), 2);
    EXPECT_EQ(m.write("XY", 2), 2);
    EXPECT_EQ(m.seek(0, 0), 0);
    char buf[8] = {0};
    EXPECT_EQ(m.read(buf, 8), 4);
    EXPECT_STREQ(buf, "heXY");
    // release hands the allocated memory to the caller, who must free it, and leaves the handle
    // empty.
    char* p = m.release();
    EXPECT_EQ(m.length(), 0u);
    free(p);
}

TEST(IOHandleTest, PlainCopyCopiesRangeAndFlagsShortSource) {
    TempDir t;
    std::string data = make_lines(5000);
    MemoryIOHandle src(data.data(), data.size());
    MallocIOHandle dst;
    dst.write("head:", 5);
    // The entry is put in to show that a plain copy empties the map, as no blocks were moved.
    BlockMap map;
    map[1] = 1;
    EXPECT_EQ(dst.copy(&src, 123, 4567, map), 0);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(std::string(dst.data(), dst.length()), "head:" + data.substr(123, 4567 - 123));
    // The source has 5000 bytes, so a range up to 6000 cannot be filled: -2, as opposed to the -1
    // for a refused source below.
    EXPECT_EQ(dst.copy(&src, 4000, 6000, map), -2);

    // A BGZF output refuses a plain source.
    std::string out = t.file("o.gz");
    BGZFHandle bg(IOHandle::open(out.c_str(), "w"), -1);
    EXPECT_EQ(bg.copy(&src, 0, 10, map), -1);
    EXPECT_EQ(bg.error(), EINVAL);
}

TEST(IOHandleTest, OpenMaybeBgzfWrapsGzNames) {
    TempDir t;
    std::string gz = t.file("x.vcf.gz"), plain = t.file("x.vcf");
    for (auto& p : {gz, plain}) {
        IOHandle* h = IOHandle::open_maybe_bgzf(p.c_str(), "w");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h) != nullptr, p == gz);
        h->printf("##fileformat=VCFv4.2\n");
        EXPECT_EQ(h->close(), 0);
        delete h;
    }
    // This needs the bgzip command on the path, and the close above, which completes the file.
    EXPECT_EQ(sh("bgzip -t " + gz), 0);
    EXPECT_EQ(readFile(plain), "##fileformat=VCFv4.2\n");
    IOHandle* r = IOHandle::open_maybe_bgzf(gz.c_str(), "r");
    ASSERT_NE(r, nullptr);
    char buf[64];
    // The header line is 20 characters and its newline, read back unpacked.
    EXPECT_EQ(r->read_until(buf, 63, '\n'), 21);
    delete r;
}
