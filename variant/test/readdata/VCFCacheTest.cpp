/*
 * Checks the indexed VCF reader against outside tools and against a plain in-memory list of the
 * records. One suite set-up generates a VCF from a fixed random seed, makes a copy for each kind
 * of index, and keeps the expected records and query regions in static members that the tests
 * share. A query follows the order setContig, advance, fetch, and the fetched records are turned
 * back into text lines and compared with bcftools output or with the list. Other tests damage, age
 * or cut off copies in subdirectories, so the shared files stay as set up. The last test feeds
 * lines straight to the record parser and needs no files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "TestUtil.h"
#include "base/Exception.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"

namespace {

using testutil::readFile;
using testutil::run;
using testutil::writeFile;

// The record's line as it stands in the file.
std::string lineOf(const VCFCache::Event& ev) {
    // Parsing leaves CHROM and POS as two zero-terminated strings one after the other, so the POS
    // text starts one byte past the end of the first string. It is copied as text, not rebuilt
    // from the numeric pos, so the comparison covers the bytes of the file.
    std::string s = ev.chrom();
    s += '\t';
    s += ev.line + strlen(ev.line) + 1;  // POS
    // ncols counts the columns after POS, so a record with ncols 3 gets ID, REF and ALT only. The
    // cap at 8 is enough for records with many samples, because the sample columns keep their tabs
    // and the one offset osample yields all of them.
    const int32_t offs[] = {ev.oid, ev.oref, ev.oalt, ev.oqual, ev.ofilter, ev.oinfo, ev.oformat, ev.osample};
    for (int k = 0; k < std::min(ev.ncols, 8); ++k) {
        s += '\t';
        s += ev.line + offs[k];
    }
    return s;
}

// Each record ends in a newline, as in the output of "bcftools view -H", so the two texts can be
// compared directly.
std::string joined(const std::vector<const VCFCache::Event*>& evs) {
    std::string s;
    for (const VCFCache::Event* e : evs) s += lineOf(*e) + "\n";
    return s;
}

struct CacheRec {
    std::string chrom;
    int32_t pos, end;  // 0-based, exclusive end
    std::string line;
};

// The lengths go both into the ##contig header lines and into the contig list given to the
// indexes. c3 has a header line but gets no records, which covers the case of a declared contig
// without data.
struct CacheContig {
    const char* name;
    uint32_t length;
};
const CacheContig kContigs[] = {{"c1", 400000}, {"c2", 2000000}, {"c3", 50000}, {"c4", 100000}};

// Indexes a VCF with one of our index families, as a writer would.
void buildIndex(GenomeIndex& idx, const std::string& path) {
    std::vector<Contig> contigs;
    for (const CacheContig& c : kContigs) contigs.push_back({c.name, 0, c.length});
    idx.setContigs(contigs);
    std::unique_ptr<IOHandle> h(IOHandle::open_maybe_bgzf(path.c_str(), "r"));
    ASSERT_TRUE(h);
    char* buf = nullptr;
    size_t cap = 0;
    GenomeIndex::ContigIndex* ci = nullptr;
    VCFCache::Event ev;
    for (;;) {
        // The offset is taken before the read, so that it points at the start of the line. It is
        // needed when this line turns out to be the first of its contig.
        off_t at = h->tell();
        ssize_t n = IOHandle::getline(h.get(), &buf, &cap);
        if (n <= 0) break;
        if (buf[0] == '#') continue;
        ASSERT_EQ(ev.parse(buf, size_t(n)), 0);
        // A new name finishes the previous contig before the next one is opened. The last contig
        // has no successor to trigger this, so the same two calls are repeated after the loop.
        if (!ci || ci->name != ev.chrom()) {
            if (ci) {
                ci->done();
                idx.addContigIndex(ci);
            }
            ci = idx.newContigIndex(ev.chrom());
            ci->setStart(at);
        }
        // The third argument is the offset after the line, where this record ends and the next one
        // begins. The coordinates are 0-based with an exclusive end, as parse leaves them.
        ci->add(uint32_t(ev.pos), uint32_t(ev.end), h->tell());
    }
    if (ci) {
        ci->done();
        idx.addContigIndex(ci);
    }
    free(buf);
    h->close();
    // The index is saved under a name derived from the data path, so two kinds of index with the
    // same suffix need separate copies of the data.
    ASSERT_TRUE(idx.save(path.c_str()));
}

// The members are static because the files are built once for the whole suite. A test that needs
// changed data must work on its own copy, or the tests after it would see the change.
class VCFCacheTest : public testing::Test {
protected:
    static std::unique_ptr<testutil::TempDir> tmp;
    static std::string dir;
    static std::vector<CacheRec> recs;
    static std::vector<std::string> regions;  // "chrom:beg-end", 1-based inclusive
    // Each file holds the same records with a different index.
    static std::vector<std::string> files;

    static std::string file(const char* name) { return dir + "/" + name; }

    static void SetUpTestSuite() {
        tmp.reset(new testutil::TempDir("vcfcache."));
        dir = tmp->path;
        // The fixed seed makes the same records on each run. Adding, removing or reordering a draw
        // changes all the records that follow it.
        std::mt19937 rng(7);
        std::ostringstream vcf;
        vcf << "##fileformat=VCFv4.2\n";
        for (const CacheContig& c : kContigs) vcf << "##contig=<ID=" << c.name << ",length=" << c.length << ">\n";
        vcf << "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
        struct Plan { const char* chrom; int n; int step; };
        // The step bounds the gap between neighbours, so c1 is dense, c2 sparse and c4 nearly
        // empty. With three gaps of at most 30000 from position 1, the last c4 record lies at
        // 90001 or before, inside the contig's 100000.
        const Plan plans[] = {{"c1", 3000, 250}, {"c2", 1500, 2600}, {"c4", 3, 30000}};
        for (const Plan& p : plans) {
            int32_t pos = 1;
            for (int i = 0; i < p.n; ++i) {
                // The gap is at least 1, so positions rise strictly within a contig. The indexers
                // need sorted records, and distinct positions leave no doubt about their order.
                pos += 1 + int32_t(rng() % uint32_t(p.step));
                CacheRec r;
                r.chrom = p.chrom;
                r.pos = pos - 1;
                // Of 50 values, five give a deletion with a REF of 2 to 41 bases, one gives a long
                // record whose extent comes only from END, and the rest are single-base changes.
                uint32_t kind = rng() % 50;
                std::string ref = "A", alt = "C", info = ".";
                if (kind < 5) {
                    ref = "A" + std::string(1 + rng() % 40, 'T');  // deletion
                    alt = "A";
                } else if (kind == 5) {
                    int32_t end = pos + 1000 + int32_t(rng() % 30000);  // long symbolic record
                    alt = "<DEL>";
                    info = "END=" + std::to_string(end);
                }
                // END is 1-based and inclusive, which is the same number as a 0-based exclusive
                // end, so it is used unchanged; substr(4) skips "END=". Without END the record
                // covers its REF: POS 10 with four REF bases gives pos 9 and end 13.
                r.end = info != "." ? std::stoi(info.substr(4)) : r.pos + int32_t(ref.size());
                std::ostringstream l;
                l << p.chrom << '\t' << pos << "\tid" << i << '\t' << ref << '\t' << alt << "\t50\tPASS\t" << info
                  << "\tGT:DP\t0/1:" << i % 90 << "\t1/1:7";
                r.line = l.str();
                vcf << r.line << '\n';
                recs.push_back(r);
            }
        }
        writeFile(file("t.vcf"), vcf.str());
        // Each copy carries one index, as an index file is named after its data file. The commands
        // are chained with &&, so one failing tool shows in rc and stops the set-up.
        std::string cmds = "cd " + dir +
                           " && bgzip -c t.vcf > t.vcf.gz && tabix -p vcf t.vcf.gz"
                           " && cp t.vcf.gz c.vcf.gz && bcftools index -c c.vcf.gz"
                           " && cp t.vcf.gz ours.vcf.gz && cp t.vcf.gz oursc.vcf.gz"
                           " && cp t.vcf tree.vcf";
        int rc;
        run(cmds, &rc);
        ASSERT_EQ(rc, 0);
        GenomeIndex::Param param;
        {
            Tabix tbi(param);
            buildIndex(tbi, file("ours.vcf.gz"));
        }
        {
            // A contig past 2^29 positions in the list switches to CSI.
            Tabix csi(param);
            // The huge contig is there only to force the switch. buildIndex then replaces the list
            // with the real contigs, and the index is expected to stay CSI; a later test confirms
            // this by looking for the .csi file.
            csi.setContigs({{"huge", 0, 1u << 30}});
            ASSERT_TRUE(csi.isCsi());
            buildIndex(csi, file("oursc.vcf.gz"));
        }
        {
            LinearIndex lin(param);
            lin.setType(LinearIndex::TYPE_LINEAR);
            buildIndex(lin, file("t.vcf"));
        }
        {
            LinearIndex tree(param);
            tree.setType(LinearIndex::TYPE_TREE);
            buildIndex(tree, file("tree.vcf"));
        }
        files = {file("t.vcf.gz"), file("c.vcf.gz"), file("ours.vcf.gz"), file("oursc.vcf.gz"),
                 file("t.vcf"), file("tree.vcf")};

        // Regions at contig edges, inside a long record, at deletions.
        regions = {"c1:1-1", "c1:1-5000", "c1:100000-100500", "c1:399000-400000", "c2:1-1",
                   "c2:500000-520000", "c2:1990000-2000000", "c3:1-50000", "c4:1-100000", "c4:50000-50001"};
        // Eight more regions are added at most. Long records are taken only while the list holds
        // fewer than 14, deletions while it holds fewer than 18, so early deletions can use up
        // places that long records would have had.
        for (const CacheRec& r : recs) {
            // The region begins 400 bases after the record's start, so the record is found only if
            // the index accounts for records that begin well before the query.
            if (r.end - r.pos > 500 && regions.size() < 14)
                regions.push_back(r.chrom + ":" + std::to_string(r.pos + 400) + "-" + std::to_string(r.pos + 410));
            // The region starts on the last base the deletion covers. For pos 99 with 21 REF
            // bases, end is 120 and the region is 120-123; as a 0-based range it starts at 119, so
            // record and region share exactly one base.
            if (r.end - r.pos > 20 && r.end - r.pos < 100 && regions.size() < 18)
                regions.push_back(r.chrom + ":" + std::to_string(r.end) + "-" + std::to_string(r.end + 3));
        }
    }

    static void TearDownTestSuite() { tmp.reset(); }

    // Turns "c1:100-200" into c1, 99 and 200: only the start shifts, because an inclusive 1-based
    // end equals an exclusive 0-based one. The first '-' in the string is taken as the separator,
    // so contig names must not contain one.
    static void parseRegion(const std::string& r, std::string& chrom, uint32_t& beg, uint32_t& end) {
        size_t c = r.find(':'), d = r.find('-');
        chrom = r.substr(0, c);
        beg = uint32_t(std::stoul(r.substr(c + 1, d - c - 1))) - 1;
        end = uint32_t(std::stoul(r.substr(d + 1)));
    }

    // The records belong to the cache, which may drop them on a later advance. The text is
    // therefore built before returning, and callers hold no pointers.
    static std::string query(VCFCache& cache, const std::string& region) {
        std::string chrom;
        uint32_t beg, end;
        parseRegion(region, chrom, beg, end);
        cache.setContig(chrom.c_str());
        cache.advance(beg, end);
        std::vector<const VCFCache::Event*> evs;
        cache.fetch(beg, end, evs);
        return joined(evs);
    }

    // A linear scan with the half-open overlap test: a record that ends exactly at beg, or starts
    // exactly at end, is left out. The list is in file order, so the result is in the order in
    // which a fetch should return it.
    static std::string oracle(const std::string& chrom, int64_t beg, int64_t end) {
        std::string s;
        for (const CacheRec& r : recs)
            if (r.chrom == chrom && r.pos < end && r.end > beg) s += r.line + "\n";
        return s;
    }
};

std::unique_ptr<testutil::TempDir> VCFCacheTest::tmp;
std::string VCFCacheTest::dir;
std::vector<CacheRec> VCFCacheTest::recs;
std::vector<std::string> VCFCacheTest::regions;
std::vector<std::string> VCFCacheTest::files;

TEST_F(VCFCacheTest, RegionsMatchBcftoolsForEveryIndexKind) {
    for (const std::string& region : regions) {
        std::string want = run("bcftools view -H -r " + region + " " + file("t.vcf.gz"));
        std::string chrom;
        uint32_t b, e;
        parseRegion(region, chrom, b, e);
        // Once the list has been shown to agree with bcftools, the other tests can use it in place
        // of an outside command for each query.
        ASSERT_EQ(want, oracle(chrom, b, e)) << region;  // the oracle agrees with the peer
        for (const std::string& f : files) {
            // A new cache for each region means that no answer depends on records left from an
            // earlier query.
            VCFCache cache(f.c_str(), GenomeIndex::Param());
            EXPECT_EQ(query(cache, region), want) << f << " " << region;
        }
    }
}

TEST_F(VCFCacheTest, KnownSitesRegionsMatchBcftools) {
    std::string path = std::string(QUANDREL_SHARED_DATA) + "/D1/known_sites.vcf.gz";
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    const char* rs[] = {"chr20_10M:1-1502127", "chr20_10M:1502128-1600000", "chr20_10M:1-3000000",
                        "chr20_34M:100000-2000000", "ecoli_MG1655:1-4639675"};
    for (const char* r : rs) {
        // The copy starts its own walk from the parent, which is itself never advanced. The third
        // region covers the first two again, so a shared reading position would show up here.
        VCFCache fresh(cache);
        EXPECT_EQ(query(fresh, r), run("bcftools view -H -r " + std::string(r) + " " + path)) << r;
    }
}

// Moves a window along each contig, as a caller with sorted reads would, and checks two things at
// each stop: the fetched records are the expected ones, and records still in view have kept their
// addresses. The cache under test is a copy whose parent stays alive throughout.
TEST_F(VCFCacheTest, WalksForwardWithReadsAndSeeksAndKeepsRecordAddresses) {
    for (const std::string& f : files) {
        VCFCache parent(f.c_str(), GenomeIndex::Param());
        VCFCache cache(parent);
        std::mt19937 rng(11);
        for (const CacheContig& c : kContigs) {
            cache.setContig(c.name);
            uint32_t start = 0;
            std::vector<const VCFCache::Event*> held;
            std::vector<std::string> heldText;
            // Ends and positions are kept beside the pointers, so that the loop below can tell
            // whether a record should still exist without reading through a pointer whose record
            // may have been dropped or reused.
            std::vector<int32_t> heldEnd, heldPos;
            while (start < c.length) {
                // Widths run from 1 to 3000 while small steps run from 0 to 1999, so successive
                // windows often overlap and share records. A step of 0 repeats the same start with
                // another width.
                uint32_t width = 1 + rng() % 3000;
                // Mostly small steps (read on), sometimes far jumps (seek).
                uint32_t step = rng() % 8 == 0 ? 20000 + rng() % 200000 : rng() % 2000;
                uint32_t end = std::min(start + width, c.length);
                cache.advance(start, end);
                std::vector<const VCFCache::Event*> evs;
                cache.fetch(start, end, evs);
                ASSERT_EQ(joined(evs), oracle(c.name, start, end)) << f << " " << c.name << ":" << start;
                // Records fetched earlier that still reach this start are the
                // same objects, unchanged.
                for (size_t i = 0; i < held.size(); ++i) {
                    // Records that end at or before the new start may be gone. Those that begin at
                    // or after the new end are skipped too, because a narrower window may not
                    // return them although the cache still holds them.
                    if (heldEnd[i] <= int32_t(start) || heldPos[i] >= int32_t(end)) continue;
                    EXPECT_EQ(lineOf(*held[i]), heldText[i]);
                    EXPECT_NE(std::find(evs.begin(), evs.end(), held[i]), evs.end());
                }
                held = evs;
                heldText.clear();
                heldEnd.clear();
                heldPos.clear();
                for (const auto* e : evs) {
                    heldText.push_back(lineOf(*e));
                    heldEnd.push_back(e->end);
                    heldPos.push_back(e->pos);
                }
                start += step;
            }
        }
        // A start that moves back starts over.
        cache.setContig("c1");
        // The first advance moves far along the contig, so the second can only be answered by
        // going back in the file, without another setContig.
        cache.advance(300000, 301000);
        cache.advance(1000, 9000);
        std::vector<const VCFCache::Event*> evs;
        cache.fetch(1000, 9000, evs);
        EXPECT_EQ(joined(evs), oracle("c1", 1000, 9000)) << f;
    }
}

TEST_F(VCFCacheTest, OurIndexesAnswerLikeTabixOwn) {
    size_t records = 0;
    for (const char* ours : {"ours.vcf.gz", "oursc.vcf.gz"}) {
        for (const std::string& r : regions) {
            std::string want = testutil::peer("tabix " + file("t.vcf.gz") + " " + r, true);
            records += testutil::lines(want).size();
            int rc;
            // Error output is merged into the result, so a complaint from tabix about our index
            // makes the comparison fail even when the records are right.
            std::string got = run("tabix " + file(ours) + " " + r + " 2>&1", &rc);
            EXPECT_EQ(rc, 0) << ours << " " << r;
            EXPECT_EQ(got, want) << ours << " " << r;
        }
    }
    // Guards against an empty success, where both sides return nothing for the regions.
    EXPECT_GT(records, 100u);
    // Shows which format was written: the index forced to CSI must have left a .csi file and no
    // .tbi file.
    EXPECT_EQ(access(file("oursc.vcf.gz.tbi").c_str(), F_OK), -1);
    EXPECT_EQ(access(file("oursc.vcf.gz.csi").c_str(), F_OK), 0);
}

TEST_F(VCFCacheTest, ContigsAndHeader) {
    VCFCache cache(file("t.vcf.gz").c_str(), GenomeIndex::Param());
    std::vector<Contig> cs = cache.contigs();
    // Four contigs are declared, but c3 has no records and is left out.
    ASSERT_EQ(cs.size(), 3u);  // contigs with records
    EXPECT_STREQ(cs[1].name, "c2");
    EXPECT_EQ(cs[1].length, 2000000u);
    VCFHeader h;
    std::vector<char> buf;
    const VCFCache::Event* first = cache.peekFirstRecord(h, buf);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lineOf(*first), recs[0].line);
    EXPECT_EQ(h.samples.size(), 2u);
    // The position is kept: reading by range still works.
    EXPECT_EQ(query(cache, "c1:1-5000"), oracle("c1", 0, 5000));
}

TEST_F(VCFCacheTest, ContigMismatchIsRefusedNamingTheContig) {
    VCFCache cache(file("t.vcf.gz").c_str(), GenomeIndex::Param());
    std::map<std::string, int> index = {{"c1", 0}, {"c2", 1}, {"c3", 2}, {"c4", 3}};
    // index maps a contig name to its place in ref. With strict set, a contig of the VCF that the
    // reference lacks is an error; otherwise it is let through. A differing length, such as
    // 1999999 against 2000000 for c2, is refused even when not strict. If no contig is shared, the
    // non-strict check still passes but leaves a message.
    struct Case { std::vector<Contig> ref; std::map<std::string, int> index; bool strict; bool ok; const char* says; };
    const Case cases[] = {
        {{{"c1", 0, 400000}, {"c2", 0, 2000000}, {"c3", 0, 50000}, {"c4", 0, 100000}}, index, true, true, ""},
        {{{"c1", 0, 400000}, {"c2", 0, 1999999}, {"c3", 0, 50000}, {"c4", 0, 100000}}, index, false, false,
         "Contig c2 of vcf file"},
        {{{"c1", 0, 400000}}, {{"c1", 0}}, false, true, ""},
        {{{"c1", 0, 400000}}, {{"c1", 0}}, true, false, "Contig c2 of vcf file"},
        {{{"x", 0, 5}}, {{"x", 0}}, false, true, "no contig of vcf file"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        bool ok = cache.checkContigs(c.ref, c.index, c.strict);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // Against a real reference: the shared known sites fit, ours do not.
    std::string refPath = std::string(QUANDREL_SHARED_DATA) + "/ref/ref.fa.gz";
    FAHandle ref(refPath.c_str());
    std::string known = std::string(QUANDREL_SHARED_DATA) + "/D1/known_sites.vcf.gz";
    EXPECT_TRUE(checkVcfFileContigs(&ref, known.c_str(), true));
    // With a null reference there is nothing to compare, and the check passes.
    EXPECT_TRUE(checkVcfFileContigs(nullptr, file("t.vcf.gz").c_str(), true));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkVcfFileContigs(&ref, file("t.vcf.gz").c_str(), true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Contig c1 of vcf file"), std::string::npos);
}

// The files fail at successive stages of opening: no file, no content, no format line, an old
// version, and finally a good header with a missing or cut index. Each error must name both the
// reason and the path.
TEST_F(VCFCacheTest, ConstructorErrors) {
    std::string d = dir + "/bad";
    mkdir(d.c_str(), 0755);
    writeFile(d + "/empty.vcf", "");
    writeFile(d + "/nofmt.vcf", "#CHROM\tPOS\n");
    writeFile(d + "/v3.vcf", "##fileformat=VCFv3.3\n");
    writeFile(d + "/noidx.vcf", "##fileformat=VCFv4.2\n");
    writeFile(d + "/badtbi.vcf.gz", readFile(file("t.vcf.gz")));
    std::string tbi = readFile(file("t.vcf.gz.tbi"));
    writeFile(d + "/badtbi.vcf.gz.tbi", tbi.substr(0, tbi.size() / 2));
    struct Case { std::string path; const char* says; };
    const Case cases[] = {
        {d + "/missing.vcf", "Failed to open vcf file"},
        {d + "/empty.vcf", "Empty vcf file"},
        {d + "/nofmt.vcf", "Unrecognized format for vcf file"},
        {d + "/v3.vcf", "Unsupported format v3.3 for vcf file"},
        {d + "/noidx.vcf", "Failed to load index for"},
        {d + "/badtbi.vcf.gz", "Failed to load index for"},  // truncated index
    };
    for (const Case& c : cases) {
        // GoogleTest permits one capture of stderr at a time, so the capture has to be ended below
        // on each pass before the next one starts.
        testing::internal::CaptureStderr();
        try {
            VCFCache cache(c.path.c_str(), GenomeIndex::Param());
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(VCFCacheTest, MalformedLineIsReportedWithFileAndLineNumber) {
    std::string d = dir + "/malformed";
    mkdir(d.c_str(), 0755);
    std::string text = readFile(file("t.vcf"));
    // Index the good text, then damage one record in place (same size).
    std::string path = d + "/m.vcf";
    writeFile(path, text);
    {
        GenomeIndex::Param p;
        LinearIndex idx(p);
        buildIndex(idx, path);
    }
    // IDs count from 0 in each contig, so id100 occurs more than once; find returns the first,
    // which is in c1. The match begins at the tab after POS, and searching back for a newline
    // gives the start of that line.
    size_t at = text.find("\tid100\t");
    size_t lineStart = text.rfind('\n', at) + 1;
    // "c1" and its tab take three bytes, so offset 3 is the first digit of POS. Replacing one byte
    // keeps the file size and all the offsets in the index valid, leaving the parse as the step
    // that fails.
    text[lineStart + 3] = 'x';  // POS becomes non-numeric
    int lineNo = 1;
    for (size_t i = 0; i < lineStart; ++i) lineNo += text[i] == '\n';
    writeFile(path, text);
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    cache.setContig("c1");
    try {
        // The constructor stands outside the try block because the damage should come to light
        // only when the records are read.
        cache.advance(0, 400000);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        std::string want = "Corrupted vcf file " + path + " at line " + std::to_string(lineNo);
        EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
}

TEST_F(VCFCacheTest, TruncatedDataFailsOnRead) {
    std::string d = dir + "/trunc";
    mkdir(d.c_str(), 0755);
    std::string gz = readFile(file("t.vcf.gz"));
    writeFile(d + "/t.vcf.gz", gz.substr(0, gz.size() * 2 / 3));
    writeFile(d + "/t.vcf.gz.tbi", readFile(file("t.vcf.gz.tbi")));
    VCFCache cache((d + "/t.vcf.gz").c_str(), GenomeIndex::Param());
    cache.setContig("c2");
    // The header and the complete index let the constructor succeed. The range at the end of c2
    // lies beyond the part of the file that was kept, so advance has to throw instead of returning
    // fewer records.
    EXPECT_THROW(cache.advance(1900000, 2000000), RuntimeError);
}

TEST_F(VCFCacheTest, OutdatedIndexIsReported) {
    std::string d = dir + "/old";
    mkdir(d.c_str(), 0755);
    for (const char* f : {"t.vcf", "t.vcf.gz", "t.vcf.gz.tbi", "t.vcf.idx"})
        writeFile(d + "/" + f, readFile(file(f)));
    struct utimbuf later;
    // Setting the data 100 seconds ahead makes it newer than the index just copied, whatever the
    // time resolution of the file system.
    later.actime = later.modtime = time(nullptr) + 100;
    for (const char* f : {"t.vcf", "t.vcf.gz"}) {
        std::string p = d + "/" + f;
        utime(p.c_str(), &later);
        testing::internal::CaptureStderr();
        VCFCache cache(p.c_str(), GenomeIndex::Param());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Warning: outdated index file " + p), std::string::npos) << f << ": " << err;
        // The age is only a warning: the cache still loads and answers correctly.
        EXPECT_EQ(query(cache, "c4:1-100000"), oracle("c4", 0, 100000));
    }
}

// The age and size checks look at the data file itself: indexes newer than
// their data give no warning, and a plain file that grew since its ".idx"
// was made is refused, for every index kind.
TEST_F(VCFCacheTest, FreshIndexesStayQuietAndAGrownPlainFileIsRefused) {
    std::string d = dir + "/fresh";
    mkdir(d.c_str(), 0755);
    for (const char* f : {"t.vcf", "t.vcf.idx", "t.vcf.gz", "t.vcf.gz.tbi", "c.vcf.gz", "c.vcf.gz.csi"})
        writeFile(d + "/" + f, readFile(file(f)));
    struct utimbuf earlier;
    earlier.actime = earlier.modtime = time(nullptr) - 100;
    struct Case {
        const char* file;
        bool grow;
        const char* warning;  // stderr holds this, with the index path after it
        const char* index;
    };
    // The grown case must stay last, since it changes the t.vcf that the first case opens intact.
    const Case cases[] = {
        {"t.vcf", false, nullptr, nullptr},
        {"t.vcf.gz", false, nullptr, nullptr},
        {"c.vcf.gz", false, nullptr, nullptr},
        {"t.vcf", true, "File size mismatch in index header ", "t.vcf.idx"},
    };
    for (const Case& c : cases) {
        std::string p = d + "/" + c.file;
        if (c.grow) writeFile(p, readFile(p) + "\n");
        // This comes after the write, which would otherwise leave a new time on the file. With the
        // data older than its index, only the size can be the reason for refusal.
        utime(p.c_str(), &earlier);
        testing::internal::CaptureStderr();
        std::unique_ptr<VCFCache> cache;
        try {
            // If the constructor throws, reset is never reached and the pointer stays null, which
            // is how the checks below tell refusal from success.
            cache.reset(new VCFCache(p.c_str(), GenomeIndex::Param()));
        } catch (const RuntimeError&) {
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_EQ(cache, nullptr) << c.file;
            EXPECT_NE(err.find(c.warning + d + "/" + c.index), std::string::npos) << c.file << ": " << err;
        } else {
            ASSERT_NE(cache, nullptr) << c.file << ": " << err;
            EXPECT_EQ(err.find("Warning"), std::string::npos) << c.file << ": " << err;
            EXPECT_EQ(query(*cache, "c4:1-100000"), oracle("c4", 0, 100000)) << c.file;
        }
    }
}

TEST_F(VCFCacheTest, RecordsOfEveryLengthSurviveReuseAndRelease) {
    // Lines from 40 to 400 bytes, across the size that fits a record's own
    // slice of text, records enough for several blocks; walked in short
    // steps so that records are dropped and made again, then released and
    // walked once more.
    std::ostringstream vcf;
    vcf << "##fileformat=VCFv4.2\n##contig=<ID=c1,length=400000>\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    std::vector<std::string> want;
    for (int i = 0; i < 700; ++i) {
        std::string l = "c1\t" + std::to_string(1000 + i * 37) + "\tid" + std::to_string(i) + "\tA\tG\t.\tPASS\tN=";
        // 53 and 361 have no common factor, so i * 53 % 361 takes each value from 0 to 360 once in
        // every 361 records, in a scattered order. Short and long lines therefore alternate when
        // storage is reused.
        const size_t len = 40 + size_t(i * 53 % 361);
        // There is at least one filler letter even if the fixed columns already use up the target
        // length. The letter changes with i, so text mixed up between neighbouring records is
        // noticed.
        l += std::string(len > l.size() + 12 ? len - l.size() - 12 : 1, char('a' + i % 26));
        l += "\tGT\t0/1";
        want.push_back(l);
        vcf << l << '\n';
    }
    writeFile(file("lengths.vcf"), vcf.str());
    int rc;
    run("cd " + dir + " && bgzip -c lengths.vcf > lengths.vcf.gz && tabix -p vcf lengths.vcf.gz", &rc);
    ASSERT_EQ(rc, 0);
    VCFCache cache(file("lengths.vcf.gz").c_str(), GenomeIndex::Param());
    auto walk = [&](const char* what) {
        cache.setContig("c1");
        std::vector<std::string> got;
        // The last record is at position 1000 + 699 * 37 = 26863, inside the walk. Each record
        // covers one base and so falls into exactly one window, which lets got be compared with
        // want without removing duplicates.
        for (Locus s = 0; s < 30000; s += 300) {
            cache.advance(s, s + 300);
            std::vector<const VCFCache::Event*> evs;
            cache.fetch(s, s + 300, evs);
            for (const VCFCache::Event* e : evs) got.push_back(lineOf(*e));
            if (evs.empty()) continue;
            // A copy parses into storage of its own: the cached record keeps
            // its text.
            VCFCache::Event copy = *evs[0];
            const std::string other = "c1\t5\t.\tC\tT\t.\t.\t.";
            ASSERT_EQ(copy.parse(other.data(), other.size()), 0);
            EXPECT_EQ(lineOf(copy), other) << what;
            // The entry is the text of evs[0] as saved before the copy was parsed. If got holds 12
            // lines and this window added 8, the index is 4, the first of those 8.
            EXPECT_EQ(lineOf(*evs[0]), got[got.size() - evs.size()]) << what << " " << s;
        }
        EXPECT_EQ(got, want) << what;
    };
    walk("first walk");
    cache.release();
    walk("after release");
}

TEST(VCFCacheEventTest, ParseLayoutAndFields) {
    struct Case { std::string line; int rc; int32_t pos, end, ncols; const char* alt; const char* info; };
    // ncols excludes CHROM and POS: nine fixed columns and twelve samples give 19, and a trailing
    // tab counts as one more column. An END without a value is passed over and the first one with
    // a value wins, here 20 and not 30; if none has a value, REF sets the end. POS or END that is
    // not a number, a missing ALT, or a line starting with a tab makes parse fail.
    const Case cases[] = {
        {"c\t10\t.\tA\tG\t30\tPASS\tDP=5\tGT\t0/1\n", 0, 9, 10, 8, "G", "DP=5"},
        {"c\t10\t.\tACGT\tA\t.\t.\t.", 0, 9, 13, 6, "A", "."},
        {"c\t10\trs1\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=500", 0, 9, 500, 6, "<DEL>", "SVTYPE=DEL;END=500"},
        // END only as a whole piece with a value; twelve samples, more tabs
        // than a vector holds.
        {"c\t10\t.\tA\tG\t.\t.\tXEND=5;END=;END=20;END=30\tGT\t0/1\t1/1\t0/0\t./.\t0|1\t1|1\t0/1\t0/1\t1/1\t0/0"
         "\t0/1\t1/1\n",
         0, 9, 20, 19, "G", "XEND=5;END=;END=20;END=30"},
        {"c\t10\t.\tA\tG\t.\t.\tDP=3;END=\tGT\t0/1\t", 0, 9, 10, 9, "G", "DP=3;END="},
        {"c\t0\t.\tN\t<X>", 0, -1, 0, 3, "<X>", ""},  // POS 0, missing columns
        {"c\tx1\t.\tA\tG", -1, 0, 0, 0, "", ""},
        {"c\t10\t.\tA", -1, 0, 0, 0, "", ""},
        {"c\t10\t.\tA\tG\t.\t.\tEND=abc", -1, 0, 0, 0, "", ""},
        {"\t10\t.\tA\tG", -1, 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        VCFCache::Event ev;
        int rc = ev.parse(c.line.data(), c.line.size());
        // Any negative code counts as failure, so the table does not depend on particular values.
        EXPECT_EQ(rc < 0 ? -1 : 0, c.rc) << c.line;
        if (rc < 0) continue;
        EXPECT_EQ(ev.pos, c.pos) << c.line;
        EXPECT_EQ(ev.end, c.end) << c.line;
        EXPECT_EQ(ev.ncols, c.ncols) << c.line;
        EXPECT_STREQ(ev.alt(), c.alt);
        EXPECT_STREQ(ev.info(), c.info);
        EXPECT_STREQ(ev.chrom(), "c");
    }
    VCFCache::Event ev;
    std::string l = "c\t5\t.\tAC\tA\t.\tPASS\tDB;AF=0.5\tGT:AD:DP\t0/1:3,4:7\t1/1\t./.:.:0";
    ASSERT_EQ(ev.parse(l.data(), l.size()), 0);
    EXPECT_EQ(ev.refLength(), 2);
    EXPECT_STREQ(ev.samples(), "0/1:3,4:7\t1/1\t./.:.:0");
    // osampleEnd lies one past the tab that follows the first sample, hence the - 1. For this
    // nine-character sample it is osample + 10.
    EXPECT_EQ(std::string(ev.line + ev.osample, size_t(ev.osampleEnd - ev.osample - 1)), "0/1:3,4:7");
    // Sample -1 walks the INFO pairs, while 0 and up pair the FORMAT keys with that sample's
    // values. A negative index marks the end, which comes at once for a sample that does not
    // exist. Keys and values are taken by length, since they are pieces of a longer string.
    auto pairs = [&](int sample) {
        std::string s;
        for (VcfFieldIterator it(ev, sample); it.index >= 0; it.next())
            s += std::string(it.key, size_t(it.keyLength)) + "=" + std::string(it.value, size_t(it.valueLength)) + ";";
        return s;
    };
    EXPECT_EQ(pairs(-1), "DB=;AF=0.5;");
    EXPECT_EQ(pairs(0), "GT=0/1;AD=3,4;DP=7;");
    EXPECT_EQ(pairs(1), "GT=1/1;AD=;DP=;");  // trailing fields dropped
    EXPECT_EQ(pairs(2), "GT=./.;AD=.;DP=0;");
    EXPECT_EQ(pairs(3), "");

    // Lines of 0 to 40 sample columns and columns of 0 to 37 bytes, so that
    // tabs fall at every place of the 16-byte blocks the scan reads: the
    // columns are those of a plain split at the tabs.
    for (int samples = 0; samples <= 40; ++samples) {
        std::vector<std::string> cols = {"chr1", "1234", "rs" + std::string(size_t(samples % 7), '9'), "ACGT", "A",
                                         "50", "PASS", "DP=" + std::string(size_t(samples % 30 + 1), '1')};
        if (samples) cols.push_back("GT:AD");
        for (int k = 0; k < samples; ++k) cols.push_back("0/1:" + std::string(size_t((k * 7 + samples) % 38), '3'));
        std::string line;
        for (size_t k = 0; k < cols.size(); ++k) line += (k ? "\t" : "") + cols[k];
        VCFCache::Event e;
        ASSERT_EQ(e.parse(line.data(), line.size()), 0) << line;
        // From 6 with no samples, where FORMAT is left out as well, to 47 with 40 samples.
        EXPECT_EQ(e.ncols, int32_t(cols.size()) - 2) << samples;
        EXPECT_EQ(e.pos, 1233);
        EXPECT_EQ(e.end, 1237);
        const char* got[] = {e.id(), e.ref(), e.alt(), e.qual(), e.filter(), e.info()};
        for (size_t k = 0; k < 6; ++k) EXPECT_EQ(got[k], cols[k + 2]) << samples << " column " << k + 2;
        if (!samples) {
            EXPECT_STREQ(e.format(), "");
            EXPECT_STREQ(e.samples(), "");
            continue;
        }
        EXPECT_STREQ(e.format(), "GT:AD");
        std::string rest;
        for (size_t k = 9; k < cols.size(); ++k) rest += (k > 9 ? "\t" : "") + cols[k];
        EXPECT_EQ(e.samples(), rest) << samples;
        EXPECT_EQ(std::string(e.line + e.osample, size_t(e.osampleEnd - e.osample - 1)), cols[9]) << samples;
    }

    // One record reused from a long line to shorter ones: no tab or text of
    // the earlier line is seen past the new one's end.
    VCFCache::Event reused;
    const std::string lines[] = {
        "c\t1\t.\tA\tG\t.\t.\tDP=1\tGT:AD\t0/1:1,2\t0/1:3,4\t1/1:0,9\t0/0:5,0\t0/1:2,2\t0/1:7,1",
        "c\t2\t.\tA\tG\t.\t.\tDP=2\tGT\t0/1",
        "c\t3\t.\tA\tT",
    };
    const int32_t ncols[] = {13, 8, 3};
    // The first line has the most columns and the later ones fewer, so stale offsets or text from
    // the first would show in ncols, samples or info.
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(reused.parse(lines[k].data(), lines[k].size()), 0) << lines[k];
        EXPECT_EQ(reused.length(), lines[k].size());
        EXPECT_EQ(reused.ncols, ncols[k]) << lines[k];
        EXPECT_EQ(reused.pos, int32_t(k));
        EXPECT_STREQ(reused.samples(), k == 0 ? "0/1:1,2\t0/1:3,4\t1/1:0,9\t0/0:5,0\t0/1:2,2\t0/1:7,1" : k == 1 ? "0/1" : "");
        EXPECT_STREQ(reused.info(), k == 2 ? "" : k == 0 ? "DP=1" : "DP=2");
    }
}

}  // namespace
