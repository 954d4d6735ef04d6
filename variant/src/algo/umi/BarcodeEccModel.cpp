/*
 * Reads UMI text out of alignment tags, checks it, and splits duplicate clusters by it.
 * checkTagValue comes first and settles whether values are plain or duplex; checkedBarcode and
 * keyOf then consult that shared atomic state for each element. bucketPairs and bucketReads gather
 * elements under their keys, build_output_clusters turns such a map into clusters, and groupPairs
 * and groupReads hand the whole job to group_by_exact_key. A key may point straight into a read's
 * tag or into the caller's string store, so both must outlive it. load_barcode_superlist stands
 * apart and fills a TagStat from a text file.
 */
#include "algo/umi/BarcodeEccModel.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "algo/dedup/TagStat.h"
#include "algo/umi/BarcodeEccModelByMatch.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BAMRead.h"
#include "readdata/GzipHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/bam1.h"

ERROR_FORMATS("%s: Invalid %s tag value %s in read %s\n");

// Pointer equality comes first, which also settles two untagged keys: both hold null and length
// -1, and memcmp must not see -1 as a size.
bool BarcodeKey::operator==(const BarcodeKey& o) const {
    return len == o.len && (data == o.data || memcmp(data, o.data, (size_t)len) == 0);
}

// Polynomial hash with factor 131: "AC" gives 65 * 131 + 67 = 8582. Equal bytes hash alike
// wherever they are stored, as operator== requires; a length of -1 skips the loop and yields 0.
size_t BarcodeKeyHash::operator()(const BarcodeKey& k) const {
    uint64_t h = 0;
    for (int32_t i = 0; i < k.len; ++i) h = h * 131 + (unsigned char)k.data[i];
    return (size_t)h;
}

// The result points into the record, just past the type byte, so it is valid only while the
// record's data stays in place. A tag of another type reads as absent here, whereas checkedBarcode
// throws for it.
const char* BarcodeECCModelBase::getBarcode(const bam1_t* b) const {
    if (!b || tag_.size() != 2) return nullptr;
    const uint8_t* s = bam1_aux_get(b, tag_.c_str());
    if (!s || *s != 'Z') return nullptr;
    return (const char*)s + 1;
}

namespace {

[[noreturn]] void invalidValue(const char* prefix, const std::string& tag, const char* value, const Read* r) {
    throw RuntimeError(format_error("%s: Invalid %s tag value %s in read %s\n", prefix, tag.c_str(), value,
                                    r && r->name ? r->name : "(unnamed)"));
}

// "<UMI>-<d>": a base, then '-', then the strand digit 0, 1 or 2.
bool validDuplexValue(const char* v, size_t n) {
    // The test n >= 3 keeps the index n - 3 in range. "ACGT-1" passes; "-1" is too short, "ACGT-3"
    // has a digit out of range and "AC--1" has no letter before the last dash.
    return n >= 3 && v[n - 2] == '-' && v[n - 1] >= '0' && v[n - 1] <= '2' && isalpha((unsigned char)v[n - 3]);
}

std::mutex& checkMutex() {
    static std::mutex m;
    return m;
}

} // namespace

const char* BarcodeECCModelBase::checkedBarcode(const BAMRead* r, const char* prefix) const {
    if (!r || !r->bam || tag_.size() != 2) return nullptr;
    const uint8_t* s = r->auxGet(tag_.c_str());
    if (!s) return nullptr;
    if (*s != 'Z') {
        char what[16];
        snprintf(what, sizeof what, "(type %c)", isprint(*s) ? (char)*s : '?');
        invalidValue(prefix, tag_, what, r);
    }
    const char* v = (const char*)s + 1;
    const size_t n = strlen(v);
    if (!n) invalidValue(prefix, tag_, "(empty)", r);
    // An undecided state (-1) is held to the duplex form too, so plain values pass only once the
    // state is 0.
    if (dual() != 0 && !validDuplexValue(v, n)) invalidValue(prefix, tag_, v, r);
    return v;
}

