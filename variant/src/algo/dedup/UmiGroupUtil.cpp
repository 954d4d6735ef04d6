#include "algo/dedup/UmiGroupUtil.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "readdata/Read.h"
#include "readdata/bam1.h"

namespace {

int32_t findRoot(std::vector<int32_t>& parent, int32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// CIGAR words of a record need not be 4-byte aligned.
inline uint32_t cigarWord(const uint32_t* cigar, int i) {
    uint32_t w;
    memcpy(&w, cigar + i, sizeof w);
    return w;
}

} // namespace

void umi_connected_components(const std::deque<std::pair<int32_t, int32_t>>& links,
                              std::vector<std::vector<int32_t>>& components) {
    components.clear();
    // Nodes are compacted first so that sparse or large node numbers cost
    // only as much as the links that name them.
    std::vector<int32_t> nodes;
    nodes.reserve(links.size() * 2);
    for (const auto& l : links) {
        nodes.push_back(l.first);
        nodes.push_back(l.second);
    }
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    auto idOf = [&nodes](int32_t v) { return (int32_t)(std::lower_bound(nodes.begin(), nodes.end(), v) - nodes.begin()); };
    std::vector<int32_t> parent(nodes.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (const auto& l : links) {
        int32_t a = findRoot(parent, idOf(l.first)), b = findRoot(parent, idOf(l.second));
        if (a == b) continue;
        // The smaller index is the root, so a root is its component's smallest member.
        if (a < b)
            parent[b] = a;
        else
            parent[a] = b;
    }
    std::vector<int32_t> compOf(nodes.size(), -1);
    for (size_t i = 0; i < nodes.size(); ++i) {
        int32_t r = findRoot(parent, (int32_t)i);
        if (compOf[r] < 0) {
            compOf[r] = (int32_t)components.size();
            components.emplace_back();
        }
        components[compOf[r]].push_back(nodes[i]);
    }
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
