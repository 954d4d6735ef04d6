/*
 * Saves model files, loads them again and damages them on purpose. A file is a run of '#' header
 * lines followed by a base64 envelope that holds the payload, and loading returns header and
 * payload separately. Each test works in its own temporary directory, and the failure tests check
 * the exact text on standard error as well as the returned flag. Damage has to be rejected with a
 * message instead of yielding a different payload.
 */
#include "base/ModelFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "TestUtil.h"

namespace {

class ModelFileTest : public testing::Test {
protected:
    std::string path(const char* name) const { return dir_.file(name); }
    static std::string slurp(const std::string& p) { return testutil::readFile(p); }
    static void spit(const std::string& p, const std::string& data) { testutil::writeFile(p, data); }
    // Loads p and returns what went to standard error.
    static std::string load_err(const std::string& p, bool& ok, std::string& header, std::string& body) {
        // Googletest allows one capture of standard error at a time, so each start must be paired
        // with the call that fetches the text.
        testing::internal::CaptureStderr();
        ok = load_model_file(p, header, body);
        return testing::internal::GetCapturedStderr();
    }

    // Googletest builds a new fixture for each test, so fixed file names do not clash between
    // tests.
    testutil::TempDir dir_{"modelfile_test_"};
};

const char* const HEADER = "##Created on 2026-12-17 by someone\n#second line\n";

TEST_F(ModelFileTest, RoundTrip) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "{\"k" + std::to_string(i) + "\":[1,2,3]},";
    // The binary payload needs its explicit length of 18 because it begins with a NUL. It also
    // contains a line starting with '#', which must come back as payload and not as header.
    const struct {
        std::string header, payload;
    } cases[] = {
        {HEADER, "{\"algo_name\":\"X\",\"repeat_model\":\"a\\tb\\n\"}"},
        {"", "{}"},
        {HEADER, ""},
        {HEADER, std::string("\0\xff\n#not a header\r\n", 18)},
        {"#x\n", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size());
        const std::string p = path("m.model");
        ASSERT_TRUE(save_model_file(p, c.header, c.payload));
        // The old contents show that loading replaces both strings rather than appending to them.
        std::string header = "stale", body = "stale";
        ASSERT_TRUE(load_model_file(p, header, body));
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(body, c.payload);
        EXPECT_EQ(slurp(p).compare(0, c.header.size(), c.header), 0);  // header written verbatim
    }
}

TEST_F(ModelFileTest, HeaderWithoutNewlineGetsOne) {
    const std::string p = path("m.model");
    ASSERT_TRUE(save_model_file(p, "#one line", "[1]"));
    std::string header, body;
    ASSERT_TRUE(load_model_file(p, header, body));
    // Without the added newline the base64 text would continue the header line and be lost as
    // header.
    EXPECT_EQ(header, "#one line\n");
    EXPECT_EQ(body, "[1]");
}

TEST_F(ModelFileTest, PayloadIsBase64OfTheEnvelope) {
    const std::string p = path("m.model");
    ASSERT_TRUE(save_model_file(p, HEADER, std::string(5000, 'x')));
    std::istringstream lines(slurp(p));
    std::string line;
    while (std::getline(lines, line)) {
        if (line[0] != '#') {
            EXPECT_LE(line.size(), 76u);
        }
    }
    // The system's base64 tool reads the body back to our magic.
    const std::string cmd = "grep -v '^#' '" + p + "' | base64 -d > '" + path("env") + "'";
    // grep drops the header lines, so an independent decoder sees just the payload text.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(path("env")).substr(0, 5), std::string("QMF1\x01"));
}

