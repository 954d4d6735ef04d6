// Cluster consensus of the UMI context: the step's duplicate clusters are
// cut into batches, split by UMI, and every UMI group yields its records.
// With the error models loaded those are the group's consensus records,
// named after the group, and every source read flagged 0x400; without them
// (or when the consensus gives no record) the group's best read (pair)
// survives unchanged. Records carry MI, the group-size and UMI tags; 0x400
// copies are left out under rmdup. Only records positioned in the step's
// emission window come out, so each read is written by exactly one step.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <unordered_map>

#include "algo/dedup/ParallelSort.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiReadUtil.h"
#include "algo/umi/UmiSkipConsensus.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiGroupRealign.h"
#include "algo/umi/UmiSwitches.h"
#include "base/SpareLease.h"
#include "base/TimerStats.h"
#include "base/thread_coop.h"
#include "readdata/BAMRead.h"
#include "readdata/bam1.h"

namespace {

// Gives comparators, group names and debug text a valid C string: a null read or a read without a
// name becomes "", which strcmp places before every named read.
const char* nameOf(const Read* r) { return r && r->name ? r->name : ""; }

struct ScoredRead {
    int32_t score;
    BAMRead* read;
};
// Read -> score of one cluster's elements, looked up while its groups are
// ordered; a read listed twice keeps its last score. Kept across clusters,
// so a warm batch allocates nothing for it.
class ScoreTable {
public:
    void clear() { v_.clear(); }
    bool empty() const { return v_.empty(); }
    // The running index kept with each entry is what makes the last score of a repeated read win,
    // because seal sorts on it after the pointer. Entries must all be added before seal, and seal
    // must run before the first find, since find does a binary search.
    void add(const Read* r, int32_t score) { v_.push_back({r, (int32_t)v_.size(), score}); }
    void seal() { std::sort(v_.begin(), v_.end(), Less()); }
    int32_t find(const Read* r) const {
        // The probe carries the highest possible order, so upper_bound lands just past every entry
        // of r and the entry before it is the last one added. With (r, 0, 30) and (r, 5, 40) the
        // probe (r, INT32_MAX) stops after the second and 40 is returned. A read that was never
        // added scores 0.
        auto it = std::upper_bound(v_.begin(), v_.end(), Entry{r, INT32_MAX, 0}, Less());
        if (it == v_.begin() || (it - 1)->read != r) return 0;
        return (it - 1)->score;
    }

private:
    struct Entry {
        const Read* read;
        int32_t order;
        int32_t score;
    };
    struct Less {
        bool operator()(const Entry& a, const Entry& b) const {
            // std::less orders pointers into unrelated allocations consistently, which the
            // built-in < does not promise. The order field breaks ties between entries of one
            // read, so the unstable std::sort still leaves them in insertion order.
            if (a.read != b.read) return std::less<const Read*>()(a.read, b.read);
            return a.order < b.order;
        }
    };
    std::vector<Entry> v_;
};

struct ScoredPair {
    int32_t score;
    BAMRead* first;
    BAMRead* second;
};

// Higher score first, then read name order.
struct ScoredReadLess {
    bool operator()(const ScoredRead& a, const ScoredRead& b) const {
        // The name tie-break makes the survivor of equally scored reads depend on the data and not
        // on the order in which the grouping delivered them.
        if (a.score != b.score) return a.score > b.score;
        return strcmp(nameOf(a.read), nameOf(b.read)) < 0;
    }
};
struct ScoredPairLess {
    bool operator()(const ScoredPair& a, const ScoredPair& b) const {
        if (a.score != b.score) return a.score > b.score;
        return strcmp(nameOf(a.first), nameOf(b.first)) < 0;
    }
};
struct ReadNameLess {
    bool operator()(const BAMRead* a, const BAMRead* b) const { return strcmp(nameOf(a), nameOf(b)) < 0; }
};
struct PairNameLess {
    bool operator()(const ReadPair& a, const ReadPair& b) const { return strcmp(nameOf(a.first), nameOf(b.first)) < 0; }
};

void setZ(bam1_t* b, const char* tag, const std::string& v) {
    // The length includes the terminating NUL, which is stored as part of a Z value.
    bam1_aux_update(b, tag, 'Z', (int)v.size() + 1, v.c_str());
}

// The window is half-open: a read exactly at stepEnd is left to the step that starts there, so
// adjoining windows never both write it.
bool inEmission(const Read* r, Locus emitStart, Locus stepEnd) { return r->pos >= emitStart && r->pos < stepEnd; }

void dropTag(bam1_t* b, const char* tag) {
    if (uint8_t* p = bam1_aux_get(b, tag)) bam1_aux_del(b, p);
}

// prefix + key + "-" + the first read's name; the key alone under
// skip_group_index.
void groupName(const char* prefix, const std::string& key, const Read* first, std::string& out) {
    out.assign(prefix);
    out += key;
    if (UmiSwitches::get().skipGroupIndex) return;
    out += '-';
    out += nameOf(first);
}

void addCounts(ConsensusStat& s, const ConsensusCounts& c) {
    s.nobs += c.nobs;
    s.nsub += c.nsub;
    s.nins += c.nins;
    s.ndel += c.ndel;
}

// One record stands for both mates: no mate, no pair bits. The mate
// position is -1 (SAM 0): a record without a mate placed at 1 is invalid.
void unpairRecord(bam1_t* b) {
    // The mask clears paired 0x1, proper pair 0x2, mate unmapped 0x8, mate reverse 0x20, read 1
    // 0x40, read 2 0x80 and duplicate 0x400. The record's own unmapped 0x4 and reverse 0x10 bits
    // stay. Flag 99 becomes 0 and flag 147 becomes 16.
    b->core.flag &= ~0x04eb;
    b->core.mtid = -1;
    b->core.mpos = -1;
    b->core.isize = 0;
    // MC holds the CIGAR of the mate, which this record no longer has.
    dropTag(b, "MC");
}

// Two records of a pair take their read-1/read-2 bits from the group's
// first pair and become each other's mates.
void pairRecords(bam1_t** recs, const BAMRead* first, const BAMRead* second) {
    const BAMRead* src[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        // Both read bits are cleared before the source's are added, so a record cannot end up with
        // bits from two origins. A null source leaves the record with neither bit. The flags are
        // settled before fix_consensus_mates links the two records.
        recs[i]->core.flag &= ~(BAM_FREAD1 | BAM_FREAD2 | BAM_FDUP);
        if (src[i]) recs[i]->core.flag |= src[i]->flag & (BAM_FREAD1 | BAM_FREAD2);
    }
    fix_consensus_mates(recs, 2);
}

// A group's consensus records, freed if the batch fails before they are
// emitted.
struct RecordList {
    std::deque<bam1_t*> list;
    // The list owns its records until emitConsensus takes them over and clears it. Code that
    // passes a pointer on must also remove it from the list, or the record is freed twice.
    ~RecordList() {
        for (bam1_t* b : list) bam1_destroy(b);
    }
};

// The read lists handed to the caller (0: single reads, 1: the mates of a
// spliced pair group), weighted as the caller's own pair lists are.
ReadArray& readArray(int which, const std::string& weightTag) {
    // The arrays outlive the call and are shared by all users of the slot on this thread, so the
    // weight tag is set at each fetch and the contents are whatever the last user left. A caller
    // must clear or assign before use. Slot 1 serves both pairConsensus and the duplex functions,
    // so none of them may call another that refills it while its own list is still needed.
    static thread_local ReadArray reads[2];
    reads[which].setWeightTag(weightTag);
    return reads[which];
}

// The records of a pair group: one list of both mates when they overlap,
// else one per mate; a list with reference skips goes by sections. A list
// whose sections give no record leaves the group without records.
void pairConsensus(const UMIConsensusCaller& caller, const std::string& name, const UMIConsensusCaller::Window& window,
                   const std::vector<ReadPair>& pairs, int overlapMode, std::deque<bam1_t*>& out,
                   ConsensusCounts& counts, const std::string& weightTag) {
    bool skips = false;
    // A single read with a reference skip sends the whole group down the section path, because all
    // reads of a list must be treated alike.
    for (const ReadPair& p : pairs) skips = skips || (p.first && has_ref_skip(p.first)) || (p.second && has_ref_skip(p.second));
    if (!skips) {
        caller.callPairConsensus(name, window, pairs, overlapMode, out, counts, nullptr);
        return;
    }
    // A positive mode forces one merged list, 0 forces one list per mate, and a negative mode
    // merges as soon as one pair of the group overlaps. Three full pairs give one list of six
    // reads when merged, else two lists of three.
    bool overlap = overlapMode > 0;
    if (overlapMode < 0)
        for (const ReadPair& p : pairs) overlap = overlap || (p.first && p.second && reads_overlap(p.first, p.second, true));
    ReadArray& lists = readArray(1, weightTag);
    // Marks where this group's records begin, so that a failure takes back only these and leaves
    // records that were already in out.
    const size_t before = out.size();
    for (int mate = 0; mate < (overlap ? 1 : 2); ++mate) {
        lists.clear();
        for (const ReadPair& p : pairs) {
            if (overlap || mate == 0)
                if (p.first) lists.push_back(p.first);
            if (overlap || mate == 1)
                if (p.second) lists.push_back(p.second);
        }
        if (lists.empty()) continue;
        // The result has three cases: negative means the list was not handled by sections and goes
        // through the plain column consensus, zero means the sections gave nothing, and a positive
        // value means records were appended.
        const int made = consensus_with_Nsections(caller, name, window, lists, out, counts);
        if (made < 0) caller.callConsensus(name, window, lists, nullptr, out, counts, nullptr);
        if (made == 0) {
            // Taking back everything since the mark also removes the first mate's record when the
            // second mate's list fails, so the group does not come out with half a pair and the
            // caller can fall back to its survivor.
            while (out.size() > before) {
                bam1_destroy(out.back());
                out.pop_back();
            }
            return;
        }
    }
}

// The strand digit at the end of a read's UMI tag: 0, 1 or 2; -1 otherwise.
int umiStrand(const Read* r, const char* tag) {
    if (!r || !r->bam) return -1;
    // The returned pointer stands on the type byte, so the text starts one byte later. Only the
    // last character counts: a value ending in "-1" gives strand 1, while one ending in a letter
    // or in 3 gives -1, as does a missing, empty or non-text tag.
    const uint8_t* p = bam1_aux_get(r->bam, tag);
    if (!p || *p != 'Z') return -1;
    const char* v = (const char*)p + 1;
    const size_t n = strlen(v);
    if (!n || v[n - 1] < '0' || v[n - 1] > '2') return -1;
    return v[n - 1] - '0';
}

// The duplex models of a group of two strands, either may be absent.
struct DuplexModels {
    const UMI_MODEL::ErrorModel* base = nullptr;
    const UMI_MODEL::ErrorModel* indel = nullptr;
    explicit DuplexModels(const UmiContext& uc) {
        if (const UMI_MODEL::UMIErrorModel* m = uc.model(2)) base = m->getErrorModel(2, 0);
        if (const UMI_MODEL::UMIErrorModel* m = uc.model(3)) indel = m->getErrorModel(2, 0);
    }
    // Changes the likelihoods in place, so it may run only once per set. An absent model leaves
    // its part as the simplex consensus wrote it.
    void apply(ConsensusLikelihoods& l) const {
        if (base) base->applyModel(l.baseLik.data(), (int)l.baseLik.size());
        if (indel) indel->applyModel(l.indelLik.data(), (int)l.indelLik.size());
    }
};

void applyDuplexModels(const UmiContext& uc, std::vector<ConsensusLikelihoods>* lik) {
    const DuplexModels models(uc);
    for (int s = 0; s < 2; ++s)
        for (ConsensusLikelihoods& l : lik[s]) models.apply(l);
}

// The records appended to out from index `from` on, taken over as reads
// without read group (the records freed).
void recordsToReads(std::deque<bam1_t*>& out, size_t from, std::vector<std::unique_ptr<BAMRead>>& reads) {
    // Every read is built before the first record is freed. If building one throws, out is still
    // unchanged and its owner can free all records. The final resize drops the pointers that were
    // just freed, and records before the start index are not touched.
    for (size_t i = from; i < out.size(); ++i) reads.emplace_back(new BAMRead(out[i], nullptr, 0));
    for (size_t i = from; i < out.size(); ++i) bam1_destroy(out[i]);
    out.resize(from);
}

void addDuplexCounts(ConsensusStat& s, const ConsensusCounts& c) {
    s.duplexNobs += c.nobs;
    s.duplexNsub += c.nsub;
    s.duplexNins += c.nins;
    s.duplexNdel += c.ndel;
}

// The simplex consensus of single reads: by sections when they skip
// reference, else over every column.
void singleConsensus(const UMIConsensusCaller& caller, const std::string& name, ReadArray& reads,
                     std::deque<bam1_t*>& out, ConsensusCounts& counts) {
    // Only a negative result leads to the column consensus. A result of 0 stands, and the group is
    // then left without a record.
    if (consensus_with_Nsections(caller, name, UMIConsensusCaller::noWindow(), reads, out, counts) < 0)
        caller.callConsensus(name, UMIConsensusCaller::noWindow(), reads, nullptr, out, counts, nullptr);
}

// The strand of a single read whose UMI does not tell it: read 1 stands
// for strand 0, read 2 for strand 1, the other way round when its mate
// lies before it.
int untoldStrand(const Read* r) {
    // The swap brings both mates of a pair to the same strand. With read 1 leftmost, read 1 stays
    // 0 and read 2 starts at 1 but sees its mate before it and becomes 0. With read 2 leftmost
    // both come out as 1. Mates at the same position are not swapped, so they get 0 and 1.
    int s = (r->flag & BAM_FREAD1) ? 0 : 1;
    // An unplaced mate (-1) does not lie before the read.
    const bool mateFirst = r->mtid < r->tid || (r->mtid == r->tid && static_cast<Locus>(r->mpos) < r->pos);
    if ((r->flag & BAM_FPAIRED) && mateFirst) s = 1 - s;
    return s;
}

// The duplex record of a group of single reads; returns the duplex
// histogram key. A group of one strand gets that strand's simplex
// consensus; when no strand consensus makes a record there is none.
int duplexSingleConsensus(const UmiContext& uc, const UMIConsensusCaller& simplex, const UMIConsensusCaller& duplex,
                          std::string& name, const std::vector<BAMRead*>& members, std::deque<bam1_t*>& out,
                          ConsensusStat& stats, std::string& sizeTag, const std::string& weightTag) {
    // Kept per thread to reuse their memory, so the lists are emptied first. The likelihoods may
    // still hold values of an earlier group, which is why only strands that made a record are put
    // into inLik below.
    static thread_local std::vector<BAMRead*> lists[3];
    static thread_local ConsensusLikelihoods lik[2];
    for (auto& l : lists) l.clear();
    const char* tag = uc.simplex.umi_tag.c_str();
    for (BAMRead* r : members) {
        const int s = umiStrand(r, tag);
        // A tag digit of 2 and a missing digit both land in list 2, the reads of unknown strand.
        lists[s < 0 ? 2 : s].push_back(r);
    }
    const bool unknown = !lists[2].empty();
    if (unknown) {
        name += "-D2";
        // untoldStrand returns only 0 or 1, so the list being walked does not grow. List 2 keeps
        // its reads, but nothing after this uses them.
        for (BAMRead* r : lists[2]) lists[untoldStrand(r)].push_back(r);
    }
    // Written after the reads of unknown strand were shared out, so they are included: three reads
    // on strand 0 and two on strand 1 give "3,2".
    sizeTag = std::to_string(lists[0].size()) + "," + std::to_string(lists[1].size());
    ReadArray& reads = readArray(1, weightTag);
    ConsensusCounts counts;
    if (lists[0].empty() || lists[1].empty()) {
        const int s = lists[0].empty() ? 1 : 0;
        reads.assign(lists[s].begin(), lists[s].end());
        singleConsensus(simplex, name + "-D" + std::to_string(s), reads, out, counts);
        addCounts(stats, counts);
        // The key tells how many strands the group has, 1 or 2, and becomes 31 or 32 when some of
        // its reads had no strand of their own.
        return unknown ? 31 : 1;
    }
    const size_t before = out.size();
    bool made[2];
    for (int s = 0; s < 2; ++s) {
        reads.assign(lists[s].begin(), lists[s].end());
        // Each strand's record goes to the end of out as an intermediate result. It is turned into
        // a read below and removed again, so that only the duplex record remains there.
        made[s] = simplex.callConsensus(name + "-D" + std::to_string(s), UMIConsensusCaller::noWindow(), reads,
                                        nullptr, out, counts, &lik[s]) > 0;
    }
    addCounts(stats, counts);
    const DuplexModels models(uc);
    std::vector<ConsensusLikelihoods*> inLik;
    for (int s = 0; s < 2; ++s)
        if (made[s]) {
            models.apply(lik[s]);
            inLik.push_back(&lik[s]);
        }
    std::vector<std::unique_ptr<BAMRead>> strandReads;
    recordsToReads(out, before, strandReads);
    const int key = unknown ? 32 : 2;
    if (strandReads.empty()) return key;
    reads.clear();
    for (auto& r : strandReads) reads.push_back(r.get());
    // One likelihood set per strand record, or none at all.
    const bool useLik = inLik.size() == reads.size() && !(reads[0]->flag & BAM_FUNMAP);
    // The duplex step counts into its own object, because the simplex counts were already added
    // and are kept under separate totals.
    ConsensusCounts dc;
    duplex.callConsensus(name, UMIConsensusCaller::noWindow(), reads, useLik ? &inLik : nullptr, out, dc, nullptr);
    addDuplexCounts(stats, dc);
    return key;
}

// The duplex records of a pair group whose members carry strand digits;
// returns the duplex histogram key. Members without a digit count as
// strand 2. A group of one strand gets that strand's simplex consensus.
int duplexPairConsensus(const UmiContext& uc, const UMIConsensusCaller& simplex, const UMIConsensusCaller& duplex,
                        std::string& name, const UMIConsensusCaller::Window& window, const std::vector<ReadPair>& pairs,
                        bool skipOverlap, std::deque<bam1_t*>& out, ConsensusStat& stats, std::string& sizeTag,
                        const std::string& weightTag) {
    static thread_local std::vector<ReadPair> lists[3];
    static thread_local std::vector<ConsensusLikelihoods> lik[2];
    for (auto& l : lists) l.clear();
    const char* tag = uc.simplex.umi_tag.c_str();
    for (const ReadPair& p : pairs) {
        // The first mate speaks for the pair, and the second is asked only when there is no first.
        const int s = umiStrand(p.first ? p.first : p.second, tag);
        lists[s < 0 ? 2 : s].push_back(p);
    }
    const bool unknown = !lists[2].empty();
    if (unknown) {
        // Counts groups with pairs of unknown strand in addition to the key returned at the end,
        // so such a group adds to two entries of the histogram.
        stats.duplex[3] += 1;
        name += "-D2";
        // The strand follows from the pair's own order: a first mate that is read 1 means strand
        // 0. A first mate that is read 2, or a missing first mate, means strand 1.
        for (const ReadPair& p : lists[2]) lists[(p.first && (p.first->flag & BAM_FREAD1)) ? 0 : 1].push_back(p);
    }
    sizeTag = std::to_string(lists[0].size()) + "," + std::to_string(lists[1].size());
    ConsensusCounts counts;
    if (lists[0].empty() || lists[1].empty()) {
        const int s = lists[0].empty() ? 1 : 0;
        const std::string strandName = name + "-D" + std::to_string(s);
        pairConsensus(simplex, strandName, window, lists[s], skipOverlap ? 0 : -1, out, counts, weightTag);
        addCounts(stats, counts);
        return unknown ? 31 : 1;
    }
    // Overlap is decided once over the pairs of both strands and then forced on each. If each
    // strand decided for itself, one could give a merged record and the other one record per mate,
    // and the two would not match up below.
    bool overlap = false;
    if (!skipOverlap)
        for (const ReadPair& p : pairs) overlap = overlap || (p.first && p.second && reads_overlap(p.first, p.second, true));
    const size_t before = out.size();
    size_t made[2];
    for (int s = 0; s < 2; ++s) {
        const size_t at = out.size();
        simplex.callPairConsensus(name + "-D" + std::to_string(s), window, lists[s], overlap ? 1 : 0, out, counts,
                                  &lik[s]);
        made[s] = out.size() - at;
    }
    addCounts(stats, counts);
    applyDuplexModels(uc, lik);
    std::vector<std::unique_ptr<BAMRead>> strandReads;
    recordsToReads(out, before, strandReads);
    // Without a strand 0 record the group ends here with nothing in out, and the caller falls back
    // to the survivor. The loop below also relies on this return, since it takes a remainder by
    // made[0].
    if (!made[0]) return unknown ? 32 : 2;
    ConsensusCounts dc;
    ReadArray& reads = readArray(1, weightTag);
    std::vector<ConsensusLikelihoods*> inLik;
    for (size_t k = 0; k < made[0]; ++k) {
        reads.clear();
        inLik.clear();
        for (size_t j = 0; j < strandReads.size(); ++j)
            if (j % made[0] == k) reads.push_back(strandReads[j].get());
        if (k < lik[0].size()) inLik.push_back(&lik[0][k]);
        if (k < lik[1].size() && made[1] > k) inLik.push_back(&lik[1][k]);
        // The duplex caller expects one likelihood set per read in the same order. When the
        // strands made different numbers of records the counts can differ, and the consensus then
        // works from the reads alone.
        const bool useLik = inLik.size() == reads.size() && !(reads[0]->flag & BAM_FUNMAP);
        duplex.callConsensus(name, window, reads, useLik ? &inLik : nullptr, out, dc, nullptr);
    }
    addDuplexCounts(stats, dc);
    return unknown ? 32 : 2;
}

// The member and record lines of a group under debug levels 11, 21, ...,
// printed in one write once the group has put something out.
class GroupDebug {
public:
    explicit GroupDebug(int debug) : on_(debug >= 10 && debug % 10 == 1) {}
    bool on() const { return on_; }
    void start(const char* prefix, const ReadCluster& g, size_t members, size_t outSize) {
        text_.clear();
        // Remembers how many records the batch held before the group, so flush can tell whether
        // the group added any.
        mark_ = outSize;
        if (on_) add("cluster %s%s %d (%ld):\n", prefix, g.name.c_str(), g.id, (long)members);
    }
    void pair(const Read* a, const Read* b) {
        if (!on_) return;
        add("%s\t%d\t%d\t%s\t%d\t%d\t%s\n", nameOf(a), pos(a), flag(a), cigar(a).c_str(), pos(b), flag(b),
            cigar(b).c_str());
    }
    void read(const Read* r) {
        if (on_) add("%s\t%d\t%d\t%s\n", nameOf(r), pos(r), flag(r), cigar(r).c_str());
    }
    void records(const std::deque<bam1_t*>& recs) {
        if (!on_ || recs.empty()) return;
        const bam1_t* a = recs[0];
        if (recs.size() == 1) {
            add("+%s\t%d\t%d\t%s\n", bam1_qname(a), a->core.pos, a->core.flag, cigar(a).c_str());
        } else if (recs.size() == 2) {
            const bam1_t* b = recs[1];
            add("+%s\t%d\t%d\t%s\t%d\t%d\t%s\n", bam1_qname(a), a->core.pos, a->core.flag, cigar(a).c_str(),
                b->core.pos, b->core.flag, cigar(b).c_str());
        }
    }
    void flush(size_t outSize) {
        // A group whose reads all lie outside the emission window adds nothing to the batch, and
        // its text is dropped unprinted.
        if (on_ && outSize > mark_ && !text_.empty()) fprintf(stderr, "%s\n", text_.c_str());
        text_.clear();
    }

private:
    static int pos(const Read* r) { return r ? (int)r->pos : -1; }
    static int flag(const Read* r) { return r ? (int)r->flag : 0; }
    static std::string cigar(const Read* r) { return r ? cigar_array_to_string(r->ncigar, r->cigar) : "*"; }
    static std::string cigar(const bam1_t* b) { return cigar_array_to_string(b->core.n_cigar, bam1_cigar(b)); }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length without the terminator, so 1023 characters just fit into
        // the buffer, while 1024 need the second pass with a string of 1025. A negative result, an
        // encoding error, appends nothing.
        if (n < (int)sizeof buf) {
            text_.append(buf, (size_t)std::max(n, 0));
            return;
        }
        std::string big((size_t)n + 1, '\0');
        // The first vsnprintf used up the argument list, so it has to be started again before the
        // second.
        va_start(ap, fmt);
        vsnprintf(&big[0], big.size(), fmt, ap);
        va_end(ap);
        text_.append(big.data(), (size_t)n);
    }
    bool on_;
    size_t mark_ = 0;
    std::string text_;
};

