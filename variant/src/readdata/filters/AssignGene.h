#ifndef READDATA_ASSIGNGENE_H
#define READDATA_ASSIGNGENE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam1.h"

class FAHandle;
class Read;
class thread_coop;

// One feature interval of a GTF file: contig index, 0-based start,
// exclusive end.
struct GeneInterval {
    int32_t contig;
    uint32_t start;
    uint32_t end;
    bool operator<(const GeneInterval& o) const {
        if (contig != o.contig) return contig < o.contig;
        if (start != o.start) return start < o.start;
        return end < o.end;
    }
};

struct GeneRecord {
    std::string geneId;
    std::string geneName;
    int32_t index = 0;  // in the table's genes
};

// The gene table of a GTF file and the assignment of reads to the gene their
// aligned bases overlap most (GN tag), or to a label of the genomic bin
// around them when no gene wins or the mapping quality is low. Copies share
// the table, which never changes after loading.
class AssignGene {
public:
    struct Table {
        std::vector<std::string> contigs;      // reference contigs, by index
        std::vector<int32_t> maxGeneLength;    // longest interval per contig
        // Every interval once, in order, with the gene of its last line.
        std::vector<std::pair<GeneInterval, const GeneRecord*>> sorted;
        // The same entries as flat columns, searched per read: start, end,
        // the gene's place in genes, and the furthest end of the contig's
        // entries up to this one (it only grows within a contig, so it can
        // be searched). A contig's entries are [first[c], first[c + 1]).
        std::vector<uint32_t> starts, ends, gene, reach;
        std::vector<size_t> first;
        std::deque<GeneRecord> genes;  // in load order, never moved
        // No gene holds two entries: a read of one aligned stretch then
        // needs no per-gene totals.
        bool oneEntryPerGene = true;
        // The gene of an interval, null when it is not in the table.
        const GeneRecord* find(const GeneInterval& g) const;
    };

    explicit AssignGene(const std::string& name) : name_(name) {}
    virtual ~AssignGene() {}
    virtual AssignGene* clone() const;
    // Options gtf, type, min_mapq, split_on_N, ref_interval, debug; others
    // are ignored. False, after "%s: requires gtf", without a gtf.
    virtual bool parse(const char* text);
    // Loads the table (parsing on the pool, when given); false after the
    // message when that fails.
    virtual bool init(const FAHandle* reference, thread_coop* pool = nullptr);
    // Tags a mapped read; a read that is not a BAMRead comes back as a new
    // BAMRead.
    virtual Read* filter(Read* read);
    virtual bam1_t* assign(bam1_t* b);

    // Fills the table from a GTF file: false after printing the failure
    // (what was loaded before the failing line stays).
    // blockBytes: the size of a read from the file; with a pool, the lines
    // of a read are parsed in pieces of at least pieceBytes side by side.
    bool loadGtf(const char* path, const FAHandle* reference, size_t blockBytes = 1 << 20,
                 thread_coop* pool = nullptr, size_t pieceBytes = 64 << 10);
    // Adds the overlap of every stored interval with [s, e) of contig c to
    // its gene's total.
    void collectOverlaps(int32_t c, uint32_t s, uint32_t e);
    // The two genes of largest overlap with [s, e) of contig c (indices in
    // genes, -1 for none) when no gene holds two entries.
    void topTwo(int32_t c, uint32_t s, uint32_t e, int64_t& best, int64_t& bestOv, int64_t& second,
                int64_t& secondOv);

    const Table& table() const { return *table_; }

    std::string gtf;
    std::string type = "gene";
    int minMapq = 60;
    int splitOnN = 0;
    int refInterval = 1000;
    int debug = 0;

private:
    void writeBin(bam1_t* b, uint32_t mid);
    void writeTag(bam1_t* b, const char* text, size_t len);

    std::string name_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
    // The first entry of [lo, hi) that reaches past s; reads come in order,
    // so the search starts from the last answer.
    size_t firstReaching(size_t lo, size_t hi, uint32_t s);

    // Per-read scratch: each gene's total (zero between reads), and the
    // genes in order of first overlap (a gene may repeat).
    std::vector<int64_t> total_;
    std::vector<uint32_t> touched_;
    size_t nTouched_ = 0;
    std::string label_;  // the last bin label, of labelTid_ from labelFrom_ to labelTo_
    int32_t labelTid_ = -1;
    uint32_t labelFrom_ = 0, labelTo_ = 0;
    size_t labelLen_ = 0;
    // Whether the last writeTag moved or grew the record.
    int moved_ = 0;
    size_t cursor_ = 0;  // the last answer of firstAtOrAfter
    // The last stretch given to topTwo and its answer: duplicates and reads
    // of one length from one start come together.
    int32_t memoTid_ = -1;
    uint32_t memoS_ = 0, memoE_ = 0;
    int64_t memoBest_ = -1, memoBestOv_ = 0, memoSecondOv_ = 0;
};

#endif
