#include "readdata/RefSeqTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Leading number as strtol reads it, kept in 32 bits; no number gives 0.
int32_t readInt(const std::string& text) { return (int32_t)strtol(text.c_str(), nullptr, 10); }

// Every piece, the one after a trailing comma included, then cut to count.
std::vector<int32_t> readList(const std::string& text, int32_t count) {
    std::vector<int32_t> v;
    size_t p = 0;
    for (;;) {
        size_t comma = text.find(',', p);
        v.push_back(readInt(text.substr(p, comma == std::string::npos ? std::string::npos : comma - p)));
        if (comma == std::string::npos) break;
        p = comma + 1;
    }
    if (count >= 0 && (int64_t)v.size() > count) v.resize((size_t)count);
    return v;
}

int statusCode(const std::string& word) {
    static const char* const kWords[] = {"none", "unk", "incmpl", "cmpl"};
    for (int i = 0; i < 4; i++)
        if (word == kWords[i]) return i;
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
    struct LineBuffer {
        char* data = nullptr;
        size_t capacity = 0;
        ~LineBuffer() { free(data); }
    } buffer;
    ssize_t n;
    std::vector<std::string> cols;
    while ((n = getline(&buffer.data, &buffer.capacity, f)) >= 0) {
        std::string line(buffer.data, (size_t)n);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        cols.clear();
        size_t p = 0;
        for (;;) {
            size_t tab = line.find('\t', p);
            cols.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        if (cols.size() < 16) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            return false;
        }
        std::unique_ptr<RefSeqTranscript> t(new RefSeqTranscript);
        t->bin = readInt(cols[0]);
        t->name = cols[1];
        t->strand = cols[3] == "+";
        t->txStart = readInt(cols[4]);
        t->txEnd = readInt(cols[5]);
        t->cdsStart = readInt(cols[6]);
        t->cdsEnd = readInt(cols[7]);
        t->exonCount = readInt(cols[8]);
        t->exonStarts = readList(cols[9], t->exonCount);
        t->exonEnds = readList(cols[10], t->exonCount);
        t->score = readInt(cols[11]);
        const int s1 = statusCode(cols[13]), s2 = statusCode(cols[14]);
        if (s1 < 0 || s2 < 0) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path.c_str());
            return false;
        }
        t->cdsStartStat = s1;
        t->cdsEndStat = s2;
        t->exonFrames = readList(cols[15], t->exonCount);
        const int64_t count = t->exonCount;
        if ((int64_t)t->exonStarts.size() != count || (int64_t)t->exonEnds.size() != count ||
            (int64_t)t->exonFrames.size() != count) {
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                    line.c_str(), path.c_str());
            return false;
        }
        if (s1 < 2 || s2 < 2 || t->cdsStart == t->cdsEnd) continue;
        RefSeqGene& gene = genes[cols[12]];
        if (gene.index < 0) {
            gene.index = (int32_t)byIndex.size();
            byIndex.push_back(&gene);
        }
        gene.name = cols[12];
        gene.transcripts.push_back(t.get());
        t->gene = &gene;
        auto contig = byContig.emplace(cols[2], Contig()).first;
        t->contig = &contig->first;
        contig->second.transcripts.push_back(std::move(t));
    }
    for (auto& c : byContig) {
        Contig& k = c.second;
        k.byStart.resize(k.transcripts.size());
        for (uint32_t i = 0; i < k.byStart.size(); i++) k.byStart[i] = i;
        std::stable_sort(k.byStart.begin(), k.byStart.end(), [&](uint32_t a, uint32_t b) {
            return k.transcripts[a]->txStart < k.transcripts[b]->txStart;
        });
        k.maxEnd.resize(k.byStart.size());
        for (size_t i = 0; i < k.byStart.size(); i++) {
            const int32_t e = k.transcripts[k.byStart[i]]->txEnd;
            k.maxEnd[i] = i == 0 ? e : std::max(k.maxEnd[i - 1], e);
        }
    }
    return true;
}

bool RefSeqTable::findTranscripts(const char* contig, int32_t start, int32_t end,
                                  std::vector<RefSeqTranscript*>& transcripts) const {
    transcripts.clear();
    auto it = byContig.find(contig);
    if (it == byContig.end()) return false;
    const Contig& k = it->second;
    // Transcripts starting before end, back to the first whose end and all
    // ends before it lie at or before start.
    size_t i = std::upper_bound(k.byStart.begin(), k.byStart.end(), end - 1,
                                [&](int32_t v, uint32_t t) { return v < k.transcripts[t]->txStart; }) -
               k.byStart.begin();
    static thread_local std::vector<uint32_t> found;
    found.clear();
    while (i-- > 0 && k.maxEnd[i] > start)
        if (k.transcripts[k.byStart[i]]->overlaps(start, end)) found.push_back(k.byStart[i]);
    std::sort(found.begin(), found.end());
    for (uint32_t f : found) transcripts.push_back(k.transcripts[f].get());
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
