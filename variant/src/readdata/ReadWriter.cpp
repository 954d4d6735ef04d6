/*
 * Chooses and constructs the writer for an output format, for both the single and the parallel
 * kind, and holds the settings the writers share. Both factories test for BAM first, then let one
 * check refuse anything but CRAM, so an unknown format throws before a writer exists. The caller
 * receives a newly allocated object.
 */
#include "readdata/ReadWriter.h"

#include <cstdlib>
#include <strings.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/BamWriter.h"
#include "readdata/CramWriter.h"
#include "readdata/ParallelBamWriter.h"

ERROR_FORMATS("Failed to create %s: unknown output format %s, use BAM or CRAM\n");

// A typo such as "sam" is refused rather than taken for CRAM.
static void checkFormat(const std::string& path, const std::string& format) {
    // The factories have already handled "bam", so only "cram", in any letter case, may pass here.
    if (strcasecmp(format.c_str(), "cram") != 0)
        throw InvalidArgument(
            format_error("Failed to create %s: unknown output format %s, use BAM or CRAM\n", path.c_str(), format.c_str()));
}

int ReadWriter::levelOf(const std::map<std::string, std::string>& options) {
    auto it = options.find("bam_compression");
    if (it == options.end()) return -1;
    // Without the option the level is -1; text that does not start with a number gives 0, because
    // strtol's end pointer is not examined.
    return (int)strtol(it->second.c_str(), nullptr, 10);
}

ReadWriter::ReadWriter(const std::string& path_, const std::map<std::string, std::string>& options_)
    : path(path_), writeHeader(0), writeIndex(1), level(levelOf(options_)), indexData(nullptr),
      options(options_), errCode(0) {}

ReadWriter::~ReadWriter() {
    delete indexData;
}

void ReadWriter::open(const char* path_, bam_header_t* header, int writeHeader_, int writeIndex_) {
    writeIndex = writeIndex_;
}

void ReadWriter::openPart(bam_header_t* header, const std::function<std::string()>& makePath) {
    // The path is kept in a local string so that the pointer passed to open() stays valid during
    // the call.
    const std::string part = makePath();
    // A part is opened with the header flag off and the index flag on.
    open(part.c_str(), header, 0, 1);
}

ReadWriter* ReadWriter::create(const std::string& path, FAHandle* reference,
                               const std::map<std::string, std::string>& options, const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return new BamWriter(path, options);
    checkFormat(path, format);
    return new CramWriter(path, reference, options);
}

ParallelReadWriter::ParallelReadWriter(const std::string& path_, const std::map<std::string, std::string>& options_)
    : path(path_), level(ReadWriter::levelOf(options_)), options(options_) {}

ParallelReadWriter* ParallelReadWriter::create(const std::string& path, FAHandle* reference,
                                               const std::map<std::string, std::string>& options,
                                               const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return new ParallelBamWriter(path, options);
    // Throws for an unknown format, so the line after it is reached for CRAM alone.
    checkFormat(path, format);
    return new ParallelCramWriter(path, reference, options);
}
