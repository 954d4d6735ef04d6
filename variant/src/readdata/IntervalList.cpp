/*
 * Loads target lists from BED, Picard-style interval list, VCF or region-string files and reshapes
 * them for the caller. The whole text is read into one buffer, the first meaningful line decides
 * the kind, and lines are cut in place and parsed into a staging area. The list itself changes
 * after the last line has been accepted. BED text may be parsed by several threads, each on its
 * own run of lines, with the results joined in file order. Targets point at the name held by their
 * contig entry, and the getters redirect them to the keys of the output map.
 */
#include "readdata/IntervalList.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <zlib.h>

#include "base/ErrorFormat.h"
#include "readdata/GzipHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/s3file/RemotePath.h"

ERROR_FORMATS("Failed to open interval file %s: %s\n",
              "Failed to read interval file %s\n",
              "Bad line %d in %s: %s\n",
              "Failed to load BED file %s\n",
              "Failed to load interval list file %s\n",
              "Failed to load VCF file %s\n",
              "Failed to load interval file %s\n",
              "Contig %s from the interval list has an unexpected size %u != %u\n");

namespace {

void say(const char* text) { fputs(text, stderr); }

// Splits at tabs (or at runs of blanks when allowBlanks), in place.
void splitFields(char* line, std::vector<char*>& fields, bool allowBlanks) {
    // Fields point into the line, whose separators become NULs, so they live as long as its
    // buffer. Cutting at single tabs keeps empty columns: a, two tabs and b give three fields,
    // whereas blank mode gives two.
    fields.clear();
    char* p = line;
    if (allowBlanks) {
        while (*p) {
            while (*p == ' ' || *p == '\t') ++p;
            if (!*p) break;
            fields.push_back(p);
            while (*p && *p != ' ' && *p != '\t') ++p;
            if (*p) *p++ = 0;
        }
    } else {
        fields.push_back(p);
        for (; *p; ++p)
            if (*p == '\t') {
                *p = 0;
                fields.push_back(p + 1);
            }
    }
}

bool toLocus(const char* s, uint64_t& v) {
    if (!s || !*s) return false;
    char* e;
    errno = 0;
    // strtoull would accept leading blanks and a sign, so the first character has to be a digit. A
    // value too large for it shows in errno.
    if (*s < '0' || *s > '9') return false;
    unsigned long long x = strtoull(s, &e, 10);
    if (*e || errno || x > 0xffffffffULL) return false;
    v = x;
    return true;
}

// A BED line: columns whose second is an integer, even a negative one
// (region-string lines hold no bare number after a name).
bool isBedLine(char* line) {
    // splitFields writes NULs, so the test works on a copy and leaves the caller's line whole.
    std::string copy(line);
    std::vector<char*> f;
    splitFields(&copy[0], f, true);
    if (f.size() < 2) return false;
    // A signed number still marks the file as BED, so a negative start is later refused by
    // bedProblem with its own message instead of being read as a region string.
    const char* s = f[1] + (f[1][0] == '-' || f[1][0] == '+');
    // The test of *s rejects a lone sign, for which strspn and strlen would both be 0.
    return *s && strspn(s, "0123456789") == strlen(s);
}

bool hasBedName(const char* path) {
    const std::string p(path);
    for (const char* ext : {".bed", ".bed.gz"}) {
        const size_t n = strlen(ext);
        // The name must be longer than the extension, so a path that is just ".bed" does not
        // count. Case is ignored.
        if (p.size() > n && strcasecmp(p.c_str() + p.size() - n, ext) == 0) return true;
    }
    return false;
}

// What is wrong with a BED line's columns, or empty.
std::string bedProblem(const std::vector<char*>& f, uint64_t& s, uint64_t& e) {
    // The count is checked first because the later tests index f[1] and f[2]. s and e are both set
    // when the result is empty; a start equal to the end passes as an empty target.
    if (f.size() < 3)
        return "expected contig, start and end; found " + std::to_string(f.size()) +
               (f.size() == 1 ? " column" : " columns");
    if (f[1][0] == '-') return std::string("negative start ") + f[1];
    if (!toLocus(f[1], s)) return std::string("start ") + f[1] + " is not a number below 2^32";
    if (f[2][0] == '-') return std::string("negative end ") + f[2];
    if (!toLocus(f[2], e)) return std::string("end ") + f[2] + " is not a number below 2^32";
    if (s > e) return std::string("start ") + f[1] + " after end " + f[2];
    return "";
}

// The common BED line, read without the general path's copies: blank-split
// fields, a start and end of plain digits below 2^32, start not after end.
// False sends the line to the general path, which also words the refusal.
struct QuickBed {
    const char* field[6];
    // The fields point into the uncut line and are not NUL-terminated, so they must be used with
    // these lengths.
    size_t length[6];
    // All columns are counted but at most six are stored, so count > 5 means that field[5] is set.
    size_t count;
    uint32_t start, end;
};

// True for the bytes that end a BED field: NUL, tab and space.
struct FieldEnds {
    bool table[256] = {};
    FieldEnds() { table[0] = table[(unsigned char)'\t'] = table[(unsigned char)' '] = true; }
};
const FieldEnds kFieldEnds;

// Digits only, at most 10 of them, below 2^32; p is left at the field's end.
bool quickNumber(const char*& p, uint32_t& v) {
    const char* b = p;
    uint64_t x = 0;
    // Unsigned subtraction turns characters below '0' into huge values, so one comparison finds
    // the first non-digit. x may wrap on a very long run, but the length test below rejects such a
    // run, and 10 digits fit easily.
    for (unsigned d; (d = (unsigned)(unsigned char)*p - '0') <= 9; ++p) x = x * 10 + d;
    if (p == b || p - b > 10 || x > 0xffffffffULL || !kFieldEnds.table[(unsigned char)*p]) return false;
    v = (uint32_t)x;
    return true;
}

bool quickBed(const char* p, QuickBed& q) {
    const bool* ends = kFieldEnds.table;
    q.count = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        const char* b = p;
        // Columns 1 and 2 are converted while they are scanned. quickNumber leaves p at the
        // field's end, as the other branch does.
        if (q.count == 1 || q.count == 2) {
            if (!quickNumber(p, q.count == 1 ? q.start : q.end)) return false;
        } else {
            while (!ends[(unsigned char)*p]) ++p;
        }
        if (q.count < 6) {
            q.field[q.count] = b;
            q.length[q.count] = p - b;
        }
        ++q.count;
    }
    // The count is tested first, since start and end hold no value until three columns have been
    // seen.
    return q.count >= 3 && q.start <= q.end;
}

