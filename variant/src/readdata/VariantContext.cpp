/*
 * Turns VCF text lines into records and records back into text. parse cuts a line into columns and
 * fill stores them; the info and format setters add values, and format or write produces the line
 * again. assignBlock builds a record from a GQBlock instead. REF and ALT may point into
 * alleleText_, so copying or moving that string has to be followed by rebase. clear hands
 * container nodes to pool_ and the slot functions take them back, which saves allocations when one
 * object serves many lines.
 */
#include "readdata/VariantContext.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/GQBlock.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"

namespace {

typedef VariantContext::Span Span;

void appendInt(std::string& s, long long v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr - buf);
}

// "%.Nf" (N one digit) into buf, the text printf gives; returns its length.
// 320 bytes hold every finite double at nine decimals.
int formatFixed(char (&buf)[320], double d, int decimals)
{
    // The worst case is a sign, 309 integer digits, the point and nine decimals: 1 + 309 + 1 + 9 =
    // 320. to_chars adds no NUL, so callers must use the returned length.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, decimals);
    return int(r.ptr - buf);
}

// The formats annotators write for most values ("%d", "%s", "%.*s", "%.Nf") without
// the printf machinery; false (nothing read from ap) for any other format.
bool appendFast(std::vector<std::string>& v, const char* fmt, va_list ap)
{
    if (fmt[0] != '%') return false;
    if (fmt[1] == 'd' && !fmt[2]) {
        char buf[16];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, va_arg(ap, int));
        v.emplace_back(buf, size_t(r.ptr - buf));
        return true;
    }
    if (fmt[1] == 's' && !fmt[2]) {
        const char* p = va_arg(ap, const char*);
        v.emplace_back(p ? p : "(null)");
        return true;
    }
    if (fmt[1] == '.' && fmt[2] == '*' && fmt[3] == 's' && !fmt[4]) {
        const int n = va_arg(ap, int);
        const char* p = va_arg(ap, const char*);
        // Two arguments are already consumed here; the caller passed a copy of its list, so the
        // printf path still begins at the first one.
        if (!p || n < 0) return false;
        v.emplace_back(p, strnlen(p, size_t(n)));
        return true;
    }
    if (fmt[1] == '.' && fmt[2] >= '0' && fmt[2] <= '9' && fmt[3] == 'f' && !fmt[4]) {
        char buf[320];
        v.emplace_back(buf, size_t(formatFixed(buf, va_arg(ap, double), fmt[2] - '0')));
        return true;
    }
    return false;
}

// Adds one formatted string to the end of v. The quick path gets its own copy of ap, because
// vsnprintf needs the untouched list when that path declines.
void appendFormattedV(std::vector<std::string>& v, const char* fmt, va_list ap)
{
    {
        va_list fast;
        va_copy(fast, ap);
        const bool done = appendFast(v, fmt, fast);
        va_end(fast);
        if (done) return;
    }
    char buf[256];
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) n = 0;
    // n excludes the NUL: 255 characters fit the buffer, while 256 are formatted again from ap2,
    // since the first pass has used up ap.
    if ((size_t)n < sizeof buf) {
        v.emplace_back(buf, n);
    } else {
        std::string s(n, '\0');
        std::vsnprintf(&s[0], n + 1, fmt, ap2);
        v.push_back(std::move(s));
    }
    va_end(ap2);
}

bool isDot(Span s) { return s.n == 1 && s.p[0] == '.'; }

// Splits [p, p+n) at sep, calling f(Span) for each piece (empty pieces too).
template <class F>
void splitEach(const char* p, size_t n, char sep, F f)
{
    // Empty input still yields one empty piece. f cannot stop the walk, so callers note a failure
    // in a flag and test it afterwards.
    const char* e = p + n;
    while (true) {
        const char* q = (const char*)std::memchr(p, sep, e - p);
        if (!q) {
            f(Span{p, (size_t)(e - p)});
            return;
        }
        f(Span{p, (size_t)(q - p)});
        p = q + 1;
    }
}

