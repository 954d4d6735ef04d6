/*
 * Compiles arithmetic and logical expressions over VCF fields once, then evaluates them per record
 * as doubles, with NaN standing for a missing value. Compiler parses the text by recursive
 * descent, checks field names against the header and emits postfix ops into a Program. run()
 * executes those ops on a small stack and asks a source object for field values: ContextSource
 * reads a parsed VariantContext, ColumnSource scans raw column text. The evaluate overloads and
 * evaluateLine differ only in how they reach one of these two sources, and they return one result
 * per expression, in constructor order.
 */
#include "readdata/VariantExpression.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/VCFHeader.h"
#include "readdata/VariantContext.h"

ERROR_FORMATS("Cannot compile expression \"%s\" at position %d: %s\n");

namespace {

enum OpCode {
    // Operands come before their operator in the op list, so an op finds its arguments on top of
    // the stack and replaces them with one result.
    OP_CONST, OP_FIELD, OP_NEG, OP_NOT, OP_ADD, OP_SUB, OP_MUL, OP_DIV,
    OP_LT, OP_LE, OP_GT, OP_GE, OP_EQ, OP_NE, OP_AND, OP_OR,
    OP_ABS, OP_SQRT, OP_EXP, OP_LN, OP_LOG10, OP_MIN, OP_MAX, OP_MISSING, OP_IFMISSING,
};

enum FieldKind { F_QUAL, F_POS, F_NALT, F_INFO, F_FORMAT };

struct Op {
    int code;
    double value;  // constant, or argument count of min/max
    // Stays -1 for ops other than OP_FIELD, which do not read it.
    int field;     // index into fields
};

// A field reference resolved at compile time. It carries both the sample's name and its position
// because the same program may run on a parsed record, which looks samples up by name, or on raw
// columns, which counts tabs.
struct Field {
    int kind;
    std::string key;
    std::string sampleName;  // FORMAT on a VariantContext
    int sample = 0;          // FORMAT on raw columns
    // 0-based position in the comma-separated value list; not used for flags.
    int index = 0;
    // Set when the header types the field as Flag: the result is then 1 or 0 for presence and
    // never missing.
    bool flag = false;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A number that spans the whole token, else NaN.
double toNumber(const char* p, size_t n)
{
    // The text is not NUL-terminated at n, so it is copied for strtod. The limit of 64 leaves room
    // for the terminator; longer tokens count as missing, as do an empty one and ".".
    if (n == 0 || n >= 64 || (n == 1 && *p == '.')) return kNaN;
    char buf[64];
    std::memcpy(buf, p, n);
    buf[n] = 0;
    char* end;
    double v = std::strtod(buf, &end);
    // Trailing text makes the value missing: "12" gives 12, but "12x" gives NaN.
    return end == buf + n ? v : kNaN;
}

// The index-th comma-separated piece of [p, p+n).
bool pickValue(const char*& p, size_t& n, int index)
{
    // Narrows p and n in place. For "3,5,9" and index 1, p moves to "5,9" and n becomes 1. With
    // too few commas it returns false, and p may already have moved.
    const char* e = p + n;
    for (int i = 0; i < index; ++i) {
        const char* c = (const char*)std::memchr(p, ',', e - p);
        if (!c) return false;
        p = c + 1;
    }
    const char* c = (const char*)std::memchr(p, ',', e - p);
    n = (c ? c : e) - p;
    return true;
}

} // namespace

struct VariantExpression::Program {
    std::vector<Op> ops;
    std::vector<Field> fields;
    // Highest number of stack slots the ops need at once; run() sizes its stack from it and does
    // no bounds checks of its own.
    int maxDepth = 0;
};

namespace {

// One method per precedence level, loosest first: ||, &&, comparison, + and -, * and /, unary,
// primary. A level parses its operands through the next tighter one and emits its operator
// afterwards, so "a + b * 2" becomes a, b, 2, MUL, ADD. An instance compiles once, since it
// advances p_ and appends to the program.
class Compiler {
public:
    Compiler(const VCFHeader& h, const std::string& text, VariantExpression::Program& prog)
        : h_(h), text_(text), s_(text.c_str()), p_(s_), prog_(prog) {}

