#include "algo/dedup/UmiGroupUtil.h"

#include <algorithm>
#include <cstring>

#include "readdata/Read.h"
#include "readdata/bam1.h"

namespace {

// CIGAR words of a record need not be 4-byte aligned.
inline uint32_t cigarWord(const uint32_t* cigar, int i) {
    uint32_t w;
    memcpy(&w, cigar + i, sizeof w);
    return w;
}

} // namespace

int32_t umi_connected_components(const std::deque<std::pair<int32_t, int32_t>>& links,
                                 std::vector<std::vector<int32_t>>& components) {
    if (links.empty()) {
        components.clear();
        return 0;
    }
    int32_t maxIndex = 0;
    for (const auto& l : links) maxIndex = std::max(maxIndex, std::max(l.first, l.second));
    const size_t nv = (size_t)maxIndex + 1;
    // Adjacency in one flat array: both directions of each link, in link order.
    std::vector<int32_t> start(nv + 1, 0), adj(links.size() * 2);
    for (const auto& l : links) {
        ++start[l.first + 1];
        ++start[l.second + 1];
    }
    for (size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
    std::vector<int32_t> fill(start.begin(), start.end() - 1);
    for (const auto& l : links) {
        adj[fill[l.first]++] = l.second;
        adj[fill[l.second]++] = l.first;
    }
    std::vector<int32_t> label(nv, -1), stack;
    int32_t n = 0;
    for (size_t s = 0; s < nv; ++s) {
        if (label[s] >= 0) continue;
        label[s] = n;
        stack.push_back((int32_t)s);
        while (!stack.empty()) {
            const int32_t v = stack.back();
            stack.pop_back();
            for (int32_t k = start[v]; k < start[v + 1]; ++k)
                if (label[adj[k]] < 0) {
                    label[adj[k]] = n;
                    stack.push_back(adj[k]);
                }
        }
        ++n;
    }
    components.resize((size_t)n);
    for (auto& c : components) c.clear();
    for (size_t v = 0; v < nv; ++v) components[label[v]].push_back((int32_t)v);
    return n;
}

bool has_ref_skip(const Read* read) {
    for (int i = 0; i < read->ncigar; ++i)
        if ((cigarWord(read->cigar, i) & 0xf) == BAM_CREF_SKIP) return true;
    return false;
}

void get_ref_skips(const uint32_t* cigar, int n, int32_t start, std::vector<std::pair<int32_t, int32_t>>& v) {
    v.clear();
    int64_t pos = start;
    for (int i = 0; i < n; ++i) {
        uint32_t w = cigarWord(cigar, i);
        int op = w & 0xf;
        int64_t len = w >> 4;
        if (op == BAM_CREF_SKIP) v.emplace_back((int32_t)pos, (int32_t)(pos + len));
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            pos += len;
    }
}

void get_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v) {
    get_ref_skips(read->cigar, read->ncigar, (int32_t)read->pos, v);
}

void add_read_ref_skips(const Read* read, std::vector<std::pair<int32_t, int32_t>>& v) {
    std::vector<std::pair<int32_t, int32_t>> mine;
    get_read_ref_skips(read, mine);
    for (const auto& s : mine)
        if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

void get_pair_ref_skips(const Read* a, const Read* b, std::vector<std::pair<int32_t, int32_t>>& v) {
    v.clear();
    std::vector<std::pair<int32_t, int32_t>> mine;
    for (const Read* r : {a, b}) {
        if (!r) continue;
        get_read_ref_skips(r, mine);
        v.insert(v.end(), mine.begin(), mine.end());
    }
}
