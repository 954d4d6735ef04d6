/*
 * Checks how CRAM index files are found, loaded, queried and written. CramIndexHelper collects
 * slice entries and writes a .crai, a .bai or both; CramIndex loads one of them and turns a region
 * into ranges of virtual offsets. Some tests feed one class with the output of the other, and
 * region reads through either kind of index are compared with samtools. Entries are kept in memory
 * with 0-based starts, while the .crai text counts from 1. Slice ordinals are not in that text and
 * are worked out on loading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "CramTestUtil.h"
#include "base/Exception.h"
#include "readdata/CramIndex.h"
#include "readdata/CramIndexHelper.h"

using namespace cramtest;

namespace {

// The same region in both notations. The samtools text has begin + 1 and an unchanged end, so
// 1520000 to 1520400 becomes 1520001-1520400.
struct IndexRegion {
    const char* what;
    int tid;
    uint32_t begin, end;  // 0-based, end exclusive
    const char* samtools;
};

// The second contig has no reads and the end of the first is empty, so queries with no result are
// covered too. A tid of -1 asks for the unplaced reads, which samtools writes as an asterisk.
const IndexRegion kRegions[] = {
    {"whole contig", 0, 0, 3000000, "chr20_10M"},
    {"contig start", 0, 0, 1500100, "chr20_10M:1-1500100"},
    {"contig end, no reads", 0, 2999000, 3000000, "chr20_10M:2999001-3000000"},
    {"contig without reads", 1, 0, 3000000, "chr20_34M"},
    {"inside one slice", 0, 1520000, 1520400, "chr20_10M:1520001-1520400"},
    {"across containers", 0, 1540000, 1620000, "chr20_10M:1540001-1620000"},
    {"one base", 2, 2150000, 2150001, "ecoli_MG1655:2150001-2150001"},
    {"last contig end", 2, 4600000, 4639675, "ecoli_MG1655:4600001-4639675"},
    {"last contig reads", 2, 2000000, 2210000, "ecoli_MG1655:2000001-2210000"},
    {"unplaced", -1, 0, 0, "*"},
};

// A copy of a CRAM indexed only by a .bai that CramIndexHelper builds from
// the entries of its .crai.
std::string baiOnlyCopy(const TempDir& dir, const std::string& cram, const std::string& name, int nRef) {
    // The copy gets a path of its own with no .crai beside it, so opening it has to settle for the
    // .bai.
    const std::string copy = dir / (name + ".cram");
    writeFile(copy, readFile(cram));
    std::vector<CramIndexEntry> entries;
    std::string why;
    // Throwing ends the calling test with the loader's reason, since this helper returns a path
    // and cannot use an ASSERT.
    if (!CramIndex::loadCrai(cram + ".crai", entries, why)) throw std::runtime_error(why);
    // The ending of the given name decides what is written: with .bai no .crai appears, which
    // would otherwise be available as an index for the copy.
    CramIndexHelper helper(copy, nRef, (copy + ".bai").c_str());
    for (const CramIndexEntry& e : entries) helper.add(e);
    // The index is complete only after finish(), so this has to come before the copy is opened.
    helper.finish();
    return copy;
}

}  // namespace

// Region reads through samtools' .crai and through our .bai give exactly
// what samtools gives for the region, on files with one and with several
// slices per container and with slices holding several contigs.
TEST(CramIndexTest, RegionsThroughCraiAndBaiEqualSamtools) {
    TempDir dir("qcramidx");
    FAHandle ref(sharedRef().c_str());
    const std::pair<const char*, const char*> files[] = {
        {"D1", ""},
        {"slices4", "seqs_per_slice=400 slices_per_container=4"},
        {"multiseq", "multi_seq_per_slice=1 seqs_per_slice=2000"},
    };
    for (const auto& f : files) {
        const std::string cram = *f.second ? samtoolsCram(f.first, f.second) : d1Cram();
        const std::string bai = baiOnlyCopy(dir, cram, f.first, 3);
        // samtools' answers, the same for both indexes of the file.
        std::vector<std::string> answers;
        // Asked once for each file and reused for both paths, because the kind of index must not
        // change the records returned.
        for (const IndexRegion& r : kRegions) answers.push_back(cachedD1View(f.first, f.second, "", r.samtools));
        for (const std::string& path : {cram, bai}) {
            std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), &ref, 1));
            // Confirms which index was really loaded. Without it both passes could run on the same
            // kind and still agree with samtools.
            ASSERT_EQ(static_cast<CramIndex*>(h->index())->isCrai(), path == cram);
            for (size_t i = 0; i < sizeof kRegions / sizeof kRegions[0]; ++i) {
                const IndexRegion& r = kRegions[i];
                SCOPED_TRACE(path + " " + r.what);
                const std::string& theirs = answers[i];
                const std::string ours = fetchSam(h.get(), r.tid, r.begin, r.end);
                EXPECT_TRUE(ours == theirs) << "ours " << std::count(ours.begin(), ours.end(), '\n') << " lines, samtools "
                                            << std::count(theirs.begin(), theirs.end(), '\n');
            }
        }
    }
}

TEST(CramIndexTest, CraiLoading) {
    TempDir dir("qcrai");
    struct Case {
        const char* what;
        const char* text;
        bool ok;
        std::vector<int> ordinals;
    };
    // Ordinals count distinct slices within a container. In the first case offset 55 appears twice
    // for container 100, as happens when a slice holds two contigs, so both lines get ordinal 1;
    // container 300 starts again at 0.
    const Case cases[] = {
        {"two slices of one container, a third line of the second slice, a new container",
         "0\t1\t10\t100\t5\t50\n0\t11\t10\t100\t55\t40\n1\t1\t10\t100\t55\t40\n1\t20\t5\t300\t7\t20\n", true,
         {0, 1, 1, 0}},
        {"five numbers are ignored", "0\t1\t10\t100\t5\n0\t1\t10\t100\t5\t50\n", true, {0}},
        {"free white space", "0 1 10   100\t5 50\n", true, {0}},
        {"refid -2 fails", "0\t1\t10\t100\t5\t50\n-2\t0\t0\t200\t5\t50\n", false, {}},
        {"empty", "", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "x.crai";
        writeFile(dir / "x.txt", c.text);
        cramtest::sh("gzip -c '" + dir / "x.txt" + "' > '" + path + "'");
        std::vector<CramIndexEntry> entries;
        std::string why;
        EXPECT_EQ(CramIndex::loadCrai(path, entries, why), c.ok) << why;
        // One bad line fails the whole load, even though the line before it is good, so the
        // entries are not examined in this case.
        if (!c.ok) {
            EXPECT_NE(why.find("Malformed index file, refid -2"), std::string::npos) << why;
            continue;
        }
        std::vector<int> ordinals;
        for (const CramIndexEntry& e : entries) ordinals.push_back(e.ordinal);
        EXPECT_EQ(ordinals, c.ordinals);
    }
    std::vector<CramIndexEntry> entries;
    std::string why;
    // A missing file is reported by the return value, not by an exception.
    EXPECT_FALSE(CramIndex::loadCrai(dir / "missing.crai", entries, why));
}

TEST(CramIndexTest, QueryChunks) {
    TempDir dir("qcraiq");
    const std::string cram = dir / "x.cram";
    // An empty data file is enough, since queries are answered from the index alone. It is written
    // before the index so that the index is not the older of the two.
    writeFile(cram, "");
    // Starts are 1-based, so the first three lines cover 0 to 1000, 899 to 1899 and 1999 to 2999
    // of reference 0. The first two are slices of container 100.
    writeFile(dir / "x.txt",
              "0\t1\t1000\t100\t5\t50\n0\t900\t1000\t100\t55\t40\n0\t2000\t1000\t400\t5\t50\n"
              "2\t1\t50\t600\t5\t50\n");
    cramtest::sh("gzip -c '" + dir / "x.txt" + "' > '" + cram + ".crai'");
    CramIndex index(cram);
    std::vector<VOffsetRange> chunks;
    // Two slices of one container overlapping the region: one chunk.
    EXPECT_EQ(index.query(0, 950, 960, chunks), 1);
    EXPECT_EQ(chunks, (std::vector<VOffsetRange>{{100ULL << 16, 100ULL << 16 | 2}}));
    EXPECT_EQ(index.query(0, 950, 2100, chunks), 2);
    // Each query replaces the list. If results were appended, this place would hold the chunk of
    // container 100 instead.
    EXPECT_EQ(chunks[1], VOffsetRange(400ULL << 16, 400ULL << 16 | 1));
    EXPECT_EQ(index.query(1, 0, 1000, chunks), 0);    // reference without slices
    EXPECT_EQ(index.query(-1, 0, 0, chunks), 0);      // no unplaced slices
    EXPECT_EQ(index.query(7, 0, 1000, chunks), 0);    // beyond the list
    EXPECT_EQ(index.query(0, 3000, 4000, chunks), 0); // past the last slice
}

TEST(CramIndexTest, IndexChoiceAndMessages) {
    TempDir dir("qcraich");
    const std::string cram = dir / "x.cram";
    writeFile(cram, readFile(d1Cram()));
    // Only the data file has been copied so far, so the constructor finds no index and throws.
    try {
        CramIndex index(cram);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to find index file for " + cram + ", either .crai or .bai"),
                  std::string::npos);
    }
    // An index older than its data is used with a warning.
    writeFile(cram + ".crai", readFile(d1Cram() + ".crai"));
    // Sets the index's time far before that of the data file just written, which makes the order
    // certain without waiting.
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime((cram + ".crai").c_str(), &old), 0);
    testing::internal::CaptureStderr();
    CramIndex index(cram);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The index file is older than the data file: " + cram + ".crai"), std::string::npos) << err;
    EXPECT_TRUE(index.isCrai());
    // A damaged .crai names the file.
    writeFile(cram + ".crai", "not gzip at all");
    // Captures what loading prints about the damaged file, so it does not mix with the test
    // output.
    testing::internal::CaptureStderr();
    try {
        CramIndex bad(cram);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to load index file " + cram + ".crai"), std::string::npos);
    }
    // Ends the capture after both outcomes and drops the text. Only one capture of stderr may be
    // active at a time, so leaving it open would break a later one.
    testing::internal::GetCapturedStderr();
}

TEST(CramIndexTest, HelperOutputs) {
    TempDir dir("qcramh");
    const std::string cram = dir / "o.cram";
    struct Case {
        const char* name;  // index file name given, null: environment default (both)
        bool crai, bai;
        const char* error;
    };
    // Null and an empty name differ: null falls back to the default of writing both files, while
    // an empty name turns both off. Any other ending is an error.
    const Case cases[] = {
        {nullptr, true, true, nullptr},
        {"o.cram.bai", false, true, nullptr},
        {"o.cram.crai", true, false, nullptr},
        {"", false, false, nullptr},
        {"o.cram.idx", false, false, "Invalid cram index file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "default");
        // Removes what the previous case wrote; a leftover file would look like output of this
        // one.
        for (const char* f : {"o.cram.crai", "o.cram.bai"}) unlink((dir / f).c_str());
        const std::string name = c.name && *c.name ? dir / c.name : (c.name ? "" : "");
        try {
            // Null has to be passed on as null, because the empty string in name would mean no
            // index at all.
            CramIndexHelper h(cram, 3, c.name ? name.c_str() : nullptr);
            // More than one batch of entries.
            for (int i = 0; i < 2500; ++i)
                h.add(CramIndexEntry{0, i * 100, 150, 1000 + (i / 4) * 500, 10 + (i % 4) * 100, 100, 0});
            // An entry of unplaced reads, with reference and start both -1. It comes last and
            // brings the total to 2501.
            h.add(CramIndexEntry{-1, -1, 1, 900000, 10, 100, 0});
            h.finish();
            EXPECT_FALSE(c.error);
        } catch (const Exception& e) {
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos);
        }
        // Checked in both directions, so a file written without being asked for also fails. After
        // the refused name neither file may exist.
        EXPECT_EQ(access((dir / "o.cram.crai").c_str(), F_OK) == 0, c.crai);
        EXPECT_EQ(access((dir / "o.cram.bai").c_str(), F_OK) == 0, c.bai);
        if (c.crai) {
            std::vector<CramIndexEntry> back;
            std::string why;
            ASSERT_TRUE(CramIndex::loadCrai(dir / "o.cram.crai", back, why)) << why;
            ASSERT_EQ(back.size(), 2501u);
            // Entry 5 was added with start 5 x 100 and comes back unchanged, although the file
            // stores it counted from 1.
            EXPECT_EQ(back[5].start, 500);
            // All entries were added with ordinal 0. Entry 5 is the second slice of the second
            // container (5 / 4 = 1, 5 % 4 = 1), so loading must work out 1.
            EXPECT_EQ(back[5].ordinal, 1);
            EXPECT_EQ(back[2500].refId, -1);
        }
    }
    CramIndexHelper h(cram, 1, "");
    // Merging is not supported for CRAM indexes and throws, even when the helper writes no files.
    EXPECT_THROW(h.merge(), RuntimeError);
    EXPECT_THROW(h.merge_one(), RuntimeError);
}

// Positions past what a .bai can hold: the .bai is dropped with one message
// (not one per entry) while the .crai keeps every entry.
TEST(CramIndexTest, OutOfRangeBaiDroppedOnceCraiComplete) {
    TempDir dir("qcramrange");
    const std::string cram = dir / "o.cram";
    testing::internal::CaptureStderr();
    {
        // A null name asks for both files, so the .bai starts out wanted and is given up on the
        // way. Entry 9 is the first to pass the limit: it starts at 2^29 - 100 and spans 150.
        CramIndexHelper h(cram, 1, nullptr);
        for (int i = 0; i < 3000; ++i)
            h.add(CramIndexEntry{0, (1 << 29) - 1000 + i * 100, 150, 1000 + i * 500, 10, 100, 0});
        h.finish();
    }
    // Read after the helper is gone, so messages printed by its destructor would be counted too.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string message = "Read alignments are out of range for bam index. Skip generating " + cram + ".bai";
    EXPECT_NE(err.find(message), std::string::npos) << err;
    // The first and the last match are at the same place, so the message appears exactly once
    // although thousands of entries are out of range.
    EXPECT_EQ(err.find(message), err.rfind(message)) << err;
    // No partly written .bai may remain, since a reader could pick it up as a complete index.
    EXPECT_NE(access((cram + ".bai").c_str(), F_OK), 0);
    std::vector<CramIndexEntry> back;
    std::string why;
    ASSERT_TRUE(CramIndex::loadCrai(cram + ".crai", back, why)) << why;
    ASSERT_EQ(back.size(), 3000u);
    // The last entry lies well past the .bai limit, so its start and offset show that the .crai
    // went on after the .bai was dropped.
    EXPECT_EQ(back.back().start, (1 << 29) - 1000 + 2999 * 100);
    EXPECT_EQ(back.back().containerOffset, 1000 + 2999 * 500);
}