    void compile()
    {
        expr();
        skip();
        if (*p_) fail("unexpected text");
        // stack depth check
        int depth = 0, maxDepth = 0;
        // Replays the ops' effect on the stack height. For a, b, 2, MUL, ADD the height goes 1, 2,
        // 3, 2, 1, so maxDepth is 3.
        for (const Op& op : prog_.ops) {
            switch (op.code) {
            case OP_CONST: case OP_FIELD: ++depth; break;
            case OP_NEG: case OP_NOT: case OP_ABS: case OP_SQRT: case OP_EXP: case OP_LN:
            case OP_LOG10: case OP_MISSING: break;
            // Pops its n arguments and pushes one result, a net change of n - 1; a single argument
            // leaves the height as it is.
            case OP_MIN: case OP_MAX: depth -= (int)op.value - 1; break;
            // The remaining ops, OP_IFMISSING included, take two values and leave one.
            default: --depth; break;
            }
            if (depth > maxDepth) maxDepth = depth;
        }
        prog_.maxDepth = maxDepth;
    }

private:
    // Reports the 1-based position where scanning stopped, which can lie past the start of the
    // offending token.
    [[noreturn]] void fail(const char* why)
    {
        throw RuntimeError(format_error("Cannot compile expression \"%s\" at position %d: %s\n", text_.c_str(),
                                        (int)(p_ - s_) + 1, why));
    }
    // The cast matters: isspace is undefined for negative char values, which non-ASCII text can
    // produce. The same holds for the other character tests here.
    void skip() { while (std::isspace((unsigned char)*p_)) ++p_; }
    // Skips blanks even when the token does not match. It tests a plain prefix, so callers must
    // try longer tokens before shorter ones that begin them.
    bool accept(const char* tok)
    {
        skip();
        size_t n = std::strlen(tok);
        if (std::strncmp(p_, tok, n) != 0) return false;
        p_ += n;
        return true;
    }
    void emit(int code, double v = 0, int field = -1) { prog_.ops.push_back(Op{code, v, field}); }

