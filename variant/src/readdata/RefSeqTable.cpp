#include "readdata/RefSeqTable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/StringUtil.h"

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

namespace {

struct RefSeqExon {
    int32_t start, end;
    uint32_t transcript;
};

// One line of a piece of the file, read but not yet placed in the table.
struct RefSeqLine {
    int32_t bin, txStart, txEnd, cdsStart, cdsEnd, exonCount, score, startStat, endStat;
    bool strand;
    uint32_t lists;  // the three exon lists in the piece's numbers, exonCount each
    const char *name, *nameEnd, *contig, *contigEnd, *gene, *geneEnd;
};

enum class RefSeqFault { None, Columns, Status, ExonCount };

// The transcripts of a piece on one contig, in file order, and their exons
// (transcript numbers counted within the run).
struct RefSeqContigRun {
    const char *name, *nameEnd;
    std::vector<RefSeqTranscript*> transcripts;
    std::vector<RefSeqExon> exons;
    uint32_t offset = 0;  // number of its first transcript in the contig
};

// Lines [begin, end) of the file, whole lines only: the kept transcripts
// and the first fault.
struct RefSeqPiece {
    const char *begin, *end;
    std::vector<RefSeqLine> kept;
    std::vector<int32_t> numbers;
    RefSeqFault fault = RefSeqFault::None;
    const char *faultLine = nullptr, *faultEnd = nullptr;
    std::vector<RefSeqContigRun> contigs;  // by first appearance in the piece
    // Per kept line: its run and its number in the run.
    std::vector<std::pair<uint32_t, uint32_t>> placedAt;
};

// Every piece, the one after a trailing comma included, then cut to count;
// returns how many were kept.
size_t readRefSeqList(const char* b, const char* e, int32_t count, std::vector<int32_t>& out) {
    const size_t first = out.size();
    for (;;) {
        const char* comma = (const char*)memchr(b, ',', (size_t)(e - b));
        out.push_back(readInt(b, comma ? comma : e));
        if (!comma) break;
        b = comma + 1;
    }
    if (count >= 0 && (int64_t)(out.size() - first) > count) out.resize(first + (size_t)count);
    return out.size() - first;
}

void readRefSeqPiece(RefSeqPiece& piece) {
    std::vector<std::pair<const char*, const char*>> cols;
    for (const char* line = piece.begin; line < piece.end;) {
        const char* nl = (const char*)memchr(line, '\n', (size_t)(piece.end - line));
        const char* lineEnd = nl ? nl : piece.end;
        const char* next = nl ? nl + 1 : piece.end;
        if (lineEnd > line && line[0] == '#') {
            line = next;
            continue;
        }
        auto fail = [&](RefSeqFault f) {
            piece.fault = f;
            piece.faultLine = line;
            piece.faultEnd = lineEnd;
        };
        cols.clear();
        for (const char* p = line;;) {
            const char* tab = (const char*)memchr(p, '\t', (size_t)(lineEnd - p));
            cols.emplace_back(p, tab ? tab : lineEnd);
            if (!tab) break;
            p = tab + 1;
        }
        if (cols.size() < 16) return fail(RefSeqFault::Columns);
        auto num = [&](size_t i) { return readInt(cols[i].first, cols[i].second); };
        RefSeqLine t;
        t.bin = num(0);
        t.strand = cols[3].second - cols[3].first == 1 && cols[3].first[0] == '+';
        t.txStart = num(4);
        t.txEnd = num(5);
        t.cdsStart = num(6);
        t.cdsEnd = num(7);
        t.exonCount = num(8);
        const size_t mark = piece.numbers.size();
        t.lists = (uint32_t)mark;
        const size_t starts = readRefSeqList(cols[9].first, cols[9].second, t.exonCount, piece.numbers);
        const size_t ends = readRefSeqList(cols[10].first, cols[10].second, t.exonCount, piece.numbers);
        t.score = num(11);
        t.startStat = statusCode(cols[13].first, cols[13].second);
        t.endStat = statusCode(cols[14].first, cols[14].second);
        if (t.startStat < 0 || t.endStat < 0) return fail(RefSeqFault::Status);
        const size_t frames = readRefSeqList(cols[15].first, cols[15].second, t.exonCount, piece.numbers);
        const int64_t count = t.exonCount;
        if ((int64_t)starts != count || (int64_t)ends != count || (int64_t)frames != count)
            return fail(RefSeqFault::ExonCount);
        if (t.startStat < 2 || t.endStat < 2 || t.cdsStart == t.cdsEnd) {
            piece.numbers.resize(mark);
        } else {
            t.name = cols[1].first;
            t.nameEnd = cols[1].second;
            t.contig = cols[2].first;
            t.contigEnd = cols[2].second;
            t.gene = cols[12].first;
            t.geneEnd = cols[12].second;
            piece.kept.push_back(t);
        }
        line = next;
    }
}

// The piece's kept lines as transcripts (lists from memory), grouped by
// contig, on the thread that read the piece; genes are named later, in
// file order.
void placeRefSeqPiece(RefSeqPiece& piece, std::pmr::memory_resource* memory,
                      std::deque<RefSeqTranscript>& transcripts) {
    RefSeqContigRun* run = nullptr;
    std::unordered_map<std::string_view, size_t> runOf;
    for (const RefSeqLine& line : piece.kept) {
        transcripts.emplace_back(memory);
        RefSeqTranscript* t = &transcripts.back();
        t->bin = line.bin;
        t->strand = line.strand;
        t->txStart = line.txStart;
        t->txEnd = line.txEnd;
        t->cdsStart = line.cdsStart;
        t->cdsEnd = line.cdsEnd;
        t->exonCount = line.exonCount;
        const int32_t* lists = piece.numbers.data() + line.lists;
        const size_t n = (size_t)line.exonCount;
        t->exonStarts.assign(lists, lists + n);
        t->exonEnds.assign(lists + n, lists + 2 * n);
        t->exonFrames.assign(lists + 2 * n, lists + 3 * n);
        t->score = line.score;
        t->cdsStartStat = line.startStat;
        t->cdsEndStat = line.endStat;
        t->name.assign(line.name, line.nameEnd);
        // Lines of one contig mostly come together.
        const size_t length = (size_t)(line.contigEnd - line.contig);
        auto same = [&](const RefSeqContigRun& r) {
            return (size_t)(r.nameEnd - r.name) == length && !memcmp(r.name, line.contig, length);
        };
        if (!run || !same(*run)) {
            const std::string_view name(line.contig, length);
            auto found = runOf.find(name);
            if (found == runOf.end()) {
                found = runOf.emplace(name, piece.contigs.size()).first;
                piece.contigs.push_back(RefSeqContigRun{line.contig, line.contigEnd, {}, {}, 0});
            }
            run = &piece.contigs[found->second];
        }
        const uint32_t ti = (uint32_t)run->transcripts.size();
        piece.placedAt.emplace_back((uint32_t)(run - piece.contigs.data()), ti);
        for (size_t i = 0; i < n; i++) run->exons.push_back(RefSeqExon{lists[i], lists[n + i], ti});
        run->transcripts.push_back(t);
    }
}

}  // namespace