// Replaces the contents of v while reusing its strings: over 1, 2, 3 the text "7,8" leaves 7, 8.
// Empty text gives one empty value, unlike the empty vector that stands for a key without a value.
void setValues(std::vector<std::string>& v, const char* p, size_t n)
{
    size_t k = 0;
    splitEach(p, n, ',', [&](Span s) {
        if (k < v.size())
            v[k].assign(s.p, s.n);
        else
            v.emplace_back(s.p, s.n);
        ++k;
    });
    v.resize(k);
}

// Integer with at most 10 digits and an optional sign.
bool parseLong(Span s, long long& out)
{
    const char* p = s.p;
    const char* e = s.p + s.n;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
    // Ten digits cannot overflow a long long, so the loop needs no check. Leading zeros count:
    // eleven digits are refused even for a small number.
    if (p == e || e - p > 10) return false;
    long long v = 0;
    for (; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    out = neg ? -v : v;
    return true;
}

void appendAllele(std::string& out, const Allele& a)
{
    const char* symbolic = a.isSymbolic() ? symbolicAlleleText((unsigned char)a.bases[0]) : nullptr;
    if (symbolic)
        out += symbolic;
    else
        out.append(a.bases, a.length);  // a NUL byte read as an allele has no table text
}

} // namespace

// The copied alleles point into the source's text until rebase shifts them. The node pool and the
// parsing scratch are not copied.
VariantContext::VariantContext(const VariantContext& o)
    : priv(o.priv), CHROM(o.CHROM), POS(o.POS), END(o.END), ID(o.ID), REF(o.REF), ALT(o.ALT),
      QUAL(o.QUAL), FILTER(o.FILTER), INFO(o.INFO), FORMAT(o.FORMAT), alleleText_(o.alleleText_)
{
    rebase(o.alleleText_.data(), o.alleleText_.size());
}

VariantContext::VariantContext(VariantContext&& o) noexcept
    : priv(o.priv), CHROM(std::move(o.CHROM)), POS(o.POS), END(o.END), ID(std::move(o.ID)), REF(o.REF),
      ALT(std::move(o.ALT)), QUAL(o.QUAL), FILTER(std::move(o.FILTER)), INFO(std::move(o.INFO)),
      FORMAT(std::move(o.FORMAT)), pool_(std::move(o.pool_))
{
    // Noted before the move: a short string is typically stored inside the object, so its
    // characters change address. A long one usually hands over its buffer, and rebase then maps
    // addresses onto themselves.
    const char* base = o.alleleText_.data();
    size_t size = o.alleleText_.size();
    alleleText_ = std::move(o.alleleText_);
    rebase(base, size);
}

VariantContext& VariantContext::operator=(const VariantContext& o)
{
    if (this == &o) return *this;
    priv = o.priv;
    CHROM = o.CHROM;
    POS = o.POS;
    END = o.END;
    ID = o.ID;
    REF = o.REF;
    ALT = o.ALT;
    QUAL = o.QUAL;
    FILTER = o.FILTER;
    INFO = o.INFO;
    FORMAT = o.FORMAT;
    alleleText_ = o.alleleText_;
    rebase(o.alleleText_.data(), o.alleleText_.size());
    return *this;
}

VariantContext& VariantContext::operator=(VariantContext&& o) noexcept
{
    if (this == &o) return *this;
    // As in the move constructor, the old address must be taken before the string moves. The pool
    // is not taken over; this record keeps its own.
    const char* base = o.alleleText_.data();
    size_t size = o.alleleText_.size();
    priv = o.priv;
    CHROM = std::move(o.CHROM);
    POS = o.POS;
    END = o.END;
    ID = std::move(o.ID);
    REF = o.REF;
    ALT = std::move(o.ALT);
    QUAL = o.QUAL;
    FILTER = std::move(o.FILTER);
    INFO = std::move(o.INFO);
    FORMAT = std::move(o.FORMAT);
    alleleText_ = std::move(o.alleleText_);
    rebase(base, size);
    return *this;
}

