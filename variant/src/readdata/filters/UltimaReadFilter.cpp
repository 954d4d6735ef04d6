#include "readdata/filters/UltimaReadFilter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/MathUtils.h"
#include "base/StringUtil.h"
#include "readdata/BAMRead.h"

ERROR_FORMATS("%s: Unknown %s val %s\n", "%s: %s should be used with use_oq=true\n",
              "Read %s has OQ length not consistent with seq length\n",
              "tp tag length is different from the read length for read %s.\n",
              "t0 tag length is different from the read length for read %s.\n",
              "Read %s has a %s tag of type %s where %s is expected\n");

bool UltimaReadFilter::parse(const char* text) {
    if (!text) return true;
    std::map<std::string, std::string> kv;
    split_to_map(text, ",", "=", kv);
    bool ok = true;
    const char* nm = name.c_str();
    auto boolean = [&](const std::string& k, const std::string& v, bool& out) {
        if (str_to_bool(v.c_str(), out) == 0) return true;
        fprintf(stderr, "%s: Unknown %s val %s\n", nm, k.c_str(), v.c_str());
        ok = false;
        return false;
    };
    for (const auto& e : kv) {
        const std::string& k = e.first;
        const std::string& v = e.second;
        bool b;
        if (k == "flat_base_qual" || k == "flat_ins_qual" || k == "flat_del_qual") {
            int& field = k == "flat_base_qual" ? flatBaseQual : k == "flat_ins_qual" ? flatInsQual : flatDelQual;
            int32_t x = field;
            if (!readfilter::readInt(name, k, v, 0, 255, x)) ok = false;
            field = x;
        } else if (k == "keep_oq") {
            if (boolean(k, v, b)) flags = b ? flags | KEEP_OQ : flags & ~KEEP_OQ;
        } else if (k == "use_oq") {
            const int bits = USE_OQ | REMOVE_BI_BD | REMOVE_OQ;
            if (boolean(k, v, b)) flags = b ? flags | bits : flags & ~bits;
        } else if (k != "remove_bi_bd" && k != "remove_oq") {
            readfilter::unknownOption(name, k);
            ok = false;
        }
    }
    // The removal switches refine use_oq, whatever their place in the text.
    for (const auto& e : kv) {
        const std::string& k = e.first;
        if (k != "remove_bi_bd" && k != "remove_oq") continue;
        if (!(flags & USE_OQ)) {
            fprintf(stderr, "%s: %s should be used with use_oq=true\n", nm, k.c_str());
            ok = false;
        }
        bool b;
        const int bit = k == "remove_bi_bd" ? REMOVE_BI_BD : REMOVE_OQ;
        if (boolean(k, e.second, b)) flags = b ? flags | bit : flags & ~bit;
    }
    return ok;
}

namespace {

// Offsets of the flow tags' type bytes in the record, -1 when absent: the
// first of each, found in one pass over the aux fields.
struct FlowTags {
    int tp = -1, t0 = -1, bi = -1, bd = -1, oq = -1;
};

FlowTags findFlowTags(const bam1_t* b) {
    FlowTags f;
    const uint8_t* p = bam1_aux(b);
    const uint8_t* e = b->data + b->data_len;
    while (p < e) {
        const int n = bam1_aux_field_size(p, e);
        if (n < 0) break;
        int* slot = p[0] == 't'   ? (p[1] == 'p' ? &f.tp : p[1] == '0' ? &f.t0 : nullptr)
                    : p[0] == 'B' ? (p[1] == 'I' ? &f.bi : p[1] == 'D' ? &f.bd : nullptr)
                    : p[0] == 'O' && p[1] == 'Q' ? &f.oq
                                                 : nullptr;
        if (slot && *slot < 0) *slot = (int)(p + 2 - b->data);
        p += n;
    }
    return f;
}

} // namespace

int UltimaReadFilter::extraSize(const ReadGroup*, const bam1_t* b) {
    if (flags & USE_OQ) return 0;
    const FlowTags f = findFlowTags(b);
    const int per = b->core.l_qseq + 4;
    return per * ((f.bi < 0) + (f.bd < 0) + ((flags & KEEP_OQ) && f.oq < 0));
}

ReadTransform* UltimaReadFilter::clone(FAHandle*) const {
    UltimaReadFilter* c = new UltimaReadFilter(name);
    c->flatBaseQual = flatBaseQual;
    c->flatInsQual = flatInsQual;
    c->flatDelQual = flatDelQual;
    c->flags = flags;
    return c;
}

void UltimaReadFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr, "\n  --read_filter %s,flat_base_qual=INT,keep_oq=true/false\n", n);
    fprintf(stderr, "\n  --read_filter %s,use_oq=true", n);
    fprintf(stderr, "\n");
}

