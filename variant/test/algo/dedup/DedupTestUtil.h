#ifndef QUANDREL_TEST_ALGO_DEDUP_DEDUPTESTUTIL_H
#define QUANDREL_TEST_ALGO_DEDUP_DEDUPTESTUTIL_H

// What the duplicate-marking tests compare against picard MarkDuplicates:
// its duplicate flags by read, its metrics table, and the tie rule that lets
// a kept pair differ from picard's only among pairs of equal rank.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "algo/dedup/PicardMarkDuplicates.h"
#include "algo/dedup/DedupImpl.h"
#include "readdata/BAMHandle.h"
#include "readdata/Interval.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadGroupModifier.h"

namespace deduptest {

// A read of a template: its name and which end it is.
typedef std::pair<std::string, int> ReadKey;

// What decides a template's duplicate group and its rank: the five-prime
// ends with strands (sorted) and the summed score.
struct TemplateInfo {
    std::string ends;
    int64_t score = 0;
};

typedef std::map<std::string, std::map<std::string, std::string>> MetricsTable;  // library -> column -> value

// Fields as getline would give them (a last empty field is dropped),
// without a stream per line: fixtures split every record of D1.
inline std::vector<std::string> splitTabs(const std::string& s) {
    std::vector<std::string> out;
    for (size_t b = 0; b < s.size();) {
        const size_t e = s.find('\t', b);
        if (e == std::string::npos) {
            out.emplace_back(s, b);
            break;
        }
        out.emplace_back(s, b, e - b);
        b = e + 1;
    }
    return out;
}

// The metrics table of a picard-style metrics file, by library.
inline MetricsTable readMetrics(const std::string& path) {
    MetricsTable out;
    std::vector<std::string> cols;
    for (const std::string& l : testutil::lines(testutil::readFile(path))) {
        if (l.empty()) {
            if (!cols.empty()) break;
            continue;
        }
        if (l[0] == '#') continue;
        std::vector<std::string> f = splitTabs(l);
        if (cols.empty()) {
            cols = f;
            continue;
        }
        for (size_t i = 1; i < f.size() && i < cols.size(); ++i) out[f[0]][cols[i]] = f[i];
    }
    return out;
}

// Primary reads a BAM flags 0x400, by name and end.
inline std::set<ReadKey> flaggedDups(const std::string& bam) {
    std::set<ReadKey> out;
    for (const std::string& l : testutil::lines(testutil::peer("samtools view -f 0x400 -F 0x900 " + bam, true))) {
        std::vector<std::string> f = splitTabs(l);
        if (f.size() < 2) continue;
        out.insert({f[0], (std::stoi(f[1]) & 0x80) ? 2 : 1});
    }
    return out;
}

// The rank of every primary mapped read's template in the inputs.
inline std::map<std::string, TemplateInfo> templatesOf(const std::vector<std::string>& bams) {
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> inputs;
    for (const std::string& b : bams) {
        owned.emplace_back(BAMHandle::create(b.c_str(), nullptr, 1));
        inputs.push_back(owned.back().get());
    }
    std::vector<ReadGroupModifier*> mods;
    ReadCache cache(inputs, mods);
    std::map<std::string, TemplateInfo> out;
    for (const Contig& c : cache.getHeader()->getContigs()) {
        cache.setContig(c.name);
        cache.load(0, Interval::kContigEnd);
        std::list<Read*> reads;
        cache.fetch(0, Interval::kContigEnd, 0, reads);
        for (Read* r : reads) {
            if (r->flag & 0x904) continue;
            TemplateInfo& t = out[r->name];
            const std::string end = std::string(c.name) + ":" + std::to_string(fivePrimePos(r, 1)) +
                                    ((r->flag & 0x10) ? "-" : "+");
            t.ends = t.ends.empty() ? end : std::min(t.ends, end) + "|" + std::max(t.ends, end);
            t.score += readDupScore(r);
        }
    }
    return out;
}

// Our duplicate set against picard's: the same size, and every template only
// one side marks pairs with one only the other marks, in the same group with
// the same score (picard keeps another of the tied pairs).
inline void expectPicardDups(const std::set<ReadKey>& ours, const std::set<ReadKey>& theirs,
                             const std::map<std::string, TemplateInfo>& templates, const std::string& tag) {
    EXPECT_EQ(theirs.size(), ours.size()) << tag;
    std::multiset<std::pair<std::string, int64_t>> onlyOurs, onlyTheirs;
    std::vector<std::string> listed;
    for (const ReadKey& k : ours)
        if (!theirs.count(k) && k.second == 1) {
            auto it = templates.find(k.first);
            if (it != templates.end()) onlyOurs.insert({it->second.ends, it->second.score});
            listed.push_back("ours " + k.first);
        }
    for (const ReadKey& k : theirs)
        if (!ours.count(k) && k.second == 1) {
            auto it = templates.find(k.first);
            if (it != templates.end()) onlyTheirs.insert({it->second.ends, it->second.score});
            listed.push_back("picard " + k.first);
        }
    EXPECT_TRUE(onlyOurs == onlyTheirs) << tag << ": differences that are not tied swaps";
    for (const ReadKey& k : ours)
        if (!theirs.count(k) && !theirs.count({k.first, 3 - k.second}) && !ours.count({k.first, 3 - k.second}))
            ADD_FAILURE() << tag << ": only we mark " << k.first << "/" << k.second;
    if (!listed.empty()) {
        std::string all;
        for (const std::string& l : listed) all += " " + l;
        std::cerr << tag << ": tied pairs kept differently:" << all << "\n";
    }
}

// Every column of picard's metrics table, by library.
inline void expectPicardMetrics(const MetricsTable& theirs, const MetricsTable& ours, const std::string& tag) {
    ASSERT_FALSE(theirs.empty()) << tag;
    EXPECT_EQ(theirs.size(), ours.size()) << tag;
    for (const auto& lib : theirs) {
        auto it = ours.find(lib.first);
        ASSERT_NE(ours.end(), it) << tag << " " << lib.first;
        for (const auto& col : lib.second) {
            auto v = it->second.find(col.first);
            ASSERT_NE(it->second.end(), v) << tag << " " << col.first;
            if (col.first == "ESTIMATED_LIBRARY_SIZE")
                EXPECT_NEAR(std::stod(col.second), std::stod(v->second), 1.0) << tag << " " << lib.first;
            else if (col.first == "PERCENT_DUPLICATION")
                EXPECT_NEAR(std::stod(col.second), std::stod(v->second), 1e-6) << tag << " " << lib.first;
            else
                EXPECT_EQ(col.second, v->second) << tag << " " << lib.first << " " << col.first;
        }
    }
}

// The uncompressed BAM after its header block.
inline std::string bodyAfterHeader(const std::string& bam) {
    std::string d = testutil::run("gzip -dc '" + bam + "' 2>/dev/null");
    auto u32 = [&](size_t at) {
        return at + 4 <= d.size() ? (uint32_t)(uint8_t)d[at] | (uint32_t)(uint8_t)d[at + 1] << 8 |
                                        (uint32_t)(uint8_t)d[at + 2] << 16 | (uint32_t)(uint8_t)d[at + 3] << 24
                                  : 0u;
    };
    size_t at = 8 + u32(4);
    uint32_t nref = u32(at);
    at += 4;
    for (uint32_t i = 0; i < nref && at < d.size(); ++i) at += 8 + u32(at);
    return at < d.size() ? d.substr(at) : "";
}

// A record's flag and TLEN by read (name, end and whatever else the caller
// keys on), from a run's output, its input and picard FixMateInformation's.
typedef std::map<std::string, std::pair<int, int>> MateFields;

// How many records a mate-fixing run changed from its input: mate-unmapped
// bits, mate-reverse bits and TLENs; tied counts the TLENs of 0 where picard
// writes +-1 (the five-prime ends coincide), unmappedMates the mapped reads
// left with an unmapped mate.
struct MateFixCounts {
    int64_t u = 0, r = 0, isize = 0, tied = 0, unmappedMates = 0;
};

// Every read's flag bits under mask and its TLEN against picard's (tied
// TLENs excepted), and the changes counted against the input.
inline MateFixCounts compareMateFixes(const MateFields& ours, const MateFields& theirs, const MateFields& before,
                                      int mask) {
    MateFixCounts n;
    for (const auto& kv : ours) {
        const auto& p = theirs.at(kv.first);
        const auto& b = before.at(kv.first);
        EXPECT_EQ(p.first & mask, kv.second.first & mask) << kv.first;
        if (kv.second.second == 0 && (p.second == 1 || p.second == -1))
            ++n.tied;
        else
            EXPECT_EQ(p.second, kv.second.second) << kv.first;
        n.u += ((b.first ^ kv.second.first) & 0x8) != 0;
        n.r += ((b.first ^ kv.second.first) & 0x20) != 0;
        n.isize += b.second != kv.second.second;
        n.unmappedMates += (kv.second.first & 0xc) == 0x8;
    }
    return n;
}

// The value of a "key value" counter line the driver writes to stderr; -1
// when the line is missing.
inline long driverCounter(const std::string& err, const std::string& key) {
    const size_t at = err.find("\n" + key + " ");
    return at == std::string::npos ? -1L : std::stol(err.substr(at + key.size() + 2));
}

} // namespace deduptest

#endif
