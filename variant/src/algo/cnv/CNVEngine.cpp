#include "algo/cnv/CNVEngine.h"

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroup.h"

ERROR_FORMATS("%s: read %s at %s:%u in %s has no read group; every read needs one to name its sample.",
              "%s: failed to read the reference at %s:%u-%u");

CNV::Engine::Engine(const AlgoContext& context_, CNV* stage) : Algo::Engine(context_, stage), stage_(stage) {}

CNV::Engine::~Engine() {}

void CNV::Engine::init() {
    Algo::Engine::init();
    result_.reset();
    cursor_ = 0;
    targets_ = context->shard.contig ? stage_->findContigTargets(context->shard.contig) : nullptr;
}

Algo::Result* CNV::Engine::done() { return result_.release(); }

void CNV::Engine::exec(Locus beg, Locus end_) {
    static TimerStats* fetchRefTimer = TimerStats::lookup("fetch_ref");
    static TimerStats* fetchReadsTimer = TimerStats::lookup("fetch_reads");
    static TimerStats* locationTimer = TimerStats::lookup("initial_location");
    static TimerStats* intervalTimer = TimerStats::lookup("find_interval");
    // Nothing before this step's end is needed again.
    start = end_;
    if (!context->readCache || !targets_ || targets_->targets.empty()) return;
    const char* contig = context->shard.contig;
    Locus n = 0;
    {
        // The bases are not used: the fetch clips the step to the contig.
        // A reference that cannot be read would leave the step's targets
        // at zero in a run that looks fine.
        ScopedTimer t(fetchRefTimer);
        refBuffer_.resize(end_ - beg);
        const int got = context->reference->fetch(contig, beg, end_, refBuffer_.data());
        if (got < 0)
            throw RuntimeError(format_error("%s: failed to read the reference at %s:%u-%u", stage_->name.c_str(), contig,
                                            (unsigned)beg + 1, (unsigned)end_));
        if (got == 0) return;
        n = (Locus)got;
    }
    {
        ScopedTimer t(fetchReadsTimer);
        context->readCache->giveBack(reads_);  // left over by a step that threw
        context->readCache->fetch(beg, beg + n, stage_->readFlagMask, reads_);
    }
    // A read is counted by the step holding its start (reads in the gap
    // before an interval by its first step).
    const Locus minStart = stepMinStart(context->shard, beg);
    const std::vector<IntervalList::Target>& ts = targets_->targets;
    {
        ScopedTimer t(locationTimer);
        while (cursor_ + 1 < ts.size() && ts[cursor_].end <= minStart) ++cursor_;
    }
    {
        ScopedTimer t(intervalTimer);
        const std::vector<int>& columns = stage_->readGroupColumn;
        for (const Read* r : reads_) {
            if (r->len <= 0 || r->pos == r->end || r->pos < minStart) continue;
            if (!r->rg)
                throw RuntimeError(format_error(
                    "%s: read %s at %s:%u in %s has no read group; every read needs one to name its sample.",
                    stage_->name.c_str(), r->name ? r->name : "", contig, (unsigned)r->pos + 1,
                    context->readCache->getHeader()->inputPath(r->index).c_str()));
            count(r, columns[r->rg->index]);
        }
    }
    context->readCache->giveBack(reads_);
}

void CNV::Engine::count(const Read* r, int column) {
    const std::vector<IntervalList::Target>& ts = targets_->targets;
    while (cursor_ + 1 < ts.size() && ts[cursor_].end <= r->pos) ++cursor_;
    const int ns = (int)stage_->numSamples;
    for (size_t i = cursor_; i < ts.size(); ++i) {
        const IntervalList::Target& t = ts[i];
        if (r->end <= t.start) break;  // sorted by start: no later target overlaps
        if (r->pos >= t.end) continue;
        if (!result_) {
            result_.reset(new Result);
            result_->contig = targets_;
            result_->first = (int)cursor_;
        }
        const size_t at = (i - result_->first) * ns + column;
        if (at >= result_->counts.size()) result_->counts.resize((i - result_->first + 1) * ns, 0);
        ++result_->counts[at];
    }
}
