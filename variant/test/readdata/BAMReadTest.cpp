#include "readdata/BAMRead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ReadsTestUtil.h"
#include "readdata/ReadGroup.h"

using namespace readstest;

namespace {

// Everything a caller can see of a read, to compare a reused read with a
// freshly built one.
std::string view(BAMRead& r) {
    std::string s = std::string(r.name) + " " + r.getCigarString() + " " + std::to_string(r.pos) + "-" +
                    std::to_string(r.end) + " f" + std::to_string(r.flag) + " q" + std::to_string(r.mapq) + " s" +
                    std::to_string(r.status) + " i" + std::to_string(r.index) + " " +
                    std::string(r.getBases(), r.len) + " ";
    for (int i = 0; i < r.len; ++i) s += (char)('!' + r.getQuals()[i]);
    const char* bi = r.getBI();
    s += bi ? std::string(" BI:") + bi : std::string(" -");
    BamPtr out(bam1_init());
    r.toBam(out.get());
    s += " " + std::string((const char*)out->data, out->data_len);
    return s;
}

}  // namespace

// One read reset through records of growing, shrinking and empty sizes looks
// exactly like a read built from each, keeps its buffer when it is large
// enough and grows it when it is not.
TEST(BAMReadTest, ResetMatchesFreshRead) {
    struct Case {
        RecSpec spec;
        const char* bi;  // BI tag text, null for none
        int extra;
        const char* grows;  // "yes" when the buffer must grow
    };
    auto spec = [](const char* name, int flag, int pos, const char* cigar) {
        RecSpec s;
        s.name = name;
        s.flag = flag;
        s.pos = pos;
        s.cigar = cigar;
        return s;
    };
    const Case cases[] = {
        {spec("long", 0, 100, "100M"), nullptr, 0, "no"},
        {spec("s", 16, 5, "4M"), "ABCD", 0, "no"},                 // shorter: same buffer
        {spec("del", 0, 50, "3M2D3M"), nullptr, 600, "yes"},       // filter room past the capacity
        {spec("clip", 0, 70, "2S2I"), nullptr, 0, "no"},           // no reference span
        {spec("longer-name-read", 4, 80, "300M"), nullptr, 0, "yes"},
        {spec("u", 4, -1, ""), nullptr, 0, "no"},             // no CIGAR, no bases
    };
    ReadGroup g{};
    BamPtr first = makeRecord(cases[0].spec);
    BAMRead reused(first.get(), &g, cases[0].extra);
    for (const Case& c : cases) {
        BamPtr b = makeRecord(c.spec);
        if (c.bi) bam1_aux_append(b.get(), "BI", 'Z', (int)strlen(c.bi) + 1, c.bi);
        BAMRead fresh(b.get(), &g, c.extra);
        int32_t cap = reused.capacity();
        reused.index = 7;  // set by the cache per input: a reset must clear it
        (void)reused.getBases();
        reused.reset(b.get(), &g, c.extra);
        EXPECT_EQ(view(fresh), view(reused)) << c.spec.name;
        EXPECT_EQ(&g, reused.rg);
        EXPECT_EQ(std::string(c.grows) == "yes", reused.capacity() > cap) << c.spec.name;
        EXPECT_GE(reused.capacity(), b->data_len + b->core.l_qseq + c.extra) << c.spec.name;
    }
}

// A read that adopts a record looks exactly like one built from it. With
// room for the bases and the extra bytes the two swap buffers (the record
// gets the read's old one back to decode into); without, the record is
// copied and given a buffer with that room, so the next one is swapped.
TEST(BAMReadTest, AdoptMatchesFreshRead) {
    struct Case {
        const char* name;
        const char* cigar;
        int room;   // record buffer beyond data_len
        int extra;
        bool swaps;
    };
    const Case cases[] = {
        {"fits", "100M", 100, 0, true},
        {"fits-extra", "3M2D3M", 6 + 40, 40, true},
        {"short-by-one", "50M", 49, 0, false},
        {"extra-too-big", "20M", 20, 1000, false},
        {"unmapped", "", 0, 0, true},
    };
    ReadGroup g{};
    RecSpec s0;
    s0.name = "seed";
    s0.cigar = "10M";
    BamPtr seed = makeRecord(s0);
    BAMRead reused(seed.get(), &g, 0);
    for (const Case& c : cases) {
        RecSpec spec;
        spec.name = c.name;
        spec.cigar = c.cigar;
        spec.flag = *c.cigar ? 0 : 4;
        spec.pos = *c.cigar ? 30 : -1;
        BamPtr b = makeRecord(spec);
        BAMRead fresh(b.get(), &g, c.extra);
        const std::string want = view(fresh);
        // Give the record exactly the room the case asks for.
        auto withRoom = [&]() {
            BamPtr rec(bam1_init());
            rec->data = (uint8_t*)malloc(b->data_len + c.room);
            rec->m_data = b->data_len + c.room;
            rec->core = b->core;
            rec->data_len = b->data_len;
            rec->l_aux = b->l_aux;
            memcpy(rec->data, b->data, b->data_len);
            return rec;
        };
        BamPtr rec = withRoom();
        const uint8_t* recBuf = rec->data;
        (void)reused.getBases();
        reused.index = 3;
        reused.adopt(rec.get(), &g, c.extra);
        EXPECT_EQ(want, view(reused)) << c.name;
        EXPECT_EQ(&g, reused.rg);
        EXPECT_NE(recBuf, rec->data) << c.name;
        EXPECT_NE(nullptr, rec->data) << c.name;
        const int need = b->data_len + b->core.l_qseq + c.extra;
        EXPECT_GE(reused.capacity(), need) << c.name;
        if (!c.swaps) EXPECT_GE(rec->m_data, need) << c.name;
        // The buffer the record keeps is its to grow and free.
        ASSERT_EQ(0, bam1_reserve(rec.get(), (int64_t)rec->m_data + 1000)) << c.name;
        memset(rec->data, 0x55, rec->m_data);
        EXPECT_EQ(want, view(reused)) << c.name;
        // A read made by adopting is the same, and the record, whichever
        // buffer it is left with, is its own to decode into.
        BamPtr rec2 = withRoom();
        BAMRead made(BAMRead::Adopting(), rec2.get(), &g, c.extra);
        EXPECT_EQ(want, view(made)) << c.name;
        EXPECT_GE(made.capacity(), need) << c.name;
        ASSERT_EQ(0, bam1_reserve(rec2.get(), (int64_t)b->data_len + 1000)) << c.name;
        memset(rec2->data, 0x55, rec2->m_data);
        EXPECT_EQ(want, view(made)) << c.name;
    }
}

