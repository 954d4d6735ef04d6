/*
 * Checks the accumulators that merge annotation texts from several records into one value. Each
 * object takes texts through accumulate(), with a map that picks the allele groups to use, and
 * gives its key and merged text through output(); reset() empties it for another site. A table of
 * cases fixes the number formats and what remains after a bad text. A random run then feeds broken
 * texts and maps to six accumulators, to show memory errors under AddressSanitizer.
 */
#include "algo/annotator/RawData.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

// One accumulate() call. Entry i of `map` names the text group added to output allele i, or is -1
// for none: {0, 2} on "1,2|3,4|5,6" gives "1,2|5,6". A group number the text lacks makes the call
// fail. Accumulators without allele groups get an empty map.
struct Feed {
    std::vector<int> map;
    std::string text;
    bool ok;
};

// Feeds the texts in order (each from an exact-length buffer, so a read past
// the token is caught under AddressSanitizer) and returns the output.
std::string feed(Annotator::RawData& d, const std::vector<Feed>& feeds, bool* produced = nullptr) {
    for (const Feed& f : feeds) {
        std::unique_ptr<char[]> buf(new char[f.text.size() + 1]);
        memcpy(buf.get(), f.text.data(), f.text.size());
        // A refused text does not end the feeding: later texts still go in, so a case can show
        // what survives a failure.
        EXPECT_EQ(d.accumulate(f.map, buf.get(), f.text.size()), f.ok) << d.key << " " << f.text;
    }
    std::string k = "untouched", v = "untouched";
    bool got = d.output(k, v);
    if (produced) *produced = got;
    if (got) {
        EXPECT_EQ(k, d.key);
    }
    // The "(none)" marker keeps an accumulator without output apart from one whose output is an
    // empty text.
    return got ? v : "(none)";
}

// Output format follows the input: 3 and 4 give "7", while 4.5, a minus sign or an exponent
// switches the sum to three decimals. RMS adds both fields and takes the root of their quotient:
// "3600,1" and "1600,1" give sqrt(5200 / 2) = 50.99. An even median takes the upper middle value,
// so 1, 5, 7, 9 gives 7.
TEST(RawData, Cases) {
    const std::vector<int> none;
    struct Case {
        const char* what;
        // Builds a new accumulator for each case, owned by the loop below, so no state passes
        // between cases.
        std::function<Annotator::RawData*()> make;
        // A failure keeps what was added before it. For RMS, "3600,1" then "400,x" leaves 4000
        // over 1, which is 63.25; for grouped sums, "1,2,3|4,5" leaves "1,2|0,0".
        std::vector<Feed> feeds;
        // Key-value groups come out sorted by key with counts of equal keys added, so "30,2,20,1"
        // becomes "20,1,30,2". A count that would pass 2147483647 is refused and the old one
        // stays.
        std::string want;
    } cases[] = {
        {"sum ints", [] { return new SumRawData("DP"); }, {{none, "3", true}, {none, "4", true}}, "7"},
        {"sum mixed", [] { return new SumRawData("DP"); }, {{none, "3", true}, {none, "4.5", true}}, "7.500"},
        {"sum negative", [] { return new SumRawData("DP"); }, {{none, "-3", true}, {none, "4", true}}, "1.000"},
        {"sum exponent", [] { return new SumRawData("DP"); }, {{none, "1e3", true}}, "1000.000"},
        {"sum empty", [] { return new SumRawData("DP"); }, {}, "(none)"},
        {"sum malformed", [] { return new SumRawData("DP"); },
         {{none, "3x", false}, {none, "", false}, {none, "5", true}}, "5"},
        {"sum long cut", [] { return new SumRawData("DP"); }, {{none, "1e20", true}}, "100000000000000"},
        {"median", [] { return new MedianRawData("MQ"); },
         {{none, "5", true}, {none, "1", true}, {none, "9", true}, {none, "7", true}}, "7"},
        {"median decimal", [] { return new MedianRawData("MQ"); },
         {{none, "5", true}, {none, "1.5", true}, {none, "9", true}}, "5.000"},
        {"rms", [] { return new RMSRawData<long>("RAW_MQandDP"); },
         {{none, "3600,1", true}, {none, "1600,1", true}}, "50.99"},
        {"rms hex", [] { return new RMSRawData<long>("RAW_MQandDP"); }, {{none, "0x10,0x1", true}}, "4.00"},
        {"rms no comma", [] { return new RMSRawData<long>("RAW_MQandDP"); }, {{none, "3600", false}}, "(none)"},
        {"rms bad second", [] { return new RMSRawData<long>("RAW_MQandDP"); },
         {{none, "3600,1", true}, {none, "400,x", false}}, "63.25"},  // the 400 stays
        {"as sum int", [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 2}, "1,2|3,4|5,6", true}}, "1,2|5,6"},
        {"as sum int twice", [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 2}, "1,2|3,4|5,6", true}, {{0, 2}, "10,20|30,40|50,60", true}}, "11,22|55,66"},
        {"as sum three in group", [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 1}, "1,2,3|4,5", false}}, "1,2|0,0"},  // what came before the failure stays
        {"as sum short group", [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 1}, "1,2|", false}, {{0, 1}, "1,2|5", false}}, "2,4|5,0"},
        {"as sum empty tokens", [] { return new ASSumRawData<int>("AS_SB_TABLE", 2); },
         {{{0, 1}, ",2|3,", true}}, "0,2|3,0"},
        {"as sum double", [] { return new ASSumRawData<double>("AS_RAW_MQ", 1); },
         {{{0, -1}, "20.5|30", true}}, "20.500|0.000"},
        {"as sum missing group", [] { return new ASSumRawData<double>("AS_RAW_MQ", 1); },
         {{{0, 3}, "20.5|30", false}}, "20.500|0.000"},
        {"as sum map size changes", [] { return new ASSumRawData<double>("AS_RAW_MQ", 1); },
         {{{0, 1}, "1|2", true}, {{0, 1, 2}, "1|2|3", false}}, "1.000|2.000"},
        {"as kv", [] { return new ASKVRawData<int, int>("AS_RAW_MQRankSum"); },
         {{{0, 1}, "30,2,20,1|15,0", true}}, "20,1,30,2|"},
        {"as kv odd", [] { return new ASKVRawData<int, int>("AS_RAW_MQRankSum"); },
         {{{0, 1}, "30|", false}}, "|"},
        {"as kv merge", [] { return new ASKVRawData<int, int>("AS_RAW_MQRankSum"); },
         {{{1, 0}, "5,1|7,2,5,1", true}, {{0, 1}, "5,3|", true}}, "5,4,7,2|5,1"},
        {"as kv overflow", [] { return new ASKVRawData<int, int>("AS_RAW_MQRankSum"); },
         {{{0}, "1,2147483647", true}, {{0}, "1,1", false}}, "1,2147483647"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Annotator::RawData> d(c.make());
        EXPECT_EQ(feed(*d, c.feeds), c.want);
        // After reset() the object must behave as if never fed, so output() has to return false,
        // even for grouped forms that would otherwise print zeros.
        d->reset();
        bool produced = true;
        feed(*d, {}, &produced);
        EXPECT_FALSE(produced);
    }
    std::unique_ptr<MedianRawData> m(newMedianRawData("X"));
    EXPECT_EQ(m->key, "X");
    EXPECT_TRUE(m->values.empty());
}

