/*
 * Writes the tab-separated result tables and stores gathered counts in a binary partial file that
 * can be read back. Writer and Reader mirror each other: the fields have no tags, so both sides
 * must handle them in the same order and with the same widths. The layout is the tumour name, a
 * byte telling whether a normal follows, the normal's name if so, then one block of records per
 * sample. Reader tracks how many bytes are left and checks stored lengths against that before
 * allocating memory.
 */
#include "algo/onco/ContaminationTables.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

ERROR_FORMATS("Failed to read file %s: %s\n");

namespace contamination_tables {

void writePileupTable(FILE* out, const std::string& sample, const std::vector<ContaminationPileupRecord>& records,
                      bool coveredOnly) {
    fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fputs("contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n", out);
    for (const ContaminationPileupRecord& r : records) {
        if (coveredOnly && !r.hasCoverage()) continue;
        // Positions are stored from 0 and printed from 1, so 999 appears as 1000. The frequency is
        // rounded to three significant digits: 0.012345 becomes 0.0123.
        fprintf(out, "%s\t%u\t%d\t%d\t%d\t%.3g\n", r.contig.c_str(), r.position + 1, r.ref_count, r.alt_count,
                r.other_alt_count, r.allele_frequency);
    }
}

void writeSegmentTable(FILE* out, const std::string& sample, const ContaminationEstimate& model) {
    fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fputs("contig\tstart\tend\tminor_allele_fraction\n", out);
    const auto& segs = model.segments();
    // Stops at the shorter of the two lists, so a segment without a fraction is not printed.
    for (size_t i = 0; i < segs.size() && i < model.minorAlleleFractions.size(); ++i)
        fprintf(out, "%s\t%u\t%u\t%.10g\n", segs[i].front().contig.c_str(), segs[i].front().position + 1,
                segs[i].back().position + 1, model.minorAlleleFractions[i]);
}

void writeContaminationTable(FILE* out, const std::string& sample, double contamination, double error) {
    fputs("sample\tcontamination\terror\n", out);
    fprintf(out, "%s\t%.10g\t%.10g\n", sample.c_str(), contamination, error);
}

namespace {

// Buffered little-endian output (the format's byte order is every
// supported platform's own).
struct Writer {
    FILE* out;
    std::string buf;
    bool ok = true;

    template <class T>
    void put(T v) {
        buf.append(reinterpret_cast<const char*>(&v), sizeof v);
        // Flushing at 1 MiB (1 << 20 bytes) keeps the buffer small however many records there are.
        if (buf.size() >= (1u << 20)) flush();
    }
    void name(const std::string& s) {
        put<int64_t>(int64_t(s.size()));
        buf += s;
    }
    void flush() {
        // After one failed write ok stays false and later data is discarded, so callers can check
        // once at the end.
        if (ok && !buf.empty()) ok = fwrite(buf.data(), 1, buf.size(), out) == buf.size();
        buf.clear();
    }
    void block(const std::vector<ContaminationPileupRecord>& records) {
        int32_t n = 0;
        // The count precedes the records, so this pass must apply the same coverage test as the
        // loop below; otherwise the reader would stop early or run into the next field.
        for (const ContaminationPileupRecord& r : records) n += r.hasCoverage();
        put<int32_t>(n);
        for (const ContaminationPileupRecord& r : records) {
            if (!r.hasCoverage()) continue;
            name(r.contig);
            put<uint32_t>(r.position);
            put<int32_t>(r.ref_count);
            put<int32_t>(r.alt_count);
            put<int32_t>(r.other_alt_count);
            put<double>(r.allele_frequency);
        }
    }
};

// Smallest stored size of one record (empty contig name).
constexpr int64_t kMinRecordBytes = 8 + 4 + 4 + 4 + 4 + 8;

class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {}
    ~Reader() {
        if (fp_) fclose(fp_);
    }
    void open(const std::string& algo) {
        fp_ = fopen(path_.c_str(), "rb");
        if (!fp_) throw InvalidArgument(algo + ": cannot open file " + path_ + ", " + strerror(errno));
        struct stat st;
        if (fstat(fileno(fp_), &st) != 0) fail(strerror(errno));
        // A pipe or other special file has no meaningful size, so the limit is lifted and a
        // truncated stream is caught in read() instead.
        left_ = S_ISREG(st.st_mode) ? int64_t(st.st_size) : INT64_MAX;
    }
    template <class T>
    T get() {
        T v;
        read(&v, sizeof v);
        return v;
    }
    std::string name() {
        const int64_t len = get<int64_t>();
        // Tested before the string is allocated, so a corrupt length gives a clear error and not a
        // huge allocation.
        if (len < 0 || len > left_) fail("a name length of " + std::to_string(len) + " does not fit the file");
        std::string s(size_t(len), '\0');
        if (len) read(&s[0], size_t(len));
        return s;
    }
    void block(std::vector<ContaminationPileupRecord>& out) {
        const int32_t n = get<int32_t>();
        if (n <= 0) return;
        // A record takes at least 32 bytes, so with 320 bytes left a count of 10 passes and 11
        // fails before any memory is reserved.
        if (n > left_ / kMinRecordBytes) fail("a record count of " + std::to_string(n) + " does not fit the file");
        out.reserve(out.size() + size_t(n));
        for (int32_t i = 0; i < n; ++i) {
            ContaminationPileupRecord r;
            r.contig = name();
            r.position = get<uint32_t>();
            r.ref_count = get<int32_t>();
            r.alt_count = get<int32_t>();
            r.other_alt_count = get<int32_t>();
            r.allele_frequency = get<double>();
            out.push_back(std::move(r));
        }
    }
    [[noreturn]] void fail(const std::string& why) {
        throw RuntimeError(format_error("Failed to read file %s: %s\n", path_.c_str(), why.c_str()));
    }

private:
    void read(void* p, size_t n) {
        if (fread(p, 1, n, fp_) != n) fail(ferror(fp_) ? strerror(errno ? errno : EIO) : "unexpected end of file");
        left_ -= int64_t(n);
    }
    std::string path_;
    FILE* fp_ = nullptr;
    int64_t left_ = 0;
};

}  // namespace

bool writePartial(FILE* out, const Partial& p) {
    Writer w{out, {}};
    w.name(p.tumor);
    w.put<uint8_t>(p.hasNormal ? 1 : 0);
    if (p.hasNormal) w.name(p.normal);
    w.block(p.tumorRecords);
    if (p.hasNormal) w.block(p.normalRecords);
    // Sends out what is still buffered; ok is not final until this has run.
    w.flush();
    return w.ok;
}

Partial readPartial(const std::string& algo, const std::string& path) {
    Reader in(path);
    in.open(algo);
    Partial p;
    p.tumor = in.name();
    const uint8_t flag = in.get<uint8_t>();
    // Only 0 and 1 are written for this byte, so a larger value means that the file is damaged or
    // of another kind.
    if (flag > 1) in.fail("a has-normal byte of " + std::to_string(flag));
    p.hasNormal = flag == 1;
    if (p.hasNormal) p.normal = in.name();
    in.block(p.tumorRecords);
    if (p.hasNormal) in.block(p.normalRecords);
    return p;
}

}  // namespace contamination_tables
