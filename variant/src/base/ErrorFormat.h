#ifndef BASE_ERRORFORMAT_H
#define BASE_ERRORFORMAT_H

#include <cstdio>
#include <initializer_list>

// The catalogue of error-message formats. Every source unit registers the
// formats it raises at static initialisation (ERROR_FORMATS below), so that
// dump_error_formats() can list all of them and a message can be matched back
// to its format and code.

// The printf-style message for a format: the registered override text when
// there is one, else "Error: " followed by the formatted text. The result
// lives in a thread-local 4096-byte buffer, valid until the thread's next call.
const char* format_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The catalogue text for a format (override, or "Error: " + fmt), unformatted,
// in the same thread-local buffer.
const char* error_text(const char* fmt);

// Prints the catalogue in registration order (a format raised without being
// registered joins at the end): one line per format,
// "code<TAB>format<TAB>text", with control characters escaped. Code is a stable hash of the format.
void dump_error_formats(FILE* out);

// Stable code of a format (FNV-1a of its bytes, 32 bits).
unsigned error_format_code(const char* fmt);

// Finds the format a formatted message came from; null when none matches.
const char* match_error_format(const char* message);

// Registration. An override text replaces the "Error: " form of a format.
void register_error_format(const char* fmt, const char* overrideText = nullptr);

// Registration of string literals (kept by pointer, never copied).
void register_error_format_literals(std::initializer_list<const char*> fmts);

struct ErrorFormatRegistrar {
    ErrorFormatRegistrar(std::initializer_list<const char*> fmts) { register_error_format_literals(fmts); }
};

#define ERROR_FORMATS_CAT2(a, b) a##b
#define ERROR_FORMATS_CAT(a, b) ERROR_FORMATS_CAT2(a, b)
// Usage at file scope: ERROR_FORMATS("Failed to open %s: %s\n", "...");
#define ERROR_FORMATS(...) \
    static ErrorFormatRegistrar ERROR_FORMATS_CAT(error_formats_, __COUNTER__){__VA_ARGS__}

#endif
