#ifndef DRIVER_USAGE_H
#define DRIVER_USAGE_H

#include <string>
#include <vector>

class Algo;
class OptionTable;
struct AlgoContext;

// A help topic: argc counts the topic and its arguments, argv[0] is the topic.
typedef void (*HelpTopicHandler)(int argc, char** argv);

// Static initialisation only; a second registration replaces the handler.
void registerHelpTopic(const char* name, HelpTopicHandler handler);
// Topic names in byte order; names starting with '_' only when all is true.
std::vector<std::string> listHelpTopics(bool all);
// The registered handler or null.
HelpTopicHandler findHelpTopic(const std::string& name);

// The usage text on standard error.
void printUsage(const char* program, OptionTable& table);

// `driver --help TOPIC args...`: runs the topic's handler and ends with 0,
// or prints "Unknown --help %s\n" with the topic list and ends with 1
// (through driverExit()).
[[noreturn]] void dispatchHelpTopic(int argc, char** argv);

// argv[0] is a stage name: null after "Unknown algo %s\n" when it is not
// registered, else what its builder creates.
Algo* createAlgo(AlgoContext& context, int argc, char** argv);

// Registers a handler under name during static initialisation:
//   static HelpTopicRegistrar reg("read_filter", printReadFilterHelp);
struct HelpTopicRegistrar {
    HelpTopicRegistrar(const char* name, HelpTopicHandler handler) { registerHelpTopic(name, handler); }
};

#endif
