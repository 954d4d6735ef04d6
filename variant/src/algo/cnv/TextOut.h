#ifndef ALGO_CNV_TEXTOUT_H
#define ALGO_CNV_TEXTOUT_H

#include <cstddef>
#include <cstdio>

namespace cnv {

// A text output file of the copy-number code: open and close failures,
// write errors included, throw RuntimeError with "CNV", the path and the
// system's text. A file not closed whole is removed when the run fails.
// With a null prefix the messages name the path alone (the debug dumps).
class TextOut {
public:
    explicit TextOut(const char* path, const char* prefix = "CNV");
    ~TextOut();
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    FILE* get() { return f_; }
    // fwrite that keeps the reason of the first failure for close (a large
    // write bypasses the buffer, so the final flush has nothing to say).
    void write(const char* data, size_t n);
    void close();

private:
    const char* path_;
    const char* prefix_;
    FILE* f_;
    int writeErrno_ = 0;
};

}  // namespace cnv

#endif
