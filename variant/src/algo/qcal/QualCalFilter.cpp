/*
 * Rewrites base qualities as reads pass through the filter, either from a recalibration table or
 * from the OQ tag. Parsing turns the settings into flags and hands each table to the process-wide
 * QualCalTables singleton; init then maps every read group of the header to one table and a
 * platform code. Filtering looks up that pair and edits the alignment record in place, or a
 * temporary record when the read is not a BAMRead. Parsing must therefore come before init, and
 * init before the first read in table mode, because an unmapped group leaves its reads unchanged.
 */
#include "algo/qcal/QualCalFilter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>

#include "algo/qcal/ReadQualCal.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/filters/ReadFilterRegistry.h"

ERROR_FORMATS("%s: Unknown %s val %s\n", "%s: Unknown param %s\n", "%s: %s should be used with use_oq=true\n",
              "%s: missing param table\n", "%s: table and use_oq cannot be used together\n",
              "%s: Negative level %s\n", "%s: Level above 93 %s\n", "%s: Invalid number %s val %s\n",
              "Conflicting QualCal tables\n", "Read %s has BI length not consistent with seq length\n",
              "Read %s has BD length not consistent with seq length\n",
              "Read %s has OQ length not consistent with seq length\n");

// Displaces the registry's stand-in whichever unit registers first.
static TemplateReadFilterBuilder<QualCalFilter> qualCalFilterBuilder("QualCalFilter", "QualCalFilter", true);

namespace {

// Highest quality that levels= accepts; stored as text with the offset of 33 it becomes character
// 126, the last printable one.
const int kMaxLevel = 93;

// Length of a text tag, -1 when absent; a tag of another type counts as a
// wrong length.
int tagLength(const uint8_t* s) {
    if (!s) return -1;
    // The two negative results stay distinct so that callers append a tag only for -1, and reject
    // -2 as a length mismatch instead of adding a second tag of the same name.
    return s[0] == 'Z' ? (int)strlen((const char*)s + 1) : -2;
}

// Offsets of the type bytes of the first BI, BD and OQ fields (-1 when
// absent), found in one walk over the aux fields: offsets, because making
// room may move the record.
struct QualTags {
    long bi = -1, bd = -1, oq = -1;
};

// A negative field size means the rest of the aux data cannot be walked, so the search stops there
// and keeps what it has found. With duplicate tags the first one wins.
QualTags findQualTags(const bam1_t* b) {
    QualTags t;
    uint8_t* p = bam1_aux(b);
    uint8_t* e = b->data + b->data_len;
    while (p < e) {
        const int n = bam1_aux_field_size(p, e);
        if (n < 0) break;
        long* at = p[0] == 'B' && p[1] == 'I' ? &t.bi : p[0] == 'B' && p[1] == 'D' ? &t.bd
                 : p[0] == 'O' && p[1] == 'Q' ? &t.oq : nullptr;
        // Skips the two name bytes, so the offset points at the type byte, the same position that
        // bam1_aux_get returns.
        if (at && *at < 0) *at = (p + 2) - b->data;
        p += n;
    }
    return t;
}

// The pointer holds only until the record's buffer moves; look it up again from the offset after
// making room.
const uint8_t* tagAt(const bam1_t* b, long off) { return off < 0 ? nullptr : b->data + off; }

// Appends a Z field; returns the offset of its type byte.
long appendTextTag(bam1_t* b, const char tag[2], int n, const uint8_t* from, uint8_t fill) {
    // The caller must already have reserved n + 4 bytes: two for the name, one for the type, n of
    // text and the closing zero. A read of 100 bases takes 104.
    const long at = b->data_len + 2;
    uint8_t* p = b->data + b->data_len;
    p[0] = (uint8_t)tag[0];
    p[1] = (uint8_t)tag[1];
    p[2] = 'Z';
    for (int i = 0; i < n; ++i) p[3 + i] = from ? (uint8_t)(from[i] + 33) : fill;
    p[3 + n] = 0;
    b->data_len += n + 4;
    // The aux length has to grow together with the total length, or later walks over the tags
    // would miss the new field.
    b->l_aux += n + 4;
    return at;
}

} // namespace

