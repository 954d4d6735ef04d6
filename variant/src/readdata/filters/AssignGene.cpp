#include "readdata/filters/AssignGene.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("%s: requires gtf\n", "%s: requires reference\n", "Failed to open file %s: %s\n",
              "Unknown line in %s: %s\n", "Incorrect line in %s: %s\n",
              "gtf %s is not consistent with reference %s: no contig %s (line %d)\n",
              "Invalid start or end in %s line %d: %s\n", "Failed to read %s: %s\n");

AssignGene* AssignGene::clone() const {
    AssignGene* c = new AssignGene(name_);
    c->gtf = gtf;
    c->type = type;
    c->minMapq = minMapq;
    c->splitOnN = splitOnN;
    c->refInterval = refInterval;
    c->debug = debug;
    c->table_ = table_;
    return c;
}

bool AssignGene::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> kv;
    split_to_map(text, ",", "=", kv);
    for (const auto& e : kv) {
        const char* v = e.second.c_str();
        if (e.first == "gtf") gtf = e.second;
        else if (e.first == "type") type = e.second;
        else if (e.first == "min_mapq") minMapq = (int)strtol(v, nullptr, 10);
        else if (e.first == "split_on_N") splitOnN = (int)strtol(v, nullptr, 10);
        else if (e.first == "ref_interval") refInterval = (int)strtol(v, nullptr, 10);
        else if (e.first == "debug") debug = (int)strtol(v, nullptr, 10);
    }
    if (gtf.empty()) {
        fprintf(stderr, "%s: requires gtf\n", name_.c_str());
        return false;
    }
    return true;
}

bool AssignGene::init(const FAHandle* reference) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name_.c_str());
        return false;
    }
    return loadGtf(gtf.c_str(), reference);
}

