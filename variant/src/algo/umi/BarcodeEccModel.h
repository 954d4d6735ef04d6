#ifndef ALGO_UMI_BARCODEECCMODEL_H
#define ALGO_UMI_BARCODEECCMODEL_H

// Splitting duplicate clusters by the UMI each read carries in a tag. The
// base model groups reads by identical UMI text; it also learns once per run
// whether the values carry a duplex strand suffix ("-0", "-1", "-2"), which
// is then not part of the group key.

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/dedup/DedupImpl.h"

class BAMRead;
class Read;
class SmallStringStore;
class TagStat;
class thread_coop;
struct bam1_t;

// One report record of a UMI merge.
struct TagMatchRecord {
    const Read* read = nullptr;
    int32_t distance = 0;
    int32_t target_size = 0;
    std::string text;  // filled only when merge reports are printed
};
typedef std::deque<TagMatchRecord> TagMatchList;

// A barcode key: bytes living in a string store or in a read's own tag.
struct BarcodeKey {
    const char* data;
    int32_t len;
    bool operator==(const BarcodeKey& o) const;
};
struct BarcodeKeyHash {
    size_t operator()(const BarcodeKey& k) const;
};

// Barcode -> the cluster elements carrying it. Nodes never move.
template <class E>
using BarcodeBuckets = std::unordered_map<BarcodeKey, std::vector<E>, BarcodeKeyHash>;
typedef std::pair<BAMRead*, BAMRead*> ReadPair;
typedef BarcodeBuckets<ReadPair> BarcodeBucketMap;
typedef BarcodeBuckets<BAMRead*> BarcodeReadBucketMap;

class BarcodeECCModelBase {
public:
    explicit BarcodeECCModelBase(const std::string& tag, int32_t dual = -1) : tag_(tag), dual_(dual) {}
    virtual ~BarcodeECCModelBase() {}

    const std::string& tag() const { return tag_; }
    // -1 undecided, 0 plain values, 1 values end in '-' and a strand digit.
    int32_t dual() const { return dual_.load(std::memory_order_acquire); }
    void setDual(int32_t d) { dual_.store(d, std::memory_order_release); }

    // The string value of the model's tag, null when the record lacks it.
    const char* getBarcode(const bam1_t* b) const;
    // The checked value of r's tag, null when absent. Throws "<prefix>:
    // Invalid <tag> tag value ..." for a value that is not a string, is
    // empty, or in a duplex run lacks its strand suffix after a base.
    const char* checkedBarcode(const BAMRead* r, const char* prefix) const;

    virtual void reset() {}
    virtual const char* lookup(const char* text) const { return text; }
    virtual const char* lookupComposite(const char* text, char*) const { return text; }

    // The bucket key of one element: the checked value of its first read
    // (the mate's value is checked too), without the strand suffix in a
    // duplex run; len -1 when the first read has no tag. Copies, when a
    // lookup makes them, go to store.
    BarcodeKey elementKey(const BAMRead* first, const BAMRead* second, SmallStringStore& store) const;
    void bucketPairs(const PairedReadCluster& in, BarcodeBucketMap& map, PairedReadCluster& noTag,
                     SmallStringStore& store) const;
    void bucketReads(const SingleReadCluster& in, BarcodeReadBucketMap& map, SingleReadCluster& noTag,
                     SmallStringStore& store) const;
    // One output cluster per UMI (and one for the untagged elements first).
    virtual void groupPairs(const PairedReadCluster& in, PairedReadClusterArray& out, TagMatchList* report,
                            thread_coop* pool) const;
    virtual void groupReads(const SingleReadCluster& in, SingleReadClusterArray& out, TagMatchList* report,
                            thread_coop* pool) const;
    // Decides the duplex state from the first tagged read; once decided it
    // returns at once.
    void checkTagValue(const std::list<Read*>& reads, const std::string& prefix);

protected:
    std::string tag_;
    std::atomic<int32_t> dual_;

private:
    BarcodeKey keyOf(const char* v, SmallStringStore& store, bool& copied) const;
};

void build_output_clusters(const PairedReadCluster& in, const BarcodeBucketMap& map, PairedReadClusterArray& out);
void build_output_clusters(const SingleReadCluster& in, const BarcodeReadBucketMap& map,
                           SingleReadClusterArray& out);

// Fills set with the barcodes of a superlist (gzip or plain text, one a line,
// '#' lines skipped). False, with the reason on standard error, when the file
// cannot be opened or read whole, or a barcode is not length long.
bool load_barcode_superlist(const char* path, TagStat& set, int32_t length);

#endif
