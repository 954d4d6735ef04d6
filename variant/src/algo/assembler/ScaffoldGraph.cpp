/*
 * Turns reads into candidate haplotypes. A scaffold holds one feature index per entry of multi, or
 * -1 where nothing is known, so every step must be given the same multi. buildScaffolds counts the
 * distinct scaffolds that reads spell out, scaffoldVertices adds the span each one covers, and
 * colorScaffolds merges compatible ones greedily into scored colours. applyDefaultAlleles then
 * fills the loci a colour leaves open, while printColorCoverage reports how much support the
 * colours explain.
 */
#include "algo/assembler/ScaffoldGraph.h"

#include <algorithm>
#include <cstdio>

#include "algo/assembler/AssemblerAssert.h"
#include "readdata/Read.h"

// An unset locus sorts after any set one, so {2,-1} comes before {-1,0}. Scaffolds whose first set
// locus is earlier therefore come first, the order in which colorScaffolds consumes its vertices.
bool ScaffoldLess::operator()(const FeatureSetScaffold& a, const FeatureSetScaffold& b) const
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (b[i] == -1) return true;
        if (a[i] == -1) return false;
        return a[i] < b[i];
    }
    return a.size() < b.size();
}

// The hint only moves forward, so calls sharing one must come in ascending position, with multi
// sorted by locus. A position behind the hint, or an allele that is not a listed feature, leaves
// the scaffold unchanged.
void setScaffoldFeature(const std::vector<LocusFeatureSet>& multi, FeatureSetScaffold& scaffold, Locus position,
                        const std::string& allele, int& hint)
{
    while ((size_t)hint < multi.size() && multi[(size_t)hint].locus < position) ++hint;
    if ((size_t)hint >= multi.size() || multi[(size_t)hint].locus != position) return;
    const auto& index = multi[(size_t)hint].featureIndex;
    auto it = index.find(allele);
    if (it != index.end()) scaffold[(size_t)hint] = it->second;
}

void resetScaffold(const std::vector<LocusFeatureSet>& multi, FeatureSetScaffold& scaffold)
{
    scaffold.assign(multi.size(), -1);
}

std::string scaffoldToString(const FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multi)
{
    std::string out;
    char buf[48];
    for (size_t i = 0; i < scaffold.size(); ++i) {
        if (scaffold[i] < 0) continue;
        // Entry 2 at position 105 with allele A prints as 2:105_A+, and an empty allele, a
        // deletion, prints as a dash.
        snprintf(buf, sizeof buf, "%lu:%d_", (unsigned long)i, (int)multi[i].locus);
        out += buf;
        const std::string& a = multi[i].features[(size_t)scaffold[i]].bases;
        out += a.empty() ? "-" : a;
        out += '+';
    }
    return out;
}

namespace {

bool anySet(const FeatureSetScaffold& s)
{
    for (int v : s)
        if (v >= 0) return true;
    return false;
}

// The generated alleles of the first group of list that holds read.
void applySoftClip(const std::vector<SoftClipExtension>& list, const Read* read,
                   const std::vector<LocusFeatureSet>& multi, const std::vector<int>& posIndex, Locus start,
                   FeatureSetScaffold& scaffold, int& hint)
{
    for (const SoftClipExtension& ext : list) {
        if (!ext.hasRead(read)) continue;
        for (const auto& g : ext.generated) {
            const int64_t p = g.first;
            // Generated alleles may lie outside the window; they are skipped here, before the
            // difference is used as an index.
            if (p < (int64_t)start || p - (int64_t)start >= (int64_t)posIndex.size()) continue;
            if (posIndex[(size_t)(p - start)] >= 0) setScaffoldFeature(multi, scaffold, (Locus)p, g.second, hint);
        }
        return;
    }
}

}  // namespace

