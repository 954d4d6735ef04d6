#include "algo/dedup/MarkDuplicates.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>

#include "algo/Algo.h"
#include "algo/dedup/MateInfoByVcf.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/ToleranceGrouping.h"
#include "algo/dedup/UmiGroupUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"

ERROR_FORMATS("%s: UMI mode is not available yet\n");

namespace {

bool inWindow(const Read* r, int32_t countStart, int32_t stepStart, int32_t stepEnd) {
    return (int64_t)r->pos >= countStart && (int64_t)r->pos < stepEnd && (int64_t)r->end > stepStart;
}

int32_t libraryOf(const Read* r, const std::vector<int32_t>& rgLibrary) {
    if (!r->rg || r->rg->index < 0 || (size_t)r->rg->index >= rgLibrary.size()) return 0;
    return rgLibrary[(size_t)r->rg->index];
}

bool chimeric(const Read* r) { return r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid; }

// Header index of a read's mate contig, looked up once per run of one name.
struct MateContigIndex {
    const ReadFileHeader* header;
    int32_t stepContig;
    const char* lastName = nullptr;
    int32_t last = -1;
    int32_t operator()(const Read* r) {
        const char* n = r->getMateContigName();
        if (!n) return -1;
        if (r->mtid == r->tid) return stepContig;
        if (lastName && (n == lastName || !strcmp(n, lastName))) return last;
        lastName = n;
        last = header ? header->getContigIndex(n) : r->mtid;
        return last;
    }
};

struct OpticalPoint {
    int32_t x, y;
};

// Tile, x and y from the last three colon fields of a name with more than
// three colons after its first character.
bool parseOptical(const char* name, int& tile, int& x, int& y) {
    if (!name || !*name) return false;
    int colons = 0;
    for (const char* p = name + 1; *p; ++p) colons += *p == ':';
    if (colons <= 3) return false;
    const char* p = name + strlen(name);
    int seen = 0;
    while (p > name) {
        --p;
        if (*p == ':' && ++seen == 3) break;
    }
    return sscanf(p + 1, "%d:%d:%d", &tile, &x, &y) == 3;
}

int32_t findRoot(std::vector<int32_t>& label, int32_t i) {
    while (label[(size_t)i] != i) {
        label[(size_t)i] = label[(size_t)label[(size_t)i]];
        i = label[(size_t)i];
    }
    return i;
}

} // namespace

std::pair<MateInfo*, bool> lookupMateInfo(const DedupParams& params, MateInfoBase* mateInfo, const Read* r) {
    if (!chimeric(r) && std::llabs((long long)r->pos - (long long)r->mpos) < params.pair_start_dist_thr)
        return {nullptr, false};
    MateInfo* m = mateInfo ? mateInfo->lookup(r) : nullptr;
    if (m && m->mateEnd == 0) {
        int64_t len = 0;
        for (uint32_t c : m->cigar) {
            if (c == 0xffffffffu) continue;
            const uint32_t op = c & 0xf;
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) len += c >> 4;
        }
        m->mateEnd = (int32_t)((int64_t)r->mpos + std::max<int64_t>(len, 1));
    }
    return {m, true};
}