void BarcodeECCModelBase::checkTagValue(const std::list<Read*>& reads, const std::string& prefix) {
    // Fast path without the mutex: the acquire load in dual() pairs with the release store in
    // setDual().
    if (dual() == 0 || dual() == 1) return;
    reset();
    const BAMRead* found = nullptr;
    const uint8_t* s = nullptr;
    for (const Read* r : reads) {
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        if (!b || !b->bam || tag_.size() != 2) continue;
        s = bam1_aux_get(b->bam, tag_.c_str());
        if (s) {
            found = b;
            break;
        }
    }
    // With no tagged read in this batch the state stays undecided, and a later batch can settle
    // it.
    if (!found) return;
    std::lock_guard<std::mutex> lock(checkMutex());
    // Another thread may have decided while this one waited for the lock; its verdict stands.
    if (dual() == 0 || dual() == 1) return;
    if (*s != 'Z') {
        char what[16];
        snprintf(what, sizeof what, "(type %c)", isprint(*s) ? (char)*s : '?');
        invalidValue(prefix.c_str(), tag_, what, found);
    }
    const char* v = (const char*)s + 1;
    const size_t n = strlen(v);
    // One value decides for the run: "ACGT-1" sets 1 and "ACGT" sets 0. "ACGT-7" looks like a
    // suffix but has no valid strand digit, so it throws instead of passing as plain text.
    if (n >= 2 && v[n - 2] == '-' && isdigit((unsigned char)v[n - 1])) {
        if (!validDuplexValue(v, n)) invalidValue(prefix.c_str(), tag_, v, found);
        setDual(1);
    } else {
        if (!n) invalidValue(prefix.c_str(), tag_, "(empty)", found);
        setDual(0);
    }
}

BarcodeKey BarcodeECCModelBase::keyOf(const char* v, SmallStringStore& store, bool& copied) const {
    copied = false;
    const int32_t n = (int32_t)strlen(v);
    if (dual() != 0) {
        // The strand suffix is not part of the molecule.
        char buf[256];
        // A value of 256 bytes or more would not fit buf, so it skips the lookup and is used as it
        // stands.
        const char* t = n < (int32_t)sizeof buf ? lookupComposite(v, buf) : v;
        // The key borrows the tag's bytes and merely shortens the length: "ACGT-0" and "ACGT-1"
        // both become the 4 bytes "ACGT" and share a bucket.
        if (t == v) return {v, n - 2};
        copied = true;
        // The looked-up text may sit in buf, which dies with this call, so it has to be copied
        // into store.
        return {store.store(t, (int32_t)strlen(t) - 2), (int32_t)strlen(t) - 2};
    }
    const char* t = lookup(v);
    if (t == v) return {v, n};
    copied = true;
    const int32_t m = (int32_t)strlen(t);
    return {store.store(t, m), m};
}

BarcodeKey BarcodeECCModelBase::elementKey(const BAMRead* first, const BAMRead* second, SmallStringStore& store) const {
    const char* v = checkedBarcode(first, "Dedup");
    // The mate's value is not used, but a damaged one is not let through.
    if (second) checkedBarcode(second, "Dedup");
    // Length -1 marks an untagged element; callers test the length, not the pointer.
    if (!v) return {nullptr, -1};
    bool copied;
    return keyOf(v, store, copied);
}

void BarcodeECCModelBase::bucketPairs(const PairedReadCluster& in, BarcodeBucketMap& map, PairedReadCluster& noTag,
                                      SmallStringStore& store) const {
    noTag.id = in.id;
    noTag.name = in.name;
    noTag.spanStart = in.spanStart;
    noTag.spanEnd = in.spanEnd;
    for (const ReadPair& p : in.pairs) {
        const char* v = checkedBarcode(p.first, "Dedup");
        // The mate's value is not used, but a damaged one is not let through.
        if (p.second) checkedBarcode(p.second, "Dedup");
        if (!v) {
            noTag.pairs.push_back(p);
            continue;
        }
        bool copied;
        map[keyOf(v, store, copied)].push_back(p);
    }
}

void BarcodeECCModelBase::bucketReads(const SingleReadCluster& in, BarcodeReadBucketMap& map,
                                      SingleReadCluster& noTag, SmallStringStore& store) const {
    noTag.id = in.id;
    noTag.name = in.name;
    noTag.key = in.key;
    for (BAMRead* r : in.reads) {
        const char* v = checkedBarcode(r, "Dedup");
        if (!v) {
            noTag.reads.push_back(r);
            continue;
        }
        bool copied;
        map[keyOf(v, store, copied)].push_back(r);
    }
}