bool RefSeqTable::load(const std::string& path, size_t pieceBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<char> text;
    {
        // Read straight into one buffer of the file's size where it has one.
        struct stat st;
        size_t used = 0;
        text.resize(fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (size_t)st.st_size + 1 : (size_t)1 << 16);
        for (;;) {
            if (used == text.size()) text.resize(2 * text.size());
            const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += (size_t)n;
        }
        ::close(fd);
        text.resize(used);
    }
    const char* data = text.data();
    const size_t size = text.size();
    // Pieces of whole lines read and placed side by side; genes and contigs
    // are then filled in file order.
    size_t parts = pieceBytes ? size / pieceBytes : 1;
    parts = std::max<size_t>(1, std::min<size_t>({parts, std::max(1u, std::thread::hardware_concurrency()), 16}));
    std::vector<RefSeqPiece> pieces(parts);
    const std::vector<std::pair<const char*, const char*>> cuts = cut_at_newlines(data, size, parts);
    for (size_t i = 0; i < parts; i++) {
        pieces[i].begin = cuts[i].first;
        pieces[i].end = cuts[i].second;
        // About a third of a line's bytes end up in its lists.
        placed.emplace_back(std::max<size_t>(4096, (size_t)(pieces[i].end - pieces[i].begin) / 3));
    }
    auto readAndPlace = [this, &pieces](size_t i) {
        readRefSeqPiece(pieces[i]);
        Placed& to = placed[i];
        placeRefSeqPiece(pieces[i], &to.arena, to.transcripts);
    };
    std::vector<std::thread> readers;
    std::vector<char> started(parts, 0);
    for (size_t i = 1; i < parts; i++) {
        try {
            readers.emplace_back(readAndPlace, i);
            started[i] = 1;
        } catch (const std::system_error&) {
            break;  // read here instead
        }
    }
    readAndPlace(0);
    for (std::thread& r : readers) r.join();
    for (size_t i = 1; i < parts; i++)
        if (!started[i]) readAndPlace(i);

    // Lines before the file's first fault are placed as they were read; the
    // fault ends the load.
    size_t kept = parts;
    for (size_t i = 0; i < parts; i++)
        if (pieces[i].fault != RefSeqFault::None) {
            kept = i + 1;
            break;
        }
    for (size_t i = kept; i < parts; i++) placed[i].transcripts.clear();

    // Contigs first (the bins need only them), binned on other threads
    // while the genes are named here.
    std::vector<std::pair<const std::string, Contig>*> runContig;
    for (size_t i = 0; i < kept; i++) {
        for (RefSeqContigRun& run : pieces[i].contigs) {
            std::string contigName(run.name, run.nameEnd);
            auto found = byContig.find(contigName);
            if (found == byContig.end()) found = byContig.emplace(std::move(contigName), Contig()).first;
            runContig.push_back(&*found);
            // Sizes first: each list grows once.
            found->second.binStart.push_back((uint32_t)run.exons.size());
        }
    }
    for (auto& c : byContig) {
        size_t exons = 0;
        for (uint32_t n : c.second.binStart) exons += n;
        c.second.loaded.reserve(exons);
        c.second.binStart.clear();
    }
    for (size_t i = 0, r = 0; i < kept; i++) {
        for (RefSeqContigRun& run : pieces[i].contigs) {
            std::pair<const std::string, Contig>* found = runContig[r++];
            Contig& k = found->second;
            const uint32_t offset = (uint32_t)k.transcripts.size();
            run.offset = offset;
            for (RefSeqTranscript* t : run.transcripts) {
                t->contig = &found->first;
                k.spans.emplace_back(t->txStart, t->txEnd);
            }
            k.transcripts.insert(k.transcripts.end(), run.transcripts.begin(), run.transcripts.end());
            for (const RefSeqExon& e : run.exons) {
                const RefSeqTranscript* t = run.transcripts[e.transcript];
                const bool inside = t->txStart <= e.start && e.end <= t->txEnd;
                k.loaded.push_back(BinnedExon{e.start, e.end, (e.transcript + offset) | (inside ? 0 : kOutsideSpan)});
            }
            std::vector<RefSeqExon>().swap(run.exons);
        }
    }
    std::vector<Contig*> toBin;
    for (auto& c : byContig) {
        c.second.geneOf.resize(c.second.transcripts.size(), nullptr);
        c.second.geneIndexOf.resize(c.second.transcripts.size(), -1);
        toBin.push_back(&c.second);
    }
    std::atomic<size_t> nextContig{0};
    auto binContigs = [this, &toBin, &nextContig] {
        for (size_t c; (c = nextContig.fetch_add(1)) < toBin.size();) buildBins(*toBin[c]);
    };
    std::vector<std::thread> binners;
    const size_t binThreads = std::min<size_t>(toBin.size(), std::min<size_t>(parts, 8));
    for (size_t i = 0; i < binThreads; i++) {
        try {
            binners.emplace_back(binContigs);
        } catch (const std::system_error&) {
            break;  // binned below
        }
    }
    // Buckets for a gene per hundred bytes or so: no rehashing on the way.
    genes.reserve(std::min<size_t>(size / 128, (size_t)1 << 22));
    std::string geneName;
    for (size_t i = 0, r0 = 0; i < kept; r0 += pieces[i].contigs.size(), i++) {
        const std::vector<RefSeqLine>& lines = pieces[i].kept;
        std::deque<RefSeqTranscript>& ts = placed[i].transcripts;
        for (size_t j = 0; j < lines.size(); j++) {
            RefSeqTranscript* t = &ts[j];
            geneName.assign(lines[j].gene, lines[j].geneEnd);
            RefSeqGene& gene = genes[geneName];
            if (gene.index < 0) {
                gene.index = (int32_t)byIndex.size();
                gene.name = geneName;
                byIndex.push_back(&gene);
            }
            gene.transcripts.push_back(t);
            t->gene = &gene;
            const std::pair<uint32_t, uint32_t> at = pieces[i].placedAt[j];
            const RefSeqContigRun& run = pieces[i].contigs[at.first];
            Contig& k = runContig[r0 + at.first]->second;
            k.geneOf[run.offset + at.second] = &gene;
            k.geneIndexOf[run.offset + at.second] = gene.index;
        }
    }
    binContigs();
    for (std::thread& b : binners) b.join();
    for (Contig* k : toBin)
        for (BinnedExon& e : k->exons) e.gene = k->geneIndexOf[e.transcript & ~kOutsideSpan];

    for (size_t i = 0; i < kept; i++) {
        const RefSeqPiece& piece = pieces[i];
        const std::string faulty(piece.faultLine ? piece.faultLine : "", piece.faultEnd ? piece.faultEnd : "");
        switch (piece.fault) {
        case RefSeqFault::None:
            continue;
        case RefSeqFault::Columns:
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            return false;
        case RefSeqFault::Status:
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", faulty.c_str(), path.c_str());
            return false;
        case RefSeqFault::ExonCount:
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                    faulty.c_str(), path.c_str());
            return false;
        }
    }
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