// Points alleles that referred to another record's text storage at ours.
void VariantContext::rebase(const char* oldBase, size_t oldSize)
{
    // Works on addresses alone, without reading the old text. With that text at 1000, an allele at
    // 1003 ends up at offset 3 of alleleText_. Pointers outside the old range are left alone.
    uintptr_t lo = (uintptr_t)oldBase, hi = lo + oldSize;
    auto fix = [&](Allele& a) {
        uintptr_t b = (uintptr_t)a.bases;
        if (a.bases && b >= lo && b < hi) a.bases = alleleText_.data() + (b - lo);
    };
    fix(REF);
    for (Allele& a : ALT) fix(a);
}

// Empties the record for reuse; priv is left as it was. Nodes are unlinked, not freed, so their
// strings and vectors keep their storage. INFO and the per-sample maps have the same type and
// share pool_.values.
void VariantContext::clear()
{
    CHROM.clear();
    ID.clear();
    POS = END = 0;
    REF = Allele();
    ALT.clear();
    QUAL = NAN;
    alleleText_.clear();
    while (!FILTER.empty()) pool_.filters.push_back(FILTER.extract(FILTER.begin()));
    while (!INFO.empty()) pool_.values.push_back(INFO.extract(INFO.begin()));
    // A sample's values leave first, so a pooled sample node holds an empty map; sampleSlot relies
    // on this and does not clear it.
    while (!FORMAT.empty()) {
        auto nh = FORMAT.extract(FORMAT.begin());
        ValueMap& m = nh.mapped();
        while (!m.empty()) pool_.values.push_back(m.extract(m.begin()));
        pool_.samples.push_back(std::move(nh));
    }
}

// Finds key or creates it with no values. An existing vector comes back with its contents, so the
// caller decides between appending and replacing.
std::vector<std::string>& VariantContext::valueSlot(ValueMap& m, const std::string& key)
{
    // Keys of a line mostly come in order: then one compare finds the place.
    ValueMap::iterator it;
    if (m.empty() || m.rbegin()->first < key) {
        it = m.end();
    } else {
        it = m.lower_bound(key);
        if (it != m.end() && it->first == key) return it->second;
    }
    if (pool_.values.empty()) return m.emplace_hint(it, key, std::vector<std::string>())->second;
    ValueMap::node_type nh = std::move(pool_.values.back());
    pool_.values.pop_back();
    // A key may be changed only while its node is outside a map. The old values go here, since
    // clear pooled them as they were.
    nh.key() = key;
    nh.mapped().clear();
    return m.insert(it, std::move(nh))->second;
}

std::vector<std::string>& VariantContext::infoSlot(const std::string& key)
{
    return valueSlot(INFO, key);
}

VariantContext::ValueMap& VariantContext::sampleSlot(const std::string& sample)
{
    auto it = FORMAT.lower_bound(sample);
    if (it != FORMAT.end() && it->first == sample) return it->second;
    if (pool_.samples.empty()) return FORMAT.emplace_hint(it, sample, ValueMap())->second;
    auto nh = std::move(pool_.samples.back());
    pool_.samples.pop_back();
    nh.key() = sample;
    return FORMAT.insert(it, std::move(nh))->second;
}

// Appends and does not replace: two calls for AC with 1 and 2 are written as AC=1,2.
void VariantContext::addInfoV(const std::string& key, const char* fmt, va_list ap)
{
    appendFormattedV(infoSlot(key), fmt, ap);
}

void VariantContext::addInfo(const std::string& key, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    addInfoV(key, fmt, ap);
    va_end(ap);
}

namespace {
// "%d" of v without the printf machinery (annotators write many of them).
void appendInt(std::vector<std::string>& values, int v)
{
    char buf[16];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    values.emplace_back(buf, size_t(r.ptr - buf));
}
}  // namespace

void VariantContext::addInfoInt(const std::string& key, int v)
{
    appendInt(infoSlot(key), v);
}

void VariantContext::addInfoDouble(const std::string& key, double v)
{
    addInfo(key, "%.2f", v);
}

