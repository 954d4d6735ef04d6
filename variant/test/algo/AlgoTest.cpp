/*
 * Tests the Algo base class, the stage registry and the --model option through TestAlgo, a stage
 * whose engines compute nothing. Four static builders put it in the registry under different names
 * and tags before main runs, and the help tests look it up there. The other tests mostly build a
 * TestAlgo directly, set its mode, shard or arguments, and check what the base class does with
 * them. Model tests write real model files into a temporary directory and pass argument vectors
 * through parseModelOption. The registry and the logger's output are shared by the whole process,
 * so a test that changes either one puts it back.
 */
#include "algo/Algo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "base/Logger.h"
#include "base/ModelFile.h"

namespace {

class TestAlgo : public Algo {
public:
    TestAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        // The help tests recognise a constructed stage by this text, so its wording is part of
        // what they expect.
        if (ctx.mode == kModeUsage) fprintf(stderr, "usage of %s\n", argv[0]);
    }
    // The stage owns the result it is handed. TestEngine::done returns null, which delete accepts.
    void merge(const Shard&, Result* r) override { delete r; }
    Engine* newEngine(const AlgoContext& ctx) override { return new TestEngine(ctx, this); }
    bool loadModel(const std::string& text) override {
        // Stored before parsing, so the text is kept even when the parse below throws.
        loaded = text;
        // A stage reading a member of its own: the JSON library throws when
        // the file holds another type.
        const nlohmann::json body = nlohmann::json::parse(text);
        // The count check has to come first: operator[] on a const JSON object is undefined for a
        // missing key. A value such as "high" makes get<double> throw, which the Errors test
        // relies on.
        if (body.is_object() && body.count("threshold")) threshold = body["threshold"].get<double>();
        // Refuses the model when the quoted word occurs anywhere in the text, as a key or as a
        // value.
        return text.find("\"reject\"") == std::string::npos;
    }
    double threshold = 0;
    std::string loaded;

    struct TestEngine : Engine {
        using Engine::Engine;
        void exec(Locus, Locus) override {}
        Result* done() override { return nullptr; }
    };
};

// The names tell byte order from alphabetical order: B and Z sort before a lower-case a. The tags
// cover empty, null, ordinary and underscore-led, the last being the one that HelpListing expects
// to be left out.
TemplateAlgoBuilder<TestAlgo> g_zeta("ZetaTest", "");
TemplateAlgoBuilder<TestAlgo> g_alpha("alphaTest", nullptr);
TemplateAlgoBuilder<TestAlgo> g_upper("BetaTest", "stage");
TemplateAlgoBuilder<TestAlgo> g_hidden("HiddenTest", "_internal");

// Takes its strings by value because printAlgoHelp wants writable char pointers; they point into
// this copy, which lives until the call returns. No null pointer ends the array, so argc is its
// only bound.
std::string captureHelp(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    testing::internal::CaptureStderr();
    printAlgoHelp((int)argv.size(), argv.data());
    return testing::internal::GetCapturedStderr();
}

struct TempDir : testutil::TempDir {
    TempDir() : testutil::TempDir("algotest.") {}
};

