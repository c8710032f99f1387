#pragma once

// Byte-string helpers shared by every library: letter case, trimming, hexadecimal digits and HTML
// entities. Only the ASCII letters A-Z and a-z have a case here, whatever the process locale; every
// other byte, including those above 127, is left as it is. Pure functions; safe from any thread.

#include <string>
#include <string_view>

// `c` with A-Z lowered (upper_ascii: a-z raised); inline because the matchers call it per byte.
inline char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy of `s` with every letter lowered (upper_ascii: raised).
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);

// True when `a` and `b` have the same length and differ only in the case of letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, letters compared without regard to case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// `s` without the spaces and tabs at both ends.
std::string_view trim_blanks(std::string_view s);

// `s` without the bytes <= ' ' (space and control bytes) at both ends.
std::string_view trim_controls(std::string_view s);

// The value 0-15 of a hexadecimal digit (either case), -1 for any other byte.
int hex_value(char c);

// The characters escape_html replaces by default: & < > and the double quote, enough for element
// content and double-quoted attribute values.
inline constexpr std::string_view kHtmlSpecials = "&<>\"";

// `text` with every byte that occurs in `specials` replaced by an entity: "&amp;", "&lt;", "&gt;"
// and "&quot;" for & < > and the double quote, "&#N;" (N its decimal byte value) for any other.
// Bytes not in `specials` are copied as they are.
std::string escape_html(std::string_view text, std::string_view specials = kHtmlSpecials);