Locus clampAdd(Locus x, int64_t d) {
    // The sum is formed in 64 bits and then limited, so 50 - 100 gives 0 instead of wrapping to a
    // huge position.
    int64_t v = (int64_t)x + d;
    return (Locus)std::max<int64_t>(0, std::min<int64_t>(v, 0xffffffffLL));
}

}  // namespace

IntervalList::IntervalList() : kind_(NONE) {}
IntervalList::~IntervalList() {}

IntervalList::ContigTargets& IntervalList::contig(const std::string& name) {
    // Finds the entry or appends an empty one, so contigs_ keeps the order of first use. byName_
    // stores indexes, and contigs_ holds pointers, so an entry and its name stay at one address as
    // the list grows.
    auto it = byName_.find(name);
    if (it != byName_.end()) return *contigs_[it->second];
    byName_.emplace(name, contigs_.size());
    contigs_.emplace_back(new ContigTargets);
    contigs_.back()->name = name;
    return *contigs_.back();
}

size_t IntervalList::size() const {
    size_t n = 0;
    for (const auto& c : contigs_) n += c->targets.size();
    return n;
}

namespace {
// The file's lines, cut in place: each ends at a NUL (a '\r' before the
// newline dropped); a last line without newline counts when not empty.
// The line at p cut in place (its length in n); p moves past it. False at
// the end.
bool cutLine(char*& p, char* const end, char*& line, size_t& n) {
    if (p >= end) return false;
    char* nl = (char*)memchr(p, '\n', end - p);
    // Without a newline the NUL lands on *end. For the whole string that is its terminator; a part
    // that stops earlier ends just after a newline, so its last line does not write into the next
    // part.
    char* stop = nl ? nl : end;
    if (!nl && stop == p) return false;
    *stop = 0;
    n = stop - p;
    if (n > 0 && p[n - 1] == '\r') p[--n] = 0;
    line = p;
    // After a last line without newline p is one past end, which the test at the top takes as
    // finished.
    p = stop + 1;
    return true;
}

void cutLines(std::string& text, std::vector<IntervalList::Line>& lines) {
    char* p = &text[0];
    char* const end = p + text.size();
    char* line;
    size_t n;
    while (cutLine(p, end, line, n)) lines.push_back({line, n});
}

// A remote interval file through the byte-stream factory, inflated when it
// starts with the gzip magic.
IOHandle* openRemoteText(const char* path) {
    IOHandle* h = IOHandle::open(path, "r");
    if (!h) return nullptr;
    unsigned char magic[2];
    ssize_t n = h->read(magic, 2);
    // The two probe bytes have to be given back, as both the plain and the gzip reader start at
    // offset 0. The error is saved before the handle is deleted.
    if (n < 0 || h->seek(0, 0) != 0) {
        int e = h->error() ? h->error() : EIO;
        delete h;
        errno = e;
        return nullptr;
    }
    // The gzip handle owns h from here on, so the caller has one object to delete. A file shorter
    // than two bytes counts as plain text.
    if (n == 2 && magic[0] == 0x1f && magic[1] == 0x8b) return new GzipHandle(h);
    return h;
}
}  // namespace

