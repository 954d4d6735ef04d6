/*
 * Turns the per-library duplicate counters into either a sparse text dump or a table with derived
 * rates and a library size estimate, and reads such dumps back. Dumps hold raw counters, so those
 * of several shards can be added up line by line, and the table is then computed from the sums.
 * The key list links both directions: a key's position is its counter's index. An output file
 * stays registered as partial from opening until it is closed or removed.
 */
#include "algo/dedup/DedupMetrics.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/math/tools/roots.hpp>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("Failed to open file %s for write, %s\n", "%s: Failed to close file %s: %s\n",
              "Dedup: cannot open file %s, %s", "Dedup: cannot read file %s, line %ld: %.200s",
              "Dedup: cannot merge file %s, line %ld: unknown key %.100s");

// The order must follow DupStatIndex, because write() indexes this list by counter and
// mergeMetricsFiles turns a found position back into one. The final null ends that search.
const char* const kDupStatKeys[DS_COUNT + 1] = {
    "chimeric_paired", "duped", "duped_chimeric_paired", "duped_paired", "duped_unpaired",
    "isize_errors", "optical_dup", "paired", "reads", "r_errors",
    "secondary_supplementary", "u_errors", "unmapped", "unpaired", "qcfail", nullptr};

namespace {

// Library indexes a dump may use: far more than any run has, few enough
// that a damaged index cannot exhaust memory.
constexpr long kMaxLibraryIndex = 1 << 20;

// Zero where x, the library size divided by the pairs examined, explains the distinct share k,
// that is k = x * (1 - exp(-1/x)).
double libraryEquation(double k, double x) { return k / x - 1 + std::exp(-1 / x); }

// Unlinks regular files only, so an output sent to a device or pipe is left in place. The
// registration is dropped in either case.
void removeIfRegular(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    releasePartialOutput(path);
}

// A row may be shorter than DS_COUNT, even empty; counters past its end read as 0.
int64_t counter(const LibraryDupStat& s, int i) { return i < (int)s.size() ? s[i] : 0; }

} // namespace

int64_t DedupMetrics::estimateLibrarySize(int64_t pairs, int64_t dupPairs, int64_t opticalPairs) {
    int64_t n = pairs - opticalPairs;
    int64_t c = pairs - dupPairs;
    // Without duplicates beyond the optical ones the size has no bound, so 0 is returned: 100
    // pairs with 10 duplicates, all optical, give n = c = 90. No pairs at all end here too.
    if (!(std::max<int64_t>(c, 0) < n)) return 0;
    double k = (double)c / (double)n;
    // With c <= 0 there is no bracket: ln K is undefined.
    double lo = k, hi = k > 0 ? -1 / std::log(k) : std::numeric_limits<double>::quiet_NaN();
    // The tests are negated so that a NaN bound fails them as well. At lo the equation reduces to
    // exp(-1/k), which underflows to 0 for k below roughly 1/745, so such tiny shares also return
    // -1.
    if (!(k > 0) || !(libraryEquation(k, lo) > 0) || !(libraryEquation(k, hi) < 0)) {
        fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, k);
        return -1;
    }
    auto f = [k](double x) { return libraryEquation(k, x); };
    auto tol = [](double a, double b) { return std::fabs(b - a) <= 1e-10; };
    boost::uintmax_t iters = std::numeric_limits<boost::uintmax_t>::max();
    std::pair<double, double> r = boost::math::tools::bisect(f, lo, hi, tol, iters);
    // Scales the midpoint of the final bracket back to pairs: n = 100 and c = 90 give x of about
    // 4.66, hence 466.
    return (int64_t)std::nearbyint((double)n * (r.first + r.second) / 2);
}

