#ifndef ALGO_UMI_UMIGRAPH_H
#define ALGO_UMI_UMIGRAPH_H

// Pairwise merge decisions turned into groups: undirected components (the
// duplicate-marking core's umi_connected_components) and directed trees.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "algo/dedup/UmiGroupUtil.h"

// (source, target) indices into a sorted list of items.
typedef std::deque<std::pair<int32_t, int32_t>> EdgeList;

// Trees of the forest whose edges run from each pair's target to its source,
// root first, then breadth-first in edge order. Trees are started from the
// vertices in topological order. With minTwo, one-vertex trees are left out.
// Returns trees.size(), or -1 (trees untouched) when the edges hold a cycle.
int32_t directional_trees(const EdgeList& edges, std::vector<std::vector<int32_t>>& trees, bool minTwo);

#endif
