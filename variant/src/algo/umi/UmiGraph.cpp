/*
 * Groups items by directed merge decisions. The edges become a flat out-edge array, a depth-first
 * pass over it yields a topological order or detects a cycle, and a breadth-first pass then
 * collects what each root reaches. Cycles are found before the output is touched, so a failed call
 * appends nothing.
 */
#include "algo/umi/UmiGraph.h"

#include <algorithm>

int32_t directional_trees(const EdgeList& edges, std::vector<std::vector<int32_t>>& trees, bool minTwo) {
    if (edges.empty()) return (int32_t)trees.size();
    int32_t maxIndex = 0;
    for (const auto& e : edges) maxIndex = std::max(maxIndex, std::max(e.first, e.second));
    const size_t nv = (size_t)maxIndex + 1;
    // Out-edges b -> a in one flat array, in edge order per vertex.
    std::vector<int32_t> start(nv + 1, 0), out(edges.size());
    // Counts sit one slot late so that the prefix sum turns them into start offsets. Edges (1,0)
    // and (2,0) give start = 0,2,2,2 and out = 1,2.
    for (const auto& e : edges) ++start[e.second + 1];
    for (size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
    std::vector<int32_t> fill(start.begin(), start.end() - 1);
    for (const auto& e : edges) out[fill[e.second]++] = e.first;

    // Depth-first finishing order; a grey target is a back edge.
    enum : uint8_t { White, Grey, Black };
    std::vector<uint8_t> colour(nv, White);
    std::vector<int32_t> finished;
    finished.reserve(nv);
    std::vector<std::pair<int32_t, int32_t>> stack;  // vertex, next out-edge
    for (size_t s = 0; s < nv; ++s) {
        if (colour[s] != White) continue;
        colour[s] = Grey;
        stack.emplace_back((int32_t)s, start[s]);
        while (!stack.empty()) {
            auto& top = stack.back();
            const int32_t v = top.first;
            if (top.second == start[v + 1]) {
                colour[v] = Black;
                finished.push_back(v);
                stack.pop_back();
                continue;
            }
            const int32_t w = out[top.second++];
            // A grey vertex is still on the stack, so this edge closes a loop; an edge from a
            // vertex to itself ends here too.
            if (colour[w] == Grey) return -1;
            if (colour[w] == White) {
                colour[w] = Grey;
                stack.emplace_back(w, start[w]);
            }
        }
    }

    std::vector<bool> placed(nv, false), seen(nv, false);
    std::vector<int32_t> tree;
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        const int32_t r = *it;
        if (placed[r]) continue;
        tree.clear();
        tree.push_back(r);
        seen[r] = true;
        // placed only bars a vertex from becoming a root; it is not tested here. With edges (2,0)
        // and (2,1), vertex 2 therefore lands in both trees, {1,2} and {0,2}.
        for (size_t k = 0; k < tree.size(); ++k) {
            const int32_t v = tree[k];
            for (int32_t j = start[v]; j < start[v + 1]; ++j)
                if (!seen[out[j]]) {
                    seen[out[j]] = true;
                    tree.push_back(out[j]);
                }
        }
        for (int32_t v : tree) {
            placed[v] = true;
            seen[v] = false;
        }
        if (tree.size() >= 2 || !minTwo) trees.push_back(tree);
    }
    return (int32_t)trees.size();
}
