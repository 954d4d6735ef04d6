// Edit-distance comparisons per second on one core for 16-base barcodes,
// with the barcode-correction settings (bound 2, dangling ends, composition
// check) and without bound or pre-checks.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "readdata/filters/EditDistance.h"

// Draws 4,096 random codes from a fixed seed and times two calculator settings over the same
// pairs, adding up the distances as it goes. The clock is read once per full sweep of 262,144
// comparisons, so a mode runs for at least a second and ends on a whole sweep.
int main() {
    std::mt19937 rng(1);
    std::vector<std::string> codes(4096);
    for (std::string& s : codes) {
        s.resize(16);
        for (char& c : s) c = "ACGT"[rng() % 4];
    }
    struct Mode {
        const char* name;
        EditDistanceCalc calc;
    } modes[2];
    modes[0].name = "barcode_settings";
    modes[0].calc.compositionBound = 2;
    modes[0].calc.maxDistance = 2;
    modes[0].calc.dangling = 1;
    modes[0].calc.checkComposition = 1;
    modes[1].name = "full_levenshtein";
    for (const Mode& m : modes) {
        long n = 0, sink = 0;
        auto t0 = std::chrono::steady_clock::now();
        double secs = 0;
        do {
            for (size_t i = 0; i < codes.size(); ++i)
                for (size_t j = 0; j < 64; ++j) {
                    const std::string& a = codes[i];
                    // The stride of 131 shares no factor with 4,096, so each code meets 64
                    // different entries, itself first at j = 0. For i = 4000 and j = 1 the index
                    // wraps from 4131 to 35.
                    const std::string& b = codes[(i + j * 131) % codes.size()];
                    sink += m.calc.distance(a.data(), 16, b.data(), 16);
                    ++n;
                }
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (secs < 1.0);
        printf("# edit distance %s: %.1f million comparisons/s on one core (checksum %ld)\n", m.name, n / secs / 1e6,
               sink);
    }
    return 0;
}
