// FASTQ of simulated long reads for bench/repeatmodel.sh, from the test
// tree's simulator: repeatmodel_sim ref.fa depth min_len max_len seed
// (one haplotype: the reference itself).

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "../variant/test/algo/vcall/hifihp/LongReadSim.cpp"

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s ref.fa depth min_len max_len seed\n", argv[0]);
        return 2;
    }
    longreadsim::Options o;
    o.depth = atof(argv[2]);
    o.minLength = atoi(argv[3]);
    o.maxLength = atoi(argv[4]);
    o.seed = strtoull(argv[5], nullptr, 10);
    o.repeatRate = [](int unitLen, int count, int delta) {
        const double one = unitLen == 1 ? 0.01 * count : 0.005 * count;
        return (delta < 0 ? 1.2 : 0.8) * (one > 0.12 ? 0.12 : one) / (delta == 1 || delta == -1 ? 1 : 6);
    };
    std::ios::sync_with_stdio(false);
    const auto st = longreadsim::simulate(longreadsim::readFasta(argv[1]), o, std::cout);
    fprintf(stderr, "%lld reads, %lld bases, %lld repeat length errors\n", (long long)st.reads, (long long)st.bases,
            (long long)st.lengthErrors);
    return std::cout ? 0 : 1;
}
