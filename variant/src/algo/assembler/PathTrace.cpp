/*
 * Grows paths of graph edges step by step, letting reads and read pairs choose where each path
 * goes next. seed() queues one-edge paths, and traceAll() hands the front one to extendByPair()
 * until the queue is empty. After edges are appended, matchReadsAfterExtend() must run before the
 * path is used again, because join() and getISize() rely on its open pairs and offsets. The set of
 * used reads is shared by the whole run, so the order in which paths grow affects the result.
 */
#include "algo/assembler/PathTrace.h"

#include <algorithm>
#include <cmath>

#include "algo/assembler/AssemblerAssert.h"
#include "readdata/Read.h"

// Both deques own their paths, and a path sits in at most one of them, so none is deleted twice.
PathTrace::~PathTrace()
{
    for (TracedPathInfo* p : tracedPaths) delete p;
    for (TracedPathInfo* p : pendingPaths) delete p;
    tracedPaths.clear();
    pendingPaths.clear();
    usedReads.clear();
}

// Bit 0x10 is the reverse-strand bit of a SAM flag.
bool PathTrace::isReadNeg(size_t r) const { return (reads[r].read->flag & 0x10) != 0; }

void PathTrace::seed(size_t edge)
{
    // The path goes to the back, while extendByPair() puts continued paths at the front, so a seed
    // and its branches are finished before the next seed is taken.
    TracedPathInfo* info = new TracedPathInfo;
    info->path.push_back(edge);
    pendingPaths.push_back(info);
    matchReadsAfterExtend(*info);
}

void PathTrace::traceAll()
{
    while (!pendingPaths.empty()) {
        TracedPathInfo* info = pendingPaths.front();
        pendingPaths.pop_front();
        extendByPair(info);
    }
}

int PathTrace::findThread(const std::vector<size_t>& path, const std::vector<size_t>& t, size_t from)
{
    if (t.empty() || t.size() > path.size()) return -1;
    for (size_t i = from; i + t.size() <= path.size(); ++i)
        if (std::equal(t.begin(), t.end(), path.begin() + (std::ptrdiff_t)i)) return (int)i;
    return -1;
}

void PathTrace::printEdges(const size_t* b, const size_t* e) const
{
    for (const size_t* p = b; p < e; ++p) fprintf(log, p == b ? "%d" : ",%d", (int)*p);
}

void PathTrace::printPath(const char* head, const std::vector<size_t>& path) const
{
    fputs(head, log);
    for (size_t e : path) fprintf(log, "%d,", (int)e);
    fputc('\n', log);
}

void PathTrace::matchReadsAfterExtend(TracedPathInfo& info)
{
    const int k = graph.k;
    const std::vector<size_t>& path = info.path;
    ASM_ASSERT(!path.empty());
    // Consecutive edges overlap by k bases. With k 25 and edges of 100 and 60 bases, the offsets
    // are 0 and 75 and the length is 135. Only missing offsets are computed, so edges may be
    // appended to path but not replaced.
    for (size_t i = info.pos.size(); i < path.size(); ++i)
        info.pos.push_back(i == 0 ? 0 : info.pos[i - 1] + (int64_t)graph.paths[path[i - 1]].seq.size() - k);
    info.length = info.pos.back() + (int64_t)graph.paths[path.back()].seq.size();

    for (size_t d = (size_t)info.scanFrom; d < path.size(); ++d) {
        for (size_t r : edgeReads[path[d]]) {
            const int m = mates[r];
            // A pair is handled through its forward read; a read without a placed mate is taken on
            // either strand.
            if (m >= 0 && isReadNeg(r)) continue;
            if (usedReads.count(r) || info.matchedReads.count((int)r) || info.candidatePairs.count((int)r))
                continue;
            const ReadThread& rt = readThreads[r];
            const int p = findThread(path, rt.edges, (size_t)info.scanFrom);
            if (p < 0) continue;
            if (m < 0 || readThreads[(size_t)m].empty()) {
                info.matchedReads[(int)r] = {p, -1};
                usedReads.insert(r);
                if (debug) {
                    fprintf(log, "Add new matched single read RC%d %s ", (int)r, reads[r].read->name);
                    printEdges(rt.edges);
                    fputc('\n', log);
                }
            } else {
                info.candidatePairs[(int)r] = p;
                if (debug) {
                    fprintf(log, "Add new candidate pair RC%d-%d %s ", (int)r, m, reads[r].read->name);
                    printEdges(rt.edges);
                    fputs(" => ", log);
                    printEdges(readThreads[(size_t)m].edges);
                    fputc('\n', log);
                }
            }
        }
    }

    for (auto it = info.candidatePairs.begin(); it != info.candidatePairs.end();) {
        const int ir = it->first;
        const int ir_mate = mates[(size_t)ir];
        ASM_ASSERT(!isReadNeg((size_t)ir));
        ASM_ASSERT(ir_mate >= 0);
        const ReadThread& rt_mate = readThreads[(size_t)ir_mate];
        ASM_ASSERT(!rt_mate.empty());
        // The mate is sought from the read's own path index on, so it is never placed ahead of the
        // read. usedReads is not asked here, so several copies of a path can each complete the
        // same pair.
        const int q = findThread(path, rt_mate.edges, (size_t)it->second);
        if (q < 0) {
            ++it;
            continue;
        }
        info.matchedReads[ir] = {it->second, q};
        usedReads.insert((size_t)ir);
        usedReads.insert((size_t)ir_mate);
        if (debug) {
            fprintf(log, "Found match for candidate pair RC%d-%d %s ", ir, ir_mate, reads[(size_t)ir].read->name);
            printEdges(readThreads[(size_t)ir].edges);
            fputs(" => ", log);
            printEdges(rt_mate.edges);
            fputc('\n', log);
        }
        it = info.candidatePairs.erase(it);
    }

    // Moves the scan start past edges that begin more than readLength bases before the path's end,
    // but never past the last edge. With offsets 0, 75 and 200, length 300 and readLength 150 it
    // ends at 2, since 0 + 150 and 75 + 150 are both below 300.
    for (size_t j = (size_t)info.scanFrom + 1;
         j < path.size() && (uint64_t)(info.pos[j - 1] + readLength) < (uint64_t)info.length; ++j)
        info.scanFrom = (int32_t)j;
}

