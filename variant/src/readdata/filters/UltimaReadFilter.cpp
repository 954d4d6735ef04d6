#include "readdata/filters/UltimaReadFilter.h"

#include <algorithm>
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

int UltimaReadFilter::extraSize(const ReadGroup*, const bam1_t* b) {
    if (flags & USE_OQ) return 0;
    int per = b->core.l_qseq + 4, n = 0;
    if (!bam1_aux_get(b, "BI")) n += per;
    if (!bam1_aux_get(b, "BD")) n += per;
    if ((flags & KEEP_OQ) && !bam1_aux_get(b, "OQ")) n += per;
    return n;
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
// at least 3. Tabulated: the run scan meets it for most runs.
int combinedQual(int q, int t0) {
    struct Table {
        uint8_t v[256][256];
        Table() {
            for (int a = 0; a < 256; ++a)
                for (int b = 0; b < 256; ++b) {
                    const double lp[2] = {-a / 10.0, -b / 10.0};
                    v[a][b] = (uint8_t)std::min(255, std::max(3, (int)std::lround(-10 * log10_sum_pow10(lp, lp + 2))));
                }
        }
    };
    static const Table table;
    // A t0 below "!" gives 3 either way.
    return table.v[q & 255][t0 < 0 ? 0 : t0 & 255];
}

// A per-base text tag: null when absent; throws naming the read when it is
// not a string or its length is not n.
const uint8_t* baseText(const bam1_t* b, const char tag[2], int n, const char* lengthFormat) {
    const uint8_t* s = bam1_aux_get(b, tag);
    if (!s) return nullptr;
    const char* name = bam1_qname(b);
    if (s[0] != 'Z') {
        const char type[2] = {(char)s[0], 0};
        const char t[3] = {tag[0], tag[1], 0};
        throw RuntimeError(format_error("Read %s has a %s tag of type %s where %s is expected\n", name, t, type, "Z"));
    }
    if ((int)strlen((const char*)s + 1) != n) throw RuntimeError(format_error(lengthFormat, name));
    return s + 1;
}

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
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    if (!br || !br->bam) return read;
    bam1_t* b = br->bam;
    if (flags & USE_OQ) {
        restore(b);
        br->clearCache();
        return read;
    }
    const uint8_t* tp = bam1_aux_get(b, "tp");
    if (!tp) return read;
    const int n = b->core.l_qseq;
    const char* name = bam1_qname(b);
    if (tp[0] != 'B' || tp[1] != 'c') {
        const char type[4] = {(char)tp[0], tp[0] == 'B' ? ':' : (char)0, tp[0] == 'B' ? (char)tp[1] : (char)0, 0};
        throw RuntimeError(format_error("Read %s has a %s tag of type %s where %s is expected\n", name, "tp", type, "B:c"));
    }
    int32_t count;
    memcpy(&count, tp + 2, 4);
    if (count != n) throw RuntimeError(format_error("tp tag length is different from the read length for read %s.\n", name));
    baseText(b, "t0", n, "t0 tag length is different from the read length for read %s.\n");
    baseText(b, "BI", n, "Read %s has BI length not consistent with seq length\n");
    baseText(b, "BD", n, "Read %s has BD length not consistent with seq length\n");
    if (flags & KEEP_OQ) baseText(b, "OQ", n, "Read %s has OQ length not consistent with seq length\n");

    // The decoded bases live at the end of the record buffer, where the new
    // tags go.
    const char* bases = br->getBases();
    bases_.assign(bases, bases + n);
    derive(b, bases_.data());
    br->clearCache();
    return read;
}

void UltimaReadFilter::derive(bam1_t* b, const char* bases) {
    const int n = b->core.l_qseq;
    const bool addBI = !bam1_aux_get(b, "BI"), addBD = !bam1_aux_get(b, "BD");
    const bool addOQ = (flags & KEEP_OQ) && !bam1_aux_get(b, "OQ");
    const int tags = addBI + addBD + addOQ;
    if (tags && bam1_make_room(b, (int64_t)tags * (n + 4)) < 0) throw std::bad_alloc();
    // Filler of the right length, then the values in place.
    fill_.assign(n + 1, '!');
    fill_[n] = 0;
    auto append = [&](const char tag[2]) {
        bam1_aux_append(b, tag, 'Z', n + 1, fill_.data());
        return bam1_aux_get(b, tag) + 1;
    };
    if (addBI) append("BI");
    if (addBD) append("BD");
    if (addOQ) {
        uint8_t* oq = append("OQ");
        const uint8_t* q = bam1_qual(b);
        for (int i = 0; i < n; ++i) oq[i] = (uint8_t)(q[i] + 33);
    }
    uint8_t* bi = bam1_aux_get(b, "BI") + 1;
    uint8_t* bd = bam1_aux_get(b, "BD") + 1;
    // Values up to 255 are accepted; their characters stop at 255 as well.
    memset(bi, std::min(flatInsQual + 33, 255), n);
    memset(bd, std::min(flatDelQual + 33, 255), n);
    const uint8_t* t0 = bam1_aux_get(b, "t0");
    if (t0) ++t0;
    const int8_t* tpv = (const int8_t*)(bam1_aux_get(b, "tp") + 6);
    uint8_t* q = bam1_qual(b);
    auto cap = [](int v) { return (uint8_t)std::min(v, 255); };
    for (int s = 0; s < n;) {
        int e = s + 1;
        while (e < n && bases[e] == bases[s]) ++e;
        const int L = e - s;
        const int hq = (int)std::lround(10 * log10_int(L));
        bool seenIns = false, seenDel = false;
        for (int k = s; k < s + (L + 1) / 2; ++k) {
            if (tpv[k] < 0 && !seenIns) {
                seenIns = true;
                memset(bi + s, cap(q[k] + hq + 33), L);
            } else if (tpv[k] > 0 && !seenDel) {
                seenDel = true;
                const int qq = t0 ? combinedQual(q[k], t0[e - 1] - 33) : q[k];
                memset(bd + s, cap(qq + hq + 33), L);
            }
        }
        if (t0 && !seenDel) memset(bd + s, cap(t0[e - 1] + hq), L);
        if (flatBaseQual != 0)
            for (int i = s; i < e; ++i) q[i] = (uint8_t)(flatBaseQual > 0 ? flatBaseQual : std::min(bi[i], bd[i]) - 33);
        s = e;
    }
}
