// Tests of all eight bytes of a 64-bit word at once, for scans that pass over a text eight bytes
// at a time and look closer only at a word that holds a byte of interest.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// The high bit of exactly each byte of `word` that is below `n`, for n a power of two up to
// 0x80: such a byte has no bit at or above n's. What is left of a byte is at most 0x7F once its
// high bit is set aside, so adding 0x7F to it carries into no neighbour and sets the high bit
// of every byte that was not 0. Unlike anyByteBelow this is exact per byte, for scans that visit
// each hit.
constexpr std::uint64_t bytesBelowMask(std::uint64_t word, unsigned n) {
  const std::uint64_t kept = word & (WORD_ONES * (0x100 - n));
  return ~(((kept & ~WORD_HIGH_BITS) + WORD_ONES * 0x7F) | kept) & WORD_HIGH_BITS;
}

// The byte of `word` whose high bit is the lowest one set in `mask` (not 0).
constexpr unsigned char lowestMarkedByte(std::uint64_t word, std::uint64_t mask) {
  return static_cast<unsigned char>(word >> (std::countr_zero(mask) - 7));
}

template <typename T>
T loadBytes(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether `test` holds for a word of `s`, read as words of eight: whole ones, then the last
// eight bytes again (overlapping); a text shorter than eight as two overlapping halves, or for
// up to three bytes its first, middle and last byte among plain letters ('a'), for which `test`
// must not hold.
template <typename WordTest>
bool anyWordOf(std::string_view s, WordTest test) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (test(loadBytes<std::uint64_t>(p + i))) return true;
    }
    return n % 8 != 0 && test(loadBytes<std::uint64_t>(p + n - 8));
  }
  std::uint64_t word;
  if (n >= 4) {
    word = loadBytes<std::uint32_t>(p) | std::uint64_t{loadBytes<std::uint32_t>(p + n - 4)} << 32;
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(p[i])};
    };
    word = (WORD_ONES * 'a' & ~std::uint64_t{0xFFFFFF}) | byte(0) | byte(n / 2) << 8 |
           byte(n - 1) << 16;
  } else {
    return false;
  }
  return test(word);
}

}  // namespace quillo::text
