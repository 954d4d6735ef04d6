#ifndef BASE_LOGGER_H
#define BASE_LOGGER_H

#include <cstdarg>
#include <cstdio>

// A named log channel. Lines go to standard error as
// "%F/%T.uuuuuu TAG LEVEL:text\n", line by line under one lock.
class Logger {
public:
    enum Level { ERROR = 0, WARN = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

    explicit Logger(const char* tag);

    // Writes one line when the logger's level is at least `level`.
    // A trailing newline in the text is not doubled.
    void log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    bool enabled(int level) const { return engine_ && level <= level_; }
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    const char* tag() const { return tag_; }

    // The five-character level word: "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
    static const char* levelWord(int level);
    // Redirects every logger (tests capture lines this way); null = stderr.
    static void setOutput(FILE* out);

private:
    void vlog(int level, const char* fmt, va_list ap) const;
    int level_;
    bool engine_;
    const char* tag_;
};

#endif