namespace {
bool startsWith(const char* line, const char* prefix) {
    // The first character settles most lines without a call.
    return line[0] == prefix[0] && strncmp(line, prefix, strlen(prefix)) == 0;
}

// Targets staged per contig in order of first appearance, so that a failed
// load leaves the list unchanged and a contig new to the list takes its
// vector without a copy.
class StagedTargets {
public:
    struct Group {
        std::string name;
        int line;  // of its first target
        std::vector<IntervalList::Target> targets;
    };
    // Finds or creates the contig's group and returns its vector. The reference holds until a call
    // adds another contig, which may move the groups. The length is passed because names from
    // quickBed are not NUL-terminated.
    std::vector<IntervalList::Target>& to(const char* contig, size_t n, int line) {
        // Lines come in runs of one contig.
        if (!groups.empty()) {
            const std::string& name = groups[last_].name;
            if (name.size() == n && memcmp(name.data(), contig, n) == 0) return groups[last_].targets;
        }
        std::string key(contig, n);
        auto it = index_.find(key);
        if (it == index_.end()) {
            it = index_.emplace(key, groups.size()).first;
            groups.push_back(Group{std::move(key), line, {}});
        }
        // gather reads last_ after calling this, to learn which group was used.
        last_ = it->second;
        return groups[last_].targets;
    }
    // Moves in the groups of the file's parts in order, part k's lines
    // numbered from after offsets[k].
    void gather(std::vector<StagedTargets*>& parts, const std::vector<int>& offsets) {
        // Each contig's vector is sized once: growing it part by part would
        // move its targets again for every part.
        std::vector<size_t> sizes;
        for (size_t k = 0; k < parts.size(); ++k)
            for (Group& g : parts[k]->groups) {
                to(g.name.data(), g.name.size(), g.line + offsets[k]);
                if (sizes.size() <= last_) sizes.resize(last_ + 1, 0);
                sizes[last_] += g.targets.size();
            }
        for (size_t k = 0; k < parts.size(); ++k)
            for (Group& g : parts[k]->groups) {
                // The groups all exist by now, so the line number 0 is not used.
                std::vector<IntervalList::Target>& v = to(g.name.data(), g.name.size(), 0);
                // Equal sizes mean the contig lies entirely in this part, so its vector can be
                // taken over instead of moving target by target.
                if (v.empty() && g.targets.size() == sizes[last_]) {
                    // A part's first contig had room for all the part's lines.
                    if (g.targets.capacity() > 2 * g.targets.size() + 16) g.targets.shrink_to_fit();
                    v.swap(g.targets);
                    continue;
                }
                // The contig spans several parts; room for all of them is made once, and appending
                // in part order keeps the file's order.
                if (v.empty()) v.reserve(sizes[last_]);
                v.insert(v.end(), std::make_move_iterator(g.targets.begin()), std::make_move_iterator(g.targets.end()));
            }
    }
    std::vector<Group> groups;

private:
    std::unordered_map<std::string, size_t> index_;
    size_t last_ = 0;
};

// The BED lines of a run of whole lines of the file, cut in place as
// cutLines does; lines and the first refused one are numbered from 1 in
// the run.
struct BedPart {
    char* begin;
    char* end;
    int lines = 0;
    // 0 means that no line was refused, as numbering starts at 1.
    int badLine = 0;
    std::string why;
    StagedTargets staged;
};

void parseBed(BedPart& part) {
    std::vector<char*> f;
    char* p = part.begin;
    char* const end = part.end;
    // Most parts hold lines of one contig.
    size_t newlines = 0;
    // Counting newlines gives an upper bound on the targets, used to reserve the first contig's
    // vector.
    for (const char* q = p; (q = (const char*)memchr(q, '\n', end - q)) != nullptr; ++q) ++newlines;
    bool reserved = false;
    char* line;
    size_t n;
    while (cutLine(p, end, line, n)) {
        // Skipped lines are counted too, so that messages and the offsets of later parts match the
        // file.
        const int lineNo = ++part.lines;
        if (n == 0 || line[0] == '#' || startsWith(line, "track") || startsWith(line, "browser")) continue;
        QuickBed q;
        if (quickBed(line, q)) {
            // Column 6 counts when it begins with a sign; anything else, such as '.', leaves '+'.
            const char strand = q.count > 5 && (q.field[5][0] == '-' || q.field[5][0] == '+') ? q.field[5][0] : '+';
            std::vector<IntervalList::Target>& to = part.staged.to(q.field[0], q.length[0], lineNo);
            if (!reserved) {
                // The extra one is for a last line without newline.
                to.reserve(newlines + 1);
                reserved = true;
            }
            to.push_back(IntervalList::Target{nullptr, q.start, q.end, strand, std::string()});
            if (q.count > 3) to.back().name.assign(q.field[3], q.length[3]);
            continue;
        }
        // quickBed does not write to the line, so it is still whole here. A start of more than ten
        // digits with leading zeros, for example, fails there but can pass here.
        splitFields(line, f, true);
        uint64_t s = 0, e = 0;
        part.why = bedProblem(f, s, e);
        if (!part.why.empty()) {
            // Parsing stops at the first refused line, which leaves lines short of the part's true
            // count. load gives up at this part and so does not use that count.
            part.badLine = lineNo;
            return;
        }
        IntervalList::Target t{nullptr, (Locus)s, (Locus)e, '+', f.size() > 3 ? f[3] : ""};
        if (f.size() > 5 && (f[5][0] == '-' || f[5][0] == '+')) t.strand = f[5][0];
        part.staged.to(f[0], strlen(f[0]), lineNo).push_back(std::move(t));
    }
}

// The text cut after newlines into up to `parts` runs of whole lines of
// about equal size, each parsed by a thread of its own.
StagedTargets* parseBedInParts(std::string& text, size_t parts, std::vector<BedPart>& out) {
    char* const begin = &text[0];
    char* const end = begin + text.size();
    char* from = begin;
    for (size_t k = 1; k <= parts && from < end; ++k) {
        char* to = end;
        if (k < parts) {
            // Each cut starts at an even share and moves past the next newline: 100 bytes in 4
            // parts are cut at or after 25, 50 and 75. A long line may already have carried from
            // beyond the share, in which case the search starts at from.
            char* cut = begin + text.size() / parts * k;
            if (cut < from) cut = from;
            char* nl = (char*)memchr(cut, '\n', end - cut);
            to = nl ? nl + 1 : end;
        }
        out.emplace_back();
        out.back().begin = from;
        out.back().end = to;
        from = to;
    }
    // Empty text still gets one empty part, since out[0] is used below.
    if (out.empty()) {
        out.emplace_back();
        out.back().begin = out.back().end = begin;
    }
    if (out.size() == 1) {
        parseBed(out[0]);
    } else {
        // Parts no thread could be started for are read here.
        std::vector<std::thread> readers;
        // out is complete before the first thread starts. Growing it later would move the parts
        // the threads are working on.
        readers.reserve(out.size());
        size_t k = 1;
        try {
            // When a thread cannot be started the exception skips ++k, so k names the first part
            // without a reader and the loop below goes on from it. The calling thread takes part 0
            // itself.
            for (; k < out.size(); ++k) readers.emplace_back([&out, k] { parseBed(out[k]); });
        } catch (const std::system_error&) {
        }
        for (; k < out.size(); ++k) parseBed(out[k]);
        parseBed(out[0]);
        // The threads refer to out and to the text, so all are joined before either is used again.
        for (std::thread& r : readers) r.join();
    }
    return &out[0].staged;
}
}  // namespace

