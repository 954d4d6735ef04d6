/*
 * Keeps a VCF header in memory as plain lines, structured items and sample names, and converts
 * between that and text. The two readers differ only in where lines come from: both clear the
 * object, hand one line at a time to parseLine until it reports the #CHROM line, and leave a
 * message in error_ on failure. Structured lines with an ID go through addItem, other "##" lines
 * are stored whole, and format puts everything back together. Values pass through unchanged both
 * ways, so a caller adding a Description supplies its quotes as well.
 */
#include "readdata/VCFHeader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/ErrorFormat.h"
#include "base/Logger.h"
#include "readdata/IOHandle.h"

// The format_error calls below use these same texts, character for character, so change both
// places together.
ERROR_FORMATS("Malformed VCF header line %d in file %s: %s\n",
              "Truncated VCF header in file %s\n",
              "Failed to read VCF header from file %s: %s\n");

namespace {

Logger logger("VCF");

// Compared by position and exact case with the first eight columns of the #CHROM line; format
// spells out the same names itself.
const char* const kFixedColumns[] = {"#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"};

struct StandardFormat { const char* id; const char* number; const char* type; const char* description; };
// The descriptions hold their own quotes because format writes attribute values exactly as stored.
const StandardFormat kStandardFormats[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {"GQ", "1", "Integer", "\"Genotype Quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer",
     "\"Normalized, Phred-scaled likelihoods for genotypes as defined in the VCF format\""},
};

// Splits "k1=v1,k2=\"a,b\",k3=[x, y],..." (the text inside <>) into pairs;
// quoted values may hold commas, '>' and backslash escapes, bracketed lists
// commas. Null on success, else the reason.
const char* splitAttributes(const char* s, const char* end,
                            std::vector<std::pair<std::string, std::string>>& out)
{
    out.clear();
    // Each round consumes one pair and the comma behind it. Empty text therefore gives no pairs,
    // and a single trailing comma is accepted because the loop simply ends there.
    while (s < end) {
        const char* k = s;
        while (s < end && *s != '=' && *s != ',') ++s;
        // A comma also stops the name scan, so a bare flag as in "a=1,b,c=2" is reported here
        // instead of being glued to the next name.
        if (s == end || *s != '=') return "attribute without '='";
        if (s == k) return "empty attribute name";
        std::string key(k, s - k);
        const char* v = ++s;
        bool quoted = false;
        int depth = 0;  // of unquoted '[' lists
        // Only a comma outside quotes and outside brackets ends the value. In k2="a,b",k3=[x, y]
        // the value of k2 is "a,b" with its quotes, and that of k3 is [x, y] with its brackets.
        for (; s < end; ++s) {
            if (quoted) {
                // A backslash skips the character after it, so \" does not close the quote; both
                // characters stay in the value.
                if (*s == '"') quoted = false;
                else if (*s == '\\' && s + 1 < end) ++s;
            } else if (*s == '"') {
                quoted = true;
            } else if (*s == '[') {
                ++depth;
            } else if (*s == ']' && depth > 0) {
                --depth;
            } else if (*s == ',' && depth == 0) {
                break;
            }
        }
        if (quoted) return "unterminated quote";
        if (depth) return "unterminated '['";
        out.emplace_back(std::move(key), std::string(v, s - v));
        if (s < end) ++s;  // the comma
    }
    return nullptr;
}

std::vector<VCFHeader::Item>::iterator findById(std::vector<VCFHeader::Item>& v, const char* id)
{
    return std::find_if(v.begin(), v.end(), [id](const VCFHeader::Item& it) { return it.id == id; });
}

// Shared by getInfoDef and getFormatDef. When the item is missing the outputs are left untouched;
// when only an attribute is missing its output becomes empty, because a std::string must not be
// assigned a null pointer.
bool getDef(const VCFHeader& h, const char* kind, const char* id, std::string* number,
            std::string* type, std::string* description)
{
    const VCFHeader::Item* it = h.findItem(kind, id);
    if (!it) return false;
    const char* v;
    if (number) *number = (v = it->get("Number")) ? v : "";
    if (type) *type = (v = it->get("Type")) ? v : "";
    if (description) *description = (v = it->get("Description")) ? v : "";
    return true;
}

} // namespace