QualCalFilter::QualCalFilter(const std::string& name_) : ReadFilter(name_) {}

void QualCalFilter::printHelp(const char* n) {
    fprintf(stderr, "%s option:\n", n);
    fprintf(stderr,
            "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,"
            "levels=l1/l2/l3,rounding_down=true/false,keep_oq=true/false\n", n);
    fprintf(stderr, "\n  --read_filter %s,use_oq=true", n);
    fprintf(stderr, "\n");
}

// Works in three passes because the map yields keys in alphabetical order, not in the order typed.
// Bad settings are reported as they are met and refused at the end of a stage, so one run can show
// several of them.
bool QualCalFilter::parse(const char* text) {
    if (!text) return true;
    // Null settings are accepted and register nothing.
    std::map<std::string, std::string> kv;
    split_to_map(text, ",", "=", kv);
    const char* n = name.c_str();
    bool error = false;
    std::string path;
    bool hasTable = false;
    for (const auto& e : kv) {
        const std::string& k = e.first;
        const std::string& v = e.second;
        if (k == "table") {
            path = v;
            hasTable = true;
        } else if (k == "prior" || k == "min_qual" || k == "levels" || k == "rounding_down" || k == "remove_bi_bd" ||
                   k == "remove_oq") {
        } else if (k == "indel" || k == "keep_oq" || k == "use_oq") {
            bool b;
            if (str_to_bool(v.c_str(), b) != 0) {
                fprintf(stderr, "%s: Unknown %s val %s\n", n, k.c_str(), v.c_str());
                error = true;
            } else if (k == "indel") {
                flags = b ? flags & ~NO_INDEL : flags | NO_INDEL;
            } else if (k == "keep_oq") {
                flags = b ? flags | KEEP_OQ : flags & ~KEEP_OQ;
            } else {
                // Turning on use_oq also turns on both removals by default: 4 + 8 + 16 = 28.
                const int m = USE_OQ | REMOVE_BI_BD | REMOVE_OQ;
                flags = b ? flags | m : flags & ~m;
            }
        } else {
            fprintf(stderr, "%s: Unknown param %s\n", n, k.c_str());
            error = true;
        }
    }
    // Needs its own pass: remove_bi_bd and remove_oq sort before use_oq, whose defaults would
    // overwrite them. With use_oq=true,remove_oq=false the flags go from 28 to 12.
    for (const auto& e : kv) {
        const std::string& k = e.first;
        if (k != "remove_bi_bd" && k != "remove_oq") continue;
        if (!(flags & USE_OQ)) {
            fprintf(stderr, "%s: %s should be used with use_oq=true\n", n, k.c_str());
            error = true;
        }
        const int bit = k == "remove_oq" ? REMOVE_OQ : REMOVE_BI_BD;
        bool b;
        if (str_to_bool(e.second.c_str(), b) != 0) {
            fprintf(stderr, "%s: Unknown %s val %s\n", n, k.c_str(), e.second.c_str());
            error = true;
        } else {
            flags = b ? flags | bit : flags & ~bit;
        }
    }
    if (!hasTable) {
        if (!(flags & USE_OQ)) {
            fprintf(stderr, "%s: missing param table\n", n);
            return false;
        }
        if (error) return false;
        // The null entry keeps tables and tableFlags the same length; the loops over tables skip
        // it.
        QualCalTables::instance().add(nullptr, flags);
        return true;
    }
    if (flags & USE_OQ) {
        fprintf(stderr, "%s: table and use_oq cannot be used together\n", n);
        return false;
    }
    if (error) return false;
    // Held by a unique_ptr so that each refusal below frees the table; ownership passes on only
    // after init succeeds.
    std::unique_ptr<ReadQualCal> t(new ReadQualCal(path, false));
    bool local = false;
    for (const auto& e : kv) {
        const std::string& k = e.first;
        const std::string& v = e.second;
        if (k == "prior" || k == "min_qual") {
            if (local) continue;
            // Lenient as the standard conversions are (trailing text ignored),
            // but no number at all ends set-up here rather than escaping.
            try {
                if (k == "prior") t->args.priorQuality = (double)std::stof(v);
                else t->args.preservedQualityThreshold = std::stoi(v);
            } catch (const std::exception&) {
                fprintf(stderr, "%s: Invalid number %s val %s\n", n, k.c_str(), v.c_str());
                local = true;
            }
        } else if (k == "levels") {
            std::vector<std::string> pieces;
            split_string(v.c_str(), "/", pieces);
            std::vector<int> levels;
            for (const std::string& p : pieces) {
                const long l = strtol(p.c_str(), nullptr, 10);
                if (l < 0) {
                    fprintf(stderr, "%s: Negative level %s\n", n, p.c_str());
                    local = true;
                } else if (l > kMaxLevel) {
                    // The level map covers qualities 0..93 only.
                    fprintf(stderr, "%s: Level above 93 %s\n", n, p.c_str());
                    local = true;
                } else {
                    levels.push_back((int)l);
                }
            }
            if (!local) t->setQuantizationLevels(levels);
        } else if (k == "rounding_down") {
            bool b;
            if (str_to_bool(v.c_str(), b) != 0) {
                fprintf(stderr, "%s: Unknown %s val %s\n", n, k.c_str(), v.c_str());
                local = true;
            } else if (!local) {
                t->roundingDown = b;
            }
        }
    }
    if (local) return false;
    // A table that cannot be read is a refused setting: the caller names
    // the filter text after this line and ends set-up.
    try {
        t->init(true);
    } catch (const Exception& e) {
        const std::string m = e.what();
        fprintf(stderr, "%s%s", m.c_str(), !m.empty() && m.back() == '\n' ? "" : "\n");
        return false;
    }
    // The raw pointer is taken before release gives the table to QualCalTables. The filter and its
    // clones only borrow it.
    table = t.get();
    QualCalTables::instance().add(t.release(), flags);
    return true;
}

