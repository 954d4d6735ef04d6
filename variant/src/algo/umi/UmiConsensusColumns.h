#ifndef ALGO_UMI_UMICONSENSUSCOLUMNS_H
#define ALGO_UMI_UMICONSENSUSCOLUMNS_H

// The consensus alignment of a UMI group over a reference window: column
// counts, the per-column consensus operation with its accepted insertions,
// the consensus CIGAR, and the tandem-repeat marks of the group.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class BAMRead;
class Read;

// Weighted coverage of one reference column.
struct ColumnCount {
    uint32_t match = 0, deletion = 0, clip = 0;
};

// An insertion of length bases at a reference position.
struct InsertionKey {
    uint32_t position, length;
    bool operator<(const InsertionKey& o) const {
        return position != o.position ? position < o.position : length < o.length;
    }
    bool operator==(const InsertionKey& o) const { return position == o.position && length == o.length; }
};

struct InsertionSupport {
    uint32_t read1Count = 0, otherCount = 0;
};

// Nodes of the insertion maps come from a per-thread free list: a group's
// maps are emptied and refilled group after group, and once a thread has
// seen its largest group they allocate nothing. The lists go back to the
// heap when their thread ends; a node freed after that goes straight back.
template <class T>
struct RecyclingAllocator {
    using value_type = T;
    RecyclingAllocator() = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n == 1 && head_) {
            void* p = head_;
            head_ = *static_cast<void**>(p);
            return static_cast<T*>(p);
        }
        if (n == 1 && !reaper_.armed) reaper_.armed = true;
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n != 1 || gone_) {
            ::operator delete(p);
            return;
        }
        if (!reaper_.armed) reaper_.armed = true;  // a node of another thread
        *reinterpret_cast<void**>(p) = head_;
        head_ = p;
    }
    template <class U>
    bool operator==(const RecyclingAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const RecyclingAllocator<U>&) const { return false; }

private:
    static_assert(sizeof(T) >= sizeof(void*), "a free node holds the next pointer");
    struct Reaper {
        bool armed = false;
        ~Reaper() {
            gone_ = true;
            while (head_) {
                void* next = *static_cast<void**>(head_);
                ::operator delete(head_);
                head_ = next;
            }
        }
    };
    static thread_local void* head_;
    static thread_local bool gone_;
    static thread_local Reaper reaper_;
};
template <class T>
thread_local void* RecyclingAllocator<T>::head_ = nullptr;
template <class T>
thread_local bool RecyclingAllocator<T>::gone_ = false;
template <class T>
thread_local typename RecyclingAllocator<T>::Reaper RecyclingAllocator<T>::reaper_;

using InsertionSupportMap = std::map<InsertionKey, InsertionSupport, std::less<InsertionKey>,
                                     RecyclingAllocator<std::pair<const InsertionKey, InsertionSupport>>>;
using InsertionSet = std::set<InsertionKey, std::less<InsertionKey>, RecyclingAllocator<InsertionKey>>;
// (leading, trailing) soft-clip lengths of each read of a group, in group order.
using SoftClipList = std::vector<std::pair<int, int>>;

// Consensus operations of rawCigar, one per window column.
enum : uint8_t { CONS_M = 0, CONS_D = 2, CONS_S = 4, CONS_UNDECIDED = 255 };

// The tag that weighs the reads of a group: the run's group-size tag, unless
// the gs_tag environment setting names another (logged once).
std::string umi_weight_tag(const std::string& groupSizeTag);

// The reads of one UMI group.
class ReadArray : public std::vector<BAMRead*> {
public:
    void setWeightTag(const std::string& tag);
    void copyWeightTag(const ReadArray& other) {
        tag_[0] = other.tag_[0];
        tag_[1] = other.tag_[1];
    }
    // The leading number of the read's weight tag when at least 1, else 1.
    uint32_t weight(const Read* r) const;

    // cols is resized to end - start and zeroed; ins is added to.
    void countColumns(const SoftClipList& clips, int64_t start, int64_t end, std::vector<ColumnCount>& cols,
                      InsertionSupportMap& ins) const;
    // Marks on read offsets for reads that share one alignment; returns the
    // number of marked offsets.
    int markRepeats(std::vector<uint8_t>& marks, int minSpan, int maxUnit) const;

private:
    char tag_[2] = {'X', 'Z'};
};

// Decides each column, trims undecided and deleted ends off [start, end) and
// chooses the insertions (ins is consumed: rejected support moves to shorter
// insertions at the same position).
void call_consensus_ops(const ReadArray& reads, const std::vector<ColumnCount>& cols, InsertionSupportMap& ins,
                        int64_t& start, int64_t& end, std::vector<uint8_t>& rawCigar, InsertionSet& chosen);
void trim_consensus_ops(int64_t& start, int64_t& end, std::vector<uint8_t>& rawCigar, uint8_t value);
// Appends the packed consensus CIGAR to cigar.
void build_consensus_cigar(const std::vector<uint8_t>& rawCigar, const InsertionSet& chosen, int64_t start,
                           int64_t end, std::vector<uint32_t>& cigar);

struct UMI_RepeatingPatternCategory {
    // 1..4 for one base, 5..20 for two (either order), 21..84 for three
    // (any rotation); 0 for a unit with a base other than A, C, G or T.
    static int getCategory(const char* unit, int len);
    static int getBaseCategory(char base);
};

// Marks the runs of copies of k-base units longer than minSpan - 1 bases;
// only unmarked bytes are set. Returns the number of bytes newly set.
int scan_tandem_repeats(const char* seq, int n, uint8_t* marks, int minSpan, int k);
// Units of 1 .. maxUnit bases, shorter units first.
int mark_tandem_repeats(const char* seq, int n, uint8_t* marks, int minSpan, int maxUnit);

// Repeat marks on the consensus of length len: each read's marks projected
// through its alignment onto consensus offsets; returns the marked offsets.
int mark_reads_common_repeating(const ReadArray& reads, const SoftClipList& clips, int64_t start, int64_t end,
                                int len, const std::vector<unsigned char>& rawCigar,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& marks,
                                int minSpan, int maxUnit);

#endif
