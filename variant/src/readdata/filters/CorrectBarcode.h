#ifndef READDATA_FILTERS_CORRECTBARCODE_H
#define READDATA_FILTERS_CORRECTBARCODE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/DefaultInitAllocator.h"
#include "readdata/ReadFilter.h"

class thread_coop;
#include "readdata/filters/EditDistance.h"

// Corrects a read's raw cell barcode against a whitelist: an exact match, or
// the single nearest whitelist barcode within ecc_lev_dist, is written to the
// corrected tag. In check mode (check_ed > 0) keeps only the reads whose
// corrected barcode lies farther than check_ed from the raw one. Counts the
// best distance per read; the master prints the totals at the end.
class CorrectBarcode {
public:
    enum { kBuckets = 16 };

    explicit CorrectBarcode(const std::string& name);
    ~CorrectBarcode();
    CorrectBarcode(const CorrectBarcode&) = delete;
    CorrectBarcode& operator=(const CorrectBarcode&) = delete;

    bool parse(const char* text);
    // Loads the whitelist (not in check mode), its set-up shared out on
    // the pool when there is one; false after the message.
    bool init(thread_coop* pool = nullptr);
    // Shares the whitelist; counts start at zero and go to this object.
    CorrectBarcode* clone() const;
    // The read (tagged in place or unchanged), a new read, or null to drop it.
    Read* filter(Read* read);
    // b itself, or null to drop it.
    bam1_t* correct(bam1_t* b);
    // On the master once its clones are gone: the counts on standard error.
    // Runs at destruction when never called.
    void finish();

    const int64_t* counts() const { return edCounts_; }
    // Whether the whitelist has its segment index (else every search scans it).
    bool indexed() const { return whitelist_ && !whitelist_->levels.empty(); }

    std::string name;
    std::string whitelistPath;
    std::string uncorrectedTag = "CR";
    std::string correctedTag = "CB";
    int32_t barcodeLen = 0;
    int32_t eccDist = 2;
    int32_t eccLevDist = 2;
    int32_t eccDangling = 1;
    int32_t checkEd = 0;
    int32_t rmNoCb = 1;

    // The whitelist, shared read-only by the clones: barcodes sorted
    // byte-wise without duplicates and, when they all have one length, an
    // index of segments of their leading bases per search level (see
    // buildIndex for why a level finds every barcode within its distance).
    struct Whitelist {
        // The barcodes back to back, in order (filled in parts, not zeroed
        // first); empty when they are held packed.
        std::vector<char, DefaultInitAllocator<char>> bytes;
        // Barcodes of up to 16 bases, all of A, C, G and T, at two bits a
        // base in list order (the numbers sort as the texts do): a quarter
        // of the bytes, and a lookup reads fewer cache lines.
        std::vector<uint32_t, DefaultInitAllocator<uint32_t>> packed;
        size_t stride = 0;              // > 0: every barcode is this long
        std::vector<uint32_t> starts;   // else where each begins, and the end
        size_t size() const {
            if (!packed.empty()) return packed.size();
            return stride ? bytes.size() / stride : starts.empty() ? 0 : starts.size() - 1;
        }
        size_t codeSize(size_t i) const { return stride ? stride : starts[i + 1] - starts[i]; }
        // Barcode i; a packed one is written to buf (32 bytes or more).
        std::string_view code(size_t i, char* buf) const {
            if (!packed.empty()) {
                uint32_t key = packed[i];
                for (size_t k = stride; k-- > 0; key >>= 2) buf[k] = "ACGT"[key & 3];
                return std::string_view(buf, stride);
            }
            if (stride) return std::string_view(bytes.data() + i * stride, stride);
            return std::string_view(bytes.data() + starts[i], starts[i + 1] - starts[i]);
        }
        // With every barcode of A, C, G and T and one length: where the
        // barcodes of each packed head of headBases bases begin, so a lookup
        // touches a few neighbours instead of searching the whole list.
        int headBases = 0;
        std::vector<uint32_t> headStart;  // 4^headBases + 1 entries
        void buildHeads(thread_coop* pool = nullptr);

