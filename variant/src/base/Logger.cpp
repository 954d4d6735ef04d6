/*
 * Formats log lines and writes them to one stream shared by every logger. The level methods and
 * log pass their arguments to vlog, which filters by level, then formats, redacts and stamps the
 * text before it takes the lock. Level and tag belong to each logger.
 */
#include "base/Logger.h"

#include "base/Redact.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace {
// Allocated once and never freed, so logging from static destructors still finds a live mutex.
std::mutex& log_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
FILE* g_out = nullptr;
}  // namespace

// Keeps the tag pointer without copying, so the string must outlive the logger. A null tag is
// replaced before log prints it.
Logger::Logger(const char* tag) : level_(INFO), engine_(true), tag_(tag) {
    if (!tag) {
        tag_ = "INIT";
        log(ERROR, "Initial logger with NULL tag.");
    }
}

const char* Logger::levelWord(int level) {
    static const char* words[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    return words[level];
}

void Logger::setOutput(FILE* out) {
    std::lock_guard<std::mutex> lock(log_mutex());
    g_out = out;
}

void Logger::vlog(int level, const char* fmt, va_list ap) const {
    if (!enabled(level)) return;
    char text[2048];
    // Text beyond 2047 bytes is cut off.
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    if (n < 0) return;
    size_t len = strlen(text);
    if (len && text[len - 1] == '\n') text[--len] = 0;
    // Logged paths may be URLs with credentials.
    if (strstr(text, "://")) {
        std::string shown = redact_command_line(text);
        snprintf(text, sizeof(text), "%s", shown.c_str());
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%F/%T", &tmv);

    // Held from reading g_out to the flush, so setOutput cannot switch streams within a line.
    // Stamps are taken earlier, so lines from different threads may appear slightly out of time
    // order.
    std::lock_guard<std::mutex> lock(log_mutex());
    FILE* out = g_out ? g_out : stderr;
    fprintf(out, "%s.%06d %s %s:%s\n", stamp, (int)tv.tv_usec, tag_, levelWord(level), text);
    fflush(out);
}

void Logger::log(int level, const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}

#define LOGGER_LEVEL_FN(name, lvl)                  \
    void Logger::name(const char* fmt, ...) const { \
        va_list ap;                                 \
        va_start(ap, fmt);                          \
        vlog(lvl, fmt, ap);                         \
        va_end(ap);                                 \
    }
LOGGER_LEVEL_FN(error, ERROR)
LOGGER_LEVEL_FN(warn, WARN)
LOGGER_LEVEL_FN(info, INFO)
LOGGER_LEVEL_FN(debug, DEBUG)
LOGGER_LEVEL_FN(trace, TRACE)
