#ifndef BASE_STRINGUTIL_H
#define BASE_STRINGUTIL_H

#include <map>
#include <string>
#include <utility>
#include <vector>

// Splitting of option and field texts, and the number parsers behind options.

// Pieces between separators, empty pieces kept; "" gives one empty piece.
std::vector<std::string> split_by_char(const std::string& text, char separator);

// The items with the separator between them; an item added while the result
// is still empty gets none before it ("", "a" gives "a").
std::string join_strings(const std::vector<std::string>& items, char separator);

// Items between separators, each key[=value]; the first occurrence of a key
// wins over later ones and over what the map already holds.
void parse_key_values(const std::string& text, std::map<std::string, std::string>& out, char separator,
                      char equals);

// Appends the pieces between occurrences of separator: empty pieces before the
// first or between two separators count, a trailing empty piece does not; an
// empty text gives none.
void split_string(const char* text, const char* separator, std::vector<std::string>& out);

// A comma-separated list of integers in C notation (decimal, 0x hex,
// leading-0 octal), each ending exactly at the next comma or the end; a
// leading '+' appends to list, otherwise the list is replaced. False (list
// unchanged) for an empty or malformed item or a value below minValue.
bool parse_int_list(const char* text, std::vector<int>& list, int minValue);

// Overwrites the first byte of each separator with NUL and appends the piece
// starts (out is not cleared); an empty last piece is not appended.
void split_inplace(char* text, const char* separator, std::vector<char*>& out);

// Items as split_string, each cut at its first keySeparator into key and value
// (empty value when there is none); order and repeated keys are kept.
void split_to_pairs(const char* text, const char* separator, const char* keySeparator,
                    std::vector<std::pair<std::string, std::string>>& out);

// As split_to_pairs into a map: a later key replaces an earlier one.
void split_to_map(const char* text, const char* separator, const char* keySeparator,
                  std::map<std::string, std::string>& out);

// "true"/"false" in any case: 0 and out set; anything else 22, out unchanged.
int str_to_bool(const char* text, bool* out);
inline int str_to_bool(const char* text, bool& out) { return str_to_bool(text, &out); }

// Reads a number as strtod does (leading blanks skipped, trailing text
// ignored): 0; 22 when there is no number (out unchanged); 34 on overflow,
// out then +/- the largest finite double, or on underflow, out then the tiny
// value strtod gives.
int str_to_double(const char* text, double* out);

// As str_to_double, then lo <= value <= hi: 0 in range; 22 without a number;
// 34 outside the range or on overflow, out then the nearer bound.
int str_to_double_range(const char* text, double lo, double hi, double* out);
inline int str_to_double_range(const char* text, double lo, double hi, double& out) {
    return str_to_double_range(text, lo, hi, &out);
}
inline int str_to_double_range(const char* text, const double* lo, const double* hi, double* out) {
    return str_to_double_range(text, *lo, *hi, out);
}

// The whole text as a base-10 int (no blanks, no trailing text, in range):
// true and out set; anything else false, out unchanged.
bool parse_whole_int(const char* text, int* out);
// The whole text as a finite or infinite double, never NaN: true and out set.
bool parse_whole_double(const char* text, double* out);

// Appends printf's "%.<decimals>f" of v (the exact binary value rounded,
// ties to even), for decimals 0 to 3; tables of millions of cells take this
// instead of a format parse per cell.
void append_fixed(std::string& out, double v, int decimals);

// [data, data + size) cut into parts pieces of about equal size, each but
// the last ending just after a newline (so some may be empty): text parsed
// side by side in whole lines.
std::vector<std::pair<const char*, const char*>> cut_at_newlines(const char* data, size_t size, size_t parts);

// The phrase after "is " in "%s: %s value %s is %s.\n" for the bounds of an
// option: "out of range [lo, hi]", or the one-sided forms
// "not an integer >= lo" / "not an integer <= hi" / "not a double >= lo".
template <class T>
std::string range_text(T lo, T hi);
template <>
std::string range_text<int>(int lo, int hi);
template <>
std::string range_text<double>(double lo, double hi);

#endif
