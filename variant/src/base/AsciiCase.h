#ifndef BASE_ASCIICASE_H
#define BASE_ASCIICASE_H

// Upper case of the C locale without a library call: the per-base loops of
// the callers spent several percent of their time in toupper.
inline char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }

#endif
