#include "readdata/RefSeqTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

#include <sys/stat.h>

namespace {

// The leading number of [b, e) as strtol reads it (white space, a sign,
// digits; saturated), kept in 32 bits as a cast of the long; no number
// gives 0. The text is bounded: a number never runs into the next column.
int32_t readInt(const char* b, const char* e) {
    while (b < e && (*b == ' ' || (*b >= '\t' && *b <= '\r'))) b++;
    bool negative = false;
    if (b < e && (*b == '+' || *b == '-')) negative = *b++ == '-';
    unsigned long v = 0;
    const unsigned long limit = negative ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
    bool saturated = false;
    // Eighteen digits stay below the limit: checked only past them.
    for (int n = 0; n < 18 && b < e && *b >= '0' && *b <= '9'; n++, b++) v = v * 10 + (unsigned)(*b - '0');
    for (; b < e && *b >= '0' && *b <= '9'; b++) {
        const unsigned d = (unsigned)(*b - '0');
        if (saturated || v > (limit - d) / 10) {
            saturated = true;
            continue;
        }
        v = v * 10 + d;
    }
    const long value = saturated ? (negative ? LONG_MIN : LONG_MAX) : negative ? (long)(0 - v) : (long)v;
    return (int32_t)value;
}

// Every piece, the one after a trailing comma included, then cut to count.
void readList(const char* b, const char* e, int32_t count, std::pmr::vector<int32_t>& v) {
    v.clear();
    if (count > 0) v.reserve((size_t)count + 1);
    for (;;) {
        const char* comma = (const char*)memchr(b, ',', (size_t)(e - b));
        v.push_back(readInt(b, comma ? comma : e));
        if (!comma) break;
        b = comma + 1;
    }
    if (count >= 0 && (int64_t)v.size() > count) v.resize((size_t)count);
}

int statusCode(const char* b, const char* e) {
    static const char* const kWords[] = {"none", "unk", "incmpl", "cmpl"};
    const size_t n = (size_t)(e - b);
    for (int i = 0; i < 4; i++)
        if (strlen(kWords[i]) == n && !memcmp(b, kWords[i], n)) return i;
    return -1;
}

}  // namespace

bool RefSeqTranscript::overlaps(int32_t start, int32_t end) const {
    if (!(txStart < end && txEnd > start)) return false;
    for (int32_t i = 0; i < exonCount && i < (int32_t)exonStarts.size() && i < (int32_t)exonEnds.size(); i++)
        if (exonEnds[i] > start && exonStarts[i] < end) return true;
    return false;
}

bool RefSeqTable::load(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
    // Buckets for a gene per hundred bytes or so: no rehashing on the way.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
        genes.reserve((size_t)std::min<off_t>(st.st_size / 128, (off_t)1 << 22));
    struct LineBuffer {
        char* data = nullptr;
        size_t capacity = 0;
        ~LineBuffer() { free(data); }
    } buffer;
    ssize_t n;
    // Columns as [begin, end) in the line buffer.
    std::vector<std::pair<const char*, const char*>> cols;
    std::string geneName, contigName;
    std::pair<const std::string, Contig>* lastContig = nullptr;
    // Lists of the transcript being read, from the arena.
    RefSeqTranscript fresh(&arena);
    while ((n = getline(&buffer.data, &buffer.capacity, f)) >= 0) {
        const char* line = buffer.data;
        const char* lineEnd = line + n;
        while (lineEnd > line && lineEnd[-1] == '\n') lineEnd--;
        if (lineEnd > line && line[0] == '#') continue;
        cols.clear();
        for (const char* p = line;;) {
            const char* tab = (const char*)memchr(p, '\t', (size_t)(lineEnd - p));
            cols.emplace_back(p, tab ? tab : lineEnd);
            if (!tab) break;
            p = tab + 1;
        }
        auto num = [&](size_t i) { return readInt(cols[i].first, cols[i].second); };
        if (cols.size() < 16) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            return false;
        }
        RefSeqTranscript* t = &fresh;
        t->bin = num(0);
        t->strand = cols[3].second - cols[3].first == 1 && cols[3].first[0] == '+';
        t->txStart = num(4);
        t->txEnd = num(5);
        t->cdsStart = num(6);
        t->cdsEnd = num(7);
        t->exonCount = num(8);
        readList(cols[9].first, cols[9].second, t->exonCount, t->exonStarts);
        readList(cols[10].first, cols[10].second, t->exonCount, t->exonEnds);
        t->score = num(11);
        const int s1 = statusCode(cols[13].first, cols[13].second), s2 = statusCode(cols[14].first, cols[14].second);
        if (s1 < 0 || s2 < 0) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n",
                    std::string(line, lineEnd).c_str(), path.c_str());
            return false;
        }
        t->cdsStartStat = s1;
        t->cdsEndStat = s2;
        readList(cols[15].first, cols[15].second, t->exonCount, t->exonFrames);
        const int64_t count = t->exonCount;
        if ((int64_t)t->exonStarts.size() != count || (int64_t)t->exonEnds.size() != count ||
            (int64_t)t->exonFrames.size() != count) {
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                    std::string(line, lineEnd).c_str(), path.c_str());
            return false;
        }
        if (s1 < 2 || s2 < 2 || t->cdsStart == t->cdsEnd) continue;
        // Kept: the lists move with it (the same arena), fresh ones follow.
        transcripts.push_back(std::move(fresh));
        t = &transcripts.back();
        t->name.assign(cols[1].first, cols[1].second);
        geneName.assign(cols[12].first, cols[12].second);
        RefSeqGene& gene = genes[geneName];
        if (gene.index < 0) {
            gene.index = (int32_t)byIndex.size();
            gene.name = geneName;
            byIndex.push_back(&gene);
        }
        gene.transcripts.push_back(t);
        t->gene = &gene;
        // Lines of one contig mostly come together.
        if (!lastContig || contigName.compare(0, std::string::npos, cols[2].first, cols[2].second - cols[2].first)) {
            contigName.assign(cols[2].first, cols[2].second);
            auto found = byContig.find(contigName);
            if (found == byContig.end()) found = byContig.emplace(contigName, Contig()).first;
            lastContig = &*found;
        }
        auto contig = lastContig;
        t->contig = &contig->first;
        // Binned from a flat copy: walking the transcripts' own lists is a
        // cache miss per transcript.
        Contig& k = contig->second;
        const uint32_t ti = (uint32_t)k.transcripts.size();
        for (int32_t i = 0; i < t->exonCount; i++) k.loaded.push_back(BinnedExon{t->exonStarts[i], t->exonEnds[i], ti});
        k.transcripts.push_back(t);
    }
    for (auto& c : byContig) buildBins(c.second);
    return true;
}

