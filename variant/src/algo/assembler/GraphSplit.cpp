/*
 * Keeps junctions in a binary heap of owned pointers and owns the unitig graph they belong to. A
 * junction enters through addJunction, leaves through pop, which hands it to the caller, and may
 * return through requeue.
 */
#include "algo/assembler/GraphSplit.h"

#include <algorithm>
#include <utility>

GraphSplit::~GraphSplit()
{
    for (XShape* x : queue_) delete x;
    delete graph_;
}

void GraphSplit::setGraph(UnitigThreadGraph* g)
{
    if (g == graph_) return;
    delete graph_;
    graph_ = g;
}

void GraphSplit::XShape::print(FILE* out) const
{
    fputc('V', out);
    for (size_t i = 0; i < vertices.size(); ++i) fprintf(out, i ? ",%lu" : "%lu", (unsigned long)vertices[i]);
    fputs(" P", out);
    for (size_t i = 0; i < paths.size(); ++i) fprintf(out, i ? ",%lu" : "%lu", (unsigned long)paths[i]);
    fprintf(out, " len=%d stage=%d priority=%f", (int)len, stage, priority);
}

GraphSplit::XShape* GraphSplit::addJunction(std::vector<uint64_t> vertices, std::vector<uint64_t> paths, int64_t len)
{
    std::unique_ptr<XShape> x(new XShape);
    x->vertices = std::move(vertices);
    x->paths = std::move(paths);
    x->len = len;
    x->stage = 0;
    x->priority = (double)len;
    XShape* raw = x.get();
    push(x.release());
    return raw;
}

// The junction must have been popped before, since changing the stage of a queued one would break
// the heap order. Stage outranks priority, so it now waits behind all junctions of a lower stage.
void GraphSplit::requeue(XShape* x)
{
    ++x->stage;
    push(x);
}

void GraphSplit::push(XShape* x)
{
    // If push_back throws, the guard still deletes x.
    std::unique_ptr<XShape> guard(x);
    queue_.push_back(x);
    guard.release();
    std::push_heap(queue_.begin(), queue_.end(), XShapeOrder());
}

GraphSplit::XShape* GraphSplit::pop()
{
    if (queue_.empty()) return nullptr;
    std::pop_heap(queue_.begin(), queue_.end(), XShapeOrder());
    XShape* top = queue_.back();
    queue_.pop_back();
    return top;
}