    void expr() { orExpr(); }
    void orExpr()
    {
        andExpr();
        while (accept("||")) { andExpr(); emit(OP_OR); }
    }
    void andExpr()
    {
        cmpExpr();
        while (accept("&&")) { cmpExpr(); emit(OP_AND); }
    }
    void cmpExpr()
    {
        sum();
        // Two-character operators come first; otherwise "<" would match the start of "<=" and
        // leave "=" behind as a bad operand.
        static const struct { const char* tok; int code; } ops[] = {
            {"<=", OP_LE}, {">=", OP_GE}, {"==", OP_EQ}, {"!=", OP_NE}, {"<", OP_LT}, {">", OP_GT}};
        for (const auto& o : ops) {
            if (accept(o.tok)) {
                sum();
                emit(o.code);
                // At most one comparison per level: "1 < 2 < 3" stops before the second "<" and
                // compile() rejects the rest as unexpected text. Parentheses allow "(1 < 2) < 3".
                return;
            }
        }
    }
    void sum()
    {
        // Looping rather than recursing makes operators group from the left: "8 - 3 - 2" is (8 -
        // 3) - 2 = 3.
        product();
        while (true) {
            if (accept("+")) { product(); emit(OP_ADD); }
            else if (accept("-")) { product(); emit(OP_SUB); }
            else return;
        }
    }
    void product()
    {
        unary();
        while (true) {
            if (accept("*")) { unary(); emit(OP_MUL); }
            else if (accept("/")) { unary(); emit(OP_DIV); }
            else return;
        }
    }
    void unary()
    {
        // Nested parentheses, function arguments and prefix operators all pass through here, so
        // this one counter bounds the parser's recursion. Long flat chains such as a + b + c do
        // not add up, because the count drops again on return.
        if (++depth_ > 200) fail("expression nested too deeply");
        skip();
        // Prefix operators bind tighter than any binary one, so "!a == b" means (!a) == b. A "!"
        // followed by "=" is left alone as the start of "!=".
        if (*p_ == '!' && p_[1] != '=') { ++p_; unary(); emit(OP_NOT); }
        else if (accept("-")) { unary(); emit(OP_NEG); }
        else if (accept("+")) { unary(); }
        else primary();
        --depth_;
    }
    void primary()
    {
        skip();
        if (accept("(")) {
            expr();
            if (!accept(")")) fail("missing ')'");
            return;
        }
        if (std::isdigit((unsigned char)*p_) || (*p_ == '.' && std::isdigit((unsigned char)p_[1]))) {
            char* end;
            double v = std::strtod(p_, &end);
            if (end == p_) fail("bad number");
            p_ = end;
            emit(OP_CONST, v);
            return;
        }
        if (!std::isalpha((unsigned char)*p_) && *p_ != '_') fail(*p_ ? "unexpected character" : "unexpected end");
        // The word stops at '.', so that field() can tell the prefix in "INFO.DP" from a dot
        // belonging to a name.
        const char* start = p_;
        while (std::isalnum((unsigned char)*p_) || *p_ == '_') ++p_;
        std::string word(start, p_ - start);
        skip();
        // Only a following "(" makes a word a function, so a header field called "min" or "log"
        // can still be used by its bare name.
        if (*p_ == '(') { function(word); return; }
        field(word);
    }
    void function(const std::string& name)
    {
        // An args of -1 means one or more arguments. An empty list always fails, because expr()
        // needs an operand.
        static const struct { const char* name; int code; int args; } funcs[] = {
            {"abs", OP_ABS, 1}, {"sqrt", OP_SQRT, 1}, {"exp", OP_EXP, 1}, {"ln", OP_LN, 1},
            {"log", OP_LN, 1}, {"log10", OP_LOG10, 1}, {"missing", OP_MISSING, 1},
            {"ifmissing", OP_IFMISSING, 2}, {"min", OP_MIN, -1}, {"max", OP_MAX, -1}};
        for (const auto& f : funcs) {
            if (name != f.name) continue;
            accept("(");
            int n = 0;
            do {
                expr();
                ++n;
            } while (accept(","));
            if (!accept(")")) fail("missing ')' after function arguments");
            if (f.args > 0 && n != f.args) fail("wrong number of function arguments");
            // The argument count travels in the op's value; run() needs it for min and max to know
            // how many slots to pop.
            emit(f.code, n);
            return;
        }
        fail("unknown function");
    }
    int index()
    {
        // No bracket means the first value. Used both for the sample in FORMAT[n] and for the
        // value after a key, so "FORMAT[1]/AD[0]" is the first AD value of the second sample.
        if (!accept("[")) return 0;
        skip();
        const char* d = p_;
        long v = 0;
        while (std::isdigit((unsigned char)*p_) && v < 1000000) v = v * 10 + (*p_++ - '0');
        // The digit loop ends once v reaches 1000000, which prevents overflow; 999999 is the
        // largest index accepted.
        if (p_ == d || v >= 1000000) fail("bad index");
        if (!accept("]")) fail("missing ']'");
        return (int)v;
    }
    std::string name()
    {
        skip();
        const char* start = p_;
        if (!std::isalpha((unsigned char)*p_) && *p_ != '_') fail("field name expected");
        while (std::isalnum((unsigned char)*p_) || *p_ == '_' || *p_ == '.') ++p_;
        return std::string(start, p_ - start);
    }
    void addField(Field f)
    {
        prog_.fields.push_back(std::move(f));
        emit(OP_FIELD, 0, (int)prog_.fields.size() - 1);
    }
    // Resolves a name to a field and emits its load. An explicit INFO or FORMAT prefix picks the
    // namespace; a bare name is tried as INFO first, then as FORMAT of the first sample. QUAL, POS
    // and N_ALT need no header definition and take no index.
    void field(const std::string& word)
    {
        Field f;
        std::string type;
        if (word == "INFO" && (accept("/") || accept("."))) {
            f.kind = F_INFO;
            f.key = name();
            if (!h_.getInfoDef(f.key.c_str(), nullptr, &type)) fail("INFO field not in the header");
        } else if (word == "FORMAT" && (*p_ == '/' || *p_ == '.' || *p_ == '[')) {
            f.kind = F_FORMAT;
            f.sample = *p_ == '[' ? index() : 0;
            if (!accept("/") && !accept(".")) fail("'/' expected after FORMAT");
            f.key = name();
            if (!h_.getFormatDef(f.key.c_str(), nullptr, &type)) fail("FORMAT field not in the header");
        } else if (word == "QUAL" || word == "POS" || word == "N_ALT") {
            f.kind = word == "QUAL" ? F_QUAL : word == "POS" ? F_POS : F_NALT;
            addField(std::move(f));
            return;
        } else {
            // The word may continue with '.' in a field name.
            while (*p_ == '.' && (std::isalnum((unsigned char)p_[1]) || p_[1] == '_')) {
                const char* s = p_++;
                while (std::isalnum((unsigned char)*p_) || *p_ == '_' || *p_ == '.') ++p_;
                // Changes the caller's string through a const reference, which is valid because
                // primary() passes its own non-const local.
                const_cast<std::string&>(word).append(s, p_ - s);
            }
            f.key = word;
            if (h_.getInfoDef(f.key.c_str(), nullptr, &type))
                f.kind = F_INFO;
            else if (h_.getFormatDef(f.key.c_str(), nullptr, &type))
                f.kind = F_FORMAT;
            else
                fail("unknown field");
        }
        if (f.kind == F_FORMAT) {
            // Also rejects FORMAT fields when the header has no samples, since even the default
            // sample 0 is then out of range.
            if (f.sample >= (int)h_.samples.size()) fail("sample index beyond the header's samples");
            f.sampleName = h_.samples[f.sample];
        }
        f.flag = type == "Flag";
        f.index = index();
        addField(std::move(f));
    }

