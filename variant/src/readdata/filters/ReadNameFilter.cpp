/*
 * Builds sets of read names from filter settings and judges each read against them. parse sorts
 * the sets into an include and an exclude list, while a shared owner list keeps them alive for the
 * filter and its clones. filter asks the exclude sets first; a hit drops the read or, once
 * mark_dup was seen, flags it as a duplicate. Setting up has to finish before filtering starts,
 * since filter only walks the lists that parse filled.
 */
#include "readdata/filters/ReadNameFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/BAMRead.h"
#include "readdata/filters/StringMdbSet.h"

ERROR_FORMATS("%s: Invalid %s value %s\n", "%s: Empty %s param\n", "%s: Failed to open file %s, %s\n",
              "%s: Unknown option %s\n");

ReadNameFilter::~ReadNameFilter() {}

namespace {
bool endsWith(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    // The size test must come first: for a path shorter than the tail, s.size() - n would wrap
    // around.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
} // namespace

bool ReadNameFilter::parse(const char* text) {
    if (!text) return true;
    bool ok = true;
    // Sets made by this text join the filter in creation order, whatever
    // the outcome, so that they are released with it.
    std::vector<StringSetBase*> inc, exc;
    auto own = [&](StringSetBase* s, std::vector<StringSetBase*>& list) {
        owned_->emplace_back(s);
        list.push_back(s);
        return s;
    };
    const char* nm = name.c_str();
    std::vector<std::string> groups;
    split_string(text, ";", groups);
    for (const std::string& g : groups) {
        std::map<std::string, std::string> kv;
        split_to_map(g.c_str(), ",", "=", kv);
        std::vector<StringSetBase*>* target = nullptr;
        // The group is walked twice. This first pass settles the target list, so that the names
        // added by the second pass land in the right sets.
        for (const auto& e : kv) {
            const std::string& k = e.first;
            const std::string& v = e.second;
            if (k == "include" || k == "exclude") {
                bool b;
                if (str_to_bool(v.c_str(), b) != 0) {
                    fprintf(stderr, error_text("%s: Invalid %s value %s\n"), nm, k.c_str(), v.c_str());
                    ok = false;
                } else {
                    // Byte order visits exclude first: include decides.
                    target = (b == (k == "include")) ? &inc : &exc;
                }
            } else if (k == "mark_dup") {
                markFlags_ |= BAM_FDUP;
            }
        }
        if (!target) target = &inc;
        // Literal names and text lists of one kind share one in-memory set.
        StringSetBase* hash = nullptr;
        // Sets made for earlier groups of this text are searched too, so two include groups with
        // literal names fill one hash set.
        for (StringSetBase* s : *target)
            if (dynamic_cast<StringHashSet*>(s)) { hash = s; break; }
        // Created on first use, so a group of .db paths alone adds no empty hash set. In the
        // include list such a set would count as a requirement that filter has to test.
        auto hashSet = [&]() { return hash ? hash : (hash = own(new StringHashSet, *target)); };
        for (const auto& e : kv) {
            const std::string& k = e.first;
            if (k == "include" || k == "exclude" || k == "mark_dup") continue;
            if (k != "read_name" && k != "read_name_file") {
                fprintf(stderr, error_text("%s: Unknown option %s\n"), nm, k.c_str());
                ok = false;
                continue;
            }
            std::vector<std::string> items;
            split_string(e.second.c_str(), "|", items);
            if (items.empty()) {
                fprintf(stderr, error_text("%s: Empty %s param\n"), nm, k.c_str());
                ok = false;
                continue;
            }
            if (k == "read_name") {
                StringSetBase* s = hashSet();
                for (const std::string& n : items) s->add(n.c_str());
                continue;
            }
            for (const std::string& path : items) {
                // A set that cannot be opened or read fails the settings
                // like a missing list, so set-up ends with status 1.
                try {
                    if (endsWith(path, ".db")) {
                        own(new StringMdbSet(path.c_str(), "r", StringMdbSet::kDefaultMapSize), *target);
                        continue;
                    }
                    if (hashSet()->load(path.c_str())) continue;
                    fprintf(stderr, error_text("%s: Failed to open file %s, %s\n"), nm, path.c_str(),
                            strerror(errno));
                } catch (const RuntimeError& e) {
                    fputs(e.what(), stderr);
                }
                ok = false;
                // The first bad path ends this list only; the remaining keys and groups are still
                // read, so their errors show in the same run.
                break;
            }
        }
    }
    include_.insert(include_.end(), inc.begin(), inc.end());
    exclude_.insert(exclude_.end(), exc.begin(), exc.end());
    return ok;
}

Read* ReadNameFilter::filter(Read* read) {
    const char* n = read->name ? read->name : "";
    for (StringSetBase* s : exclude_) {
        if (!s->contains(n)) continue;
        // Without mark_dup the first exclude hit settles it. With it the read is kept and the
        // include sets are not asked.
        if (!markFlags_) return nullptr;
        if (BAMRead* br = bamReadOf(read)) {
            // Only the duplicate flag changes: the read's other fields, its
            // decoded parts and what is known of its tags all stand.
            br->bam->core.flag |= markFlags_;
            br->flag |= markFlags_;
            return read;
        }
        // A read that is not held as a BAM record is converted into a local one, flagged, and
        // returned as a new BAMRead.
        bam1_t tmp;
        memset(&tmp, 0, sizeof tmp);
        read->toBam(&tmp);
        tmp.core.flag |= markFlags_;
        BAMRead* out;
        try {
            // The local record's buffer is freed on both paths, so a throwing constructor does not
            // leak it.
            out = new BAMRead(&tmp, read->rg, 0);
        } catch (...) {
            free(tmp.data);
            throw;
        }
        free(tmp.data);
        return out;
    }
    // No include sets means no restriction: whatever passed the exclude sets is kept.
    if (include_.empty()) return read;
    for (StringSetBase* s : include_)
        if (s->contains(n)) return read;
    return nullptr;
}

ReadTransform* ReadNameFilter::clone(FAHandle*) const {
    ReadNameFilter* c = new ReadNameFilter(name);
    c->include_ = include_;
    c->exclude_ = exclude_;
    c->markFlags_ = markFlags_;
    // Sharing the owner list keeps the copied raw set pointers valid even if the master filter is
    // destroyed before its clones.
    c->owned_ = owned_;
    return c;
}
