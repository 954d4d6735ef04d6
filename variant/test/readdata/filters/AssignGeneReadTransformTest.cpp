/*
 * Tests a read transform that writes a GN tag: the gene with the largest overlap, or a position
 * bin or "NA" when no single gene wins. The loading tests turn GTF text into a table of gene
 * records, in order of first appearance, and of sorted intervals pointing at those records; block
 * size, piece size and thread count must not change the table or the error message. The assignment
 * tests then filter constructed reads and inspect the tag and the rest of the record. The last
 * test repeats the choice from bedtools overlaps over a whole BAM file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "../../TestUtil.h"
#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/FAHandle.h"
#include "readdata/filters/AssignGeneReadTransform.h"

using rftest::create;

namespace {

// A started pool, stopped on a failed assertion too: a pool left running ends
// the process.
struct StartedPool {
    thread_coop pool;
    explicit StartedPool(int threads) { pool.start(threads); }
    ~StartedPool() { pool.stop(); }
};

const std::string kRef = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";

// Opened on first use and then shared by the tests. Contig numbers used below follow this
// reference: chr20_10M is 0 and ecoli_MG1655 is 2.
FAHandle& reference() {
    static FAHandle fa(kRef.c_str());
    return fa;
}

// Start and end are 1-based and inclusive, as GTF has them, so 1001 and 1100 stand for the 0-based
// range [1000, 1100).
std::string gtfLine(const std::string& contig, const char* type, long start, long end, const std::string& attrs) {
    return contig + "\tsrc\t" + type + "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\t.\t+\t.\t" +
           attrs + "\n";
}

std::string gene(const std::string& id, const std::string& name) {
    return "gene_id \"" + id + "\"; gene_name \"" + name + "\";";
}

// A transform over a GTF written into tmp, initialised with the shared
// reference; null (with the messages in err) when set-up fails.
std::unique_ptr<ReadFilter> transform(testutil::TempDir& tmp, const std::string& gtfText, const std::string& options,
                                      std::string* err = nullptr) {
    // The file name is fixed, so a later call with the same directory replaces the file. Loading
    // happens during init, so filters made earlier keep the table they have.
    const std::string path = tmp / "genes.gtf";
    testutil::writeFile(path, gtfText);
    std::string settings = "gtf=" + path + (options.empty() ? "" : "," + options);
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make("AssignGeneReadTransform", "AG", settings.c_str()));
    // init runs only if the settings gave a filter. Messages from both steps land in the same
    // captured text.
    bool ok = f && f->init(nullptr, &reference(), nullptr);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    // Callers can test the pointer alone: a filter that exists but failed to initialise is not
    // handed out.
    if (!ok) f.reset();
    return f;
}

// Filters one constructed read and returns its GN value, or "-" if it has none. The read is made
// with the spare room the filter asks for, and the same pointer has to come back, meaning that the
// read was tagged in place.
std::string gn(ReadFilter* f, const readstest::RecSpec& s) {
    auto r = readstest::makeRead(s, f->extraSize(nullptr, nullptr));
    Read* out = f->filter(r.get());
    EXPECT_EQ(out, r.get());
    const uint8_t* t = bam1_aux_get(r->bam, "GN");
    // The tag data starts with its type byte, so the text begins one byte further on.
    return t ? std::string((const char*)t + 1) : std::string("-");
}

// pos is 0-based. The default MAPQ of 60 is just enough for a gene to be assigned; at 59 the tests
// below expect a bin.
readstest::RecSpec rec(int pos, const std::string& cigar, int mapq = 60, int tid = 0) {
    readstest::RecSpec s;
    s.pos = pos;
    s.cigar = cigar;
    s.mapq = mapq;
    s.tid = tid;
    return s;
}

} // namespace

TEST(AssignGene, GtfLoading) {
    const std::string C = "chr20_10M";
    auto chomp = [](std::string line) {
        line.pop_back();
        return line;
    };
    struct Case {
        const char* what;
        std::string gtf;
        const char* type;
        std::string err;  // with %F for the path; empty when it loads
        // genes counts distinct ids and intervals counts distinct (contig, start, end) entries.
        // Three exons of one gene give 1 and 3, while two genes on one interval give 2 and 1. Both
        // are compared only for cases that load.
        size_t genes, intervals;
    };
    // Edits by offset rely on the fixed line layout: the start column begins at C.size() + 10, and
    // after a one-digit start the end column begins at C.size() + 12. The end 18446744073709551626
    // is 2^64 + 10, so unchecked 64-bit arithmetic would wrap it to a believable 10.
    const Case cases[] = {
        {"comments and two genes", "#x\n" + gtfLine(C, "gene", 1, 100, gene("A", "a")) +
                                       gtfLine(C, "gene", 50, 60, gene("B", "b")), "gene", "", 2, 2},
        {"eight columns", "chr20_10M\tsrc\tgene\t1\t100\t.\t+\tgene_id \"A\";\n", "exon",
         "Unknown line in %F: chr20_10M\tsrc\tgene\t1\t100\t.\t+\tgene_id \"A\";\n", 0, 0},
        {"empty line", gtfLine(C, "gene", 1, 100, gene("A", "a")) + "\n", "gene", "Unknown line in %F: \n", 1, 1},
        {"other type skipped before its contig", gtfLine("chrX", "exon", 1, 100, gene("A", "a")), "gene", "", 0, 0},
        {"unknown contig", gtfLine("chrX", "gene", 1, 100, gene("A", "a")), "gene",
         "gtf %F is not consistent with reference " + kRef + ": no contig chrX (line 1)\n", 0, 0},
        {"three exons of one gene", gtfLine(C, "exon", 1, 10, gene("G", "g")) + gtfLine(C, "exon", 20, 2000, gene("G", "g")) +
                                        gtfLine(C, "exon", 3000, 3010, gene("G", "h")), "exon", "", 1, 3},
        {"same interval twice", gtfLine(C, "gene", 1, 10, gene("A", "a")) + gtfLine(C, "gene", 1, 10, gene("B", "b")),
         "gene", "", 2, 1},
        {"attributes ending in a blank", gtfLine(C, "gene", 1, 10, gene("A", "a") + " "), "gene",
         "Unknown line in %F: " + gtfLine(C, "gene", 1, 10, gene("A", "a") + " ").substr(0, 61 - 1 + 0) , 0, 0},
        {"no gene_name, unquoted id", gtfLine(C, "gene", 1, 10, "gene_id ABC;"), "gene", "", 1, 1},
        {"empty gene_id", gtfLine(C, "gene", 1, 10, "gene_id \"\"; gene_name \"a\";"), "gene",
         "Incorrect line in %F: " + C + "\tsrc\tgene\t1\t10\t.\t+\t.\tgene_id \"\"; gene_name \"a\";\n", 0, 0},
        {"start 0", gtfLine(C, "gene", 0, 10, gene("A", "a")), "gene",
         "Invalid start or end in %F line 1: " + C + "\tsrc\tgene\t0\t10\t.\t+\t.\t" + gene("A", "a") + "\n", 0, 0},
        {"start not a number", gtfLine(C, "gene", 5, 10, gene("A", "a")).replace(C.size() + 10, 1, "x"), "gene",
         "Invalid start or end in %F line 1: ", 0, 0},
        {"end before start", gtfLine(C, "gene", 11, 10, gene("A", "a")), "gene",
         "Invalid start or end in %F line 1: ", 0, 0},
        {"leading zeros", gtfLine(C, "gene", 5, 10, gene("A", "a")).replace(C.size() + 10, 1, "0005"), "gene", "", 1, 1},
        {"end past 2^31 - 1", gtfLine(C, "gene", 5, 2147483648L, gene("A", "a")), "gene",
         "Invalid start or end in %F line 1: ", 0, 0},
        {"end past 2^64", gtfLine(C, "gene", 5, 10, gene("A", "a")).replace(C.size() + 12, 2, "18446744073709551626"),
         "gene", "Invalid start or end in %F line 1: ", 0, 0},
        {"digits then text", gtfLine(C, "gene", 5, 10, gene("A", "a")).replace(C.size() + 12, 2, "10x"), "gene",
         "Invalid start or end in %F line 1: ", 0, 0},
        {"CR LF line ends", gtfLine(C, "gene", 1, 10, gene("A", "a") + "\r") + gtfLine(C, "gene", 5, 9, gene("B", "b") + "\r"),
         "gene", "", 2, 2},
        {"no newline at the end", gtfLine(C, "gene", 1, 10, gene("A", "a")) +
                                      chomp(gtfLine(C, "gene", 5, 9, gene("B", "b"))), "gene", "", 2, 2},
        {"a CR alone counts as an empty line", gtfLine(C, "gene", 1, 10, gene("A", "a")) + "\r\n", "gene",
         "Unknown line in %F: \n", 1, 1},
        {"text after a NUL", gtfLine(C, "gene", 1, 10, gene("A", "a") + std::string("\0\tx\ty", 5)), "gene", "", 1, 1},
        {"one tab after the attributes", gtfLine(C, "gene", 1, 10, gene("A", "a") + "\t"), "gene", "", 1, 1},
        {"a tenth column", gtfLine(C, "gene", 1, 10, gene("A", "a") + "\tz"), "gene",
         "Unknown line in %F: " + C + "\tsrc\tgene\t1\t10\t.\t+\t.\t" + gene("A", "a") + "\tz\n", 0, 0},
        {"an empty attribute", gtfLine(C, "gene", 1, 10, "gene_id \"A\";; gene_name \"a\";"), "gene",
         "Unknown line in %F: " + C, 0, 0},
        {"the last gene_id wins, value to its quote", gtfLine(C, "gene", 1, 10, "gene_id \"A\"; gene_id \"B\"x;"), "gene",
         "", 1, 1},
    };
    // Every case gets its own directory and filter, so no table or file carries over to the next
    // one.
    for (const Case& c : cases) {
        testutil::TempDir tmp;
        std::string err;
        auto f = transform(tmp, c.gtf, std::string("type=") + c.type, &err);
        std::string want = c.err;
        size_t at = want.find("%F");
        // The path is known only once the directory exists, so the table holds a placeholder for
        // it.
        if (at != std::string::npos) want.replace(at, 2, tmp / "genes.gtf");
        if (c.err.empty()) {
            ASSERT_TRUE(f) << c.what << ": " << err;
            auto& t = dynamic_cast<AssignGeneReadTransform*>(f.get())->gene().table();
            EXPECT_EQ(t.genes.size(), c.genes) << c.what;
            EXPECT_EQ(t.sorted.size(), c.intervals) << c.what;
        } else {
            EXPECT_FALSE(f) << c.what;
            // Only the beginning is compared, so a case may leave out the tail of the quoted line.
            EXPECT_EQ(err.substr(0, want.size()), want) << c.what;
        }
    }
    // Table details: the longest exon bounds the search, the first line's
    // name stays, the last line wins a shared interval, unquoted values.
    testutil::TempDir tmp;
    // cases[5] is picked by position and has to stay the one with three exons. The added lines
    // give its first interval to a second gene and bring in an unquoted id.
    auto f = transform(tmp, cases[5].gtf + gtfLine(C, "exon", 1, 10, gene("H", "hh")) +
                                gtfLine(C, "exon", 50, 60, "gene_id ABC;"), "type=exon");
    ASSERT_TRUE(f);
    auto& t = dynamic_cast<AssignGeneReadTransform*>(f.get())->gene().table();
    // The exon from 20 to 2000 covers 1981 bases. The maximum is kept per contig, so the next
    // contig, which has no genes, stays at 0.
    EXPECT_EQ(t.maxGeneLength[0], 1981);
    EXPECT_EQ(t.maxGeneLength[1], 0);
    ASSERT_EQ(t.genes.size(), 3u);
    // The third exon names the same id "h", but the record keeps the name of the line that created
    // it.
    EXPECT_EQ(t.genes[0].geneName, "g");
    EXPECT_EQ(t.genes[2].geneId, "ABC");
    EXPECT_EQ(t.genes[2].geneName, "");
    // GTF 1 to 10 is stored as start 0 and end 10. The lookup needs all three numbers to match, so
    // an end of 11 finds nothing.
    ASSERT_TRUE(t.find(GeneInterval{0, 0, 10}));
    EXPECT_EQ(t.find(GeneInterval{0, 0, 10})->geneId, "H");
    EXPECT_FALSE(t.find(GeneInterval{0, 0, 11}));

    // Thousands of ids, each met again after the id index has grown many
    // times: every later line joins the record of its first.
    std::string many;
    const int kGenes = 5000;
    // The second pass repeats all ids 100000 bases further on. The first pass ends at 49995, so no
    // interval is shared and 10000 entries are expected for 5000 genes.
    for (int pass = 0; pass < 2; ++pass)
        for (int g = 0; g < kGenes; ++g)
            many += gtfLine(C, "gene", 1 + 10 * g + pass * 100000, 5 + 10 * g + pass * 100000,
                            gene("id" + std::to_string(g), pass ? "later" : "n" + std::to_string(g)));
    testutil::TempDir tmpMany;
    auto fm = transform(tmpMany, many, "");
    ASSERT_TRUE(fm);
    auto& tm = dynamic_cast<AssignGeneReadTransform*>(fm.get())->gene().table();
    ASSERT_EQ(tm.genes.size(), (size_t)kGenes);
    EXPECT_EQ(tm.sorted.size(), 2u * kGenes);
    for (int g : {0, 1, 777, kGenes - 1}) {
        const GeneRecord* later = tm.find(GeneInterval{0, (uint32_t)(10 * g + 100000), (uint32_t)(5 + 10 * g + 100000)});
        ASSERT_TRUE(later) << g;
        // Comparing addresses shows that the entry points at the very record made in the first
        // pass, not at a second one with an equal id.
        EXPECT_EQ(later, &tm.genes[g]) << g;
        EXPECT_EQ(later->geneName, "n" + std::to_string(g));
    }
}

// Lines cut across reads of the file, and lines longer than a read, load
// as from one read, also when the lines of each read are parsed in pieces on
// threads: same table, same failing line (the first of the file, whichever
// piece holds it) and message.
TEST(AssignGene, GtfLoadingInBlocks) {
    const std::string C = "chr20_10M";
    std::string text = "#comment\n";
    // Lines differ greatly in length: names have up to 36 extra characters, and every fifth line
    // has an id that grows with g. The small read sizes below are therefore shorter than many
    // lines.
    for (int g = 0; g < 300; ++g) {
        std::string attrs = gene("id" + std::to_string(g % 120), "n" + std::string(g % 37, 'y'));
        if (g % 5 == 0) attrs = "gene_id \"long" + std::string(g, 'x') + "\";";
        text += gtfLine(C, g % 3 ? "gene" : "exon", 1 + 7 * g, 20 + 11 * g, attrs);
        // Puts a CR before the line end of every eleventh line, so a read can also end between CR
        // and LF.
        if (g % 11 == 0) text.insert(text.size() - 1, "\r");
    }
    // Its end lies before its start. There is no line end here because the same text is also
    // looked for inside the message.
    const std::string bad = C + "\tsrc\tgene\t5\t4\t.\t+\t.\t" + gene("Z", "z");
    // A copy of the outcome that outlives the loader. Entries keep the record's index rather than
    // its address, since addresses differ from one load to the next.
    struct Load {
        bool ok;
        std::string err;
        std::vector<std::string> genes;
        std::vector<std::pair<GeneInterval, int>> entries;
    };
    testutil::TempDir tmp;
    StartedPool started(4);
    thread_coop& pool = started.pool;
    // Loads into a fresh object each time. A piece size of 0 takes the call without a pool;
    // another value has each block parsed in pieces of about that size on the threads.
    auto load = [&](const std::string& gtf, size_t block, size_t piece = 0) {
        const std::string path = tmp / "genes.gtf";
        testutil::writeFile(path, gtf);
        AssignGene a("AG");
        testing::internal::CaptureStderr();
        Load l;
        l.ok = piece ? a.loadGtf(path.c_str(), &reference(), block, &pool, piece)
                     : a.loadGtf(path.c_str(), &reference(), block);
        l.err = testing::internal::GetCapturedStderr();
        for (auto& g : a.table().genes) l.genes.push_back(g.geneId + "/" + g.geneName);
        for (auto& e : a.table().sorted) l.entries.emplace_back(e.first, e.second->index);
        return l;
    };
    // Later faults of other kinds, in later pieces than the first.
    const std::string otherContig = "chrNone\tsrc\tgene\t5\t9\t.\t+\t.\t" + gene("Y", "y") + "\n";
    const std::string eightColumns = C + "\tsrc\tgene\t5\t9\t.\t+\t" + gene("X", "x") + "\n";
    const std::string noId = C + "\tsrc\tgene\t5\t9\t.\t+\t.\tgene_name \"w\";\n";
    const std::string texts[] = {text, text.substr(0, text.size() - 1), text + bad + "\n" + text + otherContig,
                                 text + otherContig + text + bad + "\n", text + noId + eightColumns,
                                 text + eightColumns + otherContig};
    const bool good[] = {true, true, false, false, false, false};
    // sizeof counts the entries here because a bool takes one byte.
    for (size_t k = 0; k < sizeof good; ++k) {
        const std::string& gtf = texts[k];
        SCOPED_TRACE(k);
        // The block is larger than the text, so this load, done without the pool, sees everything
        // in one read and serves as the standard for the others.
        const Load whole = load(gtf, 1 << 20);
        EXPECT_EQ(whole.ok, good[k]);
        // Also true for the failing texts, because genes from lines before the fault stay in the
        // table. Exon lines are skipped under the default type, so their ids do not count.
        EXPECT_EQ(whole.genes.size(), 104u);  // 64 short ids on gene lines, 40 long
        // Each pair is a read size and a piece size. The first group varies only the reads, the
        // next only the pieces, and the last two cut both ways at once.
        for (std::pair<size_t, size_t> bp : {std::pair<size_t, size_t>{16, 0}, {17, 0}, {40, 0}, {127, 0}, {4096, 0},
                                             {1 << 20, 1}, {1 << 20, 50}, {1 << 20, 700}, {4096, 200}, {300, 1}}) {
            const Load l = load(gtf, bp.first, bp.second);
            const std::string at = std::to_string(bp.first) + "/" + std::to_string(bp.second);
            EXPECT_EQ(l.ok, whole.ok) << at;
            EXPECT_EQ(l.err, whole.err) << at;
            EXPECT_EQ(l.genes, whole.genes) << at;
            ASSERT_EQ(l.entries.size(), whole.entries.size()) << at;
            for (size_t i = 0; i < l.entries.size(); ++i) {
                // Two intervals are equal when neither sorts before the other, which needs no
                // operator but the one used for sorting.
                EXPECT_FALSE(l.entries[i].first < whole.entries[i].first || whole.entries[i].first < l.entries[i].first);
                EXPECT_EQ(l.entries[i].second, whole.entries[i].second);
            }
        }
    }
    // Line numbers have to be counted across the whole file, although a block or a piece sees only
    // its own lines.
    EXPECT_NE(load(texts[2], 16).err.find(" line 302: " + bad + "\n"), std::string::npos);
    EXPECT_NE(load(texts[2], 1 << 20, 50).err.find(" line 302: " + bad + "\n"), std::string::npos);
    EXPECT_NE(load(texts[3], 1 << 20, 50).err.find("no contig chrNone (line 302)"), std::string::npos);
    EXPECT_EQ(load(texts[4], 1 << 20, 50).err, "Incorrect line in " + (tmp / "genes.gtf") + ": " +
                                                   noId.substr(0, noId.size() - 1) + "\n");
}

// Columns, ids and names of every width, so that tabs, quotes, semicolons,
// NULs and line ends fall at every place of a 16-byte stretch: the same
// records as the plain reading of the line, the same failing line.
TEST(AssignGene, GtfColumnsOfAnyWidth) {
    const std::string C = "chr20_10M";
    testutil::TempDir tmp;
    const std::string path = tmp / "genes.gtf";
    // Widening the second column by one byte moves everything behind it by one byte, so widths 1
    // to 33 bring each later character to every offset within 16 bytes at least twice.
    auto lineOf = [&](size_t w, const std::string& attrs) {
        return C + "\t" + std::string(w, 's') + "\tgene\t1\t10\t.\t+\t.\t" + attrs;
    };
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
    for (size_t w = 1; w <= 33; ++w)
        for (size_t u = 1; u <= 33; u += 4)
            for (int v = 0; v < 5; ++v) {
                // The run of i, the width and the variant together make each id unique, so every
                // line creates one record and want can be compared by position.
                const std::string id = std::string(u, 'i') + std::to_string(w) + "_" + std::to_string(v);
                const std::string name(w + u, 'n');
                // The text behind the NUL would change the name to "z" and add a column if it were
                // read. Its length is passed because a plain C string would end at the NUL. The
                // last form checks that a vertical tab and a form feed count as blanks.
                const std::string attrs[] = {
                    gene(id, name),
                    gene(id, name) + "\t",  // an empty last column
                    gene(id, name) + "\r",  // CR LF
                    gene(id, name) + std::string("\0; gene_name \"z\";\tq", 19),  // text after a NUL
                    "\v gene_id " + id + "; \f gene_name " + name,  // blanks, unquoted values
                };
                text += lineOf(w, attrs[v]) + "\n";
                want.emplace_back(id, name);
            }
    StartedPool started(3);
    thread_coop& pool = started.pool;
    // The first round runs without a pool and the second on three threads; both have to give the
    // records in line order.
    for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
        testutil::writeFile(path, text);
        AssignGene a("AG");
        ASSERT_TRUE(a.loadGtf(path.c_str(), &reference(), 4096, p, 700));
        const auto& t = a.table();
        ASSERT_EQ(t.genes.size(), want.size());
        // All these lines share one interval, so the test compares the gene records and leaves the
        // interval entries alone.
        for (size_t g = 0; g < want.size(); ++g) {
            EXPECT_EQ(t.genes[g].geneId, want[g].first) << g;
            EXPECT_EQ(t.genes[g].geneName, want[g].second) << g;
        }
    }
    // Failing lines of every width: the message holds the line up to a NUL.
    for (size_t w = 1; w <= 33; ++w) {
        const std::string id(w, 'i');
        // The cases are a tenth column, an id with no blank before its value, a line whose only
        // gene_id stands behind the NUL, one whose only blank stands there, and a line of eight
        // columns. The third is split properly but has no id, so it gets the "Incorrect" message.
        const struct {
            std::string line, err;
        } bad[] = {
            {lineOf(w, gene(id, "n") + "\tz"), "Unknown line in %F: " + lineOf(w, gene(id, "n") + "\tz")},
            {lineOf(w, "gene_id\"" + id + "\";"), "Unknown line in %F: " + lineOf(w, "gene_id\"" + id + "\";")},
            {lineOf(w, "gene_name \"" + id + "\"" + std::string("\0; gene_id \"x\";", 15)),
             "Incorrect line in %F: " + lineOf(w, "gene_name \"" + id + "\"")},
            // A blank only after the NUL.
            {lineOf(w, "gene_id\"" + id + "\"" + std::string("\0 y;;;;;;;;;;;;;;;;", 19)),
             "Unknown line in %F: " + lineOf(w, "gene_id\"" + id + "\"")},
            {C + "\t" + std::string(w, 's') + "\tgene\t1\t10\t.\t+\t" + gene(id, "n"),
             "Unknown line in %F: " + C + "\t" + std::string(w, 's') + "\tgene\t1\t10\t.\t+\t" + gene(id, "n")},
        };
        for (const auto& b : bad) {
            // A good line comes first, so the single gene found after the failure shows that
            // earlier lines were kept.
            testutil::writeFile(path, gtfLine(C, "gene", 1, 10, gene("A", "a")) + b.line + "\n");
            AssignGene a("AG");
            testing::internal::CaptureStderr();
            EXPECT_FALSE(a.loadGtf(path.c_str(), &reference()));
            std::string err = b.err + "\n";
            err.replace(err.find("%F"), 2, path);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), err) << w;
            EXPECT_EQ(a.table().genes.size(), 1u) << w;
        }
    }
}

// Far more ids than the index is first sized for (over a hundred thousand,
// as transcript ids of a large annotation), so that it grows while ids of
// the block still wait for their numbers; ids met again within a block and
// across blocks. Numbers in the order of first lines, and every line's
// entry with its id's record, serially and in partitions.
TEST(AssignGene, GtfIdsOutgrowTheirIndex) {
    const std::string C = "chr20_10M";
    const int kLines = 150000;
    std::string text;
    std::vector<std::string> order, keyOf;
    std::map<std::string, int> seen;
    std::mt19937 rng(5);
    for (int i = 0; i < kLines; ++i) {
        // Mostly new ids, some met a few lines before, some long before.
        const int r = (int)(rng() % 40);
        // An id equal to order.size() is the next unused number, so 38 draws in 40 make a new id.
        // One goes back at most five ids, which mostly repeats within a block, and one picks any
        // earlier id, which often lies in another block. On the first line all three ways give 0.
        const int id = r < 38 ? (int)order.size() : r < 39 ? std::max(0, (int)order.size() - 1 - (int)(rng() % 5))
                                                           : (int)(rng() % (order.size() + 1));
        const std::string key = std::to_string(id);
        if (!seen.count(key)) {
            // The number is taken before the push, so it is the position the key is about to get
            // in order.
            seen[key] = (int)order.size();
            order.push_back(key);
        }
        keyOf.push_back(key);
        // Each line covers one base of its own and starts one further than the line before, so
        // entry i of the sorted table belongs to line i.
        text += C + "\ts\tgene\t" + std::to_string(1 + i) + "\t" + std::to_string(1 + i) + "\t.\t+\t.\tgene_id " + key + ";\n";
    }
    // Guards the premise: about 142500 ids are expected, and the test needs more than 131072.
    ASSERT_GT(order.size(), 2u << 16);
    testutil::TempDir tmp;
    const std::string path = tmp / "genes.gtf";
    testutil::writeFile(path, text);
    StartedPool started(4);
    thread_coop& pool = started.pool;
    // Serial and pooled loads are each run with a large and a small read size, since ids can
    // repeat inside a block or across blocks.
    for (thread_coop* p : {(thread_coop*)nullptr, &pool})
        for (size_t block : {size_t(1) << 20, size_t(100000)}) {
            SCOPED_TRACE(std::to_string(block) + (p ? " pool" : ""));
            AssignGene a("AG");
            ASSERT_TRUE(a.loadGtf(path.c_str(), &reference(), block, p, 10000));
            const auto& t = a.table();
            ASSERT_EQ(t.genes.size(), order.size());
            // First differences only: a wrong number puts most after it wrong.
            size_t wrongIds = 0, wrongLines = 0;
            for (size_t g = 0; g < order.size(); ++g)
                if (t.genes[g].geneId != order[g] || t.genes[g].index != (int)g) {
                    // The counter goes up on every mismatch, but only the first one is printed.
                    if (!wrongIds++) ADD_FAILURE() << "gene " << g << ": " << t.genes[g].geneId << " " << order[g];
                }
            ASSERT_EQ(t.sorted.size(), (size_t)kLines);
            // Checks both the id and that the pointer leads to the slot named by the record's own
            // index. A pointer to a stale copy would pass the first check and fail the second.
            for (size_t i = 0; i < t.sorted.size(); ++i)
                if (t.sorted[i].second->geneId != keyOf[i] ||
                    t.sorted[i].second != &t.genes[(size_t)t.sorted[i].second->index]) {
                    if (!wrongLines++) ADD_FAILURE() << "line " << i << ": " << t.sorted[i].second->geneId << " " << keyOf[i];
                }
            EXPECT_EQ(wrongIds, 0u);
            EXPECT_EQ(wrongLines, 0u);
        }
    // Ids of an earlier file join their records in partitions too.
    AssignGene a("AG");
    ASSERT_TRUE(a.loadGtf(path.c_str(), &reference(), 1 << 20, &pool, 10000));
    const GeneRecord* first = &a.table().genes[0];
    // Loading the same file again brings no new id and no new interval, so both counts stay as
    // they were. The address taken before must still be that of the first record.
    ASSERT_TRUE(a.loadGtf(path.c_str(), &reference(), 100000, &pool, 10000));
    EXPECT_EQ(a.table().genes.size(), order.size());
    EXPECT_EQ(&a.table().genes[0], first);
    ASSERT_EQ(a.table().sorted.size(), (size_t)kLines);
    // A sample is enough here because the full comparison was done above for a first load.
    for (size_t i = 0; i < kLines; i += 997) EXPECT_EQ(a.table().sorted[i].second->geneId, keyOf[i]) << i;
}

// A second file adds to the table: earlier records stay where they are, and
// an id met again joins its first record.
TEST(AssignGene, GtfLoadedTwice) {
    const std::string C = "chr20_10M";
    testutil::TempDir tmp;
    testutil::writeFile(tmp / "a.gtf",
                        gtfLine(C, "gene", 1, 10, gene("A", "a")) + gtfLine(C, "gene", 20, 30, gene("B", "b")));
    testutil::writeFile(tmp / "b.gtf",
                        gtfLine(C, "gene", 40, 50, gene("B", "late")) + gtfLine(C, "gene", 60, 70, gene("C", "c")));
    AssignGene a("AG");
    ASSERT_TRUE(a.loadGtf((tmp / "a.gtf").c_str(), &reference()));
    // Interval entries hold pointers to records, so a record that moved during the second load
    // would leave them dangling.
    const GeneRecord* first = &a.table().genes[0];
    ASSERT_TRUE(a.loadGtf((tmp / "b.gtf").c_str(), &reference()));
    const auto& t = a.table();
    ASSERT_EQ(t.genes.size(), 3u);
    EXPECT_EQ(&t.genes[0], first);
    EXPECT_EQ(t.sorted.size(), 4u);
    // GTF 40 to 50 is stored as [39, 50). The id was met in the first file, so the entry leads to
    // the second record, which keeps the name "b" and not "late".
    const GeneRecord* b = t.find(GeneInterval{0, 39, 50});
    ASSERT_TRUE(b);
    EXPECT_EQ(b, &t.genes[1]);
    EXPECT_EQ(b->geneName, "b");
    EXPECT_EQ(t.find(GeneInterval{0, 59, 70}), &t.genes[2]);
    EXPECT_EQ(t.genes[2].index, 2);
}

// Set-up with a pool loads the table on it, also when the caller is a pool
// thread itself (one thread: nobody else could run the load); a failing
// table still fails the set-up with its message.
TEST(AssignGene, SetUpOnThePool) {
    const std::string C = "chr20_10M";
    std::string text;
    // Ids repeat after 2500, so the last 500 lines have to join existing records whose names come
    // from the first lines.
    for (int g = 0; g < 3000; ++g)
        text += gtfLine(C, "gene", 1 + 50 * g, 40 + 50 * g, gene("G" + std::to_string(g % 2500), "n" + std::to_string(g)));
    testutil::TempDir tmp;
    const std::string path = tmp / "genes.gtf";
    testutil::writeFile(path, text);
    AssignGene serial("AG");
    ASSERT_TRUE(serial.loadGtf(path.c_str(), &reference()));
    for (int threads : {1, 3})
        for (bool fromTask : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + (fromTask ? " from a task" : ""));
            StartedPool started(threads);
            thread_coop& pool = started.pool;
            for (const std::string& gtf : {text, text + C + "\tsrc\tgene\t9\t8\t.\t+\t.\t" + gene("Z", "z") + "\n"}) {
                testutil::writeFile(path, gtf);
                AssignGene a("AG");
                // Set on the object directly, which leaves the settings text out of the test.
                a.gtf = path;
                bool ok = false;
                testing::internal::CaptureStderr();
                // get() waits for the task, so ok and the captured variables are not touched by
                // another thread afterwards.
                if (fromTask) thread_coop::submit(&pool, [&] { ok = a.init(&reference(), &pool); }).get();
                else ok = a.init(&reference(), &pool);
                const std::string err = testing::internal::GetCapturedStderr();
                // The damaged text is the good one plus a line, so its size tells the two apart.
                // The added line is number 3001.
                if (gtf.size() > text.size()) {  // the damaged table
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(err, "Invalid start or end in " + path + " line 3001: " + C + "\tsrc\tgene\t9\t8\t.\t+\t.\t" +
                                       gene("Z", "z") + "\n");
                    continue;
                }
                ASSERT_TRUE(ok) << err;
                const auto& t = a.table();
                ASSERT_EQ(t.genes.size(), serial.table().genes.size());
                for (size_t g = 0; g < t.genes.size(); ++g) EXPECT_EQ(t.genes[g].geneName, serial.table().genes[g].geneName);
                ASSERT_EQ(t.sorted.size(), serial.table().sorted.size());
                // These members are compared whole because equal counts and names would not reveal
                // a difference in them.
                EXPECT_EQ(t.reach, serial.table().reach);
                EXPECT_EQ(t.gene, serial.table().gene);
                EXPECT_EQ(t.oneEntryPerGene, serial.table().oneEntryPerGene);
            }
        }
}

TEST(AssignGene, SettingsAndSetUp) {
    std::string err;
    auto f = create("AssignGeneReadTransform", "type=exon", &err);
    EXPECT_FALSE(f);
    EXPECT_EQ(err, "AssignGeneReadTransform: requires gtf\n");
    // Text that is not a number leaves min_mapq at 0, and the unknown key foo is passed over. The
    // GTF does not exist, yet creation succeeds, because the file is opened only by init.
    f = create("AssignGeneReadTransform", "gtf=a.gtf,min_mapq=x,foo=1,split_on_N=1,ref_interval=50,debug=2", &err);
    ASSERT_TRUE(f);
    AssignGene& g = dynamic_cast<AssignGeneReadTransform*>(f.get())->gene();
    EXPECT_EQ(g.minMapq, 0);
    EXPECT_EQ(g.splitOnN, 1);
    EXPECT_EQ(g.refInterval, 50);
    EXPECT_EQ(g.debug, 2);
    EXPECT_EQ(f->extraSize(nullptr, nullptr), 64);
    testing::internal::CaptureStderr();
    // The missing reference is reported before the missing file, so the reference is checked
    // first.
    EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "AssignGeneReadTransform: requires reference\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f->init(nullptr, &reference(), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file a.gtf: No such file or directory\n");
}

TEST(AssignGene, Assignment) {
    const std::string C = "chr20_10M";
    testutil::TempDir tmp;
    // 0-based: A [1000, 1100), B [1060, 1200), N1/N2 both at the contig's
    // first base, E two exons of one gene, I inside a 1000-base intron, L
    // the longest so far.
    const std::string gtf = gtfLine(C, "gene", 1001, 1100, gene("A", "geneA")) +
                            gtfLine(C, "gene", 1061, 1200, gene("B", "geneB")) +
                            gtfLine(C, "gene", 1, 30, gene("N1", "first1")) +
                            gtfLine(C, "gene", 1, 20, gene("N2", "first2")) +
                            gtfLine(C, "gene", 19101, 20000, gene("I", "intron")) +
                            gtfLine(C, "gene", 40001, 45000, gene("L", "long")) +
                            gtfLine(C, "gene", 60001, 60040, gene("X", std::string(70, 'x')));
    auto f = transform(tmp, gtf, "");
    ASSERT_TRUE(f);
    // Three filters share the same genes and differ in one setting each, so a different label for
    // the same read comes from that setting.
    auto split = transform(tmp, gtf, "split_on_N=1");
    ASSERT_TRUE(split);
    auto noBins = transform(tmp, gtf, "ref_interval=0");
    ASSERT_TRUE(noBins);
    struct Case { const char* what; ReadFilter* f; readstest::RecSpec r; std::string gn; };
    readstest::RecSpec unmapped = rec(1000, "100M");
    unmapped.flag = BAM_FUNMAP;
    // Worked labels: a read on [1030, 1130) shares 70 bases with A and 70 with B, so neither wins;
    // the middle is (1030 + 1129) / 2 = 1079, which rounds down to 1000 and up to 2000. A middle
    // of exactly 2000 rounds to itself both ways and gives 2000_2000. The cases run in order
    // through the same filters, which matters for those with one start and different ends.
    const Case cases[] = {
        {"60 vs 40 bases", f.get(), rec(1000, "100M"), "geneA"},
        {"70 and 70: bin", f.get(), rec(1030, "100M"), C + "_1000_2000"},
        {"the same bin on another contig", f.get(), rec(1030, "100M", 60, 2), "ecoli_MG1655_1000_2000"},
        {"B only", f.get(), rec(1100, "50M"), "geneB"},
        // One start, other ends: the last read's answer is not reused.
        {"40 and 40 from 1060: bin", f.get(), rec(1060, "40M"), C + "_1000_2000"},
        {"from 1060 on to B's end", f.get(), rec(1060, "140M"), "geneB"},
        {"from 1060, split", split.get(), rec(1060, "40M"), C + "_1000_2000"},
        {"from 1060 on, split", split.get(), rec(1060, "140M"), "geneB"},
        {"low MAPQ: bin of mid 1549", f.get(), rec(1499, "101M", 59), C + "_1000_2000"},
        {"mid on a bin edge", f.get(), rec(1950, "101M", 59), C + "_2000_2000"},
        {"no bins", noBins.get(), rec(1499, "101M", 59), "NA"},
        {"two genes at the first base", f.get(), rec(0, "10M"), C + "_0_1000"},
        {"first base, longer one wins", f.get(), rec(0, "25M"), "first1"},
        {"intron gene, unsplit", f.get(), rec(19000, "50M1000N50M"), "intron"},
        {"intron gene, split", split.get(), rec(19000, "50M1000N50M"), C + "_20000_21000"},
        {"inside the long gene", f.get(), rec(44000, "100M"), "long"},
        {"other contig, no genes", f.get(), rec(1000, "100M", 60, 2), "ecoli_MG1655_1000_2000"},
        {"long name grows the record", f.get(), rec(60000, "30M"), std::string(70, 'x')},
        {"unmapped", f.get(), unmapped, "-"},
    };
    // A read flagged as unmapped is returned without a tag, which gn reports as "-".
    for (const Case& c : cases) EXPECT_EQ(gn(c.f, c.r), c.gn) << c.what;
    // The split read's label: mid = P + 1074 for the last block.
    EXPECT_EQ(gn(split.get(), rec(19000, "50M1000N50M")), C + "_20000_21000");

    // An existing GN is replaced; the record stays in its buffer.
    readstest::BamPtr b = readstest::makeRecord(rec(1000, "100M"));
    // The length of 4 includes the closing NUL of "old".
    bam1_aux_append(b.get(), "GN", 'Z', 4, "old");
    BAMRead r(b.get(), nullptr, 64);
    // Kept to show that the new tag fitted into the 64 spare bytes and the data was not moved.
    const uint8_t* data = r.bam->data;
    ASSERT_EQ(f->filter(&r), &r);
    EXPECT_STREQ((const char*)bam1_aux_get(r.bam, "GN") + 1, "geneA");
    EXPECT_EQ(r.bam->data, data);
    // Two bytes of tag name and one of type, then "geneA" with its NUL. Leftovers of the old value
    // would make it longer.
    EXPECT_EQ(r.bam->l_aux, 3 + 6);
    // A 70-character name outgrows the room: fields stay coherent.
    BAMRead lr(readstest::makeRecord(rec(60000, "30M")).get(), nullptr, 64);
    ASSERT_EQ(f->filter(&lr), &lr);
    // The tag needs 74 bytes against 64 spare ones, so the data has to grow. Name, CIGAR and bases
    // are read afterwards because they must refer to the data in its new place.
    EXPECT_STREQ(lr.name, "r1");
    EXPECT_EQ(lr.getCigarString(), "30M");
    EXPECT_EQ(std::string(lr.getBases(), 4), "ACGT");

    // Other fields around an old GN, or holding the bytes "GN" in a value,
    // stay as they were; an old GN takes the new gene in its place, else
    // one GN field ends the record.
    struct Field { const char* tag; std::string value; };
    const std::string longText(40, 'x');
    const std::vector<std::vector<Field>> layouts = {
        {{"GN", "old"}},
        {{"XA", "GN"}},
        {{"XA", longText}, {"XB", longText + "GN"}},
        {{"GN", "old"}, {"XA", longText}, {"XB", longText}},
        {{"XA", longText}, {"XB", "y"}, {"GN", "an old name"}},
        {{"XA", longText}, {"XB", longText}, {"GN", ""}},
        {{"XA", longText.substr(0, 9)}, {"GN", "o"}, {"XB", "z"}},
    };
    for (size_t k = 0; k < layouts.size(); ++k) {
        readstest::BamPtr rb = readstest::makeRecord(rec(1000, "100M"));
        std::vector<std::string> want;
        bool hadGn = false;
        for (const Field& fd : layouts[k]) {
            bam1_aux_append(rb.get(), fd.tag, 'Z', (int)fd.value.size() + 1, fd.value.c_str());
            hadGn = hadGn || !strcmp(fd.tag, "GN");
            // The expected list keeps the order of the fields: a GN is changed where it stands,
            // and the others are copied as they are.
            want.push_back(std::string(fd.tag) + ":Z:" + (strcmp(fd.tag, "GN") ? fd.value : "geneA"));
        }
        if (!hadGn) want.push_back("GN:Z:geneA");
        // The room is asked for this particular record, which already holds the other fields.
        BAMRead tagged(rb.get(), nullptr, f->extraSize(nullptr, rb.get()));
        ASSERT_EQ(f->filter(&tagged), &tagged);
        char text[512];
        // Lists the fields as TAG:TYPE:VALUE separated by tabs, the same form as want.
        bam1_aux_list(text, sizeof text, tagged.bam);
        EXPECT_EQ(split_by_char(text, '\t'), want) << "layout " << k;
    }

    // A record known to lack PG stays known so once tagged, grown or not (the
    // writer then sends it uncopied); one that holds PG is never taken for
    // one without.
    for (int where : {1000, 60000}) {
        // At 1000 the short gene name fits the spare room; at 60000 the 70-character name makes
        // the record grow, and the mark has to survive that as well.
        BAMRead clean(readstest::makeRecord(rec(where, "30M")).get(), nullptr, 64);
        clean.noteNoPg();
        ASSERT_EQ(f->filter(&clean), &clean);
        EXPECT_TRUE(clean.knownPgFree()) << where;
        // The same pointer means that the record itself can be passed on, with no copy made.
        EXPECT_EQ(clean.recordWithoutPg(), clean.bam) << where;
        readstest::BamPtr pb = readstest::makeRecord(rec(where, "30M"));
        bam1_aux_append(pb.get(), "PG", 'Z', 3, "pg");
        BAMRead withPg(pb.get(), nullptr, 64);
        ASSERT_EQ(f->filter(&withPg), &withPg);
        EXPECT_FALSE(withPg.knownPgFree()) << where;
        EXPECT_EQ(withPg.recordWithoutPg(), nullptr) << where;
    }

    // A read that is not a BAMRead comes back as one, tagged.
    auto src = readstest::makeRead(rec(1000, "100M"));
    // Has to run before the copy, while the record is still attached; plain has no record to take
    // the bases from afterwards.
    src->getBases();
    Read plain = *src;
    plain.bam = nullptr;
    // A different read is expected back, and the caller owns it, which is why the result goes into
    // a smart pointer.
    std::unique_ptr<Read> out(f->filter(&plain));
    ASSERT_TRUE(out && out.get() != &plain);
    EXPECT_STREQ((const char*)bam1_aux_get(out->bam, "GN") + 1, "geneA");

    // Clones share the table and agree.
    std::unique_ptr<ReadFilter> c(split->clone(nullptr));
    EXPECT_EQ(gn(c.get(), rec(19000, "50M1000N50M")), C + "_20000_21000");

    // Exons of one gene add up.
    testutil::TempDir t2;
    // On [1000, 1100) the exons of E cover 30 + 30 bases and the one of F covers 50. By single
    // exons F would win; by gene, E does.
    auto ex = transform(t2, gtfLine(C, "exon", 1001, 1030, gene("E", "e")) + gtfLine(C, "exon", 1061, 1090, gene("E", "e")) +
                                gtfLine(C, "exon", 1031, 1080, gene("F", "f")), "type=exon");
    ASSERT_TRUE(ex);
    EXPECT_EQ(gn(ex.get(), rec(1000, "100M")), "e");  // 60 against 50
}

TEST(AssignGene, MatchesBedtoolsOnD1) {
    testutil::TempDir tmp;
    // Genes over D1's regions, some nested and overlapping so that ties occur.
    std::string gtf, bed;
    uint32_t seed = 12345;
    // A fixed generator, so the genes are the same on every run. Unsigned arithmetic wraps by
    // definition, and the shift drops the low bits, which repeat after short periods in a
    // generator of this kind. n must not be 0.
    auto rnd = [&](uint32_t n) { seed = seed * 1103515245u + 12345u; return (seed >> 8) % n; };
    struct Region { const char* contig; long from, to; };
    const Region regions[] = {{"chr20_10M", 1500000, 1700000}, {"ecoli_MG1655", 2000000, 2200000}};
    int id = 0;
    for (const Region& r : regions)
        for (long s = r.from + rnd(500); s < r.to; s += 150 + rnd(900)) {
            // Genes are 100 to 2599 bases long while starts lie 150 to 1049 apart, so many of them
            // overlap.
            long len = 100 + rnd(2500);
            ++id;
            const std::string name = "G" + std::to_string(id);
            gtf += gtfLine(r.contig, "gene", s + 1, s + len, gene("ID" + std::to_string(id), name));
            // BED counts from 0 with an exclusive end, so the start is one less than in the GTF
            // line and the end is the same.
            bed += std::string(r.contig) + "\t" + std::to_string(s) + "\t" + std::to_string(s + len) + "\t" + name + "\n";
            if (id % 7 == 0) {  // a nested twin: reads inside both tie
                ++id;
                const std::string twin = "G" + std::to_string(id);
                // The twin ends 5 bases later. On exactly the same interval it would take over the
                // first gene's entry and no tie could occur.
                gtf += gtfLine(r.contig, "gene", s + 1, s + len + 5, gene("ID" + std::to_string(id), twin));
                bed += std::string(r.contig) + "\t" + std::to_string(s) + "\t" + std::to_string(s + len + 5) + "\t" + twin + "\n";
            }
        }
    testutil::writeFile(tmp / "genes.bed", bed);
    const std::string primary = tmp / "primary.bam";
    // The mask drops unmapped, secondary and supplementary records, which leaves one alignment for
    // each read name and mate, as the map below needs.
    testutil::peer("samtools view -u -F 0x904 -o " + primary + " " + testutil::shellQuote(rftest::kD1), true);
    // Read spans and MAPQ from bamtobed, overlaps from intersect.
    struct Span { std::string contig; long start = 0, end = 0; int mapq = 0; std::map<std::string, long> genes; };
    // Keyed by the name bamtobed prints, which is the read name with /1 or /2 added.
    std::map<std::string, Span> unsplit;
    for (const std::string& l : testutil::lines(testutil::peer("bedtools bamtobed -i " + primary))) {
        std::vector<std::string> c = split_by_char(l, '\t');
        Span& s = unsplit[c[3]];
        s.contig = c[0];
        s.start = std::stol(c[1]);
        s.end = std::stol(c[2]);
        s.mapq = std::stoi(c[4]);
    }

    for (int splitN : {0, 1}) {
        SCOPED_TRACE("split_on_N=" + std::to_string(splitN));
        auto f = transform(tmp, gtf, "split_on_N=" + std::to_string(splitN));
        ASSERT_TRUE(f);
        // Starts from a copy without overlaps, so the sums of the first round do not leak into the
        // second.
        std::map<std::string, Span> spans = unsplit;
        const std::string split = splitN ? " -split" : "";
        for (const std::string& l : testutil::lines(testutil::peer("bedtools bamtobed" + split + " -i " + primary +
                                                                   " | bedtools intersect -wo -a - -b " + tmp / "genes.bed" + " 2>/dev/null"))) {
            std::vector<std::string> c = split_by_char(l, '\t');
            // Six columns of the read come before the four of the gene, so column 9 is the gene
            // name and column 10 the number of shared bases. A split read can give several lines
            // for one gene, and these are added up.
            spans[c[3]].genes[c[9]] += std::stol(c[10]);
        }
        // The error output of intersect is hidden, and a failed or short bamtobed run would show
        // here first.
        ASSERT_GT(spans.size(), 70000u);
        std::unique_ptr<BAMHandle> h(BAMHandle::create(primary.c_str(), nullptr, 0));
        ASSERT_TRUE(h);
        bam1_t* b = nullptr;
        long checked = 0, genes = 0, ties = 0, lowMapq = 0, bad = 0;
        std::vector<std::pair<readstest::BamPtr, std::string>> sample;
        while (h->bam_read1(b) > 0) {
            if (b->core.flag & BAM_FUNMAP) continue;
            // Has to be built just as bedtools does it, or the lookup fails for every read.
            std::string key = std::string(bam1_qname(b)) + ((b->core.flag & BAM_FREAD1) ? "/1" : "/2");
            auto it = spans.find(key);
            ASSERT_NE(it, spans.end()) << key;
            const Span& s = it->second;
            std::string want;
            // The end is exclusive, so the last base is end - 1: a read on [1499, 1600) has its
            // middle at 1549.
            uint32_t mid = (uint32_t)((s.start + s.end - 1) / 2);
            auto bin = [&]() { return s.contig + "_" + std::to_string(mid / 1000 * 1000) + "_" + std::to_string((mid + 999) / 1000 * 1000); };
            if (s.mapq < 60) {
                want = bin();
                ++lowMapq;
            } else {
                // Keeps the two largest sums. With 40, 70 and 70 both end at 70, so no gene wins
                // and the bin is expected. With no overlap both stay 0, which also gives the bin
                // but is not counted as a tie.
                long top = 0, next = 0;
                std::string topName;
                for (const auto& g : s.genes) {
                    if (g.second > top) { next = top; top = g.second; topName = g.first; }
                    else if (g.second > next) next = g.second;
                }
                if (top > next) { want = topName; ++genes; }
                else { want = bin(); if (top) ++ties; }
            }
            BAMRead r(b, nullptr, f->extraSize(nullptr, b));
            // The room given by extraSize has to be enough for every record of the file, so the
            // data must not move.
            const uint8_t* data = r.bam->data;
            ASSERT_EQ(f->filter(&r), &r);
            const uint8_t* t = bam1_aux_get(r.bam, "GN");
            std::string got = t ? (const char*)t + 1 : "-";
            // All mismatches are counted, but only the first five are printed, so a general fault
            // does not flood the log.
            if (got != want && ++bad <= 5) ADD_FAILURE() << key << ": GN " << got << ", bedtools gives " << want;
            if (r.bam->data != data && ++bad <= 5) ADD_FAILURE() << key << ": record reallocated";
            // Every twentieth read is duplicated, because b is used again for the next record.
            if (checked % 20 == 0) sample.emplace_back(readstest::BamPtr(bam1_dup(b)), want);
            ++checked;
        }
        bam1_destroy(b);
        EXPECT_EQ(bad, 0);
        // Reads in any order get the same genes: the search does not rely
        // on the order of the last reads.
        std::shuffle(sample.begin(), sample.end(), std::mt19937(7));
        // The same filter goes on with reads that jump between positions and contigs, so what it
        // kept from the previous read must not affect the answer.
        for (const auto& sw : sample) {
            BAMRead r(sw.first.get(), nullptr, f->extraSize(nullptr, sw.first.get()));
            ASSERT_EQ(f->filter(&r), &r);
            const uint8_t* t = bam1_aux_get(r.bam, "GN");
            if ((t ? std::string((const char*)t + 1) : "-") != sw.second && ++bad <= 5)
                ADD_FAILURE() << bam1_qname(r.bam) << ": another GN out of order";
        }
        EXPECT_EQ(bad, 0);
        // Floors for each outcome make sure that genes, ties and low MAPQ all took part in the
        // comparison.
        EXPECT_GT(checked, 75000);
        EXPECT_GT(genes, 10000);
        EXPECT_GT(ties, 100);
        EXPECT_GT(lowMapq, 100);
    }
}
