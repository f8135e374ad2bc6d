// Character classes and letter case of protocol text and file-name endings, which are ASCII
// whatever the locale.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace quillo::http {

inline bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}
// SP or HTAB, the blanks of the HTTP grammar.
inline bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
// The value of a hexadecimal digit, -1 for any other byte.
inline int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// A byte of an HTTP token.
inline bool isTchar(unsigned char c) {
  return isDigit(c) || isAlpha(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace quillo::http
