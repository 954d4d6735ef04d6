#ifndef ALGO_VQSR_VARIANTEVALSTRATIFIER_H
#define ALGO_VQSR_VARIANTEVALSTRATIFIER_H

// The four stratifiers of the evaluation report and the state-slot
// arithmetic: a combination of states (s0..s3) has the index
// ((s0 * N1 + s1) * N2 + s2) * N3 + s3, and evaluator e of combination c
// counts into slot c * kEvaluators + e.

#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/VariantEvalRecord.h"

namespace vareval {

class Stratifier {
public:
    virtual ~Stratifier() {}
    virtual const char* name() const = 0;
    virtual const std::vector<std::string>& states() const = 0;
    // Resizes bits to the state count and sets the states the pair is in.
    virtual void classify(const RecordPair& pair, std::vector<bool>& bits) const = 0;
};

// States: the comparison track names; a pair is in its comparison track's.
class CompRod : public Stratifier {
public:
    explicit CompRod(const std::vector<std::string>& names) : names_(names) {}
    const char* name() const override { return "CompRod"; }
    const std::vector<std::string>& states() const override { return names_; }
    void classify(const RecordPair& pair, std::vector<bool>& bits) const override;

private:
    const std::vector<std::string>& names_;
};

class EvalRod : public Stratifier {
public:
    explicit EvalRod(const std::vector<std::string>& names) : names_(names) {}
    const char* name() const override { return "EvalRod"; }
    const std::vector<std::string>& states() const override { return names_; }
    void classify(const RecordPair& pair, std::vector<bool>& bits) const override;

private:
    const std::vector<std::string>& names_;
};

// The one state "none": no expressions are evaluated.
class JexlExpression : public Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& states() const override;
    void classify(const RecordPair& pair, std::vector<bool>& bits) const override;
};

// "all" always; "known" for a pair with both records whose comparison track
// is a known one, else "novel".
class Novelty : public Stratifier {
public:
    explicit Novelty(const std::set<int>& known) : known_(known) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& states() const override;
    void classify(const RecordPair& pair, std::vector<bool>& bits) const override;

private:
    const std::set<int>& known_;
};

// Visits in ascending order the index of every combination whose state is
// set in each stratifier's bits; nothing when some stratifier has none.
template <class F>
void forEachStateCombination(const std::vector<std::vector<bool>>& bits, F visit) {
    const size_t n = bits.size();
    if (n == 0) return;
    int digits[8];
    auto nextSet = [&bits](size_t k, int from) {
        const std::vector<bool>& b = bits[k];
        for (int i = from; i < (int)b.size(); ++i)
            if (b[i]) return i;
        return -1;
    };
    for (size_t k = 0; k < n; ++k)
        if ((digits[k] = nextSet(k, 0)) < 0) return;
    for (;;) {
        size_t c = 0;
        for (size_t k = 0; k < n; ++k) c = c * bits[k].size() + digits[k];
        visit(c);
        size_t k = n;
        for (;;) {
            if (k == 0) return;
            --k;
            const int next = nextSet(k, digits[k] + 1);
            if (next >= 0) {
                digits[k] = next;
                break;
            }
        }
        for (size_t j = k + 1; j < n; ++j) digits[j] = nextSet(j, 0);
    }
}

} // namespace vareval

#endif
