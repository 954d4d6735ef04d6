// Cleaning of the long-read caller's clips: sequencing errors after
// homopolymer runs, on small BAM fixtures over a reference with runs of 10
// and 9 equal bases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AllocCounter.h"
#include "algo/vcall/HaplotyperFixture.h"
#include "algo/vcall/corvane/CorvaneEngine.h"
#include "algo/vcall/corvane/CorvaneReadPrep.h"

namespace {

using hcfixture::R;

char prepOther(char c) { return c == 'A' ? 'C' : 'A'; }

class StrErrors : public hcfixture::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        stageName = "Corvane";
        // Runs: [1000, 1010) and [1050, 1060) of 10 bases, [2000, 2009) of 9;
        // no other run of 10 anywhere.
        for (size_t i = 1; i < ref.size(); ++i)
            if (ref[i] == ref[i - 1] && i >= 8 && ref[i - 8] == ref[i]) ref[i] = prepOther(ref[i]);
        auto run = [this](size_t b, size_t n, char c) {
            ref[b - 1] = ref[b + n] = c == 'A' ? 'G' : 'A';
            for (size_t i = b; i < b + n; ++i) ref[i] = c;
        };
        run(1000, 10, 'T');
        run(1050, 10, 'C');
        run(2000, 9, 'T');
        std::string fa = ">c1\n";
        for (int i = 0; i < kContig; i += 60) fa += ref.substr(size_t(i), 60) + "\n";
        testutil::writeFile(dir.file("ref.fa"), fa);
        testutil::run("rm -f " + dir.file("ref.fa.fai") + " && samtools faidx " + dir.file("ref.fa"));
    }
    // One read starting at 900 (200M) with mismatches at the positions,
    // Q30 but where quals say otherwise; its clip after clipStrErrors.
    ReadClip clipOf(const std::vector<int>& mismatches, int flag = 0, std::map<int, char> quals = {},
                    const std::vector<Locus>* known = nullptr, int start = 900, const char* cigar = "200M") {
        R r{start, cigar};
        for (int p : mismatches) r.subs[p] = prepOther(ref[size_t(p)]);
        r.flag = flag;
        r.quals = quals;
        load({r});
        clips.clear();
        makeReadClips(0, kContig, 0, reads, clips, 0);
        clipStrErrors(clips, 3, 20, std::vector<char>(ref.begin(), ref.end()), 0, known);
        return clips.at(0);
    }
};

