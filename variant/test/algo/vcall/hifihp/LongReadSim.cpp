/*
 * Draws FASTQ reads from haplotype sequences and disturbs the copy counts of their tandem repeats.
 * For each haplotype the repeats are located once, then reads are cut at random until their source
 * lengths add up to the wanted depth. A read alternates between plain bases, which may be
 * substituted, and whole repeats, whose copy count may change; qualities and strand come last. One
 * random generator serves every draw, so adding or reordering a draw changes the output that
 * follows.
 */
#include "LongReadSim.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace longreadsim {

namespace {

struct Repeat {
    int64_t pos;
    int unitLen, count;
};

// Tandem repeats of a haplotype, found as the model finds them: shorter units
// first, the scan resuming at the last copy.
std::vector<Repeat> findRepeats(const std::string& s, int maxUnit, int minCount)
{
    std::vector<Repeat> out;
    const int64_t n = int64_t(s.size());
    for (int64_t g = 0; g < n; ++g) {
        if (s[size_t(g)] == 'N') continue;
        for (int l = 1; l <= maxUnit && g + int64_t(minCount) * l <= n; ++l) {
            int64_t c = 1;
            while (g + (c + 1) * l <= n && s.compare(size_t(g + c * l), size_t(l), s, size_t(g), size_t(l)) == 0) ++c;
            if (c < 2 || c < minCount) continue;
            out.push_back(Repeat{g, l, int(c)});
            // After the loop's own increment g is on the last copy: AAAA at 0 gives g = 3, so
            // ACACACAC starting there is found too. Neighbours can overlap, but positions strictly
            // rise, as the binary search in simulate needs.
            g += l * (c - 1) - 1;
            break;
        }
    }
    return out;
}

char complement(char c)
{
    switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return c;
    }
}

}  // namespace

Stats simulate(const std::vector<Haplotype>& haplotypes, const Options& o, std::ostream& fastq)
{
    // Quality stops at 93 because 33 + 93 = 126 is the last printable ASCII character. A length of
    // at least 1 makes each read advance the depth sum.
    if (o.minLength < 1 || o.maxLength < o.minLength || o.minQual < 0 || o.maxQual < o.minQual || o.maxQual > 93)
        throw std::invalid_argument("longreadsim: bad length or quality range");
    std::mt19937_64 rng(o.seed);
    auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    std::uniform_real_distribution<double> unit01(0.0, 1.0);
    Stats st;
    std::string read, qual;
    for (const Haplotype& h : haplotypes) {
        const int64_t hl = int64_t(h.bases.size());
        if (hl == 0) continue;
        const std::vector<Repeat> repeats = findRepeats(h.bases, o.maxUnit, o.minCount);
        const double want = o.depth * double(hl);
        double made = 0;
        for (int64_t k = 0; made < want; ++k) {
            const int64_t len = std::min<int64_t>(uniform(o.minLength, o.maxLength), hl);
            const int64_t start = uniform(0, hl - len), end = start + len;
            // Depth counts the haplotype bases covered, so length errors in the read do not enter
            // it.
            made += double(len);
            read.clear();
            // Repeats with at least a base on each side inside the read.
            auto r = std::lower_bound(repeats.begin(), repeats.end(), start + 1,
                                      [](const Repeat& a, int64_t p) { return a.pos < p; });
            int64_t g = start;
            while (g < end) {
                while (r != repeats.end() && r->pos < g) ++r;  // overlaps one already written
                // A repeat that reaches the read's end is cut off, so the rest is copied as plain
                // sequence.
                const bool whole = r != repeats.end() && r->pos + int64_t(r->unitLen) * r->count < end;
                const int64_t stop = whole ? r->pos : end;
                for (; g < stop; ++g) {
                    char b = h.bases[size_t(g)];
                    // The anchor base before a repeat keeps its letter.
                    const bool anchor = whole && g + 1 == stop;
                    if (!anchor && b != 'N' && o.substitutionRate > 0 && unit01(rng) < o.substitutionRate) {
                        static const char kBases[] = "ACGT";
                        char s;
                        do s = kBases[uniform(0, 3)];
                        while (s == b);
                        b = s;
                        ++st.substitutions;
                    }
                    read += b;
                }
                if (!whole) break;
                ++st.repeatsSeen;
                int delta = 0;
                if (o.repeatRate) {
                    // One draw is split among the four changes. With 0.1 for each, u = 0.25 drops
                    // to 0.15, then 0.05, and is below 0.1 at d = 1: one copy is added.
                    double u = unit01(rng);
                    for (int d : {-2, -1, 1, 2}) {
                        const double p = o.repeatRate(r->unitLen, r->count, d);
                        if (u < p && r->count + d >= 1) {
                            delta = d;
                            break;
                        }
                        u -= p;
                    }
                }
                st.lengthErrors += delta != 0;
                for (int c = 0; c < r->count + delta; ++c) read.append(h.bases, size_t(r->pos), size_t(r->unitLen));
                // Skips the true length, whatever was written. The base copied next also rules out
                // a repeat that starts right at this one's end.
                g = r->pos + int64_t(r->unitLen) * r->count;
                // The base right after a repeat keeps its letter too.
                if (g < end) read += h.bases[size_t(g++)];
                ++r;
            }
            qual.resize(read.size());
            for (char& q : qual) q = char(33 + uniform(o.minQual, o.maxQual));
            if (uniform(0, 1)) {
                // Qualities are reversed along with the bases so that each stays with its own
                // base.
                std::reverse(read.begin(), read.end());
                for (char& c : read) c = complement(c);
                std::reverse(qual.begin(), qual.end());
            }
            fastq << '@' << h.name << '_' << k << '\n' << read << "\n+\n" << qual << '\n';
            ++st.reads;
            st.bases += int64_t(read.size());
        }
    }
    return st;
}

std::vector<Haplotype> readFasta(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("longreadsim: cannot open " + path);
    std::vector<Haplotype> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            // Without a blank, npos - 1 still exceeds the line, so the whole rest is the name.
            out.push_back(Haplotype{line.substr(1, line.find_first_of(" \t") - 1), ""});
        } else if (!out.empty()) {
            // Bases before the first header are dropped, as are blanks and carriage returns.
            for (char c : line)
                if (c > ' ') out.back().bases += char(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
    }
    return out;
}

}  // namespace longreadsim
