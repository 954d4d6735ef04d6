/*
 * Merges the headers of several BAM inputs into one numbering of contigs and one set of read
 * groups, then maps records onto it. The constructor does all the building: input by input it adds
 * the contigs, walks the header text and applies the read group modifiers, and at the end it
 * hashes the groups into rgSlots_. The const methods afterwards only read these tables. Names
 * handed out as pointers or used as map keys rest on copies made by keep. translateTids changes
 * the record in place, so it must run only once per record.
 */
#include "readdata/ReadFileHeader.h"

#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadGroupModifier.h"

ERROR_FORMATS("Read %s from %s has no readgroup",
              "Read %s from %s has a readgroup %s not present in the BAM header",
              "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s",
              "Corrupt bam: read %s has out of bound tid %d in bam file %s",
              "Readgroup %s from BAM file %s has no SM tag\n",
              "Readgroup line without ID in BAM file %s: %s\n",
              "Contig %s has length %u in %s but %u in %s\n",
              "Read input %s has no header\n",
              "Contig %s of the read inputs is not in the reference\n",
              "Contig %s has length %u in the read inputs but %u in the reference\n",
              "Contig %s of the read inputs is out of the reference's order\n");

namespace {

Logger logger("ReadFileHeader");

// The value of TAG in a TAB-separated header line, empty when absent.
std::string field(const std::string& line, const char* tag) {
    // A tag counts only right after a tab and before a colon, so the same letters inside a value
    // do not match. For "@RG", tab, "ID:a", tab, "SM:b", the tag SM gives b.
    size_t p = 0;
    while ((p = line.find('\t', p)) != std::string::npos) {
        ++p;
        if (line.compare(p, 2, tag) == 0 && p + 2 < line.size() && line[p + 2] == ':') {
            size_t e = line.find('\t', p);
            return line.substr(p + 3, (e == std::string::npos ? line.size() : e) - p - 3);
        }
    }
    return std::string();
}

void splitLines(const char* text, size_t n, std::vector<std::string>& out) {
    size_t s = 0;
    while (s < n) {
        // The search is bounded by n, so the text need not end in a zero byte. A last line without
        // a newline ends at n, and s then becomes n + 1, which stops the loop.
        const char* nl = (const char*)memchr(text + s, '\n', n - s);
        size_t e = nl ? (size_t)(nl - text) : n;
        size_t len = e - s;
        while (len > 0 && (text[s + len - 1] == '\r' || text[s + len - 1] == 0)) --len;
        if (len > 0) out.emplace_back(text + s, len);
        s = e + 1;
    }
}

// FNV-1a: read group ids are short, and a record's id is hashed where it
// lies, without measuring it first.
inline size_t groupHash(const char* s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

}  // namespace

const char* ReadFileHeader::keep(const std::string& s) {
    // A deque does not move its elements when it grows at the end, so pointers returned earlier
    // stay valid. In a vector, short strings would move along with their characters.
    storage_.push_back(s);
    return storage_.back().c_str();
}

void ReadFileHeader::addContig(const char* name, uint32_t length, int source, int inputTid) {
    auto it = contigIndex_.find(std::string_view(name));
    int tid;
    if (it == contigIndex_.end()) {
        // A new contig takes the next merged index, and contigs_, sqExtra_ and each toInput_ row
        // grow by one entry together, so that one tid indexes them all. The map key views the kept
        // copy, not the caller's name, which may not live as long.
        tid = (int)contigs_.size();
        const char* kept = keep(name);
        contigs_.push_back(Contig{kept, 0, length});
        sqExtra_.emplace_back();
        contigIndex_.emplace(std::string_view(kept), tid);
        for (auto& v : toInput_) v.push_back(-1);
    } else {
        tid = it->second;
        if (contigs_[tid].length != length) {
            // Finds the earliest input that has this contig, only to name it in the message; the
            // scan stops at the current input at the latest.
            int first = 0;
            while (first < source && toInput_[first][tid] < 0) ++first;
            throw RuntimeError(format_error("Contig %s has length %u in %s but %u in %s\n", name,
                                            contigs_[tid].length, paths_[first].c_str(), length,
                                            paths_[source].c_str()));
        }
    }
    // The two tables are inverse to each other: if input 1 lists as 0 a contig whose merged index
    // is 4, toMerged_[1][0] is 4 and toInput_[1][4] is 0.
    toMerged_[source][inputTid] = tid;
    toInput_[source][tid] = inputTid;
}

ReadFileHeader::ReadFileHeader(const std::vector<BAMHandle*>& inputs,
                               const std::vector<ReadGroupModifier*>* modifiers, int readGroupsRequired)
    : readGroupsRequired_(readGroupsRequired != 0) {
    size_t n = inputs.size();
    paths_.resize(n);
    toMerged_.resize(n);
    toInput_.resize(n);
    pgLines_.resize(n);
    std::vector<std::string> samples;
    std::vector<std::string> lines;
    // The first group naming a sample adds it to the list.
    auto setSample = [&](ReadGroup& g, const std::string& sm) {
        // Samples are matched by text. Groups of one sample share the index and the sampleName
        // pointer of the first group, while sm points to each group's own copy.
        g.sm = keep(sm);
        size_t s = 0;
        while (s < samples.size() && samples[s] != sm) ++s;
        if (s == samples.size()) {
            samples.push_back(sm);
            samples_.push_back(g.sm);
        }
        g.sampleIndex = (int)s;
        g.sampleName = samples_[s];
    };
    auto setFields = [&](ReadGroup& g, const std::string& line) {
        std::string v;
        if (!(v = field(line, "PL")).empty()) g.pl = keep(v);
        if (!(v = field(line, "PU")).empty()) g.pu = keep(v);
        if (!(v = field(line, "LB")).empty()) g.lb = keep(v);
        if (!(v = field(line, "CN")).empty()) g.cn = keep(v);
    };
    auto addGroup = [&](ReadGroup& g, const std::string& line) {
        // This points at the member vector itself, so the group also sees contigs that later
        // inputs add. readGroups_ and rgLines_ grow together, which keeps a group's line at the
        // group's index.
        g.contigs = &contigs_;
        readGroups_.push_back(&g);
        rgLines_.push_back(line);
        rgById_.emplace(std::string_view(g.id), &g);
    };
    for (size_t i = 0; i < n; ++i) {
        BAMHandle* h = inputs[i];
        paths_[i] = h->path();
        const bam_header_t* hdr = h->header();
        if (!hdr) throw RuntimeError(format_error("Read input %s has no header\n", paths_[i].c_str()));
        toMerged_[i].assign(hdr->n_targets > 0 ? hdr->n_targets : 0, -1);
        toInput_[i].assign(contigs_.size(), -1);
        // The contigs come from the binary target list and must be in before the text is read,
        // because the @SQ lines below are looked up among them.
        for (int t = 0; t < hdr->n_targets; ++t) addContig(hdr->target_name[t], hdr->target_len[t], (int)i, t);

        lines.clear();
        if (hdr->text) splitLines(hdr->text, hdr->l_text, lines);
        for (std::string& line : lines) {
            if (line.compare(0, 4, "@SQ\t") == 0) {
                // Fields beyond SN and LN (M5, UR, AS, ...) travel to the
                // output header; the first input that has them wins.
                auto c = contigIndex_.find(std::string_view(field(line, "SN")));
                // A contig named only in the text has no index, so its extra fields are dropped.
                if (c == contigIndex_.end()) continue;
                std::string& extra = sqExtra_[c->second];
                if (!extra.empty()) continue;
                // Position 3 is the tab after "@SQ". Each field is cut with its leading tab, so
                // the kept ones can be appended to an output line as they are.
                size_t pos = 3;
                while (pos < line.size()) {
                    size_t next = line.find('\t', pos + 1);
                    if (next == std::string::npos) next = line.size();
                    std::string f = line.substr(pos, next - pos);  // "\tKEY:value"
                    if (f.compare(0, 4, "\tSN:") != 0 && f.compare(0, 4, "\tLN:") != 0) extra += f;
                    pos = next;
                }
            } else if (line.compare(0, 4, "@PG\t") == 0) {
                pgLines_[i].push_back(line);
            } else if (line.compare(0, 4, "@CO\t") == 0) {
                coLines_.push_back(line);
            } else if (line.compare(0, 4, "@RG\t") == 0) {
                std::string id = field(line, "ID");
                if (id.empty()) {
                    logger.warn("Readgroup line without ID in BAM file %s: %s\n", paths_[i].c_str(),
                                line.c_str());
                    continue;
                }
                if (modifiers)
                    for (const ReadGroupModifier* m : *modifiers)
                        if (m && m->input() == (int)i && m->oldId() == id) {
                            // Line and id are replaced together, so the duplicate check, the
                            // parsed fields and the stored @RG line all follow the modifier.
                            line = m->headerLine();
                            id = m->newId();
                        }
                if (rgById_.count(std::string_view(id))) continue;  // the first input's line wins
                groups_.emplace_back(keep(id), (int)readGroups_.size());
                ReadGroup& g = groups_.back();
                setFields(g, line);
                std::string sm = field(line, "SM");
                // A group without SM is still added and only warned about; its records can be
                // looked up, but it adds no sample.
                if (!sm.empty())
                    setSample(g, sm);
                else
                    logger.warn("Readgroup %s from BAM file %s has no SM tag\n", g.id, paths_[i].c_str());
                addGroup(g, line);
            }
        }
        // A replacement for a group the input lacks still names its records.
        if (modifiers)
            for (const ReadGroupModifier* m : *modifiers)
                if (m && m->input() == (int)i && !rgById_.count(std::string_view(m->newId()))) {
                    // This runs after the input's own lines, so a replacement already applied
                    // there is found in rgById_ and not added twice.
                    groups_.emplace_back(keep(m->newId()), (int)readGroups_.size());
                    ReadGroup& g = groups_.back();
                    std::string sm = field(m->headerLine(), "SM");
                    if (!sm.empty()) setSample(g, sm);
                    setFields(g, m->headerLine());
                    addGroup(g, m->headerLine());
                }
    }
    // Inputs read before a later input added contigs miss those entries.
    for (auto& v : toInput_) v.resize(contigs_.size(), -1);
    // The size is a power of two, so that a mask can stand in for the modulo, and at least twice
    // the number of groups: 5 groups give 16 slots, none gives 8. The table thus keeps empty
    // slots, without which the search for an unknown id would not end.
    size_t slots = 8;
    while (slots < 2 * rgById_.size()) slots *= 2;
    rgSlots_.assign(slots, nullptr);
    for (const auto& e : rgById_) {
        // A taken slot sends the group on to the next free one, wrapping at the end; getReadGroup
        // must probe with the same hash and the same steps.
        size_t i = groupHash(e.second->id) & (slots - 1);
        while (rgSlots_[i]) i = (i + 1) & (slots - 1);
        rgSlots_[i] = e.second;
    }
}

ReadFileHeader::~ReadFileHeader() {}

int ReadFileHeader::getContigIndex(const char* name) const {
    if (!name) return -1;
    auto it = contigIndex_.find(std::string_view(name));
    return it == contigIndex_.end() ? -1 : it->second;
}

int ReadFileHeader::inputTid(int source, int tid) const {
    if (source < 0 || (size_t)source >= toInput_.size() || tid < 0 || (size_t)tid >= toInput_[source].size())
        return -1;
    return toInput_[source][tid];
}

const ReadGroup* ReadFileHeader::getReadGroup(const bam1_t* record, int source) const {
    return getReadGroup(record, source, bam1_aux_get(record, "RG"));
}

const ReadGroup* ReadFileHeader::getReadGroup(const bam1_t* record, int source, const uint8_t* rg) const {
    const char* path = source >= 0 && (size_t)source < paths_.size() ? paths_[source].c_str() : "";
    // An RG field of a type other than Z is treated like a missing one.
    if (!rg || *rg != 'Z') {
        if (!readGroupsRequired_) return nullptr;
        throw RuntimeError(format_error("Read %s from %s has no readgroup", bam1_qname(record), path));
    }
    const char* id = (const char*)rg + 1;
    const size_t mask = rgSlots_.size() - 1;
    // Groups are merged by ID across inputs, so source plays no part in the search. An empty slot
    // proves the id unknown, and that throws even when read groups are not required.
    for (size_t i = groupHash(id) & mask; rgSlots_[i]; i = (i + 1) & mask)
        if (strcmp(rgSlots_[i]->id, id) == 0) return rgSlots_[i];
    throw RuntimeError(format_error("Read %s from %s has a readgroup %s not present in the BAM header",
                                    bam1_qname(record), path, id));
}

void ReadFileHeader::translateTids(bam1_t* record, int source) const {
    if (source < 0 || (size_t)source >= toMerged_.size()) return;
    const std::vector<int>& map = toMerged_[source];
    bam1_core_t& c = record->core;
    // Negative indexes mark an absent contig and stay as they are; only an index beyond the
    // input's own contig list is an error.
    if (c.tid >= 0) {
        if ((size_t)c.tid >= map.size())
            throw RuntimeError(format_error("Corrupt bam: read %s has out of bound tid %d in bam file %s",
                                            bam1_qname(record), c.tid, paths_[source].c_str()));
        c.tid = map[c.tid];
    }
    // The mate index is translated even for a record without a position, so
    // that an unplaced read never keeps the input's numbering.
    if (c.mtid >= 0) {
        // By now c.tid holds the merged index, so the message can take the name from contigs_;
        // translating the mate first would break that. The position is printed 1-based.
        if ((size_t)c.mtid >= map.size())
            throw RuntimeError(format_error(
                "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s", bam1_qname(record),
                c.tid >= 0 ? contigs_[c.tid].name : "*", c.pos + 1, c.mtid, paths_[source].c_str()));
        c.mtid = map[c.mtid];
    }
}

int ReadFileHeader::checkContigs(const std::vector<Contig>& reference, int flags) const {
    std::unordered_map<std::string_view, int> refIndex;
    for (size_t i = 0; i < reference.size(); ++i) refIndex.emplace(std::string_view(reference[i].name), (int)i);
    int result = 0;
    int lastRef = -1;
    for (const Contig& c : contigs_) {
        auto it = refIndex.find(std::string_view(c.name));
        if (it == refIndex.end()) {
            fputs(format_error("Contig %s of the read inputs is not in the reference\n", c.name), stderr);
            result = -1;
            // A contig missing from the reference has no place there, so the length and order
            // tests are skipped for it. The loop goes on in order to report each problem in one
            // run.
            continue;
        }
        if (reference[it->second].length != c.length) {
            fputs(format_error("Contig %s has length %u in the read inputs but %u in the reference\n", c.name,
                               c.length, reference[it->second].length),
                  stderr);
            result = -1;
        }
        // lastRef is the highest reference index met so far. Input contigs at reference places 0,
        // 2, 1 fail at the third, as 1 < 2. Gaps are allowed: 0, 2, 5 passes, and reference
        // contigs that the inputs lack are not reported.
        if (it->second < lastRef) {
            fputs(format_error("Contig %s of the read inputs is out of the reference's order\n", c.name), stderr);
            result = -1;
        }
        lastRef = std::max(lastRef, it->second);
    }
    return result;
}
