/*
 * Reads and writes the tab-separated text files of the copy-number code: count tables, target
 * lists, plain value lists and het-site pileups. Both readers cut a line with splitTabs and
 * convert its numbers with wholeLocus or wholeDouble, which accept a field only as a whole, so
 * damaged text ends in an exception naming the file and line. Both writeReadCounts overloads end
 * in writeCountTable and differ only in how they find a row. That function formats blocks of rows
 * in parallel into separate buffers, then writes them in row order, so the file does not depend on
 * the number of threads.
 */
#include "algo/cnv/CnvTextFiles.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <future>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "algo/cnv/HetSite.h"
#include "algo/cnv/TextOut.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/thread_coop.h"

ERROR_FORMATS("%s: Incomplete header in the input file.", "%s:%d: Ill-constructed input data file.",
              "%s: Incorrect input target weights file.", "%s:%d: %d fields where %d are needed.",
              "%s:%d: bad %s value \"%s\".", "%s: Failed to open tumor pileup file.",
              "%s:%d: Ill-formed tumor pileup file.", "%s:%d: Ill-formed tumor pileup file: bad %s \"%s\".",
              "%s:%d: Ill-formed tumor pileup file: a site without reads.");

namespace cnv {

namespace {

// The tab is one of these, so trimming a line also strips empty fields at its two ends.
const char* const kBlanks = " \t\n\r\v\f";

// Trims the line at both ends, then cuts at every tab. Inner blanks are kept and adjacent tabs
// give an empty field: " a\t\tb " becomes "a", "", "b". A blank line gives one empty field, so
// callers can read fields[0] without a size check.
void splitTabs(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    size_t b = line.find_first_not_of(kBlanks);
    if (b == std::string::npos) {
        fields.emplace_back();
        return;
    }
    size_t e = line.find_last_not_of(kBlanks) + 1;
    for (size_t start = b;;) {
        size_t tab = line.find('\t', start);
        // A tab in the trimmed tail must not open another field, so the last field stops at e.
        if (tab == std::string::npos || tab >= e) {
            fields.push_back(line.substr(start, e - start));
            return;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// Accepts plain decimal digits up to 2^32 - 1 and leaves *out alone on failure. The first
// character is tested because strtoull itself would skip blanks and take a sign, turning "-1" into
// a huge number.
bool wholeLocus(const std::string& text, Locus* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoull sets errno only on failure, so an ERANGE left from an earlier call would make a
    // good number look out of range.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (*end || errno == ERANGE || v > 0xffffffffull) return false;
    *out = (Locus)v;
    return true;
}

// Takes any text that strtod consumes to its end, such as "0.5" or "1e-3". A leading blank is
// refused first because strtod would skip it. *out may be written even when the result is false.
bool wholeDouble(const std::string& text, double* out) {
    if (text.empty() || strchr(kBlanks, text[0])) return false;
    // Read counts: up to 15 digits are exact in a double, as strtod gives them.
    if (text.size() <= 15) {
        double v = 0;
        size_t k = 0;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9') v = v * 10 + (text[k++] - '0');
        // Only a pure digit string ends here. "12.5" stops at k = 2 and goes on to strtod from its
        // start.
        if (k == text.size()) {
            *out = v;
            return true;
        }
    }
    char* end = nullptr;
    *out = strtod(text.c_str(), &end);
    return *end == 0;
}

// Writes v as "%g" does at p, returns the end. Whole numbers below 10^6 in
// magnitude come out as plain integers there, the common case of read
// counts, so they skip the formatter. Room for 32 bytes is needed.
char* putG(char* p, double v) {
    // The bound is strict because "%g" prints 1000000 as "1e+06". Negative zero is left to the
    // formatter, which prints "-0", and a NaN fails the comparisons and goes there too.
    if (std::fabs(v) < 1e6 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
        if (v < 0) *p++ = '-';
        return std::to_chars(p, p + 8, (long)std::fabs(v)).ptr;
    }
    return p + snprintf(p, 32, "%g", v);
}

// Rows [from, to) of the table, formatted; the buffer is kept between uses.
struct RowText {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    // Bytes filled by the latest formatRows call, often fewer than capacity.
    size_t size = 0;
};

// rowAt(i): the values of row i, one per sample.
template <typename RowAt>
void formatRows(const std::vector<const IntervalList::Target*>& targets, int nCols, const RowAt& rowAt, int from,
                int to, RowText& out) {
    // An upper bound, since the writes below check no limits: 12 characters for each coordinate, a
    // tab plus putG's 32 bytes for each value, and 8 for the remaining tabs and the newline.
    size_t need = 0;
    for (int i = from; i < to; ++i)
        need += strlen(targets[i]->contig) + targets[i]->name.size() + 2 * 12 + (size_t)nCols * 33 + 8;
    // The buffer only grows. Old text need not be copied over, as each call writes from the start.
    if (out.capacity < need) {
        out.data.reset(new char[need]);
        out.capacity = need;
    }
    char* p = out.data.get();
    for (int i = from; i < to; ++i) {
        const IntervalList::Target* t = targets[i];
        const size_t contigLength = strlen(t->contig);
        memcpy(p, t->contig, contigLength);
        p += contigLength;
        *p++ = '\t';
        p = std::to_chars(p, p + 12, (int)t->start).ptr;
        *p++ = '\t';
        p = std::to_chars(p, p + 12, (int)t->end).ptr;
        *p++ = '\t';
        memcpy(p, t->name.data(), t->name.size());
        p += t->name.size();
        const double* row = rowAt(i);
        for (int j = 0; j < nCols; ++j) {
            *p++ = '\t';
            p = putG(p, row[j]);
        }
        *p++ = '\n';
    }
    out.size = p - out.data.get();
}

// With a pool, rowAt is called from several threads at once, so it must only read shared data.
template <typename RowAt>
void writeCountTable(const std::vector<const IntervalList::Target*>& targets,
                     const std::vector<const char*>& sampleNames, int nRows, RowAt rowAt, const char* path,
                     thread_coop* pool) {
    TextOut out(path);
    FILE* f = out.get();
    const int nCols = (int)sampleNames.size();
    fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
    for (int j = 0; j < nCols; ++j) fprintf(f, "\t%s", sampleNames[j]);
    fputc('\n', f);
    // A table of 100-base bins has a row per 100 bases of the genome: the
    // pool's threads format a block of rows each, the caller one of them,
    // and the blocks are written in order, a round of them at a time.
    // A block's buffer stays near 1 MiB whatever the number of samples.
    const int lanes = pool ? std::max(1, pool->threadCount()) : 1;
    // Rows that fit in 1 MiB at the estimated row size, but at least 64. With 100 samples a row
    // counts as 3364 bytes, which gives 311 rows.
    const int byBytes = (int)std::max<size_t>(64, ((size_t)1 << 20) / (64 + (size_t)nCols * 33));
    // An even share of the rows per lane, held between 1024 and 16384 and then capped by the byte
    // limit. For 10000 rows, 2 samples and 4 lanes the share is 2500, below the byte limit of
    // 8065, so one round writes the whole table.
    const int block = std::min(byBytes, std::max(1024, std::min(16384, (nRows + lanes - 1) / lanes)));
    std::vector<RowText> texts(lanes);
    std::vector<std::future<void>> pending;
    for (int from = 0; from < nRows; from += block * lanes) {
        pending.clear();
        // Lane 0 is the caller's own block. The last round may start fewer tasks, because no block
        // may begin at or after nRows.
        for (int k = 1; k < lanes && from + k * block < nRows; ++k) {
            const int b = from + k * block;
            const int e = std::min(nRows, b + block);
            // b, e and k are captured by value since they change with the loop, while the shared
            // data goes by reference. Each task writes only its own texts[k].
            pending.push_back(thread_coop::submit(
                pool, [&targets, nCols, &rowAt, b, e, &texts, k] { formatRows(targets, nCols, rowAt, b, e, texts[k]); }));
        }
        // An exception from the caller's block is held back, because the submitted tasks still use
        // this function's locals by reference and leaving now would destroy them.
        std::exception_ptr failed;
        try {
            formatRows(targets, nCols, rowAt, from, std::min(nRows, from + block), texts[0]);
        } catch (...) {
            failed = std::current_exception();
        }
        thread_coop::waitAll(pending, failed);
        // Tasks filled texts[1] to texts[pending.size()] and the caller texts[0], hence the <=. In
        // a short last round the higher buffers still hold text of the round before and must not
        // be written.
        for (size_t k = 0; k <= pending.size(); ++k) out.write(texts[k].data.get(), texts[k].size);
    }
    out.close();
}

}  // namespace

void writeReadCounts(const TargetWeightMatrix& m, const char* path, thread_coop* pool) {
    writeCountTable(m.targets, m.sampleNames, m.nRows, [&](int i) { return m.rows[i].get(); }, path, pool);
}

void writeReadCounts(const std::vector<const IntervalList::Target*>& targets,
                     const std::vector<const char*>& sampleNames, const double* values, const char* path,
                     thread_coop* pool) {
    const size_t nCols = sampleNames.size();
    // Row i starts at values + i * nCols, so with 3 samples row 2 starts at values[6]. As nCols is
    // a size_t, the product does not overflow an int for large tables.
    writeCountTable(targets, sampleNames, (int)targets.size(), [&](int i) { return values + i * nCols; }, path, pool);
}

// The header has to come before the first data line, since it sets the number of columns. A file
// that cannot be opened yields no lines and so ends in the error for a table without rows.
TargetWeightTable readTargetWeights(const char* path, bool oneBasedStart) {
    TargetWeightTable table;
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> fields;
    std::vector<std::unique_ptr<double[]>> rows;
    std::vector<const IntervalList::Target*> targets;
    int nCols = 0;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line[0] == '#') continue;
        splitTabs(line, fields);
        if (fields[0] == "contig") {
            // The first four columns describe the target, so a header needs a fifth field to name
            // a sample.
            if (fields.size() <= 4) throw RuntimeError(format_error("%s: Incomplete header in the input file.", path));
            for (size_t k = 4; k < fields.size(); ++k) table.sampleNames.push_back(fields[k]);
            nCols += (int)(fields.size() - 4);
            continue;
        }
        if (nCols == 0) throw RuntimeError(format_error("%s:%d: Ill-constructed input data file.", path, lineNo));
        if (fields.size() == 1 && fields[0].empty()) continue;
        // Fields beyond the last sample column are accepted and ignored.
        if (fields.size() < (size_t)nCols + 4)
            throw RuntimeError(
                format_error("%s:%d: %d fields where %d are needed.", path, lineNo, (int)fields.size(), nCols + 4));
        // The contig pointer stays null until the name has its final place in table.contigs.
        IntervalList::Target t{nullptr, 0, 0, '+', fields[3]};
        // A 1-based start of 0 is refused because lowering it by 1 would wrap around.
        if (!wholeLocus(fields[1], &t.start) || (oneBasedStart && t.start == 0))
            throw RuntimeError(format_error("%s:%d: bad %s value \"%s\".", path, lineNo, "start", fields[1].c_str()));
        if (!wholeLocus(fields[2], &t.end))
            throw RuntimeError(format_error("%s:%d: bad %s value \"%s\".", path, lineNo, "stop", fields[2].c_str()));
        if (oneBasedStart) --t.start;
        std::unique_ptr<double[]> row(new double[nCols]);
        for (int j = 0; j < nCols; ++j) {
            const std::string& text = fields[4 + j];
            if (!wholeDouble(text, &row[j]))
                throw RuntimeError(format_error("%s:%d: bad %s value \"%s\".", path, lineNo,
                                                table.sampleNames[j].c_str(), text.c_str()));
        }
        // The containers are deques because push_back on a deque leaves existing elements in
        // place. In a vector, growth would move them and break the contig and target pointers
        // taken here.
        table.contigs.push_back(fields[0]);
        t.contig = table.contigs.back().c_str();
        table.targets.push_back(std::move(t));
        targets.push_back(&table.targets.back());
        rows.push_back(std::move(row));
    }
    if (rows.empty()) throw RuntimeError(format_error("%s: Incorrect input target weights file.", path));
    int nRows = (int)rows.size();
    table.matrix = std::make_unique<TargetWeightMatrix>(nRows, nCols, std::move(rows));
    table.matrix->targets = std::move(targets);
    for (const std::string& name : table.sampleNames) table.matrix->sampleNames.push_back(name.c_str());
    // The matrix holds bare pointers into the table's deques. They survive the return, since
    // moving a deque hands over its elements without relocating them.
    return table;
}

// Turns the 0-based half-open range into a 1-based inclusive one: start 99, end 200 is written as
// 100 and 200.
void writeTargetList(const char* path, const std::vector<const IntervalList::Target*>& targets) {
    TextOut out(path);
    for (const IntervalList::Target* t : targets)
        fprintf(out.get(), "%s\t%u\t%u\t%s\n", t->contig, (unsigned)t->start + 1, (unsigned)t->end, t->name.c_str());
    out.close();
}

// "%g" keeps six significant digits, so 0.123456789 is written as 0.123457.
void writeValues(const char* path, const double* values, int n) {
    TextOut out(path);
    for (int i = 0; i < n; ++i) fprintf(out.get(), "%g\n", values[i]);
    out.close();
}

// A file that cannot be opened is an error here, whereas one without any site gives an empty list.
std::vector<HetSite> readHetSites(const char* path) {
    std::ifstream in(path);
    if (!in) throw InvalidArgument(format_error("%s: Failed to open tumor pileup file.", path));
    std::vector<HetSite> sites;
    std::string line;
    std::vector<std::string> fields;
    int lineNo = 0;
    // Counts are stored as int, so a value above INT_MAX is refused though wholeLocus would take
    // it. lineNo is captured by reference, so the message carries the current line.
    auto count = [&](const std::string& text, const char* what) {
        Locus v = 0;
        if (!wholeLocus(text, &v) || v > (Locus)INT_MAX)
            throw RuntimeError(
                format_error("%s:%d: Ill-formed tumor pileup file: bad %s \"%s\".", path, lineNo, what, text.c_str()));
        return (int)v;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 6, "CONTIG") == 0 || (!line.empty() && line[0] == '#')) continue;
        splitTabs(line, fields);
        // A blank line splits into one empty field and is therefore refused here, unlike in the
        // table reader.
        if (fields.size() < 4 || fields[0].empty())
            throw RuntimeError(format_error("%s:%d: Ill-formed tumor pileup file.", path, lineNo));
        HetSite s;
        s.contig = fields[0];
        Locus pos = 0;
        // Position 0 does not exist in 1-based numbering, and pos - 1 would wrap around.
        if (!wholeLocus(fields[1], &pos) || pos == 0)
            throw RuntimeError(format_error("%s:%d: Ill-formed tumor pileup file: bad %s \"%s\".", path, lineNo,
                                            "position", fields[1].c_str()));
        s.pos = pos - 1;
        s.refCount = count(fields[2], "reference count");
        s.altCount = count(fields[3], "alternate count");
        if (s.refCount == 0 && s.altCount == 0)
            throw RuntimeError(format_error("%s:%d: Ill-formed tumor pileup file: a site without reads.", path, lineNo));
        sites.push_back(std::move(s));
    }
    // The loop ends on a read error just as at the end of the file. Without this test a partly
    // read file would pass for a complete one.
    if (in.bad()) throw RuntimeError(format_error("%s:%d: Ill-formed tumor pileup file.", path, lineNo));
    return sites;
}

}  // namespace cnv
