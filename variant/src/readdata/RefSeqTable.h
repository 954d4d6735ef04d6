#ifndef READDATA_REFSEQTABLE_H
#define READDATA_REFSEQTABLE_H

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <string>
#include <vector>

struct RefSeqGene;

// One coding transcript of a refGene line. Coordinates as in the file
// (0-based starts, exclusive ends).
struct RefSeqTranscript {
    int32_t bin = 0;
    bool strand = false;  // "+"
    int32_t txStart = 0, txEnd = 0, cdsStart = 0, cdsEnd = 0, exonCount = 0;
    std::pmr::vector<int32_t> exonStarts, exonEnds, exonFrames;
    int32_t score = 0, cdsStartStat = 0, cdsEndStat = 0;
    std::string name;
    const std::string* contig = nullptr;
    RefSeqGene* gene = nullptr;

    RefSeqTranscript() = default;
    // Exon lists from the given memory.
    explicit RefSeqTranscript(std::pmr::memory_resource* memory)
        : exonStarts(memory), exonEnds(memory), exonFrames(memory) {}

    // The span meets [start, end) and so does one of the exons.
    bool overlaps(int32_t start, int32_t end) const;
};

struct RefSeqGene {
    int32_t index = -1;  // order of the gene's first kept transcript in the file
    std::string name;
    std::vector<RefSeqTranscript*> transcripts;
};

// A gene table in the refGene layout (16 tab-separated columns), coding
// transcripts only, looked up by region. Filled once, read-only after.
class RefSeqTable {
public:
    // Reads the file; false after printing the reason on standard error.
    // Files of several pieces of pieceBytes are read by a thread a piece.
    static constexpr size_t kPieceBytes = (size_t)1 << 20;
    bool load(const std::string& path, size_t pieceBytes = kPieceBytes);
    // Genes with an exon meeting [start, end) of the contig, each once in
    // the order of its first such transcript, or once per transcript with
    // countEachTranscript; whether any.
    bool findGenes(const char* contig, int32_t start, int32_t end, std::vector<RefSeqGene*>& genes,
                   bool countEachTranscript) const;
    // The same genes as indexes (RefSeqGene::index) plus offset, appended to
    // indexes.
    void findGeneIndexes(const char* contig, int32_t start, int32_t end, std::vector<int32_t>& indexes,
                         bool countEachTranscript, int32_t offset = 0) const;
    // The contig's transcripts meeting [start, end), each once, in file order.
    bool findTranscripts(const char* contig, int32_t start, int32_t end,
                         std::vector<RefSeqTranscript*>& transcripts) const;

    const std::vector<RefSeqGene*>& genesByIndex() const { return byIndex; }

private:
    // One exon of a transcript (index in file order) in the bins it covers,
    // with what a look-up needs of the transcript: met exons are many and
    // their transcripts' records lie far apart.
    struct BinnedExon {
        int32_t start, end;
        uint32_t transcript;  // kOutsideSpan: the exon reaches past the transcript's span
        int32_t gene = -1;    // the gene's index
    };
    static constexpr uint32_t kOutsideSpan = 1u << 31;
    // A contig's transcripts in file order, and their exons listed per bin
    // of kBinShift bits of position, so that a look-up reads only the exons
    // near the region however long the transcripts around it are.
    struct Contig {
        std::vector<RefSeqTranscript*> transcripts;
        std::vector<uint32_t> binStart;  // bin b: exons[binStart[b], binStart[b + 1])
        std::vector<BinnedExon> exons;
        std::vector<BinnedExon> loaded;  // every exon in file order, until binned
        // By transcript number: its span and gene, read by look-ups without
        // a visit to each transcript met.
        std::vector<std::pair<int32_t, int32_t>> spans;
        std::vector<RefSeqGene*> geneOf;
        std::vector<int32_t> geneIndexOf;  // the gene's index, without a visit to it
        uint32_t binOf(int64_t pos) const;
    };
    // Numbers of the contig's transcripts meeting [start, end), ascending;
    // the contig, or null when it has no transcripts.
    const Contig* findNumbers(const char* contig, int32_t start, int32_t end, std::vector<uint32_t>& found) const;
    // The same as transcript number << 32 | gene index, the first count
    // entries of found (which only grows).
    const Contig* findKeys(const char* contig, int32_t start, int32_t end, std::vector<uint64_t>& found,
                           size_t& count) const;
    static constexpr int kBinShift = 8;
    void buildBins(Contig& k);
    // The transcripts of one piece of the file, placed by the thread that
    // read it. Their lists live in the piece's arena, given back at once: a
    // table of 70,000 transcripts is a few hundred thousand small blocks.
    struct Placed {
        std::pmr::monotonic_buffer_resource arena;
        std::deque<RefSeqTranscript> transcripts;
        explicit Placed(size_t bytes) : arena(bytes) {}
    };
    std::deque<Placed> placed;
    std::map<std::string, Contig, std::less<>> byContig;  // found by a contig's text as it is
    std::unordered_map<std::string, RefSeqGene> genes;  // nodes stay put
    std::vector<RefSeqGene*> byIndex;
};

#endif
