// The text table writer and the binary partial table.

#include "algo/qcal/RecalTableFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "TestUtil.h"
#include "base/Exception.h"

namespace {

using testutil::TempDir;
using testutil::lines;
using testutil::readFile;
using testutil::writeFile;

// Lines of one table (after its header and name lines) of a table file.
std::vector<std::string> tableRows(const std::string& text, const std::string& name) {
    // Searches for the name line, since header lines differ just in their counts. The rows start
    // two lines further on, past the titles, and end at the empty line. An unknown name gives an
    // empty result.
    std::vector<std::string> all = lines(text);
    std::vector<std::string> rows;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind("#:QUANDREL_QCAL_TABLE:" + name + ":", 0) != 0) continue;
        for (size_t j = i + 2; j < all.size() && !all[j].empty(); ++j) rows.push_back(all[j]);
        break;
    }
    return rows;
}

// Cell for a read group key, an event (0 for M, 1 for I) and an offset within that event's block:
// 0 is the read group cell, 1 + q a quality cell, and the context and cycle parts follow at their
// own offsets. Going through table(id) is also what gives a key its table.
QCalDataUnit& cell(AlignQualBase& m, int id, int event, uint32_t offset) {
    return m.table(id)[m.blockStart(event) + offset];
}

TEST(RecalTableFileTest, EmptyModel) {
    TempDir dir;
    AlignQualBase m;
    m.getRGId("a", nullptr, "ILLUMINA");
    writeRecalTableText(m, dir / "t.table");
    const std::string text = readFile(dir / "t.table");
    EXPECT_EQ(0u, text.find("#:QUANDREL_QCAL_TABLE.V1:5\n#:QUANDREL_QCAL_TABLE:2:17;\n"));
    EXPECT_NE(std::string::npos,
              text.find("#:QUANDREL_QCAL_TABLE:6:0\n#:QUANDREL_QCAL_TABLE:RecalTable0:\nReadGroup\tEventType\t"
                        "EmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n\n"));
    EXPECT_NE(std::string::npos, text.find("#:QUANDREL_QCAL_TABLE:8:0\n#:QUANDREL_QCAL_TABLE:RecalTable2:\n"));
    // The last table ends with an empty line too, even with no rows; the reader refuses a file
    // that lacks it.
    EXPECT_EQ("\n\n", text.substr(text.size() - 2));
    EXPECT_EQ(94u, tableRows(text, "Quantized").size());
    // With no observations at any quality, the first row shows that quality 0 is mapped to 93.
    EXPECT_EQ("0\t0\t93", tableRows(text, "Quantized")[0]);
}

TEST(RecalTableFileTest, RowsAndFormats) {
    TempDir dir;
    AlignQualBase m;
    // Read groups a and b have the same platform unit and so share key 0. Counts are entered once
    // below, yet each row is expected twice, once under each name.
    m.getRGId("a", "FC1", "ILLUMINA");
    m.getRGId("b", "FC1", "ILLUMINA");
    // 1000 substitutions observed at quality 30 with 1.5 errors, in context
    // key 6 and cycle -3; 10 insertions at index 78 (quality 45).
    cell(m, 0, 0, 0) = {0, -1, 1000, 3 * AlignQualBase::kErrorOne / 2};
    cell(m, 0, 0, 1 + 30) = {0, -1, 1000, 3 * AlignQualBase::kErrorOne / 2};
    // A context key takes two bits per base, the first base lowest, with A, C, G, T as 0 to 3. Key
    // 6 is 2 + 1 * 4, which is G then C, the GC expected in the row.
    cell(m, 0, 0, m.contextOffset(0) + 30 * m.contextStride(0) + 6) = {0, -1, 1000, 3 * AlignQualBase::kErrorOne / 2};
    // Cycles are stored shifted by the maximum cycle, 500 by default, so that negative ones get an
    // index: -3 is at 497.
    cell(m, 0, 0, m.cycleOffset(0) + 30 * m.cycleStride() + 500 - 3) = {0, -1, 1000, 3 * AlignQualBase::kErrorOne / 2};
    cell(m, 0, 1, 0) = {0, -1, 10, 0};
    cell(m, 0, 1, 1 + 78) = {0, -1, 10, 0};
    writeRecalTableText(m, dir / "t.table");
    const std::string text = readFile(dir / "t.table");
    // The cells for M have equal counts, so this one value, with prior 30, is expected in all
    // three tables. RecalTable0 prints it with four decimals, the others with two.
    const double emp = bayesianEmpiricalQuality(1000, 93, 30, 1.5);
    char buf[200];
    snprintf(buf, sizeof buf, "\tM\t%.4f\t30.0000\t1000\t1.50", emp);
    // Rows go by event first and read group second. The 10 insertions without errors stay at their
    // reported 45, and D has no rows because nothing was counted for it.
    EXPECT_EQ((std::vector<std::string>{std::string("a") + buf, std::string("b") + buf, "a\tI\t45.0000\t45.0000\t10\t0.00",
                                        "b\tI\t45.0000\t45.0000\t10\t0.00"}),
              tableRows(text, "RecalTable0"));
    snprintf(buf, sizeof buf, "%.2f", emp);
    const std::vector<std::string> t1 = tableRows(text, "RecalTable1");
    ASSERT_EQ(4u, t1.size());
    EXPECT_EQ(std::string("a\t30\tM\t") + buf + "\t1000\t1.50", t1[0]);
    EXPECT_EQ(std::string("b\t30\tM\t") + buf + "\t1000\t1.50", t1[1]);
    EXPECT_EQ("a\t45\tI\t45.00\t10\t0.00", t1[2]);
    const std::vector<std::string> t2 = tableRows(text, "RecalTable2");
    ASSERT_EQ(4u, t2.size());
    EXPECT_EQ(std::string("a\t30\tGC\tContext\tM\t") + buf + "\t1000\t1.50", t2[0]);
    EXPECT_EQ(std::string("b\t30\tGC\tContext\tM\t") + buf + "\t1000\t1.50", t2[1]);
    EXPECT_EQ(std::string("a\t30\t-3\tCycle\tM\t") + buf + "\t1000\t1.50", t2[2]);
    // Four rows: one context and one cycle, each for a and b, contexts first.
    EXPECT_NE(std::string::npos, text.find("#:QUANDREL_QCAL_TABLE:8:4\n"));
    // The writer keeps the empirical qualities it computed.
    EXPECT_EQ(emp, cell(m, 0, 0, 1 + 30).empiricalQ);
}