// Shows that modes is a bit set indexed by the mode number. With modes 7 (bits 0 to 2) mode 2
// passes and mode 5 fails; with modes 1 << 5, mode 37 passes because 37 mod 32 is 5.
TEST(AlgoTest, ModeCheck) {
    struct Case {
        int modes;
        int mode;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {1, 0, nullptr},
        {1, 1, "Error: Algo ZetaTest does not support sharded traversal mode"},
        {1, 2, "Error: Algo ZetaTest does not support non-traversal mode"},
        {7, 2, nullptr},
        {7, 5, "Error: Algo ZetaTest unknown mode 5"},
        {1 << 5, 5, nullptr},
        {1 << 5, 37, nullptr},  // bit (mode mod 32)
        {1, 31, "Error: Algo ZetaTest unknown mode 31"},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        ctx.mode = c.mode;
        char name[] = "ZetaTest";
        char* argv[] = {name, nullptr};
        // The constructor writes to stderr in usage mode; capturing keeps such text out of the
        // test output.
        testing::internal::CaptureStderr();
        TestAlgo algo(ctx, 1, argv);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(algo.modes, 1);
        // Must be set between construction, which leaves only bit 0, and init(), which makes the
        // check.
        algo.modes = c.modes;
        if (!c.error) {
            EXPECT_NO_THROW(algo.init()) << c.mode;
        } else {
            try {
                algo.init();
                ADD_FAILURE() << "no error for mode " << c.mode;
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

// An engine starts with the region 0 to 0 and takes its shard's bounds only in init().
TEST(AlgoTest, EngineRegionAndDeletion) {
    AlgoContext ctx;
    char name[] = "ZetaTest";
    char* argv[] = {name, nullptr};
    TestAlgo algo(ctx, 1, argv);
    // A copy, so that the engine's shard can differ from that of the context the stage was built
    // with.
    AlgoContext worker = ctx;
    worker.shard.start = 100;
    worker.shard.end = 2000;
    Algo::Engine* e = algo.newEngine(worker);
    EXPECT_EQ(e->start, 0u);
    EXPECT_EQ(e->end, 0u);
    e->init();
    EXPECT_EQ(e->start, 100u);
    EXPECT_EQ(e->end, 2000u);
    // Ends the life of e, which must not be used after this. The next call shows that null is
    // accepted.
    algo.deleteEngine(e);
    algo.deleteEngine(nullptr);
    EXPECT_TRUE(algo.ignoreNoCoor());
    Algo::Result r;
    EXPECT_EQ(r.size(), 1024);
}

// The index decides first and the serial only breaks ties: a (0, 5) sorts before b (1, 0) despite
// its larger serial, and b before c (1, 2) on serial alone.
TEST(AlgoTest, ShardOrder) {
    Shard a, b, c;
    a.index = 0, a.serial = 5;
    b.index = 1, b.serial = 0;
    c.index = 1, c.serial = 2;
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_FALSE(c < a);
}

TEST(AlgoTest, HelpListing) {
    const std::string out = captureHelp({"algo"});
    const std::string head = "\nAvailable algos:\n";
    const std::string tail = "\nFor specific algo help information, type\n  driver --help algo algo_name\n";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    // Fatal on purpose: with a shorter output the unsigned subtraction in the next check would
    // wrap around.
    ASSERT_GE(out.size(), head.size() + tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Byte order (upper case first); hidden tags left out; empty and null tags listed.
    const size_t beta = out.find("  BetaTest\n"), zeta = out.find("  ZetaTest\n"), alpha = out.find("  alphaTest\n");
    // These must hold before positions are compared. npos is the largest size_t, so a missing
    // alphaTest would otherwise pass as coming last.
    ASSERT_NE(beta, std::string::npos);
    ASSERT_NE(zeta, std::string::npos);
    ASSERT_NE(alpha, std::string::npos);
    EXPECT_LT(beta, zeta);
    EXPECT_LT(zeta, alpha);
    EXPECT_EQ(out.find("HiddenTest"), std::string::npos);
}

// Names after the first word are handled in order, and an unknown one does not stop the rest. A
// hidden stage still answers when asked for by name.
TEST(AlgoTest, HelpForNamedStages) {
    EXPECT_EQ(captureHelp({"algo", "NoSuchAlgo", "HiddenTest", "ZetaTest"}),
              "Unknown algo NoSuchAlgo\nusage of HiddenTest\nusage of ZetaTest\n");
    EXPECT_EQ(captureHelp({}), "");
}

TEST(AlgoTest, RegistrationReplaces) {
    AlgoBuilder* before = algoRegistry()["ZetaTest"];
    {
        TemplateAlgoBuilder<TestAlgo> again("ZetaTest", "_hide");
        EXPECT_EQ(algoRegistry()["ZetaTest"], &again);
        EXPECT_FALSE(algoRegistry()["ZetaTest"]->listed());
        // Done while the local builder is still alive, so that later tests find the original one
        // in the registry.
        algoRegistry()["ZetaTest"] = before;
    }
}

TEST(AlgoTest, TempfileNames) {
    TempDir dir;
    // Without a directory the path comes back unchanged.
    EXPECT_EQ(Algo::tempfile("", "a/b/c.txt", 4), "a/b/c.txt");
    std::vector<std::string> made;
    for (int i = 0; i < 20; ++i) {
        // The last argument is the length of the suffix to keep, 4 for ".txt". The directories a/b
        // are dropped, and an underscore and six characters go between "c" and the suffix.
        const std::string f = Algo::tempfile(dir.path, "a/b/c.txt", 4);
        const std::string pattern = dir.path + "/c_??????.txt";
        EXPECT_EQ(fnmatch(pattern.c_str(), f.c_str(), 0), 0) << f;
        struct stat st;
        // The call has to create the file, not merely choose a name.
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        made.push_back(f);
    }
    // std::unique only finds equal neighbours, so the names are sorted first.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());

    AlgoContext ctx;
    ctx.tempDir = dir.path;
    ctx.shard.serial = 12;
    char name[] = "ZetaTest";
    char* argv[] = {name, nullptr};
    TestAlgo algo(ctx, 1, argv);
    std::unique_ptr<Algo::Engine> e(algo.newEngine(ctx));
    // The engine's version also puts the shard serial, 12, into the name. The suffix length 7
    // covers all of ".vcf.gz".
    const std::string f = e->tempfile("/data/out.vcf.gz", 7);
    EXPECT_EQ(fnmatch((dir.path + "/out_12_??????.vcf.gz").c_str(), f.c_str(), 0), 0) << f;
}

TEST(AlgoTest, TempfileFailureIsAnError) {
    // Handing back the output path itself would let shards overwrite it.
    EXPECT_THROW(Algo::tempfile("/nonexistent/dir/for/sure", "out.vcf", 4), RuntimeError);
    TempDir dir;
    chmod(dir.path.c_str(), 0500);
    // Root may write despite the directory's mode, so the call would succeed there and the check
    // is skipped.
    if (geteuid() != 0) {
        EXPECT_THROW(Algo::tempfile(dir.path, "out.vcf", 4), RuntimeError);
    }
    chmod(dir.path.c_str(), 0700);
}

// --model handling.
class ModelOptionTest : public testing::Test {
protected:
    // Writes json as a model file and returns its path. The counter gives each file its own name,
    // so one test can hold several models at once.
    std::string model(const std::string& json) {
        const std::string path = dir.path + "/m" + std::to_string(count++) + ".model";
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(save_model_file(path, "# test model\n", json));
        return path;
    }
    // Runs parseModelOption on args; returns the resulting argument vector.
    std::vector<std::string> run(TestAlgo& algo, std::vector<std::string> args) {
        // Kept in members so that the argument pointers stay valid after this function returns,
        // until the next run.
        storage = args;
        ptrs.clear();
        for (auto& a : storage) ptrs.push_back(&a[0]);
        ptrs.push_back(nullptr);
        int argc = (int)storage.size();
        char** argv = ptrs.data();
        // Both count and array may be replaced, so the code below reads argv and no longer ptrs.
        algo.parseModelOption(&argc, &argv);
        std::vector<std::string> out;
        for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
        EXPECT_EQ(argv[argc], nullptr);
        return out;
    }
    AlgoContext ctx;
    TempDir dir;
    int count = 0;
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
};

// The model's parameters take the place of the option itself. A leading tab makes tab the
// separator, so "two words" stays one argument; otherwise each single space separates, and "a  b"
// yields an empty middle argument.
TEST_F(ModelOptionTest, RewritesArguments) {
    typedef std::vector<std::string> V;
    const std::string blanks = model(R"({"algo_name":"ZetaTest","model_ID":"m-7","algo_param":"--min_x 3 --flag"})");
    const std::string tab = model("{\"AlgoName\":\"ZetaTest\",\"StencilID\":\"s1\",\"AlgoParams\":\"\\t--name\\ttwo words\"}");
    const std::string none = model(R"({"x":1})");
    const std::string empties = model(R"({"algo_param":"a  b"})");
    const std::string emptyParam = model(R"({"algo_param":""})");
    struct Case {
        V args;
        V expected;
        const char* id;
    };
    // An absent parameter string adds nothing, while an empty one adds a single empty argument. In
    // the last case the second model has neither parameters nor ID, and those of the first apply
    // again.
    const Case cases[] = {
        {{"ZetaTest", "in.vcf", "out.vcf"}, {"ZetaTest", "in.vcf", "out.vcf"}, ""},
        {{"ZetaTest", "--model", blanks, "out.vcf"}, {"ZetaTest", "--min_x", "3", "--flag", "out.vcf"}, "m-7"},
        {{"ZetaTest", "--model=" + tab, "x"}, {"ZetaTest", "--name", "two words", "x"}, "s1"},
        {{"ZetaTest", "--model", none, "out"}, {"ZetaTest", "out"}, ""},
        {{"ZetaTest", "--model=" + empties}, {"ZetaTest", "a", "", "b"}, ""},
        {{"ZetaTest", "--model=" + emptyParam, "z"}, {"ZetaTest", "", "z"}, ""},
        {{"ZetaTest", "--model=" + blanks, "y", "--model=" + none},
         {"ZetaTest", "--min_x", "3", "--flag", "y", "--min_x", "3", "--flag"}, "m-7"},
    };
    for (const Case& c : cases) {
        char name[] = "ZetaTest";
        char* argv[] = {name, nullptr};
        TestAlgo algo(ctx, 1, argv);
        EXPECT_EQ(run(algo, c.args), c.expected);
        EXPECT_EQ(algo.modelId, c.id);
        // Seven characters match both spellings, "--model file" and "--model=file".
        if (c.args.size() > 1 && c.args[1].compare(0, 7, "--model") == 0) {
            EXPECT_FALSE(algo.modelFile.empty());
            EXPECT_FALSE(algo.loaded.empty());
        } else {
            EXPECT_TRUE(algo.modelFile.empty());
        }
    }
}

TEST_F(ModelOptionTest, Errors) {
    const std::string wrongStage = model(R"({"algo_name":"Other"})");
    // A wrongly typed algo_name is not made good by the valid AlgoName beside it.
    const std::string numberName = model(R"({"algo_name":5,"AlgoName":"ZetaTest"})");
    const std::string rejected = model(R"({"algo_name":"ZetaTest","reject":1})");
    const std::string malformed = model(R"({"algo_name":)");
    const std::string badParam = model(R"({"algo_param":7})");
    const std::string badId = model(R"({"model_ID":["x"]})");
    const std::string stageType = model(R"({"threshold":"high"})");
    const std::string bogus = dir.path + "/bogus.model";
    FILE* f = fopen(bogus.c_str(), "w");
    // Spaces and "!" are outside the base64 alphabet, so loading fails with the same message as
    // for an absent file.
    fputs("# header\nnot base64 at all!\n", f);
    fclose(f);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"ZetaTest", "out", "--model"}, "Error: ZetaTest: Missing model file name"},
        {{"ZetaTest", "--model", dir.path + "/absent"}, "Error: ZetaTest: Failed to load from model file " + dir.path + "/absent"},
        {{"ZetaTest", "--model", bogus}, "Error: ZetaTest: Failed to load from model file " + bogus},
        {{"ZetaTest", "--model", wrongStage}, "Error: ZetaTest: Incompatible model file " + wrongStage},
        {{"ZetaTest", "--model", numberName}, "Error: ZetaTest: Incompatible model file " + numberName},
        {{"ZetaTest", "--model", rejected}, "Error: ZetaTest: Error loading model file " + rejected},
        {{"ZetaTest", "--model", malformed}, "Error: ZetaTest: Invalid model file " + malformed},
        {{"ZetaTest", "--model", badParam}, "Error: ZetaTest: Invalid model file " + badParam},
        {{"ZetaTest", "--model", badId}, "Error: ZetaTest: Invalid model file " + badId + ": "},
        {{"ZetaTest", "--model", stageType}, "Error: ZetaTest: Invalid model file " + stageType + ": "},
    };
    for (const Case& c : cases) {
        char name[] = "ZetaTest";
        char* argv[] = {name, nullptr};
        TestAlgo algo(ctx, 1, argv);
        testing::internal::CaptureStderr();
        try {
            run(algo, c.args);
            ADD_FAILURE() << "accepted " << c.args.back();
        } catch (const InvalidArgument& e) {
            // Compares only the beginning, because some messages go on with further detail.
            EXPECT_EQ(std::string(e.what()).compare(0, c.error.size(), c.error), 0) << e.what();
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(ModelOptionTest, LogsAddedArguments) {
    const std::string m = model(R"({"algo_param":"--min_x 3"})");
    char name[] = "ZetaTest";
    char* argv[] = {name, nullptr};
    TestAlgo algo(ctx, 1, argv);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    Logger::setOutput(out);
    run(algo, {"ZetaTest", "--model", m});
    // The logger must let go of the stream before it is closed. Only after fclose are buf and len
    // final, and the buffer is then ours to free.
    Logger::setOutput(nullptr);
    fclose(out);
    const std::string log(buf, len);
    free(buf);
    EXPECT_NE(log.find("INFO "), std::string::npos) << log;
    EXPECT_NE(log.find("adds argument \"--min_x\""), std::string::npos) << log;
    EXPECT_NE(log.find("adds argument \"3\""), std::string::npos) << log;
}

}  // namespace
