// Character classes and letter case of protocol text and file-name endings, which are ASCII
// whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillo::text {

constexpr bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAlpha(unsigned char c) {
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
// Membership of every byte value in a class made of the digits, the letters and some
// punctuation, looked up instead of searched for.
struct ByteClass {
  bool member[256] = {};
};
constexpr ByteClass alnumAnd(std::string_view punctuation) {
  ByteClass table;
  for (int c = 0; c < 256; ++c) table.member[c] = isDigit(c) || isAlpha(c);
  for (const char c : punctuation) table.member[static_cast<unsigned char>(c)] = true;
  return table;
}

inline constexpr ByteClass TCHAR_BYTES = alnumAnd("!#$%&'*+-.^_`|~");
// A byte of an HTTP token.
constexpr bool isTchar(unsigned char c) {
  return TCHAR_BYTES.member[c];
}

constexpr char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace quillo::text