    const VCFHeader& h_;
    const std::string& text_;
    const char* s_;
    const char* p_;
    VariantExpression::Program& prog_;
    int depth_ = 0;
};

// Field access on a VariantContext.
struct ContextSource {
    const VariantContext& r;
    double value(const Field& f) const
    {
        switch (f.kind) {
        case F_QUAL: return r.QUAL;
        // The record's POS is 0-based; adding 1 matches the VCF text that ColumnSource reads, so
        // 99 in the record gives 100 from both.
        case F_POS: return (double)r.POS + 1;
        case F_NALT: return (double)r.ALT.size();
        case F_INFO: {
            auto it = r.INFO.find(f.key);
            if (f.flag) return it != r.INFO.end() ? 1 : 0;
            // A key present with an empty value list fails the size test too and counts as
            // missing.
            if (it == r.INFO.end() || f.index >= (int)it->second.size()) return kNaN;
            const std::string& v = it->second[f.index];
            return toNumber(v.data(), v.size());
        }
        // F_FORMAT. A sample absent from the record reads as missing, or as 0 for a flag.
        default: {
            auto s = r.FORMAT.find(f.sampleName);
            if (s == r.FORMAT.end()) return f.flag ? 0 : kNaN;
            auto it = s->second.find(f.key);
            if (f.flag) return it != s->second.end() ? 1 : 0;
            if (it == s->second.end() || f.index >= (int)it->second.size()) return kNaN;
            const std::string& v = it->second[f.index];
            return toNumber(v.data(), v.size());
        }
        }
    }
};

// Field access on raw VCF columns.
struct ColumnSource {
    const VariantExpression::Columns& c;
    double value(const Field& f) const
    {
        switch (f.kind) {
        case F_QUAL: return toNumber(c.qual, c.qualLen);
        case F_POS: return toNumber(c.pos, c.posLen);
        case F_NALT: {
            // An empty column or "." means no alternate allele; otherwise the count is commas plus
            // one, so "A,T" gives 2.
            if (c.altLen == 0 || (c.altLen == 1 && c.alt[0] == '.')) return 0;
            size_t n = 1;
            for (size_t i = 0; i < c.altLen; ++i) n += c.alt[i] == ',';
            return (double)n;
        }
        case F_INFO: return info(f);
        default: return format(f);
        }
    }
    // Walks the ';'-separated entries until the key matches; the first of duplicate keys wins.
    double info(const Field& f) const
    {
        const char* p = c.info;
        const char* e = c.info + c.infoLen;
        size_t kn = f.key.size();
        while (p < e) {
            const char* q = (const char*)std::memchr(p, ';', e - p);
            if (!q) q = e;
            // The key must fill the entry or be followed by '=', so DP does not match "DPB=3".
            // Testing for the entry's end first keeps p[kn] from being read beyond the column.
            if ((size_t)(q - p) >= kn && std::memcmp(p, f.key.data(), kn) == 0 &&
                (p + kn == q || p[kn] == '=')) {
                if (f.flag) return 1;
                if (p + kn == q) return kNaN;
                const char* v = p + kn + 1;
                size_t n = q - v;
                return pickValue(v, n, f.index) ? toNumber(v, n) : kNaN;
            }
            p = q + 1;
        }
        return f.flag ? 0 : kNaN;
    }
    // Finds the key's position k in the FORMAT column, then takes the k-th ':' piece of the
    // sample's column. With "GT:AD:DP" and "0/1:12,7:19", AD has k = 1 and AD[1] gives 7.
    double format(const Field& f) const
    {
        // Which FORMAT key?
        const char* p = c.format;
        const char* e = c.format + c.formatLen;
        int k = 0;
        bool found = false;
        while (p < e) {
            const char* q = (const char*)std::memchr(p, ':', e - p);
            if (!q) q = e;
            if ((size_t)(q - p) == f.key.size() && std::memcmp(p, f.key.data(), q - p) == 0) {
                found = true;
                break;
            }
            ++k;
            p = q + 1;
        }
        if (!found) return f.flag ? 0 : kNaN;
        // A flag needs only its key in the FORMAT column; the sample text is not looked at.
        if (f.flag) return 1;
        // The sample's column, then its k-th value.
        p = c.samples;
        e = c.samples + c.samplesLen;
        // Samples are found by counting tabs, so the columns must follow the order of the header
        // the expression was compiled with.
        for (int s = 0; s < f.sample; ++s) {
            const char* t = (const char*)std::memchr(p, '\t', e - p);
            if (!t) return kNaN;
            p = t + 1;
        }
        const char* t = (const char*)std::memchr(p, '\t', e - p);
        // Ends the range at this sample's tab, so the ':' searches below cannot run into the next
        // sample.
        if (t) e = t;
        for (int i = 0; i < k; ++i) {
            const char* q = (const char*)std::memchr(p, ':', e - p);
            // A sample may carry fewer values than FORMAT has keys; the absent ones read as
            // missing.
            if (!q) return kNaN;
            p = q + 1;
        }
        const char* q = (const char*)std::memchr(p, ':', e - p);
        size_t n = (q ? q : e) - p;
        return pickValue(p, n, f.index) ? toNumber(p, n) : kNaN;
    }
};

inline double boolean(bool b) { return b ? 1.0 : 0.0; }

// Executes a program on a stack of doubles. NaN passes through arithmetic by itself, while logic
// and comparisons need explicit tests. Results that are NaN by IEEE rules, such as 0/0 or
// sqrt(-1), therefore count as missing as well.
template <class Source>
double run(const VariantExpression::Program& prog, const Source& src)
{
    double small[64];
    std::vector<double> big;
    double* st = small;
    // Depths up to 64 use the local array, so typical expressions evaluate without allocating a
    // stack.
    if (prog.maxDepth > 64) {
        big.resize(prog.maxDepth);
        st = big.data();
    }
    int sp = 0;
    for (const Op& op : prog.ops) {
        switch (op.code) {
        case OP_CONST: st[sp++] = op.value; break;
        case OP_FIELD: st[sp++] = src.value(prog.fields[op.field]); break;
        case OP_NEG: st[sp - 1] = -st[sp - 1]; break;
        // Without the test, NaN == 0 would be false and a missing value would turn into 0.
        case OP_NOT: st[sp - 1] = std::isnan(st[sp - 1]) ? kNaN : boolean(st[sp - 1] == 0); break;
        case OP_ABS: st[sp - 1] = std::fabs(st[sp - 1]); break;
        case OP_SQRT: st[sp - 1] = std::sqrt(st[sp - 1]); break;
        case OP_EXP: st[sp - 1] = std::exp(st[sp - 1]); break;
        case OP_LN: st[sp - 1] = std::log(st[sp - 1]); break;
        case OP_LOG10: st[sp - 1] = std::log10(st[sp - 1]); break;
        case OP_MISSING: st[sp - 1] = boolean(std::isnan(st[sp - 1])); break;
        case OP_MIN: case OP_MAX: {
            int n = (int)op.value;
            double v = st[sp - n];
            for (int i = sp - n + 1; i < sp; ++i) {
                // std::min and std::max give order-dependent results with NaN, so one missing
                // argument explicitly makes the whole result missing.
                if (std::isnan(v) || std::isnan(st[i])) v = kNaN;
                else v = op.code == OP_MIN ? std::min(v, st[i]) : std::max(v, st[i]);
            }
            sp -= n;
            st[sp++] = v;
            break;
        }
        default: {
            // The right operand was pushed last and comes off first; the left one's slot receives
            // the result.
            double b = st[--sp];
            double a = st[sp - 1];
            double r;
            bool nan = std::isnan(a) || std::isnan(b);
            switch (op.code) {
            case OP_ADD: r = a + b; break;
            case OP_SUB: r = a - b; break;
            case OP_MUL: r = a * b; break;
            case OP_DIV: r = a / b; break;
            // A plain comparison with NaN would yield false, or true for !=; a missing operand
            // must give a missing result instead.
            case OP_LT: r = nan ? kNaN : boolean(a < b); break;
            case OP_LE: r = nan ? kNaN : boolean(a <= b); break;
            case OP_GT: r = nan ? kNaN : boolean(a > b); break;
            case OP_GE: r = nan ? kNaN : boolean(a >= b); break;
            case OP_EQ: r = nan ? kNaN : boolean(a == b); break;
            case OP_NE: r = nan ? kNaN : boolean(a != b); break;
            // There is no short circuit: both sides are already computed, and a missing one makes
            // the result missing even if the other would decide it, so 0 && NaN is NaN.
            // Expressions can use missing() or ifmissing() to avoid this.
            case OP_AND: r = nan ? kNaN : boolean(a != 0 && b != 0); break;
            case OP_OR: r = nan ? kNaN : boolean(a != 0 || b != 0); break;
            case OP_IFMISSING: r = std::isnan(a) ? b : a; break;
            default: r = kNaN; break;
            }
            st[sp - 1] = r;
            break;
        }
        }
    }
    return sp == 1 ? st[0] : kNaN;
}

} // namespace

// The first expression that does not compile throws RuntimeError out of the constructor. Programs
// keep copies of keys and sample names, not references into the header or the texts.
VariantExpression::VariantExpression(const VCFHeader& header, const std::vector<std::string>& exprs)
{
    progs_.resize(exprs.size());
    for (size_t i = 0; i < exprs.size(); ++i) Compiler(header, exprs[i], progs_[i]).compile();
}

// Defined here because destroying progs_ needs the complete Program type.
VariantExpression::~VariantExpression() = default;

size_t VariantExpression::size() const
{
    return progs_.size();
}

void VariantExpression::evaluate(const VariantContext& rec, std::vector<double>& out) const
{
    out.clear();
    ContextSource src{rec};
    for (const Program& p : progs_) out.push_back(run(p, src));
}

void VariantExpression::evaluate(const Columns& rec, std::vector<double>& out) const
{
    out.clear();
    ColumnSource src{rec};
    for (const Program& p : progs_) out.push_back(run(p, src));
}

void VariantExpression::evaluate(const VCFCache::Event& ev, std::vector<double>& out) const
{
    // An event without a line yields NaN for all expressions, keeping out the same length as in
    // the other cases.
    if (!ev.line) {
        out.assign(progs_.size(), kNaN);
        return;
    }
    Columns c;
    // The event's columns are NUL-terminated strings, with POS right after the terminator of
    // CHROM.
    c.pos = ev.line + std::strlen(ev.line) + 1;
    c.posLen = std::strlen(c.pos);
    c.alt = ev.alt(); c.altLen = std::strlen(c.alt);
    c.qual = ev.qual(); c.qualLen = std::strlen(c.qual);
    c.info = ev.info(); c.infoLen = std::strlen(c.info);
    c.format = ev.format(); c.formatLen = std::strlen(c.format);
    // The sample columns form one string with tabs between them, as ColumnSource::format()
    // expects.
    c.samples = ev.samples(); c.samplesLen = std::strlen(c.samples);
    evaluate(c, out);
}

void VariantExpression::evaluateLine(const char* line, size_t len, std::vector<double>& out) const
{
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    const char* cols[10];
    size_t lens[10];
    int n = 0;
    const char* p = line;
    const char* e = line + len;
    while (n < 10) {
        // Splits at the first nine tabs at most; the tenth piece takes the rest of the line,
        // keeping the tabs between samples.
        const char* t = n < 9 ? (const char*)std::memchr(p, '\t', e - p) : nullptr;
        cols[n] = p;
        lens[n] = (t ? t : e) - p;
        ++n;
        if (!t) break;
        p = t + 1;
    }
    // Columns a short line lacks become empty, so their fields read as missing, N_ALT as 0 and
    // flags as 0.
    for (int i = n; i < 10; ++i) {
        cols[i] = e;
        lens[i] = 0;
    }
    Columns c;
    c.pos = cols[1]; c.posLen = lens[1];
    c.alt = cols[4]; c.altLen = lens[4];
    c.qual = cols[5]; c.qualLen = lens[5];
    c.info = cols[7]; c.infoLen = lens[7];
    c.format = cols[8]; c.formatLen = lens[8];
    c.samples = cols[9]; c.samplesLen = lens[9];
    evaluate(c, out);
}
