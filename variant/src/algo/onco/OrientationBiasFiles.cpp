/*
 * Reads and writes the files that hold orientation counts: the text alt table, the histogram text
 * files and the binary partial file. A partial file is the depth limit and sample name, both
 * histogram sets, then one 32-byte record per alt row, which writePartial copies from a finished
 * alt table. Reading goes in the same order: readPartialHeader opens the file, checks it against
 * the counts gathered so far and adds its histograms, readPartialRecord delivers rows until it
 * returns false, and closePartial ends the pass.
 */
#include "algo/onco/OrientationBiasFiles.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("%s: cannot open file %s, %s", "%s: %s has inconsistent sample name.", "Failed to open file %s\n",
              "Failed to load file %s\n", "Failed to close file %s: %s\n", "Failed to write file %s: %s\n",
              "%s: partial file %s holds a sample name of %ld bytes, more than %d\n",
              "%s: partial file %s is of sample %s, not %s as %s\n",
              "%s: partial file %s was written with max_depth %d, not %d as %s\n",
              "%s: truncated record in partial file %s\n", "%s: damaged record in partial file %s\n",
              "%s: impossible counts in partial file %s: %s ref %d alt %d ref_f1r2 %d alt_f1r2 %d\n");

namespace {

// Closes the table on every way out of forEachAltRow, including an exception from onRow or from
// the sample check.
struct FileCloser {
    FILE* f;
    ~FileCloser() {
        if (f) fclose(f);
    }
};

// Every row of an alt table with seven or more fields, after the sample
// check and the header line, unfolded.
template <class F>
void forEachAltRow(const std::string& path, const std::string& stage, std::string& sample, F onRow) {
    FILE* in = fopen(path.c_str(), "r");
    if (!in) throw InvalidArgument(format_error("%s: cannot open file %s, %s", stage.c_str(), path.c_str(), strerror(errno)));
    FileCloser closer{in};
    char line[2048];
    bool header = false;
    std::vector<char*> fields;
    while (fgets(line, sizeof line, in)) {
        size_t n = strlen(line);
        if (n && line[n - 1] != '\n') {
            // The rest of an overlong line is not a row of its own.
            int c;
            while ((c = fgetc(in)) != EOF && c != '\n') {
            }
        }
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (line[0] == '#') {
            if (const char* s = strstr(line, "SAMPLE=")) {
                // An empty sample is filled in from the file, so the caller learns the name;
                // otherwise the text after the seven characters of "SAMPLE=" must match it
                // exactly.
                if (sample.empty())
                    sample = s + 7;
                else if (sample != s + 7)
                    throw InvalidArgument(format_error("%s: %s has inconsistent sample name.", stage.c_str(), path.c_str()));
            }
            continue;
        }
        // The first line without a leading # is taken as the column header and dropped, whatever
        // it holds.
        if (!header) {
            header = true;
            continue;
        }
        if (OrientationBiasFiles::splitFields(line, fields) < 7) continue;
        SiteStats site;
        // A three-letter context is copied without a terminator, so code that prints or converts
        // it has to give the length, as writeAltRow does with %.3s.
        strncpy(site.context, fields[0], 3);
        site.ref_count = atoi(fields[1]);
        site.alt_count = atoi(fields[2]);
        site.ref_f1r2 = atoi(fields[3]);
        site.alt_f1r2 = atoi(fields[4]);
        site.depth = atoi(fields[5]);
        site.alt = fields[6][0];
        onRow(site);
    }
}

}  // namespace

void OrientationCounts::init(const std::string& sampleName, int depth) {
    sample = sampleName;
    maxDepth = depth;
    // The bins come first because both histogram sets are initialised from them.
    setOrientationDepthBins(bins, depth);
    ref.init(&bins, allContexts());
    alt.init(&bins, allAltNames());
}

// Cuts the line in place, so the returned pointers are valid only as long as the caller's buffer
// is unchanged. A run of spaces is one separator, but each tab counts by itself and an empty field
// ends the split: "a  b" gives two fields, while "a", two tabs and "b" give one.
int OrientationBiasFiles::splitFields(char* line, std::vector<char*>& fields) {
    fields.clear();
    size_t n = strlen(line);
    while (n && isspace((unsigned char)line[n - 1])) line[--n] = 0;
    char* p = line;
    while (*p && isspace((unsigned char)*p)) ++p;
    while (*p) {
        char* start = p;
        while (*p && *p != '\t' && *p != ' ') ++p;
        if (p == start) break;
        fields.push_back(start);
        if (!*p) break;
        const char sep = *p;
        *p++ = 0;
        if (sep == ' ')
            while (*p == ' ') ++p;
    }
    return (int)fields.size();
}

