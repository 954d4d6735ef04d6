// The relay that streams the long-read caller's output to a model applier
// while the output grows: input names, byte-for-byte arrival of a file
// written in bursts (plain and BGZF), a last write after the relay's final
// wait, a header-only file, failures of the applier and of the file read
// ending with the message instead of a hang, and descriptors closed once.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "TestUtil.h"
#include "algo/vcall/corvane/CorvaneModelApply.h"
#include "base/Exception.h"

namespace {

typedef Corvane::ModelApply ModelApply;

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the listing's own
}

// A stand-in applier: copies its input ("&N" or "&N.gz", decompressed) to
// the output. fail > 0: fails after reading that many bytes; fail == 0:
// fails before reading.
ModelApply::Applier copier(long fail = -1, std::string* seenName = nullptr) {
    return [fail, seenName](const std::string& in, const std::string& out, const std::string&, const std::string&,
                            thread_coop*, int) {
        if (seenName) *seenName = in;
        if (in.empty() || in[0] != '&') throw RuntimeError("stand-in: bad input name " + in);
        const int fd = atoi(in.c_str() + 1);
        const bool gz = in.size() > 3 && in.compare(in.size() - 3, 3, ".gz") == 0;
        gzFile g = gz ? gzdopen(fd, "rb") : nullptr;
        FILE* o = fopen(out.c_str(), "wb");
        char buf[4096];
        long total = 0;
        for (;;) {
            if (fail >= 0 && total >= fail) {
                fclose(o);
                if (g) gzclose(g);
                else close(fd);
                throw RuntimeError("stand-in: model failed");
            }
            const long n = g ? gzread(g, buf, sizeof buf) : long(read(fd, buf, sizeof buf));
            if (n <= 0) break;
            fwrite(buf, 1, size_t(n), o);
            total += n;
        }
        fclose(o);
        if (g) gzclose(g);
        else close(fd);
    };
}

class ModelApplyRelay : public testing::Test {
protected:
    testutil::TempDir dir{"mapply"};
    std::string out = dir.file("out.vcf"), applied = dir.file("applied.vcf");

    // Appends text in bursts of random size with random pauses.
    static void writeInBursts(const std::string& path, const std::string& text, int maxPauseMs, bool bgzf) {
        std::mt19937 rng(7);
        BGZF* z = bgzf ? bgzf_open(path.c_str(), "w") : nullptr;
        FILE* f = bgzf ? nullptr : fopen(path.c_str(), "ab");
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min(text.size() - at, size_t(1 + rng() % 100000));
            if (z) {
                EXPECT_EQ(bgzf_write(z, text.data() + at, n), ssize_t(n));
                EXPECT_EQ(bgzf_flush(z), 0);
            } else {
                fwrite(text.data() + at, 1, n, f);
                fflush(f);
            }
            at += n;
            if (maxPauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % maxPauseMs));
        }
        if (z) bgzf_close(z);
        if (f) fclose(f);
    }
    static std::string vcfText(size_t records) {
        std::string t = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (size_t i = 0; i < records; ++i) t += "c1\t" + std::to_string(i + 1) + "\t.\tA\tC\t50\tPASS\tDP=" +
                                                  std::to_string(i % 97) + "\n";
        return t;
    }
    // stop() on a thread of its own: its failure text, or "timeout".
    static std::string stopWithin(ModelApply& m, int seconds) {
        auto f = std::async(std::launch::async, [&m]() -> std::string {
            try {
                m.stop();
                return "";
            } catch (const std::exception& e) {
                return e.what();
            }
        });
        if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            f.wait();  // the test fails either way; do not leave the thread behind
            return "timeout";
        }
        return f.get();
    }
};

