#include "algo/assembler/LocalAssembler.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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

// Every occurrence of a set of sequences in a text in one pass: a trie of
// the sequences with failure moves folded into a full transition table over
// the bytes the sequences use (any other byte restarts at the root).
class SequenceMatcher {
public:
    // Sequence i is reported as i; empty sequences are never reported.
    explicit SequenceMatcher(const std::vector<std::string_view>& seqs)
    {
        std::fill(std::begin(code_), std::end(code_), -1);
        for (std::string_view s : seqs)
            for (char c : s)
                if (code_[(uint8_t)c] < 0) code_[(uint8_t)c] = (int16_t)sigma_++;
        addNode();
        for (size_t i = 0; i < seqs.size(); ++i) {
            if (seqs[i].empty()) continue;
            int32_t u = 0;
            for (char c : seqs[i]) {
                const size_t at = (size_t)u * (size_t)sigma_ + (size_t)code_[(uint8_t)c];
                if (next_[at] < 0) {
                    const int32_t v = addNode();
                    next_[at] = v;
                }
                u = next_[at];
            }
            if (end_[(size_t)u] < 0) end_[(size_t)u] = (int32_t)i;
        }
        // Breadth first: a node's failure target is shallower, so its row is
        // complete when the node's own row is filled.
        std::vector<int32_t> fail(end_.size(), 0), queue{0};
        for (size_t qi = 0; qi < queue.size(); ++qi) {
            const int32_t u = queue[qi];
            for (int c = 0; c < sigma_; ++c) {
                int32_t& v = next_[(size_t)u * (size_t)sigma_ + (size_t)c];
                const int32_t viaFail = u == 0 ? 0 : next_[(size_t)fail[(size_t)u] * (size_t)sigma_ + (size_t)c];
                if (v < 0) {
                    v = viaFail;
                    continue;
                }
                fail[(size_t)v] = viaFail;
                link_[(size_t)v] = end_[(size_t)viaFail] >= 0 ? viaFail : link_[(size_t)viaFail];
                queue.push_back(v);
            }
        }
    }

    // f(i) for every occurrence of sequence i in text, by end position.
    template <class F>
    void scan(std::string_view text, F&& f) const
    {
        int32_t u = 0;
        for (char c : text) {
            const int16_t k = code_[(uint8_t)c];
            u = k < 0 ? 0 : next_[(size_t)u * (size_t)sigma_ + (size_t)k];
            for (int32_t v = end_[(size_t)u] >= 0 ? u : link_[(size_t)u]; v > 0; v = link_[(size_t)v])
                f(end_[(size_t)v]);
        }
    }

private:
    int32_t addNode()
    {
        next_.resize(next_.size() + (size_t)sigma_, -1);
        end_.push_back(-1);
        link_.push_back(-1);
        return (int32_t)end_.size() - 1;
    }

    int16_t code_[256];
    int sigma_ = 0;
    std::vector<int32_t> next_;  // node x byte code
    std::vector<int32_t> end_;   // sequence ending at the node, or -1
    std::vector<int32_t> link_;  // nearest shorter suffix node ending a sequence, or -1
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
    std::vector<std::string_view> hv((size_t)nHap);
    for (int h = 0; h < nHap; ++h) hv[(size_t)h] = std::string_view(haps[(size_t)h]);

    // Equal sequences behave as one with their counts summed. Per sequence
    // only the number of remaining haplotypes holding it and the sum of
    // their indices are kept: once the number is 1 the sum names the one
    // left. Nothing is stored per haplotype x sequence pair.
    std::unordered_map<std::string_view, int32_t> ids;
    std::vector<std::string_view> seqs;
    std::vector<int64_t> seqCount;
    int32_t emptyId = -1;
    for (const GRAPH::ReadSequence& r : list.records()) {
        const std::string_view q(r.bases + r.start, (size_t)std::max(0, r.stop - r.start));
        auto it = ids.emplace(q, (int32_t)seqs.size()).first;
        if (it->second == (int32_t)seqs.size()) {
            seqs.push_back(q);
            seqCount.push_back(0);
            if (q.empty()) emptyId = it->second;
        }
        seqCount[(size_t)it->second] += r.count;
    }
    const size_t nSeq = seqs.size();
    const SequenceMatcher matcher(seqs);
    std::vector<int32_t> stamp(nSeq, -1);
    int32_t scanNo = 0;
    // Calls f once for every sequence that haplotype h contains (an empty
    // one is in every haplotype).
    auto forContained = [&](int h, auto&& f) {
        const int32_t s = scanNo++;
        if (emptyId >= 0) f(emptyId);
        matcher.scan(hv[(size_t)h], [&](int32_t id) {
            if (stamp[(size_t)id] == s) return;
            stamp[(size_t)id] = s;
            f(id);
        });
    };

    std::vector<int64_t> oCover((size_t)nHap, 0), distinct((size_t)nHap, 0);
    std::vector<int32_t> readCovCnt(nSeq, 0);
    std::vector<int64_t> indexSum(nSeq, 0);
    for (int h = 0; h < nHap; ++h)
        forContained(h, [&](int32_t id) {
            oCover[(size_t)h] += seqCount[(size_t)id];
            ++readCovCnt[(size_t)id];
            indexSum[(size_t)id] += h;
        });
    for (size_t i = 0; i < nSeq; ++i)
        if (readCovCnt[i] == 1) distinct[(size_t)indexSum[i]] += seqCount[i];
    const std::vector<int64_t> oDistinct = distinct;

    // Worst first: smallest distinct, then smallest o_cover, then lowest index.
    std::set<std::tuple<int64_t, int64_t, int32_t>> remaining;
    for (int h = 0; h < nHap; ++h) remaining.emplace(distinct[(size_t)h], oCover[(size_t)h], h);
    std::vector<HapCoverInfo> orderedHapCoverInfo;
    orderedHapCoverInfo.reserve((size_t)nHap);
    for (int iter = 0; iter < nHap; ++iter) {
        const int worst_iH = remaining.empty() ? -1 : std::get<2>(*remaining.begin());
        ASM_ASSERT(worst_iH >= 0);
        remaining.erase(remaining.begin());
        orderedHapCoverInfo.push_back(HapCoverInfo{worst_iH, (int32_t)oCover[(size_t)worst_iH],
                                                   (int32_t)oDistinct[(size_t)worst_iH],
                                                   (int32_t)distinct[(size_t)worst_iH], 0});
        forContained(worst_iH, [&](int32_t id) {
            indexSum[(size_t)id] -= worst_iH;
            if (--readCovCnt[(size_t)id] != 1) return;
            const size_t h = (size_t)indexSum[(size_t)id];
            remaining.erase({distinct[h], oCover[h], (int32_t)h});
            distinct[h] += seqCount[(size_t)id];
            remaining.emplace(distinct[h], oCover[h], (int32_t)h);
        });
    }
    ASM_ASSERT((int)orderedHapCoverInfo.size() == nHap);
    for (size_t i = 0; i < nSeq; ++i) ASM_ASSERT(readCovCnt[i] < 2);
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