TEST(RecalTableFileTest, OneQualityKeepsItsOwnScore) {
    TempDir dir;
    AlignQualBase m;
    m.getRGId("a", nullptr, "ILLUMINA");
    cell(m, 0, 0, 0) = {0, -1, 100000, 100 * AlignQualBase::kErrorOne};
    cell(m, 0, 0, 1 + 30) = {0, -1, 100000, 100 * AlignQualBase::kErrorOne};
    writeRecalTableText(m, dir / "t.table");
    // The cast drops the fraction, and the result picks the row. The observations are thus
    // expected under the empirical quality, which is mapped to itself as the one quality in use.
    const int emp = (int)bayesianEmpiricalQuality(100000, 93, 30, 100);
    const std::vector<std::string> q = tableRows(readFile(dir / "t.table"), "Quantized");
    ASSERT_EQ(94u, q.size());
    EXPECT_EQ(std::to_string(emp) + "\t100000\t" + std::to_string(emp), q[emp]);
}

TEST(RecalTableFileTest, FailedWrites) {
    AlignQualBase m;
    m.getRGId("a", nullptr, "ILLUMINA");
    cell(m, 0, 0, 0) = {0, -1, 10, 0};
    for (bool binary : {false, true}) {
        try {
            // This device can be opened but refuses the data, so the error arises while writing or
            // flushing. The missing directory below covers the other stage, where the file can't
            // be opened and another exception type is expected.
            m.writeTable("/dev/full", binary);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string("Error: Failed to write to file /dev/full: No space left on device\n"), e.what());
        }
        struct stat st;
        EXPECT_EQ(0, stat("/dev/full", &st));  // a device is never removed
    }
    EXPECT_THROW(writeRecalTableText(m, "/nonexistent-dir/t.table"), InvalidArgument);
}

// A small model with three keys: 0 shared by a and b, 1 for c, which has no counts, and 2 for p.
// The tests write it as a partial table and read it back.
class PartialTest : public testing::Test {
protected:
    void SetUp() override {
        // Comes before any cell is touched, because the maximum cycle decides the number of cells
        // in a table. 20 also keeps the tables smaller than the default of 500 would.
        m.setMaxCycle(20);
        m.getRGId("a", "FC1", "ILLUMINA");
        m.getRGId("b", "FC1", "ILLUMINA");
        m.getRGId("c", nullptr, "ILLUMINA");
        m.getRGId("p", nullptr, "PACBIO");
        // Values depend on the cell number, so a shifted or swapped cell shows up: cell 97 gets 98
        // observations and 291 error units.
        for (uint32_t c = 0; c < m.tableCells; c += 97) cell(m, 0, 0, c) = {1.5, -1, c + 1, (int64_t)c * 3};
        cell(m, 2, 2, 7) = {0, -1, 5, 77};
        // Key 1 ("RGc") saw no read: no table.
    }
    TempDir dir;
    AlignQualBase m;
};

