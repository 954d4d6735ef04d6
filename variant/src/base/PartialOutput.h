#ifndef BASE_PARTIALOUTPUT_H
#define BASE_PARTIALOUTPUT_H

#include <string>

// Output files that exist but are not complete yet. A writer registers its
// output once it has created it and releases it once the file is complete;
// whatever is still registered when the process ends on a failure is
// removed, so a failed run leaves no output that looks usable.
//
// Only regular files are registered (a device such as /dev/full or a pipe
// is never removed), and a path is removed only while it still names the
// very file that was registered.

// Registers path (after the caller created or truncated it).
void registerPartialOutput(const std::string& path);

// The output at path is complete: it stays.
void releasePartialOutput(const std::string& path);

// Removes every registered output; safe at exit and quick_exit, and to call
// more than once.
void removePartialOutputs();

#endif
