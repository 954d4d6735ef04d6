#ifndef READDATA_LINEARINDEX_H
#define READDATA_LINEARINDEX_H

#include <string>
#include <utility>
#include <vector>

#include "readdata/GenomeIndex.h"

class IOHandle;

// The ".idx" index of plain text files (version 3 feature index): per contig
// either a linear index of fixed-width bins or an interval tree of blocks of
// 600 records.
class LinearIndex : public GenomeIndex {
public:
    enum { TYPE_LINEAR = 1, TYPE_TREE = 2 };
    static const int32_t MAGIC = 0x58444954;  // "TIDX"
    static const int64_t UNKNOWN = 4294967295LL;

    struct Header {
        int32_t magic = MAGIC;
        int32_t type = TYPE_LINEAR;
        int32_t version = 3;
        std::string path;
        int64_t size = 0;
        int64_t time = 0;  // milliseconds
        std::string md5;
        int32_t flags = 0;
        std::vector<std::pair<std::string, std::string>> properties;
    };

    // Reads a serialized index; the cursor never runs past the end.
    struct Reader {
        const char* p;
        const char* end;
        bool i32(int32_t& v);
        bool i64(int64_t& v);
        bool str(std::string& s);

    private:
        template <class T> bool num(T& v);
    };

    class ChrIndex : public GenomeIndex::ContigIndex {
    public:
        using ContigIndex::ContigIndex;
        using ContigIndex::add;
        virtual void optimize(double threshold) = 0;
        virtual bool read(Reader& in) = 0;
        virtual void write(std::string& out) const = 0;
    };

    class LinearChrIndex : public ChrIndex {
    public:
        LinearChrIndex(const char* name, int32_t binWidth);
        bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const override;
        void done() override;
        void add(uint32_t start, uint32_t end, off_t offset) override;
        void add(const ContigIndex& other, const BlockMap& map) override;
        void skip(int count, off_t offset) override;
        void optimize(double threshold) override;
        bool read(Reader& in) override;
        void write(std::string& out) const override;

        int32_t firstBin;
        int32_t binWidth;
        int32_t longestFeature;
        std::vector<int64_t> entries;
    };

    struct Interval {
        uint32_t sloc = 0;  // start of the block's first record
        uint32_t eloc = 0;  // largest end of the block's records, exclusive
        uint32_t count = 0;
        int64_t soff = 0;   // offset of the first record
        int64_t eoff = 0;   // offset past the last record
        bool operator<(const Interval& o) const {
            if (sloc != o.sloc) return sloc < o.sloc;
            if (eloc != o.eloc) return eloc < o.eloc;
            if (soff != o.soff) return soff < o.soff;
            return eoff < o.eoff;
        }
    };

    class IntervalTreeChrIndex : public ChrIndex {
    public:
        static const uint32_t BLOCK = 600;
        explicit IntervalTreeChrIndex(const char* name);
        bool query(uint32_t start, uint32_t end, std::vector<Chunk>& chunks) const override;
        void setStart(off_t offset) override;
        void done() override;
        void add(uint32_t start, uint32_t end, off_t offset) override;
        void add(const ContigIndex& other, const BlockMap& map) override;
        void skip(int count, off_t offset) override;
        void optimize(double) override {}
        bool read(Reader& in) override;
        void write(std::string& out) const override;

        const std::vector<Interval>& intervals() const { return tree_; }

    private:
        void insert(const Interval& iv);
        void closeBlock();
        void rebuildMaxEnd();
        // Sorted by (sloc, eloc, soff, eoff); maxEnd_[i] = max eloc of [0, i].
        std::vector<Interval> tree_;
        std::vector<uint32_t> maxEnd_;
        Interval curr_;
    };

    explicit LinearIndex(const Param& param);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) override;
    bool load(const char* path) override;
    bool save(const char* path) override;
    const char* extension() const override { return ".idx"; }

    const Header& header() const { return header_; }
    int32_t binWidth() const { return binWidth_; }
    // Kind of the contig indexes made from now on (tests, format conversion).
    void setType(int type) { header_.type = type; }
    // 1 linear, 2 interval tree: fixed per process by VCF_INDEX_TYPE.
    static int processType();

private:
    Header header_;
    int32_t binWidth_;
    double threshold_;
};

#endif