// The first attribute of that name wins. The pointer refers to the stored string, so it lasts only
// while the item's attributes are unchanged. "ID" is normally not found here, since parseLine
// moves it into id.
const char* VCFHeader::Item::get(const char* key) const
{
    for (const auto& a : attrs)
        if (a.first == key) return a.second.c_str();
    return nullptr;
}

void VCFHeader::clear()
{
    lines.clear();
    samples.clear();
    items.clear();
    error_.clear();
    path_.clear();
    // Reading another header into the same object allows the repeated-key warning once more.
    repeatedKeyWarned_.done = false;
}

// Parses one line without its line end. Sets done at the #CHROM line.
bool VCFHeader::parseLine(char* line, size_t len, int lineNo, const char* path, bool& done)
{
    const char* name = path ? path : "-";
    auto fail = [&](const char* why) {
        error_ = format_error("Malformed VCF header line %d in file %s: %s\n", lineNo, name, why);
        return false;
    };
    if (len >= 2 && line[0] == '#' && line[1] == '#') {
        const char* s = line + 2;
        const char* end = line + len;
        const char* eq = (const char*)std::memchr(s, '=', end - s);
        if (!eq || eq == s) return fail("no key=value");
        // The stored header has no version of its own: the input's line is accepted and dropped,
        // and format writes its own in front, so a rewritten header never has two.
        if (eq - s == 10 && std::memcmp(s, "fileformat", 10) == 0)
            return true;  // written anew
        if (eq + 1 < end && eq[1] == '<') {
            // With "##k=<" the last character is '<' itself, so this test also guarantees that the
            // range passed to splitAttributes, between the brackets, is not negative.
            if (end[-1] != '>') return fail("structured line without closing '>'");
            std::vector<std::pair<std::string, std::string>> attrs;
            if (const char* why = splitAttributes(eq + 2, end - 1, attrs)) return fail(why);
            auto idIt = std::find_if(attrs.begin(), attrs.end(),
                                     [](const std::pair<std::string, std::string>& a) { return a.first == "ID"; });
            // ID may stand anywhere in the list; it is taken out and the other attributes keep
            // their order, so it is written first again. Because addItem replaces, a repeated kind
            // and ID keeps its first position but takes the later attributes. Without an ID the
            // line falls through and is kept as a plain line.
            if (idIt != attrs.end()) {
                std::string kind(s, eq - s);
                std::string id = std::move(idIt->second);
                attrs.erase(idIt);
                addItem(kind.c_str(), id.c_str(), attrs);
                return true;
            }
        }
        lines.emplace_back(s, end - s);
        return true;
    }
    // Only a prefix test; a longer first name such as "#CHROMOSOME" gets in but is rejected by the
    // full comparison below.
    if (len >= 6 && std::memcmp(line, "#CHROM", 6) == 0) {
        std::vector<char*> cols;
        char* p = line;
        char* end = line + len;
        while (true) {
            cols.push_back(p);
            char* t = (char*)std::memchr(p, '\t', end - p);
            if (!t) break;
            *t = 0;
            p = t + 1;
        }
        *end = 0;
        if (cols.size() < 8) return fail("too few columns in the #CHROM line");
        for (int i = 0; i < 8; ++i)
            if (std::strcmp(cols[i], kFixedColumns[i]) != 0) return fail("unexpected column in the #CHROM line");
        // Eight columns, or nine with FORMAT last, are both valid and give no samples; sample
        // names start at index 9.
        if (cols.size() > 8 && std::strcmp(cols[8], "FORMAT") != 0)
            return fail("the 9th column of the #CHROM line is not FORMAT");
        for (size_t i = 9; i < cols.size(); ++i) samples.emplace_back(cols[i]);
        done = true;
        return true;
    }
    return fail(len == 0 ? "empty line" : "not a header line");
}

