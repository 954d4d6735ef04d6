/*
 * Keeps the settings and working state of a UMI stage: parsed options, a pool of reusable BAM
 * records, the padded reference window, strand bits and mate corrections. One context owns
 * barcode_; others built from it borrow that and the callers, but have their own reference window
 * and allele counts. They copy the options as they stand, so setOptions on the source must come
 * first. Each fetchRef call replaces the window. The record pool has its own mutex, and records
 * leave it through take and return through give.
 */
#include "algo/umi/UmiContext.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/Algo.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "algo/umi/LocusAlleleCount.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/UmiReadEnds.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Failed to fetch reference %s:%u-%u", "%s: Missing reference", "%s: invalid %s %s");

int umi_ecc_option(const std::string& stage, const char* option, const char* text) {
    // Twice a distance, a distance plus two and the magnitude of a mode must
    // all stay within an int.
    const int64_t bound = strcmp(option, "umi_ecc_mode") == 0 ? INT32_MAX : 1000000000;
    const int64_t v = dedupDecimalOption(stage, option, text, bound);
    // The lower limit is tested here. For umi_ecc_mode, -2147483648 is refused because its
    // magnitude does not fit an int, while -2147483647 passes.
    if (v < -bound) throw InvalidArgument(format_error("%s: invalid %s %s", stage.c_str(), option, text));
    return (int)v;
}

// Only the presence of the key counts, not its value.
bool has_consensus_model(const VCFHeader& header) {
    size_t pos = 0;
    return header.getValue("consensus_mod_1", pos) != nullptr;
}

UmiRecordPool::~UmiRecordPool() {
    for (bam1_t* b : spare_) bam1_destroy(b);
}

// A spare record comes back with its old fields and data buffer, since neither take nor give
// resets it, so the caller must overwrite what it uses. The caller owns the record until it is
// given back or destroyed. A new one is allocated outside the lock.
bam1_t* UmiRecordPool::take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
            bam1_t* b = spare_.back();
            spare_.pop_back();
            return b;
        }
    }
    bam1_t* b = bam1_init();
    if (!b) throw std::bad_alloc();
    return b;
}

// Takes ownership of every record in the queue, which must hold no null ones, and leaves the queue
// empty. Records are either pooled or destroyed, the latter after the lock is released.
void UmiRecordPool::give(PassThroughQueue& q) {
    // Enough for the windows in flight; a rare long record is not kept.
    constexpr size_t kMaxSpare = 1 << 17;
    constexpr int32_t kMaxData = 1 << 16;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : q) {
            // A full pool or a data buffer above 65536 bytes leaves the record in the queue, to be
            // destroyed below.
            if (spare_.size() >= kMaxSpare || e.first->m_data > kMaxData) continue;
            try {
                spare_.push_back(e.first);
                // Cleared only after push_back has succeeded, so a record is never both pooled and
                // destroyed. If push_back throws, the entry still holds its record for the loop
                // below.
                e.first = nullptr;
            } catch (const std::bad_alloc&) {
                break;  // the rest are freed below
            }
        }
    }
    for (auto& e : q) bam1_destroy(e.first);
    q.clear();
}

UmiContext::UmiContext(const ReadFileHeader* h) : header(h) {
    simplex.umi_tag.clear();
    simplex.min_base_qual = 10;
    simplex.model.err_model_mode = 1;
    simplex.model.err_model_train_min_base_qual = 25;
    simplex.local_realign_nonoverlap = 0;
    UmiSwitches::get();
}

// Builds a context that borrows from s, so s must outlive it. The bool only tells this constructor
// from the copy constructor. A borrowing context can itself serve as the source.
UmiContext::UmiContext(const UmiContext& s, bool) : header(s.header) {
    simplex = s.simplex;
    duplex = s.duplex;
    dedupParams = s.dedupParams;
    stageName = s.stageName;
    dumpDir = s.dumpDir;
    tempDir = s.tempDir;
    umi_ecc_mode = s.umi_ecc_mode;
    umi_ecc_dist = s.umi_ecc_dist;
    umi_ecc_lev_dist = s.umi_ecc_lev_dist;
    rna = s.rna;
    refPadding = s.refPadding;
    debug = s.debug;
    umi_polish_sc = s.umi_polish_sc;
    umi_model_min_base_qual = s.umi_model_min_base_qual;
    rewriteUmiTag = s.rewriteUmiTag;
    rmdup = s.rmdup;
    barcode_ = s.barcode_;
    sharedSimplex_ = s.simplexCaller();
    sharedDuplex_ = s.duplexCaller();
    nonOwning_ = 1;
    // Starts empty instead of sharing the source's counts, so each context counts on its own.
    if (s.alleleCounts) alleleCounts.reset(new UMI_MODEL::LocusAlleleCount());
}

UmiContext::~UmiContext() {
    // barcode_ belongs to the source context, so deleting it here would free it twice. The debug
    // statistics are likewise printed only by an owning context.
    if (nonOwning_) {
        barcode_ = nullptr;
        return;
    }
    delete barcode_;
    if (debug) stats.print(stderr);
}

