#ifndef ALGO_METRICS_ARTIFACTLIBRARYMETRICS_H
#define ALGO_METRICS_ARTIFACTLIBRARYMETRICS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "algo/metrics/ArtifactCounter.h"

// The two artifact kinds: rates by read orientation (pre-adapter) and by
// the strand that carries the context (bait bias).
enum class ArtifactKind { PreAdapter, BaitBias };

struct ArtifactSummaryHalf {
    double TOTAL_QSCORE = 0;
    std::string WORST_CXT;
    double WORST_CXT_QSCORE = 0;
    std::string WORST_PRE_CXT;
    double WORST_PRE_CXT_QSCORE = 0;
    std::string WORST_POST_CXT;
    double WORST_POST_CXT_QSCORE = 0;
    std::string ARTIFACT_NAME;
};

// One (reference base, substituted base) pair of a library.
struct ArtifactSummary {
    std::string REF_BASE, ALT_BASE;
    ArtifactSummaryHalf preAdapter, baitBias;
};

struct SubstitutionErrorSummary {
    std::string REF_BASE, ALT_BASE, SUBSTITUTION;
    int64_t REF_COUNT = 0;
    int64_t ALT_COUNT = 0;
    double SUBSTITUTION_RATE = 0;
};

// G>T and C>A evidence of one C-centred context.
struct OxoGContextMetric {
    int64_t TOTAL_SITES = 0, TOTAL_BASES = 0, REF_NONOXO_BASES = 0, REF_OXO_BASES = 0, REF_TOTAL_BASES = 0,
            ALT_NONOXO_BASES = 0, ALT_OXO_BASES = 0, C_REF_REF_BASES = 0, G_REF_REF_BASES = 0,
            C_REF_ALT_BASES = 0, G_REF_ALT_BASES = 0;
    double OXIDATION_ERROR_RATE = 0, OXIDATION_Q = 0, C_REF_OXO_ERROR_RATE = 0, C_REF_OXO_Q = 0,
           G_REF_OXO_ERROR_RATE = 0, G_REF_OXO_Q = 0;
};

// The six output tables, in the order of their files' suffixes.
enum class ArtifactTable { PreAdapterDetail, PreAdapterSummary, BaitBiasDetail, BaitBiasSummary, ErrorSummary, Oxidation };
const int kArtifactTables = 6;
// ".pre_adapter_detail_metrics" and so on.
const char* artifactSuffix(ArtifactTable table);
// The table's header line, without line end.
const char* artifactHeader(ArtifactTable table);

// One table's text on its way to its file: appended to, and written out
// whenever it grows past a bound (kept whole without a file).
struct ArtifactOutput {
    std::string text;
    FILE* file = nullptr;
    int writeErrno = 0;  // of the first failed write (large writes bypass the buffer)
    bool allocateAhead = true;  // until the file refuses it
    off_t allocatedTo = 0;      // end of the blocks allocated ahead
    static constexpr size_t kAllocateAhead = (size_t)256 << 10;
    static constexpr off_t kAllocateStep = (off_t)64 << 20;
    void flush(size_t keep);
    void write(const char* data, size_t n);
    // Frees the blocks allocated past the file's end.
    void releaseAhead();
};

class thread_coop;
struct ArtifactText;

// One library's counters and everything derived from them at the end of
// the run. Counters come from the summed per-window tallies (or from an
// explicit table when one is filled) and are computed as rows are written,
// never all held: at context size 5 the table has 12.6 million counters.
class ArtifactLibraryMetrics {
public:
    // tally: windows * 8 counts (see tallyIndex) or null when nothing was
    // counted; it must outlive the object.
    explicit ArtifactLibraryMetrics(int k, const uint64_t* tally = nullptr);
    // The same from 32-bit counts.
    ArtifactLibraryMetrics(int k, const uint32_t* tally);

