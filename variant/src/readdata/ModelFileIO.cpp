/*
 * Passes model file reads and writes straight on to the container functions, adding no checks or
 * state.
 */
#include "readdata/ModelFileIO.h"

#include "base/ModelFile.h"

bool readModelFile(const std::string& path, std::string& header, std::string& payload) {
    return load_model_file(path, header, payload);
}

bool writeModelFile(const std::string& path, const std::string& header, const std::string& payload) {
    return save_model_file(path, header, payload);
}
