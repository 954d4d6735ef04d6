/*
 * Computes running CRC-32 values with either zlib or libdeflate, reaching the chosen one through a
 * function pointer that is resolved once and then shared by the update call and the engine's name.
 */
#include "base/Crc32.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <zlib.h>

#include "base/Logger.h"

namespace {
using Engine = uint32_t (*)(uint32_t, const void*, size_t);

Engine pick_engine() {
    const char* env = getenv("QUANDREL_CRC32");
    if (env && *env && strcmp(env, "zlib") != 0 && strcmp(env, "deflate") != 0) {
        static Logger logger("Crc32");
        logger.warn("Unknown QUANDREL_CRC32 value %s, using zlib", env);
    }
    return strcmp(crc32_engine_for(env), "deflate") == 0 ? crc32_deflate : crc32_zlib;
}

// Initialisation of the static is thread-safe, so concurrent first calls run pick_engine once;
// changing the variable later has no effect.
Engine engine() {
    static const Engine e = pick_engine();
    return e;
}
}  // namespace

uint32_t crc32_zlib(uint32_t crc, const void* data, size_t len) {
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    // zlib takes 32-bit lengths.
    while (len > 0) {
        // A 5 GiB buffer goes in as 4294967295 bytes and then 1073741825.
        uInt n = len > (size_t)UINT_MAX ? UINT_MAX : (uInt)len;
        c = crc32(c, p, n);
        p += n;
        len -= n;
    }
    return (uint32_t)c;
}

uint32_t crc32_deflate(uint32_t crc, const void* data, size_t len) {
    return libdeflate_crc32(crc, data, len);
}

const char* crc32_engine_for(const char* envValue) {
    return envValue && strcmp(envValue, "deflate") == 0 ? "deflate" : "zlib";
}

const char* crc32_engine() { return engine() == crc32_deflate ? "deflate" : "zlib"; }

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    return engine()(crc, data, len);
}
