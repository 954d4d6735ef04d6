/*
 * Does two jobs on a step's reads: it writes score-info lines for reads whose mates lie far away,
 * and it gathers training data for the UMI error model. For the first, all reads are keyed and
 * sorted so that neighbours show which lines are worth writing. For the second, collectUmiStepData
 * tallies the loci, joins mates by name, sorts pairs and singles, clusters them and hands the
 * clusters to the context; its result is kept apart until addUmiStepData folds it into the shared
 * context.
 */
#include "algo/dedup/ScoreInfoCollector.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "algo/dedup/ParallelSort.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/TimerStats.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadGroup.h"
#include "readdata/ReadNameSlots.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/VcfLineRecordHelper.h"

namespace {

// Applied to neighbours in the sorted entries, so it finds equal keys only where dupInfoLess has
// put them side by side.
bool sameReduceKey(const DupInfo& a, const DupInfo& b) {
    return a.pos5 == b.pos5 && a.mateContig == b.mateContig && a.orientation == b.orientation;
}

// Flags, pairing, a far mate and a position in the range.
bool qualifies(const Read* r, Locus start, Locus end, uint32_t excludeMask, int32_t thr) {
    if ((r->extendedFlag() & excludeMask) || !(r->flag & BAM_FPAIRED)) return false;
    if (r->pos < start || r->pos >= end) return false;
    // A contig index below 0 does not count as another contig; the distance alone then decides.
    // With a threshold of 1000, positions 5000 and 6000 qualify, 5000 and 5999 don't.
    const bool otherContig = r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid;
    return otherContig || std::llabs((long long)r->pos - (long long)r->mpos) >= thr;
}

void appendInt(std::string& s, int64_t v) {
    char b[24];
    // An int64 takes at most 20 characters, so the buffer holds it with its NUL.
    int n = snprintf(b, sizeof b, "%lld", (long long)v);
    s.append(b, (size_t)n);
}

// The order of PairInfoCmp() for pairs without tag, score, reference skips
// or input index (what training makes), through keys taken once per pair:
// the comparator's tie-breaks read each pair's first read and name, cold in
// the cache, on every comparison, and a step's pairs tie in families.
struct PairKey {
    uint64_t where;     // library, 5' position
    uint64_t how;       // orientation word, mate contig
    uint64_t second;    // far 5' position, then the first read's position descending
    uint64_t name;      // the name's first 8 bytes (big-endian), descending
    uint32_t at;        // the pair's index in the unsorted list
    bool shortName;     // the whole name (its NUL) lies in those 8 bytes
};

// Flipping the sign bit makes unsigned comparison follow signed order: -1 becomes 0x7fffffff and 0
// becomes 0x80000000.
inline uint32_t keyOfSigned(int32_t v) { return (uint32_t)v ^ 0x80000000u; }

PairKey pairKey(const PairInfo& p, uint32_t at) {
    PairKey k;
    k.where = (uint64_t)keyOfSigned(p.library) << 32 | keyOfSigned(p.pos1);
    k.how = (uint64_t)p.orientationWord() << 32 | keyOfSigned(p.mateContig);
    // Without a first read the position comes from the second read's mate field, and with neither
    // it is 0.
    const uint32_t firstPos = p.first ? (uint32_t)p.first->pos : (p.second ? (uint32_t)p.second->mpos : 0);
    // The complement turns the order round: position 200 gives 0xffffff37 and sorts before
    // position 100 with 0xffffff9b.
    k.second = (uint64_t)keyOfSigned(p.pos2) << 32 | (uint32_t)~firstPos;
    const unsigned char* n = (const unsigned char*)dedup_detail::recordName(p);
    uint64_t prefix = 0;
    int i = 0;
    // Bytes are taken as unsigned, as strcmp compares them, and a short name is padded with zeros,
    // so "ab" stays below "abc" until the complement reverses both.
    for (; i < 8 && n[i]; ++i) prefix |= (uint64_t)n[i] << (56 - 8 * i);
    k.name = ~prefix;
    // A name of exactly 8 bytes is not short: its NUL lies outside the prefix, and a tie must
    // still go to strcmp.
    k.shortName = i < 8;
    k.at = at;
    return k;
}

// The keys have no room for these fields, so a single pair that uses one sends the whole list to
// the full comparator.
bool plainPairs(const std::vector<PairInfo>& pairs) {
    for (const PairInfo& p : pairs)
        if (p.umiTag || p.score != 0 || !p.refSkips.empty() || p.index != 0) return false;
    return true;
}

} // namespace

