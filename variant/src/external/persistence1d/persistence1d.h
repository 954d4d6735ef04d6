#ifndef EXTERNAL_PERSISTENCE1D_PERSISTENCE1D_H
#define EXTERNAL_PERSISTENCE1D_PERSISTENCE1D_H

// One-dimensional topological persistence of a series: every local minimum
// is paired with the point where its basin merges into a deeper one, and the
// difference of the two values measures how pronounced the minimum is.
// Header only; the kernel segmentation ranks its boundary candidates by it.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/Exception.h"

namespace p1d {

struct PairedExtrema {
    int MinIndex;
    int MaxIndex;
    float Persistence;
};

class Persistence1D {
public:
    struct Component {
        int Left, Right;   // span of visited positions
        int MinIndex;
        float MinValue;
        bool Alive;
    };

    // Computes the pairs of data; an empty series gives none.
    void RunPersistence(const std::vector<float>& data) {
        Components.clear();
        Pairs.clear();
        const int n = int(data.size());
        if (n == 0) return;
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&data](int a, int b) {
            return data[a] != data[b] ? data[a] < data[b] : a < b;
        });
        // Component of each visited position; only the ends of a span are
        // ever looked up, so only they are kept current.
        std::vector<int> compOf(n, -1);
        for (int i : order) {
            const int l = i > 0 ? compOf[i - 1] : -1;
            const int r = i + 1 < n ? compOf[i + 1] : -1;
            if (l < 0 && r < 0) {
                compOf[i] = int(Components.size());
                Components.push_back({i, i, i, data[i], true});
            } else if (l >= 0 && r < 0) {
                Components[l].Right = i;
                compOf[i] = l;
            } else if (l < 0) {
                Components[r].Left = i;
                compOf[i] = r;
            } else {
                Component& a = Components[l];
                Component& b = Components[r];
                // The shallower basin dies; on a tie the younger one.
                const bool leftDies = a.MinValue != b.MinValue ? a.MinValue > b.MinValue : l > r;
                const int dead = leftDies ? l : r, keep = leftDies ? r : l;
                Component& d = Components[dead];
                Component& s = Components[keep];
                Pairs.push_back({d.MinIndex, i, data[i] - d.MinValue});
                d.Alive = false;
                s.Left = std::min(a.Left, b.Left);
                s.Right = std::max(a.Right, b.Right);
                compOf[s.Left] = compOf[s.Right] = compOf[i] = keep;
            }
        }
        std::sort(Pairs.begin(), Pairs.end(), [](const PairedExtrema& a, const PairedExtrema& b) {
            return a.Persistence != b.Persistence ? a.Persistence < b.Persistence : a.MinIndex < b.MinIndex;
        });
    }

    // Pairs by persistence ascending, equal persistence by minimum position.
    const std::vector<PairedExtrema>& GetPairedExtrema() const { return Pairs; }

    // The minimum of the first component, the one that never dies.
    int GetGlobalMinimumIndex() const {
        if (Components.empty() || !Components.front().Alive)
            throw RuntimeError("p1d::Persistence1D::GetGlobalMinimumIndex: Components.front().Alive");
        return Components.front().MinIndex;
    }

private:
    std::vector<Component> Components;
    std::vector<PairedExtrema> Pairs;
};

}  // namespace p1d

#endif
