// Simulated paired reads over a plain FASTA, as unsorted SAM on stdout:
// 2 x LEN bp pairs from fragments of about 400 bp, placed uniformly at the
// given coverage on every stretch free of N, with a few random mismatches.
// With "long" after the seed: single-end reads of read_length to twice
// read_length bases on either strand, 5% of them with a duplicate whose ends
// lie up to 6 bases inside the original's. With "dup": Illumina-style names
// (instrument:run:flowcell:lane:tile:x:y) and 5% of the pairs copied once
// more at the same ends, a fifth of the copies optical (same tile, within 40
// pixels of the original). With "het TRUTH.vcf": pairs as by default, drawn
// from two haplotypes that carry heterozygous SNVs (about one per 1,000
// bases of ACGT stretches, random phase), whose phased VCF (PS 1) goes to
// TRUTH.vcf.
// Usage: make_bam_sim ref.fa coverage [read_length] [seed] [long|dup|umi|het TRUTH.vcf]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Contig {
    std::string name, seq;
};

std::vector<Contig> readFasta(const char* path) {
    std::vector<Contig> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            size_t e = line.find_first_of(" \t");
            out.push_back({line.substr(1, e == std::string::npos ? std::string::npos : e - 1), {}});
        } else if (!out.empty()) {
            for (char c : line) out.back().seq += char(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ref.fa coverage [read_length] [seed] [long]\n", argv[0]);
        return 2;
    }
    const double coverage = atof(argv[2]);
    const int len = argc > 3 ? atoi(argv[3]) : 150;
    std::mt19937_64 rng(argc > 4 ? strtoull(argv[4], nullptr, 10) : 1);
    std::vector<Contig> ref = readFasta(argv[1]);
    if (ref.empty()) {
        fprintf(stderr, "no sequences in %s\n", argv[1]);
        return 1;
    }

    printf("@HD\tVN:1.6\tSO:unsorted\n");
    for (const Contig& c : ref) printf("@SQ\tSN:%s\tLN:%zu\n", c.name.c_str(), c.seq.size());
    printf("@RG\tID:sim.L1\tSM:sim\tLB:sim-lib1\tPL:ILLUMINA\tPU:SIMXX.1\n");

    std::normal_distribution<double> fragLen(400, 50);
    std::uniform_real_distribution<double> unit(0, 1);
    const double errorRate = 0.002;
    const char* other[4] = {"CGT", "AGT", "ACT", "ACG"};
    const bool longReads = argc > 5 && std::string(argv[5]) == "long";
    // "umi": as "dup", with an RX UMI per template and families of 1-8 copies,
    // a fifth of them under another UMI.
    const bool umis = argc > 5 && std::string(argv[5]) == "umi";
    const bool dups = umis || (argc > 5 && std::string(argv[5]) == "dup");
    const bool hets = argc > 6 && std::string(argv[5]) == "het";
    FILE* truth = nullptr;
    if (hets) {
        truth = fopen(argv[6], "w");
        if (!truth) {
            fprintf(stderr, "cannot write %s\n", argv[6]);
            return 1;
        }
        fprintf(truth, "##fileformat=VCFv4.2\n");
        for (const Contig& c : ref) fprintf(truth, "##contig=<ID=%s,length=%zu>\n", c.name.c_str(), c.seq.size());
        fprintf(truth, "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsim\n");
    }
    std::string haps[2];
    std::string seq, md, qual;
    long serial = 0;

    // One read at ref [pos, pos + len) with mismatches; fills seq, qual and md,
    // returns NM.
    auto makeRead = [&](const std::string& r, size_t pos, int len) {
        seq.assign(r, pos, len);
        qual.resize(len);
        md.clear();
        int nm = 0, run = 0;
        for (int i = 0; i < len; ++i) {
            qual[i] = "FFFFFFFF:,"[rng() % 10];
            if (unit(rng) >= errorRate) {
                ++run;
                continue;
            }
            int b = seq[i] == 'A' ? 0 : seq[i] == 'C' ? 1 : seq[i] == 'G' ? 2 : 3;
            md += std::to_string(run);
            md += seq[i];
            seq[i] = other[b][rng() % 3];
            run = 0;
            ++nm;
        }
        md += std::to_string(run);
        return nm;
    };

    // NM and MD of the current read against the reference (haplotype reads
    // differ from it at their het sites too).
    auto mdAgainst = [&](const std::string& r, size_t pos) {
        md.clear();
        int nm = 0, run = 0;
        for (size_t i = 0; i < seq.size(); ++i) {
            if (seq[i] == r[pos + i]) {
                ++run;
                continue;
            }
            md += std::to_string(run);
            md += r[pos + i];
            run = 0;
            ++nm;
        }
        md += std::to_string(run);
        return nm;
    };

    for (const Contig& c : ref) {
        // with hets: the two haplotypes of the contig; pairs come from either
        if (hets) {
            haps[0] = haps[1] = c.seq;
            for (size_t p = 1; p + 1 < c.seq.size(); ++p) {
                const char b = c.seq[p];
                if ((b != 'A' && b != 'C' && b != 'G' && b != 'T') || unit(rng) >= 0.001) continue;
                const int s = b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : 3;
                const char alt = other[s][rng() % 3];
                const int h = int(rng() & 1);
                haps[h][p] = alt;
                fprintf(truth, "%s\t%zu\t.\t%c\t%c\t50\tPASS\t.\tGT:PS\t%s:1\n", c.name.c_str(), p + 1, b, alt,
                        h ? "0|1" : "1|0");
            }
        }
        const std::string& r = c.seq;
        // Stretches of ACGT only, so every read maps cleanly.
        size_t i = 0;
        while (i < r.size()) {
            while (i < r.size() && r[i] == 'N') ++i;
            size_t b = i;
            while (i < r.size() && r[i] != 'N') ++i;
            size_t span = i - b;
            if (longReads) {
                if (span < size_t(4 * len)) continue;
                long reads = long(coverage * double(span) / (1.5 * len));
                for (long k = 0; k < reads; ++k) {
                    int l = len + int(rng() % (len + 1));
                    size_t start = b + rng() % (span - size_t(l) + 1);
                    int flag = (rng() & 1) ? 16 : 0;
                    bool dup = unit(rng) < 0.05;
                    for (int copy = 0; copy < (dup ? 2 : 1); ++copy) {
                        int head = copy ? int(rng() % 7) : 0, tail = copy ? int(rng() % 7) : 0;
                        int n = makeRead(r, start + head, l - head - tail);
                        printf("sim:%ld%s\t%d\t%s\t%zu\t60\t%dM\t*\t0\t0\t%s\t%s\tNM:i:%d\tMD:Z:%s\tRG:Z:sim.L1\n",
                               serial + 1, copy ? "_d" : "", flag, c.name.c_str(), start + head + 1, l - head - tail,
                               seq.c_str(), qual.c_str(), n, md.c_str());
                    }
                    ++serial;
                }
                continue;
            }
            if (span < 600) continue;
            long pairs = long(coverage * double(span) / (2.0 * len));
            for (long p = 0; p < pairs; ++p) {
                int f = int(fragLen(rng));
                if (f < len) f = len;
                if (f > 600) f = 600;
                size_t start = b + rng() % (span - size_t(f) + 1);
                size_t mate = start + size_t(f) - size_t(len);
                bool r1Forward = rng() & 1;
                const bool copied = dups && unit(rng) < 0.05;
                const int hap = hets ? int(rng() & 1) : 0;
                int tile = 0, x = 0, y = 0;
                if (dups) {
                    tile = 1101 + int(rng() % 16);
                    x = 1000 + int(rng() % 20000);
                    y = 1000 + int(rng() % 20000);
                }
                const int copies = copied ? (umis ? 2 + int(rng() % 8) : 2) : 1;
                char umi[16] = {0};
                for (int copy = 0; copy < copies; ++copy) {
                    if (umis && (copy == 0 || unit(rng) < 0.2))
                        for (int i = 0; i < 10; ++i) umi[i] = "ACGT"[rng() % 4];
                    char name[96];
                    if (dups) {
                        if (copy && unit(rng) >= 0.2) {
                            tile = 1101 + int(rng() % 16);
                            x = 1000 + int(rng() % 20000);
                            y = 1000 + int(rng() % 20000);
                        } else if (copy) {
                            x += int(rng() % 40);
                            y += int(rng() % 40);
                        }
                        // Unique by the instrument field; tile, x and y last.
                        char tag[16] = "";
                        if (copy && umis)
                            snprintf(tag, sizeof tag, "d%d", copy);
                        else if (copy)
                            snprintf(tag, sizeof tag, "d");
                        snprintf(name, sizeof name, "S%ld%s:7:HSIMXX:1:%d:%d:%d", serial + 1, tag, tile, x, y);
                    } else {
                        snprintf(name, sizeof name, "sim:%ld", serial + 1);
                    }
                    for (int end = 0; end < 2; ++end) {
                        // The leftmost read is forward; read 1 is it half the time.
                        bool left = end == 0;
                        bool first = left == r1Forward;
                        int flag = 1 | 2 | (first ? 64 : 128) | (left ? 32 : 16);
                        size_t pos = left ? start : mate, mpos = left ? mate : start;
                        int nm = makeRead(hets ? haps[hap] : r, pos, len);
                        if (hets) nm = mdAgainst(r, pos);
                        printf("%s\t%d\t%s\t%zu\t60\t%dM\t=\t%zu\t%d\t%s\t%s\tNM:i:%d\tMD:Z:%s\tRG:Z:sim.L1%s%s\n",
                               name, flag, c.name.c_str(), pos + 1, len, mpos + 1, left ? f : -f, seq.c_str(),
                               qual.c_str(), nm, md.c_str(), umis ? "\tRX:Z:" : "", umis ? umi : "");
                    }
                }
                ++serial;
            }
        }
    }
    if (truth && fclose(truth) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[6]);
        return 1;
    }
    return 0;
}