// A read's record goes out without its PG tag. The note that the record
// lacks PG spares the search only while the record is as it was noted: a
// tag added in place since (PG among them) is found again.
TEST(BAMReadTest, RecordGoesOutWithoutPg) {
    auto auxOf = [](const bam1_t* b) {
        char text[256];
        bam1_aux_list(text, sizeof text, b);
        return std::string(text);
    };
    struct Case {
        const char* name;
        bool pg;          // the record comes with a PG tag
        bool noted;       // the caller notes it lacks PG
        const char* add;  // a tag added in place after that: "PG", "XB" or none
        const char* want;
    };
    const Case cases[] = {
        {"plain", false, false, nullptr, "XA:Z:a"},
        {"noted", false, true, nullptr, "XA:Z:a"},
        {"pg", true, false, nullptr, "XA:Z:a"},
        {"pg added", false, true, "PG", "XA:Z:a"},
        {"other added", false, true, "XB", "XA:Z:a\tXB:Z:zz"},
    };
    for (const Case& c : cases) {
        BamPtr b = makeRecord(RecSpec());
        bam1_aux_append(b.get(), "XA", 'Z', 2, "a");
        if (c.pg) bam1_aux_append(b.get(), "PG", 'Z', 3, "pg");
        BAMRead r(b.get(), nullptr, 64);
        if (c.noted) r.noteNoPg();
        const uint8_t* before = r.bam->data;
        if (c.add) bam1_aux_append(r.bam, c.add, 'Z', 3, "zz");
        ASSERT_EQ(before, r.bam->data) << c.name;  // in the room: the fields stay bound
        BamPtr out(bam1_init());
        r.toBam(out.get());
        EXPECT_EQ(c.want, auxOf(out.get())) << c.name;
        EXPECT_EQ(r.bam->core.pos, out->core.pos) << c.name;
        EXPECT_EQ(std::string(r.name), std::string(bam1_qname(out.get()))) << c.name;
    }
}

// Tags noted in one walk answer as bam1_aux_get does, present or not, in any
// order of the fields; a tag not noted, or a record changed since, falls back
// to the lookup.
TEST(BAMReadTest, NotedTagsAnswerAsTheLookup) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> tags;  // in record order
        const char* b;                                           // the second noted tag, or none
    };
    const Case cases[] = {
        {"both", {{"RG", "g"}, {"RX", "ACGT"}, {"XZ", "3"}}, "XZ"},
        {"second first", {{"XZ", "3"}, {"RX", "AC-1"}}, "XZ"},
        {"second absent", {{"RG", "g"}, {"RX", "ACGT"}}, "XZ"},
        {"first absent", {{"XZ", "2"}}, "XZ"},
        {"none", {}, "XZ"},
        {"one tag", {{"RX", "ACGT"}, {"XZ", "2"}}, nullptr},
    };
    for (const Case& c : cases) {
        BamPtr rec = makeRecord(RecSpec());
        for (const auto& t : c.tags) bam1_aux_append(rec.get(), t.first, 'Z', (int)strlen(t.second) + 1, t.second);
        BAMRead r(rec.get(), nullptr, 64);
        r.noteAux("RX", c.b);
        for (const char* tag : {"RX", "XZ", "RG"}) {
            const bool noted = !strcmp(tag, "RX") || (c.b && !strcmp(tag, c.b));
            bool known = !noted;
            const uint8_t* s = r.notedAux(tag, known);
            EXPECT_EQ(noted, known) << c.name << " " << tag;
            if (known) EXPECT_EQ(bam1_aux_get(r.bam, tag), s) << c.name << " " << tag;
            EXPECT_EQ(bam1_aux_get(r.bam, tag), r.auxGet(tag)) << c.name << " " << tag;
        }
        // A tag added in place moves no field but ends the kept answers.
        bam1_aux_append(r.bam, "XA", 'Z', 2, "a");
        bool known = true;
        r.notedAux("RX", known);
        EXPECT_FALSE(known) << c.name;
        EXPECT_EQ(bam1_aux_get(r.bam, "RX"), r.auxGet("RX")) << c.name;
        // So does a reset to another record.
        r.noteAux("RX", "XZ");
        BamPtr other = makeRecord(RecSpec());
        bam1_aux_append(other.get(), "RX", 'Z', 3, "GG");
        r.reset(other.get(), nullptr, 64);
        known = true;
        r.notedAux("RX", known);
        EXPECT_FALSE(known) << c.name;
        ASSERT_NE(nullptr, r.auxGet("RX")) << c.name;
        EXPECT_STREQ("GG", (const char*)r.auxGet("RX") + 1) << c.name;
    }
}
