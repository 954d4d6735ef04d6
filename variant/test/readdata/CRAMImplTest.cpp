/*
 * Compares CRAM reading through BAMHandle with the text samtools gives for the same files, then
 * exercises seeking, cloning, options, damaged input and format detection. Most tests open a
 * handle with openCram, which needs a reference and an index, and turn records into SAM text or
 * names to compare. Positions from tell() and seek() hold the container's file offset above bit 16
 * and the slice's ordinal in the low 16 bits, and the seek tests build their targets from that.
 * Tests that need CRAM internals cast the handle to CRAMImpl and reach its codec for counters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CramTestUtil.h"
#include "base/Exception.h"
#include "readdata/CRAMImpl.h"
#include "readdata/CramCodec.h"
#include "readdata/CramIndex.h"

using namespace cramtest;

namespace {

// One way of writing the same D1 records as CRAM. The name also labels the generated file and the
// cached samtools output, so it has to be unique for each set of options.
struct Variant {
    const char* name;
    const char* options;  // samtools --output-fmt-option items; "" = shared D1.cram
};

const Variant kVariants[] = {
    {"D1", ""},
    {"v21", "version=2.1"},
    {"v30", "version=3.0"},
    {"v31", "version=3.1"},
    {"slices4", "seqs_per_slice=400 slices_per_container=4"},
    {"multiseq", "multi_seq_per_slice=1 seqs_per_slice=2000"},
    {"embedref", "embed_ref=1"},
    {"noref", "no_ref=1"},
    {"small", "seqs_per_slice=37"},
};

// Empty options select the shared file, so no second copy is generated for D1.
std::string variantPath(const Variant& v) {
    return *v.options ? samtoolsCram(v.name, v.options) : d1Cram();
}

// The reference is passed as a plain pointer. Callers declare their FAHandle before the handle, so
// it is destroyed after it. Null is allowed here because one test expects the refusal.
std::unique_ptr<BAMHandle> openCram(const std::string& path, FAHandle* ref,
                                    const std::map<std::string, std::string>& options = {}) {
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), ref, 1));
    h->setOptions(options);
    return h;
}

}  // namespace

// Whole files decoded by us equal samtools' text, field by field, for every
// CRAM form samtools writes, with and without MD/NM generation.
TEST(CRAMImplTest, AllRecordsEqualSamtoolsForEveryVersionAndLayout) {
    // One reference serves the handles of every variant in turn.
    FAHandle ref(sharedRef().c_str());
    for (const Variant& v : kVariants) {
        const std::string path = variantPath(v);
        for (const char* md : {"1", "0"}) {
            SCOPED_TRACE(std::string(v.name) + " decode_md=" + md);
            auto h = openCram(path, &ref, {{"decode_md", md}});
            EXPECT_FALSE(h->isBAM());
            const std::string ours = readAllSam(h.get());
            const std::string theirs =
                cachedD1View(v.name, v.options, std::string("--input-fmt-option decode_md=") + md);
            // A fixed record count keeps the comparison from passing when both sides are cut short
            // in the same way.
            EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 79739);
            EXPECT_TRUE(ours == theirs) << "first difference at byte "
                                        << std::mismatch(ours.begin(), ours.end(), theirs.begin()).first - ours.begin();
        }
    }
}

TEST(CRAMImplTest, HeaderMatchesSamtools) {
    FAHandle ref(sharedRef().c_str());
    auto h = openCram(d1Cram(), &ref);
    // The text is built from its stored length rather than up to a zero byte, so trailing bytes
    // count too. Without --no-PG samtools would add a line about its own run and the texts would
    // differ.
    EXPECT_EQ(std::string(h->header()->text, h->header()->l_text), sh("samtools view --no-PG -H '" + d1Cram() + "'"));
    ASSERT_EQ(h->header()->n_targets, 3);
    EXPECT_STREQ(h->header()->target_name[2], "ecoli_MG1655");
    EXPECT_EQ(h->header()->target_len[2], 4639675u);
    // The size of the empty container that ends a CRAM 3 file.
    EXPECT_EQ(h->eofMarkerSize(), 38);
    EXPECT_STREQ(h->indexSuffix(), ".crai");
    EXPECT_EQ(h->noCoorCount(), 0);
}

TEST(CRAMImplTest, ReadOptionKeys) {
    FAHandle ref(sharedRef().c_str());
    auto h = openCram(d1Cram(), &ref);
    struct Case {
        std::map<std::string, std::string> options;
        const char* error;  // null: accepted
    };
    // Keys that only make sense for writing, such as compressor and version, are refused on
    // reading. The message lists just the unknown keys in the map's sorted order, so decode_md is
    // left out of the last one.
    const Case cases[] = {
        {{{"decode_md", "0"}, {"ignore_md5", "1"}, {"ignore_crc32", ""}, {"verbose", "0"}}, nullptr},
        {{{"bam_compression", "9"}, {"async_pool_mem", "100"}}, nullptr},
        {{{"compressor", "rans"}}, "cram_read_options: Unknown option keys: compressor\n"},
        {{{"version", "3.0"}, {"zzz", "1"}, {"decode_md", "0"}}, "cram_read_options: Unknown option keys: version, zzz\n"},
    };
    // The same handle takes all cases in turn, which also shows that earlier accepted options do
    // not change how later keys are judged.
    for (const Case& c : cases) {
        if (!c.error) {
            EXPECT_TRUE(h->setOptions(c.options));
            continue;
        }
        try {
            h->setOptions(c.options);
            // Reached only when setOptions did not throw; the catch below takes InvalidArgument
            // alone, so another exception type fails the test as well.
            ADD_FAILURE() << "accepted " << c.error;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// A seek back to the slice being read restarts it from the records kept in
// memory: no slice is decoded again.
TEST(CRAMImplTest, RewindInsideSliceDoesNoDecoding) {
    FAHandle ref(sharedRef().c_str());
    const std::string path = samtoolsCram("slices4", "seqs_per_slice=400 slices_per_container=4");
    auto h = openCram(path, &ref);
    CRAMImpl* c = static_cast<CRAMImpl*>(h.get());
    bam1_t* b = nullptr;
    // With 400 records in a slice, 450 reads end 50 records into slice 1.
    for (int i = 0; i < 450; ++i) ASSERT_GT(h->bam_read1(b), 0);  // into the second slice
    const int64_t at = h->tell();
    // The low bits name the slice, not the record in it. Seeking to this value therefore returns
    // to record 401 of the file, not to the one after the last read.
    EXPECT_EQ(at & 0xffff, 1);
    std::string first;
    ASSERT_EQ(h->seek(at), 0);
    ASSERT_GT(h->bam_read1(b), 0);
    first = bam1_qname(b);
    // Taken after the first seek, so that only the three rewinds of the loop count in the
    // differences below.
    const CramCodec::Stats before = c->codec()->stats();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(h->seek(at), 0);
        ASSERT_GT(h->bam_read1(b), 0);
        EXPECT_EQ(first, bam1_qname(b));
    }
    EXPECT_EQ(c->codec()->stats().slices, before.slices);
    EXPECT_EQ(c->codec()->stats().rewound, before.rewound + 3);
    bam1_destroy(b);
}

// Records are decoded as they are read: seeks after part of a slice (ahead in
// the same container, back, to the same slice, to another container) give
// what a fresh handle gives from there.
TEST(CRAMImplTest, SeeksAfterPartOfASliceReadWhatAFreshHandleReads) {
    FAHandle ref(sharedRef().c_str());
    const std::string path = samtoolsCram("slices4", "seqs_per_slice=400 slices_per_container=4");
    // Reads up to n records and writes each as name, position and a trailing space. Names hold no
    // spaces, so counting spaces counts records.
    auto names = [&](BAMHandle* h, int n) {
        bam1_t* b = nullptr;
        std::string out;
        for (int i = 0; i < n && h->bam_read1(b) > 0; ++i) out += std::string(bam1_qname(b)) + ":" + std::to_string(b->core.pos) + " ";
        bam1_destroy(b);
        return out;
    };
    auto probe = openCram(path, &ref);
    bam1_t* b = nullptr;
    ASSERT_GT(probe->bam_read1(b), 0);
    // One read is needed first: the position then belongs to the container that holds the first
    // records.
    const int64_t c0 = probe->tell() >> 16;
    // A container holds 4 x 400 = 1600 records. Together with the one read above this makes 1601,
    // so the last read is the first record of the second container.
    for (int i = 0; i < 1600; ++i) ASSERT_GT(probe->bam_read1(b), 0);
    const int64_t c1 = probe->tell() >> 16;  // the second container
    bam1_destroy(b);
    ASSERT_NE(c0, c1);
    // Steps of one case run on the same handle, and each starts where the previous step's target
    // left it.
    struct Step {
        int read;        // records read before the seek
        int64_t target;  // virtual offset
    };
    // The shift binds tighter than the bar, so c0 << 16 | 2 is slice 2 of container c0. In the
    // fourth case, 450 reads end inside slice 1; after the rewind, 420 reads run 20 records into
    // slice 2 before the handle goes back again.
    const std::vector<std::vector<Step>> cases = {
        {{10, c0 << 16 | 2}},                        // ahead, same container
        {{450, c0 << 16 | 3}},                       // ahead from the second slice
        {{900, c0 << 16 | 1}},                       // back within the container
        {{450, c0 << 16 | 1}, {420, c0 << 16 | 1}},  // rewind, then past what was decoded
        {{10, c1 << 16 | 0}, {5, c0 << 16 | 0}},     // another container and back
        {{399, c0 << 16 | 1}, {400, c0 << 16 | 2}},  // at slice ends
        {{0, c0 << 16 | 3}, {1, c1 << 16 | 2}},
        {{1600, c0 << 16 | 0}},                      // a container read whole, then back to it
        {{1600, c0 << 16 | 2}, {1200, c0 << 16 | 1}},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        auto h = openCram(path, &ref);
        for (const Step& s : cases[k]) {
            names(h.get(), s.read);
            ASSERT_EQ(h->seek(s.target), 0);
            auto fresh = openCram(path, &ref);
            ASSERT_EQ(fresh->seek(s.target), 0);
            // From any slice start, 900 records cross at least two slice ends, so the steps after
            // the target are tested along with the first slice.
            const std::string want = names(fresh.get(), 900);
            // Without this, two reads that both stop early could compare as equal.
            ASSERT_EQ(std::count(want.begin(), want.end(), ' '), 900);
            // Seeks again with nothing read since the last seek, which must leave the handle at
            // the same place as the fresh handle's single seek.
            ASSERT_EQ(h->seek(s.target), 0);
            EXPECT_EQ(names(h.get(), 900), want);
            // The comparison moved the handle on by 900 records; going back makes the next step's
            // read count start at this target.
            ASSERT_EQ(h->seek(s.target), 0);
        }
    }
}

TEST(CRAMImplTest, SeekBeyondSliceCountReadsLastSlice) {
    FAHandle ref(sharedRef().c_str());
    const std::string path = samtoolsCram("slices4", "seqs_per_slice=400 slices_per_container=4");
    auto h = openCram(path, &ref);
    bam1_t* b = nullptr;
    ASSERT_GT(h->bam_read1(b), 0);
    const int64_t container = h->tell() >> 16;
    // Slice 3 of the first container is its last one.
    ASSERT_EQ(h->seek(container << 16 | 3), 0);
    ASSERT_GT(h->bam_read1(b), 0);
    const std::string last = bam1_qname(b);
    // The message goes to stderr while the seek itself succeeds, so both the return value and the
    // text are checked.
    testing::internal::CaptureStderr();
    ASSERT_EQ(h->seek(container << 16 | 9), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("beyond the number of slices 4. Seek to slice 3 instead."), std::string::npos) << err;
    ASSERT_GT(h->bam_read1(b), 0);
    EXPECT_EQ(last, bam1_qname(b));
    // By landmark: the second slice's byte offset selects it; a byte offset
    // that is no landmark is refused with the landmark message.
    CramCodec* codec = static_cast<CRAMImpl*>(h.get())->codec();
    // The index entries supply real byte offsets of slices; entry 1 is the second slice of the
    // first container, as the next assertion confirms.
    std::vector<CramIndexEntry> entries;
    std::string why;
    ASSERT_TRUE(CramIndex::loadCrai(path + ".crai", entries, why));
    ASSERT_EQ(entries[1].containerOffset, container);
    ASSERT_EQ(codec->seekToSlice(container, entries[1].sliceOffset, 1), 0);
    // The byte offset has been turned into the slice's ordinal, so the position reads the same as
    // after an ordinary seek to slice 1.
    EXPECT_EQ(h->tell(), container << 16 | 1);
    testing::internal::CaptureStderr();
    // A single byte off is enough to miss the landmark. Unlike a too large ordinal, a wrong byte
    // offset is not moved to the nearest slice.
    EXPECT_EQ(codec->seekToSlice(container, entries[1].sliceOffset + 1, 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "slice offset within container does not match to numbers in landmarks: container offset " +
                  std::to_string(container)),
              std::string::npos);
    bam1_destroy(b);
}

TEST(CRAMImplTest, NoUnplacedRecordsEndsAtOnce) {
    FAHandle ref(sharedRef().c_str());
    TempDir tmp("qcramnu");
    const std::string bam = tmp / "placed.bam";
    // Taking one region of the BAM leaves out the reads without a position, so the CRAM made from
    // it has no unplaced part.
    sh("samtools view -b -o '" + bam + "' '" + d1Bam() + "' chr20_10M:1500000-1520000 2>&1");
    const std::string path = samtoolsCram("placedonly", "", bam);
    auto h = openCram(path, &ref);
    // Seeking to unplaced records that do not exist still succeeds; the next read then returns 0,
    // the end of data, rather than an error.
    ASSERT_EQ(h->seekNoCoor(), 0);
    bam1_t* b = nullptr;
    EXPECT_EQ(h->bam_read1(b), 0);
    bam1_destroy(b);
    EXPECT_EQ(fetchSam(h.get(), -1, 0, 0), "");
}

// Clones read on their own and add their counters to the parent's.
TEST(CRAMImplTest, ClonesReadAloneAndAddUpTheirCounts) {
    FAHandle ref(sharedRef().c_str());
    auto h = openCram(d1Cram(), &ref);
    CRAMImpl* parent = static_cast<CRAMImpl*>(h.get());
    const std::string whole = fetchSam(h.get(), 2, 0, 4639675);
    // Read before any clone exists, so it holds only the parent's own records.
    const int64_t parentRecords = parent->codec()->stats().records;
    int64_t cloneRecords = 0;
    {
        // The clones live in this inner block. Their counters have to be read before it closes,
        // and the parent's sum is checked once they are destroyed.
        std::unique_ptr<BAMHandle> c1(h->clone()), c2(h->clone());
        EXPECT_EQ(fetchSam(c1.get(), 2, 0, 4639675), whole);
        // Fetch bounds are 0-based with the end excluded, while samtools counts from 1 and
        // includes the end, so begin 1600000 becomes 1600001.
        EXPECT_EQ(fetchSam(c2.get(), 0, 1600000, 1610000), samtoolsView(d1Cram(), "chr20_10M:1600001-1610000"));
        cloneRecords = static_cast<CRAMImpl*>(c1.get())->codec()->stats().records +
                       static_cast<CRAMImpl*>(c2.get())->codec()->stats().records;
        EXPECT_GT(cloneRecords, 0);
    }
    EXPECT_EQ(parent->codec()->stats().records, parentRecords + cloneRecords);
}

// Clones reading different contigs side by side cost about what they cost
// one after the other: neither makes the other load its reference again.
TEST(CRAMImplTest, ClonesOnDifferentContigsDoNotReloadEachOthersReference) {
    const std::string path = samtoolsCram("slices4", "seqs_per_slice=400 slices_per_container=4");
    FAHandle ref(sharedRef().c_str());
    auto h = openCram(path, &ref);
    // CPU time of this thread rather than clock time, so that other load on the machine does not
    // disturb the comparison.
    auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec * 1e-9;
    };
    // Alternately up to `step` records from each, until both are done.
    auto run = [&](size_t step, std::string& a, std::string& b) {
        // Each run gets new clones, so the second run does not continue with codecs the first one
        // has used.
        std::unique_ptr<BAMHandle> c1(h->clone()), c2(h->clone());
        std::unique_ptr<BAMHandle::FetchState> f1(c1->newFetchState()), f2(c2->newFetchState());
        f1->fetch(0, 0, 3000000);
        f2->fetch(2, 0, 4639675);
        bool more1 = true, more2 = true;
        std::vector<bam1_t*> got1, got2;
        const double t0 = cpu();
        while (more1 || more2) {
            for (size_t i = 0; more1 && i < step; ++i) {
                bam1_t* r = f1->next();
                if (!(more1 = r != nullptr)) break;
                // The iterator keeps its own record, so a copy is stored and later freed in this
                // function.
                got1.push_back(bam1_dup(r));
            }
            for (size_t i = 0; more2 && i < step; ++i) {
                bam1_t* r = f2->next();
                if (!(more2 = r != nullptr)) break;
                got2.push_back(bam1_dup(r));
            }
        }
        // The clock stops before the records become text, which keeps formatting out of the
        // measured time.
        const double t = cpu() - t0;
        size_t k1 = 0, k2 = 0;
        // asSam pulls records until it gets null, which the callback returns once its counter
        // reaches the end of the vector.
        a = asSam(h->header(), [&]() { return k1 < got1.size() ? got1[k1++] : nullptr; });
        b = asSam(h->header(), [&]() { return k2 < got2.size() ? got2[k2++] : nullptr; });
        for (bam1_t* r : got1) bam1_destroy(r);
        for (bam1_t* r : got2) bam1_destroy(r);
        return t;
    };
    std::string a1, b1, a2, b2;
    // With an unlimited step the first inner loop drains one clone before the other starts, giving
    // the cost of reading one after the other.
    const double apart = run(SIZE_MAX, a1, b1);
    // 300 is less than the 400 records of a slice, so the clones also change places in the middle
    // of slices. The limit below is three times the first cost plus 0.1 s for small timings: 0.2 s
    // apart allows 0.7 s.
    const double sideBySide = run(300, a2, b2);
    EXPECT_EQ(a2, samtoolsView(path, "chr20_10M"));
    EXPECT_EQ(b2, samtoolsView(path, "ecoli_MG1655"));
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    // Reloading a contig for every slice costs ten times more.
    EXPECT_LT(sideBySide, 3 * apart + 0.1) << "apart " << apart << " s, side by side " << sideBySide << " s";
}

// Damaged and mismatched inputs fail with the file named, never silently.
TEST(CRAMImplTest, BadInputsNameTheFile) {
    TempDir tmp("qcrambad");
    FAHandle ref(sharedRef().c_str());
    const std::string d1 = readFile(d1Cram());
    // The intact index is placed beside the damaged copies, so that opening succeeds and the
    // failure comes from the data.
    const std::string crai = readFile(d1Cram() + ".crai");
    // Passes only if the call throws and the message contains the wanted text; a call that returns
    // normally is reported as a failure.
    auto expectThrow = [](const std::function<void()>& f, const std::string& want) {
        try {
            f();
            ADD_FAILURE() << "no error, wanted " << want;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    };
    // Cut inside the second container.
    const std::string cut = tmp / "cut.cram";
    writeFile(cut, d1.substr(0, 400000));
    writeFile(cut + ".crai", crai);
    expectThrow(
        [&] {
            auto h = openCram(cut, &ref);
            readAllSam(h.get());
        },
        "corrupted or truncated file");
    // The same damage met through a region query reports the path, whereas reading straight
    // through reports the truncation.
    expectThrow(
        [&] {
            auto h = openCram(cut, &ref);
            fetchSam(h.get(), 2, 0, 4639675);
        },
        "Failed to read " + cut);
    // Bytes changed inside a data block: the block checksum catches it.
    std::string damaged = d1;
    // XOR with a value other than zero changes each of the 40 bytes, whatever it held before.
    for (size_t i = 100000; i < 100040; ++i) damaged[i] = (char)(damaged[i] ^ 0x5a);
    const std::string bad = tmp / "bad.cram";
    writeFile(bad, damaged);
    writeFile(bad + ".crai", crai);
    expectThrow(
        [&] {
            auto h = openCram(bad, &ref);
            fetchSam(h.get(), 0, 0, 3000000);
        },
        "Failed to read " + bad);
    // No index.
    const std::string noidx = tmp / "noidx.cram";
    writeFile(noidx, d1);
    // A missing index is found when the file is opened, before any record is asked for.
    expectThrow([&] { openCram(noidx, &ref); }, "Failed to find index file for " + noidx + ", either .crai or .bai");
    // No reference.
    expectThrow([&] { openCram(d1Cram(), nullptr); }, "cram input needs reference");
    // A reference without one of the header's contigs.
    const std::string fa = plainRef(tmp);
    const std::string two = tmp / "two.fa";
    // The smaller reference keeps two contigs and drops ecoli_MG1655, which the CRAM header still
    // lists. Opening compares the two, so no read is needed to fail.
    sh("samtools faidx '" + fa + "' chr20_10M chr20_34M > '" + two + "' && samtools faidx '" + two + "'");
    {
        FAHandle small(two.c_str());
        expectThrow([&] { openCram(d1Cram(), &small); }, "contig ecoli_MG1655 of its header is not in the reference");
    }
    // A reference whose contig has other bases: the slice checksum fails.
    const std::string other = tmp / "other.fa";
    sh("sed '2,50000s/A/C/g' '" + fa + "' > '" + other + "' && samtools faidx '" + other + "'");
    {
        FAHandle changed(other.c_str());
        expectThrow(
            [&] {
                auto h = openCram(d1Cram(), &changed);
                fetchSam(h.get(), 0, 1500000, 1600000);
            },
            "Failed to read " + d1Cram());
    }
    // Not a CRAM file despite the magic.
    const std::string magic = tmp / "magic.cram";
    // The length is given because the text contains a zero byte that would otherwise end it. At 46
    // bytes it is long enough to be detected as CRAM, so the refusal comes from parsing what
    // follows.
    writeFile(magic, std::string("CRAM\3\0", 6) + std::string(40, 'x'));
    expectThrow([&] { openCram(magic, &ref); }, "Failed to open cram file " + magic);
}

TEST(CRAMImplTest, Detection) {
    TempDir tmp("qcramdet");
    struct Case {
        const char* what;
        std::string bytes;
        bool cram;
    };
    // Detection needs the full 26 bytes: 4 of magic, 2 of version and 20 of file id. One byte
    // fewer is not CRAM even when the magic matches.
    const Case cases[] = {
        {"26-byte file definition", std::string("CRAM\3\0", 6) + std::string(20, 'i'), true},
        {"25 bytes", std::string("CRAM\3\0", 6) + std::string(19, 'i'), false},
        {"empty", "", false},
        {"BAM", readFile(d1Bam()).substr(0, 4096), false},
    };
    for (const Case& c : cases) {
        writeFile(tmp / "f", c.bytes);
        EXPECT_EQ(CramCodec::detect((tmp / "f").c_str()), c.cram) << c.what;
    }
    EXPECT_TRUE(CramCodec::detect(d1Cram().c_str()));
    EXPECT_TRUE(CramCodec::detect(("mmap://" + d1Cram()).c_str()));
    // A file that cannot be opened is simply not CRAM; detection does not throw.
    EXPECT_FALSE(CramCodec::detect((tmp / "missing").c_str()));
    // Memory-mapped paths decode like plain ones; remote ones are refused.
    FAHandle ref(sharedRef().c_str());
    std::string why;
    std::unique_ptr<CramCodec> mapped(CramCodec::open(("mmap://" + d1Cram()).c_str(), why));
    ASSERT_TRUE(mapped) << why;
    CramCodec::Record r;
    // A codec opened directly has not been given a reference by a handle, so it is set here before
    // the first read.
    ASSERT_EQ(mapped->setReference(sharedRef().c_str()), 0);
    EXPECT_EQ(mapped->read(r), 1);
    // A refused path gives a null codec and puts the reason in the second argument instead of
    // throwing.
    EXPECT_FALSE(CramCodec::open("https://example.invalid/x.cram", why));
    EXPECT_NE(why.find("remote"), std::string::npos);
}

TEST(CRAMImplTest, OptionHelpTexts) {
    testing::internal::CaptureStderr();
    // The help lists only decode_md, while setOptions also accepts keys such as ignore_md5, as the
    // option test above shows.
    CRAMImpl::printOptionHelp(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "supported cram read options as key/value pairs, separated by \",\":\n"
              "  decode_md:   1/0 (default: 1)\n");
    testing::internal::CaptureStderr();
    CRAMImpl::printOptionHelp(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "supported cram write options as key/value pairs, separated by \",\":\n"
              "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n"
              "  version:     2.1, 3.0 (default: 3.0)\n");
}
