#ifndef BASE_EXCEPTION_H
#define BASE_EXCEPTION_H

#include <exception>
#include <string>

// The exception classes of the system. Texts are normally built with
// format_error() from a registered format, so they can be matched back.
class Exception : public std::exception {
public:
    explicit Exception(const std::string& text) : text_(text) {}
    explicit Exception(const char* text) : text_(text ? text : "") {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const { return text_; }
private:
    std::string text_;
};

// A failed operation or corrupt data.
class RuntimeError : public Exception {
public:
    using Exception::Exception;
};

// A bad option or input.
class InvalidArgument : public Exception {
public:
    using Exception::Exception;
};

#endif
