#ifndef ALGO_METRICOUTPUT_H
#define ALGO_METRICOUTPUT_H

#include <cstdio>
#include <string>

struct AlgoContext;

// The text files of the metric stages. Each begins with one line: the run's
// command line with the stage's own segment appended, redacted. A file is
// opened without truncation at construction (the driver checks outputs
// against inputs only after every stage exists), emptied when the stage
// starts, written whole at close, and removed when a run that created it
// fails before it is complete.

// "#QuandrelCommandLine: " + the driver command line + " --algo" + each word
// of argv (argv[0], the stage name, first), without line end.
std::string metricCommandLine(const AlgoContext& context, int argc, char** argv);

// Opens path for writing without truncating it; created tells whether this
// call made the file. -1 with errno set on failure.
int openMetricOutput(const std::string& path, bool& created);
// Empties the file behind fd (a regular file only): a sole link to a file
// with data is replaced by a new file of the same mode, the old one's blocks
// freed on a background thread (truncating a large file stalls for as long,
// and the file system then flushes the rewritten file at close); otherwise
// truncated. fd may change. 0, or the errno of the failure.
int emptyOutputFile(int& fd, const std::string& path);
// Empties the file behind fd (a regular file only) and takes it over as a
// stream; fd becomes -1. RuntimeError "cannot open file %s, %s".
FILE* startMetricOutput(int& fd, const std::string& path);
// Flushes, checks the stream and closes it; file becomes null. A failed
// write or close is a RuntimeError "%s: Failed to close file %s: %s\n"
// (stage name, path), and the file is left for the failed run to remove.
void finishMetricOutput(FILE*& file, const std::string& path, const std::string& stage);
// For a stage that fails before starting: closes fd and removes the file
// when this run created it.
void discardMetricOutput(int& fd, bool created, const std::string& path);

#endif