// A flag is a key with an empty vector, which format writes without '='. Setting it therefore
// drops values the key had; unsetting it removes the key.
void VariantContext::setInfoFlag(const std::string& key, bool present)
{
    if (present) {
        infoSlot(key).clear();
        return;
    }
    auto it = INFO.find(key);
    if (it != INFO.end()) pool_.values.push_back(INFO.extract(it));
}

// Appends like addInfoV, in spite of the name. setFormatInt does too, which lets assignBlock build
// the PL list one call at a time.
void VariantContext::setFormatV(const std::string& sample, const std::string& key, const char* fmt, va_list ap)
{
    appendFormattedV(valueSlot(sampleSlot(sample), key), fmt, ap);
}

void VariantContext::setFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    setFormatV(sample, key, fmt, ap);
    va_end(ap);
}

void VariantContext::setFormatInt(const std::string& sample, const std::string& key, int v)
{
    appendInt(valueSlot(sampleSlot(sample), key), v);
}

void VariantContext::setFormatSize(const std::string& sample, const std::string& key, size_t v)
{
    setFormat(sample, key, "%zu", v);
}

// For REF A and ALT C,G the text is A, a tab, then C,G: REF sits at offset 0 and the ALT alleles
// at 2 and 4. ref and alt must not point into alleleText_, which is overwritten before alt is
// read. A symbolic allele is built from its one-character code instead of the text.
void VariantContext::setAlleles(const char* ref, size_t refLen, const char* alt, size_t altLen)
{
    // One copy of "REF\tALT"; the views are taken after it stops growing.
    alleleText_.assign(ref, refLen);
    alleleText_ += '\t';
    alleleText_.append(alt, altLen);
    const char* base = alleleText_.data();
    auto make = [base](size_t off, size_t n) {
        const char* code = encodeSymbolicAllele(base + off, (int)n);
        return *code ? Allele(code, 1) : Allele(base + off, (int)n);
    };
    REF = make(0, refLen);
    ALT.clear();
    if (altLen == 0 || (altLen == 1 && alt[0] == '.')) return;
    size_t off = refLen + 1;
    splitEach(base + off, altLen, ',', [&](Span s) { ALT.push_back(make(s.p - base, s.n)); });
}

namespace {
// Depths and qualities of a block span a small range: counted, not compared
// (a block covers up to millions of positions).
void sortCounts(std::vector<int32_t>& v)
{
    if (v.size() < 64) {
        std::sort(v.begin(), v.end());
        return;
    }
    const auto mm = std::minmax_element(v.begin(), v.end());
    const int32_t lo = *mm.first;
    // Taken in 64 bits because two int32 values can lie further apart than an int32 holds. For 100
    // depths from 20 to 45 the range is 26, below 4 * 100, so they are counted; a wide range goes
    // to std::sort to limit the size of the table.
    const int64_t range = int64_t(*mm.second) - lo + 1;
    if (range > int64_t(v.size()) * 4 || range > (1 << 20)) {
        std::sort(v.begin(), v.end());
        return;
    }
    std::vector<uint32_t> count(size_t(range), 0);
    for (int32_t x : v) ++count[size_t(int64_t(x) - lo)];
    size_t at = 0;
    for (size_t i = 0; i < count.size(); ++i)
        for (uint32_t k = 0; k < count[i]; ++k) v[at++] = int32_t(lo + int64_t(i));
}
}  // namespace

VariantContext::VariantContext(const GQBlock& block, const std::string& chrom, const std::string& sample)
{
    assignBlock(block, chrom, sample);
}

