/*
 * Compares redacted and quoted command lines with fixed expected strings: login parts and secret
 * query values inside URLs become REDACTED, and the quoted form adds escapes and enclosing quotes
 * to the redacted text.
 */
#include "base/Redact.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactTest, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Parameter names match whole and in either letter case: SIGNATURE is caught, tokens is not. A
    // value ends at '&', '#' or a space, so what follows it stays, and an empty value still
    // becomes REDACTED.
    const Case cases[] = {
        {"driver -r ref.fa -i in.bam -t 8", "driver -r ref.fa -i in.bam -t 8"},
        {"driver -i https://user:pw@host.example/a.bam", "driver -i https://REDACTED@host.example/a.bam"},
        {"driver -i ftp://anonymous@host/a.bam", "driver -i ftp://REDACTED@host/a.bam"},
        {"driver -i s3://bucket/key.bam?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F1&X-Amz-Signature=f00d&X-Amz-Security-Token=tok -t 2",
         "driver -i s3://bucket/key.bam?X-Amz-Algorithm=AWS4&X-Amz-Credential=REDACTED&X-Amz-Signature=REDACTED&X-Amz-Security-Token=REDACTED -t 2"},
        {"x https://h/p?OSSAccessKeyId=id&Expires=1&Signature=s%3D", "x https://h/p?OSSAccessKeyId=REDACTED&Expires=1&Signature=REDACTED"},
        {"x https://h/p?AccessKeyId=a&token=b&sig=c&size=3", "x https://h/p?AccessKeyId=REDACTED&token=REDACTED&sig=REDACTED&size=3"},
        {"x https://h/p?SIGNATURE=a#frag", "x https://h/p?SIGNATURE=REDACTED#frag"},
        {"x https://h/p?tokens=a&x-amz-signature=", "x https://h/p?tokens=a&x-amz-signature=REDACTED"},
        {"x https://u:p@h/a https://h/b?sig=1", "x https://REDACTED@h/a https://h/b?sig=REDACTED"},
        {"x -ihttps://u:p@h/a", "x -ihttps://REDACTED@h/a"},
        {"x https://h/p/user@2x.bam", "x https://h/p/user@2x.bam"},  // '@' in the path is no user
        {"x ://nothing a=b", "x ://nothing a=b"},
        {"x in.bam?sig=1", "x in.bam?sig=1"},  // not a URL
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_command_line(c.in), c.out) << c.in;
}

// A header value: redacted first, then quotes and backslashes escaped so an
// argument cannot end the value.
TEST(RedactTest, QuotedHeaderValue) {
    EXPECT_EQ(quoted_command_line(""), "\"\"");
    EXPECT_EQ(quoted_command_line("d --algo X a\"b c\\d"), "\"d --algo X a\\\"b c\\\\d\"");
    // The text needs both steps: the login goes, and the quote right after the path comes out
    // escaped, leaving the last quote as the only one that closes the value.
    EXPECT_EQ(quoted_command_line("d -i https://u:p@h/a\""), "\"d -i https://REDACTED@h/a\\\"\"");
}

}  // namespace
