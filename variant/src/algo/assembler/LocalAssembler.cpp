#include "algo/assembler/LocalAssembler.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "algo/assembler/AssemblerAssert.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KMerFactory.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/ReadGroup.h"

const Logger hcAssemblerLogger("HCAssembler");
const Logger featureGraphAssemblerLogger("FeatureGraphAssembler");

namespace {

const char* sampleOf(const Read& r) { return r.rg ? r.rg->sampleName : ""; }

void traceClip(FILE* debug, const char* bases, const uint8_t* quals, int n)
{
    fwrite(bases, 1, (size_t)n, debug);
    fputs(" Q:", debug);
    for (int i = 0; i < n; ++i) fputc((char)(quals[i] + 33), debug);
    fputc('\n', debug);
}

// Minimal-standard generator seeded with 1, so equal inputs select equally.
struct MinStd {
    uint32_t state = 1;
    uint32_t next()
    {
        state = (uint32_t)(((uint64_t)state * 48271u) % 2147483647u);
        return state;
    }
    // Uniform in [0, n) without modulo bias.
    uint32_t below(uint32_t n)
    {
        const uint32_t limit = 2147483646u % n;
        uint32_t v;
        do v = next() - 1;
        while (v < limit);
        return v % n;
    }
    template <class T>
    void shuffle(std::vector<T>& v)
    {
        for (size_t j = v.size(); j > 1; --j) std::swap(v[j - 1], v[below((uint32_t)j)]);
    }
};

}  // namespace

GRAPH::ReadSequenceList* AssemblerBase::getReadSequenceList(const std::vector<ReadClip>& clips,
                                                            const Haplotype& ref,
                                                            const std::vector<const Haplotype*>& given,
                                                            FILE* debug, int minLength)
{
    using GRAPH::defaultSampleName;
    auto* list = new GRAPH::ReadSequenceList(minLength, (uint8_t)(minBaseQuality & 0xff));
    const int A = anchorLength;
    if (A <= 0) {
        static TimerStats* timer = TimerStats::lookup("\"assemble_addRead\"");
        ScopedTimer t(timer);
        const int refLen = (int)ref.len;
        list->addSequence("ref", defaultSampleName, ref.bases, 0, refLen, 1, true, 0, refLen);
        for (const Haplotype* h : given)
            list->addSequence("activeAllele", defaultSampleName, h->bases, 0, (int)h->len, 1000, false, 0,
                              (int)h->len);
        if (debug) fputs("sorted read clips : \n", debug);
        std::vector<uint8_t> scratch;
        for (size_t i = 0; i < clips.size(); ++i) {
            const ReadClip& c = clips[i];
            const Read& read = *c.read;
            const int n = c.eoff - c.soff;
            if (n <= 0) continue;
            const uint8_t* quals = read.getQuals() + c.soff;
            if (c.mate) {
                scratch.resize((size_t)(n + c.headPad + c.tailPad));
                quals = c.getQuals(scratch.data()) + c.headPad;
            }
            const char* bases = read.getBases() + c.soff;
            if (debug) {
                fprintf(debug, "%s %d:%u:%s\n", sampleOf(read), (int)i, (unsigned)(c.sloc + 1), read.name);
                traceClip(debug, bases, quals, n);
            }
            const int alignedStart = c.sloc < c.start ? c.soff + (int)(c.start - c.sloc) : c.soff;
            const int alignedEnd = c.eloc > c.end ? c.eoff - (int)(c.eloc - c.end) : c.eoff;
            list->addReadSegments(read, bases, quals, n, alignedStart - c.soff, alignedEnd - c.soff);
        }
        return list;
    }

    size_t bufflen = (size_t)ref.len + 2 * (size_t)A;
    for (const Haplotype* h : given) bufflen += (size_t)h->len + 2 * (size_t)A;
    for (const ReadClip& c : clips) {
        int s, e;
        c.getPaddedRange(s, e);
        if (e > s) bufflen += (size_t)(e - s);
    }
    sequenceBuffer.assign(bufflen, 0);
    static TimerStats* timer = TimerStats::lookup("\"assemble_addRead\"");
    ScopedTimer t(timer);
    char* const buf = sequenceBuffer.data();
    size_t bp = 0;
    auto putAnchored = [&](const Haplotype& h) {
        const size_t at = bp;
        memset(buf + bp, 'Z', (size_t)A);
        bp += (size_t)A;
        memcpy(buf + bp, h.bases, h.len);
        bp += h.len;
        memset(buf + bp, 'Z', (size_t)A);
        bp += (size_t)A;
        return at;
    };
    {
        const size_t at = putAnchored(ref);
        const int n = (int)(bp - at);
        list->addSequence("ref", defaultSampleName, buf + at, 0, n, 1, true, 0, n);
        if (debug) fprintf(stderr, "Add ref : %.*s\n", n, buf + at);
    }
    for (const Haplotype* h : given) {
        const size_t at = putAnchored(*h);
        const int n = (int)(bp - at);
        list->addSequence("activeAllele", defaultSampleName, buf + at, 0, n, 1000, false, 0, n);
        if (debug) fprintf(stderr, "Add hap : %.*s\n", n, buf + at);
    }
    if (debug) fputs("sorted read clips : \n", debug);
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        int s, e;
        c.getPaddedRange(s, e);
        const int L = e - s;
        if (L <= 0) continue;
        const Read& read = *c.read;
        scratch.resize((size_t)L);
        const uint8_t* quals = c.getQuals(scratch.data());
        const char* bases = (const char*)c.getBases((uint8_t*)(buf + bp));
        const int alignedStart = c.sloc < c.start ? c.headPad + (int)(c.start - c.sloc) : 0;
        const int alignedEnd = c.eloc > c.end ? L - (int)(c.eloc - c.end) : L;
        list->addReadSegments(read, bases, quals, L, alignedStart, alignedEnd);
        bp += (size_t)L;
        if (debug) {
            fprintf(debug, "%s %d:%u:%s len %d sc(%d,%d) anchor(%d,%d)\n", sampleOf(read), (int)i,
                    (unsigned)(c.sloc + 1), read.name, L, alignedStart, alignedEnd, (int)c.headPad, (int)c.tailPad);
            traceClip(debug, bases, quals, L);
        }
    }
    ASM_ASSERT(bp == bufflen);
    return list;
}