int PathTrace::join(const std::vector<size_t>& path, const std::vector<size_t>& mate, int start)
{
    const size_t n = path.size();
    for (size_t l = (size_t)std::max(start, 0); l < n; ++l) {
        // The path from l on must be the head of the mate's thread. Path 3,5,8 and mate 5,8,9 give
        // 1, and the caller extends by the mate's edges from index 3 - 1 = 2, here 9.
        if (mate.empty() || path[l] != mate[0] || mate.size() < n - l) continue;
        if (!std::equal(path.begin() + (std::ptrdiff_t)l, path.end(), mate.begin())) continue;
        // A mate lying wholly inside the path would have been matched.
        if (mate.size() == n - l) ASM_ASSERT(0);
        return (int)l;
    }
    return -1;
}

int PathTrace::getISize(const TracedPathInfo& pathInfo, const ReadThread& rt, int rt_idx, const ReadThread& mate,
                        int mateIdx) const
{
    // edgeOffset - readStart leads from the thread's first edge to the read's first base. A read
    // at 0 + 20 - 5 = 15 and a mate ending at 200 + 30 - 0 + 150 = 380 give 365. The mate counts
    // as readLength long, whatever its real length.
    ASM_ASSERT(pathInfo.path[rt_idx] == rt.front());
    const int32_t mateEnd =
        (int32_t)pathInfo.pos[(size_t)mateIdx] + mate.edgeOffset - mate.readStart + (int32_t)readLength;
    const int32_t readBeg = (int32_t)pathInfo.pos[(size_t)rt_idx] + rt.edgeOffset - rt.readStart;
    return mateEnd - readBeg;
}

bool PathTrace::addCandidate(const size_t* b, const size_t* e)
{
    const size_t n = (size_t)(e - b);
    // Keeps any entry from being a prefix of another, so branches made from them differ in some
    // edge. After {7}, adding {7,9} replaces it, adding {7} again changes nothing, and {8} becomes
    // a second entry.
    for (size_t i = 0; i < nExt_; ++i) {
        std::vector<size_t>& x = ext_[i];
        if (x.size() < n && std::equal(x.begin(), x.end(), b)) {
            x.assign(b, e);
            return true;
        }
        if (x.size() >= n && std::equal(b, e, x.begin())) return false;
    }
    if (nExt_ == ext_.size()) ext_.emplace_back();
    ext_[nExt_++].assign(b, e);
    return true;
}

