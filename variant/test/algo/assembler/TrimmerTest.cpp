#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Trimmer.h"

namespace {

const char* kContig = "chr9";
constexpr int32_t kRefStart = 1000;

// 400 reference bases without short repeats worth the name.
std::string makeRef()
{
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 400; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

// Haplotypes over texts the set keeps alive; the first is the reference.
struct HapSet {
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<Haplotype>> haps;

    Haplotype* add(const std::string& bases, int32_t start, const std::string& cigar, bool isRef = false,
                   double score = 0)
    {
        texts.emplace_back(new std::string(bases));
        const Cigar c = parseCigar(cigar);
        haps.emplace_back(new Haplotype(texts.back()->c_str(), bases.size(),
                                        GenomeLoc(kContig, start, start + (int32_t)c.getReferenceLength()), isRef));
        haps.back()->cigar = c;
        haps.back()->score = score;
        return haps.back().get();
    }
    std::vector<Haplotype*> list() const
    {
        std::vector<Haplotype*> v;
        for (const auto& h : haps) v.push_back(h.get());
        return v;
    }
};

// The padding values the germline callers set.
Trimmer callerTrimmer()
{
    Trimmer t;
    t.indelPadding = 150;
    t.snpPadding = 20;
    t.strPadding = 75;
    t.maxRegionExtension = 25;
    return t;
}

std::string withBase(std::string s, size_t at, char b)
{
    s[at] = b;
    return s;
}

char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

struct Owned {
    std::vector<Haplotype*> v;
    ~Owned()
    {
        for (Haplotype* h : v) delete h;
    }
};

std::string text(const Haplotype* h) { return std::string(h->bases, (size_t)h->len); }

}  // namespace

// The regions of trim around one substitution at 1200 (offset 200), and the
// no-event case that leaves the outputs as they were. A region starting at
// 1190 cuts the padded span, whose margin then reaches past its other end;
// extendFromPadded keeps that margin for an unpadded active region.
TEST(TrimmerTest, TrimRegionsOfOneSubstitution)
{
    const std::string ref = makeRef();
    struct Case {
        const char* name;
        bool unpadded, fromPadded;
        int32_t regionStart;
        int maxExtension;
        bool withSnp;
        int32_t aS, aE, eS, eE;
        size_t trimmed;
    };
    const std::vector<Case> cases = {
        {"padded", false, false, 1100, 100, true, 1180, 1221, 1180, 1221, 2},
        {"unpadded", true, false, 1100, 100, true, 1200, 1201, 1180, 1221, 2},
        {"unpadded, maxExtension 0", true, false, 1100, 0, true, 1200, 1201, 1200, 1201, 2},
        {"unpadded, maxExtension 7", true, false, 1100, 7, true, 1200, 1201, 1193, 1208, 2},
        {"no events", false, false, 1100, 100, false, -1, -1, -2, -2, 0},
        {"padded, cut by the region", false, false, 1190, 100, true, 1190, 1221, 1180, 1231, 2},
        {"unpadded, cut by the region", true, false, 1190, 100, true, 1200, 1201, 1180, 1221, 2},
        {"unpadded, cut by the region, margin of the padded span", true, true, 1190, 100, true, 1200, 1201, 1180,
         1231, 2},
        {"unpadded, margin of the padded span", true, true, 1100, 100, true, 1200, 1201, 1180, 1221, 2},
        {"padded, margin of the padded span", false, true, 1190, 100, true, 1190, 1221, 1180, 1231, 2},
    };
    for (const Case& c : cases) {
        HapSet s;
        Haplotype* r = s.add(ref, kRefStart, "400M", true);
        if (c.withSnp) s.add(withBase(ref, 200, otherBase(ref[200])), kRefStart, "400M");
        Trimmer t = callerTrimmer();
        t.activeRegionUnpadded = c.unpadded;
        t.extendFromPadded = c.fromPadded;
        GenomeLoc active(kContig, -1, -1), extended(kContig, -2, -2);
        Owned out;
        t.trim(GenomeLoc(kContig, c.regionStart, 1300), c.maxExtension, *r, s.list(), {}, active, extended, out.v, nullptr);
        EXPECT_EQ(active.start, c.aS) << c.name;
        EXPECT_EQ(active.stop, c.aE) << c.name;
        EXPECT_EQ(extended.start, c.eS) << c.name;
        EXPECT_EQ(extended.stop, c.eE) << c.name;
        ASSERT_EQ(out.v.size(), c.trimmed) << c.name;
        for (Haplotype* h : out.v) {
            EXPECT_EQ(h->loc.start, c.eS) << c.name;
            EXPECT_EQ(h->loc.stop, c.eE) << c.name;
            EXPECT_EQ((int32_t)h->len, c.eE - c.eS) << c.name;
            EXPECT_TRUE(h->ownsBases);
            EXPECT_EQ(h->bases[h->len], '\0');
            EXPECT_EQ(formatCigar(h->cigar), std::to_string(c.eE - c.eS) + "M") << c.name;
        }
    }
}

// Cutting to [1180, 1221): haplotypes that would start or end in an indel
// are dropped, equal ones folded into the first, the rest ordered by length
// then bases.
TEST(TrimmerTest, TrimHaplotypesDropsFoldsAndOrders)
{
    const std::string ref = makeRef();
    HapSet s;
    const char snp = otherBase(ref[200]);
    // A: the reference; B: a copy differing only outside the region, after A.
    s.add(ref, kRefStart, "400M", true, -1);
    s.add(withBase(ref, 20, otherBase(ref[20])), kRefStart, "400M", false, -2);
    s.add(withBase(ref, 200, snp), kRefStart, "400M", false, -3);
    // Dropped: a deletion across the end, an insertion at the start.
    s.add(ref.substr(0, 218) + ref.substr(225), kRefStart, "218M7D175M");
    s.add(ref.substr(0, 180) + "GGG" + ref.substr(180), kRefStart, "180M3I220M");
    // Kept: an insertion at the end (left out) folds into the reference; a
    // deletion and an insertion inside give the shortest and longest.
    s.add(ref.substr(0, 221) + "TT" + ref.substr(221), kRefStart, "221M2I179M", false, -4);
    s.add(ref.substr(0, 190) + ref.substr(193), kRefStart, "190M3D207M", false, -5);
    s.add(ref.substr(0, 205) + "C" + ref.substr(205), kRefStart, "205M1I195M", false, -6);
    // One that starts inside the region keeps its own start.
    s.add(ref.substr(190), kRefStart + 190, "210M", false, -7);
    Trimmer t = callerTrimmer();
    Owned out;
    out.v.push_back(nullptr);  // appended to, never cleared
    t.trimHaplotypes(GenomeLoc(kContig, 1180, 1221), s.list(), out.v);
    out.v.erase(out.v.begin());
    const std::string win = ref.substr(180, 41);
    struct Want {
        std::string bases, cigar;
        int32_t start;
        double score;
    };
    std::vector<Want> want = {
        {ref.substr(190, 31), "31M", 1190, -7},
        {ref.substr(180, 10) + ref.substr(193, 28), "10M3D28M", 1180, -5},
        {win, "41M", 1180, -1},
        {withBase(win, 20, snp), "41M", 1180, -3},
        {ref.substr(180, 25) + "C" + ref.substr(205, 16), "25M1I16M", 1180, -6},
    };
    // Equal lengths go by bases.
    if (want[2].bases > want[3].bases) std::swap(want[2], want[3]);
    ASSERT_EQ(out.v.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(text(out.v[i]), want[i].bases) << i;
        EXPECT_EQ(formatCigar(out.v[i]->cigar), want[i].cigar) << i;
        EXPECT_EQ(out.v[i]->loc.start, want[i].start) << i;
        EXPECT_EQ(out.v[i]->loc.stop, want[i].start + out.v[i]->cigar.getReferenceLength()) << i;
        EXPECT_EQ(out.v[i]->score, want[i].score) << i;
        EXPECT_EQ(out.v[i]->isRef, want[i].score == -1) << i;
        EXPECT_STREQ(out.v[i]->loc.contigName, kContig);
    }
}

TEST(TrimmerTest, CigarCuts)
{
    struct Case {
        const char* cigar;
        int start, end;
        const char* out;
        int alnStart, alnEnd;
    };
    const std::vector<Case> cases = {
        {"10M", 2, 7, "5M", 2, 7},
        {"4M2D4M", 1, 9, "3M2D3M", 1, 7},
        {"4M2D4M", 5, 9, "1D3M", 4, 7},
        {"4M2I4M", 4, 8, "2I4M", 6, 10},
        {"4M2I4M", 0, 4, "4M", 0, 4},
        {"3S7M", 0, 4, "3S4M", 0, 7},
        {"3S7M", 1, 4, "3M", 4, 7},
        {"7M3S", 3, 7, "4M3S", 3, 10},
        {"2=1X3=", 1, 5, "1=1X2=", 1, 5},
    };
    for (const Case& c : cases) {
        Cigar out;
        int s = -9, e = -9;
        trimHaplotypeCigar(parseCigar(c.cigar), c.start, c.end, out, s, e);
        EXPECT_EQ(formatCigar(out), c.out) << c.cigar << " " << c.start << "-" << c.end;
        EXPECT_EQ(s, c.alnStart) << c.cigar << " " << c.start << "-" << c.end;
        EXPECT_EQ(e, c.alnEnd) << c.cigar << " " << c.start << "-" << c.end;
    }
}

// Repeat-aware paddings of indels: the repeat copies the indel sits in plus
// strPadding, or indelPadding when no further copy follows.
TEST(TrimmerTest, EventPaddingFollowsTandemRepeats)
{
    struct Case {
        const char* name;
        std::string before, after;  // ref = before + after
        std::string alt;
        const char* cigar;
        int pad;
    };
    const std::string p = "GATGCTTAGC";
    const std::vector<Case> cases = {
        {"CA deleted before CACACA", p + "T", "CACACACAGGTTAG", p + "T" + "CACACAGGTTAG", "11M2D12M", 83},
        {"CA deleted before GT", p + "T", "CAGTGTAAC", p + "T" + "GTGTAAC", "11M2D7M", 150},
        {"T inserted before TTT", p + "A", "TTTGCAGC", p + "A" + "T" + "TTTGCAGC", "11M1I8M", 79},
        {"ATG inserted before ATGC", p + "C", "ATGCCGAT", p + "C" + "ATG" + "ATGCCGAT", "11M3I8M", 81},
    };
    for (const Case& c : cases) {
        HapSet s;
        const std::string ref = c.before + c.after;
        Haplotype* r = s.add(ref, kRefStart, std::to_string(ref.size()) + "M", true);
        Haplotype* h = s.add(c.alt, kRefStart, c.cigar);
        std::vector<Event> events;
        h->getEvents(*r, events, 0);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(callerTrimmer().eventPadding(events[0], *r), c.pad) << c.name;
    }
}

// trimByEvents pads each indel by its own padding and never pads the active
// region.
TEST(TrimmerTest, TrimByEventsRegions)
{
    const std::string p = "GATGCTTAGC";
    std::string ref = makeRef();
    // CA then CACACA at offset 201 (anchor T at 200), and a spot for a
    // substitution at 260.
    ref.replace(200, 9, "TCACACACA");
    ref[209] = 'G';
    HapSet s;
    Haplotype* r = s.add(ref, kRefStart, "400M", true);
    s.add(ref.substr(0, 201) + ref.substr(203), kRefStart, "201M2D197M");
    s.add(withBase(ref, 260, otherBase(ref[260])), kRefStart, "400M");
    Trimmer t = callerTrimmer();
    t.maxRegionExtension = 300;
    GenomeLoc active, extended;
    Owned out;
    t.trimByEvents(GenomeLoc(kContig, 1150, 1280), *r, s.list(), {}, active, extended, out.v, nullptr);
    EXPECT_EQ(active.start, 1200);
    EXPECT_EQ(active.stop, 1261);
    EXPECT_EQ(extended.start, 1200 - 83);
    EXPECT_EQ(extended.stop, 1203 + 83);
    EXPECT_EQ(out.v.size(), 3u);
    // The maximum span clips the padding.
    t.maxRegionExtension = 10;
    Owned out2;
    t.trimByEvents(GenomeLoc(kContig, 1150, 1280), *r, s.list(), {}, active, extended, out2.v, nullptr);
    EXPECT_EQ(extended.start, 1140);
    EXPECT_EQ(extended.stop, 1286);
}

// The haplotype region grows over indel neighbourhoods (the end looks at its
// last position and the next, the start only at its own) and widens by the
// largest deleted length, where deletions outside the region count nothing.
TEST(TrimmerTest, HaplotypeRegionGrowth)
{
    const std::string ref = makeRef();
    struct Case {
        const char* name;
        const char* cigar;  // of the one non-reference haplotype
        int delAt;          // reference offset the deletion or insertion follows
        bool extend, pad;
        int32_t xs, xe;
    };
    const std::vector<Case> cases = {
        {"no flags", "218M7D175M", 218, false, false, 1180, 1221},
        {"deletion across the end", "218M7D175M", 218, true, false, 1180, 1227},
        {"neighbourhood ending at the last position", "218M2D180M", 218, true, false, 1180, 1222},
        {"neighbourhood from the end", "223M3D174M", 223, true, false, 1180, 1228},
        {"neighbourhood ending at the start", "177M2D221M", 177, true, false, 1180, 1221},
        {"neighbourhood over the start", "178M2D220M", 178, true, false, 1175, 1221},
        {"insertion inside", "200M4I200M", 200, true, false, 1180, 1221},
        {"pad by deletion inside", "195M5D200M", 195, false, true, 1174, 1227},
        {"pad by deletion outside only", "20M5D375M", 20, false, true, 1180, 1221},
    };
    for (const Case& c : cases) {
        HapSet s;
        Haplotype* r = s.add(ref, kRefStart, "400M", true);
        const Cigar cig = parseCigar(c.cigar);
        std::string alt;
        const uint32_t n = cigarLen(cig[1]);
        if (cigarCode(cig[1]) == CIGAR_D)
            alt = ref.substr(0, (size_t)c.delAt) + ref.substr((size_t)c.delAt + n);
        else
            alt = ref.substr(0, (size_t)c.delAt) + std::string(n, 'G') + ref.substr((size_t)c.delAt);
        s.add(alt, kRefStart, c.cigar);
        std::vector<Event> events;
        s.haps[1]->getEvents(*r, events, 0);
        Trimmer t = callerTrimmer();
        t.extendOverIndels = c.extend;
        t.padByDeletions = c.pad;
        GenomeLoc x;
        t.haplotypeRegion(GenomeLoc(kContig, 1180, 1221), x, *r, s.list(), events);
        EXPECT_EQ(x.start, c.xs) << c.name;
        EXPECT_EQ(x.stop, c.xe) << c.name;
    }
    // A deletion far outside the region next to one inside: the outside one
    // must not cancel the inside one's padding.
    HapSet s;
    Haplotype* r = s.add(ref, kRefStart, "400M", true);
    s.add(ref.substr(0, 20) + ref.substr(25, 170) + ref.substr(200), kRefStart, "20M5D170M5D200M");
    std::vector<Event> events;
    s.haps[1]->getEvents(*r, events, 0);
    Trimmer t = callerTrimmer();
    t.padByDeletions = true;
    GenomeLoc x;
    t.haplotypeRegion(GenomeLoc(kContig, 1180, 1221), x, *r, s.list(), events);
    EXPECT_EQ(x.start, 1174);
    EXPECT_EQ(x.stop, 1227);
}

TEST(TrimmerTest, DebugTraceListsTrimmedHaplotypes)
{
    const std::string ref = makeRef();
    HapSet s;
    Haplotype* r = s.add(ref, kRefStart, "400M", true);
    s.add(withBase(ref, 200, otherBase(ref[200])), kRefStart, "400M");
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    GenomeLoc active, extended;
    Owned out;
    callerTrimmer().trim(GenomeLoc(kContig, 1100, 1300), 100, *r, s.list(), {}, active, extended, out.v, f);
    rewind(f);
    std::vector<std::string> lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    fclose(f);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "after trim :\n");
    EXPECT_EQ(lines[1], "active region chr9:1181-1221\n");
    EXPECT_EQ(lines[2], "extended active region chr9:1181-1221\n");
    EXPECT_EQ(lines[3], "haplotype region chr9:1181-1221\n");
    EXPECT_EQ(lines[4].compare(0, 21, "refHaplotype : bases="), 0);
    EXPECT_EQ(lines[5].compare(0, 10, "0 : bases="), 0);
    EXPECT_EQ(lines[6].compare(0, 10, "1 : bases="), 0);
    EXPECT_NE(lines[4].find("events=EventMap{}"), std::string::npos);
}