bool IntervalList::loadText(const char* path, std::string& text) {
    char buf[65536];
    struct stat st;
    // The size is a hint that saves regrowing. The extra byte leaves room for the final read that
    // reports the end of the file.
    if (!is_remote_path(path) && stat(path, &st) == 0 && st.st_size > 0) text.reserve((size_t)st.st_size + 1);
    if (is_remote_path(path)) {
        errno = 0;
        std::unique_ptr<IOHandle> h(openRemoteText(path));
        if (!h) {
            say(format_error("Failed to open interval file %s: %s\n", path, strerror(errno ? errno : ENOENT)));
            return false;
        }
        ssize_t n;
        while ((n = h->read(buf, sizeof buf)) > 0) text.append(buf, n);
        if (n < 0) {
            say(format_error("Failed to read interval file %s\n", path));
            return false;
        }
        return true;
    }
    {
        // A plain file is read straight into the buffer; a gzip one (or what
        // cannot be opened here) goes through zlib below.
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            bool plain = true;
            for (;;) {
                // read must be offered at least one byte; with no room it would return 0 and pass
                // for the end of the file.
                if (text.capacity() == text.size()) text.reserve(text.size() * 2 + sizeof buf);
                const size_t at = text.size();
                // The string is widened to its whole capacity so that read can fill it directly,
                // then cut back to what arrived.
                text.resize(text.capacity());
                const ssize_t n = read(fd, &text[at], text.size() - at);
                text.resize(at + (n > 0 ? (size_t)n : 0));
                // A read interrupted by a signal is repeated; text has already been cut back to
                // its former length.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    close(fd);
                    say(format_error("Failed to read interval file %s\n", path));
                    return false;
                }
                // The gzip magic is looked for in the collected text, so it is found even if the
                // first read returned a single byte.
                if (text.size() >= 2 && (unsigned char)text[0] == 0x1f && (unsigned char)text[1] == 0x8b) {
                    plain = false;
                    break;
                }
                if (n == 0) break;
            }
            close(fd);
            if (plain) return true;
            // The compressed bytes are dropped, as zlib reads the file again from its start.
            text.clear();
        }
    }
    gzFile f = gzopen(path, "rb");  // plain files pass through unchanged
    if (!f) {
        say(format_error("Failed to open interval file %s: %s\n", path, strerror(errno ? errno : ENOENT)));
        return false;
    }
    // zlib accepts a new buffer size only before the first read.
    gzbuffer(f, 1 << 17);
    for (;;) {
        int n = gzread(f, buf, sizeof buf);
        if (n < 0) {
            gzclose(f);
            say(format_error("Failed to read interval file %s\n", path));
            return false;
        }
        if (n == 0) break;
        text.append(buf, n);
    }
    gzclose(f);
    return true;
}