TEST(ModelApplyNames, InputNameFollowsTheOutputPath) {
    const struct {
        int fd;
        const char* path;
        const char* want;
    } cases[] = {
        {7, "out.vcf.gz", "&7.gz"},
        {7, "out.vcf", "&7"},
        {12, "dir.gz/out.vcf", "&12"},
        {3, "out.GZ", "&3"},
        {105, "/a/b.g.vcf.gz", "&105.gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelApply::inputName(c.fd, c.path), c.want) << c.path;
}

TEST_F(ModelApplyRelay, GrowingFileArrivesByteForByte) {
    const std::string text = vcfText(40000);  // about 1.3 MB
    for (const bool bgzf : {false, true}) {
        const std::string path = bgzf ? out + ".gz" : out;
        testutil::writeFile(path, "");
        std::string name;
        const int before = openDescriptors();
        {
            ModelApply m(path, applied, "model", "Corvane", copier(-1, &name));
            m.start(nullptr);
            writeInBursts(path, text, 20, bgzf);
            EXPECT_EQ(stopWithin(m, 60), "");
        }
        EXPECT_EQ(openDescriptors(), before) << "descriptors left open";
        EXPECT_EQ(name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0, bgzf) << name;
        EXPECT_TRUE(testutil::readFile(applied) == text) << "bgzf " << bgzf;
    }
}

TEST_F(ModelApplyRelay, LastWriteAfterTheFinalWaitStillArrives) {
    for (int round = 0; round < 5; ++round) {
        testutil::writeFile(out, "");
        ModelApply m(out, applied, "model", "Corvane", copier());
        m.start(nullptr);
        const std::string head = vcfText(10);
        writeInBursts(out, head, 0, false);
        // The relay has found no more bytes several times over.
        std::this_thread::sleep_for(std::chrono::milliseconds(35 + 7 * round));
        writeInBursts(out, "c1\t99\t.\tG\tT\t60\tPASS\t.\n", 0, false);
        EXPECT_EQ(stopWithin(m, 30), "");
        EXPECT_EQ(testutil::readFile(applied), head + "c1\t99\t.\tG\tT\t60\tPASS\t.\n") << round;
    }
}

TEST_F(ModelApplyRelay, HeaderOnlyFileCompletesAndTheWaitDoesNotSpin) {
    const std::string head = vcfText(0);
    testutil::writeFile(out, head);
    ModelApply m(out, applied, "model", "Corvane", copier());
    timespec a, b;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    m.start(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    const double cpu = double(b.tv_sec - a.tv_sec) + 1e-9 * double(b.tv_nsec - a.tv_nsec);
    printf("relay CPU time over 1 s of waiting: %.4f s\n", cpu);
    EXPECT_LT(cpu, 0.1);
    EXPECT_EQ(stopWithin(m, 30), "");
    EXPECT_EQ(testutil::readFile(applied), head);
}

TEST_F(ModelApplyRelay, FailuresEndWithTheMessageAndNoOutput) {
    // An applier that fails before reading, and one that fails midway,
    // while the stage writes far more than the socket holds; and a file the
    // relay cannot read.
    const std::string text = vcfText(200000);  // about 6.5 MB
    const struct {
        const char* name;
        long failAt;
        bool unreadable;
        const char* message;
    } cases[] = {
        {"applier at once", 0, false, "stand-in: model failed"},
        {"applier midway", 300000, false, "stand-in: model failed"},
        {"file read", -1, true, "Corvane: Failed to poll socket: Is a directory"},
    };
    for (const auto& c : cases) {
        const int before = openDescriptors();
        std::string path = out;
        if (c.unreadable) {
            path = dir.file("adir");
            testutil::run("mkdir -p " + path);
        } else {
            testutil::writeFile(path, "");
        }
        {
            ModelApply m(path, applied, "model", "Corvane", copier(c.failAt));
            m.start(nullptr);
            if (!c.unreadable) writeInBursts(path, text, 0, false);
            const std::string got = stopWithin(m, 30);
            EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": " << got;
        }
        EXPECT_FALSE(testutil::exists(applied)) << c.name;
        EXPECT_EQ(openDescriptors(), before) << c.name;
    }
}

TEST_F(ModelApplyRelay, TheApplierClosesItsOwnDescriptorOnly) {
    // The applier closes its input; a file that then takes that number
    // must survive the end of the relay.
    testutil::writeFile(out, vcfText(5));
    int reused = -1;
    ModelApply::Applier copy = copier();
    {
        ModelApply m(out, applied, "model", "Corvane",
                     [&](const std::string& in, const std::string& o, const std::string& model, const std::string& st,
                         thread_coop* pool, int slots) {
                         copy(in, o, model, st, pool, slots);
                         // The lowest free number may be the one just closed.
                         const int target = atoi(in.c_str() + 1);
                         const int other = ::open("/dev/null", O_RDONLY);
                         if (other == target) {
                             reused = other;
                         } else {
                             reused = dup2(other, target);
                             ::close(other);
                         }
                     });
        m.start(nullptr);
        EXPECT_EQ(stopWithin(m, 30), "");
    }
    ASSERT_GE(reused, 0);
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "closed by the relay";
    EXPECT_EQ(close(reused), 0);
}

TEST_F(ModelApplyRelay, DestroyedWithoutStopEndsItsThreads) {
    testutil::writeFile(out, vcfText(5));
    const int before = openDescriptors();
    {
        ModelApply m(out, applied, "model", "Corvane", copier());
        m.start(nullptr);
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(testutil::readFile(applied), vcfText(5));
}

}  // namespace
