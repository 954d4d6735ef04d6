/*
 * Checks the tables that define the standard annotations and the factory that makes a raw-data
 * object for one of their keys. One test walks the tables as a single set, comparing ids, quoting
 * and a few number and type pairs; the other calls createStandardRawData with a table and a key
 * and identifies the result by its dynamic type.
 */
#include "algo/annotator/StandardAnnotations.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "algo/annotator/RawData.h"

namespace {

const AnnotationDef* const kTables[] = {kAlleleCountDefs, kCoverageDefs,     kGQStatDefs,    kInbreedingDefs,
                                        kMQZeroDefs,      kRankSumDefs,      kStrandBiasDefs, kTandemRepeatDefs,
                                        kGCContentDefs,   kMedianMetricsDefs, kEntropyDefs,  kPhaserDefs};

TEST(StandardAnnotations, Tables) {
    std::set<std::pair<int, std::string>> keys;
    std::map<std::string, std::string> sample;
    // A table carries no length: an entry with a null id ends it, so one without that entry would
    // be read past its end.
    for (const AnnotationDef* t : kTables)
        for (const AnnotationDef* d = t; d->id; ++d) {
            // Kind is part of the key, so an id may appear once as INFO and once as FORMAT, but a
            // repeat within a kind fails even across two tables.
            EXPECT_TRUE(keys.insert({d->kind, d->id}).second) << d->id;
            std::string desc = d->description;
            EXPECT_TRUE(desc.size() > 2 && desc.front() == '"' && desc.back() == '"') << d->id;
            sample[std::string(d->kind == 1 ? "INFO/" : "FORMAT/") + d->id] =
                std::string(d->number) + " " + d->type;
        }
    // Counts the entries of all the tables together, so adding or removing a definition means
    // changing this number.
    EXPECT_EQ(keys.size(), 53u);
    EXPECT_EQ(sample["FORMAT/SB"], "4 Integer");
    EXPECT_EQ(sample["FORMAT/SAC"], ". Integer");
    EXPECT_EQ(sample["INFO/STR"], "0 Flag");
    EXPECT_EQ(sample["INFO/RPA"], "R Integer");
    EXPECT_EQ(sample["INFO/RAW_MQandDP"], "2 Integer");
    EXPECT_EQ(sample["FORMAT/MFRL"], "R Integer");
    EXPECT_EQ(sample["FORMAT/PID"], "1 String");
    EXPECT_STREQ(kGQStatDefs[1].description, "\"Number of no-called samples\"");
}

TEST(StandardAnnotations, RawDataPerClassAndKey) {
    enum { None, Sum, Median, RMS, ASSumInt, ASSumDouble, ASKV };
    // Returns -1 for an unexpected class or a wrong dim; no case wants -1, so either one fails.
    auto kindOf = [](Annotator::RawData* d) {
        if (!d) return (int)None;
        if (dynamic_cast<SumRawData*>(d)) return (int)Sum;
        if (dynamic_cast<MedianRawData*>(d)) return (int)Median;
        if (dynamic_cast<RMSRawData<long>*>(d)) return (int)RMS;
        if (auto* a = dynamic_cast<ASSumRawData<int>*>(d)) return a->dim == 2 ? (int)ASSumInt : -1;
        if (auto* a = dynamic_cast<ASSumRawData<double>*>(d)) return a->dim == 1 ? (int)ASSumDouble : -1;
        if (dynamic_cast<ASKVRawData<int, int>*>(d)) return (int)ASKV;
        return -1;
    };
    struct Case {
        const AnnotationDef* defs;
        const char* key;
        int want;
    } cases[] = {
        {kAlleleCountDefs, "AC", None},          {kGQStatDefs, "NCC", None},
        {kInbreedingDefs, "ExcessHet", None},    {kTandemRepeatDefs, "RU", None},
        {kGCContentDefs, "GC", None},            {kMQZeroDefs, "MQ0", Sum},
        {kEntropyDefs, "Entropy", Sum},          {kMedianMetricsDefs, "MBQ", Median},
        {kPhaserDefs, "PGT", Median},            {kRankSumDefs, "AS_RAW_MQRankSum", ASKV},
        {kRankSumDefs, "AS_RAW_", ASKV},         {kRankSumDefs, "MQRankSum", Median},
        {kStrandBiasDefs, "AS_SB_TABLE", ASSumInt}, {kStrandBiasDefs, "FS", Median},
        {kCoverageDefs, "DP", Sum},              {kCoverageDefs, "UDP", Sum},
        {kCoverageDefs, "MQ", None},             {kCoverageDefs, "RAW_MQ", None},
        {kCoverageDefs, "QD", None},             {kCoverageDefs, "AS_QD", None},
        {kCoverageDefs, "RAW_MQandDP", RMS},     {kCoverageDefs, "AS_RAW_MQ", ASSumDouble},
        {kCoverageDefs, "MIN_DP", Median},
    };
    // The key decides as well as the table: kCoverageDefs gives Sum for DP, RMS for RAW_MQandDP
    // and null for QD.
    for (const Case& c : cases) {
        std::unique_ptr<Annotator::RawData> d(createStandardRawData(c.defs, c.key));
        EXPECT_EQ(kindOf(d.get()), c.want) << c.key;
        if (d) {
            EXPECT_EQ(d->key, c.key);
        }
    }
}

}  // namespace