bool IntervalList::load(const char* path) { return load(path, kPieceBytes); }

bool IntervalList::load(const char* path, size_t pieceBytes) {
    // One buffer cut into lines: a 100-base binning of a genome has millions.
    std::string text;
    if (!path || !loadText(path, text)) return false;
    auto starts = startsWith;

    // The kind comes from the first meaningful line.
    Kind kind = REGIONS;
    for (size_t at = 0; at < text.size();) {
        // find gives npos on a last line without newline, and min turns that into the end of the
        // text.
        const size_t nl = std::min(text.find('\n', at), text.size());
        size_t n = nl - at;
        if (n > 0 && text[at + n - 1] == '\r') --n;
        const std::string l = text.substr(at, n);
        at = nl + 1;
        // Empty lines, comments and track or browser lines do not decide the kind; the search goes
        // on past them.
        if (n == 0) continue;
        if (l[0] == '@') { kind = PICARD; break; }
        if (starts(l.c_str(), "##") || starts(l.c_str(), "#CHROM")) { kind = VCF; break; }
        if (l[0] == '#' || starts(l.c_str(), "track") || starts(l.c_str(), "browser")) continue;
        std::string copy(l);
        // The file name is enough to make it BED, so a malformed line in a .bed file is refused as
        // BED and not tried as a region.
        kind = hasBedName(path) || isBedLine(&copy[0]) ? BED : REGIONS;
        break;
    }
    // A .bed file of nothing but comments or blank lines ends the loop undecided and is still BED.
    if (kind == REGIONS && hasBedName(path)) kind = BED;

    const char* failure = kind == BED      ? "Failed to load BED file %s\n"
                          : kind == PICARD ? "Failed to load interval list file %s\n"
                          : kind == VCF    ? "Failed to load VCF file %s\n"
                                           : "Failed to load interval file %s\n";
    StagedTargets staged;
    auto stage = [&](const char* contig, Target t, int line) {
        staged.to(contig, strlen(contig), line).push_back(std::move(t));
    };
    if (kind == BED) {
        // hardware_concurrency may answer 0 when the count is unknown.
        const size_t threads = std::max(1u, std::thread::hardware_concurrency());
        // One piece for each full pieceBytes, limited by the threads and by 16: 3500 bytes with
        // pieceBytes 1000 allow 3. A pieceBytes of 0 means a single piece, as does text shorter
        // than one piece.
        const size_t pieces = std::max<size_t>(1, std::min<size_t>({pieceBytes ? text.size() / pieceBytes : 1, threads, 16}));
        std::vector<BedPart> bed;
        parseBedInParts(text, pieces, bed);
        std::vector<StagedTargets*> parts;
        std::vector<int> offsets;
        int offset = 0;
        // Parts are checked in file order, so the earliest bad line is the one reported. The parts
        // before it were read to their end, which makes offset the true number of lines ahead.
        for (BedPart& part : bed) {
            if (part.badLine) {
                say(format_error("Bad line %d in %s: %s\n", offset + part.badLine, path, part.why.c_str()));
                say(format_error(failure, path));
                return false;
            }
            parts.push_back(&part.staged);
            offsets.push_back(offset);
            offset += part.lines;
        }
        staged.gather(parts, offsets);
    }
    std::vector<Line> lines;
    // The parts have already cut BED text in place, so lines stays empty for it and the loop below
    // does nothing.
    if (kind != BED) cutLines(text, lines);
    std::vector<std::pair<std::string, uint32_t>> lengths;
    std::vector<std::pair<std::string, uint32_t>> vcfContigs;
    std::vector<char*> f;
    int lineNo = 0;
    // Returns false so that a refusal can be written as one return statement. lineNo is captured
    // by reference and names the current line.
    auto bad = [&](const char* why) {
        say(format_error("Bad line %d in %s: %s\n", lineNo, path, why));
        say(format_error(failure, path));
        return false;
    };
    for (const Line& ln : lines) {
        ++lineNo;
        if (ln.size == 0) continue;
        char* line = ln.text;
        switch (kind) {
        case PICARD: {
            if (line[0] == '@') {
                if (!starts(line, "@SQ")) continue;
                splitFields(line, f, false);
                const char* sn = nullptr;
                // Without an LN field the length stays 0, which checkContigs takes as not given.
                uint64_t ln = 0;
                for (char* x : f) {
                    if (strncmp(x, "SN:", 3) == 0) sn = x + 3;
                    else if (strncmp(x, "LN:", 3) == 0 && !toLocus(x + 3, ln)) return bad("bad LN");
                }
                if (sn) lengths.emplace_back(sn, (uint32_t)ln);
                continue;
            }
            splitFields(line, f, false);
            uint64_t s, e;
            if (f.size() < 3 || !toLocus(f[1], s) || !toLocus(f[2], e)) return bad("expected contig, start and end");
            // e + 1 == s is accepted as an empty target: start 5 with end 4 becomes [4, 4), while
            // start 6 with end 4 is refused.
            if (s == 0 || e + 1 < s) return bad("bad 1-based range");
            // The range is 1-based and inclusive, so 101 to 200 becomes [100, 200). The name comes
            // from the fifth column and the strand from the fourth.
            Target t{nullptr, (Locus)(s - 1), (Locus)e, '+', f.size() > 4 ? f[4] : ""};
            if (f.size() > 3 && f[3][0] == '-') t.strand = '-';
            stage(f[0], std::move(t), lineNo);
            break;
        }
        case VCF: {
            if (starts(line, "##contig=<")) {
                std::string id;
                uint64_t len = 0;
                // Skips the 10 characters of "##contig=<" and drops the closing '>', hence 11 in
                // total.
                std::string body(line + 10, ln.size > 11 ? ln.size - 11 : 0);
                size_t p = 0;
                while (p < body.size()) {
                    size_t c = body.find(',', p);
                    if (c == std::string::npos) c = body.size();
                    std::string kv = body.substr(p, c - p);
                    if (kv.compare(0, 3, "ID=") == 0) id = kv.substr(3);
                    else if (kv.compare(0, 7, "length=") == 0 && !toLocus(kv.c_str() + 7, len)) return bad("bad contig length");
                    p = c + 1;
                }
                if (id.empty()) return bad("contig line without ID");
                lengths.emplace_back(id, (uint32_t)len);
                // Contigs without a length cannot stand in as whole-contig targets, so they are
                // left out here.
                if (len > 0) vcfContigs.emplace_back(id, (uint32_t)len);
                continue;
            }
            if (line[0] == '#') continue;
            splitFields(line, f, false);
            uint64_t pos;
            if (f.size() < 4 || !toLocus(f[1], pos) || pos == 0) return bad("expected CHROM, POS, ID and REF");
            // The span is that of REF, at least one base: POS 101 with REF "ACG" gives end = 100 +
            // 3 = 103, thus [100, 103).
            uint64_t end = pos - 1 + std::max<size_t>(1, strlen(f[3]));
            if (f.size() > 7) {
                // INFO END, when present, gives the span.
                for (char* p = f[7]; (p = strstr(p, "END=")) != nullptr; p += 4) {
                    // The match has to begin an INFO entry; in "CIEND=0,5;END=200" the first hit
                    // follows an 'I' and is passed over.
                    if (p != f[7] && p[-1] != ';') continue;
                    std::string v(p + 4, strcspn(p + 4, ";"));
                    uint64_t e;
                    // An END that is not a number or lies before POS is ignored, and the REF span
                    // stands.
                    if (toLocus(v.c_str(), e) && e >= pos) end = e;
                    break;
                }
            }
            if (end > 0xffffffffULL) return bad("end out of range");
            stage(f[0], Target{nullptr, (Locus)(pos - 1), (Locus)end, '+', ""}, lineNo);
            break;
        }
        default: {
            if (line[0] == '#') continue;
            // Each line holds region strings; blanks separate them like commas.
            std::string l(line, ln.size);
            for (char& ch : l)
                if (ch == ' ' || ch == '\t') ch = ',';
            for (std::string& tok : splitRegionList(l)) {
                // parse changes the token, so the message quotes this copy.
                const std::string original(tok);
                Interval iv;
                const char* why = nullptr;
                if (!iv.parse(&tok[0], &why)) return bad(("invalid region '" + original + "': " + why).c_str());
                stage(iv.contig, Target{nullptr, iv.start, iv.end, '+', ""}, lineNo);
            }
        }
        }
    }
    // A VCF without records stands for its contigs.
    if (kind == VCF && staged.groups.empty())
        for (auto& c : vcfContigs) stage(c.first.c_str(), Target{nullptr, 0, c.second, '+', ""}, 0);

    // Nothing can be refused from here on, so the list may change. Header contigs are entered
    // first, which puts new ones in header order even when they have no targets.
    for (auto& len : lengths) contig(len.first).length = len.second;
    for (StagedTargets::Group& g : staged.groups) {
        ContigTargets& c = contig(g.name);
        if (c.origin.empty()) c.origin = g.line ? std::string(path) + " line " + std::to_string(g.line) : std::string(path);
        // The staged pointers are null until now, because the entry that owns the name may not
        // have existed while parsing.
        for (Target& t : g.targets) t.contig = c.name.c_str();
        if (c.targets.empty())
            c.targets.swap(g.targets);
        else
            c.targets.insert(c.targets.end(), std::make_move_iterator(g.targets.begin()),
                             std::make_move_iterator(g.targets.end()));
    }
    // The first source sets the kind. getTargets and takeTargets depend on it and refuse a mixed
    // list.
    if (kind_ == NONE) kind_ = kind;
    else if (kind_ != kind) kind_ = REGIONS;  // a mixed list has no single kind
    return true;
}

