#include "base/JavaRandom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "TestUtil.h"
#include "base/Exception.h"

namespace {

// Which draw the i-th step of the mixed sequence makes; the Java program
// below uses the same formula.
int opOf(int i) { return (i * 31 + (i >> 3)) % 4; }

const int kDraws = 10000;

const char* kJava =
    "import java.util.Random;\n"
    "public class Draws {\n"
    "  public static void main(String[] a) {\n"
    "    StringBuilder b = new StringBuilder();\n"
    "    for (String s : a) {\n"
    "      Random r = new Random(Long.parseLong(s));\n"
    "      for (int i = 0; i < 10000; ++i) {\n"
    "        switch ((i * 31 + (i >> 3)) % 4) {\n"
    "          case 0: b.append(Long.toHexString(Double.doubleToRawLongBits(r.nextDouble()))); break;\n"
    "          case 1: b.append(r.nextBoolean() ? 1 : 0); break;\n"
    "          case 2: b.append(r.nextLong()); break;\n"
    "          default: b.append(Long.toHexString(Double.doubleToRawLongBits(r.nextGaussian())));\n"
    "        }\n"
    "        b.append('\\n');\n"
    "      }\n"
    "    }\n"
    "    System.out.print(b);\n"
    "  }\n"
    "}\n";

uint64_t bitsOf(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

double fromHex(const std::string& h) {
    uint64_t u = std::stoull(h, nullptr, 16);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

TEST(JavaRandom, MixedDrawsEqualTheJdk) {
    std::vector<int64_t> seeds = {0, 1, 42, -7, int64_t(1) << 40};
    std::random_device rd;
    seeds.push_back(int64_t((uint64_t(rd()) << 32) | rd()));

    testutil::TempDir dir("javarandom");
    testutil::writeFile(dir / "Draws.java", kJava);
    int status = 0;
    std::string log = testutil::run("cd " + testutil::shellQuote(dir.path) + " && javac Draws.java 2>&1", &status);
    ASSERT_EQ(status, 0) << "javac (default-jdk-headless) is needed: " << log;
    std::string cmd = "java -cp " + testutil::shellQuote(dir.path) + " Draws";
    for (int64_t s : seeds) cmd += " " + std::to_string(s);
    std::vector<std::string> want = testutil::lines(testutil::run(cmd, &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(want.size(), seeds.size() * kDraws);

    size_t line = 0;
    for (int64_t s : seeds) {
        JavaUtil::Random r(s);
        int gaussians = 0;
        for (int i = 0; i < kDraws; ++i, ++line) {
            const std::string& w = want[line];
            SCOPED_TRACE("seed " + std::to_string(s) + " draw " + std::to_string(i));
            switch (opOf(i)) {
                case 0:
                    ASSERT_EQ(bitsOf(r.nextDouble()), bitsOf(fromHex(w)));
                    break;
                case 1:
                    ASSERT_EQ(r.nextBoolean() ? "1" : "0", w);
                    break;
                case 2:
                    ASSERT_EQ(r.nextLong(), std::stoll(w));
                    break;
                default:
                    // Bit for bit: the deviates use the JDK's own logarithm.
                    ASSERT_EQ(bitsOf(r.nextGaussian()), bitsOf(fromHex(w)));
                    ++gaussians;
            }
        }
        EXPECT_GT(gaussians, kDraws / 5);
    }
}

TEST(JavaRandom, SeedingAndCachedDeviate) {
    // Seed 0 starts from the multiplier itself; the first nextDouble uses the
    // states after one and two steps.
    JavaUtil::Random zero(0);
    EXPECT_EQ(zero.state(), 0x5DEECE66DLL);
    uint64_t s1 = (0x5DEECE66DULL * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
    uint64_t s2 = (s1 * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
    double want = double(((s1 >> 22) << 27) + (s2 >> 21)) / double(1ULL << 53);
    EXPECT_EQ(zero.nextDouble(), want);
    EXPECT_EQ(uint64_t(zero.state()), s2);

    // A negative seed keeps only 48 bits of the xor.
    EXPECT_EQ(JavaUtil::Random(-1).state(), int64_t(~0x5DEECE66DULL & ((1ULL << 48) - 1)));

    // The second deviate of a pair costs no step of the state.
    JavaUtil::Random g(42);
    g.nextGaussian();
    int64_t after = g.state();
    EXPECT_NE(after, JavaUtil::Random(42).state());
    double second = g.nextGaussian();
    EXPECT_EQ(g.state(), after);
    EXPECT_TRUE(std::isfinite(second));
    g.nextGaussian();
    EXPECT_NE(g.state(), after);
}

// Bounds that take the power-of-two path (0 included), the plain modulo path,
// and one so large that about half of all draws are rejected.
TEST(JavaRandom, NextIntEqualsTheJdk) {
    const std::vector<int32_t> bounds = {1, 2, 101, 128, 1000, (1 << 30) + 1, 0x7fffffff};
    const char* java =
        "import java.util.Random;\n"
        "public class Ints {\n"
        "  public static void main(String[] a) {\n"
        "    StringBuilder b = new StringBuilder();\n"
        "    for (int k = 1; k < a.length; ++k) {\n"
        "      Random r = new Random(Long.parseLong(a[0]));\n"
        "      int n = Integer.parseInt(a[k]);\n"
        "      for (int i = 0; i < 2000; ++i) b.append(r.nextInt(n)).append('\\n');\n"
        "    }\n"
        "    System.out.print(b);\n"
        "  }\n"
        "}\n";
    testutil::TempDir dir("javarandom");
    testutil::writeFile(dir / "Ints.java", java);
    int status = 0;
    std::string log = testutil::run("cd " + testutil::shellQuote(dir.path) + " && javac Ints.java 2>&1", &status);
    ASSERT_EQ(status, 0) << "javac (default-jdk-headless) is needed: " << log;
    std::string cmd = "java -cp " + testutil::shellQuote(dir.path) + " Ints 1216";
    for (int32_t b : bounds) cmd += " " + std::to_string(b);
    std::vector<std::string> want = testutil::lines(testutil::run(cmd, &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(want.size(), bounds.size() * 2000);
    size_t line = 0;
    for (int32_t b : bounds) {
        JavaUtil::Random r(1216);
        for (int i = 0; i < 2000; ++i, ++line) {
            SCOPED_TRACE("bound " + std::to_string(b) + " draw " + std::to_string(i));
            ASSERT_EQ(std::to_string(r.nextInt(b)), want[line]);
        }
    }
}

TEST(JavaRandom, NextIntPinnedDrawsAndReseeding) {
    // After seed 1216 the state is the seed xor the multiplier; a power-of-two
    // bound takes the top bits of the 31-bit draw, another bound its remainder.
    JavaUtil::Random r(1216);
    EXPECT_EQ(r.state(), int64_t(1216 ^ 0x5DEECE66DLL));
    const uint64_t s1 = (uint64_t(1216 ^ 0x5DEECE66DLL) * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
    const uint64_t s2 = (s1 * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
    EXPECT_EQ(r.nextInt(128), int32_t((s1 >> 17) >> 24));
    EXPECT_EQ(r.nextInt(101), int32_t((s2 >> 17) % 101));

    // Reseeding forgets the state and a pending deviate.
    r.nextGaussian();
    r.setSeed(1216);
    JavaUtil::Random fresh(1216);
    EXPECT_EQ(r.state(), fresh.state());
    EXPECT_EQ(bitsOf(r.nextGaussian()), bitsOf(fresh.nextGaussian()));

    EXPECT_THROW(r.nextInt(-1), InvalidArgument);
}

}  // namespace
