#ifndef TEST_ALGO_UMI_UMIERRORMODELSIM_H
#define TEST_ALGO_UMI_UMIERRORMODELSIM_H

// UMI groups as the error models see them, made in memory.

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiDatum.h"
#include "algo/umi/UmiErrorModel.h"
#include "readdata/ReadsTestUtil.h"

namespace umisim {

using readstest::RecSpec;
using UMI_MODEL::Datum;
using UMI_MODEL::UMIErrorModel;

constexpr char kBases[] = "ACGT";

inline char otherBase(char b, std::mt19937& rng) {
    char c;
    do c = kBases[rng() % 4];
    while (c == b);
    return c;
}

// UMI groups as the error models see them: a true molecule, each read's base
// changed with probability e (amplification), then a sequencing error drawn
// at the read's quality. Indels: with probability indelRate a read carries a
// one-base insertion or deletion at a random place.
struct Sim {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::mt19937 rng;
    explicit Sim(uint32_t seed) : rng(seed) {}

    std::vector<BAMRead*> group(int size, int flag, double e, int qual = 30, double indelRate = 0, int len = 100,
                                int pos = 1000) {
        std::uniform_real_distribution<double> u(0, 1);
        std::string truth;
        for (int i = 0; i < len; ++i) truth += kBases[rng() % 4];
        std::vector<BAMRead*> reads;
        const double seqErr = std::pow(10.0, -qual / 10.0);
        for (int k = 0; k < size; ++k) {
            std::string s = truth;
            for (char& b : s) {
                if (u(rng) < e) b = otherBase(b, rng);
                if (u(rng) < seqErr) b = otherBase(b, rng);
            }
            RecSpec spec;
            spec.name = "g" + std::to_string(owned.size());
            spec.flag = flag;
            spec.pos = pos;
            spec.cigar = std::to_string(len) + "M";
            if (u(rng) < indelRate) {
                const int at = 20 + (int)(rng() % (uint32_t)(len - 40));
                if (rng() % 2) {
                    s.insert(s.begin() + at, kBases[rng() % 4]);
                    spec.cigar = std::to_string(at) + "M1I" + std::to_string(len - at) + "M";
                } else {
                    s.erase(s.begin() + at);
                    spec.cigar = std::to_string(at) + "M1D" + std::to_string(len - at - 1) + "M";
                }
            }
            spec.seq = s;
            spec.qual.assign(s.size(), (uint8_t)qual);
            owned.push_back(readstest::makeRead(spec));
            reads.push_back(owned.back().get());
        }
        return reads;
    }

    void addGroups(UMIErrorModel& m, int n, int size, int flag, double e, double indelRate = 0) {
        for (int i = 0; i < n; ++i) m.addDatum(group(size, flag, e, 30, indelRate));
    }
};

inline std::vector<const Datum*> allData(const UMIErrorModel& m) {
    std::vector<const Datum*> v;
    for (const auto& d : m.data) v.push_back(d.get());
    return v;
}

// A base model that counts its candidate models, that is its objective
// evaluations.
struct CountingBaseModel : UMI_MODEL::UMIBaseErrorModel {
    using UMI_MODEL::UMIBaseErrorModel::UMIBaseErrorModel;
    mutable int built = 0;
    UMI_MODEL::ErrorModel* newErrorModel(const double* params) const override {
        ++built;
        return UMI_MODEL::UMIBaseErrorModel::newErrorModel(params);
    }
};

}  // namespace umisim

#endif
