// Tests of all eight bytes of a 64-bit word at once, for scans that pass over a text eight bytes
// at a time and look closer only at a word that holds a byte of interest.
#pragma once

#include <cstdint>

namespace quillo::text {

inline constexpr std::uint64_t WORD_ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t WORD_HIGH_BITS = 0x8080808080808080ULL;

// Whether a byte of `word` is below `n`, for n up to 0x80. Subtracting n from every byte starts
// a borrow only at a byte below n, whose high bit then turns on while its own is off; bytes of
// 0x80 and above are masked out by ~word. A borrow may mark a byte just above a real hit too,
// so the answer is exact for the word, not per byte.
constexpr bool anyByteBelow(std::uint64_t word, unsigned n) {
  return ((word - WORD_ONES * n) & ~word & WORD_HIGH_BITS) != 0;
}

// Whether a byte of `word` equals `c`: exactly those bytes become 0 under the XOR.
constexpr bool anyByteEquals(std::uint64_t word, unsigned char c) {
  return anyByteBelow(word ^ (WORD_ONES * c), 1);
}

}  // namespace quillo::text
