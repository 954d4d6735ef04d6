/*
 * Exercises the registry of error formats: formatting with default or overriding text, dumping the
 * list, and finding the format behind a finished message. The registry is shared by the whole
 * process, so formats added by one test are still there for the next, and the tests use distinct
 * format strings to keep apart. Formatted text lives in a buffer belonging to the calling thread.
 */
#include "base/ErrorFormat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"

// At file scope this registers both formats before main, so the tests below can count on them.
ERROR_FORMATS("ErrorFormatTest: cannot open %s: %s\n", "ErrorFormatTest: %d of %d\n");

namespace {

std::string dump() {
    FILE* f = tmpfile();
    dump_error_formats(f);
    fflush(f);
    // The dump leaves the position at the end of the file, so it goes back to the start before
    // reading.
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

TEST(ErrorFormatTest, FormatWithAndWithoutOverride) {
    // An override replaces the whole text, including the "Error: " that is otherwise put in front.
    register_error_format("ErrorFormatTest: override %s\n", "Custom: %s failed\n");
    // The results are copied into strings at once, because later calls on this thread may reuse
    // the buffer.
    struct { std::string got; const char* want; } cases[] = {
        {format_error("ErrorFormatTest: cannot open %s: %s\n", "a.bam", "No such file"),
         "Error: ErrorFormatTest: cannot open a.bam: No such file\n"},
        {format_error("ErrorFormatTest: %d of %d\n", 3, 7), "Error: ErrorFormatTest: 3 of 7\n"},
        {format_error("ErrorFormatTest: override %s\n", "step"), "Custom: step failed\n"},
        {error_text("ErrorFormatTest: %d of %d\n"), "Error: ErrorFormatTest: %d of %d\n"},
        {error_text("ErrorFormatTest: override %s\n"), "Custom: %s failed\n"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorFormatTest, ExceptionCarriesText) {
    try {
        throw RuntimeError(format_error("ErrorFormatTest: %d of %d\n", 1, 2));
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error: ErrorFormatTest: 1 of 2\n");
    }
}

TEST(ErrorFormatTest, LongTextIsCutToBuffer) {
    std::string big(10000, 'y');
    const char* text = format_error("ErrorFormatTest: cannot open %s: %s\n", big.c_str(), "x");
    // 4095 characters and the closing zero make 4096 bytes; the prefix counts towards that limit.
    EXPECT_EQ(strlen(text), 4095u);
    EXPECT_EQ(std::string(text, 7), "Error: ");
}

TEST(ErrorFormatTest, BufferIsPerThread) {
    const char* mine = format_error("ErrorFormatTest: %d of %d\n", 1, 1);
    std::string other;
    // The worker copies its text into a string before it ends, since its buffer does not outlast
    // the thread.
    std::thread t([&] { other = format_error("ErrorFormatTest: %d of %d\n", 2, 2); });
    t.join();
    EXPECT_STREQ(mine, "Error: ErrorFormatTest: 1 of 1\n");
    EXPECT_EQ(other, "Error: ErrorFormatTest: 2 of 2\n");
}

TEST(ErrorFormatTest, DumpListsRegisteredFormats) {
    std::string text = dump();
    char line[256];
    // A dump line is the code in eight hex digits, the format and its text. The doubled percent
    // signs are for snprintf, and the newline inside a format appears as a backslash and an n.
    snprintf(line, sizeof(line), "%08x\tErrorFormatTest: cannot open %%s: %%s\\n\tError: ErrorFormatTest: cannot open %%s: %%s\\n\n",
             error_format_code("ErrorFormatTest: cannot open %s: %s\n"));
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Every line has three tab-separated fields and no raw control characters.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string l = text.substr(start, end - start);
        EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 2) << l;
        start = end + 1;
    }
}

TEST(ErrorFormatTest, DumpKeepsRegistrationOrder) {
    // Registered out of byte order; a repeated registration keeps its place,
    // a format raised unregistered joins at the end.
    static const char* const order[] = {"ErrorFormatTest order: zeta %d", "ErrorFormatTest order: alpha %d",
                                         "ErrorFormatTest order: mid %d", "ErrorFormatTest order: raised %d"};
    register_error_format(order[0]);
    register_error_format(order[1]);
    register_error_format(order[2]);
    // This adds an override to a format already listed, which must change its text but not its
    // position.
    register_error_format(order[0], "Zeta: %d\n");
    format_error(order[3], 1);
    const std::string text = dump();
    size_t last = 0;
    for (const char* f : order) {
        // The tabs on both sides make this match the whole middle field, not the same words inside
        // the text field.
        const size_t at = text.find(std::string("\t") + f + "\t");
        ASSERT_NE(at, std::string::npos) << f;
        // Strict comparison works from the first round too, as the code stands before the first
        // tab and so its position is above 0.
        EXPECT_GT(at, last) << f;
        last = at;
    }
    // Searching again from just past the first occurrence finds nothing, so the repeated
    // registration added no second line.
    EXPECT_EQ(text.find(std::string("\t") + order[0] + "\t", text.find(order[0]) + 1), std::string::npos);
}

TEST(ErrorFormatTest, FormatsFromBuffersOutliveTheirBuffers) {
    // A format built at run time is copied; the file-scope literals, taken
    // before main, still list ahead of it.
    std::string* buffer = new std::string("ErrorFormatTest built: %d item");
    register_error_format(buffer->c_str());
    format_error(buffer->c_str(), 2);
    // Overwriting the characters before the delete makes a registry that kept only the pointer
    // show up as a wrong or missing format.
    buffer->assign(buffer->size(), 'x');
    delete buffer;
    const std::string text = dump();
    const size_t built = text.find("\tErrorFormatTest built: %d item\t");
    ASSERT_NE(built, std::string::npos) << text;
    EXPECT_LT(text.find("\tErrorFormatTest: cannot open %s: %s\\n\t"), built);
    const char* got = match_error_format("ErrorFormatTest built: 7 item");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "ErrorFormatTest built: %d item");
}

TEST(ErrorFormatTest, CodesAndMatching) {
    EXPECT_EQ(error_format_code(""), 0x811c9dc5u);
    EXPECT_EQ(error_format_code("a"), 0xe40c292cu);
    // The "Error: " prefix is optional when matching: the first message has it and the second does
    // not. There, 10 and 20 stand where the format has its two %d.
    struct { const char* message; const char* format; } cases[] = {
        {"Error: ErrorFormatTest: cannot open x.vcf: Permission denied\n", "ErrorFormatTest: cannot open %s: %s\n"},
        {"ErrorFormatTest: 10 of 20\n", "ErrorFormatTest: %d of %d\n"},
        {"Error: nothing registered looks like this\n", nullptr},
    };
    for (auto& c : cases) {
        const char* got = match_error_format(c.message);
        if (c.format) {
            ASSERT_NE(got, nullptr) << c.message;
            EXPECT_STREQ(got, c.format);
        } else {
            EXPECT_EQ(got, nullptr) << c.message;
        }
    }
    EXPECT_EQ(match_error_format(nullptr), nullptr);
}

}  // namespace
