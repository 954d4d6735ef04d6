#ifndef QUANDREL_TEST_ALGO_STAGETESTUTIL_H
#define QUANDREL_TEST_ALGO_STAGETESTUTIL_H

// A stage constructed the way the driver constructs it, over D1's reads, for
// tests of its option handling and set-up messages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/Algo.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/ReadCache.h"

namespace stagetest {

template <class Stage>
class StageSetup : public testing::Test {
protected:
    explicit StageSetup(const char* name) : name_(name) {}
    void SetUp() override {
        std::string d1 = std::string(QUANDREL_SHARED_DATA) + "/D1/D1.bam";
        inputs.push_back(BAMHandle::create(d1.c_str(), nullptr, 1));
        cache.reset(new ReadCache(inputs, modifiers));
        ctx.readCache = cache.get();
        ctx.commandLine = "driver -t 2 -i in.bam";
    }
    void TearDown() override {
        cache.reset();
        for (BAMHandle* h : inputs) delete h;
    }
    std::unique_ptr<Stage> make(std::vector<std::string> args) {
        args.insert(args.begin(), name_);
        testutil::ArgVector v(args);
        return std::unique_ptr<Stage>(new Stage(ctx, v.argc(), v.argv()));
    }
    // The set-up error of these arguments, "" when the stage accepts them.
    std::string error(std::vector<std::string> args) {
        try {
            make(args);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }
    std::vector<BAMHandle*> inputs;
    std::vector<ReadGroupModifier*> modifiers;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;

private:
    std::string name_;
};

} // namespace stagetest

#endif
