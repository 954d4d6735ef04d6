/*
 * Holds one VCF record in editable form and writes it back as a line of text.
 * EditableRecord::parse keeps a pointer to the record, splits FILTER into strings and indexes INFO
 * as views into the record's own text; edits then work on those two, and write copies the other
 * columns from the original line by offset. The record and its text must therefore stay alive and
 * unchanged from parse until write returns.
 */
#include "algo/vqsr/EditableRecord.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <utility>

#include "algo/vqsr/VarCalData.h"
#include "base/StringUtil.h"
#include "readdata/IOHandle.h"

namespace {

bool unfiltered(const std::string& f) { return f.empty() || f == "." || strcasecmp(f.c_str(), "PASS") == 0; }

}  // namespace

void InfoFields::parse(const char* text) {
    size_ = 0;
    for (const char* p = text;;) {
        const char* e = strchr(p, ';');
        const size_t len = e ? size_t(e - p) : strlen(p);
        // For "DP=10;.;DB" this stores DP with value 10, skips the lone "." and stores DB with an
        // empty value.
        if (len && !(len == 1 && *p == '.')) {
            const char* eq = static_cast<const char*>(memchr(p, '=', len));
            const size_t keyLen = eq ? size_t(eq - p) : len;
            if (eq)
                set(p, keyLen, eq + 1, len - keyLen - 1);
            else
                set(p, keyLen, "", 0);
        }
        if (!e) break;
        p = e + 1;
    }
}

const InfoFields::Field* InfoFields::find(const char* key, size_t len) const {
    for (size_t i = 0; i < size_; ++i) {
        const std::string_view k = fields_[i].key;
        if (k.size() == len && (len == 0 || (k[0] == key[0] && memcmp(k.data(), key, len) == 0))) return &fields_[i];
    }
    return nullptr;
}

const InfoFields::Field* InfoFields::find(const char* key) const { return find(key, strlen(key)); }

void InfoFields::set(const char* key, size_t keyLen, const char* value, size_t valueLen) {
    Field* f = const_cast<Field*>(find(key, keyLen));
    if (!f) {
        // Slots past size_ are left over from earlier records and are reused first; the vector
        // grows just when none is spare.
        if (size_ == fields_.size()) fields_.emplace_back();
        f = &fields_[size_++];
        f->key = std::string_view(key, keyLen);
    }
    f->value = std::string_view(value, valueLen);
}

void InfoFields::erase(const char* key) {
    const Field* f = find(key);
    if (!f) return;
    const size_t i = size_t(f - fields_.data());
    // The last field fills the gap, so erasing changes the order and shifts what an earlier find
    // pointed to. The sort in write restores key order.
    std::swap(fields_[i], fields_[size_ - 1]);
    --size_;
}

void InfoFields::sort() {
    // Keys are short and mostly differ in their first byte.
    std::sort(fields_.begin(), fields_.begin() + long(size_), [](const Field& a, const Field& b) {
        // Compared as unsigned bytes, the same order string_view uses, so the shortcut and the
        // full comparison agree for bytes above 127 too.
        const unsigned char x = a.key.empty() ? 0 : (unsigned char)a.key[0];
        const unsigned char y = b.key.empty() ? 0 : (unsigned char)b.key[0];
        return x != y ? x < y : a.key < b.key;
    });
}

void EditableRecord::parse(const VCFCache::Event* record) {
    event = record;
    varClass = classifyAlleles(record->ref(), record->alt());
    filters.clear();
    split_string(record->filter(), ";", filters);
    info.parse(record->info());
}

void EditableRecord::addFilter(const std::string& name) {
    // {"."} plus LOW becomes {LOW}, while {LOW} plus PASS stays {LOW}.
    filters.erase(std::remove_if(filters.begin(), filters.end(), unfiltered), filters.end());
    if (unfiltered(name)) {
        if (filters.empty()) filters.push_back(name);
        return;
    }
    if (std::find(filters.begin(), filters.end(), name) == filters.end()) filters.push_back(name);
}

void EditableRecord::write(IOHandle* out, bool asRead) {
    const VCFCache::Event& e = *event;
    // Starts of the columns from ID on, so index 4 is FILTER and 5 is INFO in the loop below.
    const int32_t offs[8] = {e.oid, e.oref, e.oalt, e.oqual, e.ofilter, e.oinfo, e.oformat, e.osample};
    const int n = e.ncols < 8 ? e.ncols : 8;
    const size_t total = e.length();
    // A column ends where the next begins; the last one at the line's end.
    auto column = [&](int c) {
        // The 1 taken off is the separator before the next column.
        const size_t len = c + 1 < n ? size_t(offs[c + 1] - offs[c] - 1) : total - size_t(offs[c]);
        return std::string_view(e.line + offs[c], len);
    };
    std::string& s = line_;
    s.assign(e.chrom());
    char pos[16];
    pos[0] = '\t';
    // The stored position is zero-based and the text one-based: 99 is written as 100. Sixteen
    // bytes hold the tab and the ten digits a 32-bit number can need.
    const std::to_chars_result r = std::to_chars(pos + 1, pos + sizeof pos, unsigned(e.pos) + 1u);
    s.append(pos, size_t(r.ptr - pos));
    for (int c = 0; c < n; ++c) {
        s += '\t';
        if (c == 4 && !asRead) {
            if (filters.empty()) s += "PASS";
            for (size_t i = 0; i < filters.size(); ++i) {
                if (i) s += ';';
                s += filters[i];
            }
        } else if (c == 5 && !asRead) {
            if (info.empty()) s += '.';
            info.sort();
            for (size_t i = 0; i < info.size(); ++i) {
                if (i) s += ';';
                s += info[i].key;
                if (!info[i].value.empty()) {
                    s += '=';
                    s += info[i].value;
                }
            }
        } else {
            s += column(c);
        }
    }
    s += '\n';
    out->write(s.data(), s.size());
}