// What one batch builds before it publishes under the batch mutex.
struct Batch {
    ConsensusStat stats;
    // sizes[n]: groups of n, added into the stats' map when published, whose
    // nodes a batch would otherwise make afresh; rare large groups go there.
    std::vector<int64_t> sizes;
    // One past the largest group size counted in this batch. publish and reset look no further, so
    // their cost follows the batch and not the length the vector once reached.
    size_t sizesUsed = 0;
    PassThroughQueue out;
    std::vector<UmiContext::MateFixNote> fixes;
    void countGroup(size_t n) {
        constexpr size_t kSlots = 4096;
        // Sizes up to 4095 are counted in the vector, and 4096 and above go straight into the map,
        // so one huge group cannot blow up a vector that is kept between batches.
        if (n >= kSlots) {
            stats.groupSizes[(int)n] += 1;
            return;
        }
        if (n >= sizes.size()) sizes.resize(n + 1, 0);
        ++sizes[n];
        sizesUsed = std::max(sizesUsed, n + 1);
    }
    void reset() {
        // Records are left here only when a batch ended before publish, which hands them over and
        // empties the queue. Those leftovers are freed, so the next batch does not emit them.
        for (auto& e : out) bam1_destroy(e.first);
        out.clear();
        fixes.clear();
        stats = ConsensusStat();
        std::fill(sizes.begin(), sizes.begin() + (std::ptrdiff_t)sizesUsed, 0);
        sizesUsed = 0;
    }
    ~Batch() {
        for (auto& e : out) bam1_destroy(e.first);
    }
};

