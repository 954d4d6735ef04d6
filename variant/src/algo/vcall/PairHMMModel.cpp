/*
 * Checks named settings held as doubles before they reach typed fields, and prints a read's set-up
 * for debugging. The two integer getters share intParam for lookup and tests, while the double
 * getter asks only for a finite value. An absent name is no error, and ok is cleared but never
 * set, so a caller can start it at true and read it after the last getter.
 */
#include "algo/vcall/PairHMMModel.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "readdata/Read.h"
#include "readdata/ReadClip.h"

// Messages of rejected values; the caller turns false into its own error.
static void reject(const char* name, double v, const char* why) {
    fprintf(stderr, "PairHMM param %s value %f %s\n", name, v, why);
}

// True only when out was written; false with ok untouched means the name is absent.
static bool intParam(const PairHMM::Model::Params& params, const char* name, double lo, double hi,
                     double& out, bool& ok) {
    auto it = params.find(name);
    if (it == params.end()) return false;
    const double v = it->second;
    if (std::isnan(v)) {
        reject(name, v, "is out of range");
        ok = false;
        return false;
    }
    const double r = std::round(v);
    // Allows for rounding noise: 45.0000000001 passes as 45, 45.5 does not. An infinity makes the
    // difference NaN, so this test lets it through to the range test.
    if (std::fabs(r - v) > 1e-9) {
        reject(name, v, "is not an integer");
        ok = false;
        return false;
    }
    if (r < lo || r > hi) {
        reject(name, r, "is out of range");
        ok = false;
        return false;
    }
    out = r;
    return true;
}

void getUInt8Param(const PairHMM::Model::Params& params, const char* name, uint8_t& field, bool& ok) {
    double r;
    if (intParam(params, name, 0, 255, r, ok)) field = (uint8_t)r;
}

void getIntParam(const PairHMM::Model::Params& params, const char* name, int32_t& field, bool& ok) {
    double r;
    if (intParam(params, name, -2147483648.0, 2147483647.0, r, ok)) field = (int32_t)r;
}

void getDoubleParam(const PairHMM::Model::Params& params, const char* name, double& field, bool& ok) {
    auto it = params.find(name);
    if (it == params.end()) return;
    if (!std::isfinite(it->second)) {
        reject(name, it->second, "is out of range");
        ok = false;
        return;
    }
    field = it->second;
}

void dumpReadSetup(const ReadClip& clip, int n, const uint8_t* bases, const uint8_t* quals,
                   const uint8_t* ins, const uint8_t* del) {
    std::string line = clip.read && clip.read->name ? clip.read->name : "";
    char span[64];
    // A clip with sloc 99 and eloc 200 prints as 100-200.
    snprintf(span, sizeof span, "\t%u-%u\t", (unsigned)(clip.sloc + 1), (unsigned)clip.eloc);
    line += span;
    if (n > 0) {
        line.append((const char*)bases, n);
        line += '\t';
        for (int i = 0; i < n; ++i) line += (char)(quals[i] + 33);
        line += '\t';
        line.append((const char*)ins, n);
        line += '\t';
        line.append((const char*)del, n);
    } else {
        // Three tabs, as in the branch above, keep the column count.
        line += "\t\t\t";
    }
    line += '\n';
    fputs(line.c_str(), stderr);
}
