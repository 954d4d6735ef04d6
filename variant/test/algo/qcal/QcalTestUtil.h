#ifndef TEST_ALGO_QCAL_QCALTESTUTIL_H
#define TEST_ALGO_QCAL_QCALTESTUTIL_H

#include <string>

namespace qcaltest {

// The checker scripts beside these tests (the project root is where the
// shared data path starts from).
inline std::string scriptsDir() {
    const std::string data = QUANDREL_SHARED_DATA;
    const std::string tail = "/../shared/data";
    const std::string root = data.size() > tail.size() && data.compare(data.size() - tail.size(), tail.size(), tail) == 0
                                 ? data.substr(0, data.size() - tail.size())
                                 : data + "/../..";
    return root + "/variant/test/algo/qcal/scripts";
}

} // namespace qcaltest

#endif
