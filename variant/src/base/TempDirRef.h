#ifndef BASE_TEMPDIRREF_H
#define BASE_TEMPDIRREF_H

#include <functional>
#include <memory>
#include <string>

// A temporary directory handed around by value: either a fixed path, or a
// directory that is made the first time any copy asks for its path (most
// runs never need one, and making it costs a run's start and end time).
// Copies share the one directory. Safe to use from several threads.
class TempDirRef {
public:
    TempDirRef() = default;
    TempDirRef(std::string path);  // NOLINT: a fixed directory, or none when empty
    TempDirRef& operator=(std::string path);

    // A directory made by `make` on first use; `make` returns its path, or
    // throws (the next use then tries again).
    static TempDirRef onDemand(std::function<std::string()> make);

    // The directory's path; empty when there is none.
    const std::string& path() const;
    operator const std::string&() const { return path(); }  // NOLINT

    // Whether there is no directory and none to make; never makes one.
    bool empty() const;
    // Whether the directory exists by now (fixed, or made already).
    bool made() const;
    void clear() { state_.reset(); }

private:
    struct State;
    std::shared_ptr<State> state_;
};

#endif
