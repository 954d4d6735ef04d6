/*
 * Reads the command line into a DriverOptions. parse() takes the options one by one, storing or
 * checking each value, and settles what depends on several of them (mode, thread count, interval
 * padding, temporary directory) only after the last. A bad value prints a message and leaves
 * through driverExit(), which calls the installed handler and then the default exit. Order matters
 * for some options: --replace_rg notes how many inputs stand before it, and a later --help or
 * --passthru overrides the other.
 */
#include "driver/DriverOptions.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/Redact.h"
#include "driver/Usage.h"
#include "readdata/IntervalList.h"
#include "readdata/filters/ReadFilterRegistry.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/s3file/RemotePath.h"

// These repeat the formats of the messages printed below, so a message changed there has to be
// changed here too.
ERROR_FORMATS("Unknown option\n",
              "Invalid thread count %s\n",
              "Invalid QualCal table \"%s\"\n",
              "Invalid read filter string \"%s\"\n",
              "Unknown ReadFilter %s\n",
              "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n",
              "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n",
              "Invalid %s %s\n",
              "Invalid --traverse_param %s, LENGTH/STEP with 0 < STEP <= LENGTH expected\n",
              "Cannot read interval file %s: %s\n",
              "Invalid --interval \"%s\"\n",
              "driver: extra argument \"%s\"\n",
              "Non-sharded mode with --shard options\n",
              "driver: Don't support \"-\" as input file name\n",
              "Warning: No input BAM is after option --replace_rg %s\n");

// Each row holds the long name, whether a value follows, the short letter or 0, and the help text.
// parse() tells rows with a letter apart by that letter and rows with 0 by their name, so a new or
// renamed row needs its branch there as well.
const OptionTable::Entry driverOptionTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

int progressLevel = 1;

