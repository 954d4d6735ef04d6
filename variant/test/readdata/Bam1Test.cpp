/*
 * Exercises the BAM record layer: walking and editing aux fields, packing bases, CIGAR text,
 * record order, flags, and the conversions between bam1_t and BAMRead. The tests share no state;
 * each builds its own input, mostly with makeRecord, changes it through the library calls or by
 * writing raw bytes, and reads the result back. The aux tests rest on one layout: the fields sit
 * at the end of b->data, m_data is the buffer's capacity, and data_len and l_aux must move
 * together. bam1_aux_get yields the address of a field's type byte, so code that needs the start
 * of the field steps back over the two tag letters. Growing the buffer can move it, so pointers
 * into it are fetched again after an edit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BamTestUtil.h"
#include "ReadsTestUtil.h"
#include "base/Exception.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

using namespace readstest;

TEST(Bam1Test, AuxEditsAcrossBufferGrowth) {
    BamPtr b = makeRecord({});
    // Fill the buffer exactly so the next edit must grow it.
    int room = b->m_data - b->data_len;
    // A Z field costs 2 tag bytes, 1 type byte, the text and its NUL. With room - 4 characters
    // that adds up to exactly room, so data_len lands on m_data. This needs a fresh record with at
    // least 4 spare bytes.
    std::string filler(room - 4, 'x');
    bam1_aux_append(b.get(), "XF", 'Z', (int)filler.size() + 1, filler.c_str());
    ASSERT_EQ(b->data_len, b->m_data);
    int32_t i = -123456;
    bam1_aux_append(b.get(), "XI", 'i', 4, &i);
    uint8_t c = 200;
    bam1_aux_append(b.get(), "XC", 'C', 1, &c);
    // The length given for a Z value includes the NUL: 5 letters and the terminator make 6.
    bam1_aux_append(b.get(), "PG", 'Z', 6, "prog1");
    char a = 'q';
    bam1_aux_append(b.get(), "XA", 'A', 1, &a);
    EXPECT_EQ(bam1_validate(b.get()), 0);
    EXPECT_EQ(bam1_aux2i(bam1_aux_get(b.get(), "XI")), -123456);
    EXPECT_EQ(bam1_aux2i(bam1_aux_get(b.get(), "XC")), 200);
    EXPECT_EQ(bam1_aux2A(bam1_aux_get(b.get(), "XA")), 'q');
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(b.get(), "XF")), filler.c_str());
    // XA holds a character, not an integer, so the integer reader answers 0. A caller can't tell
    // that from a stored zero without looking at the type.
    EXPECT_EQ(bam1_aux2i(bam1_aux_get(b.get(), "XA")), 0);
    EXPECT_EQ(bam1_aux_get(b.get(), "ZZ"), nullptr);
    EXPECT_EQ(bam1_aux2Z(nullptr), nullptr);

    // Update: longer, shorter, different type, absent tag appends.
    std::string longer(3 * b->m_data, 'y');
    // Three times the capacity can't fit, so this update has to grow the buffer as well as replace
    // the value. The check on XI below shows that the other fields survive it.
    bam1_aux_update(b.get(), "XF", 'Z', (int)longer.size() + 1, longer.c_str());
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(b.get(), "XF")), longer.c_str());
    EXPECT_EQ(bam1_aux2i(bam1_aux_get(b.get(), "XI")), -123456);
    bam1_aux_update(b.get(), "XF", 'Z', 3, "ab");
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(b.get(), "XF")), "ab");
    int16_t s = -7;
    // The same tag goes from a 4-byte i to a 2-byte s, so both the type byte and the field's size
    // change.
    bam1_aux_update(b.get(), "XI", 's', 2, &s);
    EXPECT_EQ(bam1_aux2i(bam1_aux_get(b.get(), "XI")), -7);
    bam1_aux_update(b.get(), "UB", 'Z', 5, "ACGT");
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(b.get(), "UB")), "ACGT");
    EXPECT_EQ(bam1_validate(b.get()), 0);

    // Delete the middle field and the PG tag; the rest stays intact.
    int before = b->l_aux;
    bam1_aux_del(b.get(), bam1_aux_get(b.get(), "XC"));
    // XC takes 4 bytes in all: 2 for the tag, 1 for the type and 1 for the value.
    EXPECT_EQ(b->l_aux, before - 4);
    bam1_aux_del_pg(b.get());
    // The second call meets a record without PG and must leave it as it is.
    bam1_aux_del_pg(b.get());
    EXPECT_EQ(bam1_aux_get(b.get(), "PG"), nullptr);
    EXPECT_EQ(bam1_aux2A(bam1_aux_get(b.get(), "XA")), 'q');
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(b.get(), "UB")), "ACGT");
    EXPECT_EQ(bam1_validate(b.get()), 0);
}

// Tag lookups walk the fields before the tag: strings of every length around
// the 16-byte step of the string scan, and fields cut short at the record's
// end (zeros beyond it must not end a string).
TEST(Bam1Test, AuxLookupWalksStringsOfEveryLengthAndStopsAtCutFields) {
    // Guarantees at least 64 bytes behind the record and zeroes them, so a scan that runs past
    // data_len would find a NUL there and wrongly accept an unterminated string. The length is
    // saved first, and b->data is read after the reserve because that call may move the buffer.
    auto ended = [](BamPtr& b) {
        const int len = b->data_len;
        bam1_reserve(b.get(), len + 64);
        memset(b->data + len, 0, (size_t)(b->m_data - len));
    };
    for (int n : {0, 1, 2, 14, 15, 16, 17, 18, 31, 32, 33, 60}) {
        SCOPED_TRACE("string of " + std::to_string(n));
        const std::string text(n, 'q');
        BamPtr b = makeRecord({});
        bam1_aux_append(b.get(), "XZ", 'Z', n + 1, text.c_str());
        int32_t i = 77;
        bam1_aux_append(b.get(), "XI", 'i', 4, &i);
        ended(b);
        const uint8_t* z = bam1_aux_get(b.get(), "XZ");
        ASSERT_TRUE(z);
        EXPECT_STREQ(bam1_aux2Z(z), text.c_str());
        // z points at the type byte, so z - 2 is the field's start. The size is 2 tag bytes, 1
        // type byte, n characters and the NUL; for n = 16 that is 20.
        EXPECT_EQ(bam1_aux_field_size(z - 2, b->data + b->data_len), 3 + n + 1);
        EXPECT_EQ(bam1_aux2i(bam1_aux_get(b.get(), "XI")), 77);
        EXPECT_EQ(bam1_aux_get(b.get(), "GN"), nullptr);

        // The same string without its terminator as the last field.
        BamPtr cut = makeRecord({});
        bam1_aux_append(cut.get(), "XI", 'i', 4, &i);
        // Passing n instead of n + 1 leaves the NUL out, so the field ends right at data_len. For
        // n = 0 just the tag and type are stored.
        bam1_aux_append(cut.get(), "XU", 'Z', n, text.data());
        ended(cut);
        const uint8_t* end = cut->data + cut->data_len;
        EXPECT_EQ(bam1_aux2i(bam1_aux_get(cut.get(), "XI")), 77);
        EXPECT_EQ(bam1_aux_get(cut.get(), "XU"), nullptr);
        EXPECT_EQ(bam1_aux_get(cut.get(), "GN"), nullptr);
        // The cut field starts n + 3 bytes before the end. Its size is reported as -1 because no
        // terminator lies inside the record, even though a zero byte follows directly.
        EXPECT_EQ(bam1_aux_field_size(end - n - 3, end), -1);
    }
    // Fixed-size values and arrays cut short.
    struct Cut { const char* what; std::string bytes; };
    // Lengths are passed explicitly because the bytes contain NULs, which would end a plain C
    // string early. The array literal is split in two so that the digits after \0 aren't read as
    // part of an octal escape. That array claims 3 ints, or 12 bytes, but carries 8.
    const Cut cuts[] = {
        {"int of 2 bytes", std::string("XIi\x01\x02", 5)},
        {"double of 7 bytes", std::string("XDd1234567", 10)},
        {"type only", std::string("XZ", 2)},
        {"array of 3 ints, 2 there", std::string("XBBi\x03\0\0\0" "12345678", 16)},
        {"unknown type", std::string("XQQ\0", 4)},
    };
    for (const Cut& c : cuts) {
        BamPtr b = makeRecord({});
        char a = 'k';
        bam1_aux_append(b.get(), "XA", 'A', 1, &a);
        bam1_reserve(b.get(), b->data_len + (int)c.bytes.size() + 64);
        // Zeroes everything behind the record before the damaged bytes go in, so whatever the
        // field lacks would read as zeros if the walk went too far.
        memset(b->data + b->data_len, 0, (size_t)(b->m_data - b->data_len));
        memcpy(b->data + b->data_len, c.bytes.data(), c.bytes.size());
        // The bytes were copied in directly, without bam1_aux_append, so both lengths have to be
        // raised by hand. If l_aux lagged behind data_len, the start and end of the aux block
        // would disagree.
        b->data_len += (int)c.bytes.size();
        b->l_aux += (int)c.bytes.size();
        // The whole field in front of the damage must still be found; the damaged tag and an
        // absent one both give null.
        EXPECT_EQ(bam1_aux2A(bam1_aux_get(b.get(), "XA")), 'k') << c.what;
        EXPECT_EQ(bam1_aux_get(b.get(), c.bytes.substr(0, 2).c_str()), nullptr) << c.what;
        EXPECT_EQ(bam1_aux_get(b.get(), "GN"), nullptr) << c.what;
    }
}

// One walk for RG that notes whether a PG field exists: the RG field as
// bam1_aux_get finds it, PG absent only when every field was read.
TEST(Bam1Test, AuxLookupNotingASecondTag) {
    // One aux block and what the lookup should say of it. pgAbsent is false both when PG is
    // present and when a cut field stops the walk, so false doesn't prove that PG exists.
    struct Case {
        const char* what;
        std::string bytes;  // aux fields
        bool rg, pgAbsent;
    };
    // The counts take in the embedded NULs: RG, Z, g1 and its terminator are 6 bytes, and NM with
    // a 4-byte little-endian 1 is 7.
    const std::string rg("RGZg1\0", 6), pg("PGZp\0", 5), ni("NMi\1\0\0\0", 7);
    const Case cases[] = {
        {"RG only", ni + rg, true, true},
        {"RG then PG", rg + pg, true, false},
        {"PG then RG", pg + ni + rg, true, false},
        {"PG only", ni + pg, false, false},
        {"neither", ni, false, true},
        {"no fields", "", false, true},
        {"a value reading PG", std::string("XZZPGZ\0", 7) + rg, true, true},
        {"cut field after RG", rg + std::string("XZZab", 5), true, false},
        {"cut field before RG", std::string("XIi\1", 4), false, false},
        {"PG, RG, then a cut field", pg + rg + std::string("XIi\1", 4), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BamPtr b = makeRecord({});
        bam1_reserve(b.get(), b->data_len + (int)c.bytes.size() + 16);
        memcpy(b->data + b->data_len, c.bytes.data(), c.bytes.size());
        b->data_len += (int)c.bytes.size();
        b->l_aux += (int)c.bytes.size();
        // Starts as the opposite of the expected answer, so the check fails if the call leaves the
        // output argument unset.
        bool pgAbsent = !c.pgAbsent;
        const uint8_t* got = bam1_aux_get_noting(b.get(), "RG", "PG", pgAbsent);
        EXPECT_EQ(got, bam1_aux_get(b.get(), "RG"));
        EXPECT_EQ(got != nullptr, c.rg);
        if (got) EXPECT_STREQ(bam1_aux2Z(got), "g1");
        EXPECT_EQ(pgAbsent, c.pgAbsent);
    }
}

TEST(Bam1Test, AuxFormat) {
    BamPtr b = makeRecord({});
    int32_t i = -5;
    float f = 1.5f;
    // A B value is its element type, a 4-byte little-endian count and the elements: c, 2, then 1
    // and 2. That makes the 7 bytes appended below; the rest of the array is unused. Its text form
    // is a lone dash instead of the elements.
    uint8_t arr[4 + 1 + 4 + 2] = {'c', 2, 0, 0, 0, 1, 2};
    bam1_aux_append(b.get(), "NM", 'i', 4, &i);
    bam1_aux_append(b.get(), "XF", 'f', 4, &f);
    bam1_aux_append(b.get(), "RG", 'Z', 4, "grp");
    bam1_aux_append(b.get(), "XB", 'B', 7, arr);
    struct { const char* tag; const char* text; } cases[] = {
        {"NM", "NM:i:-5"}, {"XF", "XF:f:1.500000"}, {"RG", "RG:Z:grp"}, {"XB", "XB:B:-"},
    };
    for (auto& c : cases) {
        char buf[64];
        const uint8_t* field = bam1_aux_get(b.get(), c.tag) - 2;
        int n = bam1_aux_format(buf, sizeof buf, field);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, (int)strlen(c.text));
        char small[4];
        // As with snprintf, the return value is the full length even when the text is cut. Four
        // bytes hold 3 characters and the NUL, so a caller detects truncation by comparing the
        // result with the buffer size.
        EXPECT_EQ(bam1_aux_format(small, sizeof small, field), n);
        EXPECT_EQ(strlen(small), 3u);
    }
    EXPECT_EQ(bam1_validate(b.get()), 0);
}

TEST(Bam1Test, AuxListMatchesSamtools) {
    // Every integer width samtools picks, characters, texts and hex; a
    // record without tags. Columns 12 on of samtools view are the answer.
    bamtest::TempDir dir("bam1test.");
    const std::string bam = dir.file("aux.bam");
    ASSERT_TRUE(bamtest::samToBam("@SQ\tSN:c\tLN:1000\n"
                                  "a\t0\tc\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:-5\tXA:A:q\tRG:Z:grp one\tXc:i:200\n"
                                  "b\t0\tc\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
                                  "c\t0\tc\t30\t60\t4M\t*\t0\t0\tACGT\tIIII\tXs:i:-300\tXS:i:70000\tXi:i:-70000"
                                  "\tXI:i:4000000000\tXH:H:1AE301\tXz:Z:\n",
                                  bam, false));
    // Runs the samtools found on the path, so the test depends on it being installed. Record b has
    // fewer than 12 columns, for which cut prints an empty line; that pairs with the empty list
    // expected for it.
    const std::vector<std::string> want = testutil::lines(bamtest::run("samtools view '" + bam + "' | cut -f12-"));
    std::unique_ptr<BAMHandle> in(BAMHandle::create(bam.c_str(), nullptr, 0));
    bam1_t* b = nullptr;
    std::vector<std::string> got;
    // b starts null and is set by bam_read1, which therefore takes the pointer by reference. The
    // test releases the record once, after the loop.
    while (in->bam_read1(b) > 0) {
        char buf[256];
        const int n = bam1_aux_list(buf, sizeof buf, b);
        EXPECT_EQ(n, (int)strlen(buf));
        got.push_back(buf);
    }
    bam1_destroy(b);
    EXPECT_EQ(want, got);
}

TEST(Bam1Test, AuxListForms) {
    BamPtr b = makeRecord({});
    char buf[64];
    EXPECT_EQ(bam1_aux_list(buf, sizeof buf, b.get()), 0);
    EXPECT_STREQ(buf, "");
    float f = 1.5f;
    uint8_t arr[4 + 1 + 4 + 2] = {'c', 2, 0, 0, 0, 1, 2};
    bam1_aux_append(b.get(), "XF", 'f', 4, &f);
    bam1_aux_append(b.get(), "XB", 'B', 7, arr);
    bam1_aux_append(b.get(), "RG", 'Z', 4, "grp");
    const std::string full = "XF:f:1.500000\tXB:B:-\tRG:Z:grp";
    EXPECT_EQ(bam1_aux_list(buf, sizeof buf, b.get()), (int)full.size());
    EXPECT_EQ(std::string(buf), full);
    // Cut anywhere, on a tab included: a prefix, NUL-terminated, same length.
    for (int size : {0, 1, 13, 14, 15, 20, (int)full.size(), (int)full.size() + 1}) {
        char small[64];
        memset(small, 'Q', sizeof small);
        EXPECT_EQ(bam1_aux_list(small, size, b.get()), (int)full.size()) << size;
        if (size == 0) {
            // With size 0 there is no space even for a NUL, so the buffer must stay untouched
            // while the full length is still returned.
            EXPECT_EQ(small[0], 'Q');
            continue;
        }
        EXPECT_EQ(std::string(small), full.substr(0, size - 1)) << size;
        // The byte just past the given size must keep its fill value, which shows that the
        // terminator was counted within the size.
        EXPECT_EQ(small[size], 'Q') << size;
    }
    // A damaged field ends the list.
    b->data[b->data_len - 5] = '?';  // the type byte of RG
    // RG with grp and its NUL takes 7 bytes, so the type byte is 5 from the end. The list stops
    // after 20 characters, without the tab that would have led into the damaged field.
    EXPECT_EQ(bam1_aux_list(buf, sizeof buf, b.get()), (int)strlen("XF:f:1.500000\tXB:B:-"));
    EXPECT_STREQ(buf, "XF:f:1.500000\tXB:B:-");
}

TEST(Bam1Test, RecordRoomKeepsDecodedBases) {
    BamPtr src = makeRecord({});
    BAMRead r(src.get(), nullptr, 0);
    // The bases are copied into a string, by length, so the comparison further down doesn't depend
    // on a buffer that is about to grow.
    std::string bases(r.getBases(), r.len);
    bam1_t* b = r.bam;
    // The exact-size buffer has no room: growing it is needed once, not again.
    int32_t before = b->m_data;
    int grew = bam1_make_room(b, 10);
    EXPECT_TRUE(grew == 1 || grew == 2);
    // The new capacity is the present data, the 10 bytes asked for and one byte per base. Asking
    // for the same 10 again returns 0, meaning nothing had to grow.
    EXPECT_EQ(b->m_data, b->data_len + 10 + b->core.l_qseq);
    EXPECT_GT(b->m_data, before);
    EXPECT_EQ(bam1_make_room(b, 10), 0);
    r.clearCache();
    int32_t cap = b->m_data;
    bam1_aux_append(b, "GN", 'Z', 6, "GENE1");  // 3 + 6 bytes: fits the room
    r.clearCache();
    EXPECT_EQ(b->m_data, cap);
    EXPECT_EQ(std::string(r.getBases(), r.len), bases);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(b, "GN")), "GENE1");
    EXPECT_EQ(bam1_validate(b), 0);
}

TEST(Bam1Test, TrimBiBd) {
    BamPtr b = makeRecord({});
    bam1_aux_append(b.get(), "BI", 'Z', 11, "ABCDEFGHIJ");
    int32_t v = 3;
    bam1_aux_append(b.get(), "NM", 'i', 4, &v);
    bam1_aux_append(b.get(), "BD", 'Z', 11, "abcdefghij");
    int n;
    // Takes 2 characters off the front and 3 off the back of BI and BD and leaves NM alone.
    // ABCDEFGHIJ becomes CDEFG, so the two fields together shrink by 10 bytes, and n receives the
    // new length.
    const uint8_t* t = bam1_aux_trim_bibd(bam1_aux(b.get()), b->l_aux, n, 2, 3);
    ASSERT_NE(t, bam1_aux(b.get()));
    EXPECT_EQ(n, b->l_aux - 10);
    BamPtr c = makeRecord({});
    // Reserve comes before bam1_aux is asked for the destination, since growing may move the
    // buffer. The target has no aux fields yet, so the trimmed block becomes its whole aux part.
    bam1_reserve(c.get(), c->data_len + n);
    memcpy(bam1_aux(c.get()), t, n);
    c->l_aux = n;
    c->data_len += n;
    EXPECT_EQ(bam1_validate(c.get()), 0);
    // A trimmed result is a separate block that the caller frees. With nothing to trim the input
    // pointer itself comes back, as the last check shows, so callers must compare the two before
    // freeing.
    free((void*)t);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(c.get(), "BI")), "CDEFG");
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(c.get(), "BD")), "cdefg");
    EXPECT_EQ(bam1_aux2i(bam1_aux_get(c.get(), "NM")), 3);
    BamPtr d = makeRecord({});
    EXPECT_EQ(bam1_aux_trim_bibd(bam1_aux(d.get()), d->l_aux, n, 1, 1), bam1_aux(d.get()));
}

TEST(Bam1Test, BuildReadRoundTrip) {
    RecSpec s;
    s.name = "readA";
    s.flag = BAM_FPAIRED | BAM_FREVERSE | BAM_FREAD1;
    // Consumes 2 + 5 + 1 + 3 + 4 = 15 read bases, the length of seq, and 5 + 3 + 2 + 4 = 14
    // reference positions. The alignment therefore runs from 100 to the exclusive end 114 expected
    // below.
    s.cigar = "2S5M1I3M2D4M1H";
    s.seq = "NNACGTAGGCCATTG";
    s.mtid = 0;
    s.mpos = 300;
    s.isize = -250;
    BamPtr b = makeRecord(s);
    int32_t nm = 4;
    bam1_aux_append(b.get(), "NM", 'i', 4, &nm);
    bam1_aux_append(b.get(), "PG", 'Z', 4, "bwa");
    bam1_aux_append(b.get(), "RG", 'Z', 3, "g1");
    ASSERT_EQ(bam1_validate(b.get()), 0);
    EXPECT_EQ(b->core.bin, bam_reg2bin(100, 100 + 14));

    BAMRead r(b.get(), nullptr, 16);
    EXPECT_STREQ(r.name, "readA");
    EXPECT_EQ(r.len, 15);
    EXPECT_EQ(r.pos, 100u);
    EXPECT_EQ(r.end, 114u);
    EXPECT_EQ(std::string(r.getBases(), r.len), s.seq);
    EXPECT_EQ(r.getCigarString(), s.cigar);
    EXPECT_EQ(r.getQuals()[3], 30);
    EXPECT_EQ(r.getBI(), nullptr);

    // Aux edits in place keep the bases cache valid or rebuild it.
    bam1_aux_append(r.bam, "XZ", 'Z', 29, "0123456789012345678901234567");
    r.clearCache();
    EXPECT_EQ(std::string(r.getBases(), r.len), s.seq);

    // Zeroed and on the stack, so it starts without a buffer and toBam has to supply one. Just the
    // data is freed at the end, not the struct.
    bam1_t out = {};
    r.toBam(&out);
    // toBam drops the PG tag but carries RG and NM over.
    EXPECT_EQ(bam1_aux_get(&out, "PG"), nullptr);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_get(&out, "RG")), "g1");
    EXPECT_EQ(bam1_aux2i(bam1_aux_get(&out, "NM")), 4);
    EXPECT_EQ(out.end, 114);
    EXPECT_EQ(bam1_validate(&out), 0);

    // The base form: no aux, same core and arrays.
    bam1_t plain = {};
    // The qualified name calls the base class version even if toBam is virtual.
    r.Read::toBam(&plain);
    EXPECT_EQ(plain.l_aux, 0);
    // Depth 1 covers the core, CIGAR, bases and qualities but not the aux fields, so the two
    // records match although one has tags and the other none.
    EXPECT_EQ(bam1_compare(&plain, &out, 1), 0);
    EXPECT_EQ(plain.end, 114);

    BamPtr dup(bam1_dup(&out));
    EXPECT_EQ(bam1_compare(dup.get(), &out, 2), 0);
    free(out.data);
    free(plain.data);
}

TEST(Bam1Test, BiBdLengthChecked) {
    BamPtr b = makeRecord({});
    bam1_aux_append(b.get(), "BI", 'Z', 11, "ABCDEFGHIJ");
    bam1_aux_append(b.get(), "BD", 'Z', 5, "abcd");
    BAMRead r(b.get(), nullptr, 0);
    EXPECT_STREQ(r.getBI(), "ABCDEFGHIJ");
    // The length is checked when the value is asked for, not when the read is built: the
    // constructor and getBI accept this record, and getBD throws over its 4 characters.
    EXPECT_THROW(r.getBD(), RuntimeError);
}

TEST(Bam1Test, CompareOrder) {
    // Depth 0 compares the core fields, depth 1 adds CIGAR, bases and qualities. A mate contig of
    // -1 is compared as unsigned, where it becomes the largest value and sorts after contig 0.
    struct Case { const char* what; RecSpec a, b; int depth, sign; } cases[] = {
        {"contig", {.tid = 0}, {.tid = 1}, 0, -1},
        {"unplaced last", {.tid = -1, .pos = -1}, {.tid = 5}, 0, 1},
        {"position", {.pos = 10}, {.pos = 9}, 0, 1},
        {"forward first", {.flag = 0x10}, {.flag = 0}, 0, 1},
        {"name", {.name = "a"}, {.name = "b"}, 0, -1},
        {"flag", {.flag = 0x40}, {.flag = 0x80}, 0, -1},
        {"mapq", {.mapq = 10}, {.mapq = 5}, 0, 1},
        {"mate contig unsigned", {.mtid = -1}, {.mtid = 0}, 0, 1},
        {"mate pos", {.mpos = 1}, {.mpos = 2}, 0, -1},
        {"isize", {.isize = -3}, {.isize = 3}, 0, -1},
        {"cigar ignored at depth 0", {.cigar = "10M"}, {.cigar = "5M5I"}, 0, 0},
        {"cigar at depth 1", {.cigar = "10M"}, {.cigar = "5M5I"}, 1, -1},
        {"bases at depth 1", {.seq = "AAAAAAAAAA"}, {.seq = "AAAAAAAAAC"}, 1, -1},
        {"qualities at depth 1", {.qual = std::vector<uint8_t>(10, 5)}, {.qual = std::vector<uint8_t>(10, 6)}, 1, -1},
    };
    for (auto& c : cases) {
        BamPtr a = makeRecord(c.a), b = makeRecord(c.b);
        int r = bam1_compare(a.get(), b.get(), c.depth);
        // Reduces the result to -1, 0 or 1, because callers may rely on its sign but not its size.
        // Swapping the arguments must flip the sign, or sorting with this order would be
        // inconsistent.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.what;
        r = bam1_compare(b.get(), a.get(), c.depth);
        EXPECT_EQ((r > 0) - (r < 0), -c.sign) << c.what;
    }
    BamPtr a = makeRecord({}), b = makeRecord({});
    int32_t v1 = 1, v2 = 2;
    bam1_aux_append(a.get(), "NM", 'i', 4, &v2);
    // Stores the first byte of a 4-byte int, which is the value 1 on a little-endian machine.
    bam1_aux_append(b.get(), "NM", 'C', 1, &v1);
    EXPECT_EQ(bam1_compare(a.get(), b.get(), 1), 0);
    EXPECT_NE(bam1_compare(a.get(), b.get(), 2), 0);
    const char* tags[] = {"NM", nullptr};
    int field = -1;
    // With a tag list, NM decides: 2 in a against 1 in b. The last argument receives a positive
    // code for the field that differed.
    EXPECT_GT(bam1_compare(a.get(), b.get(), 2, tags, &field), 0);
    EXPECT_GT(field, 0);
    BamPtr c = makeRecord({.tid = 0}), d = makeRecord({.tid = 3});
    // With the sixth argument set to 1, records on contigs 0 and 3 compare equal.
    EXPECT_EQ(bam1_compare(c.get(), d.get(), 2, nullptr, nullptr, 1), 0);
    BamPtr e = makeRecord({.flag = 0x400}), f = makeRecord({.flag = 0});
    // The last argument masks flag bits out of the comparison, here 0x400, the one bit in which
    // the records differ.
    EXPECT_EQ(bam1_compare(e.get(), f.get(), 2, nullptr, nullptr, 0, 0x400), 0);
}

// Every packed byte at every place, with whole and odd lengths: each letter
// is its own nibble's, high nibble first, and nothing is written past n.
TEST(Bam1Test, Nt16DecodeEveryByte) {
    const char* letters = "=ACMGRSVTWYHKDBN";
    std::vector<uint8_t> packed(256);
    // 37 is odd, so multiplying by it modulo 256 repeats no value: the 256 entries hold every byte
    // once, in scattered order. They encode 512 bases, the longest length tried.
    for (int i = 0; i < 256; ++i) packed[i] = (uint8_t)(i * 37 + 11);
    for (int n : {0, 1, 2, 3, 150, 151, 511, 512}) {
        // Eight marker characters follow the n bases, to reveal a write beyond the requested
        // length.
        std::string out(n + 8, '#');
        nt16_decode(n, packed.data(), &out[0]);
        for (int i = 0; i < n; ++i) {
            const uint8_t v = packed[i >> 1];
            ASSERT_EQ(letters[i & 1 ? v & 0xf : v >> 4], out[i]) << "n " << n << " base " << i;
        }
        EXPECT_EQ(std::string(8, '#'), out.substr(n)) << n;
    }
}

TEST(Bam1Test, Nt16AndCigarText) {
    const char* letters = "=ACMGRSVTWYHKDBN";
    uint8_t packed[8];
    nt16_encode(16, letters, packed);
    // One byte more than the 16 bases and zeroed, because nt16_decode adds no terminator of its
    // own.
    char out[17] = {};
    nt16_decode(16, packed, out);
    EXPECT_STREQ(out, letters);
    nt16_encode(3, "acx", packed);  // lower case folds, unknown is N
    nt16_decode(3, packed, out);
    EXPECT_EQ(std::string(out, 3), "ACN");
    // A reversed walk is refused, the buffers untouched.
    const uint8_t before[2] = {packed[0], packed[1]};
    try {
        nt16_encode(3, "GGG", packed, 1);
        ADD_FAILURE() << "reverse encode accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: nt16_encode: reverse order 1 is not supported\n");
    }
    EXPECT_EQ(packed[0], before[0]);
    EXPECT_EQ(packed[1], before[1]);
    try {
        nt16_decode(3, packed, out, -1);
        ADD_FAILURE() << "reverse decode accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: nt16_decode: reverse order -1 is not supported\n");
    }
    EXPECT_EQ(std::string(out, 3), "ACN");

    // In the long example M, D, N, = and X use the reference: 4 + 1 + 3 + 2 + 1 = 11. S, M, I, =
    // and X use the read: 3 + 4 + 2 + 2 + 1 = 12. P and B count for neither.
    struct { const char* cig; int ref, query; } cases[] = {
        {"", 0, 0}, {"10M", 10, 10}, {"3S4M2I1D3N2=1X5H", 11, 12}, {"2P1B", 0, 0},
    };
    for (auto& c : cases) {
        auto v = parseCigar(c.cig);
        EXPECT_EQ(cigar_array_to_string((int)v.size(), v.data()), c.cig);
        EXPECT_EQ(cigar_ref_len((int)v.size(), v.data()), c.ref) << c.cig;
        EXPECT_EQ(cigar_ref_len(v.data(), (int)v.size()), c.ref) << c.cig;
        EXPECT_EQ(cigar_query_len((int)v.size(), v.data()), c.query) << c.cig;
    }
    EXPECT_EQ(cigarOpCodes[(int)'B'], 9);
    EXPECT_EQ(cigarOpCodes[(int)'m'], -1);
    // This table doesn't fold case: a gives 4, unlike nt16_encode, which reads it as A.
    EXPECT_EQ(baseCodes[(int)'a'], 4);
    EXPECT_EQ(baseCodes[(int)'T'], 3);
    EXPECT_EQ(auxTypeClasses[(int)'H'], 5);
}

TEST(Bam1Test, FormatReadFlags) {
    // The highest bit comes first. Flags up to 0xfff give 12 characters, so bit 10 (0x400) shows
    // at offset 1. Any higher bit here switches to 23 characters, where bit 16 shows at offset 6.
    struct { uint32_t f; const char* text; } cases[] = {
        {0, "------------"},
        {0x1, "-----------p"},
        {0x4 | 0x10 | 0x400, "-d-----r-u--"},
        {0x800, "S-----------"},
        {0xfff, "Sdqs21RrUuPp"},
        {0x10000, "------b----------------"},
        {0x20001, "-----M----------------p"},
        {0x400000, "z----------------------"},
    };
    for (auto& c : cases) {
        char buf[32];
        format_read_flags(c.f, buf);
        EXPECT_STREQ(buf, c.text) << std::hex << c.f;
    }
}

TEST(Bam1Test, TemplateLengthAndMateFlags) {
    // The length runs from one read's 5' end to the other's, the start for a forward read and the
    // end for a reverse one: 250 - 100 = 150, negated when the reads are swapped. An unmapped read
    // or different contigs give 0.
    struct { int fa; uint32_t sa, ea; int fb; uint32_t sb, eb; int tid, expect; } cases[] = {
        {0, 100, 150, 0x10, 200, 250, 0, 150},
        {0x10, 200, 250, 0, 100, 150, 0, -150},
        {0, 100, 150, 0, 100, 150, 0, 0},
        {0x4, 100, 150, 0x10, 200, 250, 0, 0},
        {0, 100, 150, 0x10, 200, 250, 1, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(calc_template_len(0, c.fa, c.sa, c.ea, c.tid, c.fb, c.sb, c.eb), c.expect);
    BamPtr a = makeRecord({.flag = 1, .pos = 100, .cigar = "50M"});
    BamPtr b = makeRecord({.flag = 0x11, .pos = 200, .cigar = "50M"});
    EXPECT_EQ(bam1_template_len(a.get(), b.get()), 150);
    EXPECT_EQ(bam1_template_len(b.get(), a.get()), -150);
    int fa = 0x4 | 0x10 | 0x8, fb = 0x20;
    // Each read's mate bits are rebuilt from the other's own bits. The second read is mapped, so
    // the first loses 0x8; the first is unmapped and reverse, so the second gains 0x8 and keeps
    // 0x20.
    sync_mate_flags(fa, fb);
    EXPECT_EQ(fa, 0x4 | 0x10);
    EXPECT_EQ(fb, 0x8 | 0x20);
}

TEST(Bam1Test, HeaderFitsIndex) {
    bam_header_t* h = (bam_header_t*)calloc(1, sizeof(bam_header_t));
    h->n_targets = 2;
    h->target_name = (char**)calloc(2, sizeof(char*));
    h->target_name[0] = strdup("small");
    h->target_name[1] = strdup("huge");
    h->target_len = (uint32_t*)calloc(2, sizeof(uint32_t));
    // The longest contig that fits is 2^29 - 1 bases; one base more is refused.
    h->target_len[0] = (1u << 29) - 1;
    h->target_len[1] = 1u << 29;
    EXPECT_FALSE(bam_header_fits_index(h));
    h->n_targets = 1;
    EXPECT_TRUE(bam_header_fits_index(h));
    // Puts the count back so that bam_header_clear sees both names. That call empties the header
    // but leaves the struct itself to the caller.
    h->n_targets = 2;
    bam_header_clear(h);
    EXPECT_EQ(h->target_name, nullptr);
    free(h);
}
