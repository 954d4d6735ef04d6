#ifndef DRIVER_OUTPUTCHECK_H
#define DRIVER_OUTPUTCHECK_H

#include <string>
#include <utility>
#include <vector>

// True when a and b name one file: the same device and inode when both
// exist, else the same path once symlinks and "." / ".." are resolved.
bool sameFile(const std::string& a, const std::string& b);

// Refuses a run that would write over one of its own inputs, before any
// output is opened. outputs holds (writer, path) pairs, the writer being the
// stage name used in the message. Throws InvalidArgument naming both files.
void checkOutputsAreNotInputs(const std::vector<std::string>& inputs,
                              const std::vector<std::pair<std::string, std::string>>& outputs);

#endif
