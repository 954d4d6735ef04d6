#ifndef BASE_CRC32_H
#define BASE_CRC32_H

#include <cstddef>
#include <cstdint>

// CRC-32 (the gzip/zlib polynomial). Start with crc 0 and feed pieces in
// order. The engine is zlib's unless the environment variable QUANDREL_CRC32
// says "deflate"; it is read once, on the first call. Both engines give the
// same numbers.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

// The engines themselves.
uint32_t crc32_zlib(uint32_t crc, const void* data, size_t len);
uint32_t crc32_deflate(uint32_t crc, const void* data, size_t len);

// The engine a value of QUANDREL_CRC32 selects: "deflate" or "zlib" (also for
// null, empty or unknown values).
const char* crc32_engine_for(const char* envValue);
// The engine crc32_update uses.
const char* crc32_engine();

#endif