void VariantContext::assignBlock(const GQBlock& block, const std::string& chrom, const std::string& sample)
{
    clear();
    // The const is dropped because DPs and GQs are sorted in place below: the caller's block
    // changes, and nobody else may read it meanwhile.
    GQBlock& b = const_cast<GQBlock&>(block);
    CHROM = chrom;
    // Start is 0-based and end is exclusive, which equals the 1-based last position: 99 and 150
    // are written as POS 100 and END=150.
    POS = (int32_t)b.start;
    END = (int32_t)b.end;
    // A reference base: upper case, and N for anything but A, C, G, T.
    char base = b.bases.empty() ? 'N' : (char)(b.bases[0] & ~0x20);
    if (base != 'A' && base != 'C' && base != 'G' && base != 'T') base = 'N';
    alleleText_.assign(1, base);
    REF = Allele(alleleText_.data(), 1);
    ALT.push_back(NON_REF_ALLELE);
    addInfo("END", "%u", b.end);
    sortCounts(b.DPs);
    sortCounts(b.GQs);
    setFormat(sample, "GT", "0/0");
    // After sorting, the first depth is the minimum and the middle one the median; of an even
    // count the upper middle is taken, so 10, 12, 30, 31 gives 30.
    if (!b.DPs.empty()) {
        setFormatInt(sample, "MIN_DP", b.DPs[0]);
        setFormatInt(sample, "DP", b.DPs[b.DPs.size() / 2]);
    }
    // The block's lowest GQ serves when there are fewer than two PLs. Otherwise GQ is the gap
    // between the two smallest PLs, capped at 99: 0, 30, 400 gives 30, and 0, 0, 50 gives 0
    // because the second 0 lands in lo2.
    int gq = b.GQs.empty() ? 0 : b.GQs[0];
    if (b.minPL.size() >= 2) {
        int lo = INT32_MAX, lo2 = INT32_MAX;
        for (int pl : b.minPL) {
            if (pl < lo) {
                lo2 = lo;
                lo = pl;
            } else if (pl < lo2) {
                lo2 = pl;
            }
        }
        gq = (int)std::min<long long>(99, (long long)lo2 - lo);
    }
    setFormatInt(sample, "GQ", std::min(gq, 99));
    for (int pl : b.minPL) setFormatInt(sample, "PL", pl);
}

// Finds up to nine columns and leaves the rest as one span for the samples. The spans point into
// line, which must outlive the call to fill.
bool VariantContext::parse(const char* line, size_t len, const VCFHeader& header)
{
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    Span cols[9];
    int n = 0;
    const char* p = line;
    const char* e = line + len;
    while (n < 9) {
        const char* t = (const char*)std::memchr(p, '\t', e - p);
        cols[n++] = Span{p, (size_t)((t ? t : e) - p)};
        if (!t) {
            p = e;
            break;
        }
        p = t + 1;
    }
    Span samples{p, (size_t)(e - p)};
    if (n < 9 || p == e) samples = Span{e, 0};
    // A line that ends in a tab after FORMAT has one empty sample column.
    if (n == 9 && p == e && len && line[len - 1] == '\t') samples = Span{e, 0};
    return fill(cols, n, samples, header);
}