// Turns one finished group into output records in the batch's queue. It is the place where the
// emission window is applied, so the code that forms groups can work on reads beyond the window.
class GroupEmitter {
public:
    GroupEmitter(const UmiContext& uc, Batch& batch, Locus emitStart, Locus stepEnd)
        : uc_(uc), batch_(batch), emitStart_(emitStart), stepEnd_(stepEnd) {}

    // The group's records in order: survivors first, then duplicate copies.
    void emit(const std::string& key, const std::string& umi, const ReadGroup* rg, const std::vector<BAMRead*>& survivors,
              const std::vector<BAMRead*>& members, size_t groupSize) {
        const std::string size = std::to_string(groupSize);
        const bool rewrite = uc_.rewriteUmiTag && !umi.empty();
        const char* umiTag = uc_.simplex.umi_tag.c_str();
        for (BAMRead* r : survivors) {
            if (!inEmission(r, emitStart_, stepEnd_)) continue;
            bam1_t* b = uc_.newRecord();
            // The record enters the queue before it is filled, so the batch already owns it if a
            // later step throws.
            batch_.out.emplace_back(b, rg);
            r->toBam(b);
            if (uc_.mateFix) uc_.applyMateFix(r, b, batch_.fixes);
            // The tag order depends on the mode: size then MI normally, size then UMI then MI when
            // the UMI tag is rewritten. Without rewriting, only the first two entries of the array
            // are used.
            const UmiZTag tags[] = {{uc_.simplex.group_size_tag.c_str(), &size}, {"MI", &key}, {umiTag, &umi}};
            if (rewrite) {
                const UmiZTag t[] = {tags[0], tags[2], tags[1]};
                set_z_tags(b, t, 3);
            } else {
                set_z_tags(b, tags, 2);
            }
        }
        if (uc_.rmdup) return;
        for (BAMRead* r : members) {
            // Members may contain null for a missing mate. Survivors are matched by pointer, so a
            // read that was written above does not come out a second time as a duplicate.
            if (!r || std::find(survivors.begin(), survivors.end(), r) != survivors.end() ||
                !inEmission(r, emitStart_, stepEnd_))
                continue;
            bam1_t* b = uc_.newRecord();
            batch_.out.emplace_back(b, rg);
            r->toBam(b);
            if (uc_.mateFix) uc_.applyMateFix(r, b, batch_.fixes);
            b->core.flag |= BAM_FDUP;
            const UmiZTag tags[] = {{"MI", &key}, {umiTag, &umi}};
            // Duplicates get MI and, when rewriting, the UMI, but not the group size, which only
            // the group's surviving or consensus records carry.
            set_z_tags(b, tags, rewrite ? 2 : 1);
        }
    }

