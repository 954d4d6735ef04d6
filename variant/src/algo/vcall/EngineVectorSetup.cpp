// Construction and destruction of the vector engines, built without vector
// flags: the processor check must run before any instruction it guards,
// and the compiler may use the wider registers anywhere in a source built
// with -msse4.1 or -mavx (copying or zeroing members included).
#include "algo/vcall/EngineHRAVX.h"
#include "algo/vcall/EngineHRSSE.h"
#include "algo/vcall/EngineRHAVX.h"
#include "algo/vcall/EngineRHSSE.h"
#include "algo/vcall/PhmmCpu.h"

template <class T>
EngineRHSSE<T>::EngineRHSSE() {
    PhmmCpu::checkSSE41();
}
template <class T>
EngineRHSSE<T>::~EngineRHSSE() {}

template <class T>
EngineHRSSE<T>::EngineHRSSE() {
    PhmmCpu::checkSSE41();
}
template <class T>
EngineHRSSE<T>::~EngineHRSSE() {}

template <class T>
EngineRHAVX<T>::EngineRHAVX() {
    PhmmCpu::checkAVX();
}
template <class T>
EngineRHAVX<T>::~EngineRHAVX() {}

template <class T>
EngineHRAVX<T>::EngineHRAVX() {
    PhmmCpu::checkAVX();
}
template <class T>
EngineHRAVX<T>::~EngineHRAVX() {}

#define PHMM_VECTOR_SETUP(C)  \
    template C<float>::C();   \
    template C<float>::~C();  \
    template C<double>::C();  \
    template C<double>::~C();
PHMM_VECTOR_SETUP(EngineRHSSE)
PHMM_VECTOR_SETUP(EngineHRSSE)
PHMM_VECTOR_SETUP(EngineRHAVX)
PHMM_VECTOR_SETUP(EngineHRAVX)
