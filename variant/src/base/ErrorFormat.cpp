#include "base/ErrorFormat.h"

#include "base/Redact.h"

#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Catalogue {
    struct Entry {
        const char* fmt;
        std::string over;  // override text or empty
    };
    std::mutex mutex;
    // Formats in registration order: stages list their formats in a
    // meaningful order and the dump keeps it. A deque, because
    // match_error_format hands out pointers to its texts.
    std::deque<Entry> formats;
    // Copies of formats not registered as literals; the literals of
    // ERROR_FORMATS are only pointed to, every start registers a thousand.
    std::deque<std::string> copies;
    std::unordered_map<std::string_view, size_t> position;
    // Literals registered before main, entered on the first look-up: most
    // runs never raise an error and never look one up.
    std::vector<const char*> pending;

    // Enters the pending literals. Call under the mutex.
    void absorb() {
        if (pending.empty()) return;
        std::vector<const char*> literals;
        literals.swap(pending);
        position.reserve(position.size() + literals.size());
        for (const char* f : literals) entry(f, true);
    }

    // The entry of fmt, appended when new. Call under the mutex.
    Entry& entry(const char* fmt, bool literal) {
        absorb();
        auto it = position.find(std::string_view(fmt));
        if (it != position.end()) return formats[it->second];
        if (!literal) {
            copies.emplace_back(fmt);
            fmt = copies.back().c_str();
        }
        position.emplace(std::string_view(fmt), formats.size());
        formats.push_back(Entry{fmt, std::string()});
        return formats.back();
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
    const std::string& over = c.entry(fmt, false).over;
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
    std::string& o = c.entry(fmt, false).over;
    if (overrideText) o = overrideText;
}

void register_error_format_literals(std::initializer_list<const char*> fmts) {
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const char* f : fmts)
        if (f) c.pending.push_back(f);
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
    c.absorb();
    for (auto& e : c.formats) {
        const std::string text = e.over.empty() ? std::string("Error: ") + e.fmt : e.over;
        fprintf(out, "%08x\t%s\t%s\n", error_format_code(e.fmt), escape(e.fmt).c_str(), escape(text).c_str());
    }
}

const char* match_error_format(const char* message) {
    if (!message) return nullptr;
    if (strncmp(message, "Error: ", 7) == 0) message += 7;
    Catalogue& c = catalogue();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.absorb();
    for (auto& e : c.formats) {
        if (matches(e.fmt, message)) return e.fmt;
    }
    return nullptr;
}
