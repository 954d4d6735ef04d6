// Randomly damaged UMI error-model files: every one is loaded or refused
// with the model-file message, never crashes, and a loaded model holds no
// more memory than the reading bounds allow. Run under AddressSanitizer in
// asan_algo_tests; bounded in time.

#include <malloc.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiErrorModel.h"
#include "base/Exception.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace UMI_MODEL;

namespace {

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer replaces malloc, so mallinfo2 would not see these allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;  // large blocks are mapped
#endif
}

std::string i32(int32_t v) { return std::string((const char*)&v, 4); }
std::string f64(double v) { return std::string((const char*)&v, 8); }
// The length counts the closing zero byte: the 17 letters of "UMIBaseErrorModel" are stored as 18.
std::string head(const std::string& n) { return i32((int32_t)n.size() + 1) + n + '\0'; }

// An intact model file and the number of damaged copies to try; the rounds of the six seeds add up
// to 980 files.
struct Seed {
    std::string bytes;
    int rounds;
};

std::vector<Seed> seeds() {
    std::vector<Seed> s;
    s.push_back({head("UMIBaseErrorModel") + i32(0) + i32(1) + i32(1) + i32(1) + i32(1) + f64(1e-4), 40});
    std::string three = head("UMIBaseErrorModel") + i32(2) + i32(10) + i32(3);
    three += i32(2) + i32(1) + f64(1e-4) + i32(0) + i32(0) + i32(1) + i32(1) + f64(2e-4);
    s.push_back({three, 25});
    std::string indel = head("UMIIndelErrorModel") + i32(2) + i32(10) + i32(3);
    // Three rows of eight entries fill the table to the size that the test accepts at most. The
    // fourth entry of each row has 10 where the others have 4, so the models differ in size.
    for (int r = 0; r < 3; ++r) {
        indel += i32(8);
        for (int c = 0; c < 8; ++c)
            indel += i32(1) + i32(c == 3 ? 10 : 4) + f64(1e-4) + f64(0.1) + f64(2e-4) + f64(0.2) + i32(0);
    }
    s.push_back({indel, 300});
    // The closing 4 counts the weights that follow. It fits a model of length 1, whose dimension
    // is 2 * 1 + 2; the entries of the seed above end in 0 and carry none.
    std::string weighted = head("UMIIndelErrorModel") + i32(0) + i32(1) + i32(1) + i32(1) + i32(1) + i32(1) +
                           f64(1e-4) + f64(0.1) + f64(1e-4) + f64(0.1) + i32(4);
    for (int i = 0; i < 4; ++i) weighted += f64(0.5);
    s.push_back({weighted, 300});
    std::string big = head("UMIBaseErrorModelByBigData") + i32(8);
    for (int i = 0; i < 8; ++i) big += f64(1e-3 / (i + 1));
    s.push_back({big, 15});
    std::string bigIndel = head("UMIIndelErrorModelByBigData") + i32(10) + i32(6);
    for (double v : {1e-3, 5e-4, 0.1, 2e-3, 1e-3, 0.1}) bigIndel += f64(v);
    s.push_back({bigIndel, 300});
    return s;
}

// Applies one to three random edits to its own copy of the bytes. A truncation at 0 can empty the
// string, and the loop then stops, since the next offset would be taken modulo zero.
std::string mutate(std::string b, std::mt19937& gen) {
    static const int32_t interesting[] = {0, 1, -1, 2, 3, 4, 8, 9, 28, 29, 64, 65, 127, 128, 255, 0x7fffffff,
                                          (int32_t)0x80000000, 1 << 20};
    int edits = 1 + gen() % 3;
    for (int e = 0; e < edits && !b.empty(); ++e) {
        size_t at = gen() % b.size();
        switch (gen() % 6) {
        case 0:
            b[at] ^= (char)(1 << (gen() % 8));
            break;
        case 1:
            b[at] = (char)gen();
            break;
        case 2: {  // an interesting 32-bit value at a field start
            at &= ~(size_t)3;
            int32_t v = interesting[gen() % (sizeof interesting / sizeof *interesting)];
            // Written lowest byte first and cut off at the end of the string, so an edit there may
            // change fewer than four bytes and never lengthens the file.
            for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = (char)((uint32_t)v >> (8 * i));
            break;
        }
        case 3:
            b.resize(at);
            break;
        case 4:
            b.insert(at, 1 + gen() % 8, (char)gen());
            break;
        default:
            // std::string clips the count at the end, so erasing up to 8 bytes near the end is
            // valid.
            b.erase(at, 1 + gen() % 8);
            break;
        }
    }
    return b;
}

