/*
 * Checks how orientation bias counts travel through files: the text alt table, the binary partial
 * files that get merged, and the histogram text file. Partial builds the bytes of a partial file
 * by hand, so the merge test can alter one field at a time and look for the matching message. The
 * alt table test instead lets writePartial make the file that readPartial reads back. readPartial
 * adds to the caller's OrientationCounts and hands site rows to a callback, so reading two files
 * into one object sums them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/OrientationBiasFiles.h"
#include "base/Exception.h"

namespace {

using testutil::TempDir;

// A partial file by hand: max_depth, sample, histogram counts (every ref
// bin of ACG at depth d set to refAtDepth), then the alt records.
struct Partial {
    // Also the length of each histogram row, so it must be at least 3 for bytes() to set the depth
    // 3 bin.
    int32_t maxDepth = 5;
    std::string sample = "T1";
    int64_t storedNameLength = -1;  // the length field when it must lie
    // The five values are ref_count, alt_count, ref_f1r2, alt_f1r2 and depth. bytes() copies 20
    // bytes from each vector, so a shorter one would be read past its end.
    std::vector<std::pair<std::string, std::vector<int32_t>>> records;  // context, 4 counts + depth
    int32_t acgAtDepth3 = 7;
    int cutRecordBytes = 0;  // bytes cut off the end
    size_t keepBytes = 0;    // when not 0, only this many bytes

    // Integers go out in the machine's own byte order with no padding. With maxDepth 5 and sample
    // T1 the head takes 4 + 4 + 2 = 10 bytes, the 64 reference rows 1280 and the 384 alt rows
    // 7680. The site records follow up to the end of the file, with no count before them.
    std::string bytes() const {
        std::string b;
        auto put = [&](const void* p, size_t n) { b.append((const char*)p, n); };
        put(&maxDepth, 4);
        const int32_t len = storedNameLength >= 0 ? (int32_t)storedNameLength : (int32_t)sample.size();
        put(&len, 4);
        b += sample;
        std::vector<int32_t> zero(maxDepth, 0);
        for (const std::string& c : allContexts()) {
            std::vector<int32_t> row = zero;
            // Depths start at 1, so index 2 is depth 3.
            if (c == "ACG") row[2] = acgAtDepth3;
            put(row.data(), 4 * row.size());
        }
        for (size_t i = 0; i < allAltNames().size(); ++i) {
            std::vector<int32_t> row = zero;
            if (allAltNames()[i] == "ACG_T_F1R2") row[maxDepth - 1] = 2;
            put(row.data(), 4 * row.size());
        }
        // A three-letter context makes a record of 8 + 3 + 20 + 1 = 32 bytes; the last byte is the
        // alt base.
        for (const auto& r : records) {
            const uint64_t l = r.first.size();
            put(&l, 8);
            b += r.first;
            put(r.second.data(), 20);
            b += 'T';
        }
        // A cut of 5 bytes leaves 27 of the last record's 32, so the records before it stay whole.
        // keepBytes takes precedence over cutRecordBytes.
        return keepBytes ? b.substr(0, keepBytes) : b.substr(0, b.size() - cutRecordBytes);
    }
};

TEST(OrientationBiasFilesTest, SplitFields) {
    struct Case {
        const char* line;
        std::vector<std::string> fields;
    };
    // Repeated blanks make no empty field, but two tabs in a row do, and that ends the split.
    const std::vector<Case> cases = {
        {"ACG\t5\t2\t1\t0\t7\tT\n", {"ACG", "5", "2", "1", "0", "7", "T"}},
        {"  ACG  5 2\t3 \t\n", {"ACG", "5", "2", "3"}},
        {"ACG\t\t5\t2", {"ACG"}},
        // A blank ends the field and the tab right after it makes an empty
        // field, which ends the split.
        {"ACG \t5", {"ACG"}},
        {"\n", {}},
    };
    for (const Case& c : cases) {
        // The fields point into this buffer, so it must be writable, keep its final zero byte and
        // outlive f.
        std::vector<char> buf(c.line, c.line + strlen(c.line) + 1);
        std::vector<char*> f;
        const int n = OrientationBiasFiles::splitFields(buf.data(), f);
        std::vector<std::string> got(f.begin(), f.end());
        EXPECT_EQ(got, c.fields) << c.line;
        EXPECT_EQ(n, (int)c.fields.size());
    }
}

TEST(OrientationBiasFilesTest, AltTableDepthColumnCountsOnlyWhenReadAsText) {
    TempDir dir;
    // ACG written with an edited depth column (40 instead of 9), and a TGT
    // row that folds to ACA.
    testutil::writeFile(dir / "alt_table",
                        "#<METADATA>SAMPLE=T1\ncontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n"
                        "ACG\t6\t3\t2\t3\t40\tT\nTGT\t7\t5\t2\t1\t12\tA\nANG\t1\t2\t0\t0\t3\tC\nshort\trow\n");
    // An empty name accepts the table's sample and receives it; a name already set must match, as
    // the T2 call below shows.
    std::string sample;
    OrientationBiasModel::AltSites sites;
    OrientationBiasFiles::loadAltTable(dir / "alt_table", "OrientationBias", sample, sites);
    EXPECT_EQ(sample, "T1");
    // One entry per canonical context, with or without rows. The size is checked first because
    // operator[] would add a missing key.
    EXPECT_EQ(sites.size(), 32u);
    ASSERT_EQ(sites["ACG"].size(), 1u);
    EXPECT_EQ(sites["ACG"][0].depth, 40);
    ASSERT_EQ(sites["ACA"].size(), 1u);
    EXPECT_EQ(sites["ACA"][0].alt, 'T');
    // Folding TGT swaps the strands, so F1R2 counts become the rest of the reads: 5 - 1 = 4 alt
    // and 7 - 2 = 5 reference.
    EXPECT_EQ(sites["ACA"][0].alt_f1r2, 4);
    EXPECT_EQ(sites["ACA"][0].ref_f1r2, 5);

    std::string other = "T2";
    EXPECT_THROW(OrientationBiasFiles::loadAltTable(dir / "alt_table", "OrientationBias", other, sites), InvalidArgument);

    // Through a partial file the depth is reference + alt count again.
    OrientationCounts counts;
    counts.init("T1", 5);
    FILE* out = fopen((dir / "p1").c_str(), "wb");
    ASSERT_TRUE(out);
    ASSERT_TRUE(OrientationBiasFiles::writePartial(out, counts, dir / "alt_table", "OrientationBias"));
    // Closing flushes the buffered bytes, which readPartial needs to find on disk.
    fclose(out);
    OrientationCounts merged;
    std::vector<SiteStats> rows;
    OrientationBiasFiles::readPartial(dir / "p1", "OrientationBias", merged, [&](SiteStats& s) { rows.push_back(s); });
    // Only the two-field line is dropped. Rows are not folded here: TGT keeps its context and its
    // alt_f1r2 of 1.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::string(rows[0].context, 3), "ACG");
    // 6 + 3, not the 40 in the text.
    EXPECT_EQ(rows[0].depth, 9);
    EXPECT_EQ(std::string(rows[1].context, 3), "TGT");
    EXPECT_EQ(rows[1].alt_f1r2, 1);
    EXPECT_EQ(merged.sample, "T1");
    EXPECT_EQ(merged.maxDepth, 5);
}

TEST(OrientationBiasFilesTest, PartialFilesMergeOrFailNamingTheFile) {
    Partial good;
    good.records = {{"ACG", {6, 3, 2, 3, 9}}, {"TTT", {0, 2, 0, 1, 2}}};
    struct Case {
        const char* what;
        Partial second;
        const char* error;  // "" when the merge succeeds
    };
    Partial otherSample = good;
    otherSample.sample = "T2";
    Partial otherDepth = good;
    otherDepth.maxDepth = 6;
    Partial truncated = good;
    truncated.cutRecordBytes = 5;
    Partial longName = good;
    longName.sample = std::string(1024, 'S');
    Partial lyingName = good;
    lyingName.storedNameLength = 1000;
    // Ten bytes are the two length fields and "T1", so the file ends where the claimed 1000-byte
    // name has barely begun.
    lyingName.keepBytes = 10;
    Partial noName = good;
    noName.sample = "";
    Partial altF1R2AboveAlt = good;
    altF1R2AboveAlt.records = {{"ACG", {6, 3, 2, 4, 9}}};
    Partial negative = good;
    // The depth still equals -1 + 3, so only the sign makes the row impossible.
    negative.records = {{"ACG", {-1, 3, 0, 1, 2}}};
    Partial negativeBin = good;
    negativeBin.acgAtDepth3 = -4;
    Partial badLength = good;
    badLength.records = {{"ACGT", {6, 3, 2, 1, 9}}};
    const std::vector<Case> cases = {
        {"same sample and depth", good, ""},
        {"another sample", otherSample, "is of sample T2, not T1 as"},
        {"another max_depth", otherDepth, "was written with max_depth 6, not 5 as"},
        {"truncated record", truncated, "truncated record in partial file"},
        {"overlong name", longName, "holds a sample name of 1024 bytes"},
        {"name past the end", lyingName, "holds a sample name of 1000 bytes"},
        {"no name", noName, "is of sample , not T1"},
        {"alt F1R2 above alt", altF1R2AboveAlt, "impossible counts in partial file"},
        {"negative count", negative, "impossible counts in partial file"},
        {"negative bin", negativeBin, "Failed to load file"},
        {"context of four letters", badLength, "damaged record in partial file"},
    };
    TempDir dir;
    testutil::writeFile(dir / "first", good.bytes());
    for (const Case& c : cases) {
        const std::string second = dir / "second";
        testutil::writeFile(second, c.second.bytes());
        // Fresh for each case, since readPartial accumulates and takes sample and max_depth from
        // the first file.
        OrientationCounts counts;
        int rows = 0;
        std::string error;
        try {
            for (const std::string& p : {dir / "first", second})
                OrientationBiasFiles::readPartial(p, "OrientationBias", counts, [&](SiteStats&) { ++rows; });
        } catch (const Exception& e) {
            error = e.what();
        }
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
            // The first file is intact in each case, so the message has to name the second.
            EXPECT_NE(error.find(second), std::string::npos) << c.what << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << c.what;
        EXPECT_EQ(rows, 4);
        // Two files summed: 7 + 7 sites of ACG at depth 3, 2 + 2 single-alt
        // sites in the last bin.
        EXPECT_EQ(counts.ref.count(counts.ref.find("ACG"), 2), 14);
        EXPECT_EQ(counts.ref.totals[counts.ref.find("ACG")], 14);
        EXPECT_EQ(counts.alt.count(counts.alt.find("ACG_T_F1R2"), 4), 4);
    }
    // A first file that cannot be read, or whose sets are cut short.
    OrientationCounts counts;
    auto none = [](SiteStats&) {};
    EXPECT_THROW(OrientationBiasFiles::readPartial(dir / "absent", "OrientationBias", counts, none), InvalidArgument);
    // 200 bytes hold the 10-byte head, nine whole reference rows of 20 bytes and half of the
    // tenth.
    testutil::writeFile(dir / "short", good.bytes().substr(0, 200));
    try {
        OrientationBiasFiles::readPartial(dir / "short", "OrientationBias", counts, none);
        ADD_FAILURE() << "a cut histogram set was accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to load file " + dir / "short"), std::string::npos) << e.what();
    }
}

TEST(OrientationBiasFilesTest, HistogramFileLayout) {
    OrientationCounts counts;
    counts.init("T1", 4);
    counts.ref.addToBin(counts.ref.find("AAC"), counts.bins.bin(2), 3);
    // Depth 900 is beyond the maximum of 4 and lands in the last bin, which is why the row of
    // depth 4 shows 5.
    counts.ref.addToBin(counts.ref.find("AAC"), counts.bins.bin(900), 5);
    TempDir dir;
    OrientationBiasFiles::writeHistogramFile(dir / "h", "OrientationBias", "T1", counts.ref);
    const std::vector<std::string> rows = testutil::lines(testutil::readFile(dir / "h"));
    // Four header lines, the column names and one row for each depth from 1 to 4.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], "## htsjdk.samtools.metrics.StringHeader");
    EXPECT_EQ(rows[1], "# T1");
    EXPECT_EQ(rows[2], "");
    EXPECT_EQ(rows[3], "## HISTOGRAM    java.lang.Integer");
    EXPECT_EQ(rows[4].substr(0, 18), "depth\tAAA\tAAC\tAAG\t");
    EXPECT_EQ(rows[6].substr(0, 7), "2\t0\t3\t0");
    EXPECT_EQ(rows[8].substr(0, 7), "4\t0\t5\t0");
    EXPECT_THROW(OrientationBiasFiles::writeHistogramFile(dir / "no/such/dir/h", "OrientationBias", "T1", counts.ref),
                 InvalidArgument);
}

}  // namespace