bool QualCalFilter::init(const ReadFileHeader* header, FAHandle*, thread_coop* pool) {
    QualCalTables& q = QualCalTables::instance();
    // The mapping is shared by all filters of this kind, so it is built once and not once per
    // filter or clone.
    if (q.initialised) return true;
    return q.init(header, pool);
}

int QualCalFilter::extraSize(const ReadGroup* group, const bam1_t* record) {
    return QualCalTables::instance().extraSize(group, record);
}

// Clones share the table pointer and copy the flags, so nothing is loaded again.
ReadTransform* QualCalFilter::clone(FAHandle*) const {
    QualCalFilter* f = new QualCalFilter(name);
    f->table = table;
    f->flags = flags;
    return f;
}

Read* QualCalFilter::filter(Read* read) {
    if (!read->rg) return read;
    QualCalTables& q = QualCalTables::instance();
    const std::pair<int, int> e = q.entry(read->rg);
    // With several tables, each filter handles only the groups mapped to its own table, so a read
    // is not recalibrated twice. In use_oq mode table is null and the mapping is not consulted.
    if (table && (e.first < 0 || q.tables[e.first].get() != table)) return read;
    if (BAMRead* own = dynamic_cast<BAMRead*>(read)) {
        recalibrateRecord(table, e, flags, own->bam, own);
        return read;
    }
    bam1_t tmp;
    // Zeroed so that toBam starts from an empty record with no data buffer; the buffer it fills is
    // freed here on both the normal and the failing path.
    memset(&tmp, 0, sizeof tmp);
    read->toBam(&tmp);
    BAMRead* out = nullptr;
    try {
        recalibrateRecord(table, e, flags, &tmp, read);
        out = new BAMRead(&tmp, read->rg, 0);
    } catch (...) {
        free(tmp.data);
        throw;
    }
    free(tmp.data);
    return out;
}

