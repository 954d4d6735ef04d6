#include "algo/AlgoReadCache.h"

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

void dropOutcome(const AlgoReadCache::Key& key, Read* outcome) {
    if (outcome && outcome != std::get<2>(key)) delete outcome;
}

}  // namespace

AlgoReadCache::AlgoReadCache(const std::string& owner_, AlgoContext& context_, int excludeFlags_)
    : owner(&owner_), context(&context_), excludeFlags(excludeFlags_), isClone(false) {}

AlgoReadCache::~AlgoReadCache() {
    for (auto& kv : outcomes) dropOutcome(kv.first, kv.second);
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
    if (context->readCache->generation() != generation) {
        forgetAll();
        generation = context->readCache->generation();
    }
    while (it != reads.end()) {
        Read* read = *it;
        const Key key = keyOf(read);
        auto found = outcomes.find(key);
        Read* outcome;
        if (found != outcomes.end()) {
            outcome = found->second;
        } else {
            outcome = read;
            for (ReadFilter* f : filters) {
                Read* next = f->filter(outcome);
                if (next != outcome && outcome != read) delete outcome;
                outcome = next;
                if (!outcome) break;
            }
            if (spareOutcomes.empty()) {
                outcomes.emplace(key, outcome);
            } else {
                auto node = std::move(spareOutcomes.back());
                spareOutcomes.pop_back();
                node.key() = key;
                node.mapped() = outcome;
                outcomes.insert(std::move(node));
            }
        }
        if (!outcome) {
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
    for (auto& kv : outcomes) dropOutcome(kv.first, kv.second);
    while (!outcomes.empty()) spareOutcomes.push_back(outcomes.extract(outcomes.begin()));
}

void AlgoReadCache::advance(Locus locus) {
    assert(isClone);
    auto it = outcomes.begin();
    while (it != outcomes.end()) {
        if (std::get<0>(it->first) >= locus) break;
        if (std::get<1>(it->first) > locus) {
            ++it;
            continue;
        }
        dropOutcome(it->first, it->second);
        auto next = std::next(it);
        spareOutcomes.push_back(outcomes.extract(it));
        it = next;
    }
}
