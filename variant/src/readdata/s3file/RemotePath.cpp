/*
 * Sorts paths into remote URLs and local files by a case-sensitive prefix test, on which the other
 * two functions branch.
 */
#include "readdata/s3file/RemotePath.h"

#include <cstring>
#include <unistd.h>

#include "readdata/IOHandle.h"

namespace {
bool has_prefix(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }
}  // namespace

bool is_remote_path(const char* path) {
    return path && (has_prefix(path, "http://") || has_prefix(path, "https://") || has_prefix(path, "s3://") ||
                    has_prefix(path, "oss://"));
}

bool path_exists(const char* path) {
    if (!is_remote_path(path)) return path && access(path, F_OK) == 0;
    return IOHandle::file_size(path) >= 0;
}

std::string companion_path(const std::string& path, const char* suffix) {
    // In a local name '?' is an ordinary character, so only remote URLs are split.
    size_t q = is_remote_path(path.c_str()) ? path.find('?', path.find("://") + 3) : std::string::npos;
    if (q == std::string::npos) return path + suffix;
    // With suffix .bai, a URL ending in a.bam?v=1 comes to end in a.bam.bai?v=1.
    return path.substr(0, q) + suffix + path.substr(q);
}
