#ifndef BASE_BYTEORDER_H
#define BASE_BYTEORDER_H

// Little-endian integers in file formats (BGZF, BAM, .bai, .tbi/.csi, .idx),
// whatever the byte order of the host. On little-endian hosts each access is
// one plain load or store.

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace byteorder {

template <class U> inline U swapBytes(U v) {
    static_assert(std::is_unsigned<U>::value, "unsigned only");
    if (sizeof(U) == 1) return v;
    if (sizeof(U) == 2) return U(__builtin_bswap16(uint16_t(v)));
    if (sizeof(U) == 4) return U(__builtin_bswap32(uint32_t(v)));
    return U(__builtin_bswap64(uint64_t(v)));
}

// The integer of type T stored little-endian at p.
template <class T> inline T get(const void* p) {
    static_assert(std::is_integral<T>::value, "integers only");
    typedef typename std::make_unsigned<T>::type U;
    U u;
    memcpy(&u, p, sizeof u);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    u = swapBytes(u);
#endif
    return T(u);
}

// Stores v little-endian at p.
template <class T> inline void put(void* p, T v) {
    static_assert(std::is_integral<T>::value, "integers only");
    typedef typename std::make_unsigned<T>::type U;
    U u = U(v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    u = swapBytes(u);
#endif
    memcpy(p, &u, sizeof u);
}

// Appends v little-endian to out.
template <class T> inline void append(std::string& out, T v) {
    char b[sizeof(T)];
    put(b, v);
    out.append(b, sizeof b);
}

inline uint16_t le16(const void* p) { return get<uint16_t>(p); }
inline uint32_t le32(const void* p) { return get<uint32_t>(p); }
inline uint64_t le64(const void* p) { return get<uint64_t>(p); }

}  // namespace byteorder

#endif