    // Consensus records of a group (taken over: emitted or freed), then
    // every source read in the window flagged 0x400.
    void emitConsensus(const std::string& key, const std::string& umi, const ReadGroup* rg,
                       std::deque<bam1_t*>& records, const std::vector<BAMRead*>& members) {
        const bool rewrite = uc_.rewriteUmiTag && !umi.empty();
        const char* umiTag = uc_.simplex.umi_tag.c_str();
        for (bam1_t* b : records) {
            const Locus at = static_cast<Locus>(b->core.pos);  // an unplaced record (-1) lies past every step
            if (at < emitStart_ || at >= stepEnd_) {
                bam1_destroy(b);
                continue;
            }
            batch_.out.emplace_back(b, rg);
            if (rewrite) setZ(b, umiTag, umi);
            // MD and NM describe how one particular alignment differs from the reference, and a
            // record with consensus bases need not match them.
            dropTag(b, "MD");
            dropTag(b, "NM");
            setZ(b, "MI", key);
        }
        // The pointers are now in the batch's queue or freed, so the list has to forget them
        // before its owner frees what it still holds.
        records.clear();
        // With no survivors, every member in the window is written as a duplicate, or none under
        // rmdup. The size of 0 is not used, because only survivors get the size tag.
        emit(key, umi, rg, std::vector<BAMRead*>(), members, 0);
    }

private:
    const UmiContext& uc_;
    Batch& batch_;
    Locus emitStart_, stepEnd_;
};

