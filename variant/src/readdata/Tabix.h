#ifndef READDATA_TABIX_H
#define READDATA_TABIX_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/Binning.h"
#include "readdata/GenomeIndex.h"

class BGZFHandle;

// The index of BGZF-compressed text files: the binning index of the ".tbi"
// format (14-bit windows, 6 levels) or, for contigs past 2^29 positions or
// when asked through VCF_INDEX_TYPE, the ".csi" format.
class Tabix : public GenomeIndex {
public:
    static const int32_t MAGIC_TBI = 0x01494254;  // "TBI\1"
    static const int32_t MAGIC_CSI = 0x01495343;  // "CSI\1"

    struct Header {
        int32_t magic = MAGIC_TBI;
        int32_t min_shift = 14;
        int32_t depth = 5;
        int32_t n_ref = 0;
        int32_t format = 2;
        int32_t col_seq = 1;
        int32_t col_beg = 2;
        int32_t col_end = 2;
        int32_t meta = '#';
        int32_t skip = 0;
        int32_t l_nm = 0;
        uint64_t n_no_coor = 0;
        int64_t minMarkerDist = 0x10000;
    };

    struct Bin {
        int64_t loffset = 0;  // top bit: received a child's chunks (optimize)
        std::vector<Chunk> chunks;
    };

    class Index : public GenomeIndex::ContigIndex {
    public:
        Index(const char* name, int32_t minShift, int32_t depth);
        ~Index() override;
        using ContigIndex::add;
        bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const override;
        void add(uint32_t start, uint32_t end, off_t offset) override;
        void add(const ContigIndex& other, const BlockMap& map) override;
        void skip(int count, off_t offset) override;
        // Folds bins spanning less than minDist into their parents and joins
        // chunks that follow each other in the file. flags: 1 virtual offsets,
        // 2 give up joining when chunks overlap.
        void optimize(int64_t minDist, int flags);
        // Lazy mode: whether bins and linear index are in memory, and freeing them.
        bool loaded() const { return firstWindow >= 0; }
        void freeData();

        int32_t refcnt;       // users in lazy mode
        int32_t firstWindow;  // -1: data not loaded (lazy mode)
        int32_t min_shift;
        int32_t lastShift;
        int64_t filePos;
        std::vector<int64_t> linear;
        std::map<uint32_t, Bin> bins;

        binning::Scheme scheme() const { return binning::Scheme(min_shift, (lastShift - min_shift) / 3); }

    private:
        uint32_t cachedBin_;
    };

    explicit Tabix(const Param& param);
    ~Tabix() override;

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) override;
    bool load(const char* path) override;
    bool save(const char* path) override;
    // In lazy mode a contig's bins are read back from the index file while
    // it has users and freed when the last one lets go.
    ContigIndex* getContigIndex(const char* name) override;
    void releaseContigIndex(ContigIndex* ci) override;
    // The longest contig chooses the binning: past 2^29 positions the index
    // becomes CSI with enough levels.
    void setContigs(const std::vector<Contig>& contigs) override;
    const char* extension() const override { return header_.magic == MAGIC_CSI ? ".csi" : ".tbi"; }

    const Header& header() const { return header_; }
    bool isCsi() const { return header_.magic == MAGIC_CSI; }
    // Lazy loading was asked for and the index file is large enough for it.
    bool lazy() const { return lazy_; }

    // Index files up to this size are loaded whole even in lazy mode.
    static constexpr int64_t LAZY_MIN_FILE = 16384;

private:
    Header header_;
    std::mutex lazyMutex_;  // refcnt, loading and freeing, the kept stream
    bool lazy_;
    std::string indexPath_;
    std::unique_ptr<BGZFHandle> kept_;
};

#endif
