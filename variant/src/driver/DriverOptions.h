#ifndef DRIVER_DRIVEROPTIONS_H
#define DRIVER_DRIVEROPTIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/OptionTable.h"
#include "base/TempDirRef.h"
#include "readdata/Interval.h"

class BAMHandle;
class FAHandle;
class IntervalList;
class ReadCache;
class ReadFilter;
class ReadGroupModifier;

// The driver's option table (null-terminated), in usage order.
extern const OptionTable::Entry driverOptionTable[];

// Set by --progress; read by the walkers.
extern int progressLevel;

// The options before the first --algo, plus what main opens for the run.
// The objects behind the pointers are deleted by main, not here.
class DriverOptions {
public:
    DriverOptions();
    ~DriverOptions() {}
    DriverOptions(const DriverOptions&) = delete;
    DriverOptions& operator=(const DriverOptions&) = delete;

    // argc counts only the driver part (argv[0] up to the first --algo).
    // Ends the process through driverExit(): 0 for --version,
    // --query_error_format and a known --help topic, 1 for every error.
    void parse(OptionTable& table, int argc, char** argv);

    std::string reference;
    std::vector<std::string> inputs;
    int32_t mode;                   // 0, 1, 2 or 31 after parse
    uint32_t traverseLength;
    uint32_t traverseStep;
    int32_t traverseGroupRefLen;
    int32_t traverseGroupRefGap;
    int32_t intraStealPolicy;       // 0 first, 1 last, 2 random
    int32_t interStealPolicy;       // 0 least, 1 most, 2 random
    IntervalList* intervals;        // padded and merged after parse
    std::vector<std::string> intervalFiles;  // files read into intervals
    std::map<std::string, std::vector<Interval>> shards;
    int32_t threads;
    int32_t schedulerCapacity;
    uint64_t schedulerMemoryCapacity;
    int32_t reportReadCounts;
    int32_t skipNoCoor;
    FAHandle* referenceHandle;
    std::vector<BAMHandle*> inputHandles;
    ReadCache* readCache;
    std::vector<ReadFilter*> readFilters;
    std::vector<ReadGroupModifier*> readGroupModifiers;
    std::map<std::string, std::string> cramReadOptions;
    // Root/job<pid> after parse: the prefix of the run's directory.
    std::string tempDir;
    // The run's directory, made under that prefix when a stage first asks.
    TempDirRef runTempDir;
    // argv[0] and the driver arguments joined by blanks, credentials redacted.
    std::string commandLine;
};

// A read filter from "name[,params]"; null (after a message) when the name
// is not registered or the builder refuses the parameters.
ReadFilter* createReadFilter(const char* spec);

// How the driver's option and help code ends the process. The default
// flushes the standard streams and calls exit(status); tests install a
// handler that throws instead. A handler that returns falls back to exit.
typedef void (*DriverExitHandler)(int status);
void setDriverExitHandler(DriverExitHandler handler);  // null: the default
[[noreturn]] void driverExit(int status);

#endif