// Counts the step's corrected reads by distance and prints the merge
// reports when asked to, then empties the list.
void countCorrections(TagMatchList& records, Locus stepStart, Locus stepEnd, ConsensusStat& stats) {
    const bool print = UmiSwitches::get().debugTagMatch;
    for (const TagMatchRecord& r : records) {
        // Counts by the step's own start, not by the emission start, and includes the start but
        // not the end, so a corrected read that is seen in neighbouring steps is counted in one of
        // them.
        if (!r.read || r.read->pos < stepStart || r.read->pos >= stepEnd) continue;
        // Slot 0 holds distance 1, so a read corrected over distance 3 adds to necc[2]. Reads at
        // distance 0 or above 10 are not counted, but their report is still printed.
        if (r.distance >= 1 && r.distance <= 10) ++stats.necc[r.distance - 1];
        if (print) fputs(r.text.c_str(), stderr);
    }
    records.clear();
}

// The only point where a batch touches the context's shared results, done under one lock so that
// its records stay together in out. Batches arrive in the order they finish, not in cluster order.
// A null mutex means that no other batch can run at the same time.
void publish(Batch& batch, UmiContext& uc, ConsensusStat& target, std::set<Read*>&,
             PassThroughQueue& out, std::mutex* mutex) {
    std::unique_lock<std::mutex> lock;
    if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
    out.insert(out.end(), batch.out.begin(), batch.out.end());
    // Ownership has passed to out. Without this the batch's reset or destructor would free records
    // that are still to be written.
    batch.out.clear();
    uc.mateFixNotes.insert(uc.mateFixNotes.end(), batch.fixes.begin(), batch.fixes.end());
    batch.fixes.clear();
    target += batch.stats;
    for (size_t n = 0; n < batch.sizesUsed; ++n)
        if (batch.sizes[n]) target.groupSizes[(int)n] += batch.sizes[n];
}

// Run time of the batches of one step, in nanoseconds, and their number.
struct BatchClock {
    // The time is summed over all threads, so it can exceed the wall time of the step. A batch
    // that throws adds neither time nor count.
    std::atomic<int64_t> ns{0}, batches{0};
    template <class Fn>
    void time(Fn& run, int s, int e) {
        const auto t0 = std::chrono::steady_clock::now();
        run(s, e);
        ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        ++batches;
    }
};

