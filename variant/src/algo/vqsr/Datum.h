/*
 * Stores a call's annotation values, missing flags and scores compactly, keeping small counts
 * inside the object. DatumValues and NullMask each overlay inline storage and a heap pointer in a
 * union, and a plain field tells which is live: cap_ above kInline for the values, size_ above 64
 * for the flags. That field and the union must change together, or a destructor would free the
 * wrong thing. Datum::resize() brings both members to the same length.
 */
#ifndef ALGO_VARCAL_DATUM_H
#define ALGO_VARCAL_DATUM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

class BayesianMultivariateGaussian;

// The annotation values of one datum. Millions of datums are held at once and
// few annotations are trained on, so up to kInline values live in the datum
// itself; more go to the heap.
class DatumValues {
public:
    static constexpr uint32_t kInline = 8;

    DatumValues() = default;
    DatumValues(const DatumValues& o) { copyFrom(o.data(), o.size_); }
    DatumValues(DatumValues&& o) noexcept { steal(o); }
    DatumValues& operator=(const DatumValues& o) {
        if (this != &o) {
            // With the size at 0, a reserve() that has to grow does not copy values about to be
            // overwritten. A large enough buffer is reused.
            size_ = 0;
            copyFrom(o.data(), o.size_);
        }
        return *this;
    }
    DatumValues& operator=(DatumValues&& o) noexcept {
        // On self-assignment, release() would free the array that steal() then takes.
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    DatumValues& operator=(std::initializer_list<double> v) {
        size_ = 0;
        copyFrom(v.begin(), v.size());
        return *this;
    }
    DatumValues& operator=(const std::vector<double>& v) {
        size_ = 0;
        copyFrom(v.data(), v.size());
        return *this;
    }
    ~DatumValues() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The capacity decides, not the size: values that once went to the heap stay there after
    // shrinking.
    double* data() { return cap_ > kInline ? heap_ : local_; }
    const double* data() const { return cap_ > kInline ? heap_ : local_; }
    double& operator[](size_t i) { return data()[i]; }
    double operator[](size_t i) const { return data()[i]; }
    double* begin() { return data(); }
    double* end() { return data() + size_; }
    const double* begin() const { return data(); }
    const double* end() const { return data() + size_; }

    void reserve(size_t n) {
        if (n <= cap_) return;
        double* p = new double[n];
        if (size_) memcpy(p, data(), size_ * sizeof(double));
        // Must come after the copy and before heap_ is set, because heap_ shares its bytes with
        // local_. It also resets cap_, so the new capacity is stored last.
        release();
        heap_ = p;
        cap_ = uint32_t(n);
    }
    void push_back(double v) {
        // Capacity doubles from 8 to 16 to 32. v is passed by value, so appending one of the
        // object's own elements survives the reallocation.
        if (size_ == cap_) reserve(size_t(cap_) * 2);
        data()[size_++] = v;
    }
    // When shrinking, the loop does not run and the buffer is kept; only the size drops.
    void resize(size_t n, double v = 0.0) {
        reserve(n);
        for (size_t i = size_; i < n; ++i) data()[i] = v;
        size_ = uint32_t(n);
    }
    void clear() { size_ = 0; }

private:
    void copyFrom(const double* p, size_t n) {
        reserve(n);
        if (n) memcpy(data(), p, n * sizeof(double));
        size_ = uint32_t(n);
    }
    // Overwrites the union without freeing anything, so the target must hold no heap array: it is
    // either new or just released.
    void steal(DatumValues& o) {
        size_ = o.size_;
        cap_ = o.cap_;
        if (cap_ > kInline)
            heap_ = o.heap_;
        else
            memcpy(local_, o.local_, size_ * sizeof(double));
        // Back to inline and empty, so the source's destructor does not delete the array that
        // moved.
        o.cap_ = kInline;
        o.size_ = 0;
    }
    void release() {
        if (cap_ > kInline) delete[] heap_;
        // The size is left alone, as reserve() still needs it afterwards.
        cap_ = kInline;
    }

    union {
        double local_[kInline];
        double* heap_;
    };
    uint32_t size_ = 0, cap_ = kInline;
};

// The missing-value flags of one datum as bits: one word inline, more words
// on the heap past 64 annotations.
class NullMask {
public:
    // Stands in for a reference to one flag, since a bit has no address. It refers to the mask's
    // word, so it must not be used after the mask is reassigned, resized or destroyed.
    class Ref {
    public:
        Ref(uint64_t& w, uint64_t bit) : w_(w), bit_(bit) {}
        operator bool() const { return (w_ & bit_) != 0; }
        Ref& operator=(bool v) {
            w_ = v ? w_ | bit_ : w_ & ~bit_;
            return *this;
        }
        // Copies the flag's value into this bit rather than pointing at the other one.
        Ref& operator=(const Ref& o) { return *this = bool(o); }