uint32_t RefSeqTable::Contig::binOf(int64_t pos) const {
    // Monotone in pos, so a position in two ranges lies in a bin of both.
    const int64_t last = (int64_t)binStart.size() - 2;
    if (pos <= 0 || last <= 0) return 0;
    return (uint32_t)std::min<int64_t>(pos >> kBinShift, last);
}

void RefSeqTable::buildBins(Contig& k) {
    // An exon [a, b) can meet a region [s, e) with s < e only at a position
    // of a..b-1 (a < b) or at b-1 (a >= b: met by regions reaching below b
    // and past a); a region with s >= e meets exons holding position s.
    auto firstPos = [](const BinnedExon& e) { return e.start < e.end ? (int64_t)e.start : (int64_t)e.end - 1; };
    auto lastPos = [](const BinnedExon& e) { return (int64_t)e.end - 1; };
    int64_t maxPos = 0;
    for (const BinnedExon& e : k.loaded) maxPos = std::max(maxPos, lastPos(e));
    k.binStart.assign((size_t)(maxPos >> kBinShift) + 2, 0);
    for (const BinnedExon& e : k.loaded)
        for (uint32_t b = k.binOf(firstPos(e)), b1 = k.binOf(lastPos(e)); b <= b1; b++) k.binStart[b]++;
    // Counts to starts, then the entries in file order per bin.
    uint32_t sum = 0;
    for (uint32_t& b : k.binStart) {
        const uint32_t c = b;
        b = sum;
        sum += c;
    }
    k.exons.resize(sum);
    std::vector<uint32_t> fill(k.binStart.begin(), k.binStart.end());
    for (const BinnedExon& e : k.loaded)
        for (uint32_t b = k.binOf(firstPos(e)), b1 = k.binOf(lastPos(e)); b <= b1; b++) k.exons[fill[b]++] = e;
    std::vector<BinnedExon>().swap(k.loaded);
}

bool RefSeqTable::findTranscripts(const char* contig, int32_t start, int32_t end,
                                  std::vector<RefSeqTranscript*>& transcripts) const {
    transcripts.clear();
    auto it = byContig.find(contig);
    if (it == byContig.end()) return false;
    const Contig& k = it->second;
    static thread_local std::vector<uint32_t> found;
    found.clear();
    const uint32_t b0 = k.binOf(start), b1 = start < end ? k.binOf((int64_t)end - 1) : b0;
    for (uint32_t b = b0; b <= b1; b++) {
        for (uint32_t x = k.binStart[b]; x < k.binStart[b + 1]; x++) {
            const BinnedExon& e = k.exons[x];
            if (e.end <= start || e.start >= end) continue;
            const RefSeqTranscript& t = *k.transcripts[e.transcript];
            if (t.txStart < end && t.txEnd > start) found.push_back(e.transcript);
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (uint32_t f : found) transcripts.push_back(k.transcripts[f]);
    return !transcripts.empty();
}

bool RefSeqTable::findGenes(const char* contig, int32_t start, int32_t end, std::vector<RefSeqGene*>& out,
                            bool countEachTranscript) const {
    out.clear();
    // Called once per interval: the scratch list is kept per thread.
    static thread_local std::vector<RefSeqTranscript*> found;
    if (!findTranscripts(contig, start, end, found)) return false;
    // A few genes per interval: a linear look-up beats a set.
    for (RefSeqTranscript* t : found)
        if (countEachTranscript || std::find(out.begin(), out.end(), t->gene) == out.end()) out.push_back(t->gene);
    return !out.empty();
}
