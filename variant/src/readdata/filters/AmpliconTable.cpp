/*
 * Parses a panel's table into a vector of amplicons and indexes them by contig and PCR position.
 * load checks every line it reads and builds the index only when none failed; its entries point
 * into the vector, which must not grow or be reordered afterwards. attachReference comes after a
 * successful load and fills in the bases in place, so those pointers stay valid.
 */
#include "readdata/filters/AmpliconTable.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

#include "base/ErrorFormat.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/ReadFilter.h"

ERROR_FORMATS("Failed to open file %s: %s\n", "Failed to parse line %d\n", "Invalid PCR start value %s at line %d\n",
              "Invalid PCR end value %s at line %d\n", "PCR start > PCR end at line %d\n",
              "Invalid insert start value %s at line %d\n", "Invalid insert end value %s at line %d\n",
              "insert end < insert start at line %d\n", "insert start < PCR start at line %d\n",
              "PCR end < insert end at line %d\n", "Duplictated amplicon at line %d\n",
              "Failed to read file at line %d: %s\n",
              "%s: contig %s in the amplicon table don't match the reference\n",
              "%s: amplicon at line %d ends at %u, past the end of contig %s (%u bases)\n",
              "%s: failed to fetch reference %s:%u-%u\n");

namespace {

// Compared before each line is read, so a last line with several faults can carry the count past
// it.
const int kMaxErrors = 10;

// Fields at TAB and space: a run of spaces is one separator, each TAB is one;
// an empty field ends the line.
int splitFields(char* p, char* fields[], int max) {
    int n = 0;
    while (*p) {
        char* start = p;
        while (*p && *p != '\t' && *p != ' ') ++p;
        // Two TABs in a row, or a space next to a TAB, make an empty field: "a, TAB, TAB, b"
        // counts as one field.
        if (p == start) break;
        // Fields past max are counted but not stored, so the caller's test for exactly 8 rejects a
        // line with too many columns as well as one with too few.
        if (n < max) fields[n] = start;
        ++n;
        if (!*p) break;
        const char sep = *p;
        *p++ = 0;
        if (sep == ' ')
            while (*p == ' ') ++p;
    }
    return n;
}

bool readColumn(const char* text, uint32_t& out) {
    return parseBoundedUnsigned(text, 0, 4294967295u, out) == 0;
}

// Closes the handle before deleting it on each way out of load; unique_ptr does not call it for a
// null handle.
struct HandleCloser {
    void operator()(IOHandle* h) const {
        h->close();
        delete h;
    }
};

} // namespace