int QualCalFilter::recalibrateRecord(ReadQualCal* t, const std::pair<int, int>& e, int flags, bam1_t* b,
                                     const Read* read) {
    const int n = b->core.l_qseq;
    // Set only when the record edited is the read's own, since only then can the read's cached
    // values go stale.
    BAMRead* own = read && read->bam == b ? const_cast<BAMRead*>(dynamic_cast<const BAMRead*>(read)) : nullptr;
    int add = 0;
    bool addBI = false, addBD = false, addOQ = false;
    QualTags tags;
    if (t) {
        // A record without qualities has nothing to recalibrate or keep.
        if (n > 0 && bam1_qual(b)[0] == 0xff) return 0;
        // Lengths are checked before anything is changed, so a record refused here is left as it
        // was.
        tags = findQualTags(b);
        if (!(flags & NO_INDEL)) {
            const int bi = tagLength(tagAt(b, tags.bi)), bd = tagLength(tagAt(b, tags.bd));
            if (bi != -1 && bi != n)
                throw RuntimeError(format_error("Read %s has BI length not consistent with seq length\n", bam1_qname(b)));
            if (bd != -1 && bd != n)
                throw RuntimeError(format_error("Read %s has BD length not consistent with seq length\n", bam1_qname(b)));
            addBI = bi < 0;
            addBD = bd < 0;
        }
        if (flags & KEEP_OQ) {
            const int oq = tagLength(tagAt(b, tags.oq));
            if (oq != -1 && oq != n)
                throw RuntimeError(format_error("Read %s has OQ length not consistent with seq length\n", bam1_qname(b)));
            addOQ = oq < 0;
        }
        add = (n + 4) * (addBI + addBD + addOQ);
    }
    // Room for all new tags is made in one step, so the buffer moves at most once and the appends
    // below need no further checks.
    const int c = bam1_make_room(b, add);
    if (c < 0) throw std::bad_alloc();
    if (own && c) own->clearCache();
    if (t) {
        // New BI and BD tags start as n letters N, so recalibrateRead gets full-length text
        // whether or not the tags were there before.
        if (addBI) tags.bi = appendTextTag(b, "BI", n, nullptr, 'N');
        if (addBD) tags.bd = appendTextTag(b, "BD", n, nullptr, 'N');
        // Must run before recalibrateRead overwrites the qualities. An OQ tag already present is
        // kept, so the oldest qualities survive a second recalibration.
        if (addOQ) appendTextTag(b, "OQ", n, bam1_qual(b), 0);
        if (own && add) own->clearCache();
        char* bi = nullptr;
        char* bd = nullptr;
        if (!(flags & NO_INDEL)) {
            // The stored offset is that of the type byte; the text starts one byte later.
            bi = (char*)b->data + tags.bi + 1;
            bd = (char*)b->data + tags.bd + 1;
        }
        t->recalibrateRead(*read, bam1_qual(b), bi, bd, e.second, bam1_seq(b));
    } else {
        bool changed = false;
        if (flags & USE_OQ) {
            uint8_t* s = bam1_aux_get(b, "OQ");
            if (s) {
                // The length must match before copying, since the loop reads n characters of the
                // tag.
                if (tagLength(s) != n)
                    throw RuntimeError(
                        format_error("Read %s has OQ length not consistent with seq length\n", bam1_qname(b)));
                uint8_t* q = bam1_qual(b);
                // Undoes the text offset: the letter I, 73, becomes quality 40.
                for (int i = 0; i < n; ++i) q[i] = (uint8_t)(s[1 + i] - 33);
                if (flags & REMOVE_OQ) bam1_aux_del(b, s);
                changed = true;
            }
        }
        if (flags & REMOVE_BI_BD) {
            for (const char* tag : {"BI", "BD"}) {
                // Looked up afresh for each tag, because a deletion shifts the fields behind it.
                uint8_t* s = bam1_aux_get(b, tag);
                if (s) {
                    bam1_aux_del(b, s);
                    changed = true;
                }
            }
        }
        if (own && changed) own->clearCache();
    }
    return c;
}

