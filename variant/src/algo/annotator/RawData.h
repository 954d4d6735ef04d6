#ifndef ALGO_ANNOTATOR_RAWDATA_H
#define ALGO_ANNOTATOR_RAWDATA_H

// The raw-data accumulators of gVCF annotation texts: sums, medians, RMS
// pairs and the allele-specific groups ("a|b|c", one group per allele).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

// One number per record; the sum.
class SumRawData : public Annotator::RawData {
public:
    explicit SumRawData(const char* key) : RawData(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool output(std::string& outKey, std::string& value) override;

    int32_t numberKind = -1;  // -1 empty, 1 only integers so far, 0 otherwise
    double total = 0;
};

// One number per record; the upper median.
class MedianRawData : public Annotator::RawData {
public:
    explicit MedianRawData(const char* key) : RawData(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool output(std::string& outKey, std::string& value) override;

    int32_t numberKind = -1;
    std::vector<double> values;
};

// "S,N" per record; sqrt(sum S / sum N).
template <class T>
class RMSRawData;
template <>
class RMSRawData<long> : public Annotator::RawData {
public:
    explicit RMSRawData(const char* key) : RawData(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool output(std::string& outKey, std::string& value) override;

    int64_t total = 0;
    int64_t count = 0;
};

// dim numbers per allele, summed per output allele.
template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    ASSumRawData(const char* key, int d) : RawData(key), dim(d > 0 ? d : 1) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool output(std::string& outKey, std::string& value) override;

    int32_t dim;
    std::vector<T> values;  // allele-major
};

// key,count pairs per allele: a histogram per output allele.
template <class K, class V>
class ASKVRawData;
template <>
class ASKVRawData<int, int> : public Annotator::RawData {
public:
    explicit ASKVRawData(const char* key) : RawData(key) {}
    void reset() override { counts.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) override;
    bool output(std::string& outKey, std::string& value) override;

    std::vector<std::map<int32_t, int32_t>> counts;
};

MedianRawData* newMedianRawData(const char* key);

#endif
