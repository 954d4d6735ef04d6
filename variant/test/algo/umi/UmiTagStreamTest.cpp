// The runs of a tag-sorted chunk file merged into one stream, record for
// record against samtools merge -n -t RX of the same runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <string>

#include "TestUtil.h"
#include "algo/umi/UmiChunkFixture.h"
#include "algo/umi/UmiTagStream.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/BamWriter.h"

using testutil::TempDir;

namespace {

// The record's fields with its tags in name order (samtools merge moves
// the RG tag to the end).
std::vector<std::string> normalised(const std::string& text) {
    // Rebuilds each SAM line with its tags sorted, so two texts compare equal when they differ
    // only in tag order. The order of the records themselves is kept.
    std::vector<std::string> out;
    for (const std::string& l : testutil::lines(text)) {
        std::vector<std::string> f;
        size_t a = 0;
        // The loop pushes only fields that end in a tab. The last field has none and is pushed
        // after the loop: "a\tb" gives "a" here and "b" below.
        for (size_t b; (b = l.find('\t', a)) != std::string::npos; a = b + 1) f.push_back(l.substr(a, b - a));
        f.push_back(l.substr(a));
        // A SAM line has eleven fixed columns, so tags start at index 11. The fixed columns must
        // stay in place, and a line of exactly eleven fields has nothing to sort.
        if (f.size() > 11) std::sort(f.begin() + 11, f.end());
        std::string r;
        for (const std::string& x : f) r += (r.empty() ? "" : "\t") + x;
        out.push_back(r);
    }
    return out;
}

}  // namespace

TEST(UmiTagStream, MergedRunsEqualSamtoolsMerge) {
    TempDir t("umitagstream");
    const umitrain::Fixture fx = umichunk::smallDeep(t.path, true);
    struct Case {
        int runs, threads, untagEvery;
    } cases[] = {{1, 0, 0}, {5, 0, 0}, {8, 4, 0}, {3, 2, 97}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.runs) + " runs, " + std::to_string(c.threads) + " threads, untag " +
                     std::to_string(c.untagEvery));
        // The thread count is not part of the name, so two cases that differ only in threads would
        // write the same files.
        const std::string name = "c" + std::to_string(c.runs) + "_" + std::to_string(c.untagEvery);
        const umichunk::Chunks ch = umichunk::make(t.path, fx.bam, c.runs, name, c.untagEvery);
        std::string runs;
        for (const std::string& r : ch.runBams) runs += " '" + r + "'";
        const std::string peer = t / (name + "_peer.bam");
        // -n with -t RX orders by the tag value and then by read name. -c and -p merge equal @RG
        // and @PG IDs instead of renaming them, which would change the RG and PG tags of the
        // records compared.
        testutil::peer("samtools merge -c -p -f -n -t RX -o '" + peer + "'" + runs + " && echo ok");

        testutil::Pool pool(c.threads);
        std::unique_ptr<MultiChunkStream<BamTagLess>> s(
            open_umi_tag_stream(ch.file, "RX", c.threads ? &pool.pool : nullptr));
        const std::string ours = t / (name + "_ours.bam");
        BamWriter w(ours, {});
        w.open(nullptr, s->header(), 1, 0);
        // The record starts as null and is reused by the calls of next. The test owns it and frees
        // it after the loop, if there is one.
        bam1_t* b = nullptr;
        int64_t n = 0;
        while (s->next(b) > 0) {
            w.write(b);
            ++n;
        }
        if (b) bam1_destroy(b);
        w.doneBam();
        // The writer was opened with this stream's header, so the stream goes only after the
        // writer is done.
        s.reset();
        const std::string a = testutil::peer("samtools view '" + w.currentPath + "'");
        const std::string e = testutil::peer("samtools view '" + peer + "'");
        EXPECT_EQ(n, (int64_t)testutil::lines(e).size());
        // Keeps the comparison from passing on empty or tiny outputs.
        EXPECT_GT(n, 1000);
        // Large texts: the first differing line only.
        const auto la = normalised(a), le = normalised(e);
        size_t i = 0;
        while (i < la.size() && i < le.size() && la[i] == le[i]) ++i;
        // The scan stops at the first difference or at the end of the shorter list. Requiring i to
        // reach both ends makes a missing tail fail too, and "-" is printed for the side that ran
        // out.
        EXPECT_TRUE(i == la.size() && i == le.size())
            << "line " << i << ":\n ours " << (i < la.size() ? la[i] : "-") << "\n peer " << (i < le.size() ? le[i] : "-");
        if (c.untagEvery) {
            // Untagged records come first.
            size_t untagged = 0;
            while (untagged < la.size() && la[untagged].find("\tRX:Z:") == std::string::npos) ++untagged;
            // Without enough untagged records the loop below would prove little about their place.
            EXPECT_GT(untagged, 10u);
            for (size_t k = untagged; k < la.size(); ++k)
                ASSERT_NE(la[k].find("\tRX:Z:"), std::string::npos) << "untagged record after tagged ones: " << k;
        }
    }
}

TEST(UmiTagStream, OpeningErrorsNameTheFile) {
    TempDir t("umitagstreambad");
    const umitrain::Fixture fx = umichunk::smallDeep(t.path, false);
    const umichunk::Chunks ch = umichunk::make(t.path, fx.bam, 2, "good");
    // Read only for its size, which places an offset behind the end of the file. A BGZF virtual
    // offset holds the file position above its low 16 bits, hence the shift in that case.
    const std::string bytes = testutil::readFile(ch.file.first);
    testutil::writeFile(t / "garbage.bam", "not a BAM file at all\n");
    struct Case {
        const char* what;
        MultiChunkFileInfo info;
        const char* tag;
        std::string text;
    } cases[] = {
        {"missing file", {t / "none.bam", {0, 1}}, "RX", "none.bam"},
        {"not a BAM file", {t / "garbage.bam", {0, 1}}, "RX", "garbage.bam"},
        {"one offset", {ch.file.first, {ch.file.second[0]}}, "RX", "no run (1 offsets)"},
        {"no offset", {ch.file.first, {}}, "RX", "no run (0 offsets)"},
        {"offset past the end", {ch.file.first, {(uint64_t)(bytes.size() + 4096) << 16, ~(uint64_t)0}}, "RX",
         "good.bam"},
        {"bad tag", ch.file, "RXZ", "UMI tag must be two characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty when nothing throws. As each expected text is non-empty, a case that opens
        // and reads without an error fails.
        std::string text;
        try {
            std::unique_ptr<MultiChunkStream<BamTagLess>> s(open_umi_tag_stream(c.info, c.tag, nullptr));
            bam1_t* b = nullptr;
            // The stream is drained because an error may show up only when the first records are
            // read, not while opening.
            while (s->next(b) > 0) {
            }
            if (b) bam1_destroy(b);
        } catch (const Exception& e) {
            text = e.text();
        }
        EXPECT_NE(text.find(c.text), std::string::npos) << "[" << text << "]";
    }
}