void PathTrace::extendByPair(TracedPathInfo* info)
{
    std::vector<size_t>& path = info->path;
    if (debug) printPath("extendByPair for path : ", path);

    bool grown = false;
    // Follows the graph while the last k-mer has exactly one outgoing edge. An edge already on the
    // path ends the walk, which could otherwise circle forever.
    for (int v = graph.paths[path.back()].end_kmer_id;;) {
        const std::vector<int32_t>& out = graph.kmers[(size_t)v].outEdges;
        if (out.size() != 1) break;
        const size_t e = (size_t)out[0];
        if (std::find(path.begin(), path.end(), e) != path.end()) break;
        path.push_back(e);
        v = graph.paths[e].end_kmer_id;
        grown = true;
    }
    if (grown) {
        if (debug) printPath("After extendByGraph : ", path);
        matchReadsAfterExtend(*info);
    }

    nExt_ = 0;
    for (const auto& [r, p] : info->candidatePairs) {
        const ReadThread& rt = readThreads[(size_t)r];
        const int m = mates[(size_t)r];
        const ReadThread& rt_mate = readThreads[(size_t)m];
        const size_t n = path.size();
        const int l = join(path, rt_mate.edges, p);
        if (l < 0) continue;
        const int isize = getISize(*info, rt, p, rt_mate, l);
        const size_t* cb = rt_mate.edges.data() + (n - (size_t)l);
        const size_t* ce = rt_mate.edges.data() + rt_mate.edges.size();
        if (debug) {
            fprintf(log, "RC%d=>RC%d ", r, m);
            printEdges(rt_mate.edges);
            fputs(" candidate:", log);
            printEdges(cb, ce);
            fprintf(log, " isize=%d ", isize);
        }
        // With mean 350 and deviation 150, sizes 51 to 649 pass. A pair that fails stays in
        // candidatePairs.
        if (std::fabs((double)(isize - insertMean)) / insertStd < 2.0) {
            const bool added = addCandidate(cb, ce);
            if (debug) {
                fputs(" selected ", log);
                if (added) fputs(" added ", log);
                fputc('\n', log);
            }
        } else if (debug) {
            fputs(" skipped due to isize\n", log);
        }
    }

    // Single reads are asked only when no pair gave an extension. The scan ends after the first
    // path index that yields one, which is the longest overlap; other reads at that index are
    // still tried.
    if (nExt_ == 0) {
        for (size_t i = (size_t)info->scanFrom; i < path.size() && nExt_ == 0; ++i) {
            const size_t rem = path.size() - i;
            for (size_t r : edgeReads[path[i]]) {
                if (isReadNeg(r) || usedReads.count(r) || info->matchedReads.count((int)r) ||
                    info->candidatePairs.count((int)r))
                    continue;
                const std::vector<size_t>& t = readThreads[r].edges;
                if (t.size() <= rem || !std::equal(path.begin() + (std::ptrdiff_t)i, path.end(), t.begin())) continue;
                // Marked even if addCandidate() declines it, so a read drives at most one such
                // extension and cannot extend a repeat endlessly.
                usedReads.insert(r);
                const bool added = addCandidate(t.data() + rem, t.data() + t.size());
                if (debug) {
                    fprintf(log, "RC%d=> ", (int)r);
                    printEdges(t);
                    fputs(" candidate:", log);
                    printEdges(t.data() + rem, t.data() + t.size());
                    if (added) fputs(" added ", log);
                    fputc('\n', log);
                }
            }
        }
    }

    if (nExt_ == 0) {
        tracedPaths.push_back(info);
        if (debug) {
            fprintf(log, "Traced path %d : ", (int)tracedPaths.size());
            for (size_t e : path) fprintf(log, "%d,", (int)e);
            fputc('\n', log);
        }
        return;
    }
    if (nExt_ == 1) {
        path.insert(path.end(), ext_[0].begin(), ext_[0].end());
        pendingPaths.push_front(info);
        if (debug) printPath("extend to path : ", path);
        matchReadsAfterExtend(*info);
        return;
    }
    // Each copy inherits the offsets, open pairs and scan start. Reads are matched in extension
    // order, so an earlier copy can claim a read first, yet the last copy ends up in front and is
    // grown first.
    for (size_t x = 0; x < nExt_; ++x) {
        const std::vector<size_t>& ext = ext_[x];
        TracedPathInfo* copy = new TracedPathInfo(*info);
        copy->path.insert(copy->path.end(), ext.begin(), ext.end());
        pendingPaths.push_front(copy);
        if (debug) printPath("extend to path : ", copy->path);
        matchReadsAfterExtend(*copy);
    }
    delete info;
}