bool VCFHeader::read(IOHandle* in, const char* path)
{
    clear();
    if (path) path_ = path;
    const char* name = path ? path : "-";
    char* buf = nullptr;
    size_t cap = 0;
    bool done = false, ok = true;
    // Stops right after the #CHROM line, so the next line taken from the handle is the first
    // record.
    for (int lineNo = 1; !done; ++lineNo) {
        ssize_t n = IOHandle::getline(in, &buf, &cap, '\n');
        if (n < 0) {
            error_ = format_error("Failed to read VCF header from file %s: %s\n", name, in->strerror());
            ok = false;
            break;
        }
        if (n == 0) {
            error_ = format_error("Truncated VCF header in file %s\n", name);
            ok = false;
            break;
        }
        size_t len = n;
        // Line ends are stripped here, first '\n' and then one '\r', so files with CRLF ends parse
        // alike. A blank line becomes length 0, which parseLine rejects.
        if (buf[len - 1] == '\n') --len;
        if (len && buf[len - 1] == '\r') --len;
        if (!parseLine(buf, len, lineNo, path, done)) { ok = false; break; }
    }
    // getline allocates and grows the buffer; every way out of the loop passes here, which is why
    // errors break instead of returning.
    std::free(buf);
    return ok;
}

bool VCFHeader::parse(const char* text, size_t length, const char* path)
{
    clear();
    if (path) path_ = path;
    std::string line;
    size_t pos = 0;
    bool done = false;
    for (int lineNo = 1; !done; ++lineNo) {
        // After a last line without '\n', pos is length + 1, hence >= and not ==. Reaching this
        // point means the text ended before a #CHROM line.
        if (pos >= length) {
            error_ = format_error("Truncated VCF header in file %s\n", path ? path : "-");
            return false;
        }
        const char* nl = (const char*)std::memchr(text + pos, '\n', length - pos);
        size_t e = nl ? nl - text : length;
        // parseLine writes into its input, so each line is copied out of the const text first; the
        // copy's own terminator is the byte it may overwrite at the end. Text after the #CHROM
        // line is ignored.
        line.assign(text + pos, e - pos);
        pos = e + 1;
        size_t len = line.size();
        if (len && line[len - 1] == '\r') --len;
        if (!parseLine(&line[0], len, lineNo, path, done)) return false;
    }
    return true;
}

void VCFHeader::format(std::string& out) const
{
    out += "##fileformat=VCFv4.2\n";
    // Sorting pointers leaves the stored order alone, so format can be const and positions handed
    // out by findItem stay valid.
    std::vector<const Item*> sorted;
    for (const auto& kv : items) {
        sorted.clear();
        for (const Item& it : kv.second) sorted.push_back(&it);
        if (kv.first == "INFO" || kv.first == "FORMAT")
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Item* a, const Item* b) { return a->id < b->id; });
        for (const Item* it : sorted) {
            out += "##";
            out += kv.first;
            out += "=<ID=";
            out += it->id;
            for (const auto& a : it->attrs) {
                out += ',';
                out += a.first;
                out += '=';
                out += a.second;
            }
            out += ">\n";
        }
    }
    for (const std::string& l : lines) {
        out += "##";
        out += l;
        out += '\n';
    }
    out += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    // FORMAT depends on the samples alone: a header read with FORMAT but without samples is
    // written with eight columns.
    if (!samples.empty()) {
        out += "\tFORMAT";
        for (const std::string& s : samples) {
            out += '\t';
            out += s;
        }
    }
    out += '\n';
}

void VCFHeader::write(IOHandle* out) const
{
    std::string text;
    format(text);
    out->write(text.data(), text.size());
}

