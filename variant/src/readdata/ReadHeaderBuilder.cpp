/*
 * Assembles the header of an output read file as text and converts it into a BAM header structure.
 * The inputs' program chains are merged lazily, on the first call that adds a program or asks for
 * the text, and the result is kept in the builder, so programs and comments may still be added
 * after a text was produced. Program lines, their IDs and the ID at the chain's end are updated
 * together, since each new record links to that end.
 */
#include "readdata/ReadHeaderBuilder.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "readdata/ReadFileHeader.h"

#ifndef QUANDREL_VERSION
#define QUANDREL_VERSION "unknown"
#endif

namespace {

// Splits a header line into TAG:VALUE fields (the record type dropped).
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t p = line.find('\t');
    while (p != std::string::npos) {
        size_t e = line.find('\t', p + 1);
        // "@PG\tID:x\tPN:y" yields "ID:x" and "PN:y"; a line without a tab yields nothing.
        out.push_back(line.substr(p + 1, (e == std::string::npos ? line.size() : e) - p - 1));
        p = e;
    }
    return out;
}

}  // namespace

ReadHeaderBuilder::ReadHeaderBuilder(const ReadFileHeader* input) : input_(input), joined_(false) {}
ReadHeaderBuilder::~ReadHeaderBuilder() {}

bool ReadHeaderBuilder::hasId(const std::string& id) const {
    for (const std::string& x : ids_)
        if (x == id) return true;
    return false;
}

// Joins the inputs' chains: a line another input already holds verbatim is
// kept once; a clashing ID is renamed within its input; a PP naming no
// record of its input is dropped; the new record follows the last leaf.
void ReadHeaderBuilder::joinInputChains() {
    // The flag makes repeated calls harmless; a second join would find every kept line again and
    // reset the chain's end.
    if (joined_) return;
    joined_ = true;
    if (!input_) return;
    std::set<std::string> referenced;
    for (const std::vector<std::string>& lines : input_->getProgramLines()) {
        std::vector<std::pair<std::string, std::string>> renamed;  // old -> new within this input
        std::vector<std::vector<std::string>> parsed;
        for (const std::string& line : lines) {
            std::vector<std::string> f = fields(line);
            std::string id;
            for (const std::string& x : f)
                if (x.compare(0, 3, "ID:") == 0) id = x.substr(3);
            // A record without an ID cannot be linked to or renamed, so it is left out.
            if (id.empty()) continue;
            bool same = false;
            // programs_ holds just the lines of earlier inputs here, because this input's own
            // lines are appended in the second pass.
            for (size_t k = 0; k < programs_.size(); ++k)
                if (programs_[k] == line) same = true;
            if (same) {
                // The ID maps to itself so that PP links from this input's other records still
                // resolve to the line already kept.
                renamed.emplace_back(id, id);
                // An empty entry marks a line that the second pass must not write again.
                parsed.push_back({});
                continue;
            }
            std::string nid = id;
            // If "x" and "x-1" are taken, the record becomes "x-2".
            for (int n = 1; hasId(nid); ++n) nid = id + "-" + std::to_string(n);
            renamed.emplace_back(id, nid);
            ids_.push_back(nid);
            parsed.push_back(f);
        }
        // A second pass is needed because a PP may name a record that comes later in the same
        // input, so the rename list must be complete first.
        for (auto& f : parsed) {
            if (f.empty()) continue;
            std::string line = "@PG";
            for (std::string& x : f) {
                if (x.compare(0, 3, "ID:") == 0) {
                    std::string id = x.substr(3);
                    for (auto& r : renamed)
                        if (r.first == id) x = "ID:" + r.second;
                } else if (x.compare(0, 3, "PP:") == 0) {
                    std::string pp = x.substr(3), target;
                    for (auto& r : renamed)
                        if (r.first == pp) target = r.second;
                    if (target.empty()) continue;  // dangling link
                    x = "PP:" + target;
                    referenced.insert(target);
                }
                line += "\t" + x;
            }
            programs_.push_back(line);
        }
    }
    // Searches backwards for an ID that no PP names: with a, b (PP a) and c (PP b), c becomes the
    // end of the chain.
    for (size_t k = ids_.size(); k-- > 0;)
        if (!referenced.count(ids_[k])) {
            last_ = ids_[k];
            break;
        }
    // When every ID is referenced, as in a cycle, the last one read serves as the end.
    if (last_.empty() && !ids_.empty()) last_ = ids_.back();
}

void ReadHeaderBuilder::addProgram(const std::string& id, const std::string& commandLine,
                                   const std::string& programName) {
    // Must run first: the ID is checked against the inputs' IDs and PP needs the end of their
    // chain.
    joinInputChains();
    std::string nid = id;
    for (int n = 1; hasId(nid); ++n) nid = id + "-" + std::to_string(n);
    std::string line = "@PG\tID:" + nid + "\tPN:" + (programName.empty() ? id : programName) +
                       "\tVN:" QUANDREL_VERSION;
    if (!commandLine.empty()) {
        std::string cl = commandLine;
        // A tab would start a new field and a line feed a new header line, so both become spaces.
        for (char& ch : cl)
            if (ch == '\t' || ch == '\n') ch = ' ';
        line += "\tCL:" + cl;
    }
    if (!last_.empty()) line += "\tPP:" + last_;
    programs_.push_back(line);
    ids_.push_back(nid);
    // The next program added links to this one: adding "x" twice to an empty chain gives "x", then
    // "x-1" with PP:x.
    last_ = nid;
}

void ReadHeaderBuilder::addComment(const std::string& text) { comments_.push_back("@CO\t" + text); }

std::string ReadHeaderBuilder::text() {
    joinInputChains();
    std::string t = "@HD\tVN:1.5\tSO:coordinate\n";
    if (input_) {
        char buf[32];
        const std::vector<Contig>& contigs = input_->getContigs();
        for (size_t i = 0; i < contigs.size(); ++i) {
            snprintf(buf, sizeof buf, "%u", contigs[i].length);
            // The extra text is appended directly after the length, so it has to bring its own
            // leading tab.
            t += std::string("@SQ\tSN:") + contigs[i].name + "\tLN:" + buf +
                 input_->getContigExtra((int)i) + "\n";
        }
        for (const std::string& l : input_->getReadGroupLines()) t += l + "\n";
    }
    for (const std::string& l : programs_) t += l + "\n";
    if (input_)
        for (const std::string& l : input_->getCommentLines()) t += l + "\n";
    for (const std::string& l : comments_) t += l + "\n";
    return t;
}

bam_header_t* ReadHeaderBuilder::makeBamHeader() {
    std::string t = text();
    // Zeroed memory leaves the contig count at 0 and the arrays null when there is no input
    // header.
    bam_header_t* h = (bam_header_t*)calloc(1, sizeof(bam_header_t));
    h->l_text = (uint32_t)t.size();
    h->text = (char*)malloc(t.size() + 1);
    // The copy includes the terminating NUL, which l_text does not count.
    memcpy(h->text, t.c_str(), t.size() + 1);
    if (input_) {
        const std::vector<Contig>& contigs = input_->getContigs();
        h->n_targets = (int32_t)contigs.size();
        h->target_name = (char**)calloc(contigs.size() + 1, sizeof(char*));
        h->target_len = (uint32_t*)calloc(contigs.size() + 1, sizeof(uint32_t));
        for (size_t i = 0; i < contigs.size(); ++i) {
            // Names are duplicated so that the new header does not depend on the input header's
            // lifetime.
            h->target_name[i] = strdup(contigs[i].name);
            h->target_len[i] = contigs[i].length;
        }
    }
    return h;
}
