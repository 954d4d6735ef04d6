// Built with -mavx alone; nothing here may run before the
// constructor's processor check (EngineVectorSetup.cpp).
#include "algo/vcall/EngineHRAVX.h"

#include "algo/vcall/PhmmSimdAVX.h"
#include "algo/vcall/PhmmVectorKernels.h"

template <class T>
double EngineHRAVX<T>::compute(int n, const uint8_t* R, int m, const uint8_t* B, bool debug) {
    return this->template vectorCompute<AvxOps<T>, AvxFlushToZero>(n, R, m, B, debug);
}

template double EngineHRAVX<float>::compute(int, const uint8_t*, int, const uint8_t*, bool);
template double EngineHRAVX<double>::compute(int, const uint8_t*, int, const uint8_t*, bool);