namespace {

// The member pointer elems selects pairs or reads, so one body serves both cluster types.
template <class C, class Map, class Arr, class Elems>
void buildClusters(const C& in, const Map& map, Arr& out, Elems C::*elems) {
    for (const auto& kv : map) {
        if (kv.second.empty()) continue;
        out.emplace_back();
        C& c = out.back();
        c = C();
        c.id = in.id;
        c.*elems = kv.second;
        // The text is copied because the key's bytes belong to a read or a store, not to the
        // cluster.
        c.umiText.assign(kv.first.data, (size_t)kv.first.len);
        c.name = in.name.empty() ? c.umiText : c.umiText + "-" + in.name;
    }
}

} // namespace

void build_output_clusters(const PairedReadCluster& in, const BarcodeBucketMap& map, PairedReadClusterArray& out) {
    // out may already hold clusters, so only those appended from here on receive the span.
    const size_t first = out.size();
    buildClusters(in, map, out, &PairedReadCluster::pairs);
    for (size_t i = first; i < out.size(); ++i) {
        out[i].spanStart = in.spanStart;
        out[i].spanEnd = in.spanEnd;
    }
}

void build_output_clusters(const SingleReadCluster& in, const BarcodeReadBucketMap& map,
                           SingleReadClusterArray& out) {
    const size_t first = out.size();
    buildClusters(in, map, out, &SingleReadCluster::reads);
    for (size_t i = first; i < out.size(); ++i) out[i].key = in.key;
}

void BarcodeECCModelBase::groupPairs(const PairedReadCluster& in, PairedReadClusterArray& out, TagMatchList*,
                                     thread_coop* pool) const {
    group_by_exact_key(*this, in, out, pool);
}

void BarcodeECCModelBase::groupReads(const SingleReadCluster& in, SingleReadClusterArray& out, TagMatchList*,
                                     thread_coop* pool) const {
    group_by_exact_key(*this, in, out, pool);
}

bool load_barcode_superlist(const char* path, TagStat& set, int32_t length) {
    unsigned char magic[2] = {0, 0};
    ssize_t got = 0;
    {
        std::unique_ptr<IOHandle> probe(IOHandle::open(path, "r"));
        if (!probe) {
            fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
            return false;
        }
        // Two bytes are enough to recognise gzip by its magic number. The file is then opened
        // afresh, so that reading starts at byte 0 again.
        got = probe->read(magic, 2);
        probe->close();
    }
    IOHandle* raw = IOHandle::open(path, "r");
    if (!raw) {
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
        return false;
    }
    std::unique_ptr<IOHandle> in(got == 2 && magic[0] == 0x1f && magic[1] == 0x8b ? new GzipHandle(raw) : raw);
    char* line = nullptr;
    size_t cap = 0;
    int64_t total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = IOHandle::getline(in.get(), &line, &cap);
        if (n == 0) break;
        if (n < 0 || in->error()) {
            // A damaged list would silently drop the cells after the damage.
            fprintf(stderr, "Failed to read %s: %s\n", path, in->strerror());
            ok = false;
            break;
        }
        size_t len = (size_t)n;
        // Both line endings are stripped: "ACGT\r\n" arrives with n = 6 and leaves len = 4. A last
        // line without a newline works as well.
        if (line[len - 1] == '\n') --len;
        if (len && line[len - 1] == '\r') --len;
        line[len] = 0;
        if (line[0] == '#') continue;
        // A blank line has length 0 and therefore fails here too, unless length itself is 0.
        if ((int64_t)len != length) {
            fprintf(stderr, "barcode %s len %d not equal to %d\n", line, (int)len, length);
            ok = false;
            break;
        }
        // Repeated barcodes are passed on each time, so total counts accepted lines, not distinct
        // barcodes.
        set.count(line, (int32_t)len);
        ++total;
    }
    free(line);
    in->close();
    if (ok) fprintf(stderr, "%ld barcodes in superlist %s\n", (long)total, path);
    return ok;
}
