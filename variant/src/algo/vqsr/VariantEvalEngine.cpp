/*
 * Pairs and counts the records of one shard, step by step. init empties the slots; each exec
 * gathers the records starting in its step, sorts them by position and passes each run of equal
 * positions to countPosition, which forms pairs for every eval and comp track combination and
 * calls count. Items hold views of the caches' events rather than parsed copies. done moves the
 * slot array into the Result, so init must run before the next exec.
 */
#include "algo/vqsr/VariantEvalEngine.h"

#include <algorithm>

#include "algo/vqsr/VariantEvaluator.h"
#include "base/TimerStats.h"

namespace vareval {

Engine::Engine(const AlgoContext& context, VariantEvaluator* stage) : Algo::Engine(context, stage), stage_(stage) {
    for (const auto& c : stage->evalCaches) evalCaches.emplace_back(new VCFCache(*c));
    for (const auto& c : stage->compCaches) compCaches.emplace_back(new VCFCache(*c));
    bits_.resize(stage->stratifiers.size());
}

// Frees counts that done has not handed over; deleting a null slot does nothing.
Engine::~Engine() {
    for (Evaluation* e : states) delete e;
}

void Engine::init() {
    Algo::Engine::init();
    for (auto& c : evalCaches) c->setContig(context->shard.contig);
    for (auto& c : compCaches) c->setContig(context->shard.contig);
    processedLoci = 0;
    // The array is refilled with nulls because done has swapped the previous one away; a null slot
    // means that nothing was counted there.
    for (Evaluation* e : states) delete e;
    states.assign(stage_->slotCount, nullptr);
}

void Engine::fetchTrack(VCFCache& cache, Locus start, Locus end, bool eval, int track) {
    fetched_.clear();
    cache.advance(start, end);
    cache.fetch(start, end, fetched_);
    for (const VCFCache::Event* ev : fetched_) {
        // A record reaching in from an earlier position was counted in the
        // step holding its position.
        if (ev->pos < (int32_t)start || ev->pos >= (int32_t)end) continue;
        Item item;
        item.pos = ev->pos;
        // The index in items_ is unique within the step, so the sort has no ties and std::sort
        // need not be stable. Three eval records followed by two comp records get orders 0 to 4.
        item.order = (int32_t)items_.size();
        item.eval = eval;
        item.track = track;
        if (eval) {
            item.pair.eval = RecordView(ev, track);
        } else {
            item.pair.comp = RecordView(ev, track);
        }
        items_.push_back(item);
    }
}

void Engine::exec(Locus start, Locus end) {
    static TimerStats* fetchTimer = TimerStats::lookup("fetch");
    static TimerStats* evalTimer = TimerStats::lookup("eval");
    items_.clear();
    {
        ScopedTimer timer(fetchTimer);
        for (size_t i = 0; i < evalCaches.size(); ++i) fetchTrack(*evalCaches[i], start, end, true, (int)i);
        for (size_t j = 0; j < compCaches.size(); ++j) fetchTrack(*compCaches[j], start, end, false, (int)j);
    }
    {
        ScopedTimer timer(evalTimer);
        // Position, then list order: eval tracks first, each in file order.
        std::sort(items_.begin(), items_.end(),
                  [](const Item& a, const Item& b) { return a.pos != b.pos ? a.pos < b.pos : a.order < b.order; });
        // Without comparison tracks no pair is counted, yet processedLoci still grows below.
        if (!compCaches.empty()) {
            for (size_t a = 0; a < items_.size();) {
                size_t b = a + 1;
                while (b < items_.size() && items_[b].pos == items_[a].pos) ++b;
                // The end pointer is built from the last element because b may equal
                // items_.size().
                countPosition(&items_[a], &items_[b - 1] + 1);
                a = b;
            }
        }
    }
    processedLoci += end - start;
}

void Engine::countPosition(Item* first, Item* last) {
    const int nEval = (int)evalCaches.size(), nComp = (int)compCaches.size();
    auto isComp = [](const Item* it, int j) { return !it->eval && it->track == j; };
    auto isEval = [](const Item* it, int i) { return it->eval && it->track == i; };
    for (int i = 0; i < nEval; ++i) {
        for (int j = 0; j < nComp; ++j) {
            // A comp item's pair.eval doubles as its matched mark, so the marks of the previous
            // track combination are cleared first. The null view keeps track i, by which EvalRod
            // places an unmatched comp record.
            for (Item* c = first; c != last; ++c)
                if (isComp(c, j)) c->pair.eval = RecordView(nullptr, i);
            for (Item* e = first; e != last; ++e) {
                if (!isEval(e, i)) continue;
                RecordPair& pair = e->pair;
                pair.comp = RecordView(nullptr, j);
                bool exact = false;
                for (Item* c = first; c != last; ++c) {
                    if (!isComp(c, j)) continue;
                    const int q = pair.eval.matchQuality(c->pair.comp);
                    if (q == 0) continue;
                    // The first exact match wins and replaces a loose one; among loose ones the
                    // first stays. With qualities 1, 2, 2 the second record becomes the partner,
                    // while all three are marked as matched.
                    if (q == 2 && !exact) {
                        pair.comp = c->pair.comp;
                        exact = true;
                    } else if (!pair.comp.record) {
                        pair.comp = c->pair.comp;
                    }
                    // Matched, whether or not it became this record's partner.
                    c->pair.eval = pair.eval;
                }
            }
            // Every eval record is counted, with or without a partner; comp records follow only if
            // no eval record matched them.
            for (Item* e = first; e != last; ++e)
                if (isEval(e, i)) count(e->pair);
            for (Item* c = first; c != last; ++c)
                if (isComp(c, j) && !c->pair.eval.record) count(c->pair);
        }
    }
}

// Each classify rewrites its own bits_ entry, so nothing carries over between pairs. With n = 6
// evaluators, combination 5 and evaluator 2 use slot 5 * 6 + 2 = 32.
void Engine::count(const RecordPair& pair) {
    const auto& strats = stage_->stratifiers;
    for (size_t k = 0; k < strats.size(); ++k) strats[k]->classify(pair, bits_[k]);
    const auto& evals = stage_->evaluators;
    const int n = (int)evals.size();
    forEachStateCombination(bits_, [&](size_t c) {
        for (int e = 0; e < n; ++e) evals[e]->update(states[c * n + e], pair);
    });
}

Algo::Result* Engine::done() {
    VariantEvaluator::Result* r = new VariantEvaluator::Result();
    r->processedLoci = processedLoci;
    r->states.swap(states);
    processedLoci = 0;
    return r;
}

} // namespace vareval
