#ifndef BASE_MODELFILE_H
#define BASE_MODELFILE_H

#include <string>

// The model-file container: the header text (lines that begin with '#')
// kept verbatim, then the payload (a JSON text) in an envelope written as
// Base64 text in lines of 76 characters. The envelope, before Base64, is
//
//   bytes 0-3    magic "QMF1"
//   byte  4      envelope version, 1
//   bytes 5-12   payload length, unsigned 64-bit little-endian
//   bytes 13-16  CRC-32 of the payload, unsigned 32-bit little-endian
//   bytes 17-    the payload as one zlib (deflate) stream
//
// Nothing is encrypted: a key compiled into the program would protect
// nothing. The length and CRC catch truncated or damaged files.

// Reads path: header gets the leading '#' lines (with their newlines), body
// the decoded payload. On failure prints "Failed to load model file %s: %s\n"
// (unreadable file) or "Failed to decode model data\n" (anything wrong after
// the header) to standard error and returns false; the outputs are then
// unspecified.
bool load_model_file(const std::string& path, std::string& header, std::string& body);

// Writes header (a newline is added when its last line has none), then the
// enveloped payload. On failure prints "Failed to encode model data\n" (also
// for a header line that does not begin with '#', which could not be read
// back), "Failed to create model file %s: %s\n" or
// "Failed to write to model file %s: %s\n" and returns false.
bool save_model_file(const std::string& path, const std::string& header, const std::string& payload);

// The standard Base64 text of n bytes on one line ("=" padding).
std::string base64_line(const void* data, size_t n);
// Strict decoding of standard Base64 (white space skipped): false for a byte
// outside the alphabet, misplaced padding or a dangling group.
bool base64_decode_strict(const std::string& text, std::string& out);

#endif