bool OrientationBiasFiles::writeAltHeader(FILE* out, const std::string& sample) {
    return fprintf(out, "#<METADATA>SAMPLE=%s\ncontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n",
                   sample.c_str()) >= 0;
}

bool OrientationBiasFiles::writeAltRow(FILE* out, const SiteStats& s) {
    // Depth is written as the sum of the ref and alt counts, not taken from s.depth, so the column
    // agrees with the two counts beside it.
    return fprintf(out, "%.3s\t%d\t%d\t%d\t%d\t%d\t%c\n", s.context, s.ref_count, s.alt_count, s.ref_f1r2, s.alt_f1r2,
                   s.ref_count + s.alt_count, s.alt) >= 0;
}

void OrientationBiasFiles::loadAltTable(const std::string& path, const std::string& stage, std::string& sample,
                                        OrientationBiasModel::AltSites& out) {
    // Creates an entry for every canonical context, so contexts without rows are present with an
    // empty list.
    for (const std::string& c : canonicalContexts()) out[c];
    forEachAltRow(path, stage, sample, [&](SiteStats& site) {
        if (canonicalizeSite(site)) out[std::string(site.context, 3)].push_back(site);
    });
}

bool OrientationBiasFiles::writePartial(FILE* out, const OrientationCounts& counts, const std::string& altTable,
                                        const std::string& stage) {
    const int32_t head[2] = {counts.maxDepth, (int32_t)counts.sample.size()};
    if (fwrite(head, sizeof head, 1, out) != 1) return false;
    // An empty name has to be skipped: fwrite returns 0 for zero-size items, which would look like
    // a failed write.
    if (!counts.sample.empty() && fwrite(counts.sample.data(), counts.sample.size(), 1, out) != 1) return false;
    if (!counts.ref.write(out) || !counts.alt.write(out)) return false;
    // A copy, because forEachAltRow takes a reference it may fill in, while counts is const here.
    std::string sample = counts.sample;
    bool ok = true;
    forEachAltRow(altTable, stage, sample, [&](const SiteStats& s) {
        // The row loop cannot be stopped from inside the callback, so after a failed write the
        // remaining rows are read but ignored.
        if (!ok) return;
        // Layout: bytes 0 to 7 hold the context length, 8 to 10 the context, 11 to 30 five 32-bit
        // counts and byte 31 the alt base. Numbers are in the machine's own byte order, and
        // readPartialRecord uses the same offsets.
        char record[8 + 3 + 20 + 1];
        const uint64_t len = 3;
        const int32_t values[5] = {s.ref_count, s.alt_count, s.ref_f1r2, s.alt_f1r2, s.ref_count + s.alt_count};
        memcpy(record, &len, 8);
        memcpy(record + 8, s.context, 3);
        memcpy(record + 11, values, 20);
        record[31] = s.alt;
        ok = fwrite(record, sizeof record, 1, out) == 1;
    });
    return ok;
}

void OrientationBiasFiles::readPartialHeader(PartialReader& r, OrientationCounts& counts) {
    const char* path = r.path.c_str();
    r.in = fopen(path, "rb");
    if (!r.in) throw InvalidArgument(format_error("Failed to open file %s\n", path));
    // left starts as the file size and shrinks with each header part, so sizes stated in the file
    // can be compared with the bytes that remain.
    if (fseek(r.in, 0, SEEK_END) != 0 || (r.left = ftell(r.in)) < 0 || fseek(r.in, 0, SEEK_SET) != 0)
        throw InvalidArgument(format_error("Failed to load file %s\n", path));
    int32_t head[2];
    if (r.left < (int64_t)sizeof head || fread(head, sizeof head, 1, r.in) != 1)
        throw InvalidArgument(format_error("Failed to load file %s\n", path));
    r.left -= sizeof head;
    const int32_t maxDepth = head[0], len = head[1];
    // This check must precede the read below, since name is a fixed buffer of kMaxSampleName + 1
    // bytes.
    if (len < 0 || len > kMaxSampleName || len > r.left)
        throw InvalidArgument(format_error("%s: partial file %s holds a sample name of %ld bytes, more than %d\n",
                                           r.stage.c_str(), path, (long)len,
                                           (int)(r.left < kMaxSampleName ? r.left : kMaxSampleName)));
    char name[kMaxSampleName + 1];
    if (len && fread(name, len, 1, r.in) != 1) throw InvalidArgument(format_error("Failed to load file %s\n", path));
    r.left -= len;
    const std::string sample(name, len);
    // Both histogram sets must be there before anything is sized from them.
    const int64_t setBytes = (int64_t)(allContexts().size() + allAltNames().size()) * 4 * (maxDepth > 0 ? maxDepth : 1);
    // setBytes counts four bytes per name and depth unit, so at max_depth 200 each histogram takes
    // 800 bytes. The limits on maxDepth are tested before counts.init sizes anything from it.
    if (maxDepth < 1 || maxDepth > kMaxDepth || setBytes > r.left) throw InvalidArgument(format_error("Failed to load file %s\n", path));
    // A max depth of 0 marks counts that no file has set up yet. The first file fixes sample and
    // depth, and source keeps its path for the messages about later files that differ.
    if (counts.maxDepth == 0) {
        counts.init(sample, maxDepth);
        counts.source = r.path;
    } else if (sample != counts.sample) {
        throw InvalidArgument(format_error("%s: partial file %s is of sample %s, not %s as %s\n", r.stage.c_str(), path,
                                           sample.c_str(), counts.sample.c_str(), counts.source.c_str()));
    } else if (maxDepth != counts.maxDepth) {
        throw InvalidArgument(format_error("%s: partial file %s was written with max_depth %d, not %d as %s\n",
                                           r.stage.c_str(), path, maxDepth, counts.maxDepth, counts.source.c_str()));
    }
    // The sets are read into locals on the shared bins, so the totals change only after both were
    // read in full without a negative count.
    HistogramSet ref, alt;
    ref.init(&counts.bins, allContexts());
    alt.init(&counts.bins, allAltNames());
    bool negative = false;
    if (!ref.read(r.in, &negative) || !alt.read(r.in, &negative) || negative)
        throw InvalidArgument(format_error("Failed to load file %s\n", path));
    r.left -= setBytes;
    counts.ref.add(ref);
    counts.alt.add(alt);
}