void buildScaffolds(Locus start, Locus end, const std::vector<ReadClip>& clips, int minBaseQual,
                    const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& infos,
                    ScaffoldMap& out, int minScaffoldSupport, bool extendSoftclip, int minClipLength,
                    int minMapQual)
{
    // Keeps an empty or reversed window from turning end - start into a huge size.
    if (end <= start) return;
    const size_t n = end - start;
    // Maps an offset in the window to its entry in multi, or -1, so positions without features are
    // dropped without a search.
    std::vector<int> posIndex(n, -1);
    for (size_t j = 0; j < multi.size(); ++j)
        if (multi[j].locus >= start && multi[j].locus < end) posIndex[multi[j].locus - start] = (int)j;
    // The soft-clip table is indexed by offset from start, so it is used only with exactly one
    // entry per window position.
    const bool withInfos = extendSoftclip && infos.size() == n;
    FeatureSetScaffold cur;
    resetScaffold(multi, cur);
    // Adds the finished read's scaffold once and clears it for the next read. A read that set no
    // feature is not counted.
    auto count = [&]() {
        if (!anySet(cur)) return;
        auto it = out.find(cur);
        if (it != out.end())
            ++it->second;
        else
            out.emplace(cur, 1);
        std::fill(cur.begin(), cur.end(), -1);
    };
    const int mask = Read::SNP | Read::INS | Read::DEL;
    ClipQualities quals;
    // An allele is held back until the walk moves on, because more bases may join it. An insertion
    // TT reported at 101 followed by an aligned G at 101 gives the single allele TTG, stored when
    // 102 is reached.
    int64_t pendPos = -1;
    std::string pend;
    const Read* prev = nullptr;
    for (const ReadClip& c : clips) {
        if (!acceptFeatureClip(c, start, end, minClipLength, minMapQual)) continue;
        const Read& read = *c.read;
        // Consecutive clips of one read add to the same scaffold. The clips of a read must be
        // adjacent, or it would be counted as several reads.
        if (&read != prev) count();
        prev = &read;
        const char* bases = read.getBases();
        quals.load(c);
        const Locus ws = std::max(start, c.sloc), we = std::min(end, c.eloc);
        int hint = 0;
        auto record = [&]() {
            if (pendPos >= (int64_t)start && pendPos < (int64_t)end && posIndex[(size_t)(pendPos - start)] >= 0)
                setScaffoldFeature(multi, cur, (Locus)pendPos, pend, hint);
        };
        // The leading clip's information sits at the alignment start, which
        // must lie inside the window for the table to hold it.
        if (withInfos && ws < std::min(end, c.start) && c.start < end)
            applySoftClip(infos[c.start - start].leading, &read, multi, posIndex, start, cur, hint);
        pendPos = -1;
        Read::AlignIter it;
        read.initAlignIter(it, ws, we, mask);
        bool more = true;
        while (more && read.nextAlignIter(it)) {
            const int64_t rs = it.rbeg, re = it.rend;
            switch (it.op) {
            case 'D':
                // A deletion counts only when an allele is pending before it, so one that follows
                // a low-quality base is ignored.
                if (pendPos < 0) break;
                // Each deleted position gets its own empty allele, and the last one stays pending.
                for (int64_t q = rs; q < std::min(re, (int64_t)end); ++q) {
                    record();
                    pendPos = q;
                    pend.clear();
                }
                break;
            case 'I':
                if (rs >= end) {
                    // The break leaves only the switch, so this flag is what ends the walk.
                    more = false;
                    break;
                }
                if (rs == pendPos) {
                    pend.append(bases + it.qbeg, (size_t)(it.qend - it.qbeg));
                } else {
                    record();
                    pendPos = rs;
                    pend.assign(bases + it.qbeg, (size_t)(it.qend - it.qbeg));
                }
                break;
            default: {
                int j = it.qbeg;
                for (int64_t q = rs; q < std::min(re, (int64_t)end); ++q, ++j) {
                    if (q == pendPos) {
                        // The base completing an insertion is appended whatever its quality.
                        pend.push_back(bases[j]);
                        continue;
                    }
                    record();
                    if (quals[j] > minBaseQual) {
                        pendPos = q;
                        pend.assign(1, bases[j]);
                    } else {
                        pendPos = -1;
                    }
                }
                break;
            }
            }
        }
        // The last allele is stored before the trailing clip's alleles because the hint cannot go
        // back.
        record();
        pendPos = -1;
        const Locus tail = std::max(start, c.end);
        // Being below we, and so below end, keeps tail inside the table.
        if (withInfos && tail < we) applySoftClip(infos[tail - start].trailing, &read, multi, posIndex, start, cur, hint);
    }
    count();
    for (auto it = out.begin(); it != out.end();) {
        if (it->second < minScaffoldSupport)
            it = out.erase(it);
        else
            ++it;
    }
}

std::vector<ScaffoldGraph_Vertex> scaffoldVertices(const ScaffoldMap& scaffolds)
{
    std::vector<ScaffoldGraph_Vertex> out;
    out.reserve(scaffolds.size());
    for (const auto& kv : scaffolds) {
        ScaffoldGraph_Vertex v;
        v.vertexInfo.scaffold = kv.first;
        v.support = kv.second;
        const FeatureSetScaffold& s = kv.first;
        // The span is half open: {-1,2,-1,0,-1} gives first 1 and end 4. A scaffold with nothing
        // set would keep first at its size and end at 0.
        v.first = (int)s.size();
        v.end = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] < 0) continue;
            if (v.first == (int)s.size()) v.first = (int)i;
            v.end = (int)i + 1;
        }
        out.push_back(std::move(v));
    }
    return out;
}