template <class SizeOf, class Fn>
void schedule(int n, int weightPer, SizeOf sizeOf, thread_coop* pool, std::vector<std::future<void>>& futures,
              BatchClock& clock, Fn run) {
    static thread_local std::vector<int64_t> sizes;
    static thread_local UmiBatches b;
    sizes.resize((size_t)n);
    for (int i = 0; i < n; ++i) sizes[(size_t)i] = (int64_t)sizeOf(i);
    umi_consensus_batches(sizes, weightPer, pool != nullptr, b);
    if (b.inlineRun) {
        if (n) clock.time(run, 0, n);
        return;
    }
    for (const auto& r : b.ranges) {
        const int s = r.first, e = r.second;
        // The task copies run and the range, as both are gone once schedule returns. It refers to
        // clock, and run itself refers to the caller's frame, so the caller must wait for every
        // future before it leaves.
        futures.push_back(thread_coop::submit(pool, [run, s, e, &clock]() mutable { clock.time(run, s, e); }));
    }
}

// What a batch works in; a fresh batch sees it as if just made.
template <class Array, class Scored>
struct BatchScratch {
    Batch batch;
    ScoreTable scores;
    Array groups;
    TagMatchList records;
    std::vector<Scored> scored;
    std::vector<BAMRead*> survivors, members;
    std::string name, size;
    RecordList made;
    GroupRealignment realign;
    UmiReadPairs original;
    // Clears the containers but keeps the vectors' memory for the next batch. The consensus
    // records of a failed batch are owned here and freed, while the reads in survivors and members
    // are only pointed to.
    void reset() {
        batch.reset();
        scores.clear();
        groups.clear();
        records.clear();
        scored.clear();
        survivors.clear();
        members.clear();
        name.clear();
        size.clear();
        for (bam1_t* b : made.list) bam1_destroy(b);
        made.list.clear();
        realign.clear();
        original.clear();
    }
};
typedef BatchScratch<PairedReadClusterArray, ScoredPair> PairBatchScratch;
typedef BatchScratch<SingleReadClusterArray, ScoredRead> SingleBatchScratch;

} // namespace

UmiBatches umi_consensus_batches(const std::vector<int64_t>& sizes, int weightPer, bool pooled) {
    UmiBatches out;
    umi_consensus_batches(sizes, weightPer, pooled, out);
    return out;
}

// Cuts the clusters into consecutive ranges that cover each index once. Small work, or work
// without a pool, becomes one inline range. Otherwise a range closes when its weight reaches 2000:
// sizes 900, 300 and 1500 with weight 2 add up to 1800, then 2400, which closes 0 to 2, and the
// last cluster forms 2 to 3. A cluster is not split, so a range can be far heavier.
void umi_consensus_batches(const std::vector<int64_t>& sizes, int weightPer, bool pooled, UmiBatches& out) {
    out.inlineRun = false;
    out.ranges.clear();
    int64_t total = 0;
    for (int64_t n : sizes) total += n;
    const int n = (int)sizes.size();
    // The limit applies to the plain sum of sizes, not to the weighted one: 1500 pairs run inline
    // although they would weigh 3000.
    if (total <= 2000 || !pooled) {
        out.inlineRun = true;
        out.ranges.push_back({0, n});
        return;
    }
    int64_t w = 0;
    int s = 0;
    for (int i = 0; i < n; ++i) {
        w += weightPer * sizes[(size_t)i];
        // The last cluster always closes its range, so a light tail is not lost.
        if (w > 1999 || i == n - 1) {
            out.ranges.push_back({s, i + 1});
            w = 0;
            s = i + 1;
        }
    }
}

// Runs one step: pair clusters and single clusters are cut into batches, each batch publishes its
// results under the common mutex, and the step's timing is added once all have ended. An exception
// in one batch does not stop the others, whose results may already be in out when it is passed on.
void UmiContext::consensus(const PairedReadClusterArray& pairs, const SingleReadClusterArray& singles,
                           Locus emitStart, Locus stepStart, Locus stepEnd, std::set<Read*>& readSet,
                           PassThroughQueue& out, thread_coop* pool) {
    std::mutex mutex;
    std::vector<std::future<void>> futures;
    std::exception_ptr failed;
    BatchClock clock;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        // The weight of 2 reflects that each pair holds two reads, while the single clusters below
        // count one per read.
        schedule((int)pairs.size(), 2, [&](int i) { return pairs[(size_t)i].pairs.size(); }, pool, futures, clock,
                 [&, pool](int a, int b) {
                     consensusOnePair(pairs, a, b, emitStart, stepStart, stepEnd, readSet, out, &mutex, pool);
                 });
        schedule((int)singles.size(), 1, [&](int i) { return singles[(size_t)i].reads.size(); }, pool, futures,
                 clock, [&, pool](int a, int b) {
                     consensusOneSingle(singles, a, b, emitStart, stepStart, stepEnd, readSet, out, &mutex, pool);
                 });
    } catch (...) {
        // The exception is held back, since batches queued before it still use the mutex, the
        // clock and the references of this frame.
        failed = std::current_exception();
    }
    // Queued batches use this frame: all of them end before it does, and
    // the first failure in submission order is passed on.
    for (auto& f : futures) {
        thread_coop::runQueued(pool);
        f.wait();
    }
    if (clock.batches) {
        // Written without the lock, which is possible only because every batch has ended by now. A
        // step in which no batch completed is not counted.
        ++stats.steps;
        stats.batches += clock.batches;
        stats.batchSeconds += (double)clock.ns * 1e-9;
        stats.stepSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (failed) std::rethrow_exception(failed);
    for (auto& f : futures) f.get();
}

