/*
 * Turns a pair into state bits: the track stratifiers set the bit of their side's track number,
 * JexlExpression its only bit, and Novelty two, so a pair counts under "all" and again under
 * "known" or "novel".
 */
#include "algo/vqsr/VariantEvalStratifier.h"

namespace vareval {

// A state outside the range leaves all bits clear; forEachStateCombination then visits nothing and
// the pair goes uncounted.
static void onlyState(std::vector<bool>& bits, size_t count, int state) {
    bits.assign(count, false);
    if (state >= 0 && (size_t)state < count) bits[state] = true;
}

void CompRod::classify(const RecordPair& pair, std::vector<bool>& bits) const {
    onlyState(bits, names_.size(), pair.comp.track);
}

void EvalRod::classify(const RecordPair& pair, std::vector<bool>& bits) const {
    onlyState(bits, names_.size(), pair.eval.track);
}

const std::vector<std::string>& JexlExpression::states() const {
    static const std::vector<std::string> states{"none"};
    return states;
}

void JexlExpression::classify(const RecordPair&, std::vector<bool>& bits) const {
    bits.assign(1, true);
}

const std::vector<std::string>& Novelty::states() const {
    static const std::vector<std::string> states{"all", "known", "novel"};
    return states;
}

void Novelty::classify(const RecordPair& pair, std::vector<bool>& bits) const {
    bits.assign(3, false);
    bits[0] = true;
    const bool known = pair.eval.record && pair.comp.record && known_.count(pair.comp.track);
    bits[known ? 1 : 2] = true;
}

} // namespace vareval
