/*
 * Loads small refGene tables from text written to a temporary directory and checks which genes and
 * transcripts a range on a contig meets. gene() builds a line, and Loaded writes and loads the
 * text, keeps what went to stderr and turns look-ups into gene names. Some texts are read both in
 * one piece and in many, and tables and messages must agree. The last test sets the look-up
 * against a plain scan with overlaps() over a repeatable pseudo-random series.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/RefSeqTable.h"

namespace {

using testutil::TempDir;

// One refGene line; lists as written in the file.
std::string gene(const std::string& name, const std::string& chrom, int txStart, int txEnd, int count,
                 const std::string& starts, const std::string& ends, const std::string& gene,
                 const std::string& stat1 = "cmpl", const std::string& stat2 = "cmpl", int cdsStart = -1,
                 int cdsEnd = -1, const std::string& frames = "") {
    // Default frames are "0," for one exon and seven values for two or more. A surplus is
    // accepted, since two-exon lines with seven frames load, but too few make the load fail. A
    // count of 0 or less gives an empty column.
    const std::string f = frames.empty() ? std::string(count > 0 ? "0," : "") + (count > 1 ? "1,2,0,1,2,0," : "")
                                         : frames;
    // A negative cdsStart or cdsEnd stands for the transcript's own bound, so by default the whole
    // transcript is coding and the line is kept.
    return "585\t" + name + "\t" + chrom + "\t+\t" + std::to_string(txStart) + "\t" + std::to_string(txEnd) + "\t" +
           std::to_string(cdsStart < 0 ? txStart : cdsStart) + "\t" + std::to_string(cdsEnd < 0 ? txEnd : cdsEnd) +
           "\t" + std::to_string(count) + "\t" + starts + "\t" + ends + "\t0\t" + gene + "\t" + stat1 + "\t" + stat2 +
           "\t" + f + "\n";
}

// Loads in the constructor, so a test checks ok and err before it uses the table. The temporary
// directory is a member and lives as long as the object, which lets tests still name the file's
// path when they compare messages.
struct Loaded {
    TempDir dir{"refseq"};
    RefSeqTable table;
    bool ok = false;
    std::string err;
    explicit Loaded(const std::string& text, size_t pieceBytes = RefSeqTable::kPieceBytes) {
        testutil::writeFile(dir / "refGene.txt", text);
        testing::internal::CaptureStderr();
        ok = table.load(dir / "refGene.txt", pieceBytes);
        err = testing::internal::GetCapturedStderr();
    }
    // Also checks on each call that the returned flag agrees with whether genes were found. With
    // each set, a gene comes back once per transcript met rather than once.
    std::vector<std::string> find(const char* contig, int start, int end, bool each = false) const {
        std::vector<RefSeqGene*> genes;
        const bool any = table.findGenes(contig, start, end, genes, each);
        std::vector<std::string> names;
        for (RefSeqGene* g : genes) names.push_back(g->name);
        EXPECT_EQ(any, !names.empty());
        return names;
    }
};

typedef std::vector<std::string> Names;

TEST(RefSeqTable, LoadFailures) {
    // Status words are matched with their case, so "Cmpl" is unknown although "cmpl" is valid.
    std::string badStatus = gene("t1", "c1", 100, 200, 1, "100,", "200,", "G1", "Cmpl");
    // A blank line counts as a line with too few columns. In the UNK case the ends list is too
    // short as well, yet the status is what gets reported, so that fault takes precedence over the
    // count mismatch. The message is searched for within stderr, so a case may give just a part of
    // it.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {gene("t1", "c1", 100, 200, 1, "100,", "200,", "G1") + "\n" + gene("t2", "c1", 300, 400, 1, "300", "400", "G2"),
         "Failed to parse transcripts in RefSeq file %F, expecting at least 16 columns\n"},
        {"585\tt1\tc1\t+\t100\t200\n", "Failed to parse transcripts in RefSeq file %F, expecting at least 16 columns\n"},
        {badStatus, "Unknown cds stat descr at line \"" + badStatus.substr(0, badStatus.size() - 1) +
                        "\" in RefSeq file %F\n"},
        {gene("t1", "c1", 100, 200, 2, "100,150", "120", "G1", "cmpl", "UNK"), "Unknown cds stat descr at line"},
        // One number without a trailing comma for two exons.
        {gene("t1", "c1", 100, 200, 2, "100", "120,200", "G1"),
         "Exon starts or ends or frames count does not match exonCount at line"},
        {gene("t1", "c1", 100, 200, 2, "100,150,", "120,200,", "G1", "cmpl", "cmpl", -1, -1, "0"),
         "Exon starts or ends or frames count does not match exonCount at line"},
        {gene("t1", "c1", 100, 200, -1, "100,", "200,", "G1"), "does not match exonCount"},
    };
    for (const Case& c : cases) {
        Loaded l(c.text);
        std::string want = c.message;
        const size_t f = want.find("%F");
        // %F stands for the file's path, which is known only once the temporary directory exists.
        if (f != std::string::npos) want.replace(f, 2, l.dir / "refGene.txt");
        EXPECT_FALSE(l.ok) << c.text;
        EXPECT_NE(l.err.find(want), std::string::npos) << c.text << "\n" << l.err;
    }
    RefSeqTable missing;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.load("/no/such/refGene.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file /no/such/refGene.txt, No such file or directory\n");
}

TEST(RefSeqTable, KeptTranscriptsAndLookUps) {
    // G1: exons [100,120) and [180,200); G2 overlaps G1's second exon, with
    // two transcripts; G3 only non-coding lines but one; G4 on two contigs.
    const std::string text = "#bin\tname\tchrom\n" + gene("t1", "c1", 100, 200, 2, "100,180,", "120,200,", "G1") +
                             gene("t2", "c1", 190, 300, 1, "190,", "300,", "G2") +
                             gene("t3", "c1", 150, 260, 1, "150", "260", "G2", "incmpl", "cmpl") +
                             gene("t4", "c1", 400, 500, 1, "400,", "500,", "G3", "unk", "cmpl") +
                             gene("t5", "c1", 400, 500, 1, "400,", "500,", "G3", "cmpl", "none") +
                             gene("t6", "c1", 400, 500, 1, "400,", "500,", "G3", "cmpl", "cmpl", 450, 450) +
                             gene("t7", "c1", 600, 700, 1, "600,", "700,", "G3", "incmpl", "incmpl") +
                             "# a comment mid-file\n" + gene("t8", "c2", 100, 200, 1, "100,", "200,", "G4") +
                             gene("t9", "c1", 800, 900, 2, "800,", "850,", "G4");
    // t4 and t5 are dropped for their status and t6 for its empty coding range 450-450. Comment
    // lines are skipped wherever they stand, and neither they nor dropped lines write anything to
    // stderr.
    Loaded l(text);
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.err, "");
    const std::vector<RefSeqGene*>& genes = l.table.genesByIndex();
    // Genes are numbered in the order their first kept line appears, and index must equal the
    // position in this list.
    ASSERT_EQ(genes.size(), 4u);
    const char* order[] = {"G1", "G2", "G3", "G4"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(genes[i]->name, order[i]);
        EXPECT_EQ(genes[i]->index, i);
    }
    EXPECT_EQ(genes[1]->transcripts.size(), 2u);
    EXPECT_EQ(genes[2]->transcripts.size(), 1u);  // t7 only
    EXPECT_EQ(genes[3]->transcripts.size(), 2u);  // one gene over two contigs
    // t9: one number with a trailing comma for two exons gives that number and 0.
    auto list = [](const std::pmr::vector<int32_t>& v) { return std::vector<int32_t>(v.begin(), v.end()); };
    EXPECT_EQ(list(genes[3]->transcripts[1]->exonStarts), (std::vector<int32_t>{800, 0}));
    EXPECT_EQ(list(genes[3]->transcripts[1]->exonEnds), (std::vector<int32_t>{850, 0}));
    EXPECT_EQ(list(genes[0]->transcripts[0]->exonEnds), (std::vector<int32_t>{120, 200}));

    // Ranges are half-open and it is exons that count, not the transcript's span. 195-199 meets
    // t1, t2 and t3, so G2 comes once without each and twice with it. 160-180 stops short of t1's
    // second exon at 180 but lies inside t3's exon 150-260. Contig names must match exactly, case
    // included.
    struct Case {
        const char* contig;
        int start, end;
        bool each;
        Names want;
    } cases[] = {
        {"c1", 110, 115, false, {"G1"}},
        {"c1", 130, 140, false, {}},                  // G1's intron
        {"c1", 200, 210, false, {"G2"}},              // at G1's txEnd
        {"c1", 160, 180, false, {"G2"}},              // ending at G1's exon start
        {"c1", 195, 199, false, {"G1", "G2"}},        // both genes
        {"c1", 195, 199, true, {"G1", "G2", "G2"}},   // two transcripts of G2
        {"c1", 250, 255, true, {"G2", "G2"}},
        {"c1", 410, 420, false, {}},                  // dropped lines
        {"c1", 650, 660, false, {"G3"}},
        {"c2", 150, 160, false, {"G4"}},
        {"c1", 820, 830, false, {"G4"}},
        {"chrc1", 110, 115, false, {}},               // spelt differently
        {"C1", 110, 115, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(l.find(c.contig, c.start, c.end, c.each), c.want) << c.contig << ":" << c.start << "-" << c.end;
    std::vector<RefSeqTranscript*> ts;
    // Transcripts come in file order, here t1, t2, t3, although t3 starts at 150 and t2 at 190.
    EXPECT_TRUE(l.table.findTranscripts("c1", 195, 199, ts));
    ASSERT_EQ(ts.size(), 3u);
    EXPECT_EQ(ts[0]->name, "t1");
    EXPECT_EQ(*ts[0]->contig, "c1");
    EXPECT_EQ(ts[2]->name, "t3");
}

// A file read in pieces of a few lines, side by side, gives the table and
// the first fault of a file read in one piece.
TEST(RefSeqTable, PiecesGiveTheTableOfOneReading) {
    std::string text = "#bin\tname\n";
    // The periods 17, 5, 7 and 23 mix starts, contigs, dropped lines and gene names. G0 to G13
    // return after 46 lines, so one gene's transcripts are spread over distant pieces and have to
    // be joined under one index.
    for (int i = 0; i < 60; i++) {
        const int s = 1000 * (i % 17);
        const std::string contig = i % 5 == 0 ? "c2" : "c1";
        const std::string stat = i % 7 == 3 ? "unk" : "cmpl";
        text += gene("t" + std::to_string(i), contig, s, s + 600, 2, std::to_string(s) + "," + std::to_string(s + 300) + ",",
                     std::to_string(s + 100) + "," + std::to_string(s + 600) + ",", "G" + std::to_string(i % 23), stat);
        if (i % 11 == 0) text += "# comment\n";
    }
    // A piece size of 0 serves as the reading in one piece. The shortest gene line here has 72
    // bytes, so a size of 64 is less than one line.
    Loaded whole(text, 0), pieces(text, 64);
    ASSERT_TRUE(whole.ok) << whole.err;
    ASSERT_TRUE(pieces.ok) << pieces.err;
    const std::vector<RefSeqGene*>& a = whole.table.genesByIndex();
    const std::vector<RefSeqGene*>& b = pieces.table.genesByIndex();
    ASSERT_EQ(a.size(), b.size());
    for (size_t g = 0; g < a.size(); g++) {
        EXPECT_EQ(a[g]->name, b[g]->name);
        ASSERT_EQ(a[g]->transcripts.size(), b[g]->transcripts.size()) << a[g]->name;
        for (size_t t = 0; t < a[g]->transcripts.size(); t++) {
            const RefSeqTranscript &x = *a[g]->transcripts[t], &y = *b[g]->transcripts[t];
            EXPECT_EQ(x.name, y.name);
            EXPECT_EQ(*x.contig, *y.contig);
            EXPECT_EQ(std::vector<int32_t>(x.exonEnds.begin(), x.exonEnds.end()),
                      std::vector<int32_t>(y.exonEnds.begin(), y.exonEnds.end()));
        }
    }
    for (const char* contig : {"c1", "c2"})
        for (int s = 0; s < 17000; s += 250)
            EXPECT_EQ(whole.find(contig, s, s + 40, true), pieces.find(contig, s, s + 40, true)) << contig << ":" << s;

    // Faults in two pieces: the first of the file is the one reported.
    const std::string early = gene("bad1", "c1", 100, 200, 1, "100,", "200,", "G1", "cmpl", "Unk");
    // A trailing comma makes up for one missing number only: "100," passes for two exons, as t9
    // shows above, but not for three.
    const std::string late = gene("bad2", "c1", 100, 200, 3, "100,", "200,", "G1");
    // Cut just after a line feed, so that the bad line put in after head starts on a line of its
    // own.
    const std::string head = text.substr(0, text.find('\n', text.size() / 3) + 1);
    // The faults are a single one at the end, a bad status well before a bad count, and a short
    // line before a bad count. In the last two, a later piece may meet its fault first and still
    // must not be the one reported.
    const std::string faults[] = {text + late, head + early + text + late, text + "585\tshort\n" + text + late};
    for (const std::string& f : faults) {
        Loaded one(f, 0), many(f, 64);
        EXPECT_FALSE(one.ok);
        EXPECT_FALSE(many.ok);
        const std::string path = many.dir / "refGene.txt";
        std::string err = many.err;
        // The two loads use different directories, so the path is swapped before the messages are
        // compared.
        err.replace(err.find(path), path.size(), one.dir / "refGene.txt");
        EXPECT_EQ(err, one.err);
    }
}

TEST(RefSeqTable, ExonsOutsideTheirTranscriptAreNotMet) {
    // Transcripts of two contigs in turn, read whole and in many pieces: an
    // exon past its transcript's end or before its start meets nothing.
    std::string text;
    for (int k = 0; k < 10; k++) {
        const int o = 10000 * k;
        const std::string n = std::to_string(k);
        text += gene("in" + n, "c1", o + 1000, o + 2000, 1, std::to_string(o + 1000) + ",", std::to_string(o + 1100) + ",",
                     "IN" + n);
        text += gene("before" + n, "c2", o + 500, o + 600, 1, std::to_string(o + 400) + ",",
                     std::to_string(o + 450) + ",", "BEFORE" + n, "cmpl", "cmpl", o + 500, o + 600);
        text += gene("after" + n, "c1", o + 100, o + 200, 1, std::to_string(o + 300) + ",", std::to_string(o + 400) + ",",
                     "AFTER" + n, "cmpl", "cmpl", o + 100, o + 200);
    }
    Loaded whole(text, 0), pieces(text, 64);
    ASSERT_TRUE(whole.ok) << whole.err;
    ASSERT_TRUE(pieces.ok) << pieces.err;
    for (const Loaded* l : {&whole, &pieces})
        for (int k = 0; k < 10; k++) {
            const int o = 10000 * k;
            const std::string n = std::to_string(k);
            // A range must meet both the transcript's span and one of its exons. AFTER0 spans
            // 100-200 with its exon at 300-400, so 300-400 meets the exon alone and finds nothing,
            // while 150-1050 meets both. BEFORE0 is the mirror case, with its exon at 400-450
            // ahead of the span 500-600.
            EXPECT_EQ(l->find("c1", o + 300, o + 400), Names{}) << k;
            EXPECT_EQ(l->find("c2", o + 400, o + 450), Names{}) << k;
            // IN comes before AFTER because its line is earlier in the file, though AFTER starts
            // at a lower locus.
            EXPECT_EQ(l->find("c1", o + 150, o + 1050), (Names{"IN" + n, "AFTER" + n})) << k;
            EXPECT_EQ(l->find("c2", o + 0, o + 1000), Names{"BEFORE" + n}) << k;
        }
}

TEST(RefSeqTable, CommentsOnlyAndLenientNumbers) {
    Loaded comments("#bin\tname\n# nothing else\n");
    ASSERT_TRUE(comments.ok);
    EXPECT_TRUE(comments.table.genesByIndex().empty());
    EXPECT_EQ(comments.find("c1", 0, 1000000), Names{});
    // Numbers by their leading digits; no trailing line feed.
    std::string text = gene("t1", "c1", 100, 200, 1, "100x,", "2e2,", "G1");
    text.pop_back();
    Loaded lenient(text);
    ASSERT_TRUE(lenient.ok) << lenient.err;
    // "2e2" stops at the letter and gives 2, not 200. Such an inverted exon still meets a range
    // that starts below 2 and ends above 100, which is why the query from 0 finds G1 and this one
    // does not.
    EXPECT_EQ(lenient.find("c1", 150, 151), Names{});  // the exon reads as [100, 2)
    EXPECT_EQ(lenient.find("c1", 0, 1000), Names{"G1"});
}

TEST(RefSeqTable, LookUpFindsWhatAScanOfEveryTranscriptFinds) {
    // Transcripts of every length in random order, long ones among them,
    // so that the search by start has to reach far back; a few with
    // negative or inverted exons, which the lenient numbers let through,
    // and queries that are empty, inverted or reach past every exon.
    uint32_t x = 99;
    // A linear congruential generator with a fixed start, so the data are the same on each run.
    // The low 8 bits are shifted out because they repeat after short periods.
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (int)((x >> 8) % n);
    };
    std::string text;
    for (int i = 0; i < 400; i++) {
        const int start = next(100000), count = 1 + next(4);
        int p = start;
        std::string starts, ends;
        for (int e = 0; e < count; e++) {
            // Every 50th transcript may have gaps of up to 19999 between exons, which makes the
            // long ones. Every 41st has its first exon moved back by 2000, possibly below 0, and
            // every 37th has its last exon end before it starts.
            int b = p + next(i % 50 == 0 ? 20000 : 300), len = 1 + next(200);
            if (i % 41 == 0 && e == 0) b -= 2000;
            starts += std::to_string(b) + ",";
            ends += std::to_string(i % 37 == 0 && e == count - 1 ? b - len : b + len) + ",";
            p = b + len;
        }
        text += gene("t" + std::to_string(i), "c1", start, p, count, starts, ends, "G" + std::to_string(next(150)));
    }
    Loaded l(text);
    ASSERT_TRUE(l.ok) << l.err;
    std::vector<const RefSeqTranscript*> all;
    for (RefSeqGene* g : l.table.genesByIndex())
        for (RefSeqTranscript* t : g->transcripts) all.push_back(t);
    auto fileOrder = [](const RefSeqTranscript* t) { return atoi(t->name.c_str() + 1); };
    // The table hands out transcripts gene by gene. Sorting by the number in the name brings back
    // file order, the order that findTranscripts() must give.
    std::sort(all.begin(), all.end(), [&](const RefSeqTranscript* a, const RefSeqTranscript* b) {
        return fileOrder(a) < fileOrder(b);
    });
    ASSERT_EQ(all.size(), 400u);
    std::vector<RefSeqTranscript*> found;
    for (int q = 0; q < 2000; q++) {
        // Starts run from -3000 to 126999, beyond the transcripts' starts on both sides. Every 7th
        // query is empty, and other multiples of 11 end up to 299 before their start.
        const int start = next(130000) - 3000;
        const int end = q % 7 == 0 ? start : q % 11 == 0 ? start - next(300) : start + 1 + next(q % 10 == 0 ? 5000 : 100);
        std::vector<const RefSeqTranscript*> want;
        for (const RefSeqTranscript* t : all)
            if (t->overlaps(start, end)) want.push_back(t);
        // found is reused from query to query and compared with this query's matches alone, so
        // findTranscripts() must replace its contents. findGeneIndexes() below must append
        // instead.
        l.table.findTranscripts("c1", start, end, found);
        EXPECT_EQ(std::vector<const RefSeqTranscript*>(found.begin(), found.end()), want) << start << "-" << end;
        // The genes as indexes plus an offset, appended to a list that may
        // hold the same values already (gene 0 plus 7 is 7).
        for (bool each : {false, true}) {
            std::vector<RefSeqGene*> genes;
            l.table.findGenes("c1", start, end, genes, each);
            // The two 7s must stay as they are, and gene 0, which becomes 7 with the offset, must
            // still be added. Repeats may therefore be removed only among the genes of the current
            // query, not against what the list held before.
            std::vector<int32_t> wantIndexes = {7, 7}, indexes = {7, 7};
            for (RefSeqGene* g : genes) wantIndexes.push_back(g->index + 7);
            l.table.findGeneIndexes("c1", start, end, indexes, each, 7);
            EXPECT_EQ(indexes, wantIndexes) << start << "-" << end << (each ? " each" : "");
        }
    }
    std::vector<int32_t> none;
    // A contig without transcripts adds nothing to the list.
    l.table.findGeneIndexes("c2", 0, 100000, none, false);
    EXPECT_TRUE(none.empty());
}

}  // namespace