bool IntervalList::add(const char* text) {
    if (!text) return true;
    std::vector<std::string> tokens = splitRegionList(text);
    // All tokens are parsed before the list is touched, so one bad region leaves it unchanged.
    std::vector<std::pair<Interval, std::string>> parsed;
    for (std::string& tok : tokens) {
        const std::string original(tok);
        Interval iv;
        const char* why = nullptr;
        if (!iv.parse(&tok[0], &why)) {
            reportBadInterval(original, why);
            return false;
        }
        // The name is copied because iv.contig points into the token.
        parsed.emplace_back(iv, iv.contig);
    }
    for (auto& p : parsed) {
        ContigTargets& c = contig(p.second);
        if (c.origin.empty()) c.origin = std::string("'") + text + "'";
        c.targets.push_back(Target{c.name.c_str(), p.first.start, p.first.end, '+', ""});
    }
    // Empty text counts as a region source for a list without a kind, but does not change a kind
    // already set.
    if (kind_ == NONE) kind_ = REGIONS;
    else if (kind_ != REGIONS && !parsed.empty()) kind_ = REGIONS;
    return true;
}

void IntervalList::pad(int n) {
    if (n == 0) return;
    for (auto& c : contigs_)
        for (Target& t : c->targets) {
            // An empty target stays empty; padding would otherwise give it width.
            if (t.start >= t.end) continue;
            // With n = 100, [50, 300) becomes [0, 400). A negative n shrinks instead, and a target
            // narrower than twice that amount ends with start past end, which merge drops.
            t.start = clampAdd(t.start, -(int64_t)n);
            t.end = clampAdd(t.end, n);
        }
}