// Columns are checked as they are stored, so a false return can leave the record partly filled. It
// must not be used then, but the next fill clears it.
bool VariantContext::fill(const Span* c, int ncols, Span st, const VCFHeader& header)
{
    clear();
    if (ncols < 8 || c[0].n == 0) return false;
    CHROM.assign(c[0].p, c[0].n);
    long long pos;
    // Text positions are 1-based and POS is 0-based: "100" becomes 99, and 0, which VCF allows for
    // a telomere, becomes -1.
    if (!parseLong(c[1], pos) || pos < 0 || pos > INT32_MAX) return false;
    POS = (int32_t)(pos - 1);
    if (!isDot(c[2])) ID.assign(c[2].p, c[2].n);
    if (c[3].n == 0 || c[4].n == 0) return false;
    setAlleles(c[3].p, c[3].n, c[4].p, c[4].n);
    for (const Allele& a : ALT)
        if (a.length == 0) return false;
    // '.' leaves the NaN that clear set. Otherwise strtod has to use up the whole column, so "30x"
    // is refused.
    if (!isDot(c[5])) {
        if (c[5].n == 0) return false;
        key_.assign(c[5].p, c[5].n);  // NUL-terminated copy for strtod
        char* end;
        QUAL = std::strtod(key_.c_str(), &end);
        if (end != key_.c_str() + c[5].n) return false;
    }
    if (c[6].n && !isDot(c[6])) {
        splitEach(c[6].p, c[6].n, ';', [&](Span s) {
            if (!s.n) return;
            if (pool_.filters.empty()) {
                FILTER.emplace(s.p, s.n);
                return;
            }
            auto nh = std::move(pool_.filters.back());
            pool_.filters.pop_back();
            nh.value().assign(s.p, s.n);
            // A filter named twice is kept once: insert gives the second node back, and it returns
            // to the pool.
            auto r = FILTER.insert(std::move(nh));
            if (!r.inserted) pool_.filters.push_back(std::move(r.node));
        });
    }
    // The default end, set before INFO so that an END key can override it. POS 99 with a
    // three-base REF gives 102, on the same scale as END in the text.
    END = POS + REF.length;
    bool ok = true;
    if (c[7].n && !isDot(c[7])) {
        splitEach(c[7].p, c[7].n, ';', [&](Span s) {
            if (!s.n) return;
            const char* eq = (const char*)std::memchr(s.p, '=', s.n);
            size_t kn = eq ? eq - s.p : s.n;
            if (kn == 0) {
                ok = false;
                return;
            }
            key_.assign(s.p, kn);
            std::vector<std::string>& v = infoSlot(key_);
            if (!eq) {
                v.clear();
                return;
            }
            Span val{eq + 1, s.n - kn - 1};
            if (v.empty()) {
                setValues(v, val.p, val.n);
            } else {  // a repeated key appends
                splitEach(val.p, val.n, ',', [&](Span x) { v.emplace_back(x.p, x.n); });
            }
            long long end;
            if (kn == 3 && std::memcmp(s.p, "END", 3) == 0 && parseLong(val, end) && end >= 0 &&
                end <= INT32_MAX)
                END = (int32_t)end;
        });
        if (!ok) return false;
    }
    if (ncols < 9) return st.n == 0;
    keys_.clear();
    if (c[8].n && !isDot(c[8]))
        splitEach(c[8].p, c[8].n, ':', [&](Span s) {
            if (s.n == 0) {
                ok = false;
                return;
            }
            for (const Span& k : keys_)
                if (k.n == s.n && std::memcmp(k.p, s.p, s.n) == 0) {
                    // A repeated key keeps its first value, as the common
                    // readers do; an empty span marks its column as skipped.
                    header.warnRepeatedFormatKey(s.p, s.n, CHROM, (int64_t)POS + 1);
                    // GT:DP:GT is kept as GT, DP and an empty span, so a sample's third value
                    // still lines up with its key and is skipped.
                    s.n = 0;
                    break;
                }
            keys_.push_back(s);
        });
    if (!ok) return false;
    if (st.n == 0) return true;
    size_t si = 0;
    splitEach(st.p, st.n, '\t', [&](Span col) {
        if (!ok) return;
        // More sample columns than the header names make the line invalid; fewer are accepted, and
        // the remaining samples get no entry in FORMAT.
        if (si >= header.samples.size()) {
            ok = false;
            return;
        }
        const std::string& name = header.samples[si++];
        if (keys_.empty()) return;
        ValueMap& m = sampleSlot(name);
        size_t k = 0;
        splitEach(col.p, col.n, ':', [&](Span v) {
            // Trailing fields may be left out: under GT:DP:GQ the column 0/1:12 stores no GQ.
            // Extra fields are an error.
            if (k >= keys_.size()) {
                ok = false;
                return;
            }
            const Span& key = keys_[k++];
            if (key.n == 0) return;
            key_.assign(key.p, key.n);
            setValues(valueSlot(m, key_), v.p, v.n);
        });
    });
    return ok;
}