    // The counts of counter i (derived values zero).
    ArtifactCounter counter(size_t i) const;
    // Appends the library's rows of all six tables to outputs (indexed by
    // ArtifactTable), computing the counters in chunks on the pool (null:
    // on the caller); fills the summaries and substitution records.
    void write(const std::string& sampleAlias, const std::string& library, ArtifactOutput* outputs,
               thread_coop* pool);

    // F[c / NF] + reference base + F[c mod NF] of counter i.
    std::string contextString(size_t counter) const;
    // Key of oxidation row i: F[i / NF] + "C" + F[i mod NF], so that the
    // rows' index order is the keys' byte order.
    std::string oxidationKey(size_t entry) const;
    // The oxidation row of key i: from the G>T counter of its reverse
    // complement and the C>A counter of its own context.
    // partnerRow: the tally row of oxidationPartner(entry), when gathered
    // (values of the tally's width).
    OxoGContextMetric oxidation(size_t entry, const void* partnerRow = nullptr) const;
    // The window of the G>T counter that oxidation row i reads: the reverse
    // complement of its C-centred window.
    size_t oxidationPartner(size_t entry) const;

    ArtifactContexts cx;
    std::vector<std::string> flankStrings;
    const uint64_t* tally;
    const uint32_t* narrowTally = nullptr;  // instead of tally
    std::vector<ArtifactCounter> counters;                // when filled, used instead of the tally
    std::vector<ArtifactSummary> summaries;               // 12, pair order
    std::vector<SubstitutionErrorSummary> substitutions;  // 12, pair order
    std::vector<SubstitutionErrorSummary> errorSummary;   // 6: each pair with its complement
    size_t chunkCounters = 1 << 14;                       // counters per task of write
    // Two zeroed buffers of reverseRowsSize() values of the tally's width
    // each for write, made by the caller (null: write makes its own).
    void* reverseBuffers[2] = {nullptr, nullptr};
    // Values of one reverse-row buffer; 0 when write gathers none.
    size_t reverseRowsSize() const { return fromTally() ? gatheredReverseRows(cx.k) : 0; }
    bool fromTally() const { return (tally || narrowTally) && counters.empty(); }
    // The same for a tally of context size k.
    static size_t gatheredReverseRows(int k);

private:
    struct Chunk;
    struct Item;
    std::vector<std::string> rightFlanks;  // flank + tab, at least 8 bytes
    std::vector<uint32_t> reverseFlanks;   // reverse complement of each flank code
    // The members below read the tally through T, its width.
    template <class T>
    void computeChunk(Chunk& chunk, const std::string& alias, const std::string& library, const T* tally) const;
    template <class T>
    void computeOxidation(size_t begin, size_t end, const std::string& prefix, const T* tally, const T* gathered,
                          ArtifactText& text) const;
    template <class T>
    OxoGContextMetric oxidationOf(size_t entry, const T* tally, const T* partnerRow) const;
    // Part of the rows of every reverse-complement window of one centre, by
    // context code.
    template <class T>
    void gatherReverse(int centre, size_t part, size_t parts, const T* tally, T* out) const;
    template <class T>
    void writeFrom(const T* tally, const std::string& alias, const std::string& library, ArtifactOutput* outputs,
                   thread_coop* pool);
    void appendContext(std::string& out, size_t counter) const;
};

// "OxoG", "Deamination", "Gref", "Cref" or "NA".
const char* artifactName(char ref, char alt, ArtifactKind kind);
// Backwards with A/C/G/T complemented; other letters dropped.
std::string reverseComplement(const std::string& text);
// All 4^k flanks in ascending flank-code order ("" for k = 0).
std::vector<std::string> enumerateFlanks(int k);
// First index of the smallest Q of the kind; *q gets it.
size_t findWorst(const std::vector<ArtifactCounter>& counters, ArtifactKind kind, double* q);

// The number forms of the tables: a rate to six decimals after rounding
// rate * 1e6 in single precision; an integer Q; a summary Q (whole numbers
// without a point, negative zero as "-0").
void appendRate(std::string& out, double rate);
void appendIntegerQ(std::string& out, double q);
void appendSummaryQ(std::string& out, double q);

#endif