int32_t countOpticalDuplicates(const PairInfo* first, size_t n, int32_t countStart, int32_t stepStart,
                               int32_t stepEnd, int32_t opticalDist) {
    if (!first->first || !inWindow(first->first, countStart, stepStart, stepEnd)) return 0;
    std::map<std::pair<const ReadGroup*, uint16_t>, std::vector<OpticalPoint>> byKey;
    for (size_t i = 0; i < n; ++i) {
        const Read* r = first[i].first ? first[i].first : first[i].second;
        int tile, x, y;
        if (!r || !parseOptical(r->name, tile, x, y)) continue;
        byKey[{r->rg, (uint16_t)tile}].push_back({x, y});
    }
    int32_t optical = 0;
    std::vector<int32_t> label;
    for (auto& kv : byKey) {
        auto& pts = kv.second;
        std::sort(pts.begin(), pts.end(),
                  [](const OpticalPoint& a, const OpticalPoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
        label.resize(pts.size());
        for (size_t i = 0; i < pts.size(); ++i) label[i] = (int32_t)i;
        for (size_t i = 0; i < pts.size(); ++i)
            for (size_t j = i + 1; j < pts.size() && (int64_t)pts[j].x <= (int64_t)pts[i].x + opticalDist; ++j)
                if (std::llabs((long long)pts[j].y - pts[i].y) <= opticalDist) {
                    int32_t a = findRoot(label, (int32_t)i), b = findRoot(label, (int32_t)j);
                    if (a != b) label[(size_t)std::max(a, b)] = std::min(a, b);
                }
        int32_t components = 0;
        for (size_t i = 0; i < pts.size(); ++i) components += findRoot(label, (int32_t)i) == (int32_t)i;
        optical += (int32_t)pts.size() - components;
    }
    return optical;
}

void fixPairMates(MateFixMap& mateFix, Read* a, Read* b, int32_t countStart, int32_t stepStart, int32_t stepEnd) {
    Read* r1 = (b->flag & BAM_FREAD1) ? b : a;
    Read* r2 = r1 == b ? a : b;
    int f1 = r1->flag, f2 = r2->flag;
    sync_mate_flags(f1, f2);
    const int32_t t = calc_template_len(r1->tid, f1, r1->pos, r1->end, r2->tid, f2, r2->pos, r2->end);
    if ((f1 != r1->flag || t != r1->isize) && inWindow(r1, countStart, stepStart, stepEnd)) mateFix[r1] = {f1, t};
    if ((f2 != r2->flag || -t != r2->isize) && inWindow(r2, countStart, stepStart, stepEnd)) mateFix[r2] = {f2, -t};
}

void fixMateFromInfo(MateFixMap& mateFix, Read* r, int32_t mateFlag, int32_t mateEnd, int32_t countStart,
                     int32_t stepStart, int32_t stepEnd) {
    if (!inWindow(r, countStart, stepStart, stepEnd)) return;
    int f = r->flag, mf = mateFlag & 0xffff;
    sync_mate_flags(f, mf);
    const int32_t t = calc_template_len(r->tid, f, r->pos, r->end, r->mtid, mateFlag & 0xffff, (uint32_t)r->mpos,
                                        (uint32_t)mateEnd);
    if (f != r->flag || t != r->isize) mateFix[r] = {f, t};
}

void fixMates(const DedupParams& params, const AlgoContext&, MateInfoBase* mateInfo, int32_t countStart,
              int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask, MateFixMap& mateFix) {
    static TimerStats* timer = TimerStats::lookup("fixMate");
    static TimerStats* pairTimer = TimerStats::lookup("find_pairEnds");
    if (reads.empty()) return;
    ScopedTimer t(timer);
    std::list<Read*> cand, pairs;
    for (Read* r : reads)
        if (!(r->flag & excludeMask)) cand.push_back(r);
    {
        ScopedTimer tp(pairTimer);
        extractMatePairs(cand, pairs, 0);
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        fixPairMates(mateFix, a, b, countStart, stepStart, stepEnd);
    }
    for (Read* r : cand) {
        if (!inWindow(r, countStart, stepStart, stepEnd)) continue;
        std::pair<MateInfo*, bool> m = lookupMateInfo(params, mateInfo, r);
        if (m.first) fixMateFromInfo(mateFix, r, m.first->flag, m.first->mateEnd, countStart, stepStart, stepEnd);
    }
}

void markDuplicates(const DedupParams& params, const AlgoContext& context, MateInfoBase* mateInfo, int32_t countStart,
                    int32_t stepStart, int32_t stepEnd, std::list<Read*>& reads, uint32_t excludeMask,
                    std::set<Read*>& dups, const std::vector<int32_t>& rgLibrary, std::vector<LibraryDupStat>& stats,
                    int32_t opticalDist, std::vector<Histogram>& opticalHist, MateFixMap* mateFix, UmiContext* umi,
                    PassThroughQueue* passThrough) {
    static TimerStats* timer = TimerStats::lookup("markDup");
    static TimerStats* pairTimer = TimerStats::lookup("find_pairEnds");
    if (reads.empty()) return;
    if (umi || passThrough) throw RuntimeError(format_error("%s: UMI mode is not available yet\n", "Dedup"));
    ScopedTimer timed(timer);
    const ReadFileHeader* header = context.readCache ? context.readCache->getHeader() : nullptr;
    thread_coop* pool = context.pool;
    const Read* head = reads.front();
    const char* contigName = head->getContigName();
    const int32_t stepContig = header && contigName ? header->getContigIndex(contigName) : head->tid;
    const uint32_t pairExclude = (mateFix || params.rna) ? 0x900 : 0x8;
    const bool clip = params.clip != 0;

    // Ordinals: 0 for the first read starting at or after stepStart; one
    // flat sorted table rather than a node per read.
    std::vector<std::pair<const Read*, int32_t>> ordinals;
    ordinals.reserve(reads.size());
    {
        int32_t k = 0, zeroAt = -1;
        for (const Read* r : reads) {
            if (zeroAt < 0 && (int64_t)r->pos >= stepStart) zeroAt = k;
            ++k;
        }
        if (zeroAt < 0) zeroAt = k;
        int32_t i = 0;
        for (const Read* r : reads) ordinals.emplace_back(r, i++ - zeroAt);
        std::sort(ordinals.begin(), ordinals.end());
    }
    auto ordinal = [&ordinals](const Read* r) {
        auto it = std::lower_bound(ordinals.begin(), ordinals.end(), std::make_pair(r, (int32_t)INT32_MIN));
        return it != ordinals.end() && it->first == r ? it->second : 0;
    };

    std::list<Read*> cand, pairs;
    for (Read* r : reads) {
        if (inWindow(r, countStart, stepStart, stepEnd)) {
            LibraryDupStat& s = stats[(size_t)libraryOf(r, rgLibrary)];
            ++s[DS_READS];
            if (chimeric(r)) ++s[DS_CHIMERIC_PAIRED];
            if (r->flag & 0x200)
                ++s[DS_QCFAIL];
            else if (r->flag & 0x900)
                ++s[DS_SECONDARY_SUPPLEMENTARY];
            else if (r->flag & BAM_FUNMAP)
                ++s[DS_UNMAPPED];
            else if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
                ++s[DS_PAIRED];
            else
                ++s[DS_UNPAIRED];
        }
        if (r->extendedFlag() & excludeMask) continue;
        cand.push_back(r);
    }
    if (!params.single_ended) {
        ScopedTimer tp(pairTimer);
        extractMatePairs(cand, pairs, pairExclude);
    }

    std::vector<PairInfo> pinfo;
    pinfo.reserve(pairs.size() / 2 + 16);
    MateContigIndex mateIndex{header, stepContig};
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if (mateFix) {
            fixPairMates(*mateFix, a, b, countStart, stepStart, stepEnd);
            const bool ma = !(a->flag & BAM_FUNMAP), mb = !(b->flag & BAM_FUNMAP);
            if (!ma && !mb) continue;
            if (ma != mb) {
                cand.push_back(ma ? a : b);
                continue;
            }
        }
        PairInfo p;
        p.library = libraryOf(a, rgLibrary);
        const int32_t pa = fivePrimePos(a, clip), pb = fivePrimePos(b, clip);
        Read* f = pb < pa ? b : a;
        Read* s = f == a ? b : a;
        p.pos1 = f == a ? pa : pb;
        p.pos2 = f == a ? pb : pa;
        p.first = f;
        p.second = s;
        p.mateContig = mateIndex(f);
        p.score = readDupScore(a) + readDupScore(b);
        p.orientation = (uint8_t)(((f->flag & BAM_FREVERSE) ? 1 : 0) | ((s->flag & BAM_FREVERSE) ? 2 : 0));
        p.index = ordinal(f);
        if (params.rna) get_pair_ref_skips(a, b, p.refSkips);
        pinfo.push_back(std::move(p));
    }

    std::vector<Read*> singles;
    for (Read* r : cand) {
        if (!(r->flag & BAM_FPAIRED) || ((r->flag & BAM_FMUNMAP) && !mateFix)) {
            singles.push_back(r);
            continue;
        }
        std::pair<MateInfo*, bool> m = lookupMateInfo(params, mateInfo, r);
        if (!m.second) {
            singles.push_back(r);
            continue;
        }
        const bool mapped = !(r->flag & BAM_FUNMAP);
        if (mateFix) {
            if (!m.first) {
                if (mapped) singles.push_back(r);
                continue;
            }
            fixMateFromInfo(*mateFix, r, m.first->flag, m.first->mateEnd, countStart, stepStart, stepEnd);
            if (!mapped) continue;
            if (m.first->flag & BAM_FUNMAP) {
                singles.push_back(r);
                continue;
            }
        }
        PairInfo p;
        p.library = libraryOf(r, rgLibrary);
        p.pos1 = fivePrimePos(r, clip);
        p.orientation = (uint8_t)(((r->flag & BAM_FREVERSE) ? 1 : 0) | ((r->flag & BAM_FMREVERSE) ? 2 : 0));
        p.score = readDupScore(r);
        p.index = ordinal(r);
        p.mateContig = mateIndex(r);
        const int32_t mateTid = p.mateContig;
        p.first = r;
        if (m.first) {
            MateInfo* mi = m.first;
            if (clip)
                p.pos2 = mi->pos5;
            else
                p.pos2 = (r->flag & BAM_FMREVERSE) ? mi->mateEnd - 1 : r->mpos;
            p.score += mi->score;
            if (params.rna) {
                get_ref_skips(mi->cigar.data(), (int)mi->cigar.size(), r->mpos, p.refSkips);
                add_read_ref_skips(r, p.refSkips);
            }
            if (mateTid < stepContig || (mateTid == stepContig && p.pos2 < p.pos1)) {
                std::swap(p.pos1, p.pos2);
                p.orientation = (uint8_t)(((p.orientation & 1) << 1) | ((p.orientation >> 1) & 1));
                p.index = mi->serial;
                p.first = nullptr;
                p.second = r;
            }
        } else {
            p.pos2 = 0;
            p.mateMissing = 1;
            if (params.rna) add_read_ref_skips(r, p.refSkips);
            if (mateTid < stepContig) {
                std::swap(p.pos1, p.pos2);
                p.orientation = (uint8_t)(((p.orientation & 1) << 1) | ((p.orientation >> 1) & 1));
                p.index = 0;
                p.first = nullptr;
                p.second = r;
            }
        }
        pinfo.push_back(std::move(p));
    }

    for (PairInfo& p : pinfo) p.mateContig -= stepContig;
    PairInfoCmp pcmp(params.nameTieBreak, 0);
    parallelSort(pool, pinfo.begin(), pinfo.end(), pcmp);
    const size_t np = pinfo.size();
    for (size_t i = 0; i + 1 < np; ++i) pinfo[i].notLast = samePairKey(pinfo[i], pinfo[i + 1]) ? 1 : 0;

    std::vector<std::set<std::pair<uint32_t, int32_t>>> pairEnds(stats.size());
    std::vector<int32_t> optical(stats.size(), 0);
    size_t runStart = 0;
    for (size_t i = 0; i < np; ++i) {
        const PairInfo& p = pinfo[i];
        if (p.notLast) {
            if (p.first) dups.insert(p.first);
            if (p.second) dups.insert(p.second);
            continue;
        }
        const size_t n = i + 1 - runStart;
        if (opticalDist >= 1 && n >= 2) {
            const int32_t o = countOpticalDuplicates(&pinfo[runStart], n, countStart, stepStart, stepEnd, opticalDist);
            const size_t lib = (size_t)pinfo[runStart].library;
            optical[lib] += o;
            if (o > 0 && lib < opticalHist.size()) opticalHist[lib].add(o);
        }
        auto& ends = pairEnds[(size_t)p.library];
        if (p.first) ends.emplace((uint32_t)p.pos1, p.orientation & 1);
        if (p.second) ends.emplace((uint32_t)p.pos2, (p.orientation >> 1) & 1);
        runStart = i + 1;
    }
    for (size_t l = 0; l < stats.size(); ++l) stats[l][DS_OPTICAL_DUP] += optical[l];

    std::vector<SingleInfo> sinfo;
    sinfo.reserve(singles.size());
    const bool twoEndMode = params.coord_tol != 0 && !params.coord_end5_only;
    for (Read* r : singles) {
        SingleInfo s;
        s.library = libraryOf(r, rgLibrary);
        if (twoEndMode && !(r->flag & BAM_FPAIRED)) {
            int head = 0, tail = 0;
            r->getSoftClips(head, tail);
            s.pos1 = (int32_t)((int64_t)r->pos - head);
            s.pos2 = (int32_t)((int64_t)r->end + tail);
        } else {
            s.pos1 = fivePrimePos(r, clip);
            s.pos2 = 0;
        }
        s.orientation = (params.single_ended && !params.coord_end5_only) ? 0 : ((r->flag & BAM_FREVERSE) ? 1 : 0);
        s.group = -1;
        const bool mateMapped = r->getMateContigName() && !(r->flag & BAM_FMUNMAP);
        if (!mateMapped && pairEnds[(size_t)s.library].count({(uint32_t)s.pos1, (int32_t)s.orientation})) {
            dups.insert(r);
            continue;
        }
        s.index = ordinal(r);
        s.mateMapped = mateMapped ? 1 : 0;
        s.score = readDupScore(r);
        s.read = r;
        if (params.rna) add_read_ref_skips(r, s.refSkips);
        sinfo.push_back(std::move(s));
    }
    if (params.coord_tol > 0) {
        groupByTolerance(sinfo, params.nameTieBreak, 0, params.coord_tol, 0, pool);
    } else {
        SingleInfoCmp scmp(params.nameTieBreak, 0);
        parallelSort(pool, sinfo.begin(), sinfo.end(), scmp);
        for (size_t i = 0; i + 1 < sinfo.size(); ++i)
            if (!sinfo[i].mateMapped && sameSingleKey(sinfo[i], sinfo[i + 1])) sinfo[i].isDup = 1;
    }
    for (const SingleInfo& s : sinfo)
        if (s.isDup) dups.insert(s.read);

    for (Read* r : dups) {
        if (!inWindow(r, countStart, stepStart, stepEnd)) continue;
        LibraryDupStat& s = stats[(size_t)libraryOf(r, rgLibrary)];
        ++s[DS_DUPED];
        if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
            ++s[DS_DUPED_PAIRED];
        else
            ++s[DS_DUPED_UNPAIRED];
        if (chimeric(r)) ++s[DS_DUPED_CHIMERIC_PAIRED];
    }
}
