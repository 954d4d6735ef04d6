/*
 * Checks the filter that turns the flow tags tp and t0 into per-base insertion and deletion
 * qualities, stored as BI and BD, and that can rewrite, save and restore base qualities. Tests
 * describe a read as a Flow, build a record from it, wrap that in a BAMRead and filter it in
 * place. Expected values come from hand-written rows and from a plain second implementation of the
 * homopolymer run rules applied to random reads. Other tests cover settings, the OQ round trip,
 * reads without flow tags, and malformed tags, which must throw before the record changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "base/Exception.h"
#include "readdata/filters/UltimaReadFilter.h"

using rftest::create;

namespace {

// Describes a read by its sequence and flow tags, so that a test row names only what it needs;
// empty tp or t0 means the tag is not written at all.
struct Flow {
    std::string seq;
    std::vector<uint8_t> qual;       // default 30 each
    std::vector<int8_t> tp;          // absent when empty
    std::string t0;                  // absent when empty
    std::vector<std::pair<std::string, std::string>> z;  // further Z tags
    char tpType = 'c';
};

// Builds a fully aligned record and appends tp, t0 and the further tags in that order. Lengths are
// not checked against the sequence, which lets the malformed rows use it too.
readstest::BamPtr flowRecord(const Flow& f) {
    readstest::RecSpec s;
    s.cigar = std::to_string(f.seq.size()) + "M";
    s.seq = f.seq;
    s.qual = f.qual;
    readstest::BamPtr b = readstest::makeRecord(s);
    if (!f.tp.empty()) {
        // A B-type tag starts with one byte for the element type and four for the count, hence the
        // 5 bytes before the values.
        std::vector<uint8_t> v(5 + f.tp.size());
        v[0] = (uint8_t)f.tpType;
        // tp holds raw bytes: two per element for 16-bit types.
        int32_t n = (int32_t)f.tp.size() / (f.tpType == 's' ? 2 : 1);
        // Copied bytewise because the count starts at offset 1, which is not aligned for an
        // int32_t.
        memcpy(&v[1], &n, 4);
        memcpy(&v[5], f.tp.data(), f.tp.size());
        bam1_aux_append(b.get(), "tp", 'B', (int)v.size(), v.data());
    }
    // The extra 1 is the closing NUL, which belongs to the stored length of a Z tag.
    if (!f.t0.empty()) bam1_aux_append(b.get(), "t0", 'Z', (int)f.t0.size() + 1, f.t0.c_str());
    for (const auto& t : f.z) bam1_aux_append(b.get(), t.first.c_str(), 'Z', (int)t.second.size() + 1, t.second.c_str());
    return b;
}

// Skips the type byte in front of the text. An absent tag gives "-", so one comparison covers both
// the value and its absence.
std::string ztag(const Read* r, const char* tag) {
    const uint8_t* s = bam1_aux_get(r->bam, tag);
    return s ? std::string((const char*)s + 1) : std::string("-");
}

std::vector<int> ultimaQuals(const Read* r) { return std::vector<int>(r->getQuals(), r->getQuals() + r->len); }

// Encodes qualities as text with the usual offset of 33, so 40 becomes 'I'.
std::string phred(std::initializer_list<int> q) {
    std::string s;
    for (int v : q) s += (char)(v + 33);
    return s;
}

// The combined deletion quality of a base quality and a run-end t0 value.
int combined(int q, int t0) {
    // Adds the two error probabilities and converts the sum back. With 30 and 7 that is 0.001 +
    // 0.1995, which rounds to 7: the worse value dominates. With 0 and 0 the sum is 2, which would
    // give -3, so the floor of 3 applies.
    return std::max(3, (int)std::lround(-10 * std::log10(std::pow(10, -q / 10.0) + std::pow(10, -t0 / 10.0))));
}

} // namespace

// The flag values show the bits: keep_oq is 1 and use_oq alone gives 14. Turning off remove_bi_bd
// leaves 10, so its bit is 4; turning off remove_oq leaves 6, so its bit is 8. The remove_oq row
// also shows that it may come before use_oq. Numbers follow C prefixes, so 0x10 is 16 and 010 is
// 8.
TEST(UltimaReadFilter, Settings) {
    struct Case { const char* settings; const char* err; int base, ins, del, flags; };
    const Case cases[] = {
        {nullptr, "", -1, 40, 40, 0},
        {"flat_ins_qual=0x10,flat_del_qual=010,flat_base_qual=20", "", 20, 16, 8, 0},
        {"keep_oq=TRUE", "", -1, 40, 40, 1},
        {"use_oq=true", "", -1, 40, 40, 14},
        {"use_oq=true,remove_bi_bd=false", "", -1, 40, 40, 10},
        {"remove_oq=false,use_oq=true", "", -1, 40, 40, 6},
        {"flat_ins_qual=300", "U: flat_ins_qual val 300 is out of range [0, 255]\n", 0, 0, 0, 0},
        {"flat_del_qual=-1", "U: flat_del_qual val -1 is out of range [0, 255]\n", 0, 0, 0, 0},
        {"flat_ins_qual=abc", "U: Invalid flat_ins_qual value abc\n", 0, 0, 0, 0},
        {"keep_oq=yes", "U: Unknown keep_oq val yes\n", 0, 0, 0, 0},
        {"remove_bi_bd=true", "U: remove_bi_bd should be used with use_oq=true\n", 0, 0, 0, 0},
        {"min_qual=3", "U: Unknown option min_qual\n", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> f(ReadFilterBuilder::make("UltimaReadFilter", "U", c.settings));
        std::string err = testing::internal::GetCapturedStderr();
        const char* what = c.settings ? c.settings : "(none)";
        EXPECT_EQ(err, c.err) << what;
        // An empty message in the row means that creation must succeed; any other text means it
        // must return null.
        ASSERT_EQ((bool)f, !*c.err) << what;
        if (!f) continue;
        auto* u = dynamic_cast<UltimaReadFilter*>(f.get());
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        // The clone is held to the same values as the original, so a setting that clone() forgets
        // to copy fails here.
        for (auto* x : {u, dynamic_cast<UltimaReadFilter*>(copy.get())}) {
            EXPECT_EQ(x->flatBaseQual, c.base) << what;
            EXPECT_EQ(x->flatInsQual, c.ins) << what;
            EXPECT_EQ(x->flatDelQual, c.del) << what;
            EXPECT_EQ(x->flags, c.flags) << what;
        }
    }
}

// Each row isolates one rule for a run of equal bases. All bases of a run share one BI and one BD
// value, and a run of n bases adds 10*log10(n), rounded, to a quality taken from the read: 0 for 1
// base, 3 for 2, 5 for 3, 6 for 4 and 10 for 10.
TEST(UltimaReadFilter, RunQualities) {
    const int t0v = 25;
    struct Case {
        const char* what;
        const char* settings;
        Flow in;
        std::string bi, bd;
        std::vector<int> q;
    };
    const std::string t0all(4, (char)(t0v + 33));
    // In AAAC with qualities 20, 10, 5 and tp 1, -1, 0, the first positive tp gives BD 20 + 5 = 25
    // and the first negative one gives BI 10 + 5 = 15; the new base quality is the smaller, 15. In
    // the row with tp 0, -1, 1, 0 the 1 lies in the second half of the run and is ignored, so BD
    // stays at the flat 40. At the cap, 255 + 33 is cut to 255, and the base quality becomes 255 -
    // 33 = 222.
    const Case cases[] = {
        {"four single runs", nullptr, {"ACGT", {}, {0, 0, 0, 0}}, "IIII", "IIII", {40, 40, 40, 40}},
        {"negative tp in the first half", nullptr, {"AAAA", {}, {0, -1, 1, 0}},
         phred({36, 36, 36, 36}), "IIII", {36, 36, 36, 36}},
        {"first negative and first positive count", nullptr, {"AAAC", {20, 10, 5, 30}, {1, -1, 0, 0}},
         std::string(3, (char)(10 + 5 + 33)) + "I", std::string(3, (char)(20 + 5 + 33)) + "I", {15, 15, 15, 40}},
        {"odd run: the middle base is scanned", "flat_base_qual=0", {"GGGT", {}, {0, -2, 0, 0}},
         std::string(3, (char)(30 + 5 + 33)) + "I", "IIII", {30, 30, 30, 30}},
        {"t0 without a positive tp", "flat_base_qual=20", {"AAAA", {}, {0, 0, 0, 0}, t0all},
         "IIII", std::string(4, (char)(t0v + 33 + 6)), {20, 20, 20, 20}},
        {"t0 with a positive tp", "flat_base_qual=0", {"TTC", {}, {1, 0, 0}, "#(0"},
         "III", std::string(2, (char)(combined(30, '(' - 33) + 3 + 33)) + std::string(1, (char)(combined(30, '0' - 33) + 33)),
         {30, 30, 30}},
        {"floor of 3 on the combined quality", "flat_base_qual=0", {"C", {0}, {1}, "!"},
         "I", std::string(1, (char)(3 + 33)), {0}},
        {"capped at 255", "flat_ins_qual=255,flat_del_qual=255", {"AAAAAAAAAA", {}, std::vector<int8_t>(10, 0)},
         std::string(10, (char)255), std::string(10, (char)255), std::vector<int>(10, 222)},
        {"ten equal bases", "flat_base_qual=0", {"AAAAAAAAAA", {}, {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
         std::string(10, (char)(30 + 10 + 33)), std::string(10, 'I'), std::vector<int>(10, 30)},
        {"single runs read their own qualities, not those rewritten before them", nullptr,
         {"ACGTACGTACGT", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, std::vector<int8_t>(12, -1)},
         phred({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}), std::string(12, 'I'),
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
    };
    for (const Case& c : cases) {
        auto f = create("UltimaReadFilter", c.settings);
        ASSERT_TRUE(f) << c.what;
        readstest::BamPtr b = flowRecord(c.in);
        // The room the filter asks for is reserved up front, which is what lets the pointer and
        // capacity checks below hold.
        BAMRead r(b.get(), nullptr, f->extraSize(nullptr, b.get()));
        const uint8_t* data = r.bam->data;
        const int cap = r.capacity();
        // The filter works in place and hands back the same read.
        ASSERT_EQ(f->filter(&r), &r) << c.what;
        EXPECT_EQ(ztag(&r, "BI"), c.bi) << c.what;
        EXPECT_EQ(ztag(&r, "BD"), c.bd) << c.what;
        EXPECT_EQ(ultimaQuals(&r), c.q) << c.what;
        // None of the rows sets keep_oq, so no copy of the old qualities may appear.
        EXPECT_EQ(ztag(&r, "OQ"), "-") << c.what;
        // The reserved room holds the tags: the record never moved.
        EXPECT_EQ(r.bam->data, data) << c.what;
        EXPECT_EQ(r.capacity(), cap) << c.what;
        EXPECT_EQ(std::string(r.getBases(), r.len), c.in.seq) << c.what;
        EXPECT_EQ(std::string(r.getBI()), c.bi) << c.what;
    }
}

// Reads of random runs (one base to tens), tp and t0 values against the
// run rules written out plainly, base by base, under three settings.
TEST(UltimaReadFilter, RandomReadsAgreeWithTheRunRules) {
    struct Setting { const char* text; int base, ins, del; bool oq; };
    const Setting settings[] = {{nullptr, -1, 40, 40, false}, {"flat_base_qual=0", 0, 40, 40, false},
                                {"flat_base_qual=20,flat_ins_qual=7,flat_del_qual=9", 20, 7, 9, false},
                                {"keep_oq=true", -1, 40, 40, true}};
    // The generator is written out with a fixed seed and unsigned wrap-around, so the reads are
    // the same on every platform. The low 8 bits are dropped because they repeat with short
    // periods in this kind of generator.
    uint32_t seed = 12345;
    auto rnd = [&](int n) { seed = seed * 1103515245u + 12345u; return (int)((seed >> 8) % (uint32_t)n); };
    for (const Setting& st : settings) {
        auto f = create("UltimaReadFilter", st.text);
        ASSERT_TRUE(f);
        for (int read = 0; read < 300; ++read) {
            Flow in;
            const int n = 1 + rnd(60);
            for (int i = 0; i < n; ++i) {
                // Depending on the read number, a base copies its predecessor with a chance of 0,
                // 30 or 60 percent, which gives short and long runs; the first base has nothing to
                // copy.
                in.seq += i && rnd(10) < (read % 3) * 3 ? in.seq.back() : "ACGT"[rnd(4)];
                in.qual.push_back((uint8_t)rnd(42));
                in.tp.push_back((int8_t)(rnd(5) - 2));
                // Every second read carries t0, so both ways of finding the deletion quality are
                // covered under each setting.
                if (read % 2) in.t0 += (char)('!' + rnd(60));
            }
            std::string bi(n, '?'), bd(n, '?');
            // Starts from the input qualities, which remain the expected result when
            // flat_base_qual is 0.
            std::vector<int> q(in.qual.begin(), in.qual.end());
            for (int s = 0, e; s < n; s = e) {
                for (e = s + 1; e < n && in.seq[e] == in.seq[s];) ++e;
                const int hq = (int)std::lround(10 * std::log10(e - s));
                int kIns = -1, kDel = -1;
                // The scan covers the first half of the run and includes the middle base of an odd
                // one: 1 of 1, 2 of 3, 2 of 4. Only the first tp of each sign counts.
                for (int k = s; k < s + (e - s + 1) / 2; ++k) {
                    if (kIns < 0 && in.tp[k] < 0) kIns = k;
                    if (kDel < 0 && in.tp[k] > 0) kDel = k;
                }
                const int ins = std::min(255, kIns < 0 ? st.ins + 33 : in.qual[kIns] + hq + 33);
                int del;
                if (in.t0.empty()) {
                    del = std::min(255, kDel < 0 ? st.del + 33 : in.qual[kDel] + hq + 33);
                } else {
                    // The t0 value is read at the last base of the run and is still a character,
                    // with the offset of 33 included.
                    const int end = in.t0[e - 1];
                    // Without a positive tp the character already has its offset, so only the run
                    // term is added. Otherwise the offset is removed for combined() and added back
                    // afterwards.
                    del = std::min(255, kDel < 0 ? end + hq : combined(in.qual[kDel], end - 33) + hq + 33);
                }
                for (int i = s; i < e; ++i) {
                    bi[i] = (char)ins;
                    bd[i] = (char)del;
                    // A flat_base_qual of 0 leaves the qualities alone, a positive value replaces
                    // them all, and the default of -1 takes the smaller of the two indel qualities
                    // without the offset.
                    if (st.base) q[i] = st.base > 0 ? st.base : std::min(ins, del) - 33;
                }
            }
            readstest::BamPtr b = flowRecord(in);
            BAMRead r(b.get(), nullptr, f->extraSize(nullptr, b.get()));
            const uint8_t* data = r.bam->data;
            ASSERT_EQ(f->filter(&r), &r);
            const std::string what = in.seq + (in.t0.empty() ? "" : " t0") + " " + (st.text ? st.text : "");
            ASSERT_EQ(ztag(&r, "BI"), bi) << what;
            ASSERT_EQ(ztag(&r, "BD"), bd) << what;
            ASSERT_EQ(ultimaQuals(&r), q) << what;
            // OQ must hold the qualities from before the filter ran, so it is built from the input
            // and not from q.
            std::string oq;
            for (uint8_t v : in.qual) oq += (char)(v + 33);
            ASSERT_EQ(ztag(&r, "OQ"), st.oq ? oq : "-") << what;
            // The room declared up front holds every new tag.
            ASSERT_EQ(r.bam->data, data) << what;
        }
    }
}

// Follows one read through saving, a repeated pass and restoring, then checks a partial removal on
// a second read.
TEST(UltimaReadFilter, OriginalQualitiesAndUseOq) {
    Flow in{"ACCA", {10, 20, 30, 40}, {0, -1, 0, 0}};
    auto keep = create("UltimaReadFilter", "keep_oq=true");
    ASSERT_TRUE(keep);
    readstest::BamPtr b = flowRecord(in);
    // Without reserved room the record grows, and the read stays coherent.
    BAMRead r(b.get(), nullptr, 0);
    ASSERT_EQ(keep->filter(&r), &r);
    EXPECT_EQ(ztag(&r, "OQ"), phred({10, 20, 30, 40}));
    // The CC run has a negative tp at its first base, whose quality is 20, so BI is 20 + 3 = 23
    // and that is the smaller value. The single A bases have no tp and get the flat 40.
    EXPECT_EQ(ultimaQuals(&r), (std::vector<int>{40, 23, 23, 40}));
    EXPECT_EQ(std::string(r.getBases(), r.len), "ACCA");
    EXPECT_STREQ(r.name, "r1");
    // A second pass keeps the saved OQ and rewrites BI and BD in place.
    ASSERT_EQ(keep->filter(&r), &r);
    // By now the read's qualities are 40, 23, 23, 40; saving them again would have lost the
    // originals.
    EXPECT_EQ(ztag(&r, "OQ"), phred({10, 20, 30, 40}));

    auto use = create("UltimaReadFilter", "use_oq=true");
    ASSERT_TRUE(use);
    ASSERT_EQ(use->filter(&r), &r);
    EXPECT_EQ(ultimaQuals(&r), (std::vector<int>{10, 20, 30, 40}));
    for (const char* t : {"OQ", "BI", "BD"}) EXPECT_EQ(ztag(&r, t), "-") << t;
    // The flow tags are input, not output, so restoring leaves them in place.
    EXPECT_NE(bam1_aux_get(r.bam, "tp"), nullptr);
    // Restoring byte for byte gives back the original record.
    readstest::BamPtr orig = flowRecord(in);
    // The length is asserted first, so that the byte comparison stays within both buffers.
    ASSERT_EQ(r.bam->data_len, orig->data_len);
    EXPECT_EQ(memcmp(r.bam->data, orig->data, orig->data_len), 0);

    // Only the chosen tags go with remove_*=false.
    auto partial = create("UltimaReadFilter", "use_oq=true,remove_oq=false");
    // A new record is needed because the first read no longer has an OQ to restore from.
    readstest::BamPtr b2 = flowRecord(in);
    BAMRead r2(b2.get(), nullptr, 0);
    ASSERT_EQ(keep->filter(&r2), &r2);
    ASSERT_EQ(partial->filter(&r2), &r2);
    EXPECT_EQ(ztag(&r2, "OQ"), phred({10, 20, 30, 40}));
    EXPECT_EQ(ztag(&r2, "BI"), "-");
}

// Without tp the filter has nothing to work from, so not even keep_oq adds a tag and the record
// must stay identical byte for byte.
TEST(UltimaReadFilter, ReadsWithoutFlowTagsPassUnchanged) {
    auto f = create("UltimaReadFilter", "keep_oq=true");
    readstest::BamPtr b = flowRecord({"ACGTTA", {}, {}, "", {{"XZ", "abc"}}});
    BAMRead r(b.get(), nullptr, f->extraSize(nullptr, b.get()));
    ASSERT_EQ(f->filter(&r), &r);
    ASSERT_EQ(r.bam->data_len, b->data_len);
    EXPECT_EQ(memcmp(r.bam->data, b->data, b->data_len), 0);
    // A default-constructed Read, which was not built from any record here, must also come back as
    // it is.
    Read plain;
    EXPECT_EQ(f->filter(&plain), &plain);
}

// Each row has one faulty tag and expects an exception that names the read. The record is then
// compared with its source, so the checks have to come before the first write.
TEST(UltimaReadFilter, MalformedTagsNameTheRead) {
    // The 16-bit row stores 4 bytes, which make 2 elements for a read of 2 bases, so its count is
    // right and only the type can be at fault. The last row has no tp, which shows that OQ is
    // checked on the restoring path by itself.
    struct Case { const char* what; const char* settings; Flow in; std::string message; };
    const Case cases[] = {
        {"short tp", nullptr, {"ACGT", {}, {0, 0, 0}}, "tp tag length is different from the read length for read r1.\n"},
        {"tp of 16-bit values", nullptr, {"AC", {}, {0, 0, 0, 0}, "", {}, 's'},
         "Read r1 has a tp tag of type B:s where B:c is expected\n"},
        {"long t0", nullptr, {"ACGT", {}, {0, 0, 0, 0}, "IIIII"}, "t0 tag length is different from the read length for read r1.\n"},
        {"short BI", nullptr, {"ACGT", {}, {0, 0, 0, 0}, "", {{"BI", "II"}}},
         "Read r1 has BI length not consistent with seq length\n"},
        {"short BD", nullptr, {"ACGT", {}, {0, 0, 0, 0}, "", {{"BD", "II"}}},
         "Read r1 has BD length not consistent with seq length\n"},
        {"short OQ", "keep_oq=true", {"ACGT", {}, {0, 0, 0, 0}, "", {{"OQ", "II"}}},
         "Read r1 has OQ length not consistent with seq length\n"},
        {"short OQ to restore", "use_oq=true", {"ACGT", {}, {}, "", {{"OQ", "II"}}},
         "Read r1 has OQ length not consistent with seq length\n"},
    };
    for (const Case& c : cases) {
        auto f = create("UltimaReadFilter", c.settings);
        ASSERT_TRUE(f);
        readstest::BamPtr b = flowRecord(c.in);
        BAMRead r(b.get(), nullptr, 0);
        try {
            f->filter(&r);
            // Reached only when the filter did not throw. It records a failure without leaving the
            // test, so the remaining rows still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: " + c.message) << c.what;
        }
        ASSERT_EQ(r.bam->data_len, b->data_len) << c.what;
        // The read holds its own copy of the data, so the untouched source record serves as the
        // reference.
        EXPECT_EQ(memcmp(r.bam->data, b->data, b->data_len), 0) << c.what << ": changed before failing";
    }
    // A wrongly typed BI.
    readstest::BamPtr b = flowRecord({"AC", {}, {0, 0}});
    const int32_t v = 7;
    // Here the tag has the right name but holds a 4-byte integer, so the type has to be checked
    // before the value is read as text.
    bam1_aux_append(b.get(), "BI", 'i', 4, &v);
    BAMRead r(b.get(), nullptr, 0);
    auto f = create("UltimaReadFilter", nullptr);
    try {
        f->filter(&r);
        ADD_FAILURE() << "integer BI accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read r1 has a BI tag of type i where Z is expected\n");
    }
}