void IntervalList::merge() {
    for (auto& c : contigs_) {
        std::vector<Target>& v = c->targets;
        auto before = [](const Target& a, const Target& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        };
        // Lists usually come sorted; a stable sort of those still moves every
        // target through its buffer, some milliseconds per 100,000 before any
        // shard can start.
        if (!std::is_sorted(v.begin(), v.end(), before)) std::stable_sort(v.begin(), v.end(), before);
        // k counts the targets kept and marks the next free slot. It does not pass i, so unread
        // targets are not overwritten.
        size_t k = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i].start >= v[i].end) continue;
            // Touching targets fold as well: [10,20) and [20,30) become [10,30). The first one's
            // strand is kept.
            if (k > 0 && v[i].start <= v[k - 1].end) {
                Target& prev = v[k - 1];
                prev.end = std::max(prev.end, v[i].end);
                // Names gather as "a|b", and empty ones add no separator.
                if (prev.name.empty()) prev.name = v[i].name;
                else if (!v[i].name.empty()) prev.name += "|" + v[i].name;
            } else {
                // Moving a target onto itself could empty its name, so a target already in place
                // is left alone.
                if (k != i) v[k] = std::move(v[i]);
                ++k;
            }
        }
        v.resize(k);
    }
}

void IntervalList::split(uint32_t size) {
    if (size == 0) return;
    for (auto& c : contigs_) {
        std::vector<Target> out;
        out.reserve(c->targets.size());
        for (Target& t : c->targets) {
            // An inverted target counts as length 0 and passes through whole, as unsigned
            // subtraction would make it huge.
            uint64_t len = t.end > t.start ? (uint64_t)(t.end - t.start) : 0;
            // A bare contig name has no known end to cut up to.
            if (len < 2ULL * size || t.end == Interval::kContigEnd) {
                out.push_back(std::move(t));
                continue;
            }
            // The length is shared among len / size pieces, so none is shorter than size: 250 by
            // 100 gives step 125 and two pieces, not 100, 100 and 50.
            uint64_t step = len / (len / size);
            Locus s = t.start;
            for (int piece = 0;; ++piece) {
                Target p{t.contig, s, t.end, t.strand, t.name};
                if (!t.name.empty()) p.name = t.name + "_" + std::to_string(piece);
                // The last piece runs to t.end and takes up the remainder: 299 by 100 has step 149
                // and gives 149 and 150.
                if ((uint64_t)(t.end - s) >= 2ULL * size) {
                    p.end = (Locus)(s + step);
                    s = p.end;
                    out.push_back(std::move(p));
                } else {
                    out.push_back(std::move(p));
                    break;
                }
            }
        }
        c->targets.swap(out);
    }
}

