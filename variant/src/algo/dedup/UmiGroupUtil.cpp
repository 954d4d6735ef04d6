#include "algo/dedup/UmiGroupUtil.h"

#include <algorithm>
#include <numeric>

namespace {

int32_t findRoot(std::vector<int32_t>& parent, int32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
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