void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out)
{
    out.clear();
    const int nHap = (int)haps.size();
    const int nRec = (int)list.size();
    std::vector<std::string_view> hv((size_t)nHap);
    for (int h = 0; h < nHap; ++h) hv[(size_t)h] = std::string_view(haps[(size_t)h]);

    // Containment is kept as sparse lists (records per haplotype and the
    // reverse), never a haplotype x record matrix. Candidates come from an
    // index of the haplotypes' seeds of the shortest record's length.
    int seed = 32;
    for (const GRAPH::ReadSequence& r : list.records()) seed = std::min(seed, r.stop - r.start);
    std::vector<std::vector<int32_t>> hapsOf((size_t)nRec), recsOf((size_t)nHap);
    if (seed > 0) {
        std::unordered_map<std::string_view, std::vector<std::pair<int32_t, int32_t>>> index;
        for (int h = 0; h < nHap; ++h) {
            const std::string_view s = hv[(size_t)h];
            for (size_t p = 0; p + (size_t)seed <= s.size(); ++p)
                index[s.substr(p, (size_t)seed)].emplace_back(h, (int32_t)p);
        }
        for (int r = 0; r < nRec; ++r) {
            const GRAPH::ReadSequence& rec = list[(size_t)r];
            const std::string_view q(rec.bases + rec.start, (size_t)(rec.stop - rec.start));
            // The rarest seed of the sequence gives the fewest candidates.
            const std::vector<std::pair<int32_t, int32_t>>* best = nullptr;
            size_t bestOff = 0;
            for (size_t o = 0; o + (size_t)seed <= q.size(); ++o) {
                auto it = index.find(q.substr(o, (size_t)seed));
                if (it == index.end()) {
                    best = nullptr;
                    bestOff = q.size();
                    break;
                }
                if (!best || it->second.size() < best->size()) {
                    best = &it->second;
                    bestOff = o;
                }
            }
            if (!best) continue;
            std::vector<int32_t>& hs = hapsOf[(size_t)r];
            for (const auto& [h, p] : *best) {
                if (!hs.empty() && hs.back() == h) continue;
                if ((size_t)p < bestOff) continue;
                const size_t b = (size_t)p - bestOff;
                const std::string_view s = hv[(size_t)h];
                if (b + q.size() <= s.size() && s.compare(b, q.size(), q) == 0) hs.push_back(h);
            }
        }
    } else {
        // An empty sequence is contained in every haplotype.
        for (int r = 0; r < nRec; ++r)
            for (int h = 0; h < nHap; ++h) hapsOf[(size_t)r].push_back(h);
    }

    std::vector<int64_t> oCover((size_t)nHap, 0), distinct((size_t)nHap, 0);
    std::vector<int32_t> readCovCnt((size_t)nRec, 0);
    for (int r = 0; r < nRec; ++r) {
        const int32_t count = list[(size_t)r].count;
        readCovCnt[(size_t)r] = (int32_t)hapsOf[(size_t)r].size();
        for (int32_t h : hapsOf[(size_t)r]) {
            oCover[(size_t)h] += count;
            recsOf[(size_t)h].push_back(r);
        }
        if (readCovCnt[(size_t)r] == 1) distinct[(size_t)hapsOf[(size_t)r][0]] += count;
    }
    const std::vector<int64_t> oDistinct = distinct;

    // Worst first: smallest distinct, then smallest o_cover, then lowest index.
    std::set<std::tuple<int64_t, int64_t, int32_t>> remaining;
    for (int h = 0; h < nHap; ++h) remaining.emplace(distinct[(size_t)h], oCover[(size_t)h], h);
    std::vector<bool> removed((size_t)nHap, false);
    std::vector<HapCoverInfo> orderedHapCoverInfo;
    orderedHapCoverInfo.reserve((size_t)nHap);
    for (int iter = 0; iter < nHap; ++iter) {
        int worst_iH = remaining.empty() ? -1 : std::get<2>(*remaining.begin());
        ASM_ASSERT(worst_iH >= 0);
        remaining.erase(remaining.begin());
        removed[(size_t)worst_iH] = true;
        orderedHapCoverInfo.push_back(HapCoverInfo{worst_iH, (int32_t)oCover[(size_t)worst_iH],
                                                   (int32_t)oDistinct[(size_t)worst_iH],
                                                   (int32_t)distinct[(size_t)worst_iH], 0});
        for (int32_t r : recsOf[(size_t)worst_iH]) {
            if (--readCovCnt[(size_t)r] != 1) continue;
            for (int32_t h : hapsOf[(size_t)r]) {
                if (removed[(size_t)h]) continue;
                remaining.erase({distinct[(size_t)h], oCover[(size_t)h], h});
                distinct[(size_t)h] += list[(size_t)r].count;
                remaining.emplace(distinct[(size_t)h], oCover[(size_t)h], h);
                break;
            }
        }
    }
    ASM_ASSERT((int)orderedHapCoverInfo.size() == nHap);
    for (int r = 0; r < nRec; ++r) ASM_ASSERT(readCovCnt[(size_t)r] < 2);
    std::reverse(orderedHapCoverInfo.begin(), orderedHapCoverInfo.end());
    int32_t sum = 0;
    for (HapCoverInfo& row : orderedHapCoverInfo) {
        sum += row.p_distinct;
        row.p_cover = sum;
    }
    out.swap(orderedHapCoverInfo);
}