namespace {

[[noreturn]] void defaultExit(int status) {
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

// Never null: setDriverExitHandler() puts defaultExit back when given null, so driverExit() calls
// it without a test.
DriverExitHandler g_exitHandler = defaultExit;

// A value that was meant as an interval file: reading it as a region
// string would turn a misspelt path into an unknown contig and an empty run.
bool looksLikeFile(const char* text) {
    static const char* const kSuffixes[] = {".bed", ".bed.gz", ".interval_list", ".intervals",
                                            ".list", ".vcf", ".vcf.gz", ".txt"};
    if (text[0] == '/' || !strncmp(text, "./", 2) || !strncmp(text, "../", 3) || !strncmp(text, "~/", 2)) return true;
    const size_t n = strlen(text);
    for (const char* s : kSuffixes) {
        const size_t m = strlen(s);
        // The strict n > m means a bare ".bed" does not count as a file name, while "x.BED" does,
        // as case is ignored.
        if (n > m && strcasecmp(text + n - m, s) == 0) return true;
    }
    return false;
}

// The position in names is the policy's stored value, so the order of the name arrays in parse()
// must not change: with first/last/random, "Last" gives 1. No match gives -1.
int stealPolicy(const char* text, const char* const names[3]) {
    for (int i = 0; i < 3; ++i) {
        if (strcasecmp(text, names[i]) == 0) return i;
    }
    return -1;
}

}  // namespace

void setDriverExitHandler(DriverExitHandler handler) {
    g_exitHandler = handler ? handler : defaultExit;
}

void driverExit(int status) {
    // A handler may return; defaultExit() then still ends the process. The error branches in
    // parse() rely on this, as they have no return of their own and would go on with the bad
    // value.
    g_exitHandler(status);
    defaultExit(status);
}

ReadFilter* createReadFilter(const char* spec) {
    // Only the first comma splits: "Name,a=1,b=2" passes "a=1,b=2" to the builder. Without a comma
    // the builder gets null, with a trailing comma an empty string.
    const char* comma = strchr(spec, ',');
    const std::string name = comma ? std::string(spec, comma - spec) : std::string(spec);
    ReadFilterBuilder* builder = ReadFilterBuilder::find(name.c_str());
    if (!builder) {
        fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
        return nullptr;
    }
    return builder->create(name.c_str(), comma ? comma + 1 : nullptr);
}

// The -1 in mode and threads means not chosen yet, and parse() replaces it. The policy defaults
// are positions in the name lists there: 1 is last, 2 is random. The memory capacity is 6 GiB.
DriverOptions::DriverOptions()
    : mode(-1),
      traverseLength(1000000),
      traverseStep(1000),
      traverseGroupRefLen(1),
      traverseGroupRefGap(1),
      intraStealPolicy(1),
      interStealPolicy(2),
      intervals(nullptr),
      threads(-1),
      schedulerCapacity(1000000),
      schedulerMemoryCapacity(6442450944ULL),
      reportReadCounts(1),
      skipNoCoor(0),
      referenceHandle(nullptr),
      readCache(nullptr) {}

void DriverOptions::parse(OptionTable& table, int argc, char** argv) {
    // Read before the options, so that --temp_dir replaces it.
    if (const char* root = getenv("QUANDREL_TMPDIR")) tempDir = root;
    std::string line = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    // Only the result of redact_command_line() is kept; the joined raw line goes no further than
    // this function.
    commandLine = redact_command_line(line);

    const char* program = argc > 0 && argv[0] ? argv[0] : "driver";
    bool help = false, passthru = false;
    int padding = 0;
    int replaceIndex = -1;
    std::string replaceValue;
    for (;;) {
        int longindex = -1;
        const int c = table.parse(argc, argv, &longindex);
        if (c == -1) break;
        // A return of 0 means a long option without a letter, and longindex then says which one.
        const char* opt = c == 0 ? table.nameAt(longindex) : nullptr;
        const char* arg = optarg;
        if (c == 'r') {
            reference = arg;
        } else if (c == 'i') {
            inputs.push_back(arg);
        } else if (c == 'q') {
            // A shorthand for --read_filter: "-q t.tbl" builds "QualCalFilter,table=t.tbl". Both
            // options append to readFilters, which keeps the order of the command line.
            const std::string spec = std::string("QualCalFilter,table=") + arg;
            ReadFilter* f = createReadFilter(spec.c_str());
            if (!f) {
                fputs(format_error("Invalid QualCal table \"%s\"\n", arg), stderr);
                driverExit(1);
            }
            readFilters.push_back(f);
        } else if (c == 't') {
            threads = (int32_t)strtol(arg, nullptr, 10);
            // Text that does not start with a number is read as 0 by strtol() and so is refused
            // here along with zero and negative counts.
            if (threads <= 0) {
                fprintf(stderr, "Invalid thread count %s\n", arg);
                driverExit(1);
            }
        } else if (c == 'h') {
            // Help is only noted here and acted on after the loop, since the arguments left over
            // may name a topic.
            mode = 31;
            help = true;
            passthru = false;
        } else if (c != 0 || !opt) {
            fprintf(stderr, "Unknown option\n");
            printUsage(program, table);
            driverExit(1);
        } else if (!strcmp(opt, "version")) {
            printf("%s\n", QUANDREL_VERSION);
            driverExit(0);
        } else if (!strcmp(opt, "interval")) {
            // Repeated --interval options add to one list. It stays null when none is given, which
            // the padding step at the end tests.
            if (!intervals) intervals = new IntervalList();
            bool ok;
            if (arg[strspn(arg, ", \t")] == '\0') {
                // Nothing to traverse would end as an empty run reported as success.
                fprintf(stderr, "Invalid --interval \"%s\"\n", arg);
                ok = false;
            } else if (is_remote_path(arg) || access(arg, R_OK) == 0) {
                // Remote paths skip access(), which knows only local files. When access() fails,
                // its errno decides: ENOENT on text that does not look like a file name makes it a
                // region, so "chr1:1-100" goes to add(), while "chr1.bed" or a file without read
                // permission is reported.
                ok = intervals->load(arg);
                intervalFiles.push_back(arg);
            } else if (errno != ENOENT || looksLikeFile(arg)) {
                fprintf(stderr, "Cannot read interval file %s: %s\n", arg, strerror(errno));
                ok = false;
            } else {
                ok = intervals->add(arg);
            }
            if (!ok) driverExit(1);
        } else if (!strcmp(opt, "interval_padding")) {
            padding = (int)strtol(arg, nullptr, 10);
        } else if (!strcmp(opt, "passthru")) {
            mode = 2;
            passthru = true;
            help = false;
        } else if (!strcmp(opt, "skip_no_coor")) {
            skipNoCoor = 1;
        } else if (!strcmp(opt, "scheduler_capacity")) {
            schedulerCapacity = (int32_t)strtol(arg, nullptr, 10);
        } else if (!strcmp(opt, "traverse_group_ref_len")) {
            traverseGroupRefLen = (int32_t)strtol(arg, nullptr, 10);
        } else if (!strcmp(opt, "traverse_group_ref_gap")) {
            traverseGroupRefGap = (int32_t)strtol(arg, nullptr, 10);
        } else if (!strcmp(opt, "intra_traverse_group_steal_policy")) {
            static const char* const names[3] = {"first", "last", "random"};
            intraStealPolicy = stealPolicy(arg, names);
            if (intraStealPolicy < 0) {
                fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", arg);
                driverExit(1);
            }
        } else if (!strcmp(opt, "inter_traverse_group_steal_policy")) {
            static const char* const names[3] = {"least", "most", "random"};
            interStealPolicy = stealPolicy(arg, names);
            if (interStealPolicy < 0) {
                fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", arg);
                driverExit(1);
            }
        } else if (!strcmp(opt, "scheduler_memory_capacity")) {
            char* end = nullptr;
            const long v = strtol(arg, &end, 10);
            int shift = 0;
            // end points at the first character after the number, so "6g" shifts 6 by 30 bits. An
            // empty value also stops at the terminator, which is why end == arg is tested below.
            switch (*end) {
            case '\0': break;
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            default: shift = -1;
            }
            // A negative capacity would wrap to an unlimited one.
            if (shift < 0 || end == arg || v < 0) {
                fprintf(stderr, "Invalid %s %s\n", "--scheduler_memory_capacity", arg);
                driverExit(1);
            }
            schedulerMemoryCapacity = (uint64_t)v << shift;
        } else if (!strcmp(opt, "shard")) {
            // The parser gets a writable copy, terminator included, so argv keeps its text.
            std::vector<char> text(arg, arg + strlen(arg) + 1);
            if (!parseIntervalStrings(text.data(), shards)) driverExit(1);
        } else if (!strcmp(opt, "traverse_param")) {
            // Starting from the current values lets LENGTH stand alone: "5000" keeps the default
            // step of 1000, while "500" is refused because that step is now longer than the
            // length.
            unsigned length = traverseLength, step = traverseStep;
            const int n = sscanf(arg, "%u/%u", &length, &step);
            // A zero length or step would stall the walk; a step beyond the
            // length would skip bases.
            if (n < 1 || length == 0 || step == 0 || step > length || strchr(arg, '-')) {
                fprintf(stderr, "Invalid --traverse_param %s, LENGTH/STEP with 0 < STEP <= LENGTH expected\n", arg);
                driverExit(1);
            }
            traverseLength = length;
            traverseStep = step;
        } else if (!strcmp(opt, "temp_dir")) {
            tempDir = arg;
        } else if (!strcmp(opt, "progress")) {
            progressLevel = (int)strtol(arg, nullptr, 10);
        } else if (!strcmp(opt, "cram_read_options")) {
            split_to_map(arg, ",", "=", cramReadOptions);
        } else if (!strcmp(opt, "query_error_format")) {
            dump_error_formats(stderr);
            driverExit(0);
        } else if (!strcmp(opt, "read_filter")) {
            ReadFilter* f = createReadFilter(arg);
            if (!f) {
                fputs(format_error("Invalid read filter string \"%s\"\n", arg), stderr);
                driverExit(1);
            }
            readFilters.push_back(f);
        } else if (!strcmp(opt, "replace_rg")) {
            // The count of inputs so far is the index of the next one: after two -i options it is
            // 2, the third input.
            replaceIndex = (int)inputs.size();
            replaceValue = arg;
            readGroupModifiers.push_back(new ReadGroupModifier(arg, replaceIndex));
        } else {
            fprintf(stderr, "Unknown option\n");
            printUsage(program, table);
            driverExit(1);
        }
    }

    if (optind < argc) {
        // If dispatchHelpTopic() returns, the argument is reported as an extra one like any other.
        if (help) dispatchHelpTopic(argc - optind, argv + optind);
        fprintf(stderr, "driver: extra argument \"%s\"\n", argv[optind]);
        driverExit(1);
    }

    // Help and passthru have set their mode already. Otherwise a run with neither input nor
    // reference gets mode 2, and any other run gets 1 with shards or 0 without.
    if (!help && !passthru) {
        if (inputs.empty() && reference.empty()) {
            if (!shards.empty()) {
                fprintf(stderr, "Non-sharded mode with --shard options\n");
                driverExit(1);
            }
            mode = 2;
        } else {
            mode = shards.empty() ? 0 : 1;
        }
    }
    for (const std::string& in : inputs) {
        if (in == "-") {
            fprintf(stderr, "driver: Don't support \"-\" as input file name\n");
            driverExit(1);
        }
    }
    // Repeats the shard test for the two cases that skipped the block above.
    if ((help || passthru) && !shards.empty()) {
        fprintf(stderr, "Non-sharded mode with --shard options\n");
        driverExit(1);
    }
    // An index equal to the number of inputs means that no -i followed. Testing the last
    // --replace_rg is enough: if an earlier one has no input after it, neither has the last. The
    // run goes on after the warning.
    if (replaceIndex >= 0 && replaceIndex >= (int)inputs.size()) {
        fputs(format_error("Warning: No input BAM is after option --replace_rg %s\n", replaceValue.c_str()), stderr);
    }
    // Waits until the mode is final, since mode 2 gets one thread and the others one per
    // processor. A count given with -t is kept.
    if (threads < 0) threads = mode == 2 ? 1 : get_nprocs();
    if (traverseGroupRefLen < 1) traverseGroupRefLen = 1;
    if (intervals) {
        // Done after the loop so that --interval_padding works wherever it stands. Padding comes
        // before merging because it can make neighbours overlap: 100-200 and 250-300 padded by 30
        // both cover 220-230.
        intervals->pad(padding);
        intervals->merge();
    }
    // The process id keeps runs that share a directory apart: "/tmp" becomes "/tmp/job42" in
    // process 42. An empty tempDir stays empty, so it still reads as not set.
    if (!tempDir.empty()) tempDir += "/job" + std::to_string(getpid());
}
