#ifndef ALGO_ONCO_CONTAMINATIONTABLES_H
#define ALGO_ONCO_CONTAMINATIONTABLES_H

#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/ContaminationEstimate.h"

// The files of --algo ContaminationModel: the three text tables and the
// binary partial file of a sharded run. Writers take an open stream; the
// caller owns opening and closing it.
namespace contamination_tables {

// Contents of one partial file.
struct Partial {
    std::string tumor;
    bool hasNormal = false;
    std::string normal;
    std::vector<ContaminationPileupRecord> tumorRecords;
    std::vector<ContaminationPileupRecord> normalRecords;
};

// Header and one line per record; coveredOnly drops records without coverage.
void writePileupTable(FILE* out, const std::string& sample, const std::vector<ContaminationPileupRecord>& records,
                      bool coveredOnly);
// Header and one line per segment of the model (1-based, inclusive).
void writeSegmentTable(FILE* out, const std::string& sample, const ContaminationEstimate& model);
void writeContaminationTable(FILE* out, const std::string& sample, double contamination, double error);

// Little-endian binary: names, has-normal byte and the record blocks of the
// records with coverage. Returns false on a write error (errno set).
bool writePartial(FILE* out, const Partial& p);
// Reads a whole partial file. Every length and count is checked against the
// bytes left before anything is allocated; a short or damaged file throws
// RuntimeError "Failed to read file %s: %s\n", a file that cannot be opened
// InvalidArgument "<algo>: cannot open file ...".
Partial readPartial(const std::string& algo, const std::string& path);

}  // namespace contamination_tables

#endif
