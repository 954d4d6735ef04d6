/*
 * Writes a recalibration model as a text table or as a binary partial table, and reads the partial
 * form back. writeRecalTableText turns the counts into empirical qualities on the way, storing
 * them in the model's cells, and prints the arguments, the quantization map and the three tables
 * in that order. writePartialTable saves the cells with the arguments and table shape;
 * readPartialTable sets the model up from the first file and holds later files to it. All output
 * goes through OutputFile, which deletes a regular file unless finish() succeeds. The binary
 * layout carries no field names, so its writer and reader must change together.
 */
#include "algo/qcal/RecalTableFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartialOutput.h"

ERROR_FORMATS("Failed to open file %s: %s\n", "Failed to write to file %s: %s\n", "File %s terminated unexpectedly\n",
              "Partial table %s does not match %s: %s differs\n", "Partial table %s is malformed: %s\n");

namespace {

// Indexed by event number (0 mismatch, 1 insertion, 2 deletion), the same number that blockStart()
// and the context functions take.
const char kEventLetter[3] = {'M', 'I', 'D'};
const char kHeader[] = "#:QUANDREL_QCAL_TABLE";

// An output file that is removed unless it is completed.
class OutputFile {
public:
    // The path is registered only after the open succeeded, so a path that could not be opened is
    // neither registered nor removed by this object.
    explicit OutputFile(const std::string& path, bool binary) : path_(path) {
        fp_ = fopen(path.c_str(), binary ? "wb" : "w");
        if (!fp_) throw InvalidArgument(format_error("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
        registerPartialOutput(path);
    }
    // A stream still open here means finish() was not reached, for example because an exception is
    // unwinding, so the incomplete file is dropped.
    ~OutputFile() {
        if (fp_) {
            fclose(fp_);
            discard();
        }
    }
    FILE* fp() { return fp_; }
    // A zero length is skipped. A short write ends in fail(), which throws, so callers need no
    // check of their own.
    void write(const void* p, size_t n) {
        if (n && fwrite(p, 1, n, fp_) != n) fail(errno);
    }
    void write(const std::string& s) { write(s.data(), s.size()); }
    // Flushes and closes; any failure on the way throws and removes the file.
    void finish() {
        int err = 0;
        // Buffered data may fail only when it reaches the disk, so both the flush and the close
        // are checked. The first error is kept, and EIO stands in when errno was left at 0.
        if (fflush(fp_) != 0 || ferror(fp_)) err = errno ? errno : EIO;
        FILE* f = fp_;
        // Cleared before the close so that the destructor cannot close the stream a second time
        // when this function throws.
        fp_ = nullptr;
        if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
        if (err) {
            discard();
            throw RuntimeError(format_error("Failed to write to file %s: %s\n", path_.c_str(), strerror(err)));
        }
        releasePartialOutput(path_);
    }

private:
    [[noreturn]] void fail(int err) {
        fclose(fp_);
        fp_ = nullptr;
        discard();
        throw RuntimeError(format_error("Failed to write to file %s: %s\n", path_.c_str(),
                                        strerror(err ? err : EIO)));
    }
    // Only a regular file is removed (never a device such as /dev/full).
    void discard() {
        struct stat st;
        // stat follows the path, not the closed stream. The registration is released in either
        // case, whether or not a file was removed.
        if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path_.c_str());
        releasePartialOutput(path_);
    }
    std::string path_;
    FILE* fp_;
};

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Short text is formatted on the stack. vsnprintf returns the full length without the terminator,
// so a result of 512 or more means buf was cut and the text is formatted again at its real size. A
// negative result appends nothing.
void appendf(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n >= (int)sizeof buf) {
        std::string big(n + 1, '\0');
        // The first vsnprintf used up the argument list, so it has to be started again for the
        // second pass.
        va_start(ap, fmt);
        vsnprintf(&big[0], n + 1, fmt, ap);
        va_end(ap);
        // Drops the terminating zero that vsnprintf needed room for.
        big.resize(n);
        out += big;
    } else if (n > 0) {
        out.append(buf, n);
    }
}

// The result points into s or at a literal, so it must not outlive s.
const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }

