#ifndef ALGO_QCAL_RECALTABLEFILE_H
#define ALGO_QCAL_RECALTABLEFILE_H

#include <cstdio>
#include <string>

#include "algo/qcal/AlignQualBase.h"

// The recalibration table files: the text table that later runs apply and
// the binary partial table of a sharded run.

// Writes the text table; stores the empirical qualities it computes in the
// model's cells. Throws (InvalidArgument when the file cannot be opened,
// RuntimeError when writing fails) and removes a cut regular file.
void writeRecalTableText(AlignQualBase& model, const std::string& path);

// Writes a whole text file (plot rows); throws and removes a cut regular
// file as the table writer does.
void writeTextFile(const std::string& path, const std::string& content);

// Writes the raw counts as a partial table. Throws RuntimeError and removes
// a cut regular file.
void writePartialTable(const AlignQualBase& model, const std::string& path);

// Reads one partial table and returns its tables by key index. The first
// file sets the model's arguments, shape and keys; every later one must
// carry the same ones (firstPath names the first file in the message). An
// unreadable, cut, malformed or differing file throws RuntimeError naming it.
AlignQualBase::TableVector readPartialTable(AlignQualBase& model, const std::string& path, bool first,
                                            const std::string& firstPath);

#endif