TEST_F(StrErrors, WhichClipsAreCut) {
    const std::vector<Locus> atEdge{1070}, beforeEdge{1069}, pastEdge{1068}, farAway{1150};
    const std::vector<Locus> reverseEdge{970}, pastReverseEdge{971};
    // Reads from 900: "150M" overlaps the run [1000, 1010) only, "200M"
    // both runs of 10 alike.
    const struct {
        const char* name;
        const char* cigar;
        std::vector<int> mismatches;
        int flag;
        std::map<int, char> quals;  // by read offset
        const std::vector<Locus>* known;
        Locus sloc, eloc;
        int soff, eoff;
    } cases[] = {
        {"3 after a run of 10", "150M", {1020, 1030, 1040}, 0, {}, nullptr, 900, 1020, 0, 120},
        {"2 are too few", "150M", {1020, 1030}, 0, {}, nullptr, 900, 1050, 0, 150},
        {"Q20 does not count", "150M", {1020, 1030, 1040}, 0, {{130, '5'}}, nullptr, 900, 1050, 0, 150},
        {"Q21 counts", "150M", {1020, 1030, 1040}, 0, {{130, '6'}}, nullptr, 900, 1020, 0, 120},
        {"reverse keeps the nearest", "150M", {950, 960, 970}, 0x10, {}, nullptr, 970, 1050, 70, 150},
        {"reverse, bases after the run", "150M", {1020, 1030, 1040}, 0x10, {}, nullptr, 900, 1050, 0, 150},
        // Equal overlaps: forward takes the later run, reverse the earlier.
        {"forward takes the later run", "200M", {1020, 1030, 1040}, 0, {}, nullptr, 900, 1100, 0, 200},
        {"forward after the later run", "200M", {1070, 1080, 1090}, 0, {}, nullptr, 900, 1070, 0, 170},
        {"reverse takes the earlier run", "200M", {1070, 1080, 1090}, 0x10, {}, nullptr, 900, 1100, 0, 200},
        {"reverse before the earlier run", "200M", {950, 960, 970}, 0x10, {}, nullptr, 970, 1100, 70, 200},
        // Known variants from one base before the new edge to the clip end keep it.
        {"known at the new edge", "200M", {1070, 1080, 1090}, 0, {}, &atEdge, 900, 1100, 0, 200},
        {"known before the new edge", "200M", {1070, 1080, 1090}, 0, {}, &beforeEdge, 900, 1100, 0, 200},
        {"known further before", "200M", {1070, 1080, 1090}, 0, {}, &pastEdge, 900, 1070, 0, 170},
        {"known past the clip", "200M", {1070, 1080, 1090}, 0, {}, &farAway, 900, 1070, 0, 170},
        {"reverse, known at the edge", "200M", {950, 960, 970}, 0x10, {}, &reverseEdge, 900, 1100, 0, 200},
        {"reverse, known past it", "200M", {950, 960, 970}, 0x10, {}, &pastReverseEdge, 970, 1100, 70, 200},
    };
    for (const auto& c : cases) {
        const ReadClip k = clipOf(c.mismatches, c.flag, c.quals, c.known, 900, c.cigar);
        EXPECT_EQ(k.sloc, c.sloc) << c.name;
        EXPECT_EQ(k.eloc, c.eloc) << c.name;
        EXPECT_EQ(k.soff, c.soff) << c.name;
        EXPECT_EQ(k.eoff, c.eoff) << c.name;
    }
    // A run of 9 never triggers it, in either direction.
    EXPECT_EQ(clipOf({2020, 2030, 2040}, 0, {}, nullptr, 1900).eloc, 2100u);
    EXPECT_EQ(clipOf({1950, 1960, 1970}, 0x10, {}, nullptr, 1900).sloc, 1900u);
}

TEST_F(StrErrors, SoftClippedBasesCompareAsIfAligned) {
    // 20 soft-clipped bases from 1030: three of them differ from the
    // reference that lies there.
    R r{900, "130M20S"};
    for (int p : {1035, 1040, 1045}) r.subs[p] = prepOther(ref[size_t(p)]);
    load({r});
    makeReadClips(0, kContig, 0, reads, clips, 0);
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_EQ(clips[0].eoff, 150);
    clipStrErrors(clips, 3, 20, std::vector<char>(ref.begin(), ref.end()), 0, nullptr);
    EXPECT_EQ(clips[0].eoff, 135);
    EXPECT_EQ(clips[0].eloc, 1035u);
}

TEST_F(StrErrors, ClipsSortedAgainWithTheirLinks) {
    R cut{900, "150M"};
    for (int p : {950, 960, 970}) cut.subs[p] = prepOther(ref[size_t(p)]);
    cut.flag = 0x10;
    load({cut, R{940, "100M"}, R{960, "100M"}});
    makeReadClips(0, kContig, 0, reads, clips, 0);
    ASSERT_EQ(clips.size(), 3u);
    ASSERT_EQ(clips[0].sloc, 900u);
    clips[0].mate = &clips[2];  // links follow the clips they point at
    clips[2].mate = &clips[0];
    const Read* moved = clips[0].read;
    const Read* partner = clips[2].read;
    clipStrErrors(clips, 3, 20, std::vector<char>(ref.begin(), ref.end()), 0, nullptr);
    EXPECT_EQ(clips[0].sloc, 940u);
    EXPECT_EQ(clips[1].sloc, 960u);
    EXPECT_EQ(clips[2].sloc, 970u);
    EXPECT_EQ(clips[2].read, moved);
    ASSERT_NE(clips[2].mate, nullptr);
    EXPECT_EQ(clips[2].mate->read, partner);
    EXPECT_EQ(clips[2].mate->mate, &clips[2]);
}

}  // namespace