// Errors are kept as integers scaled by kErrorOne, which lets a cell hold fractions of an error.
// This gives the plain count that the formulas and the printed rows use.
double errorsOf(const QCalDataUnit& u) { return (double)u.errors / (double)AlignQualBase::kErrorOne; }

// Quantization of the quality histogram into at most `levels` intervals.
struct QualInterval {
    // Half-open range of qualities: start belongs to the interval, end does not.
    int start, end;
    int level;
    int64_t obs, errors;
    double logErr;
};

// Starts with one interval per quality and keeps merging the neighbouring pair that costs least
// until at most `levels` remain. The result maps each quality to the score of its interval. With
// as many levels as qualities nothing merges and the map is the identity; 0 levels still leaves
// one interval.
std::vector<int> quantize(const std::vector<int64_t>& hist, uint32_t levels) {
    const int n = (int)hist.size();
    std::vector<QualInterval> single(n), cur;
    for (int q = 0; q < n; ++q) {
        single[q] = {q, q + 1, 0, hist[q], (int64_t)(int32_t)(hist[q] * std::pow(10.0, -q / 10.0)), -q / 10.0};
    }
    cur = single;
    while (cur.size() > levels && cur.size() > 1) {
        size_t bestAt = 0;
        double bestPenalty = 0.0;
        QualInterval best{};
        for (size_t i = 0; i + 1 < cur.size(); ++i) {
            const QualInterval& a = cur[i];
            const QualInterval& b = cur[i + 1];
            QualInterval m{a.start, b.end, std::max(a.level, b.level) + 1, a.obs + b.obs, a.errors + b.errors, 0.0};
            // The error rate of the merged interval, with one added to both counts so that zero
            // errors still give a finite logarithm. For 100 observations each at qualities 10 and
            // 11 the errors are 10 and 7, so logErr is log10(18/201), about -1.048.
            if (m.obs > 0) m.logErr = std::log10((double)(m.errors + 1) / (double)(m.obs + 1));
            // The cost is the distance of each original quality from the merged rate, weighted by
            // its observations: in that example 4.8 + 5.2 = 10. Qualities below 7 add nothing, and
            // an empty interval costs 0, so such merges come early.
            double penalty = 0.0;
            if (m.obs > 0)
                for (int q = std::max(7, a.start); q < b.end; ++q)
                    penalty += single[q].obs * std::fabs(-q / 10.0 - m.logErr);
            // The strict comparison keeps the leftmost of equally cheap pairs, which makes the
            // result repeatable.
            if (i == 0 || penalty < bestPenalty) {
                bestPenalty = penalty;
                bestAt = i;
                best = m;
            }
        }
        cur[bestAt] = best;
        cur.erase(cur.begin() + bestAt + 1);
    }
    std::vector<int> score(n);
    for (const QualInterval& iv : cur) {
        // An interval that was never merged keeps its own quality. A merged one gets 93 when it is
        // empty, otherwise its rate as a quality held within 1 to 93; a logErr of -1.048 gives 10.
        int s;
        if (iv.end - iv.start == 1)
            s = iv.start;
        else if (iv.obs == 0)
            s = 93;
        else
            s = std::min(93, std::max(1, (int)std::lround(-10.0 * iv.logErr)));
        for (int q = iv.start; q < iv.end; ++q) score[q] = s;
    }
    return score;
}

} // namespace

