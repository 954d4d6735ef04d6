#include "base/ErrorFormat.h"

#include "base/Redact.h"

#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

struct Catalogue {
    std::mutex mutex;
    // (format text, override text or empty) in registration order: stages
    // list their formats in a meaningful order and the dump keeps it. A
    // deque, because match_error_format hands out pointers to its texts.
    std::deque<std::pair<std::string, std::string>> formats;
    std::unordered_map<std::string, size_t> position;

    // The entry of fmt, appended when new. Call under the mutex.
    std::pair<std::string, std::string>& entry(const char* fmt) {
        auto pib = position.emplace(fmt, formats.size());
        if (pib.second) formats.emplace_back(fmt, std::string());
        return formats[pib.first->second];
    }
};

Catalogue& catalogue() {
    static Catalogue* c = new Catalogue;  // never destroyed: used from static dtors
    return *c;
}

thread_local char tl_buffer[4096];

// Looks up an override under the lock; copies it into out.
bool find_override(const char* fmt, std::string& out) {
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Formats reached at run time but never registered still join the
    // catalogue, so nothing raised is unlisted.
    const std::string& over = c.entry(fmt).second;
    if (over.empty()) return false;
    out = over;
    return true;
}

std::string escape(const std::string& s) {
    std::string r;
    for (char ch : s) {
        switch (ch) {
            case '\n': r += "\\n"; break;
            case '\t': r += "\\t"; break;
            case '\r': r += "\\r"; break;
            default: r += ch;
        }
    }
    return r;
}

// Does text match the printf format? Conversions match any run of characters.
bool matches(const char* fmt, const char* text) {
    while (*fmt) {
        if (*fmt == '%') {
            ++fmt;
            if (*fmt == '%') {
                if (*text != '%') return false;
                ++fmt; ++text; continue;
            }
            // skip flags, width, precision, length, conversion
            while (*fmt && strchr("-+ #0123456789.*hlLqjzt", *fmt)) ++fmt;
            if (*fmt) ++fmt;
            // try every possible length for the conversion
            for (const char* t = text;; ++t) {
                if (matches(fmt, t)) return true;
                if (!*t) return false;
            }
        }
        if (*fmt != *text) return false;
        ++fmt; ++text;
    }
    return *text == 0;
}

}  // namespace

void register_error_format(const char* fmt, const char* overrideText) {
    if (!fmt) return;
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::string& o = c.entry(fmt).second;
    if (overrideText) o = overrideText;
}

const char* format_error(const char* fmt, ...) {
    std::string over;
    bool has = find_override(fmt, over);
    va_list ap;
    va_start(ap, fmt);
    if (has) {
        vsnprintf(tl_buffer, sizeof(tl_buffer), over.c_str(), ap);
    } else {
        static const char prefix[] = "Error: ";
        memcpy(tl_buffer, prefix, sizeof(prefix) - 1);
        vsnprintf(tl_buffer + sizeof(prefix) - 1, sizeof(tl_buffer) - sizeof(prefix) + 1, fmt, ap);
    }
    va_end(ap);
    // Messages name paths, and a remote path may carry credentials.
    if (strstr(tl_buffer, "://")) {
        std::string shown = redact_command_line(tl_buffer);
        snprintf(tl_buffer, sizeof(tl_buffer), "%s", shown.c_str());
    }
    return tl_buffer;
}

const char* error_text(const char* fmt) {
    std::string over;
    if (find_override(fmt, over)) {
        snprintf(tl_buffer, sizeof(tl_buffer), "%s", over.c_str());
    } else {
        snprintf(tl_buffer, sizeof(tl_buffer), "Error: %s", fmt);
    }
    return tl_buffer;
}

unsigned error_format_code(const char* fmt) {
    unsigned h = 2166136261u;
    for (const unsigned char* p = (const unsigned char*)fmt; *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

void dump_error_formats(FILE* out) {
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& kv : c.formats) {
        const std::string text = kv.second.empty() ? "Error: " + kv.first : kv.second;
        fprintf(out, "%08x\t%s\t%s\n", error_format_code(kv.first.c_str()),
                escape(kv.first).c_str(), escape(text).c_str());
    }
}

const char* match_error_format(const char* message) {
    if (!message) return nullptr;
    if (strncmp(message, "Error: ", 7) == 0) message += 7;
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& kv : c.formats) {
        if (matches(kv.first.c_str(), message)) return kv.first.c_str();
    }
    return nullptr;
}