void AssemblerBase::handleAnchor(const Haplotype&, std::vector<HaplotypeInfo>& paths) const
{
    for (HaplotypeInfo& hi : paths) {
        if (!hi.bases.empty() && hi.bases.front() == 'Z') {
            hi.bases.erase(0, hi.bases.find_first_not_of('Z') == std::string::npos ? hi.bases.size()
                                                                                   : hi.bases.find_first_not_of('Z'));
            hi.is_start = true;
        } else {
            ASM_ASSERT(!hi.is_start);
        }
        if (!hi.bases.empty() && hi.bases.back() == 'Z') {
            hi.bases.erase(hi.bases.find_last_not_of('Z') + 1);
            hi.is_end = true;
        } else {
            ASM_ASSERT(!hi.is_end);
        }
    }
}

void AssemblerBase::getKmerHashs(const char* seq, int len, int k, std::set<unsigned long>& out)
{
    if (k <= 0 || len < k) return;
    const uint64_t power = kmerHashPower(k);
    int64_t hash = kmerHash(seq, k);
    out.insert((unsigned long)hash);
    for (int i = 1; i + k <= len; ++i) {
        hash = kmerHashRoll(hash, power, seq[i - 1], seq[i + k - 1]);
        ASM_ASSERT(kmerHash(seq + i, k) == hash);
        out.insert((unsigned long)hash);
    }
}

