#ifndef TEST_LOGCAPTURE_H
#define TEST_LOGCAPTURE_H

// Every logger's lines go to a temporary file while the capture lives.

#include <cstdio>
#include <string>

#include "base/Logger.h"

struct LogCapture {
    FILE* file;

    LogCapture() : file(tmpfile()) { Logger::setOutput(file); }
    ~LogCapture() {
        Logger::setOutput(nullptr);
        fclose(file);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // All lines logged so far.
    std::string text() {
        fflush(file);
        rewind(file);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file)) > 0) s.append(buf, n);
        return s;
    }
};

#endif