const RefSeqTable::Contig* RefSeqTable::findKeys(const char* contig, int32_t start, int32_t end,
                                                 std::vector<uint64_t>& found, size_t& count) const {
    count = 0;
    auto it = byContig.find(std::string_view(contig));
    if (it == byContig.end()) return nullptr;
    const Contig& k = it->second;
    if (k.binStart.size() < 2) return nullptr;
    const uint32_t b0 = k.binOf(start), b1 = start < end ? k.binOf((int64_t)end - 1) : b0;
    // Every entry of the bins is written and kept where it meets the region:
    // about half of them do, a branch on it would miss half the time.
    const size_t listed = k.binStart[b1 + 1] - k.binStart[b0];
    if (found.size() < listed) found.resize(listed);
    uint64_t* out = found.data();
    size_t n = 0;
    for (uint32_t x = k.binStart[b0]; x < k.binStart[b1 + 1]; x++) {
        const BinnedExon& e = k.exons[x];
        const uint32_t t = e.transcript & ~kOutsideSpan;
        bool meets = (e.end > start) & (e.start < end);
        // An exon within its span meets the region only where the span does.
        if (e.transcript & kOutsideSpan) {
            const std::pair<int32_t, int32_t>& span = k.spans[t];
            meets = meets && span.first < end && span.second > start;
        }
        out[n] = (uint64_t)t << 32 | (uint32_t)e.gene;
        n += meets;
    }
    std::sort(out, out + n);
    count = (size_t)(std::unique(out, out + n) - out);
    return &k;
}