    private:
        uint64_t& w_;
        uint64_t bit_;
    };
    class Iterator {
    public:
        Iterator(const NullMask* m, size_t i) : m_(m), i_(i) {}
        bool operator*() const { return (*m_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }
        bool operator!=(const Iterator& o) const { return i_ != o.i_; }

    private:
        const NullMask* m_;
        size_t i_;
    };

    NullMask() = default;
    NullMask(const NullMask& o) { copyFrom(o); }
    NullMask(NullMask&& o) noexcept : size_(o.size_) {
        if (size_ > 64)
            heap_ = o.heap_;
        else
            bits_ = o.bits_;
        // A size of 0 selects the inline word, so the source no longer frees the heap array.
        o.size_ = 0;
    }
    NullMask& operator=(const NullMask& o) {
        if (this != &o) {
            release();
            copyFrom(o);
        }
        return *this;
    }
    NullMask& operator=(NullMask&& o) noexcept {
        if (this != &o) {
            release();
            size_ = o.size_;
            if (size_ > 64)
                heap_ = o.heap_;
            else
                bits_ = o.bits_;
            o.size_ = 0;
        }
        return *this;
    }
    NullMask& operator=(std::initializer_list<bool> v) {
        assign(v.size(), false);
        size_t i = 0;
        for (bool b : v) (*this)[i++] = b;
        return *this;
    }
    ~NullMask() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Flag 70 is bit 6 of word 1.
    bool operator[](size_t i) const { return (words()[i >> 6] >> (i & 63)) & 1; }
    Ref operator[](size_t i) { return Ref(words()[i >> 6], uint64_t(1) << (i & 63)); }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size_); }

    void assign(size_t n, bool v) {
        release();
        size_ = uint32_t(n);
        // Rounds up: 64 flags need one word, 65 need two, and 0 need none.
        const size_t nw = (n + 63) / 64;
        if (n > 64) heap_ = new uint64_t[nw];
        uint64_t* w = words();
        // With v true the bits past n are set as well, so whole words must not be compared or
        // counted.
        for (size_t i = 0; i < nw; ++i) w[i] = v ? ~uint64_t(0) : 0;
    }
    // New flags take v, the old ones stay.
    void resize(size_t n, bool v) {
        // Built aside because assign() drops the old flags; growing from 60 to 70 also moves them
        // from the inline word to the heap.
        NullMask m;
        m.assign(n, v);
        for (size_t i = 0; i < n && i < size_; ++i) m[i] = (*this)[i];
        *this = std::move(m);
    }
    void clear() { release(); }

private:
    uint64_t* words() { return size_ > 64 ? heap_ : &bits_; }
    const uint64_t* words() const { return size_ > 64 ? heap_ : &bits_; }
    void copyFrom(const NullMask& o) {
        size_ = o.size_;
        if (size_ > 64) {
            const size_t nw = (size_t(size_) + 63) / 64;
            heap_ = new uint64_t[nw];
            memcpy(heap_, o.heap_, nw * sizeof(uint64_t));
        } else {
            bits_ = o.bits_;
        }
    }
    void release() {
        // Tests the size before it is cleared, as it alone tells whether heap_ is live.
        if (size_ > 64) delete[] heap_;
        size_ = 0;
        bits_ = 0;
    }

    union {
        uint64_t bits_ = 0;
        uint64_t* heap_;
    };
    uint32_t size_ = 0;
};

// One variant call as a training and scoring item of the recalibration.
struct Datum {
    double prior = 2.0;  // phred while collecting, then log10 odds
    double lod = 0.0;
    // Not owned: copies of the datum share the pointer, and nothing here deletes it.
    BayesianMultivariateGaussian* cluster = nullptr;  // nearest k-means mean
    DatumValues x;                                    // annotation values, NaN where missing
    NullMask isNull;                                  // true where x is missing; empty while collecting
    int32_t culprit = -1;

    // New values are 0.0 and marked missing.
    void resize(int n) {
        x.resize(size_t(n), 0.0);
        // Flags that exist are kept, but if isNull is still empty, all n become missing, even
        // where x already holds values.
        isNull.resize(size_t(n), true);
    }
};

#endif
