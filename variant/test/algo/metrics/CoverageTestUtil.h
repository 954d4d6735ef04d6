/*
 * Turns a tab-separated coverage table on disk into an in-memory LocusTable that tests query by
 * locus and column name. readLocusTable cuts the text into lines, splitTabs cuts the lines into
 * cells, and cell() answers a failed lookup with readable text.
 */
#ifndef TEST_ALGO_METRICS_COVERAGETESTUTIL_H
#define TEST_ALGO_METRICS_COVERAGETESTUTIL_H

// The per-locus table of CoverageMetrics read back for the tests.

#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace coveragetest {

struct LocusTable {
    std::vector<std::string> header;
    std::vector<std::string> loci;                              // in file order
    std::map<std::string, std::vector<std::string>> rows;       // by "contig:pos"
    bool ok = false;

    int column(const std::string& name) const {
        for (size_t i = 0; i < header.size(); i++)
            if (header[i] == name) return (int)i;
        return -1;
    }
    // The cell of a locus and column; "absent" for a locus without a line.
    std::string cell(const std::string& locus, const std::string& name) const {
        auto it = rows.find(locus);
        if (it == rows.end()) return "absent";
        // A row shorter than the header gets the "no column" text too, instead of a read past its
        // end.
        const int c = column(name);
        return c >= 0 && c < (int)it->second.size() ? it->second[c] : "no column " + name;
    }
};

// An empty line still gives one empty cell, so the caller's cells[0] exists.
inline std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> cells;
    size_t p = 0;
    for (;;) {
        size_t tab = line.find('\t', p);
        cells.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
        if (tab == std::string::npos) break;
        p = tab + 1;
    }
    return cells;
}

inline LocusTable readLocusTable(const std::string& path) {
    LocusTable t;
    const std::string text = testutil::readFile(path);
    size_t p = 0;
    bool first = true;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        std::vector<std::string> cells = splitTabs(text.substr(p, nl - p));
        p = nl + 1;
        if (first) {
            t.header = cells;
            first = false;
            continue;
        }
        // A repeated locus is listed twice in loci, while rows keeps only its last line.
        t.loci.push_back(cells[0]);
        t.rows[cells[0]] = std::move(cells);
    }
    // Text without a line leaves first set and ok false; a header alone makes it true.
    t.ok = !first;
    return t;
}

}  // namespace coveragetest

#endif
