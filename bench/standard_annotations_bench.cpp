// Timings behind bench/standard_annotations.sh: one site of 100 reads with
// the default and the allele-specific keys, from clips (the exact rank-sum
// path when both groups are small) and from a pileup, per class.
//   standard_annotations_bench site | classes
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <typeinfo>

#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/annotator/StandardAnnotations.h"

namespace {

const std::vector<std::string> kKeys = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum", "ClippingRankSum",
    "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet", "AS_MQ", "AS_QD", "AS_FS", "AS_SOR",
    "AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum", "AS_InbreedingCoeff"};

// 100 reads over site 100; `informative` of them clearly REF or ALT (half
// each), the others without a clear allele.
void makeReads(annottest::Reads& r, int informative) {
    std::mt19937 rng(1);
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> q(100);
        for (auto& x : q) x = uint8_t(10 + rng() % 31);
        const int start = 20 + i % 50;  // site 100 at offset 80 - i % 50
        std::string seq(100, 'A');
        if (i < informative && i % 2) seq[size_t(100 - start)] = 'C';
        Read* rd = r.add(start, "100M", seq, (rng() % 2) ? 0x10 : 0, 1 + int(rng() % 60), q, 0,
                         250 + int(rng() % 200));
        std::vector<double> row = i >= informative ? std::vector<double>{-1, -1.1} :
                                  i % 2 ? std::vector<double>{-3, 0} : std::vector<double>{0, -3};
        r.clip(rd, row);
    }
}

double perSite(annottest::Site& s, int reps) {
    s.run();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) s.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

}  // namespace

int main(int argc, char** argv) {
    (void)createStandardRawData(kCoverageDefs, "DP");  // links the standard builders
    const bool classes = argc > 1 && !strcmp(argv[1], "classes");
    const int reps = 20000;
    struct Form {
        const char* name;
        int informative;
        bool pileup, clips;
    } forms[] = {{"clips_100_reads", 100, false, true},
                 {"clips_100_reads_exact_ranksum", 18, false, true},
                 {"pileup_100_reads", 100, true, false}};
    for (const Form& f : forms) {
        annottest::Reads r;
        makeReads(r, f.informative);
        annottest::Site s("A", {"C"}, 1);
        s.add(2, {-30, 0, -30});
        s.ac.mleac = {1};
        s.ac.log10PosteriorAC0ByAllele = {-30};
        s.reads(r, f.pileup, f.clips);
        s.select(kKeys);
        if (!classes) {
            printf("%s %.3f\n", f.name, perSite(s, reps) * 1e6);
            continue;
        }
        // Per class: the site's fill once, then each annotator alone.
        s.run();
        for (const auto& a : s.annotators) {
            VariantContext vc = s.vc;
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < reps; ++i) {
                vc.INFO.clear();
                a->annotate(vc, s.ctx);
            }
            double us = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps * 1e6;
            const char* n = typeid(*a).name();
            while (*n >= '0' && *n <= '9') ++n;
            printf("%s %s %.3f\n", f.name, n, us);
        }
    }
    return 0;
}