namespace {

using hcfixture::R;

class LargeInserts : public hcfixture::Fixture {
protected:
    // The clips of the reads over [b, e) (soft clips kept), trimmed with h.
    void trim(const std::vector<R>& rs, Locus b, Locus e, int h = 4) {
        load(rs);
        makeReadClips(b, e, 0, reads, clips, 0);
        before = clips;
        trimLargeInserts(clips, b, e, h);
    }
    std::vector<ReadClip> before;
};

TEST_F(LargeInserts, InsertionsSplitAboveTwiceH) {
    trim({R{1000, "50M8I50M"}}, 0, kContig);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].soff, 0);
    EXPECT_EQ(clips[0].eoff, 108);
    trim({R{1000, "50M9I50M"}}, 0, kContig);
    ASSERT_EQ(clips.size(), 2u);
    const struct {
        int soff, eoff;
        Locus sloc, eloc, start, end;
    } want[] = {{0, 54, 1000, 1054, 1000, 1050}, {55, 109, 1046, 1100, 1050, 1100}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(clips[size_t(i)].soff, want[i].soff) << i;
        EXPECT_EQ(clips[size_t(i)].eoff, want[i].eoff) << i;
        EXPECT_EQ(clips[size_t(i)].sloc, want[i].sloc) << i;
        EXPECT_EQ(clips[size_t(i)].eloc, want[i].eloc) << i;
        EXPECT_EQ(clips[size_t(i)].start, want[i].start) << i;
        EXPECT_EQ(clips[size_t(i)].end, want[i].end) << i;
    }
}

TEST_F(LargeInserts, MateLinksFollowTheSortAndLinkedClipsStay) {
    // r1 is split; r2 and r3 are linked and move behind r1's pieces; r4
    // has a mate and a long insertion, and stays whole.
    load({R{1000, "50M9I50M"}, R{1010, "100M"}, R{1048, "100M"}, R{1060, "20M20I20M"}});
    makeReadClips(0, kContig, 0, reads, clips, 0);
    ASSERT_EQ(clips.size(), 4u);
    clips[1].mate = &clips[2];
    clips[2].mate = &clips[1];
    clips[3].mate = &clips[3];  // linked (to itself here): never edited
    const Read* r2 = clips[1].read;
    const Read* r3 = clips[2].read;
    trimLargeInserts(clips, 0, kContig, 4);
    ASSERT_EQ(clips.size(), 5u);
    std::vector<Locus> starts;
    for (const ReadClip& c : clips) starts.push_back(c.sloc);
    EXPECT_EQ(starts, (std::vector<Locus>{1000, 1010, 1046, 1048, 1060}));
    EXPECT_EQ(clips[1].read, r2);
    EXPECT_EQ(clips[3].read, r3);
    EXPECT_EQ(clips[1].mate, &clips[3]);
    EXPECT_EQ(clips[3].mate, &clips[1]);
    EXPECT_EQ(clips[4].mate, &clips[4]);
    EXPECT_EQ(clips[4].eoff, 60);
}

TEST_F(LargeInserts, SoftClipsKeepHBases) {
    trim({R{1000, "10S80M10S"}}, 0, kContig);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].soff, 6);
    EXPECT_EQ(clips[0].eoff, 94);
    EXPECT_EQ(clips[0].sloc, before[0].sloc + 6);
    EXPECT_EQ(clips[0].eloc, before[0].eloc - 6);
    // Soft clips of h bases or fewer stay.
    trim({R{1000, "4S80M3S"}}, 0, kContig);
    EXPECT_EQ(clips[0].soff, 0);
    EXPECT_EQ(clips[0].eoff, 87);
}

