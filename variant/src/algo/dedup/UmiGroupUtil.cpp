/*
 * Finds connected components by packing the links into a flat adjacency array and flooding from
 * each unlabelled node in ascending order, which is what fixes the numbering of the components.
 */
#include "algo/dedup/UmiGroupUtil.h"

#include <algorithm>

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
    // Counts sit one slot ahead so that the running sum turns them into offsets: links (0,2) and
    // (2,3) give 0,1,1,3,4, and node 2 owns slots 1 and 2.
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
        // Labelling a node before it is pushed keeps it from entering the stack twice.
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
    // Ascending v leaves each member list sorted.
    for (size_t v = 0; v < nv; ++v) components[label[v]].push_back((int32_t)v);
    return n;
}

