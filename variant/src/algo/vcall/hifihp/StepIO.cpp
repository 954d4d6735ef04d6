/*
 * Reads padded stretches of the reference, and closes or deletes output files so that the first
 * failure is the one reported.
 */
#include "algo/vcall/hifihp/StepIO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "algo/Algo.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TimerStats.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"

ERROR_FORMATS("%s: failed to read the reference at %s:%lld-%lld");

namespace StepIO {

int fetchReference(const AlgoContext& context, const char* algoName, Locus begin, Locus end, int64_t lead,
                   int64_t tail, std::vector<char>& window, Locus& ws)
{
    static TimerStats* refTimer = TimerStats::lookup("fetch_ref");
    // Clamps at the contig's start: with a lead of 300, begin 500 gives ws 200 and begin 100 gives
    // 0.
    ws = int64_t(begin) > lead ? Locus(begin - lead) : 0;
    int64_t want = int64_t(end) + tail;
    // fetch() stops at the contig's end, so the buffer need not reach past it.
    if (context.contig && want > int64_t(context.contig->length)) want = int64_t(context.contig->length);
    // The window would be empty or start past the clamped end; the caller's buffer keeps its old
    // contents then.
    if (want <= int64_t(ws)) return 0;
    int got;
    {
        ScopedTimer t(refTimer);
        window.resize(size_t(want - ws));
        got = context.reference->fetch(context.shard.contig, ws, Locus(want), window.data());
    }
    if (got < 0)
        throw RuntimeError(format_error("%s: failed to read the reference at %s:%lld-%lld", algoName,
                                        context.shard.contig, (long long)ws, (long long)want));
    return got;
}

void removeRegular(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
}

int close(FILE* f)
{
    errno = 0;
    const bool flushed = fflush(f) == 0 && !ferror(f);
    int err = errno;
    const bool closed = fclose(f) == 0;
    // The errno of fclose counts only when the flush worked, so an earlier error is not
    // overwritten. A stream whose error flag was already set may leave errno at 0 here, which ends
    // as EIO.
    if (!closed && flushed) err = errno;
    if (flushed && closed) return 0;
    return err ? err : EIO;
}

}  // namespace StepIO