// Handles the pair clusters from first up to but not including end. Each cluster is split by UMI,
// each group is sorted so that its leading pair is the survivor, and the group gives either
// consensus records or that survivor. Everything collects in a leased scratch and is published
// once at the end, so a batch that throws publishes nothing.
void UmiContext::consensusOnePair(const PairedReadClusterArray& clusters, int first, int end, Locus emitStart,
                                  Locus stepStart, Locus stepEnd, std::set<Read*>& readSet, PassThroughQueue& out,
                                  std::mutex* mutex, thread_coop* pool) {
    SpareLease<PairBatchScratch> lease;
    PairBatchScratch& sc = *lease;
    Batch& batch = sc.batch;
    GroupEmitter emitter(*this, batch, emitStart, stepEnd);
    ScoreTable& scores = sc.scores;
    PairedReadClusterArray& groups = sc.groups;
    TagMatchList& records = sc.records;
    std::vector<ScoredPair>& scored = sc.scored;
    std::vector<BAMRead*>& survivors = sc.survivors;
    std::vector<BAMRead*>& members = sc.members;
    const UMIConsensusCaller* caller = simplexCaller();
    const char* prefix = barcode_ ? "UMI-" : "CSS-";
    const int overlapMode = UmiSwitches::get().skipOverlapConsensus ? 0 : -1;
    const std::string weightTag = umi_weight_tag(simplex.group_size_tag);
    std::string& name = sc.name;
    std::string& size = sc.size;
    RecordList& made = sc.made;
    GroupRealignment& realign = sc.realign;
    UmiReadPairs& original = sc.original;
    GroupDebug gdebug(debug);
    for (int i = first; i < end; ++i) {
        const PairedReadCluster& c = clusters[(size_t)i];
        if (c.pairs.empty()) continue;
        scores.clear();
        // Scores are needed only without a caller, to bring the best pair to the front. With a
        // caller the pairs are sorted by name, which also fixes the read that gives the group its
        // name.
        if (!caller && !c.scores.empty()) {
            if (c.scores.size() != c.pairs.size())
                throw std::logic_error("variant/src/algo/umi/UmiConsensus: pc_orig.reads.size() == pc_orig.scores.size()");
            for (size_t k = 0; k < c.pairs.size(); ++k) scores.add(c.pairs[k].first, c.scores[k]);
            scores.seal();
        }
        groups.clear();
        if (barcode_) {
            barcode_->groupPairs(c, groups, &records, pool);
            // Empties the report list as well, so the next cluster does not count these
            // corrections again.
            countCorrections(records, stepStart, stepEnd, batch.stats);
        } else {
            groups.push_back(c);
        }
        const ReadGroup* rg = c.pairs[0].first ? c.pairs[0].first->rg : nullptr;
        for (PairedReadCluster& g : groups) {
            if (!scores.empty()) {
                scored.clear();
                for (const ReadPair& p : g.pairs) {
                    scored.push_back({scores.find(p.first), p.first, p.second});
                }
                parallelSort(pool, scored.begin(), scored.end(), ScoredPairLess());
                for (size_t k = 0; k < scored.size(); ++k) g.pairs[k] = {scored[k].first, scored[k].second};
            } else {
                parallelSort(pool, g.pairs.begin(), g.pairs.end(), PairNameLess());
            }
            const size_t n = g.pairs.size();
            gdebug.start(prefix, g, n, batch.out.size());
            for (const ReadPair& p : g.pairs) gdebug.pair(p.first, p.second);
            batch.countGroup(n);
            survivors.clear();
            // A group below min_reads has no survivor. It then skips the consensus, and its reads
            // come out only as duplicates, or not at all under rmdup.
            if ((int64_t)n >= simplex.min_reads) {
                survivors.push_back(g.pairs[0].first);
                survivors.push_back(g.pairs[0].second);
            }
            members.clear();
            for (const ReadPair& p : g.pairs) {
                // Collected before the realignment can replace the pairs of the group, so the
                // duplicates written later are the source reads.
                members.push_back(p.first);
                members.push_back(p.second);
            }
            if (caller && !survivors.empty()) {
                groupName(prefix, g.name, g.pairs[0].first ? g.pairs[0].first : g.pairs[0].second, name);
                // Reads that disagree on indels or clip them are brought
                // into one frame first; the copy restores them when the
                // merged record does not hold.
                realign.clear();
                bool skips = false;
                for (const ReadPair& p : g.pairs)
                    skips = skips || (p.first && has_ref_skip(p.first)) || (p.second && has_ref_skip(p.second));
                std::pair<int64_t, int64_t> span{g.spanStart, g.spanEnd};
                // Realignment needs a group that may be merged, that has no reference skips and
                // whose span is known. INT64_MIN in spanStart marks a group without one.
                const bool tryRealign = overlapMode != 0 && !skips && g.spanStart != INT64_MIN;
                if (tryRealign) {
                    // The copy has to be taken before prepare, which may change both the pairs and
                    // the span.
                    original.assign(g.pairs.begin(), g.pairs.end());
                    realign.prepare(simplex, span, g.pairs);
                    g.spanStart = span.first;
                    g.spanEnd = span.second;
                }
                // Reads the pairs, the span and the name at the moment it is called, so a second
                // run sees whatever was restored in between. It appends to made.list, which must
                // therefore be emptied before another run.
                auto runConsensus = [&](int mode) {
                    const UMIConsensusCaller::Window window = g.spanStart == INT64_MIN
                                                                  ? UMIConsensusCaller::noWindow()
                                                                  : UMIConsensusCaller::Window(g.spanStart, g.spanEnd);
                    ConsensusCounts counts;
                    if (const UMIConsensusCaller* dcaller = duplexCaller()) {
                        batch.stats.duplex[duplexPairConsensus(*this, *caller, *dcaller, name, window, g.pairs,
                                                               mode == 0, made.list, batch.stats, size,
                                                               weightTag)] += 1;
                    } else {
                        pairConsensus(*caller, name, window, g.pairs, mode, made.list, counts, weightTag);
                        addCounts(batch.stats, counts);
                        size = std::to_string(n);
                    }
                };
                // The duplex consensus extends the name: a second run starts
                // from the group's own.
                const std::string groupNameText = name;
                runConsensus(overlapMode);
                bool polish = true;
                if (tryRealign && realign.realigned()) {
                    const std::pair<int64_t, int64_t>& w = realign.window();
                    // The window is widened by refPadding on both sides to give the new alignment
                    // of the record some reference around the group.
                    for (bam1_t* b : made.list)
                        realignConsensusRecord(b, (int)(w.first - refPadding), (int)(w.second + refPadding));
                    const bool print = UmiSwitches::get().debugLocalRealign || debug > 2;
                    if (made.list.size() == 1 && realign.changed()) {
                        // A merged record built from changed reads is kept only if it holds
                        // against the untouched pairs. Otherwise it is thrown away and the
                        // consensus is made again from those pairs.
                        const bool holds = merged_record_holds(made.list[0], w, original);
                        if (print) print_updated_record(made.list[0], !holds);
                        if (!holds) {
                            realign.dropRealigned();
                            for (bam1_t* b : made.list) bam1_destroy(b);
                            made.list.clear();
                            g.pairs.assign(original.begin(), original.end());
                            g.spanStart = w.first;
                            g.spanEnd = w.second;
                            const int agree = count_agreeing_pairs(g.pairs);
                            name = groupNameText;
                            // When at most half of the pairs, rounded up, agree, the mates are no
                            // longer merged and each gets its own record. With 5 pairs the limit
                            // is 3, so 4 agreeing pairs are needed to keep the overlap mode, and
                            // with 4 pairs 3 are needed.
                            runConsensus(agree <= (int)((g.pairs.size() + 1) / 2) ? 0 : overlapMode);
                        }
                    } else {
                        // Records aligned afresh keep their clips.
                        polish = false;
                        if (print)
                            for (bam1_t* b : made.list) print_updated_record(b, false);
                    }
                }
                if (polish) polishConsensus(made.list);
                if (made.list.size() == 1) {
                    if (simplex.output_overlapped_pairs) {
                        // The merged record again for the other mate, in its
                        // strand: written as a pair.
                        bam1_t* mirror = bam1_dup(made.list[0]);
                        if (!mirror) throw std::bad_alloc();
                        mirror->core.flag ^= BAM_FREVERSE;
                        made.list.push_back(mirror);
                    } else {
                        unpairRecord(made.list[0]);
                    }
                }
                // Tested after the single-record case and not as its alternative, because the
                // mirrored record added there makes two, and these have to be linked as mates too.
                if (made.list.size() == 2) {
                    pairRecords(&made.list[0], g.pairs[0].first, g.pairs[0].second);
                }
                gdebug.records(made.list);
                // A group whose consensus makes no record keeps its survivor.
                if (!made.list.empty()) {
                    // The size tag is set while the list still holds the records, since
                    // emitConsensus empties it.
                    for (bam1_t* b : made.list) setZ(b, simplex.group_size_tag.c_str(), size);
                    emitter.emitConsensus(g.name, g.umiText, rg, made.list, members);
                    realign.clear();
                    gdebug.flush(batch.out.size());
                    continue;
                }
                realign.clear();
            }
            // Reached without a caller, below min_reads, or when the consensus gave no record. The
            // survivor, if there is one, is then written unchanged.
            emitter.emit(g.name, g.umiText, rg, survivors, members, n);
            gdebug.flush(batch.out.size());
        }
    }
    publish(batch, *this, stats, readSet, out, mutex);
}