        bool contains(std::string_view text) const { return find(text) < size(); }
        // The barcode's number; size() when absent.
        size_t find(std::string_view text) const;
        // Barcode numbers [first, second) that begin with prefix.
        std::pair<size_t, size_t> prefixRange(std::string_view prefix) const;

        // Finds every barcode within `within` of a text whose dangling-end
        // walk forgives no more than `codeLen - covered` of the barcode's
        // trailing bases.
        struct Level {
            int within = 0;
            int covered = 0;
            std::vector<int> segStart, segLen;
            int keyBits = 0;
            std::vector<uint32_t> offsets;   // per (segment, packed bases); segment 0 has none
            std::vector<uint32_t, DefaultInitAllocator<uint32_t>> entries;  // barcode numbers
            std::vector<uint32_t> unpacked;  // barcodes with other letters in a segment
            // Entries hold the barcodes themselves, two bits a base (every
            // barcode packs into 32 bits), so a search reads no list bytes.
            bool packedCodes = false;
        };
        std::vector<Level> levels;  // by rising distance; empty: no index
        int codeLen = 0;

        // packed: the barcodes at two bits a base, when every one packs.
        void buildIndex(int maxDistance, int dangling, thread_coop* pool = nullptr, const uint64_t* packed = nullptr);
        // Whether lv finds every barcode whose distance to a text of length
        // textLen can be within lv.within.
        bool usable(const Level& lv, int textLen, int maxDistance, int dangling) const;
        // Barcode numbers that may lie within lv.within of text, in no
        // order, some more than once.
        void candidates(const Level& lv, const std::string& text, std::vector<uint32_t>& out) const;

        // A text of len (<= 16) bases at two bits a base; other letters are 0
        // with their bits clear in valid.
        struct PackedText {
            uint64_t code = 0, valid = 0;
            int len = 0;
            void set(const char* text, int n);
        };
        // EditDistanceCalc::exceeds(w, t, 1) for a barcode w packed like the
        // text, of the text's length, with dangling ends and a positive
        // bound: true only when their distance is above 1. K is that
        // function's dangling reach for the pair.
        static bool exceedsOne(uint32_t w, const PackedText& t, int K);

    };

private:

    bool setTag(bam1_t* b, const char* value, int len);
    void count(int d) { ++edCounts_[d < 0 ? 0 : d > kBuckets - 1 ? kBuckets - 1 : d]; }

    EditDistanceCalc calc_;
    std::shared_ptr<const Whitelist> whitelist_;
    int64_t edCounts_[kBuckets] = {};
    CorrectBarcode* parent_ = nullptr;
    std::shared_ptr<std::mutex> countsMutex_;
    bool finished_ = false;
    bam1_t* scratch_ = nullptr;
    std::string text_;  // per-copy buffer of the raw barcode
    std::vector<uint32_t> candidates_, hits_;
    Whitelist::PackedText packedText_;
    std::string tagValue_;
    char codeBuf_[32];
    std::string best_;  // the nearest barcode so far
};

// The read filter "CorrectBarcodeReadTransform" around one CorrectBarcode.
class CorrectBarcodeReadTransform : public ReadFilter {
public:
    explicit CorrectBarcodeReadTransform(const std::string& name);
    explicit CorrectBarcodeReadTransform(CorrectBarcode* corrector);
    Read* filter(Read* read) override { return corrector_->filter(read); }
    bool parse(const char* settings) override { return corrector_->parse(settings); }
    bool init(const ReadFileHeader*, FAHandle*, thread_coop* pool) override { return corrector_->init(pool); }
    int extraSize(const ReadGroup*, const bam1_t*) override { return 64; }
    ReadTransform* clone(FAHandle* reference) const override;
    void finish() override { corrector_->finish(); }
    static void printHelp(const char* name);

    CorrectBarcode& corrector() { return *corrector_; }

private:
    std::unique_ptr<CorrectBarcode> corrector_;
};

#endif
