#include "algo/dedup/ScoreInfoCollector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/dedup/ParallelSort.h"
#include "readdata/Read.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/VcfLineRecordHelper.h"

namespace {

bool sameReduceKey(const DupInfo& a, const DupInfo& b) {
    return a.pos5 == b.pos5 && a.mateContig == b.mateContig && a.orientation == b.orientation;
}

// Flags, pairing, a far mate and a position in the range.
bool qualifies(const Read* r, Locus start, Locus end, uint32_t excludeMask, int32_t thr) {
    if ((r->extendedFlag() & excludeMask) || !(r->flag & BAM_FPAIRED)) return false;
    if (r->pos < start || r->pos >= end) return false;
    const bool otherContig = r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid;
    return otherContig || std::llabs((long long)r->pos - (long long)r->mpos) >= thr;
}

void appendInt(std::string& s, int64_t v) {
    char b[24];
    int n = snprintf(b, sizeof b, "%lld", (long long)v);
    s.append(b, (size_t)n);
}

} // namespace

void collectScoreInfo(const ReadFileHeader& header, thread_coop* pool, Locus start, Locus end,
                      const std::list<Read*>& reads, uint32_t excludeMask, const std::vector<int32_t>&,
                      const DedupParams& params, VcfLineRecordHelper& out, int fixmate, ScoreInfoScratch& scratch) {
    // Far mates are rare: most ranges have no candidate and need no keys.
    bool any = false;
    for (const Read* r : reads)
        if (qualifies(r, start, end, excludeMask, params.pair_start_dist_thr)) {
            any = true;
            break;
        }
    if (!any) return;
    auto& entries = scratch.entries;
    entries.clear();
    entries.reserve(reads.size());
    // Mates of one run of reads mostly share a contig: look a name up once.
    const char* lastName = nullptr;
    int32_t lastIndex = -1;
    int32_t serial = 0;
    for (Read* r : reads) {
        DupInfo d;
        d.pos5 = fivePrimePos(r, 1);
        const char* mname = r->getMateContigName();
        if (!mname) {
            d.mateContig = -1;
        } else if (lastName && (mname == lastName || strcmp(mname, lastName) == 0)) {
            d.mateContig = lastIndex;
        } else {
            d.mateContig = header.getContigIndex(mname);
            lastName = mname;
            lastIndex = d.mateContig;
        }
        d.orientation = ((r->flag & BAM_FREVERSE) ? 1 : 0) + ((r->flag & BAM_FMREVERSE) ? 2 : 0);
        d.index = ++serial;
        entries.emplace_back(r, d);
    }
    parallelSort(pool, entries.begin(), entries.end(), dupInfoLess);

    const bool reduce = fixmate == 0 && params.score_info_reduce != 0;
    const size_t n = entries.size();
    for (size_t i = 0; i < n; ++i) {
        const Read* r = entries[i].first;
        const DupInfo& d = entries[i].second;
        if (!qualifies(r, start, end, excludeMask, params.pair_start_dist_thr)) continue;
        const char* mname = r->getMateContigName();
        if (!mname || d.mateContig < 0) continue;
        if (reduce) {
            const bool before = i > 0 && sameReduceKey(entries[i - 1].second, d);
            const bool after = i + 1 < n && sameReduceKey(entries[i + 1].second, d);
            if (!before && !after) continue;
        }
        std::string& line = scratch.line;
        line.assign(mname);
        line += '\t';
        const uint32_t matePos = (uint32_t)r->mpos + 1;
        appendInt(line, matePos);
        line += "\t*\t*\t*\t*\t*\t";
        appendInt(line, d.pos5);
        line += ';';
        appendInt(line, readDupScore(r));
        line += ';';
        appendInt(line, (int32_t)r->extendedFlag());
        line += ';';
        appendInt(line, d.index);
        line += ';';
        r->getCigarString(scratch.cigar);
        line += scratch.cigar;
        line += ';';
        line += r->name ? r->name : "";
        line += '\n';
        out.add(d.mateContig, (int)matePos, line.data(), (int)line.size());
    }
}