// Appends one line with its newline to out. samples picks the sample columns and their order; an
// empty list leaves out FORMAT as well, and a name the record does not know gets '.' in its
// fields.
void VariantContext::format(std::string& out, const std::vector<std::string>& samples) const
{
    out += CHROM;
    out += '\t';
    appendInt(out, (long long)POS + 1);
    out += '\t';
    if (ID.empty())
        out += '.';
    else
        out += ID;
    out += '\t';
    appendAllele(out, REF);  // as read: IUPAC letters, '*', '.' and case kept
    out += '\t';
    bool any = false;
    for (const Allele& a : ALT) {
        if (a.length <= 0) continue;
        if (any) out += ',';
        appendAllele(out, a);
        any = true;
    }
    if (!any) out += '.';
    out += '\t';
    if (std::isnan(QUAL)) {
        out += '.';
    } else {
        char buf[320];  // "%4.2f"
        const int n = formatFixed(buf, QUAL, 2);
        // A finite number with two decimals has at least four characters, so the padding matters
        // for an infinite QUAL: "inf" gets one space in front.
        if (n < 4) out.append(size_t(4 - n), ' ');
        out.append(buf, size_t(n));
    }
    out += '\t';
    if (FILTER.empty()) {
        out += '.';
    } else {
        bool first = true;
        for (const std::string& f : FILTER) {
            if (!first) out += ';';
            out += f;
            first = false;
        }
    }
    out += '\t';
    if (INFO.empty()) {
        out += '.';
    } else {
        bool first = true;
        for (const auto& kv : INFO) {
            if (!first) out += ';';
            first = false;
            out += kv.first;
            if (kv.second.empty()) continue;
            out += '=';
            for (size_t i = 0; i < kv.second.size(); ++i) {
                if (i) out += ',';
                out += kv.second[i];
            }
        }
    }
    if (!samples.empty()) {
        // Kept per thread to reuse their memory. Both hold pointers into this record's maps, valid
        // during this call, and are reset before use.
        thread_local std::vector<const ValueMap*> maps;
        thread_local std::vector<const std::string*> keys;
        maps.assign(samples.size(), nullptr);
        keys.clear();
        for (size_t i = 0; i < samples.size(); ++i) {
            auto it = FORMAT.find(samples[i]);
            if (it == FORMAT.end()) continue;
            maps[i] = &it->second;
            for (const auto& kv : it->second) keys.push_back(&kv.first);
        }
        auto isGT = [](const std::string* k) { return k->size() == 2 && (*k)[0] == 'G' && (*k)[1] == 'T'; };
        // Builds the union of the samples' keys. DP, GT from one sample and GQ, GT from another
        // become DP, GQ, GT here, and GT, DP, GQ after the rotation below.
        if (maps.size() > 1) {  // one sample's keys are already in map order
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            keys.erase(std::unique(keys.begin(), keys.end(),
                                   [](const std::string* a, const std::string* b) { return *a == *b; }),
                       keys.end());
        }
        // GT goes first
        auto gt = std::find_if(keys.begin(), keys.end(), isGT);
        if (gt != keys.end()) std::rotate(keys.begin(), gt, gt + 1);
        out += '\t';
        if (keys.empty()) out += '.';
        for (size_t k = 0; k < keys.size(); ++k) {
            if (k) out += ':';
            out += *keys[k];
        }
        for (size_t i = 0; i < samples.size(); ++i) {
            out += '\t';
            if (keys.empty()) {
                out += '.';
                continue;
            }
            for (size_t k = 0; k < keys.size(); ++k) {
                if (k) out += ':';
                const std::vector<std::string>* v = nullptr;
                if (maps[i]) {
                    auto it = maps[i]->find(*keys[k]);
                    if (it != maps[i]->end()) v = &it->second;
                }
                // A field is written even when the sample lacks the key, so the columns stay
                // aligned with FORMAT.
                if (!v || v->empty()) {
                    out += '.';
                    continue;
                }
                for (size_t j = 0; j < v->size(); ++j) {
                    if (j) out += ',';
                    out += (*v)[j];
                }
            }
        }
    }
    out += '\n';
}

// The line is built in a per-thread buffer that is reused between calls, and goes out in a single
// write. The result is not examined here; VCFWriter::checkOutput tests the handle's error state.
void VariantContext::write(IOHandle* out, const std::vector<std::string>& samples) const
{
    thread_local std::string line;
    line.clear();
    format(line, samples);
    out->write(line.data(), line.size());
}
