/*
 * Runs the logger for real and reads back what it wrote. The fixture points the one output that
 * all loggers share at a temporary file, and lines() returns what was added since its previous
 * call, so a test can log, check and log again. Most checks then match a line against one pattern
 * and compare its tag, level word and message.
 */
#include "base/Logger.h"
#include "base/ErrorFormat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends every logger's lines to a temporary file for the test's lifetime.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = tmpfile();
        ASSERT_NE(file_, nullptr);
        Logger::setOutput(file_);
    }
    void TearDown() override {
        // The output is shared beyond this fixture, so it is detached before the file is closed;
        // otherwise a later logger could write to a closed stream.
        Logger::setOutput(nullptr);
        if (file_) fclose(file_);
    }
    // The lines written since the previous call.
    std::vector<std::string> lines() {
        // Writing and reading share one stream, and C requires a flush or a seek between the two.
        fflush(file_);
        fseek(file_, read_, SEEK_SET);
        std::vector<std::string> r;
        char buf[8192];
        while (fgets(buf, sizeof(buf), file_)) {
            std::string l(buf);
            // A line longer than the buffer would also arrive without its newline and be reported
            // here.
            EXPECT_FALSE(l.empty() || l.back() != '\n') << "unterminated line: " << l;
            if (!l.empty() && l.back() == '\n') l.pop_back();
            r.push_back(l);
        }
        read_ = ftell(file_);
        fseek(file_, 0, SEEK_END);  // the stream goes back to writing
        return r;
    }
    FILE* file_ = nullptr;
    long read_ = 0;
};

// Group 1 is the tag, group 2 the level word padded to five characters, group 3 the message.
const std::regex kLine(R"(^\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} (\S+) (ERROR|WARN |INFO |DEBUG|TRACE):(.*)$)");

TEST_F(LoggerTest, LineFormatAndLevels) {
    Logger logger("Tester");
    EXPECT_EQ(logger.level(), Logger::INFO);
    struct { int setLevel; std::vector<std::string> want; } cases[] = {
        {Logger::INFO, {"ERROR:e 1", "WARN :w 2", "INFO :i 3"}},
        {Logger::ERROR, {"ERROR:e 1"}},
        {Logger::TRACE, {"ERROR:e 1", "WARN :w 2", "INFO :i 3", "DEBUG:d 4", "TRACE:t 5"}},
    };
    for (auto& c : cases) {
        logger.setLevel(c.setLevel);
        logger.error("e %d", 1);
        logger.warn("w %d", 2);
        logger.info("i %d\n", 3);  // a trailing newline is not doubled
        logger.debug("d %d", 4);
        logger.trace("t %d", 5);
        std::vector<std::string> got;
        for (auto& l : lines()) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
            EXPECT_EQ(m[1].str(), "Tester");
            got.push_back(m[2].str() + ":" + m[3].str());
        }
        EXPECT_EQ(got, c.want) << "level " << c.setLevel;
        // Levels grow with verbosity: at INFO the DEBUG level is off, at TRACE it is on.
        EXPECT_EQ(logger.enabled(Logger::DEBUG), c.setLevel >= Logger::DEBUG);
    }
}

// Paths in messages may be URLs carrying credentials.
TEST_F(LoggerTest, UrlsInMessagesAreRedacted) {
    Logger logger("Remote");
    logger.info("Reading %s", "https://alice:pw123@h/x.bam?X-Amz-Signature=s1g&part=2");
    const char* text = format_error("Failed to open %s: %s\n", "http://bob:pw456@h/y.bam", "No such file");
    auto got = lines();
    // Only the info call adds a line; format_error hands its text back instead of logging it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("Reading https://REDACTED@h/x.bam?X-Amz-Signature=REDACTED&part=2"), std::string::npos)
        << got[0];
    EXPECT_STREQ(text, "Error: Failed to open http://REDACTED@h/y.bam: No such file\n");
}

TEST_F(LoggerTest, NullTagReportsUnderInit) {
    Logger logger(nullptr);
    EXPECT_STREQ(logger.tag(), "INIT");
    // Nothing was logged explicitly, so the single line comes from the constructor.
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
    EXPECT_EQ(m[1].str(), "INIT");
    EXPECT_EQ(m[2].str(), "ERROR");
    EXPECT_EQ(m[3].str(), "Initial logger with NULL tag.");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
    Logger logger("Many");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logger.info("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
        });
    // All writers must finish before lines() moves the position of the shared stream.
    for (auto& th : threads) th.join();
    auto got = lines();
    // 4 threads times 200 lines.
    ASSERT_EQ(got.size(), 800u);
    for (auto& l : got) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
}

TEST(LoggerLevelWordTest, FiveCharacterWords) {
    const char* want[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(Logger::levelWord(i), want[i]);
}

}  // namespace
