// Amplicon pairs of an editing experiment as SAM on standard output: 250-base
// amplicons spread over one contig, 2x150 pairs crossing a cut site in the
// middle, the treated sample with 15% 1-base insertions, 10% 5-base
// deletions and 5% substitutions at the cut, the mock with a tenth of that.
// Usage: amplicon_edit_sim ref.fa contig targets pairs treated|mock > out.sam
// (targets.bed goes to stderr when the sample is "treated").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s ref.fa contig targets pairs treated|mock\n", argv[0]);
        return 1;
    }
    const std::string contig = argv[2];
    const int targets = atoi(argv[3]), pairs = atoi(argv[4]);
    const bool treated = !strcmp(argv[5], "treated");
    std::ifstream in(argv[1]);
    std::string line, seq;
    bool on = false;
    while (std::getline(in, line)) {
        if (line[0] == '>') {
            on = line.substr(1, line.find_first_of(" \t") - 1) == contig;
            continue;
        }
        if (on) seq += line;
    }
    if (seq.empty()) return 1;
    const char* rg = treated ? "T" : "M";
    printf("@HD\tVN:1.6\n@SQ\tSN:%s\tLN:%zu\n@RG\tID:%s\tSM:%s\n", contig.c_str(), seq.size(), rg, rg);
    const std::string qual(150, 'I');
    const size_t step = (seq.size() - 1000) / size_t(targets);
    unsigned x = treated ? 1 : 2;
    for (int t = 0; t < targets; ++t) {
        size_t a = 500 + step * size_t(t);
        while (seq.substr(a, 250).find('N') != std::string::npos) a += 250;
        const std::string amp = seq.substr(a, 250);
        if (treated) fprintf(stderr, "%s\t%zu\t%zu\tamp%d\n", contig.c_str(), a + 115, a + 135, t);
        for (int p = 0; p < pairs; ++p) {
            x = x * 1103515245u + 12345u;
            const unsigned r = (x >> 8) % 1000;
            const unsigned scale = treated ? 1 : 10;
            std::string frag = amp, c1 = "150M", c2 = "150M";
            size_t m2 = a + 100;
            if (r < 150 / scale) {
                frag = amp.substr(0, 125) + (amp[125] == 'A' ? "C" : "A") + amp.substr(125);
                c1 = "125M1I24M", c2 = "24M1I125M", m2 = a + 101;
            } else if (r < 250 / scale) {
                frag = amp.substr(0, 125) + amp.substr(130);
                c1 = "125M5D25M", c2 = "30M5D120M", m2 = a + 95;
            } else if (r < 300 / scale) {
                frag[123] = frag[123] == 'A' ? 'G' : 'A';
            }
            std::string r2 = frag.substr(frag.size() - 150);
            const long tlen = 250;
            printf("%s%d_%d\t99\t%s\t%zu\t60\t%s\t=\t%zu\t%ld\t%s\t%s\tRG:Z:%s\n", rg, t, p, contig.c_str(), a + 1,
                   c1.c_str(), m2 + 1, tlen, frag.substr(0, 150).c_str(), qual.c_str(), rg);
            printf("%s%d_%d\t147\t%s\t%zu\t60\t%s\t=\t%zu\t%ld\t%s\t%s\tRG:Z:%s\n", rg, t, p, contig.c_str(), m2 + 1,
                   c2.c_str(), a + 1, -tlen, r2.c_str(), qual.c_str(), rg);
        }
    }
    return 0;
}
