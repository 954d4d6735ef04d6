#ifndef ALGO_ASSEMBLER_GRAPHSPLIT_H
#define ALGO_ASSEMBLER_GRAPHSPLIT_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// Unitigs of a k-mer path graph with the read threads mapped onto them:
// each unitig vertex is a run of path-graph paths.
struct UnitigThreadGraph {
    struct Vertex {
        std::vector<uint64_t> paths;
        std::vector<uint64_t> in;
        std::vector<uint64_t> out;
    };
    std::vector<Vertex> vertices;
    // Per read, the unitig vertices its thread runs through.
    std::vector<std::vector<uint64_t>> threads;
};

// Splits repeats of a unitig graph at X-shaped junctions by the read threads
// and pairs that cross them, junction by junction from a priority queue.
class GraphSplit {
public:
    // One cell of a junction's in-by-out link table.
    struct Link {
        uint16_t threads = 0;
        uint16_t pairs = 0;
        uint8_t flags = 0;
        enum { REF = 1, LINKED = 4, IN_SELF_LOOP = 8, OUT_SELF_LOOP = 16 };
    };

    // A tree of vertices reached from a junction, each with its distance.
    struct TraceTreeNode {
        std::vector<uint64_t> vs;
        std::vector<int64_t> dists;
        std::vector<TraceTreeNode> children;
    };

    // A run of vertices entered from several vertices and left towards
    // several; owned by the split while queued.
    struct XShape {
        std::vector<uint64_t> vertices;
        // One path-graph path id per run vertex.
        std::vector<uint64_t> paths;
        int64_t len = 0;
        // How many times the split failed on it; picks the evidence tried next.
        int stage = 0;
        double priority = 0;
        uint64_t inCount = 0;
        uint64_t outCount = 0;
        std::vector<uint64_t> inVertices;
        std::vector<uint64_t> outVertices;
        std::vector<std::vector<Link>> links;
        TraceTreeNode fwdRoot;
        TraceTreeNode bwdRoot;

        // "V4,7 P2,3 len=120 stage=1 priority=120.000000", no newline.
        void print(FILE* out) const;
    };

    // a ranks below b: the top of the queue has the smallest stage, then
    // the smallest priority.
    struct XShapeOrder {
        bool operator()(const XShape* a, const XShape* b) const
        {
            return a->stage > b->stage || (a->stage == b->stage && a->priority > b->priority);
        }
    };

    explicit GraphSplit(std::string name) : name_(std::move(name)) {}
    ~GraphSplit();
    GraphSplit(const GraphSplit&) = delete;
    GraphSplit& operator=(const GraphSplit&) = delete;

    // Takes the graph over; it is deleted with the split.
    void setGraph(UnitigThreadGraph* g);
    UnitigThreadGraph* graph() const { return graph_; }
    const std::string& name() const { return name_; }

    // A newly recognised junction: stage 0, priority len.
    XShape* addJunction(std::vector<uint64_t> vertices, std::vector<uint64_t> paths, int64_t len);
    // A junction the split failed on goes back one stage later.
    void requeue(XShape* x);
    // Takes ownership and queues.
    void push(XShape* x);
    // The top junction, now owned by the caller; null when none is queued.
    XShape* pop();
    size_t queued() const { return queue_.size(); }

private:
    std::string name_;
    UnitigThreadGraph* graph_ = nullptr;
    std::deque<XShape*> queue_;
};

#endif