namespace {

// Only loci set on both sides can disagree, so scaffolds without a common locus are compatible.
bool contradicts(const FeatureSetScaffold& colour, const ScaffoldGraph_Vertex& v)
{
    const FeatureSetScaffold& s = v.vertexInfo.scaffold;
    for (int i = v.first; i < v.end; ++i)
        if (s[(size_t)i] >= 0 && colour[(size_t)i] >= 0 && colour[(size_t)i] != s[(size_t)i]) return true;
    return false;
}

// Descending support, then the scaffold that is greater with -1 lowest.
bool vertexBefore(const ScaffoldGraph_Vertex* a, const ScaffoldGraph_Vertex* b)
{
    if (a->support != b->support) return a->support > b->support;
    return a->vertexInfo.scaffold > b->vertexInfo.scaffold;
}

}  // namespace

// Vertices must arrive in ascending first, since each locus takes only the run at the front of the
// list. Each vertex joins the best-scoring colour it does not contradict, or starts its own. With
// {0,0} of support 10, {1,1} of 7 and {-1,0} of 3, the first two become colours and the third
// raises the first to 13.
void colorScaffolds(const std::vector<LocusFeatureSet>& multi, const std::vector<ScaffoldGraph_Vertex>& vertices,
                    int maxColors, std::vector<ScaffoldWithScore>& colours)
{
    std::vector<const ScaffoldGraph_Vertex*> group;
    size_t next = 0;
    for (size_t i = 0; i < multi.size() && next < vertices.size(); ++i) {
        group.clear();
        while (next < vertices.size() && vertices[next].first == (int)i) group.push_back(&vertices[next++]);
        std::stable_sort(group.begin(), group.end(), vertexBefore);
        for (const ScaffoldGraph_Vertex* v : group) {
            int best = -1;
            double bestScore = -1;
            for (size_t k = 0; k < colours.size(); ++k) {
                // The strict comparison leaves a tie with the colour created earlier.
                if (colours[k].score > bestScore && !contradicts(colours[k].scaffold, *v)) {
                    best = (int)k;
                    bestScore = colours[k].score;
                }
            }
            if (best < 0) {
                colours.push_back(ScaffoldWithScore{v->vertexInfo.scaffold, (double)v->support});
                continue;
            }
            FeatureSetScaffold& c = colours[(size_t)best].scaffold;
            const FeatureSetScaffold& s = v->vertexInfo.scaffold;
            for (int j = v->first; j < v->end; ++j) {
                if (s[(size_t)j] < 0) continue;
                ASM_ASSERT(c[(size_t)j] == -1 || c[(size_t)j] == s[(size_t)j]);
                c[(size_t)j] = s[(size_t)j];
            }
            colours[(size_t)best].score += v->support;
        }
    }
    ScaffoldLess less;
    std::sort(colours.begin(), colours.end(), [&](const ScaffoldWithScore& a, const ScaffoldWithScore& b) {
        if (a.score != b.score) return a.score < b.score;
        return less(a.scaffold, b.scaffold);
    });
    // After the reversal the highest score leads, and among equal scores the scaffold that
    // ScaffoldLess places last.
    std::reverse(colours.begin(), colours.end());
    // A negative maxColors becomes a very large unsigned value and so keeps every colour.
    if (colours.size() > (size_t)(unsigned)maxColors) colours.resize((size_t)(unsigned)maxColors);
}

void printColorCoverage(FILE* out, const char* contig, const std::vector<LocusFeatureSet>& multi,
                        const std::vector<ScaffoldGraph_Vertex>& vertices,
                        const std::vector<ScaffoldWithScore>& colours)
{
    // Support is credited once per vertex, to the first colour in the list that agrees with it; a
    // vertex that contradicts all colours adds nothing.
    std::vector<std::vector<int>> cover(multi.size());
    for (size_t i = 0; i < multi.size(); ++i) cover[i].assign(multi[i].features.size(), 0);
    for (const ScaffoldGraph_Vertex& v : vertices) {
        for (const ScaffoldWithScore& c : colours) {
            if (contradicts(c.scaffold, v)) continue;
            const FeatureSetScaffold& s = v.vertexInfo.scaffold;
            for (size_t i = 0; i < s.size(); ++i)
                if (s[i] >= 0) cover[i][(size_t)s[i]] += v.support;
            break;
        }
    }
    fputs("Features covered by color:\n", out);
    for (size_t i = 0; i < multi.size(); ++i) printLocusFeatureSet(out, "Features", contig, multi[i], &cover[i]);
}

void applyDefaultAlleles(const std::vector<LocusFeatureSet>& multi, std::vector<ScaffoldWithScore>& colours)
{
    for (size_t i = 0; i < multi.size(); ++i) {
        const std::vector<LocusFeature>& f = multi[i].features;
        // The default is the last feature after index 0 that has support, else feature 0. Supports
        // 5, 0, 3, 0 select index 2, while 5, 0, 0 select 0. A locus without features stays at -1.
        int def = f.empty() ? -1 : 0;
        for (size_t k = 1; k < f.size(); ++k)
            if (f[k].support > 0) def = (int)k;
        for (ScaffoldWithScore& c : colours)
            if (c.scaffold[i] == -1) c.scaffold[i] = def;
    }
}
