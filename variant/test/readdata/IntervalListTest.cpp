/*
 * Feeds region strings and interval files (BED, Picard lists, region text and VCF) to the interval
 * parsers and to IntervalList, then compares what they hold with expected strings. Results are
 * flattened by text() and targetText(), so one string comparison covers names, coordinates and
 * order. File-based tests write their input into a temporary directory owned by the fixture, load
 * it, and read the list back. Further tests run pad, merge and split on loaded lists, mutate valid
 * files at random, and check that reading a BED file in parts gives the same result as one
 * reading.
 */
#include "readdata/IntervalList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestUtil.h"

namespace {

using testutil::run;

// std::map iterates in byte order of the names, not in load order, so expected strings list
// contigs sorted: NO_COOR comes before chr1 because 'N' sorts before 'c'.
typedef std::map<std::string, std::vector<Interval>> IntervalMap;

// "contig:start-end;..." with 0-based starts, for compact comparisons.
std::string text(const IntervalMap& m) {
    std::string s;
    for (const auto& kv : m)
        for (const Interval& iv : kv.second) {
            // Rendering also checks that each interval carries the name it is filed under. Maps
            // whose intervals hold a null or an empty contig therefore can't go through this
            // function; the tests that have them build the string with their own loop.
            EXPECT_STREQ(kv.first.c_str(), iv.contig);
            s += kv.first + ":" + std::to_string(iv.start) + "-" + std::to_string(iv.end) + ";";
        }
    return s;
}

std::string text(const IntervalList& list) {
    IntervalMap m;
    list.getIntervals(m);
    return text(m);
}

std::string targetText(const IntervalList& list) {
    std::map<std::string, std::vector<IntervalList::Target>> m;
    if (!list.getTargets(m)) return "<none>";
    std::string s;
    for (const auto& kv : m)
        for (const IntervalList::Target& t : kv.second)
            s += std::string(t.contig) + ":" + std::to_string(t.start) + "-" + std::to_string(t.end) + t.strand +
                 t.name + ";";
    return s;
}

class IntervalListTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary destroyed at the end of this statement, which flushes and
        // closes the file. A caller can load the returned path at once and see the full content.
        std::ofstream(path) << content;
        return path;
    }
    // Must stay declared before dir_: members are initialized in declaration order, and dir_
    // copies the path from this one.
    testutil::TempDir tmp_{"intervals"};
    std::string dir_ = tmp_.path;
};