void sortStepPairs(thread_coop* pool, std::vector<PairInfo>& pairs) {
    // PairKey holds the index in 32 bits, hence the upper limit on the size.
    if (pairs.size() < 2 || pairs.size() > UINT32_MAX || !plainPairs(pairs)) {
        parallelSort(pool, pairs.begin(), pairs.end(), PairInfoCmp());
        return;
    }
    std::vector<PairKey> keys;
    keys.reserve(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) keys.push_back(pairKey(pairs[i], (uint32_t)i));
    // The comparator reads names through the pairs, so these must stay where they are until the
    // keys are sorted.
    const std::vector<PairInfo>& list = pairs;
    parallelSort(pool, keys.begin(), keys.end(), [&list](const PairKey& a, const PairKey& b) {
        if (a.where != b.where) return a.where < b.where;
        if (a.how != b.how) return a.how < b.how;
        if (a.second != b.second) return a.second < b.second;
        if (a.name != b.name) return a.name < b.name;
        // Equal prefixes hold their zero byte in the same place, so if one name is short the other
        // is too and they are equal.
        if (a.shortName) return false;  // the same name
        return strcmp(dedup_detail::recordName(list[a.at]), dedup_detail::recordName(list[b.at])) > 0;
    });
    std::vector<PairInfo> sorted;
    sorted.reserve(pairs.size());
    // Each index occurs once in keys, so no pair is moved from twice.
    for (const PairKey& k : keys) sorted.push_back(std::move(pairs[k.at]));
    pairs.swap(sorted);
}

void collectScoreInfo(const ReadFileHeader& header, thread_coop* pool, Locus start, Locus end,
                      const std::list<Read*>& reads, uint32_t excludeMask, const std::vector<int32_t>&,
                      const DedupParams& params, const std::function<VcfLineRecordHelper&()>& out, int fixmate,
                      ScoreInfoScratch& scratch) {
    // Far mates are rare: most ranges have no candidate and need no keys.
    bool any = false;
    for (const Read* r : reads)
        if (qualifies(r, start, end, excludeMask, params.pair_start_dist_thr)) {
            any = true;
            break;
        }
    if (!any) return;
    // All reads get an entry, not just the qualifying ones, since the reduction below also looks
    // at neighbours that will not be written themselves.
    auto& entries = scratch.entries;
    entries.clear();
    entries.reserve(reads.size());
    // Mates of one run of reads mostly share a contig: look a name up once.
    const char* lastName = nullptr;
    int32_t lastIndex = -1;
    int32_t serial = 0;
    for (Read* r : reads) {
        DupInfo d;
        d.pos5 = fivePrimePos(r, 1);
        const char* mname = r->getMateContigName();
        if (!mname) {
            d.mateContig = -1;
        } else if (lastName && (mname == lastName || strcmp(mname, lastName) == 0)) {
            d.mateContig = lastIndex;
        } else {
            d.mateContig = header.getContigIndex(mname);
            lastName = mname;
            lastIndex = d.mateContig;
        }
        // Bit 0 is the read's strand and bit 1 its mate's: a forward read with a reverse mate
        // gives 2.
        d.orientation = ((r->flag & BAM_FREVERSE) ? 1 : 0) + ((r->flag & BAM_FMREVERSE) ? 2 : 0);
        // Numbered from 1 before the sort, so the written serial is the read's place in the input
        // list.
        d.index = ++serial;
        entries.emplace_back(r, d);
    }
    parallelSort(pool, entries.begin(), entries.end(), dupInfoLess);

    // Reduction drops records that have no equal neighbour; a nonzero fixmate keeps those too.
    const bool reduce = fixmate == 0 && params.score_info_reduce != 0;
    VcfLineRecordHelper* sink = nullptr;
    const size_t n = entries.size();
    for (size_t i = 0; i < n; ++i) {
        const Read* r = entries[i].first;
        const DupInfo& d = entries[i].second;
        if (!qualifies(r, start, end, excludeMask, params.pair_start_dist_thr)) continue;
        const char* mname = r->getMateContigName();
        if (!mname || d.mateContig < 0) continue;
        if (reduce) {
            // For sorted keys A, A, B both A records pass and B is dropped. One neighbour on
            // either side is enough, so the first and last of a run pass as well.
            const bool before = i > 0 && sameReduceKey(entries[i - 1].second, d);
            const bool after = i + 1 < n && sameReduceKey(entries[i + 1].second, d);
            if (!before && !after) continue;
        }
        std::string& line = scratch.line;
        // The line is filed under the mate's contig and position, not the read's own, because the
        // mate will look it up by where it lies itself.
        line.assign(mname);
        line += '\t';
        // Line positions count from 1: an mpos of 999 is written as 1000.
        const uint32_t matePos = (uint32_t)r->mpos + 1;
        appendInt(line, matePos);
        line += "\t*\t*\t*\t*\t*\t";
        appendInt(line, d.pos5);
        line += ';';
        appendInt(line, readDupScore(r));
        line += ';';
        // Written as a signed 32-bit number because readInt refuses larger values; a flag with its
        // top bit set comes out negative and still parses.
        appendInt(line, (int32_t)r->extendedFlag());
        line += ';';
        appendInt(line, d.index);
        line += ';';
        r->getCigarString(scratch.cigar);
        line += scratch.cigar;
        line += ';';
        // The name goes last because parseOne takes everything after the CIGAR's ';' as the name.
        line += r->name ? r->name : "";
        line += '\n';
        // The sink is asked for at the first line, so a range that writes nothing never calls
        // out().
        if (!sink) sink = &out();
        sink->add(d.mateContig, (int)matePos, line.data(), (int)line.size());
    }
}