void AssemblerBase::downSample2(const std::vector<ReadClip>& reads, std::vector<bool>& keep,
                                const GenomeLoc& region, int targetDepth, bool keepMates)
{
    const size_t n = reads.size();
    keep.assign(n, false);
    if ((int64_t)n <= targetDepth) {
        keep.assign(n, true);
        return;
    }
    const int64_t rs = region.start, re = region.stop;
    const size_t span = re > rs ? (size_t)(re - rs) : 0;
    std::vector<std::vector<int32_t>> at(span);
    std::vector<int32_t> depth(span, 0), cap(span, 0), kept(span, 0);
    auto clampRange = [&](const ReadClip& c, size_t& b, size_t& e) {
        b = (size_t)std::max<int64_t>(0, (int64_t)c.sloc - rs);
        e = (size_t)std::max<int64_t>(0, std::min<int64_t>(re, (int64_t)c.eloc) - rs);
    };
    for (size_t i = 0; i < n; ++i) {
        size_t b, e;
        clampRange(reads[i], b, e);
        for (size_t p = b; p < e; ++p) {
            ++depth[p];
            at[p].push_back((int32_t)i);
        }
    }
    bool over = false;
    for (size_t p = 0; p < span; ++p) {
        cap[p] = std::min(targetDepth, depth[p]);
        over = over || depth[p] > targetDepth;
    }
    if (!over) {
        keep.assign(n, true);
        return;
    }
    std::vector<int32_t> mateOf(n, -1);
    if (keepMates) {
        std::unordered_map<std::string_view, int32_t> waiting;
        for (size_t i = 0; i < n; ++i) {
            auto [it, fresh] = waiting.emplace(std::string_view(reads[i].read->name), (int32_t)i);
            if (fresh) continue;
            mateOf[i] = it->second;
            mateOf[(size_t)it->second] = (int32_t)i;
            waiting.erase(it);
        }
    }
    MinStd rng;
    std::vector<std::pair<int32_t, int32_t>> order(span);
    for (size_t p = 0; p < span; ++p) order[p] = {(int32_t)p, depth[p]};
    rng.shuffle(order);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    auto keepRead = [&](size_t i) {
        keep[i] = true;
        size_t b, e;
        clampRange(reads[i], b, e);
        for (size_t p = b; p < e; ++p) ++kept[p];
    };
    for (const auto& [p, d] : order) {
        if (d <= 0 || kept[(size_t)p] >= cap[(size_t)p]) continue;
        std::vector<int32_t>& idx = at[(size_t)p];
        rng.shuffle(idx);
        for (size_t j = 0; j < idx.size() && kept[(size_t)p] < cap[(size_t)p]; ++j) {
            const size_t i = (size_t)idx[j];
            if (keep[i]) continue;
            keepRead(i);
            if (keepMates && mateOf[i] >= 0) {
                ASM_ASSERT(!keep[(size_t)mateOf[i]]);
                keepRead((size_t)mateOf[i]);
            }
        }
    }
    ASM_ASSERT(keep.size() == reads.size());
}

void AssemblerBase::downSample(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                               const GenomeLoc& region, int targetDepth, bool keepMates)
{
    std::vector<bool> keep;
    downSample2(reads, keep, region, targetDepth, keepMates);
    for (size_t i = 0; i < reads.size(); ++i)
        if (keep[i]) out.push_back(reads[i]);
}

void AssemblerBase::downSampleByStart(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                                      const GenomeLoc& region, int factor, int* medianCoverage,
                                      std::pair<int, int> window, bool keepMates)
{
    out.clear();
    const size_t n = reads.size();
    if (n == 0) return;
    const size_t target = n / (size_t)std::max(1, factor);
    if (target >= n) {
        out = reads;
        return;
    }
    int64_t S = reads[0].start;
    for (const ReadClip& c : reads) S = std::min<int64_t>(S, c.start);
    const int64_t B = std::max<int64_t>(1, (int64_t)region.stop - S);
    std::vector<std::vector<int32_t>> bins((size_t)B);
    for (size_t i = 0; i < n; ++i)
        bins[(size_t)std::min<int64_t>((int64_t)reads[i].start - S, B - 1)].push_back((int32_t)i);

    std::vector<size_t> sizes((size_t)B);
    for (int64_t b = 0; b < B; ++b) sizes[(size_t)b] = bins[(size_t)b].size();
    std::sort(sizes.begin(), sizes.end());
    size_t quota = target / (size_t)B;
    if (sizes[0] < quota && B > 1) {
        // Bins below their share give the rest to the others.
        size_t rest = target - sizes[0];
        size_t m = (size_t)B - 1, next = 1;
        quota = rest / m;
        while (next < sizes.size() && sizes[next] < quota) {
            rest -= sizes[next++];
            if (--m == 0) break;
            quota = rest / m;
        }
    }
    // With more start bins than wanted reads the share rounds to zero, which
    // would drop the whole region; every bin keeps at least one read instead.
    if (quota == 0 && target > 0) quota = 1;
    MinStd rng;
    for (std::vector<int32_t>& bin : bins) {
        if (bin.size() > quota) {
            rng.shuffle(bin);
            for (size_t j = 0; j < quota; ++j) out.push_back(reads[(size_t)bin[j]]);
        } else {
            for (int32_t i : bin) out.push_back(reads[(size_t)i]);
        }
    }
    if (keepMates) {
        std::set<std::string_view> names;
        for (const ReadClip& c : out) names.insert(c.read->name);
        out.clear();
        for (const ReadClip& c : reads)
            if (names.count(c.read->name)) out.push_back(c);
    }
    const int ws = window.first, we = window.second;
    std::vector<int32_t> cov((size_t)std::max(0, we - ws), 0);
    for (const ReadClip& c : out) {
        const int64_t b = std::max<int64_t>(ws, c.start), e = std::min<int64_t>(we, c.end);
        for (int64_t p = b; p < e; ++p) ++cov[(size_t)(p - ws)];
    }
    if (cov.empty()) return;
    std::sort(cov.begin(), cov.end());
    *medianCoverage = cov[cov.size() / 2];
}
