// The reads that a walk over small intervals hands a stage, end to end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

const std::string kDriver = std::string(QUANDREL_BUILD_DIR) + "/variant/driver";
const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
const std::string kBam = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";

}  // namespace

// Every 37th mapped read of a D1 stretch is flagged unmapped and keeps its
// place and CIGAR. Such a record covers one base, as in samtools' index and
// region queries, so ReadWriter over 75 small intervals writes exactly what
// samtools' multi-region query gives, at one thread and at three (where
// workers seek by one another's hints past the records between their
// intervals, and read short gaps through).
TEST(IntervalReadsTest, ReadWriterWritesWhatSamtoolsRegionsGiveWithUnmappedRecordsWithCigars) {
    testutil::TempDir t("interval_reads_");
    std::istringstream in(testutil::peer("samtools view -h " + kBam + " chr20_10M:1500001-1600000"));
    std::ofstream sam(t / "in.sam");
    std::string line;
    int mapped = 0, flagged = 0;
    while (std::getline(in, line)) {
        if (line[0] != '@') {
            std::vector<std::string> f;
            std::istringstream fs(line);
            for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
            const int flag = std::stoi(f[1]);
            if (f[5] != "*" && !(flag & 4) && ++mapped % 37 == 0) {
                line.replace(line.find('\t') + 1, f[1].size(), std::to_string(flag | 4));
                ++flagged;
            }
        }
        sam << line << '\n';
    }
    sam.close();
    ASSERT_GT(flagged, 100);
    const std::string bam = t / "in.bam";
    testutil::peer("samtools view -b -o " + bam + " " + t / "in.sam" + " && samtools index " + bam + " && echo ok");
    {
        std::ofstream bed(t / "small.bed");
        for (int s = 1500017; s + 150 <= 1600000; s += 1337) bed << "chr20_10M\t" << s << '\t' << s + 150 << '\n';
    }
    const std::string want = testutil::peer("samtools view -M -L " + t / "small.bed" + " " + bam);
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string("-t ") + threads);
        int status = 0;
        testutil::run(kDriver + " -t " + threads + " -r " + kRef + " -i " + bam + " --interval " + t / "small.bed" +
                          " --algo ReadWriter " + t / "out.bam" + " 2>&1",
                      &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(testutil::peer("samtools view " + t / "out.bam"), want);
    }
}