void IntervalList::splitOverlaps() {
    for (auto& c : contigs_) {
        std::vector<Target>& v = c->targets;
        // Compares neighbours, so the targets should be in order of start, as merge leaves them;
        // padding after a merge is what can make them overlap again.
        for (size_t i = 1; i < v.size(); ++i) {
            if (v[i].start < v[i - 1].end) {
                // The cut is the middle of the overlap, rounded up: [0,100) and [90,200) meet at
                // (100 + 90 + 1) / 2 = 95. The sum is 64-bit because two positions can exceed 32
                // bits.
                Locus m = (Locus)(((uint64_t)v[i - 1].end + v[i].start + 1) / 2);
                v[i - 1].end = m;
                v[i].start = m;
            }
        }
    }
}

int IntervalList::checkContigs(const std::vector<Contig>& table) const {
    std::unordered_map<std::string, const Contig*> byName;
    // Of entries with the same name, the first one counts.
    for (const Contig& t : table) byName.emplace(t.name, &t);
    // 1 means that all contigs with targets are in the table, 0 that one is missing, and -1 that a
    // length disagrees. A missing contig does not end the loop, so a later mismatch still yields
    // -1.
    int result = 1;
    for (const auto& c : contigs_) {
        auto it = byName.find(c->name);
        const Contig* found = it == byName.end() ? nullptr : it->second;
        // Contigs known from a header alone are compared too; a length of 0 means none was given.
        if (found && c->length != 0 && c->length != found->length) {
            say(format_error("Contig %s from the interval list has an unexpected size %u != %u\n", c->name.c_str(),
                             c->length, found->length));
            return -1;
        }
        if (!found && !c->targets.empty()) result = 0;
    }
    return result;
}

std::string IntervalList::unknownContig(const std::vector<Contig>& table) const {
    std::unordered_map<std::string, bool> known;
    for (const Contig& t : table) known.emplace(t.name, true);
    // Contigs without targets are passed over, so a header may list more than the table holds.
    for (const auto& c : contigs_)
        if (!c->targets.empty() && !known.count(c->name)) return "unknown contig " + c->name + " in " + c->origin;
    return "";
}

void IntervalList::getIntervals(std::map<std::string, std::vector<Interval>>& out) const {
    for (const auto& c : contigs_) {
        if (c->targets.empty()) continue;
        // An entry already in the map is extended. Intervals point at the map's key and stay
        // usable without this list, as long as that key exists.
        auto it = out.emplace(c->name, std::vector<Interval>()).first;
        for (const Target& t : c->targets) it->second.push_back(Interval(it->first.c_str(), t.start, t.end));
    }
}

bool IntervalList::getTargets(std::map<std::string, std::vector<Target>>& out) const {
    // Region and VCF lists, as well as mixed ones, are refused with out left unchanged.
    if (kind_ != BED && kind_ != PICARD) return false;
    for (const auto& c : contigs_) {
        if (c->targets.empty()) continue;
        auto it = out.emplace(c->name, std::vector<Target>()).first;
        for (const Target& t : c->targets) {
            it->second.push_back(t);
            // The copied pointer still refers to this list's name, so it is moved to the key of
            // the output map.
            it->second.back().contig = it->first.c_str();
        }
    }
    return true;
}

bool IntervalList::takeTargets(std::map<std::string, std::vector<Target>>& out) {
    if (kind_ != BED && kind_ != PICARD) return false;
    for (const auto& c : contigs_) {
        if (c->targets.empty()) continue;
        auto it = out.emplace(c->name, std::vector<Target>()).first;
        std::vector<Target>& to = it->second;
        // An empty vector is swapped in without moving single targets. Either way the contig is
        // left without targets, while its name, length and origin remain.
        if (to.empty()) {
            to.swap(c->targets);
        } else {
            to.insert(to.end(), std::make_move_iterator(c->targets.begin()), std::make_move_iterator(c->targets.end()));
            c->targets.clear();
        }
        // Covers targets that were in the map before as well, for which it sets the same key
        // again.
        for (Target& t : to) t.contig = it->first.c_str();
    }
    return true;
}