// The model is not const because empiricalQ and estimatedQ are filled in as the tables are built.
// With an empty path nothing happens, so those fields are then left as they were. Cells without
// observations produce no rows.
void writeRecalTableText(AlignQualBase& model, const std::string& path) {
    if (path.empty()) return;
    const int nq = AlignQualBase::kNumQuals;
    const QCalArguments& a = model.args;
    // Diagnostic output on stderr, given only when the environment variable is set. The bit width
    // is the position of the highest set bit, so a value of 5 reports 3 bits; zero is handled
    // apart because __builtin_clzll is undefined for it.
    if (getenv("QualCal_print_max_error")) {
        int64_t mx = 0;
        for (const auto& t : model.tables)
            if (t)
                for (uint32_t c = 0; c < model.tableCells; ++c) mx = std::max(mx, t[c].errors);
        const long v = (long)(mx >> 24);
        fprintf(stderr, "maxError = %ld, %d bits\n", v, v ? 64 - __builtin_clzll((unsigned long long)v) : 0);
    }
    OutputFile out(path, false);
    std::string s;
    s += "#:QUANDREL_QCAL_TABLE.V1:5\n";
    // Each table header states its columns and then its rows. The 17 here is fixed text that
    // matches the argument rows written below, so adding or removing a row means changing it too.
    s += "#:QUANDREL_QCAL_TABLE:2:17;\n#:QUANDREL_QCAL_TABLE:Arguments:Recalibration argument collection values "
         "used in this run\nArgument\tValue\n";
    appendf(s, "binary_tag_name\t%s\n", orNull(a.binaryTagName));
    s += "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n";
    appendf(s, "default_platform\t%s\n", orNull(a.defaultPlatform));
    appendf(s, "deletions_default_quality\t%d\n", (int)a.deletionsDefaultQuality);
    appendf(s, "force_platform\t%s\n", orNull(a.forcePlatform));
    appendf(s, "indels_context_size\t%d\n", (int)a.indelsContextSize);
    appendf(s, "insertions_default_quality\t%d\n", (int)a.insertionsDefaultQuality);
    appendf(s, "low_quality_tail\t%d\n", (int)a.lowQualityTail);
    appendf(s, "maximum_cycle_value\t%d\n", (int)a.maximumCycleValue);
    appendf(s, "mismatches_context_size\t%d\n", (int)a.mismatchesContextSize);
    appendf(s, "mismatches_default_quality\t%d\n", (int)a.mismatchesDefaultQuality);
    appendf(s, "no_standard_covs\t%s\n", a.noStandardCovs ? "true" : "false");
    appendf(s, "quantizing_levels\t%d\n", (int)a.quantizingLevels);
    s += "recalibration_report\tnull\n";
    appendf(s, "run_without_dbsnp\t%s\n", a.runWithoutDbsnp ? "true" : "false");
    s += "solid_nocall_strategy\tTHROW_EXCEPTION\nsolid_recal_mode\tSET_Q_ZERO\n\n";
    out.write(s);

    // Keys in list order with the names their rows are written under.
    struct KeyRows {
        int id;
        std::vector<std::string> names;
    };
    std::vector<KeyRows> keys;
    for (size_t id = 0; id < model.rgList.size(); ++id) {
        // A key may have no table, either because the table list is shorter than the key list or
        // because its slot is empty. Such keys get no rows, so positions in keys can differ from
        // ids in rgList.
        if (id >= model.tables.size() || !model.tables[id]) continue;
        KeyRows k{(int)id, {}};
        auto it = model.keyNames.find(model.rgList[id].key);
        // One table can serve several names, and its rows are then repeated under each of them.
        // Without recorded names the key itself is used.
        if (it != model.keyNames.end() && !it->second.empty())
            k.names = it->second;
        else
            k.names.push_back(model.rgList[id].key);
        keys.push_back(std::move(k));
    }
    // Mismatch cells are indexed by the quality itself, insertion and deletion cells by the
    // quality plus 33. Cell 78 is thus quality 78 for a mismatch and 45 for an insertion.
    auto scoreOf = [](int e, int q) { return e == 0 ? q : q - 33; };

    // Empirical qualities of the quality cells, histogram, reported quality.
    std::vector<int64_t> hist(nq, 0);
    std::vector<double> reported(keys.size() * 3, 0.0);
    for (size_t ki = 0; ki < keys.size(); ++ki) {
        QCalDataUnit* t = model.tables[keys[ki].id].get();
        for (int e = 0; e < 3; ++e) {
            // A block begins with the total cell of the event, followed by one cell per quality,
            // hence block[1 + q].
            QCalDataUnit* block = t + model.blockStart(e);
            double expected = 0.0, observed = 0.0;
            for (int q = 0; q < nq; ++q) {
                QCalDataUnit& c = block[1 + q];
                if (c.observations <= 0) continue;
                const int sc = scoreOf(e, q);
                c.empiricalQ = bayesianEmpiricalQuality(c.observations, 93, sc, errorsOf(c));
                // The histogram counts observations by rounded empirical quality, over all keys
                // and events together, and not by the quality that was reported.
                const int bin = (int)std::lround(c.empiricalQ);
                if (bin >= 0 && bin < nq) hist[bin] += c.observations;
                // Sums the errors that the reported qualities predict. With 100 bases at quality
                // 10 and 100 at 20 this is 10 + 1 = 11 out of 200, which gives a reported quality
                // of about 12.6 below.
                expected += c.observations * std::pow(10.0, -sc / 10.0);
                observed += c.observations;
            }
            // A read group whose bases all lie beyond the quality cells has no
            // reported quality to estimate: 0 stands in.
            reported[ki * 3 + e] = observed > 0 ? -10.0 * std::log10(expected / observed) : 0.0;
        }
    }

    // Has to wait until every key and event has been added to the histogram, since merging depends
    // on the complete counts.
    const std::vector<int> quantized = quantize(hist, model.args.quantizingLevels);
    s.clear();
    appendf(s, "%s:3:%d\n%s:Quantized:Quality quantization map\nQualityScore\tCount\tQuantizedScore\n", kHeader, nq,
            kHeader);
    for (int q = 0; q < nq; ++q) appendf(s, "%d\t%ld\t%d\n", q, (long)hist[q], quantized[q]);
    s += "\n";
    out.write(s);

    // Writes the row once per name and counts each copy, because the header must state the rows
    // really present and not the number of cells.
    auto writeRows = [&](const KeyRows& k, const std::string& row, std::string& dst, size_t& count) {
        for (const std::string& name : k.names) {
            dst += name;
            dst += row;
            ++count;
        }
    };

    // RecalTable0.
    {
        // The rows are collected before the header is written, since the header needs their count.
        std::string rows, row;
        size_t count = 0;
        for (size_t ki = 0; ki < keys.size(); ++ki) {
            QCalDataUnit* t = model.tables[keys[ki].id].get();
            for (int e = 0; e < 3; ++e) {
                QCalDataUnit& c = t[model.blockStart(e)];
                if (c.observations <= 0) continue;
                // Must be set before the next line, which uses it as the reported quality of the
                // whole read group. It comes from the loop above, where it was averaged over the
                // quality cells.
                c.estimatedQ = reported[ki * 3 + e];
                c.empiricalQ = bayesianEmpiricalQuality(c.observations, 93, c.estimatedQ, errorsOf(c));
                row.clear();
                appendf(row, "\t%c\t%.4f\t%.4f\t%ld\t%.2f\n", kEventLetter[e], c.empiricalQ, c.estimatedQ,
                        (long)c.observations, errorsOf(c));
                writeRows(keys[ki], row, rows, count);
            }
        }
        s.clear();
        appendf(s, "%s:6:%zu\n%s:RecalTable0:\n", kHeader, count, kHeader);
        s += "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n";
        out.write(s);
        out.write(rows);
        out.write("\n", 1);
    }
    // RecalTable1.
    {
        std::string rows, row;
        size_t count = 0;
        for (const KeyRows& k : keys) {
            QCalDataUnit* t = model.tables[k.id].get();
            for (int e = 0; e < 3; ++e) {
                const QCalDataUnit* block = t + model.blockStart(e);
                for (int q = 0; q < nq; ++q) {
                    const QCalDataUnit& c = block[1 + q];
                    if (c.observations <= 0) continue;
                    row.clear();
                    // The empiricalQ printed here was computed by the histogram loop above, under
                    // the same test for observations.
                    appendf(row, "\t%d\t%c\t%.2f\t%ld\t%.2f\n", scoreOf(e, q), kEventLetter[e], c.empiricalQ,
                            (long)c.observations, errorsOf(c));
                    writeRows(k, row, rows, count);
                }
            }
        }
        s.clear();
        appendf(s, "%s:6:%zu\n%s:RecalTable1:\n", kHeader, count, kHeader);
        s += "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n";
        out.write(s);
        out.write(rows);
        out.write("\n", 1);
    }
    // RecalTable2: all context rows, then all cycle rows. Rows are counted
    // first so that the body can be streamed after the header.
    {
        size_t count = 0;
        const int32_t m = model.args.maximumCycleValue;
        // Pass 0 only counts and then writes the header; pass 1 writes the rows. Both walk the
        // cells with the same test, so the stated count holds as long as any change to the loops
        // applies to both passes.
        for (int pass = 0; pass < 2; ++pass) {
            std::string rows, row;
            for (int part = 0; part < 2; ++part) {
                for (const KeyRows& k : keys) {
                    QCalDataUnit* t = model.tables[k.id].get();
                    for (int e = 0; e < 3; ++e) {
                        QCalDataUnit* block = t + model.blockStart(e);
                        const int kk = (int)model.contextK(e);
                        const uint32_t nctx = 1u << (2 * kk);
                        // Context and cycle cells are laid out alike, one run of `stride` cells
                        // per quality, so the same loops serve both parts with a different start,
                        // stride and number of values.
                        const uint32_t stride = part == 0 ? model.contextStride(e) : model.cycleStride();
                        QCalDataUnit* cells = block + (part == 0 ? model.contextOffset(e) : model.cycleOffset(e));
                        const uint32_t nval = part == 0 ? nctx : (uint32_t)(2 * m + 1);
                        for (int q = 0; q < nq; ++q) {
                            for (uint32_t v = 0; v < nval; ++v) {
                                QCalDataUnit& c = cells[q * stride + v];
                                if (c.observations <= 0) continue;
                                if (pass == 0) {
                                    count += k.names.size();
                                    continue;
                                }
                                c.empiricalQ =
                                    bayesianEmpiricalQuality(c.observations, 93, scoreOf(e, q), errorsOf(c));
                                row.clear();
                                appendf(row, "\t%d\t", scoreOf(e, q));
                                if (part == 0) {
                                    // A context packs two bits per base with the first letter in
                                    // the lowest bits. With two bases, v = 6 is binary 0110: the
                                    // low pair 2 gives G, the next pair 1 gives C, and the text is
                                    // "GC".
                                    for (int j = 0; j < kk; ++j) row += "ACGT"[(v >> (2 * j)) & 3];
                                    row += "\tContext";
                                } else {
                                    // Cycles run from -m to m and are stored shifted up by m. With
                                    // m = 500, v = 0 is cycle -500, v = 500 is 0 and v = 1000 is
                                    // 500.
                                    appendf(row, "%d\tCycle", (int)v - m);
                                }
                                appendf(row, "\t%c\t%.2f\t%ld\t%.2f\n", kEventLetter[e], c.empiricalQ,
                                        (long)c.observations, errorsOf(c));
                                // The rows were already counted in pass 0, so this count is thrown
                                // away.
                                size_t dummy = 0;
                                writeRows(k, row, rows, dummy);
                                // Context and cycle rows can be very many, so they go out in
                                // pieces of about 1 MiB and are not held in memory together.
                                if (rows.size() > (1 << 20)) {
                                    out.write(rows);
                                    rows.clear();
                                }
                            }
                        }
                    }
                }
            }
            if (pass == 0) {
                s.clear();
                appendf(s, "%s:8:%zu\n%s:RecalTable2:\n", kHeader, count, kHeader);
                s += "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
                     "Observations\tErrors\n";
                out.write(s);
            } else {
                out.write(rows);
                out.write("\n", 1);
            }
        }
    }
    // Without this call the destructor would treat the table as incomplete and remove it.
    out.finish();
}