// The most a loaded model of each kind may hold: 3 rows of 8 base models
// with duplex tables (each in 2 MiB-aligned huge pages), or indel models of
// length 32, plus slack.
size_t bound(const UMIErrorModel& m) {
    // The 4 MiB leave room for rounding the single and the duplex table up to 2 MiB pages.
    const size_t baseModel = (SimpleBaseErrorModelWithLookupTable::kSingleDoubles +
                              SimpleBaseErrorModelWithLookupTable::kDuplexDoubles + 64) * sizeof(double) +
                             (4 << 20);
    // d is the number of indel states. The cubic term, one vector per pair of states for duplex
    // reads, dominates: at length 32, d is 66 and d * d * d is 287496 doubles, about 2.3 MB.
    const size_t d = 2 * kMaxIndelLen + 2, indelModel = (d * d * 2 + d * d * d + 8 * d) * sizeof(double);
    if (m.name == "UMIBaseErrorModel") return m.group.models.size() * baseModel + (1 << 20);
    if (m.name == "UMIIndelErrorModel") return m.group.models.size() * indelModel + (1 << 20);
    // The two ByBigData kinds get a fixed bound, whatever number of values the file claims to
    // hold.
    if (m.name == "UMIBaseErrorModelByBigData") return 2 * baseModel + (1 << 20);
    return indelModel + (1 << 20);
}

}  // namespace

TEST(UmiModelFileDamageTest, DamagedFilesLoadOrFailCleanly) {
    testutil::TempDir dir("umifuzz");
    const std::string path = dir / "model";
    // The fixed seed repeats the same random sequence on each run, so a failure can be reproduced.
    std::mt19937 gen(20261218);
    int loaded = 0, refused = 0;
    for (const Seed& seed : seeds()) {
        for (int round = 0; round < seed.rounds; ++round) {
            std::string bytes = mutate(seed.bytes, gen);
            testutil::writeFile(path, bytes);
            // Taken after the damaged bytes exist and before the load, so that the difference
            // counts what the model holds while m is still alive.
            size_t before = heapInUse();
            try {
                std::unique_ptr<UMIErrorModel> m = UMIErrorModel::createFromFile(UMIModelParam(), path.c_str());
                ++loaded;
                size_t grown = heapInUse() - before;
                EXPECT_LE(grown, bound(*m)) << m->name << " models " << m->group.models.size();
                EXPECT_LE(m->group.models.size(), 3u * kMaxRowEntries);
                // A loaded model answers for every group shape.
                for (int flag = 0; flag < 3; ++flag)
                    for (int count : {1, 2, 9, 40})
                        if (const ErrorModel* em = m->getErrorModel(count, flag)) {
                            // Sized by the model itself, 4 for bases and 2n + 2 for indels, so a
                            // dim that disagrees with the tables shows up as an access out of
                            // bounds.
                            std::vector<double> lik(em->dim, 1.0);
                            em->applyObs({{0, 30}, {1, 20}, {2, 40}}, lik.data());
                            em->applyDuplexObs({{0, 30, 0, 20}, {1, 2, 3, 4}}, lik.data());
                        }
            } catch (const InvalidArgument& e) {
                ++refused;
                ASSERT_NE(nullptr, strstr(e.what(), "Failed to load model file"))
                    << e.what() << " (seed " << seed.bytes.size() << " round " << round << ")";
            }
        }
    }
    // If all files ended the same way, one of the two paths would have gone untested.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}