bool OrientationBiasFiles::readPartialRecord(PartialReader& r, SiteStats& site) {
    char record[32];
    // Reading single bytes tells how much arrived: 0 at end of file is the regular end of the
    // records, while 1 to 31 is a record cut short.
    const size_t got = fread(record, 1, sizeof record, r.in);
    if (got == 0 && feof(r.in)) return false;
    uint64_t len = 0;
    if (got >= 8) memcpy(&len, record, 8);
    if (got != sizeof record)
        throw InvalidArgument(format_error("%s: truncated record in partial file %s\n", r.stage.c_str(), r.path.c_str()));
    // Every writer stores contexts of three letters.
    if (len != 3)
        throw InvalidArgument(format_error("%s: damaged record in partial file %s\n", r.stage.c_str(), r.path.c_str()));
    int32_t v[5];
    memcpy(v, record + 11, 20);
    site = SiteStats();
    memcpy(site.context, record + 8, 3);
    site.ref_count = v[0];
    site.alt_count = v[1];
    site.ref_f1r2 = v[2];
    site.alt_f1r2 = v[3];
    site.depth = v[0] + v[1];
    site.alt = record[31];
    // The F1R2 counts are parts of their totals, so neither may exceed its own: ref 10 with
    // ref_f1r2 12 is rejected.
    if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0 || v[2] > v[0] || v[3] > v[1] || v[0] > INT32_MAX - v[1])
        throw InvalidArgument(format_error(
            "%s: impossible counts in partial file %s: %s ref %d alt %d ref_f1r2 %d alt_f1r2 %d\n", r.stage.c_str(),
            r.path.c_str(), std::string(site.context, 3).c_str(), v[0], v[1], v[2], v[3]));
    return true;
}

void OrientationBiasFiles::closePartial(PartialReader& r) {
    FILE* f = r.in;
    // Cleared before fclose, because the stream is gone even when fclose reports an error and r
    // must not keep the old handle.
    r.in = nullptr;
    if (fclose(f) != 0) throw RuntimeError(format_error("Failed to close file %s: %s\n", r.path.c_str(), strerror(errno)));
}

void OrientationBiasFiles::writeHistogramFile(const std::string& path, const std::string& stage,
                                              const std::string& sample, const HistogramSet& set) {
    FILE* out = fopen(path.c_str(), "w");
    if (!out) throw InvalidArgument(format_error("%s: cannot open file %s, %s", stage.c_str(), path.c_str(), strerror(errno)));
    // The path stays registered when this returns; OrientationBias::close releases it after the
    // main output is complete.
    registerPartialOutput(path);
    bool ok = fprintf(out, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n## HISTOGRAM    java.lang.Integer\n",
                      sample.c_str()) >= 0 &&
              set.writeText(out) && fflush(out) == 0 && !ferror(out);
    const int err = errno;
    if (!ok) {
        fclose(out);
        throw RuntimeError(format_error("Failed to write file %s: %s\n", path.c_str(), strerror(err)));
    }
    if (fclose(out) != 0) throw RuntimeError(format_error("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
}