const RefSeqTable::Contig* RefSeqTable::findNumbers(const char* contig, int32_t start, int32_t end,
                                                    std::vector<uint32_t>& found) const {
    static thread_local std::vector<uint64_t> keys;
    size_t count;
    const Contig* k = findKeys(contig, start, end, keys, count);
    found.clear();
    for (size_t i = 0; i < count; i++) found.push_back((uint32_t)(keys[i] >> 32));
    return k;
}

bool RefSeqTable::findTranscripts(const char* contig, int32_t start, int32_t end,
                                  std::vector<RefSeqTranscript*>& transcripts) const {
    transcripts.clear();
    static thread_local std::vector<uint32_t> found;
    const Contig* k = findNumbers(contig, start, end, found);
    for (uint32_t f : found) transcripts.push_back(k->transcripts[f]);
    return !transcripts.empty();
}

bool RefSeqTable::findGenes(const char* contig, int32_t start, int32_t end, std::vector<RefSeqGene*>& out,
                            bool countEachTranscript) const {
    out.clear();
    // Called once per interval: the scratch list is kept per thread.
    static thread_local std::vector<uint32_t> found;
    const Contig* k = findNumbers(contig, start, end, found);
    // A few genes per interval: a linear look-up beats a set.
    for (uint32_t f : found) {
        RefSeqGene* g = k->geneOf[f];
        if (countEachTranscript || std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    }
    return !out.empty();
}

void RefSeqTable::findGeneIndexes(const char* contig, int32_t start, int32_t end, std::vector<int32_t>& indexes,
                                  bool countEachTranscript, int32_t offset) const {
    // Called once per interval: the scratch lists are kept per thread.
    static thread_local std::vector<uint64_t> found;
    static thread_local std::vector<int32_t> kept;
    size_t count;
    findKeys(contig, start, end, found, count);
    if (countEachTranscript) {
        for (size_t i = 0; i < count; i++) indexes.push_back((int32_t)(uint32_t)found[i] + offset);
        return;
    }
    // A few genes: each compared with all kept before it, with no early way
    // out to mispredict.
    if (kept.size() < count) kept.resize(count);
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        const int32_t g = (int32_t)(uint32_t)found[i] + offset;
        bool seen = false;
        for (size_t j = 0; j < n; j++) seen |= kept[j] == g;
        kept[n] = g;
        n += !seen;
    }
    indexes.insert(indexes.end(), kept.begin(), kept.begin() + (ptrdiff_t)n);
}
