/*
 * Holds the table of help topics and turns command-line names into help output or stages. Topics
 * are registered during static initialisation and looked up once the driver runs; stages come from
 * the separate algo registry. An unknown topic ends the process, whereas an unknown stage is left
 * to the caller.
 */
#include "driver/Usage.h"

#include <cstdio>
#include <map>

#include "algo/Algo.h"
#include "algo/OptionTable.h"
#include "base/ErrorFormat.h"
#include "driver/DriverOptions.h"

ERROR_FORMATS("Unknown --help %s\n", "Unknown algo %s\n");

namespace {

typedef std::map<std::string, HelpTopicHandler> HelpTopics;

// Created on first use, so registrations from any unit find it.
HelpTopics& helpTopics() {
    static HelpTopics topics;
    return topics;
}

void printTopicList() {
    fprintf(stderr, "\nFor algo or other help information, type\n");
    // Topics starting with '_' stay out of this list, yet asking for one by name still works.
    for (const std::string& t : listHelpTopics(false)) fprintf(stderr, "  driver --help %s\n", t.c_str());
}

}  // namespace

void registerHelpTopic(const char* name, HelpTopicHandler handler) {
    helpTopics()[name] = handler;
}

std::vector<std::string> listHelpTopics(bool all) {
    std::vector<std::string> names;
    for (const auto& kv : helpTopics()) {
        if (all || kv.first.empty() || kv.first[0] != '_') names.push_back(kv.first);
    }
    return names;
}

HelpTopicHandler findHelpTopic(const std::string& name) {
    const HelpTopics& topics = helpTopics();
    // Uses find() because operator[] would add a null handler for each unknown name, which would
    // then be listed.
    auto it = topics.find(name);
    return it == topics.end() ? nullptr : it->second;
}

void printUsage(const char* program, OptionTable& table) {
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    table.printHelp(stderr, "\nOptions:\n");
    printTopicList();
}

void dispatchHelpTopic(int argc, char** argv) {
    // Without a topic there is no argv[0] to read or report.
    if (argc < 1) driverExit(1);
    if (HelpTopicHandler handler = findHelpTopic(argv[0])) {
        handler(argc, argv);
        driverExit(0);
    }
    fprintf(stderr, "Unknown --help %s\n", argv[0]);
    printTopicList();
    driverExit(1);
}

Algo* createAlgo(AlgoContext& context, int argc, char** argv) {
    const AlgoRegistry& registry = algoRegistry();
    auto it = registry.find(argv[0]);
    // A name registered with a null builder counts as unknown, so the call below has an object.
    if (it == registry.end() || !it->second) {
        fprintf(stderr, "Unknown algo %s\n", argv[0]);
        return nullptr;
    }
    // The caller owns the stage and deletes it.
    return it->second->create(context, argc, argv);
}