namespace {

// Both error chances at once, the base's and the run end's, as a quality of
// at least 3, by [base quality][t0 quality]. Each entry is worked out when
// first asked for: reads meet a few thousand of the 65,536, and the whole
// table would take the first read's thread milliseconds while the others
// waited. An entry is never 0 once known, so 0 marks one not yet known;
// threads that meet it at once store the same value.
std::atomic<uint8_t> combinedTable[256][256];

inline int combinedQual(int q, int t0) {
    const int a = q & 255, b = t0 < 0 ? 0 : t0 & 255;
    std::atomic<uint8_t>& slot = combinedTable[a][b];
    uint8_t v = slot.load(std::memory_order_relaxed);
    if (!v) {
        const double lp[2] = {-a / 10.0, -b / 10.0};
        v = (uint8_t)std::min(255, std::max(3, (int)std::lround(-10 * log10_sum_pow10(lp, lp + 2))));
        slot.store(v, std::memory_order_relaxed);
    }
    return v;
}

// a where mask is all ones, b where it is 0.
inline int pick(int mask, int a, int b) { return (a & mask) | (b & ~mask); }

// Sets p[s, e) to v. Runs are short: one 8-byte store covers most of them
// where the array goes on for 8 more bytes, its excess rewritten by the runs
// that follow.
inline void fillRun(uint8_t* p, int s, int e, int n, uint8_t v) {
    if (e - s <= 8 && s + 8 <= n) {
        const uint64_t w = 0x0101010101010101ULL * v;
        memcpy(p + s, &w, 8);
    } else {
        memset(p + s, v, (size_t)(e - s));
    }
}

// A per-base text tag at offset at (-1: absent, null back); throws naming
// the read when it is not a string or its length is not n.
const uint8_t* baseText(const bam1_t* b, int at, const char tag[2], int n, const char* lengthFormat) {
    if (at < 0) return nullptr;
    const uint8_t* s = b->data + at;
    const char* name = bam1_qname(b);
    if (s[0] != 'Z') {
        const char type[2] = {(char)s[0], 0};
        const char t[3] = {tag[0], tag[1], 0};
        throw RuntimeError(format_error("Read %s has a %s tag of type %s where %s is expected\n", name, t, type, "Z"));
    }
    if ((int)strlen((const char*)s + 1) != n) throw RuntimeError(format_error(lengthFormat, name));
    return s + 1;
}

const uint8_t* baseText(const bam1_t* b, const char tag[2], int n, const char* lengthFormat) {
    const uint8_t* s = bam1_aux_get(b, tag);
    return baseText(b, s ? (int)(s - b->data) : -1, tag, n, lengthFormat);
}

// The quality term of a run of L equal bases, tabulated for the usual
// lengths (table: runQualTable()).
const uint8_t* runQualTable() {
    struct Table {
        uint8_t v[256] = {};
        Table() {
            for (int i = 1; i < 256; ++i) v[i] = (uint8_t)std::lround(10 * log10_int(i));
        }
    };
    static const Table table;
    return table.v;
}

inline int runQual(const uint8_t* table, int L) { return L < 256 ? table[L] : (int)std::lround(10 * log10_int(L)); }

} // namespace

void UltimaReadFilter::restore(bam1_t* b) {
    const int n = b->core.l_qseq;
    if (const uint8_t* oq = baseText(b, "OQ", n, "Read %s has OQ length not consistent with seq length\n")) {
        uint8_t* q = bam1_qual(b);
        for (int i = 0; i < n; ++i) q[i] = (uint8_t)(oq[i] - 33);
        if (flags & REMOVE_OQ) bam1_aux_del(b, bam1_aux_get(b, "OQ"));
    }
    if (flags & REMOVE_BI_BD) {
        bam1_aux_del(b, bam1_aux_get(b, "BI"));
        bam1_aux_del(b, bam1_aux_get(b, "BD"));
    }
}

Read* UltimaReadFilter::filter(Read* read) {
    BAMRead* br = bamReadOf(read);
    if (!br || !br->bam) return read;
    bam1_t* b = br->bam;
    if (flags & USE_OQ) {
        restore(b);
        br->clearCache();
        return read;
    }
    FlowTags tags = findFlowTags(b);
    if (tags.tp < 0) return read;
    const uint8_t* tp = b->data + tags.tp;
    const int n = b->core.l_qseq;
    const char* name = bam1_qname(b);
    if (tp[0] != 'B' || tp[1] != 'c') {
        const char type[4] = {(char)tp[0], tp[0] == 'B' ? ':' : (char)0, tp[0] == 'B' ? (char)tp[1] : (char)0, 0};
        throw RuntimeError(format_error("Read %s has a %s tag of type %s where %s is expected\n", name, "tp", type, "B:c"));
    }
    int32_t count;
    memcpy(&count, tp + 2, 4);
    if (count != n) throw RuntimeError(format_error("tp tag length is different from the read length for read %s.\n", name));
    baseText(b, tags.t0, "t0", n, "t0 tag length is different from the read length for read %s.\n");
    baseText(b, tags.bi, "BI", n, "Read %s has BI length not consistent with seq length\n");
    baseText(b, tags.bd, "BD", n, "Read %s has BD length not consistent with seq length\n");
    if (flags & KEEP_OQ) baseText(b, tags.oq, "OQ", n, "Read %s has OQ length not consistent with seq length\n");

    // The decoded bases live at the end of the record buffer, where the new
    // tags go.
    const char* bases = br->getBases();
    bases_.assign(bases, bases + n);
    derive(b, bases_.data(), tags.tp, tags.t0, tags.bi, tags.bd, tags.oq);
    br->clearCache();
    return read;
}