TEST_F(ModelFileTest, SaveFailures) {
    testing::internal::CaptureStderr();
    // The parent directory does not exist, so creation fails and the message carries the system's
    // reason.
    EXPECT_FALSE(save_model_file(path("no/such/dir/m.model"), HEADER, "{}"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create model file " + path("no/such/dir/m.model") + ": No such file or directory\n");

    testing::internal::CaptureStderr();
    // On Linux /dev/full opens normally but fails writes with "no space", so this reaches the
    // write error rather than the create error.
    EXPECT_FALSE(save_model_file("/dev/full", HEADER, "{}"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write to model file /dev/full: No space left on device\n");

    // A header line without '#' would be read back as payload.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_model_file(path("bad.model"), "#ok\nplain text\n", "{}"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to encode model data\n");
    // A rejected header must leave no file behind.
    EXPECT_NE(access(path("bad.model").c_str(), F_OK), 0);
}

TEST_F(ModelFileTest, LoadFailures) {
    bool ok = true;
    std::string header, body;
    EXPECT_EQ(load_err(path("missing"), ok, header, body),
              "Failed to load model file " + path("missing") + ": No such file or directory\n");
    EXPECT_FALSE(ok);

    const std::string good = path("good.model");
    ASSERT_TRUE(save_model_file(good, HEADER, "{\"a\":1,\"b\":\"some text to compress\"}"));
    const std::string text = slurp(good);
    // Offset of the first base64 character; it relies on HEADER ending in a newline, so that
    // nothing is inserted after it.
    const size_t body0 = std::string(HEADER).size();

    std::string flipped = text;
    // One valid base64 character replaces another, so the text still decodes and the damage must
    // be noticed in the envelope.
    flipped[body0 + 30] = flipped[body0 + 30] == 'A' ? 'B' : 'A';
    std::string version = text;
    version[body0 + 6] = version[body0 + 6] == 'E' ? 'F' : 'E';  // envelope byte 4

    // Missing, cut, altered and surplus text all give the same message. "header only" differs from
    // an empty payload, which is saved with an envelope and loads. A '#' line counts as header
    // only before the payload.
    const struct {
        const char* name;
        std::string data;
    } damaged[] = {
        {"empty", ""},
        {"header only", HEADER},
        {"truncated", text.substr(0, text.size() - 10)},
        {"flipped payload", flipped},
        {"version byte", version},
        {"plain json", std::string(HEADER) + "{\"a\":1}\n"},
        {"text after payload", text + "QUJD\n"},
        {"header line after payload", text + "#late\n"},
        {"bad padding", text.substr(0, text.size() - 1) + "=A=\n"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        spit(path("bad.model"), d.data);
        EXPECT_EQ(load_err(path("bad.model"), ok, header, body), "Failed to decode model data\n");
        EXPECT_FALSE(ok);
    }
}

TEST_F(ModelFileTest, RandomDamageNeverCrashes) {
    std::string payload;
    for (int i = 0; i < 200; ++i) payload += "{\"x\":" + std::to_string(i * 7919 % 1000) + "},";
    const std::string good = path("good.model");
    ASSERT_TRUE(save_model_file(good, HEADER, payload));
    const std::string text = slurp(good);
    // The fixed seed repeats the same damage on each run, so a reported iteration can be
    // reproduced.
    std::mt19937 rng(12345);
    const std::string p = path("fuzz.model");
    for (int iter = 0; iter < 400; ++iter) {
        std::string data = text;
        const int edits = 1 + rng() % 4;
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % data.size();
            switch (rng() % 3) {
                case 0: data[at] = static_cast<char>(rng()); break;
                // Cutting at position 0 leaves the data empty.
                case 1: data.resize(at); break;
                default: data[at] ^= static_cast<char>(1 << (rng() % 8)); break;
            }
            // A further edit would take a remainder by a size of 0, which is undefined.
            if (data.empty()) break;
        }
        spit(p, data);
        std::string header, body;
        bool ok;
        // The text is dropped: here it matters only that the load returns and what it returns.
        load_err(p, ok, header, body);
        // Damage may only ever touch the header text, never the payload.
        if (ok) {
            // Loading may still succeed, for example after an edit inside a header line or one
            // that wrote back the same byte.
            EXPECT_EQ(body, payload) << "iteration " << iter;
        }
    }
}

}  // namespace
