// readdata_tests counts allocations with the same replacement as algo_tests.
#include "algo/AllocCounter.cpp"