// Input is 1-based with an inclusive end, the result 0-based with an exclusive end, so only the
// start shifts: 100-200 becomes 99 to 200. A length is added to the shifted start: 100+50 gives 99
// + 50 = 149. A lone position covers one base, and a bare name runs to kContigEnd.
TEST(IntervalTest, ParseForms) {
    struct Case { const char* in; bool ok; const char* contig; Locus start, end; };
    const Case cases[] = {
        {"chr1", true, "chr1", 0, Interval::kContigEnd},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100-100", true, "chr1", 99, 100},
        {"chr1:100+50", true, "chr1", 99, 149},
        {"HLA:A:5-6", true, "HLA:A", 4, 6},  // the last colon separates
        {"chr1:200-100", false, nullptr, 0, 0},
        {"chr1:0-10", false, nullptr, 0, 0},
        {"chr1:10+0", false, nullptr, 0, 0},
        {"chr1:", false, nullptr, 0, 0},
        {"chr1:x-10", false, nullptr, 0, 0},
        {"chr1:10-", false, nullptr, 0, 0},
        {"chr1:10-20x", false, nullptr, 0, 0},
        {"chr1:-5", false, nullptr, 0, 0},
        {"chr1:99999999999", false, nullptr, 0, 0},
        {":10-20", false, nullptr, 0, 0},
        {"", false, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // parse() takes a writable buffer, so the literal is copied. For the empty case &buf[0] is
        // the terminating NUL, which is a valid address since C++11.
        std::string buf(c.in);
        Interval iv;
        ASSERT_EQ(c.ok, iv.parse(&buf[0])) << c.in;
        if (!c.ok) continue;
        EXPECT_STREQ(c.contig, iv.contig) << c.in;
        EXPECT_EQ(c.start, iv.start) << c.in;
        EXPECT_EQ(c.end, iv.end) << c.in;
    }
    // Printing reverses the shift made by parsing: start 10 is shown as 11 and end 20 stays. A
    // default interval prints as NO_COOR.
    EXPECT_EQ("chr2:11-20", Interval::toString(Interval("chr2", 10, 20)));
    EXPECT_EQ("NO_COOR", Interval().toString());
}

// Thousands separators are taken as samtools takes them; every refusal
// says what is wrong.
TEST(IntervalTest, ThousandsSeparatorsAndReasons) {
    struct Case { const char* in; const char* why; Locus start, end; };  // why null: parses
    const Case cases[] = {
        {"chr1:1,000-2,000", nullptr, 999, 2000},
        {"chr1:1,000,000+1,000", nullptr, 999999, 1000999},
        {"chr1:2,000-1,000", "end before start", 0, 0},
        {"chr1:0-10", "start 0; positions start at 1", 0, 0},
        {"chr1:-5", "negative start", 0, 0},
        {"chr1:x-10", "start is not a number", 0, 0},
        {"chr1:10-20x", "end is not a number", 0, 0},
        {"chr1:10+0", "length is not a positive number", 0, 0},
        {"chr1:10x", "expected start, start-end or start+length after ':'", 0, 0},
        {":10-20", "no contig name before ':'", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf(c.in);
        Interval iv;
        // Starts as null so that a refusal which sets no reason fails the string comparison below
        // instead of passing with a leftover from an earlier case.
        const char* why = nullptr;
        ASSERT_EQ(iv.parse(&buf[0], &why), c.why == nullptr);
        if (c.why) {
            EXPECT_STREQ(why, c.why);
            continue;
        }
        EXPECT_STREQ(iv.contig, "chr1");
        EXPECT_EQ(iv.start, c.start);
        EXPECT_EQ(iv.end, c.end);
    }
    // A comma both separates regions and groups digits. It stays inside a region when it follows a
    // position and exactly three digits come after it: "5,123" holds together, while "5,12" and
    // "1,0000" are cut. Empty entries are dropped.
    struct Split { const char* in; std::vector<std::string> out; };
    const Split splits[] = {
        {"c1:1,000-2,000,c2:5-10", {"c1:1,000-2,000", "c2:5-10"}},
        {",,c1,,c2,", {"c1", "c2"}},
        {"c1:5,123", {"c1:5,123"}},
        {"c1:5,12", {"c1:5", "12"}},
        {"c1:1,0000", {"c1:1", "0000"}},
        {"c1,000", {"c1", "000"}},  // no position: a list of names
    };
    for (const Split& c : splits) EXPECT_EQ(splitRegionList(c.in), c.out) << c.in;
}

TEST(IntervalTest, ParseStringsAndMerge) {
    IntervalMap m;
    // The regions are unsorted on purpose. On chr1 they become 9-20, 0-5, 19-30 and 39-50; merging
    // sorts them and joins 9-20 with 19-30 into 9-30, while 0-5 stays apart because bases 5 to 8
    // are uncovered.
    std::string s = "chr2:50-60,chr1:10-20,chr1:1-5,NO_COOR,chr1:20-30,chr1:40-50";
    ASSERT_TRUE(parseIntervalStrings(&s[0], m));
    mergeIntervals(m);
    // Touching pieces fold; NO_COOR stays one null interval.
    EXPECT_EQ("NO_COOR:0-0;chr1:0-5;chr1:9-30;chr1:39-50;chr2:49-60;", [&] {
        std::string r;
        for (auto& kv : m)
            for (auto& iv : kv.second) r += kv.first + ":" + std::to_string(iv.start) + "-" + std::to_string(iv.end) + ";";
        return r;
    }());
    // The map key is the text NO_COOR but the interval's own contig is null, so code walking the
    // map must not treat that pointer as a string.
    EXPECT_EQ(nullptr, m["NO_COOR"][0].contig);
    IntervalMap bad;
    std::string b = "chr1:1-5,chr1:9-3";
    // One bad entry fails the call even though the entry before it is valid.
    EXPECT_FALSE(parseIntervalStrings(&b[0], bad));
}

TEST_F(IntervalListTest, FileKindsLoadToTheSameIntervals) {
    std::string bed = write("a.bed", "track name=x\n#comment\nchr20_10M\t100\t200\tA\t0\t-\n"
                                     "chr20_10M\t150\t300\tB\necoli_MG1655\t0\t10\n");
    std::string list = dir_ + "/a.interval_list";
    // Picard's own tool writes the list, so the reader is tried on real output of that format,
    // header included. The test needs PicardCommandLine, and bgzip below, to be runnable from the
    // shell.
    ASSERT_EQ(0, system(("PicardCommandLine BedToIntervalList I='" + bed + "' O='" + list + "' SD='" +
                         QUANDREL_SHARED_DATA + "/ref/ref.dict' >/dev/null 2>&1").c_str()));
    std::string regions = write("a.txt", "chr20_10M:101-200 chr20_10M:151-300\necoli_MG1655:1+10\n");
    std::string gz = dir_ + "/b.bed.gz";
    ASSERT_EQ(0, system(("bgzip -c '" + bed + "' > '" + gz + "'").c_str()));

    // Loading neither merges nor drops overlaps: 100-200 and 150-300 share 50 bases and both
    // remain. The track and comment lines of the BED file add nothing.
    const char* want = "chr20_10M:100-200;chr20_10M:150-300;ecoli_MG1655:0-10;";
    struct Case { std::string path; IntervalList::Kind kind; };
    const Case cases[] = {{bed, IntervalList::BED}, {list, IntervalList::PICARD}, {regions, IntervalList::REGIONS},
                          {gz, IntervalList::BED}};
    for (const Case& c : cases) {
        IntervalList l;
        ASSERT_TRUE(l.load(c.path.c_str())) << c.path;
        EXPECT_EQ(c.kind, l.kind()) << c.path;
        EXPECT_EQ(want, text(l)) << c.path;
    }
    // CR LF endings and a last line without newline give the same targets.
    IntervalList crlf;
    ASSERT_TRUE(crlf.load(write("c.bed", "chr20_10M\t100\t200\tA\t0\t-\r\nchr20_10M\t150\t300\tB\r\n"
                                         "\r\necoli_MG1655\t0\t10").c_str()));
    EXPECT_EQ(want, text(crlf));
    // Defaults for short lines show here: B has no strand column and gets '+', and the last line
    // has an empty name. No carriage return may end up in a name, as it would after B.
    EXPECT_EQ("chr20_10M:100-200-A;chr20_10M:150-300+B;ecoli_MG1655:0-10+;", targetText(crlf));
    IntervalList fromAdd;
    ASSERT_TRUE(fromAdd.add("chr20_10M:101-200,chr20_10M:151-300,ecoli_MG1655:1-10"));
    EXPECT_EQ(want, text(fromAdd));
    EXPECT_EQ("<none>", targetText(fromAdd));

    IntervalList b, p;
    ASSERT_TRUE(b.load(bed.c_str()));
    ASSERT_TRUE(p.load(list.c_str()));
    EXPECT_EQ("chr20_10M:100-200-A;chr20_10M:150-300+B;ecoli_MG1655:0-10+;", targetText(b));
    // The unnamed BED line comes back from the Picard list with the name ".", hence the one
    // difference from the BED result above.
    EXPECT_EQ("chr20_10M:100-200-A;chr20_10M:150-300+B;ecoli_MG1655:0-10+.;", targetText(p));

    // The Picard header's lengths are checked against a contig table.
    std::vector<Contig> ref = {{"chr20_10M", 0, 3000000}, {"chr20_34M", 0, 3000000}, {"ecoli_MG1655", 0, 4639675}};
    // The result has three values: 1 when the table fits, -1 when a length disagrees, 0 when a
    // contig is not in the table.
    EXPECT_EQ(1, p.checkContigs(ref));
    // This is chr20_34M, which no interval uses. The mismatch is still reported, so the comparison
    // covers the header's contigs and not just those with intervals.
    ref[1].length = 5;
    EXPECT_EQ(-1, p.checkContigs(ref));
    EXPECT_EQ(1, b.checkContigs(ref));  // no lengths in BED
    ref.pop_back();
    EXPECT_EQ(0, b.checkContigs(ref));
}

TEST_F(IntervalListTest, VcfRecordsMatchBcftools) {
    std::string vcf = std::string(QUANDREL_SHARED_DATA) + "/D1/truth.vcf.gz";
    // POS0 is the 0-based start and END the inclusive 1-based end, which together already form the
    // 0-based, end-exclusive pair that the list stores.
    std::string expect = run("bcftools query -f '%CHROM\\t%POS0\\t%END\\n' '" + vcf + "'");
    IntervalMap want;
    std::istringstream in(expect);
    std::string c;
    Locus s, e;
    while (in >> c >> s >> e) want[c].push_back(Interval("", s, e));
    std::string wantText;
    for (auto& kv : want)
        for (auto& iv : kv.second) wantText += kv.first + ":" + std::to_string(iv.start) + "-" + std::to_string(iv.end) + ";";
    IntervalList l;
    ASSERT_TRUE(l.load(vcf.c_str()));
    EXPECT_EQ(IntervalList::VCF, l.kind());
    EXPECT_EQ(wantText, text(l));
    EXPECT_EQ("<none>", targetText(l));
    // Without records the contig lines give whole contigs.
    std::string header = write("h.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100>\n"
                                        "##contig=<ID=c2,length=50,assembly=x>\n#CHROM\tPOS\tID\tREF\tALT\n");
    IntervalList h;
    ASSERT_TRUE(h.load(header.c_str()));
    EXPECT_EQ("c1:0-100;c2:0-50;", text(h));
}

TEST_F(IntervalListTest, BadFilesLeaveTheListUnchanged) {
    struct Case { std::string content; };
    const Case cases[] = {
        {"chr1\t10\t5\n"},                              // BED start after end
        {"chr1\t10\t20\nchr1\tx\t30\n"},                // BED bad number
        {"@HD\tVN:1.6\nchr1\t0\t10\t+\tx\n"},           // Picard 0 start
        {"chr1:10-20\nchr1:30-x\n"},                    // region strings
        {"##fileformat=VCFv4.2\n#CHROM\tPOS\nchr1\tx\t.\tA\n"},
    };
    for (const Case& c : cases) {
        IntervalList l;
        // A known entry is put in first, so a failed load that cleared the list or added its good
        // lines to it would show. Some cases have a valid line ahead of the bad one for this
        // reason.
        ASSERT_TRUE(l.add("keep:1-2"));
        EXPECT_FALSE(l.load(write("bad", c.content).c_str())) << c.content;
        EXPECT_EQ("keep:0-2;", text(l)) << c.content;
    }
    IntervalList l;
    EXPECT_FALSE(l.load((dir_ + "/absent.bed").c_str()));
    EXPECT_FALSE(l.add("chr1:5-2"));
    EXPECT_TRUE(l.empty());
}

// Refused lines name the file, the line and the fault; BED lines are told
// from region strings by their tab-separated numbers, even bad ones.
TEST_F(IntervalListTest, BadLinesAndUnknownContigsNameWhere) {
    struct Case { std::string name, content, message; };
    const Case cases[] = {
        {"neg.bed", "c1\t10\t20\nc1\t-5\t100\n", "Bad line 2 in %s: negative start -5\n"},
        {"two", "c1\t100\n", "Bad line 1 in %s: expected contig, start and end; found 2 columns\n"},
        {"one.bed", "track x\nc1\n", "Bad line 2 in %s: expected contig, start and end; found 1 column\n"},
        {"order", "c1\t30\t20\n", "Bad line 1 in %s: start 30 after end 20\n"},
        {"list", "c1:1-5\nc1:9-3\n", "Bad line 2 in %s: invalid region 'c1:9-3': end before start\n"},
        // Blank lines count; the last line needs no newline; CR LF ends a line.
        {"blank.bed", "c1\t1\t2\n\n\r\nc1\t9\t3", "Bad line 4 in %s: start 9 after end 3\n"},
        {"crlf.bed", "c1\t1\t2\r\nc1\t5\tx\r\n", "Bad line 2 in %s: end x is not a number below 2^32\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.content);
        IntervalList l;
        // The loader reports faults on stderr, so capture has to start before the load and end
        // right after it. The message is searched for as a substring because other text may
        // surround it.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(l.load(path.c_str()));
        const std::string err = testing::internal::GetCapturedStderr();
        std::string want = c.message;
        want.replace(want.find("%s"), 2, path);
        EXPECT_NE(err.find(want), std::string::npos) << err;
    }
    const std::vector<Contig> table{Contig{"c1", 0, 1000}};
    IntervalList l;
    ASSERT_TRUE(l.add("c1:1,000-2,000"));
    // Only names matter here: the region ends at 2000, beyond the table's length of 1000, and is
    // still not reported.
    EXPECT_EQ(l.unknownContig(table), "");
    const std::string path = write("r.txt", "c1:1-5\n\nc1:7-9 c7:1-2\n");
    ASSERT_TRUE(l.load(path.c_str()));
    ASSERT_TRUE(l.add("c1:1-2,c9:5-6"));
    // Both c7 and c9 are missing from the table and just c7, the earlier one, is named. Its line
    // is 3 because the blank line counts.
    EXPECT_EQ(l.unknownContig(table), "unknown contig c7 in " + path + " line 3");
    IntervalList v;
    ASSERT_TRUE(v.add("c9:5-6,c1:1"));
    // A region that came from add() has no file and line, so the whole argument string is quoted
    // as its origin.
    EXPECT_EQ(v.unknownContig(table), "unknown contig c9 in 'c9:5-6,c1:1'");
}

TEST(IntervalListOps, PadMergeSplitTables) {
    struct Case { const char* regions; const char* ops; const char* want; };
    // ops: p<n> pad, m merge, s<n> split, o splitOverlaps
    const Case cases[] = {
        {"c:11-20,c:31-40", "p5", "c:5-25;c:25-45;"},
        {"c:3-20", "p5", "c:0-25;"},                       // never below 0
        {"c:11-30", "p-5", "c:15-25;"},
        {"c:11-20", "p-6", "c:16-14;"},                    // inverted, dropped by merge
        {"c:11-20", "p-6m", ""},
        {"c:11-20,c:1-5,c:21-30,c:6-6", "m", "c:0-6;c:10-30;"},  // touching folds
        {"c:1-10,c:5-8", "m", "c:0-10;"},
        {"c:11-20,c:31-40", "p5m", "c:5-45;"},
        {"c:1-100", "s30", "c:0-33;c:33-66;c:66-100;"},
        {"c:1-59", "s30", "c:0-59;"},                      // shorter than 2 * size
        {"c:1-65", "s30", "c:0-32;c:32-65;"},
        {"c:1-100", "s0", "c:0-100;"},
        {"c", "s30", "c:0-4294967295;"},                   // unknown end: left whole
        {"c:1-20,c:15-30", "o", "c:0-17;c:17-30;"},
        {"c:1-20,c:25-30", "o", "c:0-20;c:24-30;"},
    };
    for (const Case& c : cases) {
        IntervalList l;
        ASSERT_TRUE(l.add(c.regions));
        for (const char* p = c.ops; *p;) {
            char op = *p++;
            char* e;
            // For an operation without a number strtol consumes nothing, returns 0 and leaves e at
            // p, so the loop goes on with the next letter. "p5m" thus reads as pad 5, then merge.
            long n = strtol(p, &e, 10);
            p = e;
            // The amount is signed, and a negative one shrinks both sides: 10-20 with -6 becomes
            // 16-14. A start that would fall below zero stops there: 2 padded by 5 gives 0.
            if (op == 'p') l.pad((int)n);
            else if (op == 'm') l.merge();
            else if (op == 's') l.split((uint32_t)n);
            else if (op == 'o') l.splitOverlaps();
        }
        EXPECT_EQ(c.want, text(l)) << c.regions << " " << c.ops;
    }
}

TEST_F(IntervalListTest, MergeAndSplitKeepNames) {
    IntervalList l;
    ASSERT_TRUE(l.load(write("n.bed", "c\t0\t10\tA\nc\t10\t20\t\nc\t15\t25\tB\nc\t30\t90\tC\n").c_str()));
    l.merge();
    // Merged names are joined with '|', and the unnamed middle piece leaves no empty slot between
    // A and B.
    EXPECT_EQ("c:0-25+A|B;c:30-90+C;", targetText(l));
    l.split(20);
    // Only an interval that is really cut gets numbered names: 25 / 20 is one piece, which keeps
    // its name, while 60 / 20 makes three pieces, _0 to _2.
    EXPECT_EQ("c:0-25+A|B;c:30-50+C_0;c:50-70+C_1;c:70-90+C_2;", targetText(l));
}

// Random byte mutations of valid files of every kind: the loader may refuse
// them but must neither crash nor leave a half-loaded list behind.
TEST_F(IntervalListTest, MutatedFilesAreRefusedCleanly) {
    const std::string seeds[] = {
        "track x\nc1\t10\t20\tA\t0\t-\nc2\t0\t5\n",
        "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\nc1\t11\t20\t+\tA\n",
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100>\n#CHROM\tPOS\nc1\t5\t.\tAC\tA\t.\t.\tEND=9\n",
        "c1:1-10 c2:5+3\nc3\n",
    };
    // Mostly separators, signs and digits, so that mutations tend to hit field boundaries and
    // numbers. The "- 1" where it is indexed leaves out the terminating NUL.
    const char alphabet[] = "\t\n:-+,=<>@#0123456789cEND;x";
    // A fixed seed makes each run produce the same files, so a failure can be repeated. The
    // generator returns bits 16 to 30 because the low bits of such a generator repeat after short
    // periods.
    unsigned seed = 12345;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    std::string path = dir_ + "/m";
    for (int i = 0; i < 200; ++i) {
        std::string text = seeds[i % 4];
        for (int k = 1 + next() % 4; k > 0; --k) {
            size_t at = next() % text.size();
            switch (next() % 3) {
            case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
            case 1: text.erase(at, 1 + next() % 3); break;
            default: text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
            }
            // An erase can remove the last byte, and the next round would then compute a remainder
            // by zero.
            if (text.empty()) text = "x";
        }
        std::ofstream(path) << text;
        IntervalList l;
        // Refusals print messages, so stderr is swapped for /dev/null during the load and restored
        // before anything is checked. This relies on stderr being assignable, as it is in glibc.
        FILE* saved = stderr;
        stderr = fopen("/dev/null", "w");
        bool ok = l.load(path.c_str());
        fclose(stderr);
        stderr = saved;
        // A mutated file may still be valid, so success is not an error; just a refusal has a
        // checked outcome.
        if (!ok) {
            EXPECT_TRUE(l.empty()) << text;
        }
        std::map<std::string, std::vector<Interval>> m;
        l.getIntervals(m);
        l.merge();
        // Shrinking after the merge can leave inverted intervals, which split() and
        // splitOverlaps() then have to cope with. Their results aren't compared; the point is that
        // the calls finish.
        l.pad(-3);
        l.split(1 << 20);
        l.splitOverlaps();
        std::string regions = text;
        m.clear();
        parseIntervalStrings(&regions[0], m);
    }
}

}  // namespace

// A large BED file is read in parts by several threads: the targets, their
// order, each contig's first line and the refused line must not depend on
// where the parts were cut.
TEST_F(IntervalListTest, BedReadInPartsEqualsOneReading) {
    // Contigs that come back after others, comment and blank lines, CR LF,
    // blanks between fields, strands, numbers at and past the bounds of the
    // quick reading of a line.
    const char* const odd[] = {
        "track name=t", "#c", "", "c2 7 9 sp\t0 -", "\tc1\t3\t4\tlead", "c1\t5\t6\r", "c3\t0\t4294967295\tmax",
        "c1\t00000000001\t00000000002\tzeros", "c2\t1\t1\tempty\t0\t+\textra\tfields", "c1\t8\t9\tn\t0\t.",
        "browser x", "c4\t10\t20"};
    std::string bed;
    for (int i = 0; i < 3000; ++i) {
        // The contig changes every 700 rows, so c1 and c2 each come back after the other and their
        // targets are spread over distant parts.
        const char* contig = (i / 700) % 2 ? "c2" : "c1";
        bed += std::string(contig) + "\t" + std::to_string(i * 10) + "\t" + std::to_string(i * 10 + 5) + "\tt" +
               std::to_string(i) + (i % 7 == 0 ? "\t0\t-" : "") + "\n";
        // i is a multiple of 251 twelve times below 3000 (0 to 2761), so each of the twelve odd
        // lines is inserted exactly once.
        if (i % 251 == 0) bed += std::string(odd[(i / 251) % 12]) + "\n";
    }
    const std::string path = write("big.bed", bed);
    // Loaded into an empty list and after another file with two contigs.
    const std::string pre = write("pre.bed", "k\t5\t6\tk1\nc2\t1\t2\tfirst\n");
    auto read = [&](size_t piece, const char* before) {
        IntervalList l;
        // EXPECT is used because ASSERT returns without a value, which a lambda returning a string
        // can't do.
        if (before) EXPECT_TRUE(l.load(before));
        EXPECT_TRUE(l.load(path.c_str(), piece)) << piece;
        // Each contig's origin: the one missing from a table of the others.
        const char* const names[] = {"c1", "c2", "c3", "c4", "k"};
        std::string origins;
        // With one name left out of the table, unknownContig() has to report where that contig was
        // first seen. Comparing pointers is enough below, since both come from the same array.
        for (const char* missing : names) {
            std::vector<Contig> others;
            for (const char* c : names)
                if (c != missing) others.push_back(Contig{c, 0, 1});
            origins += l.unknownContig(others) + ";";
        }
        return std::to_string(l.size()) + " " + targetText(l) + "\n" + text(l) + "\n" + origins;
    };
    // The second pass loads a file that already holds c2, so first-line records and order must
    // also hold when the big file is appended to a filled list. The cast gives both list elements
    // one type, without which the loop would not compile.
    for (const char* before : {(const char*)nullptr, pre.c_str()}) {
        const std::string whole = read(0, before);
        // These checks on the reference string make sure the odd lines were read correctly;
        // comparing readings with each other would miss a mistake they share. 4294967295 is the
        // largest end that fits in 32 bits.
        EXPECT_NE(whole.find(";c3:0-4294967295+max;"), std::string::npos) << whole.substr(0, 300);
        EXPECT_NE(whole.find("c1:1-2+zeros;"), std::string::npos);
        EXPECT_NE(whole.find("c2:7-9-sp;"), std::string::npos);
        EXPECT_NE(whole.find("unknown contig c4 in " + path + " line "), std::string::npos);
        // A size of 1 is smaller than a row, so cuts are bound to fall inside lines.
        for (size_t piece : {1000, 333, 64, 1}) EXPECT_EQ(whole, read(piece, before)) << piece;
    }

    // The first refused line in the file is the one named, whichever part
    // it falls in.
    std::string bad = bed;
    size_t at = 0;
    for (int line = 1; line < 2900; ++line) at = bad.find('\n', at) + 1;
    bad.insert(at, "c1\t5\t4294967296\tbig\n");
    // A second fault at the very end, in another part for small sizes, must not be reported even
    // if its thread gets there first.
    bad += "c1\t9\t3\tlate\n";
    const std::string badPath = write("bad.bed", bad);
    for (size_t piece : {0, 1000, 64}) {
        IntervalList l;
        ASSERT_TRUE(l.add("keep:1-2"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(l.load(badPath.c_str(), piece));
        // The whole of stderr is compared, so an extra message from another part would fail the
        // test too.
        EXPECT_EQ("Error: Bad line 2900 in " + badPath +
                      ": end 4294967296 is not a number below 2^32\nError: Failed to load BED file " + badPath + "\n",
                  testing::internal::GetCapturedStderr())
            << piece;
        EXPECT_EQ("keep:0-2;", text(l));
    }
}
