#ifndef TEST_ALGO_PHMM_PHMMTESTUTIL_H
#define TEST_ALGO_PHMM_PHMMTESTUTIL_H

// An in-test oracle of the pair-HMM recurrences (full matrices in long
// double, no scaling, no reuse) and small read fixtures.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "algo/vcall/PairHMMEngine.h"
#include "base/MathUtils.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadGroup.h"

namespace phmmtest {

struct ReadSpec {
    std::string bases;
    std::vector<uint8_t> bq, iq, dq;
    uint8_t gcp = 10;
};

inline ReadSpec uniformRead(const std::string& bases, uint8_t bq = 30, uint8_t iq = 45, uint8_t dq = 45,
                            uint8_t gcp = 10) {
    ReadSpec r;
    r.bases = bases;
    r.bq.assign(bases.size(), bq);
    r.iq.assign(bases.size(), iq);
    r.dq.assign(bases.size(), dq);
    r.gcp = gcp;
    return r;
}

// log10(P / m): every alignment of the read starting at any haplotype
// position with weight 1, ending in the match or insertion state.
inline double oracleValue(const ReadSpec& r, const std::string& hap) {
    typedef long double LD;
    const int n = (int)r.bases.size(), m = (int)hap.size();
    // Each power once per process (qualities are bytes): under an emulated
    // processor the long-double powers were most of the tests' time.
    static const std::vector<LD> kPow = [] {
        std::vector<LD> v(256);
        for (int q = 0; q < 256; ++q) v[size_t(q)] = std::pow((LD)10, -(LD)q / 10);
        return v;
    }();
    auto e = [](int q) { return kPow[size_t(q)]; };
    std::vector<LD> mm(n), gm(n), mi(n), ii(n), md(n), dd(n), pM(n), pX(n);
    for (int i = 0; i < n; ++i) {
        const int hi = std::max(r.iq[i], r.dq[i]), lo = std::min(r.iq[i], r.dq[i]);
        mm[i] = match_to_match_table[match_to_match_index(lo, hi)];
        gm[i] = 1 - e(r.gcp);
        mi[i] = e(r.iq[i]);
        ii[i] = e(r.gcp);
        md[i] = e(r.dq[i]);
        dd[i] = e(r.gcp);
        pM[i] = 1 - e(r.bq[i]);
        pX[i] = e(r.bq[i]) / 3;
    }
    std::vector<LD> M((n + 1) * (m + 1), 0), X(M), Y(M);
    auto at = [m](int a, int b) { return a * (m + 1) + b; };
    for (int b = 0; b <= m; ++b) Y[at(0, b)] = 1;
    for (int a = 1; a <= n; ++a)
        for (int b = 0; b <= m; ++b) {
            const int i = a - 1;
            X[at(a, b)] = mi[i] * M[at(a - 1, b)] + ii[i] * X[at(a - 1, b)];
            if (b == 0) continue;
            const char rb = r.bases[i], hb = hap[b - 1];
            const LD prior = (rb == hb || rb == 'N' || hb == 'N') ? pM[i] : pX[i];
            M[at(a, b)] = prior * (mm[i] * M[at(a - 1, b - 1)] + gm[i] * (X[at(a - 1, b - 1)] + Y[at(a - 1, b - 1)]));
            Y[at(a, b)] = md[i] * M[at(a, b - 1)] + dd[i] * Y[at(a, b - 1)];
        }
    LD p = 0;
    for (int b = 1; b <= m; ++b) p += M[at(n, b)] + X[at(n, b)];
    return (double)std::log10(p / m);
}

// The oracle's results by input, kept in the file PHMM_ORACLE_SAVE names and
// read back from PHMM_ORACLE_LOAD: under an emulated processor its
// long-double cells cost as much as the engines under test, and the values
// do not depend on the processor.
class OracleMemo {
public:
    static OracleMemo& get() {
        static OracleMemo memo;
        return memo;
    }
    double operator()(const ReadSpec& r, const std::string& hap) {
        std::string key = r.bases + '\0' + hap + '\0' + char(r.gcp);
        key.append(r.bq.begin(), r.bq.end());
        key.append(r.iq.begin(), r.iq.end());
        key.append(r.dq.begin(), r.dq.end());
        {
            std::lock_guard<std::mutex> lock(mu_);
            const auto it = known_.find(key);
            if (it != known_.end()) return it->second;
        }
        const double v = oracleValue(r, hap);
        std::lock_guard<std::mutex> lock(mu_);
        known_.emplace(key, v);
        if (const char* path = getenv("PHMM_ORACLE_SAVE")) {
            if (FILE* f = fopen(path, "ab")) {
                const uint32_t len = (uint32_t)key.size();
                fwrite(&len, sizeof len, 1, f);
                fwrite(key.data(), 1, len, f);
                fwrite(&v, sizeof v, 1, f);
                fclose(f);
            }
        }
        return v;
    }

private:
    OracleMemo() {
        const char* path = getenv("PHMM_ORACLE_LOAD");
        FILE* f = path ? fopen(path, "rb") : nullptr;
        if (!f) return;
        uint32_t len;
        while (fread(&len, sizeof len, 1, f) == 1) {
            std::string key(len, '\0');
            double v;
            if (fread(&key[0], 1, len, f) != len || fread(&v, sizeof v, 1, f) != 1) break;
            known_.emplace(std::move(key), v);
        }
        fclose(f);
    }
    std::mutex mu_;
    std::unordered_map<std::string, double> known_;
};

inline double oracle(const ReadSpec& r, const std::string& hap) {
    return OracleMemo::get()(r, hap);
}

// Engines live per thread: a test that changes them runs on its own thread.
template <class F>
void onFreshThread(F f) {
    std::thread t(f);
    t.join();
}

// Sets (or with null unsets) the engine variable for one scope.
struct EnvVar {
    explicit EnvVar(const char* value) {
        if (value)
            setenv("phmm", value, 1);
        else
            unsetenv("phmm");
    }
    ~EnvVar() { unsetenv("phmm"); }
};

inline void setupRead(PairHMM::Engine& e, const ReadSpec& r) {
    const int n = (int)r.bases.size();
    for (int p = 0; p < n; ++p) e.setReadPosition(n, p, r.bq[p], r.iq[p], r.dq[p], r.gcp);
}

inline double computeOne(PairHMM::Engine& e, const ReadSpec& r, const std::string& hap) {
    return e.compute((int)r.bases.size(), (const uint8_t*)r.bases.data(), (int)hap.size(),
                     (const uint8_t*)hap.data(), false);
}

inline std::string randomBases(std::mt19937& rng, int n, const char* alphabet = "ACGT") {
    const int k = (int)strlen(alphabet);
    std::string s(n, 'A');
    for (char& c : s) c = alphabet[rng() % k];
    return s;
}

// A read whose arrays live in the object, with optional BI/BD texts.
struct TestRead : Read {
    std::string seq, nameText, bi, bd;
    std::vector<uint8_t> qv;
    bool tags = false;
    ReadGroup group;