// Keeps IDs unique within a kind, which findById and removeItem rely on as they deal with the
// first match only. An existing item keeps its place in the order.
void VCFHeader::addItem(const char* kind, const char* id,
                        const std::vector<std::pair<std::string, std::string>>& attrs)
{
    std::vector<Item>& v = items[kind];
    auto it = findById(v, id);
    if (it != v.end()) {
        it->attrs = attrs;
        return;
    }
    v.push_back(Item{id, attrs});
}

void VCFHeader::addItem(const char* kind, const char* id, ...)
{
    std::vector<std::pair<std::string, std::string>> attrs;
    va_list ap;
    va_start(ap, id);
    // Only a null in the place of a key ends the list; a null value is stored as empty text, so
    // addInfo and addFormat still add their later attributes when number is null.
    while (const char* k = va_arg(ap, const char*)) {
        const char* v = va_arg(ap, const char*);
        attrs.emplace_back(k, v ? v : "");
    }
    va_end(ap);
    // A vector argument matches the other overload better than the ellipsis, so this does not call
    // itself.
    addItem(kind, id, attrs);
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description)
{
    addItem("INFO", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description)
{
    addItem("FORMAT", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addStandardFormat(const char* id)
{
    for (const StandardFormat& f : kStandardFormats)
        if (std::strcmp(f.id, id) == 0) addFormat(f.id, f.number, f.type, f.description);
}

void VCFHeader::addLine(const char* key, const char* value)
{
    std::string l(key);
    l += '=';
    l += value;
    lines.push_back(std::move(l));
}

void VCFHeader::addSample(const char* name)
{
    samples.emplace_back(name);
}

void VCFHeader::removeItem(const char* kind, const char* id)
{
    auto k = items.find(kind);
    if (k == items.end()) return;
    auto it = findById(k->second, id);
    if (it != k->second.end()) k->second.erase(it);
    // Dropping the emptied kind keeps items free of empty vectors, which the lookups and format
    // would otherwise step through for nothing.
    if (k->second.empty()) items.erase(k);
}

void VCFHeader::removeLines(const char* key)
{
    size_t n = std::strlen(key);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [key, n](const std::string& l) {
                                   // The '=' test makes the key match whole: "source" matches
                                   // "source=x" but not "sourceDate=x". The size test comes first
                                   // so that l[n] lies inside the string.
                                   return l.size() > n && l[n] == '=' && l.compare(0, n, key) == 0;
                               }),
                lines.end());
}

// Start with pos at 0 and pass the same variable again to go on. For the key "source" and the line
// "source=abc", n is 6 and the result points at offset 7, "abc". It points into lines, so changing
// them invalidates it.
const char* VCFHeader::getValue(const char* key, size_t& pos) const
{
    size_t n = key ? std::strlen(key) : 0;
    while (pos < lines.size()) {
        const std::string& l = lines[pos++];
        if (!key) return l.c_str();
        if (l.size() > n && l[n] == '=' && l.compare(0, n, key) == 0) return l.c_str() + n + 1;
    }
    return nullptr;
}

// pos counts within the items of one kind, so begin again at 0 for another kind. The returned
// pointer is invalidated when items of that kind are added or removed.
const VCFHeader::Item* VCFHeader::findItem(const char* kind, const char* id, size_t& pos) const
{
    auto k = items.find(kind);
    if (k == items.end()) return nullptr;
    const std::vector<Item>& v = k->second;
    while (pos < v.size()) {
        const Item& it = v[pos++];
        if (!id || it.id == id) return &it;
    }
    return nullptr;
}

const VCFHeader::Item* VCFHeader::findItem(const char* kind, const char* id) const
{
    size_t pos = 0;
    return findItem(kind, id, pos);
}

bool VCFHeader::getInfoDef(const char* id, std::string* number, std::string* type, std::string* description) const
{
    return getDef(*this, "INFO", id, number, type, description);
}

bool VCFHeader::getFormatDef(const char* id, std::string* number, std::string* type, std::string* description) const
{
    return getDef(*this, "FORMAT", id, number, type, description);
}

void VCFHeader::setContigs(const std::vector<Contig>& contigs, const char* assembly)
{
    std::vector<Item>& v = items["contig"];
    v.clear();
    char len[16];
    for (const Contig& c : contigs) {
        std::snprintf(len, sizeof len, "%u", c.length);
        Item it{c.name, {{"length", len}}};
        if (assembly) it.attrs.emplace_back("assembly", assembly);
        v.push_back(std::move(it));
    }
    // An empty list means no contig items at all, so the entry created by items[] above is removed
    // again.
    if (v.empty()) items.erase("contig");
}

void VCFHeader::getContigs(std::map<std::string, std::vector<Contig>>& out) const
{
    out.clear();
    auto k = items.find("contig");
    if (k == items.end()) return;
    for (const Item& it : k->second) {
        const char* len = it.get("length");
        const char* asmb = it.get("assembly");
        // A missing length, or one that does not start with a number, becomes 0 instead of
        // failing.
        Contig c{it.id.c_str(), 0, len ? (uint32_t)std::strtoul(len, nullptr, 10) : 0u};
        out[asmb ? asmb : ""].push_back(c);
    }
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const
{
    std::map<std::string, std::vector<Contig>> out;
    getContigs(out);
    return out;
}

bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleIndex)
{
    bool ok = true;
    sampleIndex.clear();
    for (const std::string& s : other.samples) {
        // Taken before the push, so it is the index of the new column: with 2 samples here and 3
        // in other, sampleIndex becomes 2, 3, 4. Equal names are not merged; uniquifySamples can
        // separate them afterwards.
        sampleIndex.push_back((int)samples.size());
        samples.push_back(s);
    }
    std::set<std::string> have(lines.begin(), lines.end());
    // insert also records the line just added, so repeats inside other are added once.
    for (const std::string& l : other.lines)
        if (have.insert(l).second) lines.push_back(l);
    for (const auto& kv : other.items) {
        std::vector<Item>& mine = items[kv.first];
        for (const Item& it : kv.second) {
            auto m = findById(mine, it.id.c_str());
            // On a shared ID this header's definition stays. Only contigs report a difference, and
            // the comparison covers the text and order of all attributes, so the same length with
            // an extra assembly counts as different.
            if (m == mine.end())
                mine.push_back(it);
            else if (kv.first == "contig" && m->attrs != it.attrs)
                ok = false;
        }
    }
    return ok;
}

bool VCFHeader::uniquifySamples()
{
    bool changed = false;
    std::map<std::string, int> seen;
    // Starts with all the names, including later ones, so a new name cannot collide with a sample
    // not yet visited. For A, A, A:2 the second A tries A:2, finds it taken and becomes A:3; the
    // last one stays A:2.
    std::set<std::string> taken(samples.begin(), samples.end());
    for (std::string& s : samples) {
        // A reference, so numbers skipped in the loop below stay used up and the next repeat of
        // this name goes on from there.
        int& n = seen[s];
        if (++n == 1) continue;
        std::string name;
        do {
            name = s + ":" + std::to_string(n);
        } while (taken.count(name) && ++n);
        taken.insert(name);
        s = std::move(name);
        changed = true;
    }
    return changed;
}

void VCFHeader::warnRepeatedFormatKey(const char* key, size_t keyLength, const std::string& chrom, int64_t pos) const
{
    // exchange sets the flag and returns its old value in one step, so of several threads arriving
    // together just one goes on to log.
    if (repeatedKeyWarned_.done.exchange(true)) return;
    // The key is printed by length and need not be null-terminated.
    logger.warn("FORMAT key %.*s is repeated at %s:%lld in VCF file %s; the first value is kept (further "
                "repeats in this file are not reported)",
                (int)keyLength, key, chrom.c_str(), (long long)pos, path_.empty() ? "-" : path_.c_str());
}
