// Built with -mavx alone; nothing here may run before the
// constructor's processor check (EngineVectorSetup.cpp).
#include "algo/vcall/EngineHRAVX.h"

#include "algo/vcall/PhmmSimdAVX.h"
#include "algo/vcall/PhmmVectorKernels.h"

template <class T>
double EngineHRAVX<T>::compute(int n, const uint8_t* R, int m, const uint8_t* B, bool debug) {
    if (n <= 0) return 0.0;
    if (m <= 0) return -__builtin_inf();
    AvxFlushToZero ftz;
    const typename EngineHR<T>::LaneArrays& la = this->laneArrays(n, R);
    const PairHMM::Engine::Split sp = this->planSplit(m, B);
    const T S = PhmmPrecision<T>::initialScale / (T)this->maxHaplotypeLength;
    const auto side = [](const typename EngineHR<T>::LaneSide& s) {
        return HRSide<T>{s.mm, s.gm, s.mi, s.md, s.dd, s.prior};
    };
    const HRCells<T> c{this->forwardMatch,         this->forwardInsertion, this->forwardDeletion,
                       this->backwardMatch,        this->backwardDeletion, this->insertionToInsertion,
                       this->matchPrior,           this->mismatchPrior,    (size_t)this->maxReadLength + 1,
                       S,                          side(la.forward),       side(la.backward)};
    hrColumns<AvxOps<T>>(c, n, R, m, B, sp.pre, sp.suf, sp.f);
    return this->finish(n, m, sp.f, debug);
}

template double EngineHRAVX<float>::compute(int, const uint8_t*, int, const uint8_t*, bool);
template double EngineHRAVX<double>::compute(int, const uint8_t*, int, const uint8_t*, bool);
