/*
 * Tests a name-based read filter, from its settings string down to its verdict on real records.
 * Small reads named r1, r2 and r3 go through filters built by create, and their fates are spelled
 * as a three-letter string that a table can compare. Larger checks run a BAM file through the
 * filter and compare the result with samtools given the same names, once from a text list and once
 * from an mdb store. A returned pointer has three meanings: null is a dropped read, the input
 * itself is a kept one, and another object is a new read that the caller must delete.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../TestUtil.h"
#include "../ReadFilterTestUtil.h"
#include "../ReadsTestUtil.h"
#include "base/Exception.h"
#include "readdata/filters/ReadNameFilter.h"

using rftest::create;

namespace {

// What the filter makes of reads r1, r2, r3: "-" dropped, "k" kept, "d"
// kept and marked as a duplicate.
std::string outcomes(ReadFilter* f) {
    std::string out;
    for (const char* n : {"r1", "r2", "r3"}) {
        readstest::RecSpec s;
        s.name = n;
        auto r = readstest::makeRead(s);
        Read* got = f->filter(r.get());
        EXPECT_TRUE(!got || got == r.get()) << "a BAMRead is changed in place";
        // A 'd' needs the duplicate bit both in the read's own flag and in its BAM record. A mark
        // that reached only one of the two shows as 'k' and fails the comparison.
        out += !got ? '-' : (got->flag & BAM_FDUP) && (r->bam->core.flag & BAM_FDUP) ? 'd' : 'k';
    }
    return out;
}

// Names of D1 for the lists: every third distinct name.
std::vector<std::string> someD1Names() {
    // Mates share a name, so sort -u leaves each name once. Taking every third then leaves plenty
    // of names both on and off the list.
    std::vector<std::string> all = testutil::lines(
        testutil::peer("samtools view " + testutil::shellQuote(rftest::kD1) + " | cut -f1 | sort -u"));
    std::vector<std::string> some;
    for (size_t i = 0; i < all.size(); i += 3) some.push_back(all[i]);
    return some;
}

// "name<TAB>flag" of every read of path as the filter hands it on (null
// when dropped is skipped).
std::vector<std::string> filteredRecords(const std::string& path, ReadFilter* f) {
    std::vector<std::string> out;
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), nullptr, 0));
    // EXPECT with a plain return stands in for ASSERT, which gtest allows only in functions
    // returning void.
    EXPECT_TRUE(h);
    if (!h) return out;
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
        BAMRead r(b, nullptr, 0);
        Read* got = f->filter(&r);
        // Name and flag are copied into a string at once, because r ends with this turn of the
        // loop and b is filled again by the next.
        if (got) out.push_back(std::string(got->name) + "\t" + std::to_string(got->flag));
        // A read other than r was made by the filter and belongs to the caller. r itself is on the
        // stack and must not be deleted.
        if (got && got != &r) delete got;
    }
    bam1_destroy(b);
    return out;
}

} // namespace

TEST(ReadNameFilter, SettingsAndDecisions) {
    testutil::TempDir tmp;
    // After trimming and skipping the # line, this list holds r2 alone, which is why the case
    // using it expects "-k-".
    testutil::writeFile(tmp / "a.txt", "  r2 \n# r1\n");
    testutil::writeFile(tmp / "b.txt", "r3\n");
    // An empty want means that the settings must be refused; otherwise it holds one letter for
    // each of r1, r2 and r3.
    struct Case { std::string settings; const char* want; };
    // Semicolons separate groups of settings and commas separate the keys in a group. Including r1
    // and then excluding it leaves "---"; with mark_dup the excluded r1 is kept and marked, while
    // r2 and r3 still fall to the include list, giving "d--". Giving mark_dup the value 0 marks as
    // well, and a group with both include=true and exclude=true acts as an include.
    const Case cases[] = {
        {"", "kkk"},
        {"read_name=r1|r2", "kk-"},
        {"exclude=true,read_name=r1", "-kk"},
        {"exclude=true,read_name=r1,mark_dup=1", "dkk"},
        {"exclude=true,read_name=r1,mark_dup=0", "dkk"},
        {"include=false,read_name=r1", "-kk"},
        {"exclude=false,read_name=r1", "k--"},
        {"read_name=r1;exclude=true,read_name=r1", "---"},
        {"read_name=r1;exclude=true,read_name=r1,mark_dup=1", "d--"},
        {"read_name=r1;exclude=true,read_name=r2,mark_dup=1", "kd-"},
        {"include=true,exclude=true,read_name=r1", "k--"},
        {"INCLUDE=TRUE,read_name=r1", ""},  // keys are case-sensitive
        {"include=TRUE,read_name=r3", "--k"},
        {"read_name_file=" + tmp / "a.txt", "-k-"},
        {"read_name_file=" + tmp / "a.txt" + "|" + tmp / "b.txt" + ",read_name=r1", "kkk"},
        {"exclude=true,read_name_file=" + tmp / "a.txt", "k-k"},
    };
    for (const Case& c : cases) {
        std::string err;
        // Empty settings are passed as a null pointer, and the resulting filter keeps all three
        // reads.
        auto f = create("ReadNameFilter", c.settings.empty() ? nullptr : c.settings.c_str(), &err);
        if (!*c.want) {
            EXPECT_FALSE(f) << c.settings;
            continue;
        }
        ASSERT_TRUE(f) << c.settings << ": " << err;
        EXPECT_EQ(outcomes(f.get()), c.want) << c.settings;
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        f.reset();  // copies keep working after the master is gone
        EXPECT_EQ(outcomes(clone.get()), c.want) << c.settings << " (clone)";
    }

    // Literal names and text lists of one kind share one in-memory set.
    auto f = create("ReadNameFilter", ("read_name=r1;read_name_file=" + tmp / "b.txt").c_str());
    auto* rn = dynamic_cast<ReadNameFilter*>(f.get());
    ASSERT_TRUE(rn);
    EXPECT_EQ(rn->includeSets().size(), 1u);
    EXPECT_EQ(rn->includeSets()[0]->size(), 2u);
}

// A read without a BAM record has nowhere to carry the mark in place, so the filter hands back a
// new BAMRead instead.
TEST(ReadNameFilter, MarksReadsOfOtherKinds) {
    auto f = create("ReadNameFilter", "exclude=true,read_name=r1,mark_dup=1");
    ASSERT_TRUE(f);
    auto src = readstest::makeRead({});
    Read plain;
    // The bases are asked for before the copy, since plain has no record to take them from once
    // its bam is cleared.
    src->getBases();
    plain = *src;  // a read that is not a BAMRead, same fields
    plain.bam = nullptr;
    Read* out = f->filter(&plain);
    ASSERT_TRUE(out);
    // This must stop the test before the unique_ptr takes over: owning &plain would delete a stack
    // object.
    ASSERT_NE(out, &plain);
    std::unique_ptr<Read> owned(out);
    ASSERT_TRUE(dynamic_cast<BAMRead*>(out));
    EXPECT_EQ(out->flag & BAM_FDUP, BAM_FDUP);
    EXPECT_STREQ(out->name, "r1");
    EXPECT_EQ(std::string(out->getBases(), out->len), std::string(src->getBases(), src->len));
}

TEST(ReadNameFilter, SettingErrors) {
    testutil::TempDir tmp;
    testutil::writeFile(tmp / "a.txt", "r1\n");
    testutil::writeFile(tmp / "b.txt", "r2\n");
    struct Case { std::string settings; std::string message; };
    const Case cases[] = {
        {"include=yes,read_name=r1", "Error: ReadNameFilter: Invalid include value yes\n"},
        {"read_name=", "Error: ReadNameFilter: Empty read_name param\n"},
        {"read_name_file=", "Error: ReadNameFilter: Empty read_name_file param\n"},
        {"name=r1", "Error: ReadNameFilter: Unknown option name\n"},
        {"read_name_file=" + tmp / "a.txt" + "|" + tmp / "missing.txt" + "|" + tmp / "b.txt",
         "Error: ReadNameFilter: Failed to open file " + tmp / "missing.txt" + ", No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        auto f = create("ReadNameFilter", c.settings.c_str(), &err);
        EXPECT_FALSE(f) << c.settings;
        EXPECT_EQ(err, c.message) << c.settings;
    }
    // The paths after a missing one are not read.
    ReadNameFilter f("ReadNameFilter");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.parse(("read_name_file=" + tmp / "a.txt" + "|" + tmp / "missing.txt" + "|" + tmp / "b.txt").c_str()));
    testing::internal::GetCapturedStderr();
    // The set survives the failure with what was loaded before it: r1 from a.txt, but not r2 from
    // b.txt.
    ASSERT_EQ(f.includeSets().size(), 1u);
    EXPECT_TRUE(f.includeSets()[0]->contains("r1"));
    EXPECT_FALSE(f.includeSets()[0]->contains("r2"));

    // A missing set file fails the settings, naming the file.
    std::string err;
    EXPECT_FALSE(create("ReadNameFilter", ("exclude=true,read_name_file=" + tmp / "dups.db").c_str(), &err));
    EXPECT_NE(err.find("mdb_env_open"), std::string::npos) << err;
    EXPECT_NE(err.find("Error: mdb failed on " + tmp / "dups.db"), std::string::npos) << err;
}

TEST(ReadNameFilter, SelectsLikeSamtoolsOnD1) {
    testutil::TempDir tmp;
    const std::vector<std::string> names = someD1Names();
    // Guards against an empty or tiny list, with which the comparisons below would pass without
    // proving much.
    ASSERT_GT(names.size(), 100u);
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    const std::string list = tmp / "names.txt";
    testutil::writeFile(list, text);
    const std::string db = tmp / "names.db";
    {
        std::string pairs;
        // mdb_load -T reads keys and values on alternating lines, so each name is followed by an
        // empty line as its value.
        for (const std::string& n : names) pairs += n + "\n\n";
        testutil::writeFile(tmp / "pairs.txt", pairs);
        testutil::peer("mdb_load -n -T -f " + testutil::shellQuote(tmp / "pairs.txt") + " " +
                       testutil::shellQuote(db), true);
    }
    const std::vector<std::string> all = rftest::samtoolsRecords("", rftest::kD1);
    const std::vector<std::string> listed = rftest::samtoolsRecords("-N " + list, rftest::kD1);
    const std::set<std::string> listedSet(listed.begin(), listed.end());
    for (const std::string& src : {list, db}) {
        auto inc = create("ReadNameFilter", ("read_name_file=" + src).c_str());
        ASSERT_TRUE(inc) << src;
        rftest::expectKeepsLikeSamtools(rftest::kD1, {inc.get()}, "-N " + list, "include " + src);
        auto exc = create("ReadNameFilter", ("exclude=true,read_name_file=" + src).c_str());
        ASSERT_TRUE(exc) << src;
        // The complement: the names samtools keeps are exactly those dropped.
        std::vector<std::string> kept = rftest::keptRecords(rftest::kD1, {exc.get()});
        std::vector<std::string> want;
        for (const std::string& r : all)
            if (!listedSet.count(r)) want.push_back(r);
        // The counts must add up first: each record is either listed or kept, with none lost or
        // counted twice.
        ASSERT_EQ(kept.size() + listed.size(), all.size()) << src;
        rftest::expectSameRecords(kept, want);

        // mark_dup keeps every read and flags exactly the listed ones.
        auto mark = create("ReadNameFilter", ("exclude=true,mark_dup=true,read_name_file=" + src).c_str());
        ASSERT_TRUE(mark);
        std::vector<std::string> marked = filteredRecords(rftest::kD1, mark.get());
        ASSERT_EQ(marked.size(), all.size());
        std::vector<std::string> markedWant;
        for (const std::string& r : all) {
            std::string nm = r.substr(0, r.find('\t'));
            // stoi stops at the first character that is not a digit, so columns after the flag
            // would do no harm.
            int flag = std::stoi(r.substr(r.find('\t') + 1));
            // The bit is or-ed in, so a flag of 99 becomes 1123 while a record already marked as a
            // duplicate stays as it is.
            if (listedSet.count(r)) flag |= BAM_FDUP;
            markedWant.push_back(nm + "\t" + std::to_string(flag));
        }
        rftest::expectSameRecords(marked, markedWant);
    }
}