// ---------------------------------------------------------------------------

QualCalTables& QualCalTables::instance() {
    static QualCalTables t;
    return t;
}

// Takes ownership. A table and its flags share one index, which rgTables stores as the first of
// each pair.
void QualCalTables::add(ReadQualCal* table, int flags) {
    tables.emplace_back(table);
    tableFlags.push_back(flags);
}

// Destroys the tables, so a filter that still points at one must not be used afterwards.
void QualCalTables::reset() {
    tables.clear();
    tableFlags.clear();
    rgTables.clear();
    initialised = false;
}

// Gives each group a pair of table index and platform code, or -1 in both when no table applies.
// Returns false only when a group is claimed by several tables.
bool QualCalTables::init(const ReadFileHeader* header, thread_coop* pool) {
    initialised = true;
    const auto& groups = header->getReadGroups();
    size_t count = 0;
    // Sized by the highest index and not by the number of groups, so gaps in the numbering are
    // harmless: indexes 0 and 4 give five entries.
    for (const ReadGroup* rg : groups) count = std::max(count, (size_t)rg->index + 1);
    rgTables.resize(count, {-1, -1});
    int conflicts = 0;
    bool applicable = false;
    for (const ReadGroup* rg : groups) {
        std::pair<int, int>& e = rgTables[rg->index];
        e.first = -1;
        if (!rg->id || !rg->pl) {
            e.second = -1;
            continue;
        }
        for (size_t l = 0; l < tables.size(); ++l) {
            // Asking with a null platform only tests whether the table knows the group; the real
            // platform is set once the table is chosen.
            if (!tables[l] || tables[l]->setReadGroupPlatform(rg->id, nullptr) < 0) continue;
            if (e.first >= 0) {
                fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg->id);
                // Counted rather than returned at once, so that every conflict is printed before
                // the run is refused.
                ++conflicts;
            }
            e.first = (int)l;
        }
        if (e.first < 0) {
            e.second = -1;
            continue;
        }
        e.second = tables[e.first]->setReadGroupPlatform(rg->id, rg->pl);
        if (e.second < 0) {
            fprintf(stderr, "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                    rg->id, rg->pl);
            // Clearing the table index as well makes filter and extraSize treat the group as
            // having no table.
            e = {-1, -1};
        } else {
            applicable = true;
        }
    }
    if (conflicts) {
        fputs(error_text("Conflicting QualCal tables\n"), stderr);
        return false;
    }
    int n = 0;
    for (auto& t : tables)
        if (t) {
            t->delayed_init(pool);
            ++n;
        }
    // Only a warning: the reads then pass through unchanged. Runs with just use_oq have no tables
    // and stay silent.
    if (n > 0 && !applicable)
        fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
    return true;
}

// Must not come out below the growth in recalibrateRecord, so both use the same n + 4 per missing
// tag. For 150 bases with BI present, BD and OQ missing and both wanted, that is 2 * 154 = 308
// bytes. A record without qualities is still counted, though it will not grow.
int QualCalTables::extraSize(const ReadGroup* rg, const bam1_t* b) const {
    const std::pair<int, int> e = entry(rg);
    if (e.first < 0) return 0;
    const int f = tableFlags[e.first];
    const int n = b->core.l_qseq;
    int extra = 0;
    const QualTags t = findQualTags(b);
    if (!(f & QualCalFilter::NO_INDEL)) extra += ((t.bi < 0) + (t.bd < 0)) * (n + 4);
    if ((f & QualCalFilter::KEEP_OQ) && t.oq < 0) extra += n + 4;
    return extra;
}
