/*
 * Runs fetched reads through a stage's own filter chain and remembers each result, so a read seen
 * by several overlapping fetches need not be filtered again. The stage's cache gathers its filters
 * through add and is then copied with clone; the clones do the fetching, and advance sheds old
 * entries as the walk moves on. Outcomes stay sorted by key, which both the lookup in fetch and
 * the trimming in advance depend on.
 */
#include "algo/AlgoReadCache.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "algo/Algo.h"
#include "base/ErrorFormat.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("Unknown ReadFilter %s\n");

namespace {

AlgoReadCache::Key keyOf(const Read* r) {
    return AlgoReadCache::Key(r->pos, r->end, r);
}

// The address in the key tells a copy made by a filter from the read itself, which is not ours to
// delete. A null outcome marks a dropped read and needs no release.
void dropOutcome(const AlgoReadCache::Key& key, Read* outcome) {
    if (outcome && outcome != std::get<2>(key)) delete outcome;
}

bool keyBefore(const AlgoReadCache::Outcome& o, const AlgoReadCache::Key& key) { return o.key < key; }

}  // namespace

AlgoReadCache::AlgoReadCache(const std::string& owner_, AlgoContext& context_, int excludeFlags_)
    : owner(&owner_), context(&context_), excludeFlags(excludeFlags_), isClone(false) {}

AlgoReadCache::~AlgoReadCache() {
    for (const Outcome& o : outcomes) dropOutcome(o.key, o.read);
    for (ReadFilter* f : filters) delete f;
}

bool AlgoReadCache::add(const char* name, const char* params) {
    assert(!isClone);
    const std::string qualified = *owner + ":" + name;
    ReadFilterBuilder* builder = ReadFilterBuilder::find(name);
    if (!builder) {
        fprintf(stderr, "Unknown ReadFilter %s\n", name);
        return false;
    }
    ReadFilter* filter = builder->create(qualified.c_str(), params);
    if (!filter) return false;
    const ReadFileHeader* header = context->readCache ? context->readCache->getHeader() : nullptr;
    if (!filter->init(header, context->reference, context->pool)) {
        delete filter;
        return false;
    }
    filters.push_back(filter);
    return true;
}

AlgoReadCache* AlgoReadCache::clone(const AlgoContext& ctx) const {
    assert(!isClone);
    AlgoReadCache* c = new AlgoReadCache(*owner, const_cast<AlgoContext&>(ctx), excludeFlags);
    c->isClone = true;
    c->filters.reserve(filters.size());
    for (const ReadFilter* f : filters) c->filters.push_back(f->clone(ctx.reference));
    return c;
}

int AlgoReadCache::fetch(Locus begin, Locus end, std::list<Read*>& reads) {
    assert(isClone);
    // Only the nodes this call appends are ours to filter.
    auto first = reads.empty() ? reads.end() : std::prev(reads.end());
    const bool wasEmpty = reads.empty();
    const int n = context->readCache->fetch(begin, end, (uint32_t)excludeFlags, reads);
    if (n <= 0 || filters.empty()) return n;
    auto it = wasEmpty ? reads.begin() : std::next(first);
    // This must come before the lookups: a key holds just two positions and an address, so a
    // reused Read could match an entry made for another record.
    if (context->readCache->generation() != generation) {
        forgetAll();
        generation = context->readCache->generation();
    }
    while (it != reads.end()) {
        Read* read = *it;
        const Key key = keyOf(read);
        // A key above the last one goes straight to the end without a search. Otherwise
        // lower_bound gives the match or the place that keeps the vector sorted.
        auto found = !outcomes.empty() && keyBefore(outcomes.back(), key)
                         ? outcomes.end()
                         : std::lower_bound(outcomes.begin(), outcomes.end(), key, keyBefore);
        Read* outcome;
        if (found != outcomes.end() && found->key == key) {
            outcome = found->read;
        } else {
            outcome = read;
            for (ReadFilter* f : filters) {
                Read* next = f->filter(outcome);
                // If one filter returns copy A and the next returns copy B or null, A is freed
                // here; the fetched read itself is spared.
                if (next != outcome && outcome != read) delete outcome;
                outcome = next;
                if (!outcome) break;
            }
            outcomes.insert(found, Outcome{key, outcome});
        }
        if (!outcome) {
            // The next position is taken first, because after the splice this iterator walks
            // droppedNodes instead of reads.
            auto next = std::next(it);
            droppedNodes.splice(droppedNodes.end(), reads, it);
            it = next;
        } else {
            *it = outcome;
            ++it;
        }
    }
    if (!droppedNodes.empty()) context->readCache->giveBack(droppedNodes);
    return (int)reads.size();
}

void AlgoReadCache::forgetAll() {
    for (const Outcome& o : outcomes) dropOutcome(o.key, o.read);
    outcomes.clear();
}

void AlgoReadCache::advance(Locus locus) {
    assert(isClone);
    // Those that start before locus and end by it go; the rest keep their order.
    size_t kept = 0, i = 0;
    // Sorting by start lets the scan stop early. With locus 100, an entry 50-100 is dropped,
    // 50-101 is moved down and kept, and 100-150 ends the loop.
    for (; i < outcomes.size() && std::get<0>(outcomes[i].key) < locus; ++i) {
        if (std::get<1>(outcomes[i].key) > locus)
            outcomes[kept++] = outcomes[i];
        else
            dropOutcome(outcomes[i].key, outcomes[i].read);
    }
    if (kept != i) outcomes.erase(outcomes.begin() + std::ptrdiff_t(kept), outcomes.begin() + std::ptrdiff_t(i));
}