// The counterpart of consensusOnePair for reads clustered without their mate. It follows the same
// path of grouping, sorting, consensus and a single publish, but has no realignment and no window,
// so the consensus uses every column the reads cover.
void UmiContext::consensusOneSingle(const SingleReadClusterArray& clusters, int first, int end, Locus emitStart,
                                    Locus stepStart, Locus stepEnd, std::set<Read*>& readSet, PassThroughQueue& out,
                                    std::mutex* mutex, thread_coop* pool) {
    SpareLease<SingleBatchScratch> lease;
    SingleBatchScratch& sc = *lease;
    Batch& batch = sc.batch;
    GroupEmitter emitter(*this, batch, emitStart, stepEnd);
    ScoreTable& scores = sc.scores;
    SingleReadClusterArray& groups = sc.groups;
    TagMatchList& records = sc.records;
    std::vector<ScoredRead>& scored = sc.scored;
    std::vector<BAMRead*>& survivors = sc.survivors;
    const UMIConsensusCaller* caller = simplexCaller();
    const char* prefix = barcode_ ? "UMI-" : "CSS-";
    std::string& name = sc.name;
    std::string& size = sc.size;
    RecordList& made = sc.made;
    GroupDebug gdebug(debug);
    const std::string weightTag = umi_weight_tag(simplex.group_size_tag);
    // Slot 0 is taken here because duplexSingleConsensus fills slot 1.
    ReadArray& reads = readArray(0, weightTag);
    for (int i = first; i < end; ++i) {
        const SingleReadCluster& c = clusters[(size_t)i];
        if (c.reads.empty()) continue;
        scores.clear();
        if (!caller && !c.scores.empty()) {
            if (c.scores.size() != c.reads.size())
                throw std::logic_error("variant/src/algo/umi/UmiConsensus: sc_orig.reads.size() == sc_orig.scores.size()");
            for (size_t k = 0; k < c.reads.size(); ++k) scores.add(c.reads[k], c.scores[k]);
            scores.seal();
        }
        groups.clear();
        if (barcode_) {
            barcode_->groupReads(c, groups, &records, pool);
            countCorrections(records, stepStart, stepEnd, batch.stats);
            // Runs after the split by UMI and may change the groups, so nothing about a group can
            // be taken before this point.
            if (dedupParams) dedupParams->regroupSingleClusters(groups, pool);
        } else {
            groups.push_back(c);
        }
        const ReadGroup* rg = c.reads[0] ? c.reads[0]->rg : nullptr;
        for (SingleReadCluster& g : groups) {
            // The code below looks at the first read of the group, so an empty group has to be
            // skipped here.
            if (g.reads.empty()) continue;
            if (!scores.empty()) {
                scored.clear();
                for (BAMRead* r : g.reads) {
                    scored.push_back({scores.find(r), r});
                }
                parallelSort(pool, scored.begin(), scored.end(), ScoredReadLess());
                for (size_t k = 0; k < scored.size(); ++k) g.reads[k] = scored[k].read;
            } else {
                parallelSort(pool, g.reads.begin(), g.reads.end(), ReadNameLess());
            }
            const size_t n = g.reads.size();
            gdebug.start(prefix, g, n, batch.out.size());
            for (const BAMRead* r : g.reads) gdebug.read(r);
            // Groups led by a read 2 are left out here and in the duplex histogram below, so mates
            // that were clustered as single reads do not count their molecule twice.
            if (!(g.reads[0] && (g.reads[0]->flag & BAM_FREAD2))) batch.countGroup(n);
            survivors.clear();
            if ((int64_t)n >= simplex.min_reads && g.reads[0]) survivors.push_back(g.reads[0]);
            if (caller && !survivors.empty()) {
                groupName(prefix, g.name, g.reads[0], name);
                if (const UMIConsensusCaller* dcaller = duplexCaller()) {
                    const int key = duplexSingleConsensus(*this, *caller, *dcaller, name, g.reads, made.list,
                                                          batch.stats, size, weightTag);
                    if (!(g.reads[0]->flag & BAM_FREAD2)) batch.stats.duplex[key] += 1;
                } else {
                    reads.assign(g.reads.begin(), g.reads.end());
                    ConsensusCounts counts;
                    singleConsensus(*caller, name, reads, made.list, counts);
                    addCounts(batch.stats, counts);
                    size = std::to_string(n);
                }
                polishConsensus(made.list);
                // A record that is still marked as paired takes its read 1 or read 2 bit from the
                // group's first read and loses the duplicate bit, since it now stands for the
                // group. An unpaired record keeps its flags.
                if (made.list.size() == 1 && (made.list[0]->core.flag & BAM_FPAIRED)) {
                    bam1_t* b = made.list[0];
                    b->core.flag &= ~(BAM_FREAD1 | BAM_FREAD2 | BAM_FDUP);
                    b->core.flag |= g.reads[0]->flag & (BAM_FREAD1 | BAM_FREAD2);
                    gdebug.records(made.list);
                }
                if (!made.list.empty()) {
                    for (bam1_t* b : made.list) setZ(b, simplex.group_size_tag.c_str(), size);
                    emitter.emitConsensus(g.name, g.umiText, rg, made.list, g.reads);
                    gdebug.flush(batch.out.size());
                    continue;
                }
            }
            // Also the way out for a group whose consensus made no record: its first read survives
            // and the others become duplicates.
            emitter.emit(g.name, g.umiText, rg, survivors, g.reads, n);
            gdebug.flush(batch.out.size());
        }
    }
    publish(batch, *this, stats, readSet, out, mutex);
}