    TestRead(const std::string& s, std::vector<uint8_t> q, uint8_t mq = 60, const std::string& nm = "r1")
        : seq(s), nameText(nm), qv(std::move(q)) {
        bases = seq.c_str();
        quals = qv.data();
        len = (int)seq.size();
        mapq = mq;
        name = nameText.c_str();
    }
    TestRead(const std::string& s, uint8_t q = 30, uint8_t mq = 60)
        : TestRead(s, std::vector<uint8_t>(s.size(), q), mq) {}
    void setTags(const std::string& i, const std::string& d) {
        bi = i;
        bd = d;
        tags = true;
    }
    void setSample(int index) {
        group.sampleIndex = index;
        rg = &group;
    }
    const char* getBI() const override { return tags ? bi.c_str() : nullptr; }
    const char* getBD() const override { return tags ? bd.c_str() : nullptr; }
};

inline ReadClip clipOf(const TestRead& r, int soff = 0, int eoff = -1) {
    ReadClip c;
    c.read = const_cast<TestRead*>(&r);
    c.soff = soff;
    c.eoff = eoff < 0 ? r.len : eoff;
    c.sloc = 1000 + soff;
    c.eloc = 1000 + c.eoff;
    return c;
}

// What a model handed to an engine, position by position.
struct Recorded {
    struct Pos {
        int n, p, bq, iq, dq, gcp;
    };
    std::vector<Pos> calls;
    std::vector<int> column(int Pos::*f) const {
        std::vector<int> v;
        for (const Pos& c : calls) v.push_back(c.*f);
        return v;
    }
};

struct RecordingEngine : PairHMM::Engine, Recorded {
    void setReadPosition(int n, int p, uint8_t bq, uint8_t iq, uint8_t dq, uint8_t gcp) override {
        calls.push_back({n, p, bq, iq, dq, gcp});
    }
    double compute(int, const uint8_t*, int, const uint8_t*, bool) override { return 0; }
};

}  // namespace phmmtest

#endif