namespace {

// A whole positive decimal number that fits a 32-bit position.
bool readCoordinate(const char* s, uint32_t& out) {
    if (*s < '0' || *s > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (*end || errno || v == 0 || v > 0x7fffffffULL) return false;
    out = (uint32_t)v;
    return true;
}

} // namespace

bool AssignGene::loadGtf(const char* path, const FAHandle* reference) {
    std::unique_ptr<IOHandle> h(IOHandle::open(path, "r"));
    if (!h) {
        fprintf(stderr, "Failed to open file %s: %s\n", path, strerror(errno));
        return false;
    }
    Table& t = *table_;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    reference->getContigs(contigs, index);
    t.contigs.clear();
    for (const Contig& c : contigs) t.contigs.push_back(c.name);
    t.maxGeneLength.resize(t.contigs.size(), 0);
    // Keyed by views of the records' own ids, which stay put.
    std::unordered_map<std::string_view, GeneRecord*> byId;
    const int64_t bytes = IOHandle::file_size(path);
    byId.reserve(t.genes.size() + (size_t)std::max<int64_t>(1024, std::min<int64_t>(bytes / 64, 1 << 22)));
    for (auto& g : t.genes) byId[g->geneId] = g.get();
    // Lines come sorted in the usual file: the last contig and the end of
    // the interval map are where the next line most likely goes.
    std::string lastContig;
    int lastIndex = -1;

    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineNo = 0;
    std::string line;
    std::vector<char*> cols, attrs;
    bool ok = true;
    while (ok && (n = IOHandle::getline(h.get(), &buf, &cap)) > 0) {
        ++lineNo;
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
        if (buf[0] == '#') continue;
        line.assign(buf, n);
        cols.clear();
        split_inplace(buf, "\t", cols);
        if (cols.size() != 9) {
            fprintf(stderr, "Unknown line in %s: %s\n", path, line.c_str());
            ok = false;
            break;
        }
        if (type != cols[2]) continue;
        if (lastIndex < 0 || lastContig != cols[0]) {
            auto ci = index.find(cols[0]);
            if (ci == index.end()) {
                fprintf(stderr, "gtf %s is not consistent with reference %s: no contig %s (line %d)\n", path,
                        reference->path(), cols[0], lineNo);
                ok = false;
                break;
            }
            lastContig = cols[0];
            lastIndex = ci->second;
        }
        uint32_t start, end;
        // A start of 0 or a non-number would wrap and never match.
        if (!readCoordinate(cols[3], start) || !readCoordinate(cols[4], end) || end < start) {
            fprintf(stderr, "Invalid start or end in %s line %d: %s\n", path, lineNo, line.c_str());
            ok = false;
            break;
        }
        std::string_view geneId, geneName;
        attrs.clear();
        split_inplace(cols[8], ";", attrs);
        for (char* a : attrs) {
            while (*a && isspace((unsigned char)*a)) ++a;
            char* blank = strchr(a, ' ');
            if (!blank) {
                fprintf(stderr, "Unknown line in %s: %s\n", path, line.c_str());
                ok = false;
                break;
            }
            *blank = 0;
            char* v = blank + 1;
            if (*v == '"') ++v;
            char* q = strchr(v, '"');
            if (q) *q = 0;
            if (!strcmp(a, "gene_id")) geneId = v;
            else if (!strcmp(a, "gene_name")) geneName = v;
        }
        if (!ok) break;
        if (geneId.empty()) {
            fprintf(stderr, "Incorrect line in %s: %s\n", path, line.c_str());
            ok = false;
            break;
        }
        GeneRecord* rec;
        auto known = byId.find(geneId);
        if (known != byId.end()) {
            rec = known->second;
        } else {
            t.genes.emplace_back(new GeneRecord{std::string(geneId), std::string(geneName)});
            rec = t.genes.back().get();
            byId.emplace(rec->geneId, rec);
        }
        const int c = lastIndex;
        const uint32_t s0 = start - 1;
        t.maxGeneLength[c] = std::max<int32_t>(t.maxGeneLength[c], (int32_t)(end - s0));
        // A later line of the same interval replaces the earlier gene.
        t.intervals.emplace_hint(t.intervals.end(), GeneInterval{c, s0, end}, rec)->second = rec;
    }
    if (ok && (n < 0 || h->error())) {
        fprintf(stderr, "Failed to read %s: %s\n", path, h->strerror());
        ok = false;
    }
    free(buf);
    h->close();
    t.sorted.assign(t.intervals.begin(), t.intervals.end());
    return ok;
}

void AssignGene::collectOverlaps(int32_t c, uint32_t s, uint32_t e) {
    const Table& t = *table_;
    if (c < 0 || (size_t)c >= t.maxGeneLength.size()) return;
    int64_t lo = (int64_t)s - t.maxGeneLength[c];
    if (lo < 0) lo = 0;
    // Nothing that starts before lo reaches s; every interval starting at lo
    // is looked at.
    auto it = std::lower_bound(t.sorted.begin(), t.sorted.end(), GeneInterval{c, (uint32_t)lo, 0},
                               [](const std::pair<GeneInterval, const GeneRecord*>& a, const GeneInterval& k) {
                                   return a.first < k;
                               });
    for (; it != t.sorted.end(); ++it) {
        const GeneInterval& g = it->first;
        if (g.contig > c || g.start >= e) break;
        if (g.end <= s) continue;
        int64_t ov = (int64_t)std::min(g.end, e) - std::max(g.start, s);
        if (ov <= 0) continue;
        auto slot = totals_.begin();
        while (slot != totals_.end() && slot->first != it->second) ++slot;
        if (slot == totals_.end()) totals_.emplace_back(it->second, ov);
        else slot->second += ov;
    }
}

void AssignGene::writeTag(bam1_t* b, const char* text, size_t len) {
    // Room for the longest form of the field; the reserved room usually holds it.
    moved_ = bam1_make_room(b, (int64_t)len + 4);
    if (moved_ < 0) throw std::bad_alloc();
    bam1_aux_update(b, "GN", 'Z', (int)len + 1, text);
}

void AssignGene::writeBin(bam1_t* b, uint32_t mid) {
    const Table& t = *table_;
    const int32_t tid = b->core.tid;
    if (refInterval <= 0 || tid < 0 || (size_t)tid >= t.contigs.size()) {
        writeTag(b, "NA", 2);
        return;
    }
    const uint32_t w = (uint32_t)refInterval;
    const std::string& contig = t.contigs[tid];
    // "contig_from_to" without printf: most reads of a busy panel get a bin.
    label_.resize(contig.size() + 24);  // two numbers of up to 10 digits
    char* p = &label_[0];
    memcpy(p, contig.data(), contig.size());
    p += contig.size();
    char* end = p + 23;
    *p++ = '_';
    p = std::to_chars(p, end, w * (mid / w)).ptr;
    *p++ = '_';
    p = std::to_chars(p, end, w * ((w + mid - 1) / w)).ptr;
    *p = '\0';  // the tag is written with its terminator
    writeTag(b, label_.data(), size_t(p - label_.data()));
}

bam1_t* AssignGene::assign(bam1_t* b) {
    moved_ = 0;
    if (b->core.flag & BAM_FUNMAP) return b;
    const uint32_t pos = (uint32_t)b->core.pos;
    const uint32_t* cigar = bam1_cigar(b);
    if (b->core.qual < minMapq) {
        uint32_t end = b->core.n_cigar ? bam1_calc_end(b, cigar) : pos + 1;
        writeBin(b, (pos + end - 1) / 2);
        return b;
    }
    totals_.clear();
    const int32_t tid = b->core.tid;
    uint32_t p = pos, segStart = pos;
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const int op = cigar[i] & 0xf;
        const uint32_t len = cigar[i] >> 4;
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CEQUAL || op == BAM_CDIFF) {
            p += len;
        } else if (op == BAM_CREF_SKIP) {
            if (splitOnN) {
                if (p > segStart) collectOverlaps(tid, segStart, p);
                p += len;
                segStart = p;
            } else {
                p += len;
            }
        }
    }
    if (p > segStart) collectOverlaps(tid, segStart, p);
    const GeneRecord* best = nullptr;
    const GeneRecord* second = nullptr;
    int64_t bestTotal = 0, secondTotal = 0;
    for (const auto& g : totals_)
        if (g.second > bestTotal) {
            bestTotal = g.second;
            best = g.first;
        }
    for (const auto& g : totals_)
        if (g.first != best && g.second > secondTotal) {
            secondTotal = g.second;
            second = g.first;
        }
    if (debug && best && second)
        fprintf(stderr, "overlap: %s %s %d %s %d\n", bam1_qname(b), best->geneName.c_str(), (int)bestTotal,
                second->geneName.c_str(), (int)secondTotal);
    if (best && bestTotal > secondTotal) writeTag(b, best->geneName.c_str(), best->geneName.size());
    else writeBin(b, (p + segStart - 1) / 2);
    return b;
}

Read* AssignGene::filter(Read* read) {
    if (read->flag & BAM_FUNMAP) return read;
    if (BAMRead* br = dynamic_cast<BAMRead*>(read)) {
        if (br->bam) {
            assign(br->bam);
            // The fields point into the record, which may have moved.
            if (moved_ > 0) br->clearCache();
            return read;
        }
    }
    bam1_t tmp;
    memset(&tmp, 0, sizeof tmp);
    BAMRead* out = nullptr;
    try {
        read->toBam(&tmp);
        assign(&tmp);
        out = new BAMRead(&tmp, read->rg, 0);
    } catch (...) {
        free(tmp.data);
        throw;
    }
    free(tmp.data);
    return out;
}