TEST_F(PartialTest, RoundTripGivesIdenticalCells) {
    m.writeTable(dir / "p1", true);
    AlignQualBase fresh;
    // With true, the empty model takes its arguments and keys from the file. With false, the file
    // must match what the model holds, and the last argument is the name of the first file for the
    // message.
    AlignQualBase::TableVector t = readPartialTable(fresh, dir / "p1", true, dir / "p1");
    ASSERT_EQ(3u, t.size());
    EXPECT_FALSE(t[1]);
    ASSERT_TRUE(t[0] && t[2]);
    // Compares raw bytes, so the cells between the filled ones and the fields that merging does
    // not add up are covered as well.
    EXPECT_EQ(0, memcmp(m.tables[0].get(), t[0].get(), m.tableCells * sizeof(QCalDataUnit)));
    EXPECT_EQ(0, memcmp(m.tables[2].get(), t[2].get(), m.tableCells * sizeof(QCalDataUnit)));
    EXPECT_EQ(20, fresh.args.maximumCycleValue);
    EXPECT_EQ(m.tableCells, fresh.tableCells);
    EXPECT_EQ("PUFC1", fresh.rgList[0].key);
    EXPECT_EQ("p", fresh.rgList[2].key);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), fresh.keyNames["PUFC1"]);
    // A second file adds up cell by cell.
    fresh.mergeTables(t);
    AlignQualBase::TableVector t2 = readPartialTable(fresh, dir / "p1", false, dir / "p1");
    fresh.mergeTables(t2);
    // Cell 97 goes from 98 to 196 observations and from 291 to 582 error units.
    EXPECT_EQ(2 * m.tables[0][97].observations, fresh.tables[0][97].observations);
    EXPECT_EQ(2 * m.tables[0][97].errors, fresh.tables[0][97].errors);
}

TEST_F(PartialTest, BadFilesAreRefusedByName) {
    m.writeTable(dir / "p1", true);
    const std::string whole = readFile(dir / "p1");
    // Cut inside a cell block, inside a text, in the names list.
    for (size_t cut : {whole.size() / 2, (size_t)40, whole.size() - 3}) {
        writeFile(dir / "cut", whole.substr(0, cut));
        AlignQualBase fresh;
        try {
            readPartialTable(fresh, dir / "cut", true, dir / "cut");
            ADD_FAILURE() << "no error at " << cut;
        } catch (const RuntimeError& e) {
            EXPECT_EQ("Error: File " + (dir / "cut") + " terminated unexpectedly\n", e.what());
        }
    }
    // This model has accepted p1 and is the reference for the mismatches below, which are checked
    // when the later file is read.
    AlignQualBase fresh;
    readPartialTable(fresh, dir / "p1", true, dir / "p1");
    EXPECT_THROW(readPartialTable(fresh, dir / "missing", false, dir / "p1"), RuntimeError);

    // Another maximum cycle: another shape and arguments.
    AlignQualBase other;
    other.getRGId("a", "FC1", "ILLUMINA");
    cell(other, 0, 0, 0) = {0, -1, 1, 0};
    other.writeTable(dir / "m500", true);
    try {
        readPartialTable(fresh, dir / "m500", false, dir / "p1");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ("Error: Partial table " + (dir / "m500") + " does not match " + (dir / "p1") +
                      ": arguments differs\n",
                  e.what());
    }
    // Same shape, another key at the same index.
    AlignQualBase keys;
    // The same maximum cycle and the same number of keys as p1, so the shape check passes and the
    // key list is what differs, at index 0.
    keys.setMaxCycle(20);
    keys.getRGId("z", "FC9", "ILLUMINA");
    keys.getRGId("c", nullptr, "ILLUMINA");
    keys.getRGId("p", nullptr, "PACBIO");
    cell(keys, 0, 0, 0) = {0, -1, 1, 0};
    keys.writeTable(dir / "keys", true);
    try {
        readPartialTable(fresh, dir / "keys", false, dir / "p1");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(dir / "keys"));
        EXPECT_NE(std::string::npos, std::string(e.what()).find("key list differs"));
    }
    // A count that the rest of the file cannot hold is refused before any
    // allocation: a huge key count right after the shape.
    AlignQualBase probe;
    probe.setMaxCycle(20);
    probe.writeTable(dir / "nokeys", true);  // no read group: the file ends with K = 0 and M = 0
    std::string head = readFile(dir / "nokeys");
    // The last 8 bytes are the two zero counts of 4 bytes each. They give way to one count whose
    // bytes, lowest first, are 0x7fffffff, or 2147483647 keys, with nothing after it.
    head.resize(head.size() - 8);
    head += std::string("\xff\xff\xff\x7f", 4);
    writeFile(dir / "huge", head);
    AlignQualBase fresh2;
    EXPECT_THROW(readPartialTable(fresh2, dir / "huge", true, dir / "huge"), RuntimeError);
}

} // namespace
