/*
 * Compares the read length filter with samtools length expressions on a BAM made for the purpose,
 * whose reads run from 91 to 150 bases.
 */
#include <gtest/gtest.h>

#include "../ReadFilterTestUtil.h"
#include "readdata/filters/ReadLengthFilter.h"

using rftest::create;

// Reads of many lengths: the first records of D1 cut to 150 - (i % 60) bases.
TEST(ReadLengthFilter, MatchesSamtoolsOnVariedLengths) {
    bamtest::TempDir d;
    std::string bam = d.file("lens.bam");
    int st = 0;
    // Sequence, qualities and CIGAR are cut together, because samtools refuses a mapped record
    // whose CIGAR and sequence lengths differ. Record 59 gets 150 - 59 = 91 bases and record 60
    // gets 150 again.
    bamtest::run("samtools view -h '" + rftest::kD1 + "' | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} "
                 "{ if (++i > 4000) exit; n = 150 - (i % 60); $10 = substr($10, 1, n); $11 = substr($11, 1, n); "
                 "if ($6 != \"*\") $6 = n \"M\"; print }' | samtools view -b -o '" + bam + "' - 2>&1", &st);
    ASSERT_EQ(st, 0);
    struct Case { const char* settings; const char* samtools; };
    // Both bounds are inclusive, and 0x80 is read as hexadecimal 128.
    const Case cases[] = {
        {"min_read_len=120", "-e 'length(seq) >= 120'"},
        {"max_read_len=100", "-e 'length(seq) <= 100'"},
        {"min_read_len=95,max_read_len=0x80", "-e 'length(seq) >= 95 && length(seq) <= 128'"},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        auto f = create("ReadLengthFilter", c.settings);
        ASSERT_TRUE(f);
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        // Only the clone is run, so a bound lost in copying would show as a difference.
        rftest::expectKeepsLikeSamtools(bam, {clone.get()}, c.samtools, c.settings ? c.settings : "(none)",
                                        !c.settings);
    }
}
