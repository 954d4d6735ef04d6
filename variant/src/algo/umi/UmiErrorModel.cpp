/*
 * Saves, loads and creates UMI error models and wraps a chosen model for repeat-aware use. A model
 * file holds the class name, two group sizes and then the group's models; createFromFile() reads
 * the name to pick the class, and load() reopens the file and checks the name again. The wrappers
 * filled here hold plain pointers to models and repeat marks, so those must outlive them. The rest
 * builds single models from parameters, fits a geometric ratio to counts and prints indel
 * profiles.
 */
#include "algo/umi/UmiErrorModel.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiDatum.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/Read.h"

ERROR_FORMATS("Cannot open file %s: %s\n", "Cannot write file %s: %s\n");

namespace UMI_MODEL {

namespace {

// A new class needs its name here, a branch in createFromFile(), where the last else takes any
// other known name as UMIIndelErrorModel, and a larger kMaxKnownNameLen if its name is longer.
const char* const kClassNames[] = {"UMIBaseErrorModel", "UMIIndelErrorModel", "UMIBaseErrorModelByBigData",
                                   "UMIIndelErrorModelByBigData"};
// The longest class name with its NUL: the factory refuses longer heads
// than any class has, though a class's own load takes up to 64.
constexpr int kMaxKnownNameLen = 28;
constexpr int kMaxNameLen = 64;

}  // namespace

void FileCloser::operator()(FILE* f) const {
    if (f) fclose(f);
}

FilePtr open_model_file(const char* path, const char* mode) {
    FilePtr f(fopen(path, mode));
    if (!f) throw InvalidArgument(format_error("Cannot open file %s: %s\n", path, strerror(errno)));
    return f;
}

// The class name of the file head; a name length above maxLen, a short
// read or a missing NUL is a damaged file.
std::string read_class_name(FILE* f, const char* path, int maxLen) {
    if (maxLen > kMaxNameLen) maxLen = kMaxNameLen;
    int32_t len;
    if (fread(&len, 1, 4, f) != 4) throw_model_load_error(path, f, "short name length");
    if (len < 1 || len > maxLen) throw_model_load_error(path, f, "class name length out of range");
    char buf[kMaxNameLen];
    if (fread(buf, 1, len, f) != (size_t)len) throw_model_load_error(path, f, "short class name");
    if (buf[len - 1] != 0) throw_model_load_error(path, f, "class name without its NUL");
    return std::string(buf);
}

UMIErrorModel::UMIErrorModel(const UMIModelParam& p, const char* n) : param(p), name(n) {}

UMIErrorModel::~UMIErrorModel() = default;

void UMIErrorModel::writeHead(FILE* f) const {
    // The stored length counts the NUL: UMIBaseErrorModel is written with 18.
    int32_t len = (int32_t)name.size() + 1;
    fwrite(&len, 1, 4, f);
    fwrite(name.c_str(), 1, len, f);
}

void UMIErrorModel::readHead(FILE* f, const char* path) const {
    std::string found = read_class_name(f, path, 64);
    if (found != name) throw_model_load_error(path, f, "class name of another model kind");
}

bool UMIErrorModel::save(const char* path) const {
    FilePtr f = open_model_file(path, "w");
    writeHead(f.get());
    fwrite(&minGroupSize, 1, 4, f.get());
    fwrite(&maxGroupSize, 1, 4, f.get());
    group.save(f.get());
    bool bad = ferror(f.get()) != 0;
    int err = errno;
    // Closing flushes the last buffered bytes and can itself fail, so the file is released from
    // its owner, whose closer drops that result. fclose runs even after an earlier error, and the
    // first errno is kept.
    if (fclose(f.release()) != 0 && !bad) {
        bad = true;
        err = errno;
    }
    if (bad) throw_model_write_error(path, err);
    return true;
}

void throw_model_write_error(const char* path, int err) {
    // A half-written model must not pass for a whole one.
    struct stat st;
    // Only a regular file is removed, so saving to a device or pipe leaves it in place. err comes
    // in as an argument because these calls may change errno.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
    throw InvalidArgument(format_error("Cannot write file %s: %s\n", path, strerror(err ? err : EIO)));
}

bool UMIErrorModel::load(const char* path) {
    FilePtr f = open_model_file(path, "r");
    readHead(f.get(), path);
    int32_t sizes[2];
    if (fread(sizes, 1, 8, f.get()) != 8) throw_model_load_error(path, f.get(), "short group sizes");
    group.name = name;
    group.load(f.get(), path);
    // Set only after the group has loaded, so a throw on the way leaves the old sizes.
    minGroupSize = sizes[0];
    maxGroupSize = sizes[1];
    return true;
}

std::unique_ptr<UMIErrorModel> UMIErrorModel::createFromFile(const UMIModelParam& param, const char* path) {
    std::string cls;
    {
        FilePtr f = open_model_file(path, "r");
        cls = read_class_name(f.get(), path, kMaxKnownNameLen);
        bool known = false;
        for (const char* n : kClassNames) known |= cls == n;
        if (!known) throw_model_load_error(path, f.get(), "unknown model class");
    }
    std::unique_ptr<UMIErrorModel> m;
    if (cls == "UMIBaseErrorModelByBigData")
        m.reset(new UMIBaseErrorModelByBigData(param));
    else if (cls == "UMIIndelErrorModelByBigData")
        m.reset(new UMIIndelErrorModelByBigData(param));
    else if (cls == "UMIBaseErrorModel")
        m.reset(new UMIBaseErrorModel(param));
    else
        m.reset(new UMIIndelErrorModel(param));
    m->load(path);
    return m;
}

RepAwareErrorModel* UMIErrorModel::getRepAwareModel(int count, int readflag) const {
    std::unique_ptr<RepAwareErrorModel> w(new RepAwareErrorModel());
    fillRepAwareModel(*w, count, readflag);
    return w.release();
}

void UMIErrorModel::fillRepAwareModel(RepAwareErrorModel& w, int count, int readflag) const {
    w.defaultModel = getErrorModel(count, readflag);
    w.rep_em.clear();
    for (const auto& e : repGroups)
        if (const ErrorModel* m = e.second->getErrorModel(count, readflag)) w.rep_em[e.first] = m;
    w.dim = 4;
    w.repLo = repLo;
    w.repHi = repHi;
}

// Returns null when a repeat model finds no marked offset; otherwise the caller owns the wrapper,
// but not the model or repMask it points to.
RepAwareErrorModel* UMIErrorModel::newRepAwareModel(const ErrorModel* model, const std::vector<unsigned char>& repMask,
                                                    int consensusLen) const {
    std::unique_ptr<RepAwareErrorModel> w(new RepAwareErrorModel());
    if (!fillWindowModel(*w, model, repMask, consensusLen)) return nullptr;
    return w.release();
}

bool UMIErrorModel::fillWindowModel(RepAwareErrorModel& w, const ErrorModel* model,
                                    const std::vector<unsigned char>& repMask, int consensusLen) const {
    // Cleared first because w may be reused, and the repeat branch below leaves defaultModel null.
    w.defaultModel = nullptr;
    w.rep_mask = nullptr;
    if (isRepModel) {
        bool anyRepeat = false;
        for (unsigned char b : repMask) anyRepeat |= b != 0;
        // An empty or all-zero mask ends here with w only partly updated, so the caller must not
        // use it after false.
        if (!anyRepeat) return false;
        // A reused wrapper keeps its one map node.
        if (w.rep_em.size() != 1 || w.rep_em.begin()->first != std::make_pair(repLo, repHi)) w.rep_em.clear();
        w.rep_em[{repLo, repHi}] = model;
        w.rep_mask = &repMask;
    } else {
        w.rep_em.clear();
        w.defaultModel = model;
    }
    w.start = 0;
    w.end = consensusLen;
    w.dim = numStates();
    w.repLo = repLo;
    w.repHi = repHi;
    return true;
}

void UMIErrorModel::setSingleModel(const double* params, int) {
    group.clear();
    group.name = name;
    group.models.emplace_back(newErrorModel(params));
    // A table of one row and one column; it borrows the pointer that models holds.
    group.modelTable.assign(1, {group.models.back().get()});
}

ErrorModel* UMIBaseErrorModel::newErrorModel(const double* params) const {
    std::unique_ptr<SimpleBaseErrorModelWithLookupTable> m(new SimpleBaseErrorModelWithLookupTable());
    m->init(0, false, params[0]);
    return m.release();
}

ErrorModel* UMIIndelErrorModel::newErrorModel(const double* params) const {
    std::unique_ptr<IndelErrorModel> m(new IndelErrorModel());
    m->init(params, params + 2, param.indel_err_cutoff, weights.empty() ? nullptr : weights.data());
    return m.release();
}

// Fits a least-squares line to the logs of up to three positive counts, lowest keys first, and
// sets ratio to e to the slope. Counts 100, 10 and 1 at keys 1, 2 and 3 give 0.1. With fewer than
// two entries ratio is left untouched.
void fitGeometricRatio(const std::map<int32_t, int64_t>& counts, double* ratio) {
    if (counts.size() < 2) return;
    const size_t want = counts.size() < 3 ? counts.size() : 3;
    double x[3], y[3];
    size_t k = 0;
    for (const auto& e : counts) {
        if (k == want) break;
        // The log needs a positive count. A skipped entry uses up no place, and the real keys keep
        // the spacing right: counts 8, 0, 2 at keys 1, 2, 3 leave x at 1 and 3 and give 0.5.
        if (e.second <= 0) continue;
        x[k] = e.first;
        y[k] = std::log((double)e.second);
        ++k;
    }
    double slope = 0;
    if (k) {
        double mx = 0, my = 0;
        for (size_t i = 0; i < k; ++i) mx += x[i], my += y[i];
        mx /= k;
        my /= k;
        double sxy = 0, sxx = 0;
        for (size_t i = 0; i < k; ++i) {
            sxy += (x[i] - mx) * (y[i] - my);
            sxx += (x[i] - mx) * (x[i] - mx);
        }
        // With a single usable point sxx is 0, so the slope stays 0 and the ratio becomes 1.
        if (sxx != 0) slope = sxy / sxx;
    }
    *ratio = std::exp(slope);
}

// Each indel gets its own line, indented to its index, and the last line shows the whole profile.
// For (0,0), (1,2), (-1,0) the lines after the head are -II and --#.
std::string indelProfileText(const std::string& readName, const std::string& cigar,
                             const std::vector<std::pair<int32_t, int32_t>>& profile) {
    std::string out = readName + " " + cigar + "\n";
    for (size_t i = 0; i < profile.size(); ++i) {
        if (profile[i].first < 0 || profile[i].second == 0) continue;
        for (size_t j = 0; j < i; ++j) out += profile[j].first < 0 ? '#' : '-';
        int len = profile[i].second;
        out.append((size_t)std::abs(len), len > 0 ? 'I' : 'D');
        out += '\n';
    }
    for (const auto& p : profile) out += p.first < 0 ? '#' : '-';
    out += '\n';
    return out;
}

void dumpIndelProfile(const Read* read, const std::vector<std::pair<int32_t, int32_t>>& profile) {
    // A read without a name is printed with an empty one.
    std::string text = indelProfileText(read->name ? read->name : "", read->getCigarString(), profile);
    fputs(text.c_str(), stderr);
}

}  // namespace UMI_MODEL
