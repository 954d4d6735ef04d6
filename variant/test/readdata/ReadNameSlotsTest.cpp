#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "AllocCounter.h"
#include "readdata/ReadNameSlots.h"

namespace {

// Random rounds of inserts, overwrites and erases over a small name pool
// (so that names meet again after being erased, and tombstones pile up),
// each round after a reset, checked against an unordered_map. With hash set,
// the caller gives each name's hash.
void checkAgainstAHashMap(uint64_t (*hash)(const std::string&)) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("read:" + std::to_string(i * 7919 % 1000) + (i % 3 ? "/x" : ""));
    std::mt19937 rng(3);
    ReadNameSlots<int> slots;
    for (int round = 0; round < 60; ++round) {
        // Large and small rounds alternate: a table grown once is reused.
        const size_t ops = round % 3 == 0 ? 2000 : 1 + rng() % 40;
        slots.reset(ops);
        std::unordered_map<std::string, int> ref;
        for (size_t k = 0; k < ops; ++k) {
            const std::string& n = names[rng() % (round % 3 == 0 ? names.size() : 12)];
            bool inserted = false;
            const size_t slot = hash ? slots.insert(n.c_str(), hash(n), int(k), inserted)
                                     : slots.insert(n.c_str(), int(k), inserted);
            auto it = ref.find(n);
            ASSERT_EQ(inserted, it == ref.end()) << n << " round " << round << " op " << k;
            if (inserted) {
                ref.emplace(n, int(k));
                continue;
            }
            ASSERT_EQ(slots.value(slot), it->second) << n;
            if (rng() % 2) {
                slots.erase(slot);
                ref.erase(it);
            } else {
                slots.value(slot) = int(k);
                it->second = int(k);
            }
        }
    }
}

TEST(ReadNameSlots, AgreesWithAHashMapAcrossResets) { checkAgainstAHashMap(nullptr); }

// A caller's hash may be weak or collide outright: names still decide.
TEST(ReadNameSlots, AgreesWithAHashMapUnderTheCallersHashes) {
    const struct {
        const char* what;
        uint64_t (*hash)(const std::string&);
    } cases[] = {
        {"fnv", [](const std::string& n) {
             uint64_t h = 1469598103934665603ull;
             for (unsigned char c : n) h = (h ^ c) * 1099511628211ull;
             return h;
         }},
        {"one value for all", [](const std::string&) { return (uint64_t)42; }},
        {"length only", [](const std::string& n) { return (uint64_t)n.size() << 40; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        checkAgainstAHashMap(c.hash);
    }
}

#ifdef QUANDREL_COUNTS_ALLOCATIONS
TEST(ReadNameSlots, AResetTableAllocatesNothingUpToItsSize) {
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) names.push_back("q" + std::to_string(i));
    ReadNameSlots<size_t> slots;
    slots.reset(names.size());
    const long before = testutil::allocationCount();
    for (int round = 0; round < 5; ++round) {
        slots.reset(names.size() - round);
        bool inserted = false;
        for (size_t i = 0; i + round < names.size(); ++i) slots.insert(names[i].c_str(), i, inserted);
    }
    EXPECT_EQ(testutil::allocationCount() - before, 0);
}
#endif

}  // namespace