bool AmpliconTable::load(const std::string& path) {
    amplicons_.clear();
    index_.clear();
    std::unique_ptr<IOHandle, HandleCloser> h(IOHandle::open_maybe_bgzf(path.c_str(), "r"));
    if (!h) {
        fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::set<std::tuple<std::string, uint32_t, uint32_t>> seen;
    char buf[1024];
    int line = 0, errors = 0;
    int n = 0;
    while (errors < kMaxErrors && (n = h->read_until(buf, 1023, '\n')) > 0) {
        ++line;
        // Header and blank lines are skipped after line was raised, so messages give the position
        // in the file itself.
        if (buf[0] == '#' || !strncmp(buf, "browser", 7) || !strncmp(buf, "track", 5)) continue;
        char* p = buf;
        while (*p && isspace((unsigned char)*p)) ++p;
        // Trimming the end drops the newline and a carriage return, which would otherwise stick to
        // the insert end column.
        char* e = p + strlen(p);
        while (e > p && isspace((unsigned char)e[-1])) --e;
        *e = 0;
        if (!*p) continue;
        char* f[8];
        if (splitFields(p, f, 8) != 8) {
            fprintf(stderr, "Failed to parse line %d\n", line);
            ++errors;
            continue;
        }
        Amplicon a;
        const int before = errors;
        if (!readColumn(f[1], a.pcrStart)) {
            fprintf(stderr, "Invalid PCR start value %s at line %d\n", f[1], line);
            ++errors;
        }
        if (!readColumn(f[2], a.pcrEnd)) {
            fprintf(stderr, "Invalid PCR end value %s at line %d\n", f[2], line);
            ++errors;
        }
        // The order checks run even when a column failed to parse, so one line can add several
        // errors. Together they require pcrStart <= insertStart <= insertEnd <= pcrEnd. With PCR
        // 100 to 250 and insert 120 to 230, both primers have 20 bases; equal values pass and give
        // an empty primer or insert.
        if (a.pcrStart > a.pcrEnd) {
            fprintf(stderr, "PCR start > PCR end at line %d\n", line);
            ++errors;
        }
        if (!readColumn(f[6], a.insertStart)) {
            fprintf(stderr, "Invalid insert start value %s at line %d\n", f[6], line);
            ++errors;
        }
        if (!readColumn(f[7], a.insertEnd)) {
            fprintf(stderr, "Invalid insert end value %s at line %d\n", f[7], line);
            ++errors;
        }
        if (a.insertEnd < a.insertStart) {
            fprintf(stderr, "insert end < insert start at line %d\n", line);
            ++errors;
        }
        if (a.insertStart < a.pcrStart) {
            fprintf(stderr, "insert start < PCR start at line %d\n", line);
            ++errors;
        }
        if (a.pcrEnd < a.insertEnd) {
            fprintf(stderr, "PCR end < insert end at line %d\n", line);
            ++errors;
        }
        // After the first error later lines are still checked for their own faults, but nothing
        // more is stored and repeats are no longer looked for, since the load fails anyway.
        if (errors > before || errors > 0) continue;
        a.contig = f[0];
        a.id = (int)amplicons_.size();
        a.line = line;
        // The insert is not part of the key: two lines with the same contig and PCR range are
        // duplicates even if their inserts differ.
        if (!seen.emplace(a.contig, a.pcrStart, a.pcrEnd).second) {
            fprintf(stderr, "Duplictated amplicon at line %d\n", line);
            ++errors;
        }
        amplicons_.push_back(std::move(a));
    }
    // The loop ends alike at the end of the file and on a failed read; this tells them apart, so a
    // truncated read is not taken for a short table.
    if (n < 0 || h->error()) {
        fprintf(stderr, "Failed to read file at line %d: %s\n", line, h->strerror());
        return false;
    }
    if (errors) return false;
    // Addresses are taken only now that the vector is complete, as growth during the parse would
    // have moved the amplicons.
    for (const Amplicon& a : amplicons_) {
        Positions& pos = index_[a.contig];
        pos.emplace(a.pcrStart, &a);
        pos.emplace(a.pcrEnd, &a);
    }
    return true;
}

bool AmpliconTable::attachReference(const std::string& name, FAHandle* reference) {
    // All amplicons are checked before any base is fetched, so a false return leaves every ref as
    // it was.
    for (const Amplicon& a : amplicons_) {
        if (reference->contigIndex(a.contig.c_str()) < 0) {
            fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference\n", name.c_str(),
                    a.contig.c_str());
            return false;
        }
        const uint32_t len = reference->contigLength(a.contig.c_str());
        // pcrEnd is exclusive, so an amplicon ending at 1000 fits a contig of 1000 bases.
        if (a.pcrEnd > len) {
            fprintf(stderr, "%s: amplicon at line %d ends at %u, past the end of contig %s (%u bases)\n",
                    name.c_str(), a.line, a.pcrEnd, a.contig.c_str(), len);
            return false;
        }
    }
    for (Amplicon& a : amplicons_) {
        // Sized before the fetch, which writes straight into the buffer: [100, 250) needs 150
        // bytes. An empty range has nothing to fetch.
        a.ref.assign(a.pcrEnd - a.pcrStart, 0);
        if (a.ref.empty()) continue;
        int got = reference->fetch(a.contig.c_str(), a.pcrStart, a.pcrEnd, a.ref.data());
        if (got != (int)a.ref.size())
            fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", name.c_str(), a.contig.c_str(),
                    a.pcrStart + 1, a.pcrEnd);
    }
    return true;
}

// Looks up without inserting, so an unknown contig adds no empty entry. The pointer stays good
// until the next load clears the index.
const AmpliconTable::Positions* AmpliconTable::positions(const std::string& contig) const {
    auto it = index_.find(contig);
    return it == index_.end() ? nullptr : &it->second;
}