TEST_F(LargeInserts, DeletionsAtTheWindowEdges) {
    // The window starts inside the deletion [1000, 1020): the clip starting
    // at its end takes 4 bases from before it.
    trim({R{900, "100M20D100M"}}, 1010, 2000);
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_EQ(before[0].sloc, 1020u);
    EXPECT_EQ(clips[0].soff, 96);
    EXPECT_EQ(clips[0].sloc, 1016u);
    EXPECT_EQ(clips[0].start, 1020u);
    // The window ends inside it: the clip jumps it and takes 4 bases after.
    trim({R{900, "100M20D100M"}}, 800, 1010);
    ASSERT_EQ(before[0].eloc, 1000u);
    EXPECT_EQ(clips[0].eoff, 104);
    EXPECT_EQ(clips[0].eloc, 1024u);
    EXPECT_EQ(clips[0].end, 1000u);
    // A deletion of h bases or fewer is not jumped.
    trim({R{900, "100M4D100M"}}, 800, 1002);
    ASSERT_EQ(before[0].eloc, 1000u);
    EXPECT_EQ(clips[0].eloc, 1000u);
    EXPECT_EQ(clips[0].eoff, 100);
    // A read starting after the window start has no start edge.
    trim({R{1005, "10M20D100M"}}, 1010, 2000);
    EXPECT_EQ(clips[0].sloc, before[0].sloc);
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
// The engine's read preparation with every cleaning on (homopolymer errors,
// mate links, long inserts and soft clips, anchors) allocates nothing per
// clip once its thread is warm: 2,000 reads cost what 10 do, give or take
// the clip list's one reservation.
TEST_F(StrErrors, PreparationAllocatesNothingPerClipOnceWarm) {
    std::vector<R> rs;
    for (int i = 0; i < 2000; ++i) {
        const char* cigars[] = {"200M", "5S195M", "60M12I128M", "190M10S"};
        R r{850 + (i % 100), cigars[(i / 2) % 4]};
        r.flag = i % 2 ? 0x10 : 0;
        if (i % 8 < 4) {  // half of them in overlapping pairs
            r.name = "p" + std::to_string(i / 2);
            r.flag |= 0x1 | (i % 2 ? 0x20 : 0);
            r.mpos = 850 + ((i - i % 2) % 100);
        }
        if (i % 3 == 0)
            for (int p : {1062, 1070, 1080}) r.subs[p] = prepOther(ref[size_t(p)]);
        rs.push_back(r);
    }
    load(rs, {"--trim_str_errors", "1", "--trim_large_insert", "8", "--anchor_thresh", "3"});
    Corvane::Engine* e = dynamic_cast<Corvane::Engine*>(engine.get());
    ASSERT_NE(e, nullptr);
    Haplotyper::AssemblyTask task;
    task.padded = Interval("c1", 900, 1300);
    task.refBases.assign(ref.begin() + 900, ref.begin() + 1300);
    std::list<Read*> few(reads.begin(), std::next(reads.begin(), 10));
    auto allocations = [&](const std::list<Read*>& in) {
        task.reads = in;  // copied outside the count
        const long before = testutil::allocationCount();
        e->prepareClips(task);
        return testutil::allocationCount() - before;
    };
    allocations(reads);  // warm
    size_t linked = 0, padded = 0, cut = 0;
    const long small = allocations(few);
    const long large = allocations(reads);
    for (const ReadClip& c : task.clips) {
        linked += c.mate != nullptr;
        padded += c.headPad || c.tailPad;
        cut += !(c.read->flag & 0x10) && c.eloc == 1062;
    }
    // Each cleaning had clips to work on.
    EXPECT_GT(task.clips.size(), reads.size());  // inserts split
    EXPECT_GT(linked, 100u);
    EXPECT_GT(padded, 10u);
    EXPECT_GT(cut, 10u);
    EXPECT_LE(large, small + 1) << small;
    EXPECT_LE(large, 2);
    task.reads.clear();
}
#endif

}  // namespace
