#ifndef READDATA_FILTERS_TRIMPRIMER_H
#define READDATA_FILTERS_TRIMPRIMER_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "readdata/ReadFilter.h"
#include "readdata/filters/AmpliconStats.h"
#include "readdata/filters/AmpliconTable.h"

class Read;

// Finds the amplicon of a panel that a read was amplified from and removes
// its primer bases: lowers their qualities, soft clips or hard clips them,
// and tags the read with the amplicon id. The master is set up once; each
// worker filters with its own clone, whose counts go to the master when the
// clone is destroyed.
class TrimPrimer {
public:
    enum Clip { kUnset = -1, kLowBq = 0, kSoft = 1, kHard = 2 };

    // Aligns a read's soft-clipped bases to a primer for the soft-clip
    // rescue. The engine lives above this layer and is handed in; one
    // instance serves every thread.
    class ClipAligner {
    public:
        struct Result {
            int64_t offset = -1;          // on the clip, of the first aligned primer base
            int64_t referenceLength = 0;  // clip bases the alignment spans
            const uint32_t* cigar = nullptr;  // valid until the thread's next call
            int ncigar = 0;
        };
        virtual ~ClipAligner() {}
        // At set-up: refuses bad engine settings before any read is seen.
        virtual void prepare() const {}
        // clip is the reference of the alignment, primer the alternate.
        virtual void align(const char* clip, int clipLen, const char* primer, int primerLen,
                           Result& result) const = 0;
    };

    explicit TrimPrimer(const std::string& name);
    ~TrimPrimer();
    TrimPrimer(const TrimPrimer&) = delete;
    TrimPrimer& operator=(const TrimPrimer&) = delete;

    // Settings text; false after the messages. Null changes nothing.
    bool parse(const char* text);
    // Loads the table and checks it against the reference; false after the
    // messages.
    bool init(FAHandle* reference);
    TrimPrimer* clone() const;
    // Without an aligner, set-up refuses advanced_match.
    void setAligner(std::shared_ptr<const ClipAligner> aligner) { aligner_ = std::move(aligner); }
    // The read itself (unmatched and kept), a new trimmed read, or null.
    Read* filter(Read* read);
    // On the master once its clones are gone: the summary on standard error
    // and the metrics file. Throws RuntimeError when the file cannot be
    // written. Runs at destruction when never called.
    void finish();

    const AmpliconStats& stats() const { return stats_; }

    std::string name;
    std::string tablePath;
    std::string metricsPath;
    std::string amplicon_tag = "ZA";
    uint32_t trim_base_qual = 0;
    int32_t align_tol = 5;
    int32_t match_mode = 1;
    int32_t trim_mode = 1;
    int32_t discard_unmatched = -1;
    int32_t advanced_match = 1;
    int32_t calc_stat = 1;
    int clip = kUnset;

private:
    struct Match {
        const Amplicon* amplicon = nullptr;
        uint32_t insertStart = 0, insertEnd = 0;
        int64_t startDistance = 0, endDistance = 0;
    };
    enum Side { kStartSide, kEndSide };

    const AmpliconTable::Positions* lookup(const char* contig);
    const Amplicon* matchBothEnds(int64_t s, int64_t e);
    bool rescue(const Read* read, int64_t s, int64_t e);
    bool alignPrimerClip(const Read* read, const Amplicon* a, int64_t s, int64_t e, Match& result);
    void traceAlignment(const Read* read, bool startSide, int64_t distance, const char* clip, int clipLen,
                        const char* primer, int primerLen, const ClipAligner::Result& r) const;
    const Amplicon* matchOneEnd(int64_t x, Side side);
    // Single-end searches; own and other hold what they found. kind is the
    // read's kind; countOnly leaves trimming out.
    const Amplicon* matchSingle(const Read* read, bool ascending, int& kind, bool count);
    Read* trim(const Read* read, const Amplicon* a, int kind, bool rescued);
    Read* unmatched(Read* read);

    std::shared_ptr<AmpliconTable> table_;
    std::shared_ptr<const ClipAligner> aligner_;
    AmpliconStats stats_;
    AmpliconStats* parent_ = nullptr;
    bool isCopy_ = false;
    bool finished_ = true;  // until init succeeds: nothing to report
    // Per copy.
    std::string cachedContig_;
    const AmpliconTable::Positions* cachedPositions_ = nullptr;
    bool cacheValid_ = false;
    bam1_t* scratch_ = nullptr;
    Match match_;
};

// The read filter "TrimPrimerReadTransform" around one TrimPrimer.
class TrimPrimerReadTransform : public ReadFilter {
public:
    explicit TrimPrimerReadTransform(const std::string& name);
    explicit TrimPrimerReadTransform(TrimPrimer* trimmer);
    Read* filter(Read* read) override { return trimmer_->filter(read); }
    bool parse(const char* settings) override { return trimmer_->parse(settings); }
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    ReadTransform* clone(FAHandle* reference) const override;
    void finish() override { trimmer_->finish(); }
    static void printHelp(const char* name);

    TrimPrimer& trimmer() { return *trimmer_; }

private:
    std::unique_ptr<TrimPrimer> trimmer_;
};

#endif