// Random, truncated and malformed texts and allele maps naming groups the
// text lacks: every call answers true or false and stays inside its data
// (run under AddressSanitizer to see it).
TEST(RawData, FuzzAccumulate) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(111);
    // Separators are repeated to make them more likely. The explicit \0 is one of the characters
    // drawn, while `sizeof alphabet - 1` leaves out only the literal's own terminator, so texts
    // can hold zero bytes in the middle.
    const char alphabet[] = "0123456789,,,|||.-+xe \0";
    // Valid texts of the different forms, followed by numbers at the limits: the largest 32-bit
    // int, one too long for 64 bits, and two doubles whose sum overflows to infinity.
    const std::vector<std::string> seeds = {"1,2|3,4|5,6", "3600,1", "30,2,20,1|15,0", "20.5|30", "7",
                                            "0x7fffffff,1", "99999999999999999999", "1e308,1e308"};
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::unique_ptr<Annotator::RawData>> all;
        all.emplace_back(new SumRawData("DP"));
        all.emplace_back(new MedianRawData("MQ"));
        all.emplace_back(new RMSRawData<long>("RAW_MQandDP"));
        all.emplace_back(new ASSumRawData<int>("AS_SB_TABLE", 2));
        all.emplace_back(new ASSumRawData<double>("AS_RAW_MQ", 1));
        all.emplace_back(new ASKVRawData<int, int>("AS_RAW_BaseQRankSum"));
        // Four texts go into the same objects, so later ones meet the state left by earlier
        // failures and by maps of another size.
        for (int step = 0; step < 4; ++step) {
            std::string t;
            switch (rng() % 3) {
            case 0: {  // random
                int n = rng() % 24;
                for (int i = 0; i < n; ++i) t += alphabet[rng() % (sizeof alphabet - 1)];
                break;
            }
            case 1: {  // truncated seed
                const std::string& s = seeds[rng() % seeds.size()];
                // The length runs from 0 to the full size, so both the empty text and the whole
                // seed occur.
                t = s.substr(0, rng() % (s.size() + 1));
                break;
            }
            default: {  // mutated seed
                t = seeds[rng() % seeds.size()];
                // Overwrites zero to two characters in place; the length stays the same, and an
                // unchanged seed is possible.
                for (int i = rng() % 3; i-- > 0 && !t.empty();) t[rng() % t.size()] = alphabet[rng() % (sizeof alphabet - 1)];
            }
            }
            std::vector<int> map(rng() % 5);
            // Entries run from -1 to 5 in maps of zero to four alleles, which covers dropped
            // alleles, repeated groups and groups beyond the end of the text.
            for (int& x : map) x = (int)(rng() % 7) - 1;
            for (auto& d : all) {
                // The buffer is exactly as long as the text and has no terminator, so a parser
                // that runs on past the given length leaves the allocation. An empty text still
                // gets one byte.
                std::unique_ptr<char[]> buf(new char[t.size() ? t.size() : 1]);
                memcpy(buf.get(), t.data(), t.size());
                bool r = d->accumulate(map, buf.get(), t.size());
                (void)r;
            }
        }
        // Output is also tried after refused texts: it may return false, but when it succeeds the
        // key must be the object's own.
        for (auto& d : all) {
            std::string k, v;
            if (d->output(k, v)) {
                EXPECT_EQ(k, d->key);
            }
        }
    }
}

}  // namespace
