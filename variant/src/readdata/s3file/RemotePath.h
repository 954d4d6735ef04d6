#ifndef READDATA_S3FILE_REMOTEPATH_H
#define READDATA_S3FILE_REMOTEPATH_H

#include <string>

// Paths that may name remote objects as well as local files.

// True for the prefixes of remote objects (http, https, s3, oss).
bool is_remote_path(const char* path);
// Whether a path names something readable: access() for a local file, a
// size query for a remote object.
bool path_exists(const char* path);
// The path of a companion file (an index): path + suffix, the suffix going
// before the query of a remote URL.
std::string companion_path(const std::string& path, const char* suffix);

#endif
