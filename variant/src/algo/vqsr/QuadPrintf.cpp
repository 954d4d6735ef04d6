// The static Fortran runtime under LAPACK formats 128-bit reals through
// quadmath_snprintf, which LAPACK never asks it to. Linked from libquadmath,
// that function's module registers printf hooks at start, and every
// printf-family call of the process then takes the C library's slower
// path. This one stands in for it, at long double precision.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

extern "C" int quadmath_snprintf(char* s, size_t size, const char* format, ...) {
    std::string f;
    int stars[2] = {0, 0};
    int nstars = 0;
    va_list ap;
    va_start(ap, format);
    for (const char* p = format; *p; ++p) {
        if (*p == '*' && nstars < 2) stars[nstars++] = va_arg(ap, int);
        f += *p == 'Q' ? 'L' : *p;
    }
    const long double v = (long double)va_arg(ap, __float128);
    va_end(ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (nstars == 2) return snprintf(s, size, f.c_str(), stars[0], stars[1], v);
    if (nstars == 1) return snprintf(s, size, f.c_str(), stars[0], v);
    return snprintf(s, size, f.c_str(), v);
#pragma GCC diagnostic pop
}