void DedupMetrics::write(const std::string& path, int32_t mode, const std::string& commandLine) const {
    FILE* fp = fopen(path.c_str(), "w");
    if (!fp) {
        char why[256];
        snprintf(why, sizeof why, "%s", strerror(errno));
        throw RuntimeError(format_error("Failed to open file %s for write, %s\n", path.c_str(), why));
    }
    registerPartialOutput(path);
    static const std::vector<std::string> noNames;
    const std::vector<std::string>& libs = names ? *names : noNames;
    fprintf(fp, "#QuandrelCommandLine: %s\n", commandLine.c_str());
    if (mode == 1) {
        // Names go out in index order without the index, as the reader numbers them by position.
        for (size_t i = 0; i < stats.size(); ++i) fprintf(fp, "#LIBRARY %s\n", i < libs.size() ? libs[i].c_str() : "");
        // Zero counters are left out; merging adds nothing for them.
        for (size_t i = 0; i < stats.size(); ++i)
            for (int k = 0; k < DS_COUNT; ++k)
                if (counter(stats[i], k)) fprintf(fp, "%zu %s %" PRId64 "\n", i, kDupStatKeys[k], counter(stats[i], k));
    } else {
        // One library with QC failures adds the column for all rows, so header and rows must test
        // the same flag.
        bool qc = false;
        for (const auto& s : stats) qc = qc || counter(s, DS_QCFAIL) != 0;
        fputs(qc ? "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                   "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                   "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n"
                 : "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                   "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                   "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
              fp);
        for (size_t i = 0; i < stats.size(); ++i) {
            const LibraryDupStat& s = stats[i];
            std::string name = i < libs.size() ? libs[i] : std::string();
            if (name.empty()) name = "Unknown Library";
            int64_t unpaired = counter(s, DS_UNPAIRED), paired = counter(s, DS_PAIRED);
            // The paired counters count reads and are halved into pairs, while the optical counter
            // is used as it stands.
            int64_t P = paired / 2, D = counter(s, DS_DUPED_PAIRED) / 2, O = counter(s, DS_OPTICAL_DUP);
            double pct = paired + unpaired ? (double)counter(s, DS_DUPED) / (double)(paired + unpaired) : 0.0;
            int64_t E = estimateLibrarySize(P, D, O);
            fprintf(fp, "%s\t%" PRId64 "\t%" PRId64 "\t", name.c_str(), unpaired, P);
            if (qc) fprintf(fp, "%" PRId64 "\t", counter(s, DS_QCFAIL));
            fprintf(fp, "%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%f\t%" PRId64 "\n",
                    counter(s, DS_SECONDARY_SUPPLEMENTARY), counter(s, DS_UNMAPPED), counter(s, DS_DUPED_UNPAIRED), D,
                    O, pct, E);
            // E > 0 implies P > D, so the division by U is defined. Each value is the expected
            // number of distinct pairs at j times the present depth, relative to those seen now.
            if (E > 0 && stats.size() == 1) {
                fputs("\n#HISTOGRAM\nBIN\tVALUE\n", fp);
                double U = (double)(P - D);
                for (int j = 1; j <= 100; ++j)
                    fprintf(fp, "%.1f\t%f\n", (double)j, (double)E * (1 - std::exp(-((double)j * (double)P) / (double)E)) / U);
            }
        }
    }
    // Buffered data may fail only on flush or close, so both are checked, and fclose runs even
    // after an earlier error. The first error is the one reported.
    bool bad = ferror(fp) != 0;
    int err = bad ? EIO : 0;
    if (fflush(fp) != 0 && !err) err = errno;
    if (fclose(fp) != 0 && !err) err = errno;
    if (bad || err) {
        removeIfRegular(path);
        throw RuntimeError(format_error("%s: Failed to close file %s: %s\n", "Dedup", path.c_str(), strerror(err ? err : EIO)));
    }
    releasePartialOutput(path);
}

namespace {

// Owns the file and the buffer that getline grows, and frees both when a parse error throws.
struct LineReader {
    FILE* fp;
    char* buf = nullptr;
    size_t cap = 0;
    ~LineReader() {
        free(buf);
        if (fp) fclose(fp);
    }
};

const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// The next blank-delimited word of any length; false when there is none.
bool nextWord(const char*& p, std::string& word) {
    p = skipBlanks(p);
    const char* b = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    word.assign(b, p);
    return p != b;
}

// Rejects a missing or out-of-range number and leaves p just past the last digit.
bool nextInteger(const char*& p, long long& v) {
    p = skipBlanks(p);
    if (!*p || *p == '\n') return false;
    char* end;
    errno = 0;
    v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    p = end;
    return true;
}

} // namespace

void mergeMetricsFiles(const std::vector<std::string>& paths, std::vector<LibraryDupStat>& stats,
                       std::vector<std::string>& names) {
    // Counters are added as lines are read, so after a throw stats already holds the lines before
    // the bad one.
    for (const std::string& path : paths) {
        LineReader in{fopen(path.c_str(), "r")};
        if (!in.fp) throw InvalidArgument(format_error("Dedup: cannot open file %s, %s", path.c_str(), strerror(errno)));
        std::vector<std::string> fileNames;
        std::string word;
        long lineNo = 0;
        ssize_t len;
        while ((len = getline(&in.buf, &in.cap, in.fp)) > 0) {
            ++lineNo;
            const char* line = in.buf;
            std::string shown(line, len && line[len - 1] == '\n' ? len - 1 : len);
            if (strncmp(line, "#LIBRARY", 8) == 0) {
                const char* p = line + 8;
                nextWord(p, word);
                // A line without a name still adds an empty entry, which keeps later names at
                // their index.
                fileNames.push_back(word);
                continue;
            }
            if (line[0] == '#') continue;
            const char* p = line;
            long long index, value;
            std::string key;
            // The index is bounded before it can size stats. A blank line fails here too.
            if (!nextInteger(p, index) || index < 0 || index >= kMaxLibraryIndex || !nextWord(p, key) ||
                !nextInteger(p, value))
                throw InvalidArgument(
                    format_error("Dedup: cannot read file %s, line %ld: %.200s", path.c_str(), lineNo, shown.c_str()));
            int k = 0;
            while (kDupStatKeys[k] && key != kDupStatKeys[k]) ++k;
            if (!kDupStatKeys[k])
                throw InvalidArgument(format_error("Dedup: cannot merge file %s, line %ld: unknown key %.100s",
                                                   path.c_str(), lineNo, key.c_str()));
            // Index 3 on empty stats makes four rows, each filled with DS_COUNT zeros so that the
            // addition below stays in range.
            if ((size_t)index >= stats.size()) {
                stats.resize(index + 1);
                for (auto& s : stats)
                    if (s.empty()) s.assign(DS_COUNT, 0);
            }
            stats[index][k] += value;
        }
        // getline ends the loop alike at end of file and on a read error; only ferror tells them
        // apart.
        if (ferror(in.fp))
            throw InvalidArgument(format_error("Dedup: cannot read file %s, line %ld: %.200s", path.c_str(), lineNo + 1,
                                               strerror(errno)));
        if (names.empty()) names = fileNames;
    }
}
