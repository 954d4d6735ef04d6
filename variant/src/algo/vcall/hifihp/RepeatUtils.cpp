#include "algo/vcall/hifihp/RepeatUtils.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/IOHandle.h"

ERROR_FORMATS("Repeat statistics: histogram of %s has %zu counts, adding %zu");

namespace RepeatUtils {

namespace {

struct BaseTable {
    signed char code[256];
    BaseTable()
    {
        std::fill(code, code + 256, -1);
        const char* letters = "ACGT";
        for (int i = 0; i < 4; ++i) {
            code[(unsigned char)letters[i]] = i;
            code[(unsigned char)(letters[i] | 0x20)] = i;
        }
    }
};

const BaseTable kBases;

std::vector<Code> sortedCodes(size_t n, const std::unordered_map<Code, std::vector<uint32_t>>* s,
                              const std::unordered_map<Code, std::vector<double>>* m)
{
    std::vector<Code> codes;
    codes.reserve(n);
    if (s)
        for (const auto& e : *s) codes.push_back(e.first);
    if (m)
        for (const auto& e : *m) codes.push_back(e.first);
    std::sort(codes.begin(), codes.end(), contextLess);
    return codes;
}

}  // namespace

int baseCode(char c) { return kBases.code[(unsigned char)c]; }

char baseLetter(int code) { return "ACGT"[code & 3]; }

Code makeCode(int count, const char* unit, int unitLen, int flankLen, const char* left, const char* right)
{
    if (count < 1 || count > kMaxCount || unitLen < 1 || unitLen > kMaxUnit || flankLen < 0 || flankLen > kMaxFlank)
        return 0;
    Code c = Code(count) | (Code(unitLen - 1) << 10) | (Code(flankLen) << 20);
    for (int k = 0; k < unitLen; ++k) {
        int b = baseCode(unit[k]);
        if (b < 0) return 0;
        c |= Code(b) << (12 + 2 * k);
    }
    for (int k = 0; k < flankLen; ++k) {
        int l = baseCode(left[k]);
        int r = baseCode(right[flankLen - 1 - k]);
        if (l < 0 || r < 0) return 0;
        c |= Code(l) << (44 + 2 * k);
        c |= Code(3 - r) << (24 + 2 * k);
    }
    return c;
}

Code shorten(Code c)
{
    Code low = c & 0xfffff;
    Code flank = Code(codeFlankLen(c) - 1) & 0xf;
    return low | (flank << 20) | ((codeRightField(c) >> 2) << 24) | ((codeLeftField(c) >> 2) << 44);
}

std::string contextString(Code c)
{
    int L = codeFlankLen(c), u = codeUnitLen(c);
    std::string s;
    s.reserve(2 * L + u);
    uint64_t left = codeLeftField(c), right = codeRightField(c);
    for (int k = 0; k < L; ++k) s += char(baseLetter(int(left >> (2 * k))) | 0x20);
    for (int k = 0; k < u; ++k) s += baseLetter(int(c >> (12 + 2 * k)));
    // Pair k of the right flank is the base L-1-k after the repeat.
    for (int j = 0; j < L; ++j) s += char(baseLetter(3 - int((right >> (2 * (L - 1 - j))) & 3)) | 0x20);
    return s;
}

bool contextLess(Code a, Code b)
{
    auto key = [](Code c) {
        return std::make_tuple(codeUnitLen(c), codeUnitField(c), codeCount(c), codeFlankLen(c), codeLeftField(c),
                               codeRightField(c));
    };
    return key(a) < key(b);
}

void Stat::add(Code c, Hist& hist)
{
    Hist& h = table_[c];
    if (h.empty()) {
        h.swap(hist);
        hist.clear();
        return;
    }
    if (h.size() != hist.size())
        throw RuntimeError(format_error("Repeat statistics: histogram of %s has %zu counts, adding %zu",
                                        contextString(c).c_str(), h.size(), hist.size()));
    for (size_t i = 0; i < h.size(); ++i) h[i] += hist[i];
}

void Stat::addCounts(Code c, const std::map<int, int>& counts)
{
    Hist& h = table_[c];
    if (h.empty()) h.assign(size_t(3 * codeCount(c)), 0);
    for (const auto& e : counts)
        if (e.first >= 0 && size_t(e.first) < h.size()) h[size_t(e.first)] += uint32_t(e.second);
}

void Stat::add(Stat& other)
{
    for (auto& e : other.table_) add(e.first, e.second);
    other.table_.clear();
}

void Stat::fitModel(Model& model, uint32_t minGroupCount, double minDecay)
{
    while (!table_.empty()) {
        Stat next;
        for (auto& e : table_) {
            const Hist& h = e.second;
            int r = codeCount(e.first);
            if (h.size() != size_t(3 * r) || r == 0) continue;
            uint32_t n = h[size_t(r)];
            uint64_t total = n;
            int low = r, high = r;
            uint32_t prev = n;
            for (int k = r - 1; k >= 0; --k) {
                if (h[k] <= 9 || double(h[k]) * minDecay > double(prev)) break;
                total += h[k];
                prev = h[k];
                low = k;
            }
            prev = n;
            for (int k = r + 1; k < 3 * r; ++k) {
                if (h[k] <= 9 || double(h[k]) * minDecay > double(prev)) break;
                total += h[k];
                prev = h[k];
                high = k;
            }
            if (low < r && r < high && total >= minGroupCount) {
                std::vector<double> row(h.size(), -1.0);
                for (int k = low; k <= high; ++k) row[size_t(k)] = -10.0 * std::log10(double(h[k]) / double(total));
                model.table()[e.first] = std::move(row);
            }
            if (codeFlankLen(e.first) >= 1) next.add(shorten(e.first), e.second);
        }
        table_.swap(next.table_);
    }
}

void Stat::print(FILE* f) const
{
    for (Code c : sortedCodes(table_.size(), &table_, nullptr)) {
        const Hist& h = table_.at(c);
        fputs(contextString(c).c_str(), f);
        fprintf(f, "\t%d", codeCount(c));
        char sep = '\t';
        for (size_t i = 0; i < h.size(); ++i) {
            if (h[i] == 0) continue;
            fprintf(f, "%c%zu:%u", sep, i, h[i]);
            sep = ',';
        }
        fputc('\n', f);
    }
}

bool Model::write(IOHandle* h) const
{
    bool ok = true;
    for (Code c : sortedCodes(table_.size(), nullptr, &table_)) {
        const std::vector<double>& row = table_.at(c);
        std::string ctx = contextString(c);
        ok &= h->write(ctx.data(), ctx.size()) == ssize_t(ctx.size());
        ok &= h->printf("\t%d\t%d\t%d", codeCount(c), 10, 10) >= 0;
        char sep = '\t';
        for (size_t i = 0; i < row.size(); ++i) {
            if (row[i] < 0) continue;
            ok &= h->printf("%c%zu:%f", sep, i, row[i]) >= 0;
            sep = ',';
        }
        ok &= h->write("\n", 1) == 1;
    }
    return ok && h->error() == 0;
}

}  // namespace RepeatUtils