// ---------------------------------------------------------------------------
// Partial table.

namespace {

// Collects fields in memory; the caller writes buf out and clears it. BinReader reads the same
// widths back.
class BinWriter {
public:
    void u8(uint8_t v) { buf.push_back((char)v); }
    void u32(uint32_t v) { byteorder::append(buf, v); }
    void i32(int32_t v) { byteorder::append(buf, v); }
    void i64(int64_t v) { byteorder::append(buf, v); }
    // The bit pattern is copied, so a double takes the same byte-order path as an integer and
    // returns exactly as it was.
    void f64(double v) {
        uint64_t u;
        memcpy(&u, &v, 8);
        byteorder::append(buf, u);
    }
    void text(const std::string& s) {
        u32((uint32_t)s.size());
        buf += s;
    }
    // Four fields of 8 bytes, 32 in all. BinReader::cells relies on this size and order.
    void cell(const QCalDataUnit& c) {
        f64(c.estimatedQ);
        f64(c.empiricalQ);
        i64(c.observations);
        i64(c.errors);
    }
    std::string buf;
};

// The order and width of these fields is the file format. readArgumentsBinary must consume them in
// the same sequence, or everything after the first difference is misread.
void writeArgumentsBinary(BinWriter& w, const QCalArguments& a) {
    w.u32((uint32_t)a.qualityCap);
    w.text(a.binaryTagName);
    w.u32((uint32_t)a.covariate.size());
    for (const std::string& c : a.covariate) w.text(c);
    w.text(a.defaultPlatform);
    w.u8((uint8_t)a.deletionsDefaultQuality);
    w.text(a.forcePlatform);
    w.u32(a.indelsContextSize);
    w.u8((uint8_t)a.insertionsDefaultQuality);
    w.u8((uint8_t)a.lowQualityTail);
    w.u32((uint32_t)a.maximumCycleValue);
    w.u32(a.mismatchesContextSize);
    w.u8((uint8_t)a.mismatchesDefaultQuality);
    w.u8(a.noStandardCovs ? 1 : 0);
    w.u32(a.quantizingLevels);
    w.f64(a.priorQuality);
    w.u8(a.runWithoutDbsnp ? 1 : 0);
    w.u32((uint32_t)a.preservedQualityThreshold);
    w.u32((uint32_t)a.keepFileQuantization);
    w.u8(a.tailThreshold);
}

// Reads a partial file with every length checked against what is left.
class BinReader {
public:
    BinReader(const std::string& path) : path_(path) {
        fp_ = fopen(path.c_str(), "rb");
        if (!fp_) throw RuntimeError(format_error("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
        struct stat st;
        // If the size cannot be obtained nothing counts as left, and the first read reports the
        // file as cut short.
        left_ = fstat(fileno(fp_), &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    ~BinReader() { fclose(fp_); }
    // Every read ends up here, so left_ stays in step with the position in the file.
    void bytes(void* p, size_t n) {
        if (n > left_ || fread(p, 1, n, fp_) != n) cut();
        left_ -= n;
    }
    uint8_t u8() {
        uint8_t v;
        bytes(&v, 1);
        return v;
    }
    uint32_t u32() {
        char b[4];
        bytes(b, 4);
        return byteorder::get<uint32_t>(b);
    }
    int32_t i32() { return (int32_t)u32(); }
    double f64() {
        char b[8];
        bytes(b, 8);
        uint64_t u = byteorder::get<uint64_t>(b);
        double d;
        memcpy(&d, &u, 8);
        return d;
    }
    std::string text() {
        const uint32_t n = u32();
        // The length is compared with the rest of the file before the string is allocated, so a
        // damaged length cannot cause a huge allocation.
        if (n > left_) cut();
        std::string s(n, '\0');
        bytes(&s[0], n);
        return s;
    }
    // A count of items of at least `unit` bytes each that must fit the rest.
    uint32_t count(size_t unit) {
        // Bounds the loops and allocations sized by this number. With 100 bytes left and a unit of
        // 8, a count of 12 passes and 13 is refused.
        const uint32_t n = u32();
        if ((uint64_t)n * unit > left_) cut();
        return n;
    }
    void cells(QCalDataUnit* c, uint32_t n) {
        // Widened before multiplying: in 32 bits, 134217728 cells of 32 bytes would wrap to 0 and
        // pass the check.
        if ((uint64_t)n * 32 > left_) cut();
        char b[32];
        for (uint32_t i = 0; i < n; ++i) {
            bytes(b, 32);
            uint64_t u;
            u = byteorder::get<uint64_t>(b);
            memcpy(&c[i].estimatedQ, &u, 8);
            u = byteorder::get<uint64_t>(b + 8);
            memcpy(&c[i].empiricalQ, &u, 8);
            c[i].observations = (int64_t)byteorder::get<uint64_t>(b + 16);
            c[i].errors = (int64_t)byteorder::get<uint64_t>(b + 24);
        }
    }
    uint64_t left() const { return left_; }
    [[noreturn]] void cut() {
        throw RuntimeError(format_error("File %s terminated unexpectedly\n", path_.c_str()));
    }

private:
    std::string path_;
    FILE* fp_;
    uint64_t left_;
};

// Mirrors writeArgumentsBinary field by field. Signed bytes are written as unsigned ones and cast
// back here.
void readArgumentsBinary(QCalArguments& a, BinReader& r) {
    a.qualityCap = (int32_t)r.u32();
    a.binaryTagName = r.text();
    // Each name takes at least the 4 bytes of its length, which is the unit for the check.
    const uint32_t ncov = r.count(4);
    a.covariate.clear();
    for (uint32_t i = 0; i < ncov; ++i) a.covariate.push_back(r.text());
    a.defaultPlatform = r.text();
    a.deletionsDefaultQuality = (int8_t)r.u8();
    a.forcePlatform = r.text();
    a.indelsContextSize = r.u32();
    a.insertionsDefaultQuality = (int8_t)r.u8();
    a.lowQualityTail = (int8_t)r.u8();
    a.maximumCycleValue = (int32_t)r.u32();
    a.mismatchesContextSize = r.u32();
    a.mismatchesDefaultQuality = (int8_t)r.u8();
    a.noStandardCovs = r.u8() != 0;
    a.quantizingLevels = r.u32();
    a.priorQuality = r.f64();
    a.runWithoutDbsnp = r.u8() != 0;
    a.preservedQualityThreshold = (int32_t)r.u32();
    a.keepFileQuantization = (int32_t)r.u32();
    a.tailThreshold = r.u8();
}

} // namespace

// A failed write throws and leaves no partial regular file at the path.
void writeTextFile(const std::string& path, const std::string& content) {
    OutputFile out(path, false);
    out.write(content);
    out.finish();
}

// Layout: arguments, table shape, number of keys, then for each key its cell count, name and
// cells, and last the names recorded per key. An empty path writes nothing.
void writePartialTable(const AlignQualBase& model, const std::string& path) {
    if (path.empty()) return;
    OutputFile out(path, true);
    BinWriter w;
    writeArgumentsBinary(w, model.args);
    const AlignQualBase::Shape& sh = model.shape;
    w.u32(sh.qualCells);
    for (uint32_t b : sh.blockCells) w.u32(b);
    w.u32(sh.minCountedQual);
    w.u32(sh.contextCellsM);
    w.u32(sh.contextCellsID);
    w.i32(sh.cycleLow);
    w.i32(sh.cycleHigh);
    w.u32((uint32_t)model.rgList.size());
    out.write(w.buf);
    for (size_t id = 0; id < model.rgList.size(); ++id) {
        w.buf.clear();
        const QCalDataUnit* t = id < model.tables.size() ? model.tables[id].get() : nullptr;
        // A count of 0 marks a key without a table, and neither name nor cells follow. The entry
        // is still written because a key is identified by its position in the list.
        w.u32(t ? model.tableCells : 0);
        if (!t) {
            out.write(w.buf);
            continue;
        }
        w.text(model.rgList[id].key);
        for (uint32_t c = 0; c < model.tableCells; ++c) {
            w.cell(t[c]);
            if (w.buf.size() >= (1 << 20)) {
                out.write(w.buf);
                w.buf.clear();
            }
        }
        out.write(w.buf);
    }
    // Names in key order.
    w.buf.clear();
    // The number of entries comes before them in the file but is known only after the loop, so
    // they are gathered in a buffer of their own.
    uint32_t entries = 0;
    BinWriter names;
    for (const auto& k : model.rgList) {
        auto it = model.keyNames.find(k.key);
        if (it == model.keyNames.end()) continue;
        ++entries;
        names.text(k.key);
        names.u32((uint32_t)it->second.size());
        for (const std::string& n : it->second) names.text(n);
    }
    w.u32(entries);
    out.write(w.buf);
    out.write(names.buf);
    out.finish();
}

// Returns the tables of one partial file in key order, with null for keys that have none; they are
// not stored in model. The first file sets the model's arguments, shape and key list. For later
// files a difference from these throws, naming both paths.
AlignQualBase::TableVector readPartialTable(AlignQualBase& model, const std::string& path, bool first,
                                            const std::string& firstPath) {
    BinReader r(path);
    auto differs = [&](const char* what) {
        return RuntimeError(
            format_error("Partial table %s does not match %s: %s differs\n", path.c_str(), firstPath.c_str(), what));
    };
    auto malformed = [&](const char* what) {
        return RuntimeError(format_error("Partial table %s is malformed: %s\n", path.c_str(), what));
    };
    QCalArguments a;
    readArgumentsBinary(a, r);
    AlignQualBase::Shape sh;
    sh.qualCells = r.u32();
    for (uint32_t& b : sh.blockCells) b = r.u32();
    sh.minCountedQual = r.u32();
    sh.contextCellsM = r.u32();
    sh.contextCellsID = r.u32();
    sh.cycleLow = r.i32();
    sh.cycleHigh = r.i32();
    if (first) {
        // Checked before initTables uses these values. A context of k bases has 4^k values, so 15
        // gives 2^30, while 16 would no longer fit in 32 bits.
        if (a.mismatchesContextSize < 1 || a.mismatchesContextSize > 15 || a.indelsContextSize < 1 ||
            a.indelsContextSize > 15 || a.maximumCycleValue < 1 || a.maximumCycleValue > 1000000)
            throw malformed("arguments out of range");
        model.args = a;
        model.cycleKeyTable.clear();
        model.initTables();
        // The stored shape must equal the one the model has after being set up from the stored
        // arguments; otherwise the cells would be read under the wrong layout.
        if (!(sh == model.shape)) throw malformed("table shape");
    } else {
        if (!(a == model.args)) throw differs("arguments");
        if (!(sh == model.shape)) throw differs("table shape");
    }
    // Every key occupies at least the 4 bytes of its cell count.
    const uint32_t nkeys = r.count(4);
    if (!first && nkeys != model.rgList.size()) throw differs("key list");
    if (first) {
        model.rgList.assign(nkeys, {-1, std::string()});
        model.keyIds.clear();
        model.keyNames.clear();
    }
    AlignQualBase::TableVector out(nkeys);
    for (uint32_t i = 0; i < nkeys; ++i) {
        const uint32_t n = r.u32();
        // The key's name is unknown at this point and stays empty in rgList, so a later file that
        // has a table for this position can still supply it.
        if (n == 0) continue;
        if (n != model.tableCells) throw first ? malformed("table size") : differs("table size");
        std::string key = r.text();
        std::string& known = model.rgList[i].key;
        // The first table seen at a position names it, and later files must agree. A name already
        // held by another position is refused, since keyIds maps each name to one index.
        if (known.empty()) {
            if (model.keyIds.count(key)) throw malformed("key list");
            known = key;
            model.keyIds[key] = (int)i;
        } else if (known != key) {
            throw differs("key list");
        }
        // Makes sure the cells can all be present before memory for the table is allocated.
        if ((uint64_t)n * 32 > r.left()) r.cut();
        out[i] = AlignQualBase::newTable(n);
        r.cells(out[i].get(), n);
    }
    // The smallest entry is two 4-byte numbers: the length of an empty key and a name count of 0.
    const uint32_t nnames = r.count(8);
    for (uint32_t j = 0; j < nnames; ++j) {
        std::string key = r.text();
        const uint32_t cnt = r.count(4);
        std::vector<std::string> names;
        for (uint32_t k = 0; k < cnt; ++k) names.push_back(r.text());
        // A list read from a later file replaces the one held for the same key.
        model.keyNames[key] = std::move(names);
    }
    // Only makes room, with empty slots for the new positions; tables already in the model stay
    // where they are.
    if (model.tables.size() < nkeys) model.tables.resize(nkeys);
    return out;
}