// Unknown keys are skipped. The umi_ecc options go through umi_ecc_option and can throw, while the
// other numbers use strtol, where text without a number becomes 0.
void UmiContext::setOptions(const std::map<std::string, std::string>& options) {
    auto num = [](const std::string& v) { return (int)strtol(v.c_str(), nullptr, 10); };
    for (const auto& kv : options) {
        const std::string& k = kv.first;
        if (k == "umi_tag")
            simplex.umi_tag = kv.second;
        else if (k == "umi_ecc_mode")
            umi_ecc_mode = umi_ecc_option(stageName, k.c_str(), kv.second.c_str());
        else if (k == "umi_ecc_dist")
            umi_ecc_dist = umi_ecc_option(stageName, k.c_str(), kv.second.c_str());
        else if (k == "umi_ecc_lev_dist")
            umi_ecc_lev_dist = umi_ecc_option(stageName, k.c_str(), kv.second.c_str());
        else if (k == "umi_min_reads")
            simplex.min_reads = num(kv.second);
        else if (k == "umi_group_size_tag")
            simplex.group_size_tag = kv.second;
        else if (k == "umi_min_base_qual")
            simplex.min_base_qual = num(kv.second);
        else if (k == "umi_polish_sc")
            umi_polish_sc = num(kv.second);
    }
    // Done after the loop so that the result does not depend on key order. A non-zero
    // umi_ecc_lev_dist overrides umi_ecc_dist with its magnitude: 1 and -2 give a distance of 2,
    // and the sign stays in umi_ecc_lev_dist.
    if (umi_ecc_lev_dist) umi_ecc_dist = std::abs(umi_ecc_lev_dist);
}

// Loads the bases around [start, end) and returns the end of the window really held. An empty
// range clears the window and needs no reference.
Locus UmiContext::fetchRef(const AlgoContext& context, Locus start, Locus end) {
    static TimerStats* timer = TimerStats::lookup("uc_fetch_ref");
    if (start >= end) {
        refStart_ = refEnd_ = 0;
        refBases_.clear();
        return refEnd_;
    }
    ScopedTimer t(timer);
    const Locus pad = (Locus)std::max(refPadding, 10);
    // Locus is unsigned, so both ends are tested before padding to keep them from wrapping. With
    // refPadding 5 the pad is 10, and [4, 20) becomes [0, 30).
    refEnd_ = end > (Locus)-1 - pad ? (Locus)-1 : end + pad;
    refStart_ = start < pad ? 0 : start - pad;
    const char* contig = context.shard.contig ? context.shard.contig : "(none)";
    if (!context.reference) throw RuntimeError(format_error("%s: Missing reference", stageName.c_str()));
    refBases_.resize((size_t)(refEnd_ - refStart_));
    const int got = context.reference->fetch(context.shard.contig, refStart_, refEnd_, refBases_.data());
    if (got < 0) {
        // An empty window would silently change every consensus base.
        const Locus a = refStart_, b = refEnd_;
        // The window is emptied before the throw so that stale bases cannot be used; a and b keep
        // the requested range for the message.
        refBases_.clear();
        refEnd_ = refStart_;
        throw RuntimeError(format_error("%s: Failed to fetch reference %s:%u-%u", stageName.c_str(), contig, a, b));
    }
    // A fetch may return fewer bases than asked for, and the end then moves in so that refBases_
    // and [refStart_, refEnd_) stay the same length.
    refBases_.resize((size_t)got);
    refEnd_ = refStart_ + (Locus)got;
    return refEnd_;
}

namespace {

template <class Info>
void markStrand(const std::string& tag, int protocol, uint8_t& bits, const Read* first, const Read* second) {
    // Clears bit 1, so a repeated call starts afresh; only the bits in 0x90 survive.
    bits &= 0x90;
    const Read* r = first ? first : second;
    const int32_t digit = get_umi_strand(dynamic_cast<const BAMRead*>(r), tag);
    if ((digit != 0 && digit != 1) || protocol != 0) return;
    if (first) {
        const bool r1 = (first->flag & BAM_FREAD1) != 0;
        if ((digit == 0 && r1) || (digit == 1 && !r1)) bits |= 1;
    } else if (second) {
        // The test is the reverse of the one for first, because this is the other mate. With digit
        // 0, a pair whose first is read 1 gets the bit, and so does its read 2 when it stands
        // alone as second.
        const bool r1 = (second->flag & BAM_FREAD1) != 0;
        if ((digit == 0 && !r1) || (digit == 1 && r1)) bits |= 1;
    }
}

} // namespace

void UmiContext::setDuplexStrand(PairInfo& info) const {
    markStrand<PairInfo>(simplex.umi_tag, simplex.duplex_umi_protocol, info.strandBits, info.first, info.second);
}

void UmiContext::setDuplexStrand(SingleInfo& info) const {
    // The lone read is passed as first, so its own read-1 flag is tested directly.
    markStrand<SingleInfo>(simplex.umi_tag, simplex.duplex_umi_protocol, info.strandBits, info.read, nullptr);
}

// Writes the corrected values to the record b and leaves r alone; r serves as lookup key and as
// the note's reference. mateFix must be set before the call.
void UmiContext::applyMateFix(const Read* r, bam1_t* b, std::vector<MateFixNote>& notes) const {
    auto it = mateFix->find(const_cast<Read*>(r));
    if (it == mateFix->end()) return;
    const uint16_t flag = (uint16_t)it->second.first;
    uint8_t changes = 0;
    // Compared before the flag is overwritten, or no change would be seen. Going from flag 99 to
    // 67 drops the mate-reverse bit 32, so changes becomes 2. Differences in other bits are
    // written without a note.
    if ((flag ^ b->core.flag) & BAM_FMUNMAP) changes |= 1;
    if ((flag ^ b->core.flag) & BAM_FMREVERSE) changes |= 2;
    b->core.flag = flag;
    if (fixIsize && it->second.second != b->core.isize) {
        changes |= 4;
        b->core.isize = it->second.second;
    }
    if (changes) notes.push_back({r, changes});
}