void collectUmiModelData(thread_coop* pool, Locus start, Locus end, const std::list<Read*>& reads,
                         uint32_t excludeMask, const std::vector<int32_t>& rgLibrary, const DedupParams& params,
                         UmiContext& umi) {
    UmiStepData data = collectUmiStepData(pool, start, end, reads, excludeMask, rgLibrary, params, umi);
    addUmiStepData(umi, data);
}

// A negative minQual leaves the model's value alone, while 0 is stored. The table is released
// after it is absorbed, so a second call with the same data can't count it twice.
void addUmiStepData(UmiContext& umi, UmiStepData& data) {
    if (data.minQual >= 0) umi.simplex.model.err_model_train_min_base_qual = data.minQual;
    if (data.table) umi.alleleCounts->absorb(*data.table);
    data.table.reset();
}

UmiStepData collectUmiStepData(thread_coop* pool, Locus start, Locus end, const std::list<Read*>& reads,
                               uint32_t excludeMask, const std::vector<int32_t>& rgLibrary,
                               const DedupParams& params, const UmiContext& umi,
                               const std::function<void()>& tagsChecked) {
    // The work below addresses reads by index, which a list can't do.
    const std::vector<Read*> list(reads.begin(), reads.end());
    return collectUmiStepData(pool, start, end, list, excludeMask, rgLibrary, params, umi, tagsChecked);
}

