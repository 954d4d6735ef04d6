#ifndef READDATA_MODELFILEIO_H
#define READDATA_MODELFILEIO_H

#include <string>

// The model-file entry points of the VCF layer. They forward to the
// container in base/ModelFile.h and return its result; failures have
// already been reported on standard error.
bool readModelFile(const std::string& path, std::string& header, std::string& payload);
bool writeModelFile(const std::string& path, const std::string& header, const std::string& payload);

#endif
