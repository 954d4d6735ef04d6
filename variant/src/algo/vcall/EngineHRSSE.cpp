// Built with -msse4.1 alone; nothing here may run before the
// constructor's processor check (EngineVectorSetup.cpp).
#include "algo/vcall/EngineHRSSE.h"

#include "algo/vcall/PhmmSimdSSE.h"
#include "algo/vcall/PhmmVectorKernels.h"

template <class T>
double EngineHRSSE<T>::compute(int n, const uint8_t* R, int m, const uint8_t* B, bool debug) {
    return this->template vectorCompute<SseOps<T>, SseFlushToZero>(n, R, m, B, debug);
}

template double EngineHRSSE<float>::compute(int, const uint8_t*, int, const uint8_t*, bool);
template double EngineHRSSE<double>::compute(int, const uint8_t*, int, const uint8_t*, bool);
