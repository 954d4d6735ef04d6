#ifndef DRIVER_TEMPDIR_H
#define DRIVER_TEMPDIR_H

#include <string>

#include "base/TempDirRef.h"

// The run's temporary directory. The name the options give (root/job<pid>)
// is only a prefix: a fresh directory "<prefix>.XXXXXX" is made with mode
// 0700, so a directory planted in advance is never reused.

// Creates the directory and returns its path; remembers it for
// removeRunTempDir(), which also runs at exit and at quick_exit, there after
// removePartialOutputs() (base/PartialOutput.h). Throws
// RuntimeError "Failed to create temporary directory %s: %s\n" (no "Error: "
// lead) naming the directory that was tried.
std::string createRunTempDir(const std::string& prefix);

// The run's directory under `prefix`, made by createRunTempDir() when first
// asked for. When that fails, the message is printed as it is and the
// process ends with status 1 through the exit handlers (which remove any
// partial output). Arms the exit-time removal at once. When the directory
// the prefix names cannot be written, makes it at once, which throws
// RuntimeError naming it.
TempDirRef runTempDirOnDemand(const std::string& prefix);

// The prefix for a run without --temp_dir or QUANDREL_TMPDIR:
// $TMPDIR (else /tmp) followed by "/job" and the process id.
std::string defaultRunTempPrefix();

// Removes the directory made by createRunTempDir() with everything in it
// (symbolic links are removed, never followed). Safe to call more than once;
// does nothing when no directory was made.
void removeRunTempDir();

// The directory made by createRunTempDir(), or empty.
std::string runTempDir();

// quick_exit(status) for fatal errors on any thread. Only the first caller
// goes on; later callers wait for the end, because a second concurrent
// quick_exit ends the process at once, in the middle of the first caller's
// exit handlers (leaving the temporary directory half removed).
[[noreturn]] void quickExitOnce(int status);

// Whether exitLeavingMemory() ends the process: not in sanitizer and debug
// builds, whose leak checks need the normal exit.
bool exitLeavesMemory();
// Ends a run whose outputs are all closed and checked, with its exit
// handlers' work done but without running them or freeing anything.
[[noreturn]] void exitLeavingMemory(int status);

#endif