void UltimaReadFilter::derive(bam1_t* b, const char* bases, int tpAt, int t0At, int biAt, int bdAt, int oqAt) {
    const int n = b->core.l_qseq;
    const bool addBI = biAt < 0, addBD = bdAt < 0;
    const bool addOQ = (flags & KEEP_OQ) && oqAt < 0;
    const int tags = addBI + addBD + addOQ;
    if (tags && bam1_make_room(b, (int64_t)tags * (n + 4)) < 0) throw std::bad_alloc();
    // Filler of the right length, then the values in place. Tags are found
    // by offset: growing the record may move it.
    fill_.assign(n + 1, '!');
    fill_[n] = 0;
    auto append = [&](const char tag[2]) {
        const int at = b->data_len;
        bam1_aux_append(b, tag, 'Z', n + 1, fill_.data());
        if (b->data_len != at + n + 4) throw std::bad_alloc();
        return at + 2;
    };
    if (addBI) biAt = append("BI");
    if (addBD) bdAt = append("BD");
    uint8_t* q = bam1_qual(b);
    // Runs read the original qualities: a run's stores reach into the next
    // runs (fillRun).
    origQual_.assign(q, q + n);
    const uint8_t* oq0 = origQual_.data();
    if (addOQ) {
        uint8_t* oq = b->data + append("OQ") + 1;
        for (int i = 0; i < n; ++i) oq[i] = (uint8_t)(oq0[i] + 33);
    }
    uint8_t* bi = b->data + biAt + 1;
    uint8_t* bd = b->data + bdAt + 1;
    const uint8_t* t0 = t0At >= 0 ? b->data + t0At + 1 : nullptr;
    const int8_t* tpv = (const int8_t*)(b->data + tpAt + 6);
    const uint8_t* runTable = runQualTable();
    auto cap = [](int v) { return (uint8_t)std::min(v, 255); };
    // Values up to 255 are accepted; their characters stop at 255 as well.
    const uint8_t insFlat = cap(flatInsQual + 33), delFlat = cap(flatDelQual + 33);
    // Run starts, found without a branch per base; n closes the last run.
    runStarts_.resize((size_t)n + 1);
    int* starts = runStarts_.data();
    int runs = 0;
    if (n > 0) starts[runs++] = 0;
    for (int i = 1; i < n; ++i) {
        starts[runs] = i;
        runs += bases[i] != bases[i - 1];
    }
    starts[runs] = n;
    const int fb = flatBaseQual;
    for (int r = 0; r < runs; ++r) {
        const int s = starts[r], e = starts[r + 1];
        const int hq = runQual(runTable, e - s);
        // The first negative and the first positive tp of the run's first
        // half. tp values come in any order: masks, not branches. Runs of
        // one or two bases, most of them, look at their first base only,
        // whose quality serves either way.
        int noIns, noDel, qIns, qDel;
        if (e - s <= 2) {
            const int v = tpv[s];
            noIns = ~(v >> 31);
            noDel = ~(-v >> 31);
            qIns = qDel = oq0[s];
        } else {
            int kIns = -1, kDel = -1;
            for (int k = s + (e - s + 1) / 2 - 1; k >= s; --k) {
                const int v = tpv[k];
                kIns = pick(v >> 31, k, kIns);
                kDel = pick(-v >> 31, k, kDel);
            }
            noIns = kIns >> 31;
            noDel = kDel >> 31;
            qIns = oq0[pick(noIns, s, kIns)];
            qDel = oq0[pick(noDel, s, kDel)];
        }
        const uint8_t ins = (uint8_t)pick(noIns, insFlat, cap(qIns + hq + 33));
        uint8_t del;
        if (t0) {
            const int end = t0[e - 1];
            del = (uint8_t)pick(noDel, cap(end + hq), cap(combinedQual(qDel, end - 33) + hq + 33));
        } else {
            del = (uint8_t)pick(noDel, delFlat, cap(qDel + hq + 33));
        }
        const uint8_t base = (uint8_t)(fb > 0 ? fb : std::min(ins, del) - 33);
        if (e - s <= 2) {
            // A store at either end covers the run.
            bi[s] = bi[e - 1] = ins;
            bd[s] = bd[e - 1] = del;
            if (fb != 0) q[s] = q[e - 1] = base;
        } else {
            fillRun(bi, s, e, n, ins);
            fillRun(bd, s, e, n, del);
            if (fb != 0) fillRun(q, s, e, n, base);
        }
    }
}