UmiStepData collectUmiStepData(thread_coop* pool, Locus start, Locus end, const std::vector<Read*>& reads,
                               uint32_t excludeMask, const std::vector<int32_t>& rgLibrary,
                               const DedupParams& params, const UmiContext& umi,
                               const std::function<void()>& tagsChecked, const UMI_MODEL::StepFrames* frames) {
    static TimerStats* pairTimer = TimerStats::lookup("find_pairEnds");
    static TimerStats* collectTimer = TimerStats::lookup("umi_model_collect_data");
    UmiStepData result;
    // Every early return gives a result without a table, which addUmiStepData accepts.
    if (reads.empty() || !umi.alleleCounts) return result;
    std::vector<Read*> model;
    model.reserve(reads.size());
    for (Read* r : reads)
        if (!(r->extendedFlag() & excludeMask) && !has_ref_skip(r)) model.push_back(r);
    if (model.empty()) return result;
    // The tally takes all of model, before the insert size limit below narrows the reads to be
    // paired. The same object later receives the cluster data.
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> step = umi.collectLocusDepth(start, end, model, pool, result.minQual);
    if (!step) return result;
    BarcodeECCModelBase* barcode = umi.barcodeModel();
    // addPair asks dual() again, so this check has to come before any pairing. The list copy is
    // there because checkTagValue takes a list.
    if (barcode && barcode->dual() < 0) {
        const std::list<Read*> shown(model.begin(), model.end());
        barcode->checkTagValue(shown, "LocusCollector");
    }
    // Reached only once the tally exists and the tags are checked; the early returns above leave
    // without calling it.
    if (tagsChecked) tagsChecked();
    const bool insertBound = umi.umi_model_min_base_qual > 0;
    std::vector<Read*> alone;
    alone.reserve(model.size());
    // With the bound on, a template length of 599 stays and 600 goes, whatever its sign.
    for (Read* r : model)
        if (!insertBound || std::llabs((long long)r->isize) <= 599) alone.push_back(r);
    auto libraryOf = [&](const Read* r) -> int32_t {
        // A read without a read group, or with an index outside rgLibrary, counts as library 0.
        if (!r->rg || r->rg->index < 0 || (size_t)r->rg->index >= rgLibrary.size()) return 0;
        return rgLibrary[(size_t)r->rg->index];
    };
    // a is the earlier read of the two in the step's list.
    auto addPair = [&](Read* a, Read* b, std::vector<PairInfo>& out) {
        // Each end's 5' position once: it walks the CIGAR for clips.
        const int32_t posA = fivePrimePos(a, params.clip), posB = fivePrimePos(b, params.clip);
        // The end with the lower 5' position comes first; on a tie the earlier read does. An
        // unmapped a always goes second, even when b is unmapped too.
        const bool aFirst = !(a->flag & BAM_FUNMAP) && posA <= posB;
        Read* f = aFirst ? a : b;
        Read* s = aFirst ? b : a;
        PairInfo p;
        p.library = libraryOf(a);
        p.pos1 = aFirst ? posA : posB;
        p.pos2 = aFirst ? posB : posA;
        p.orientation = (uint8_t)(((f->flag & BAM_FREVERSE) ? 1 : 0) + ((s->flag & BAM_FREVERSE) ? 2 : 0));
        p.mappedBits = (uint8_t)(((f->flag & BAM_FUNMAP) ? 0 : 1) + ((s->flag & BAM_FUNMAP) ? 0 : 2));
        p.strandBits = (uint8_t)((f->flag & BAM_FREAD1) ? 0x40 : 0);
        p.first = f;
        p.second = s;
        // Runs after both ends are set in p, because it gets nothing but the pair.
        if (barcode && barcode->dual() > 0) umi.setDuplexStrand(p);
        // Orientation 2 means the first end is forward and the second reverse; other pairs take no
        // part in training.
        if (p.orientation != 2) return;
        // Only sites of [start, end) are tallied: a pair outside adds nothing.
        if (std::max(f->end, s->end) <= start || std::min(f->pos, s->pos) >= end) return;
        // Widened before subtracting, so distant positions can't overflow. Ends at 100 and 699
        // pass, 100 and 700 don't.
        if ((params.rna || insertBound) && std::llabs((long long)p.pos2 - p.pos1) > 599) return;
        out.push_back(p);
    };
    std::vector<PairInfo> pairs;
    std::vector<SingleInfo> singles;
    if (!params.single_ended) {
        ScopedWallTimer t(pairTimer);
        // Mates by name in list order, as extractMatePairs pairs them; the
        // sort below orders the pairs whole, so they may come in any order.
        auto takesPart = [](const Read* r) { return (r->flag & BAM_FPAIRED) && !(r->extendedFlag() & 0x900); };
        // The names' hashes, when the partition pass below has taken them.
        std::vector<uint64_t> nameHash;
        // The first read of a name waits in seen; the second takes it out and forms the pair, so a
        // third one of that name starts waiting anew. Reads still waiting at the end give no pair.
        // The members must be in list order, since addPair treats prev as the earlier read.
        auto matePass = [&](const std::vector<uint32_t>& members, std::vector<PairInfo>& out) {
            thread_local ReadNameSlots<Read*> seen;
            seen.reset(members.size());
            for (uint32_t i : members) {
                Read* r = alone[i];
                bool inserted = false;
                const size_t slot = nameHash.empty() ? seen.insert(r->name, r, inserted)
                                                     : seen.insert(r->name, nameHash[i], r, inserted);
                if (inserted) continue;
                Read* prev = seen.value(slot);
                seen.erase(slot);
                addPair(prev, r, out);
            }
        };
        const size_t n = alone.size();
        // The cap of 64 also keeps part numbers clear of 0xFF, which marks reads that take no
        // part.
        const size_t parts = pool && n >= 8192 ? std::min<size_t>((size_t)pool->threadCount(), 64) : 1;
        // Not thread_local: while this call waits for its parts its thread
        // helps the pool, and may run another step's training in the middle.
        std::vector<std::vector<uint32_t>> members(parts);
        // Each part has its own output list, so the tasks need no lock.
        std::vector<std::vector<PairInfo>> found(parts);
        // Both mates share a name, so a part by name hash holds both. The
        // reads' names are cold in the cache: hashed on the pool, once (the
        // part's pass runs on another thread, where each name read again
        // would miss).
        std::vector<uint8_t> partOf(n);
        if (parts > 1) nameHash.resize(n);
        auto hashParts = [&](size_t a, size_t b) {
            for (size_t i = a; i < b; ++i) {
                const Read* r = alone[i];
                if (!takesPart(r)) {
                    partOf[i] = 0xFF;
                    continue;
                }
                uint64_t h = 1469598103934665603ull;
                for (const unsigned char* c = (const unsigned char*)r->name; *c; ++c) h = (h ^ *c) * 1099511628211ull;
                // The slots' index takes the low bits, which in this hash see
                // only the names' low bits: the high half folded in.
                nameHash[i] = h ^ (h >> 32);
                // Depends on the name alone, so mates agree on it: a high half of 13 with 8 parts
                // gives part 5.
                partOf[i] = (uint8_t)((h >> 32) % parts);
            }
        };
        if (parts == 1) {
            for (uint32_t i = 0; i < (uint32_t)n; ++i)
                if (takesPart(alone[i])) members[0].push_back(i);
            matePass(members[0], pairs);
        } else {
            std::vector<std::future<void>> tasks;
            // Rounded up so that no read is left over: 10001 reads in 8 parts make seven chunks of
            // 1251 and one of 1244.
            const size_t chunk = (n + parts - 1) / parts;
            for (size_t a = 0; a < n; a += chunk)
                tasks.push_back(thread_coop::submit(pool, [&, a]() { hashParts(a, std::min(n, a + chunk)); }));
            // All part numbers must be known before the members are dealt out, and the tasks refer
            // to locals of this call, so it can't leave earlier.
            parallel_sort::waitAll(pool, tasks);
            // Done serially in index order, which gives every part its reads in list order, as
            // matePass needs.
            for (uint32_t i = 0; i < (uint32_t)n; ++i)
                if (partOf[i] != 0xFF) members[partOf[i]].push_back(i);
            tasks.clear();
            for (size_t k = 0; k < parts; ++k)
                tasks.push_back(thread_coop::submit(pool, [&, k]() { matePass(members[k], found[k]); }));
            parallel_sort::waitAll(pool, tasks);
            size_t total = 0;
            for (size_t k = 0; k < parts; ++k) total += found[k].size();
            pairs.reserve(total);
            for (size_t k = 0; k < parts; ++k) pairs.insert(pairs.end(), found[k].begin(), found[k].end());
        }
    }
    const bool twoEnd = params.coord_tol != 0 && !params.coord_end5_only;
    for (Read* r : alone) {
        // Paired reads are left out even if no mate was found. The range is half-open: a read
        // ending at start or beginning at end does not overlap it.
        if ((r->flag & BAM_FPAIRED) || r->end <= start || r->pos >= end) continue;
        SingleInfo s;
        s.library = libraryOf(r);
        if (twoEnd) {
            int head = 0, tail = 0;
            r->getSoftClips(head, tail);
            // Soft clips are added back at both ends: a read over 100 to 150 with 5 clipped bases
            // before and 3 after gets 95 and 153.
            s.pos1 = (int32_t)((int64_t)r->pos - head);
            s.pos2 = (int32_t)((int64_t)r->end + tail);
        } else {
            s.pos1 = fivePrimePos(r, params.clip);
        }
        s.orientation = (params.single_ended && !params.coord_end5_only) ? 0 : ((r->flag & BAM_FREVERSE) ? 1 : 0);
        s.score = readDupScore(r);
        s.mappedBits = (r->flag & BAM_FUNMAP) ? 0 : 1;
        s.strandBits = (uint8_t)(r->flag & BAM_FREAD1);
        s.read = r;
        // Stricter than the overlap test above: a read that reaches into the range but has its
        // pos1 before start is dropped here, unless rna or the insert bound is on.
        if (!params.rna && !insertBound && (s.pos1 < (int32_t)start || s.pos1 >= (int32_t)end)) continue;
        singles.push_back(s);
    }
    // Until here the order of pairs depends on how many parts the pool allowed; sorting makes it
    // independent of that, apart from pairs that compare equal.
    sortStepPairs(pool, pairs);
    parallelSort(pool, singles.begin(), singles.end(), SingleInfoCmp());
    {
        ScopedWallTimer t(collectTimer);
        PairedReadClusterArray pc;
        SingleReadClusterArray sc;
        buildReadClusters(pairs, singles, pc, sc);
        umi.collectModelData(pc, sc, start, end, *step, pool, result.minQual, frames);
    }
    // Handed over only after the clusters have been added to it. The counts reach the context's
    // alleleCounts when the caller passes the result to addUmiStepData.
    result.table = std::move(step);
    return result;
}
