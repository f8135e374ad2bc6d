#include "text/word_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillo::text {
namespace {

// One word-at-a-time test beside the plain per-byte test it stands for.
struct WordTest {
  const char* name;
  bool (*word)(std::uint64_t);
  bool (*byte)(unsigned char);
};

// Every threshold and byte the scans of the logs and of the type sniffer ask about.
const WordTest WORD_TESTS[] = {
    {"below 0x20", [](std::uint64_t w) { return anyByteBelow(w, 0x20); },
     [](unsigned char b) { return b < 0x20; }},
    {"below 1", [](std::uint64_t w) { return anyByteBelow(w, 1); },
     [](unsigned char b) { return b < 1; }},
    {"below 0x80", [](std::uint64_t w) { return anyByteBelow(w, 0x80); },
     [](unsigned char b) { return b < 0x80; }},
    // The access log's test for control bytes and quotes at once.
    {"below 0x21 after XOR 0x02",
     [](std::uint64_t w) { return anyByteBelow(w ^ (WORD_ONES * 2), 0x21); },
     [](unsigned char b) { return b < 0x20 || b == '"'; }},
    {"equals 0x7F", [](std::uint64_t w) { return anyByteEquals(w, 0x7F); },
     [](unsigned char b) { return b == 0x7F; }},
    {"equals \"", [](std::uint64_t w) { return anyByteEquals(w, '"'); },
     [](unsigned char b) { return b == '"'; }},
    {"equals \\", [](std::uint64_t w) { return anyByteEquals(w, '\\'); },
     [](unsigned char b) { return b == '\\'; }},
    {"equals space", [](std::uint64_t w) { return anyByteEquals(w, ' '); },
     [](unsigned char b) { return b == ' '; }},
    {"equals [", [](std::uint64_t w) { return anyByteEquals(w, '['); },
     [](unsigned char b) { return b == '['; }},
    {"equals ]", [](std::uint64_t w) { return anyByteEquals(w, ']'); },
     [](unsigned char b) { return b == ']'; }},
    {"equals 0x00", [](std::uint64_t w) { return anyByteEquals(w, 0x00); },
     [](unsigned char b) { return b == 0x00; }},
    {"equals 0xFF", [](std::uint64_t w) { return anyByteEquals(w, 0xFF); },
     [](unsigned char b) { return b == 0xFF; }},
};

std::uint64_t withByte(std::uint64_t word, int position, unsigned value) {
  const int shift = 8 * position;
  return (word & ~(std::uint64_t{0xFF} << shift)) | std::uint64_t{value} << shift;
}

bool perByte(const WordTest& t, std::uint64_t word) {
  bool any = false;
  for (int i = 0; i < 8; ++i) any |= t.byte(static_cast<unsigned char>(word >> (8 * i)));
  return any;
}

// Every pair of byte values at every two neighbouring places, the other six bytes one filler
// byte from each end of every range a test tells apart: a borrow from one byte into the next,
// which is where such tricks go wrong, meets every value of its neighbour.
TEST(WordBytes, EveryPairOfNeighbouringBytesAgreesWithThePerByteTest) {
  constexpr unsigned FILLERS[] = {0x00, 0x01, 0x1F, 0x20, 0x7F, 0x80, 0xFE, 0xFF};
  for (const WordTest& t : WORD_TESTS) {
    int mismatches = 0;
    std::string first;
    for (const unsigned filler : FILLERS) {
      if (t.byte(static_cast<unsigned char>(filler))) continue;
      for (int i = 0; i + 1 < 8; ++i) {
        for (unsigned a = 0; a < 0x100; ++a) {
          for (unsigned b = 0; b < 0x100; ++b) {
            const std::uint64_t word = withByte(withByte(WORD_ONES * filler, i, a), i + 1, b);
            if (t.word(word) == perByte(t, word) || mismatches++ > 0) continue;
            first = "bytes " + std::to_string(a) + ", " + std::to_string(b) + " at " +
                    std::to_string(i) + ", filler " + std::to_string(filler);
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << t.name << ": first at " << first;
  }
}

// Every byte value alone at every place of a word of one filler: the hit is found wherever it
// stands, and a word of fillers alone is no hit.
TEST(WordBytes, EveryByteAtEveryPlaceAgreesWithThePerByteTest) {
  for (const WordTest& t : WORD_TESTS) {
    for (unsigned filler = 0; filler < 0x100; ++filler) {
      if (t.byte(static_cast<unsigned char>(filler))) continue;
      const std::uint64_t base = WORD_ONES * filler;
      ASSERT_FALSE(t.word(base)) << t.name << ", filler " << filler;
      for (int i = 0; i < 8; ++i) {
        for (unsigned v = 0; v < 0x100; ++v) {
          ASSERT_EQ(t.word(withByte(base, i, v)), t.byte(static_cast<unsigned char>(v)))
              << t.name << ": byte " << v << " at " << i << ", filler " << filler;
        }
      }
    }
  }
}

// The exact mask marks each byte below the threshold and no other, for every pair of values at
// every two neighbouring places (a carry between bytes would mark or hide a neighbour), and
// lowestMarkedByte reads back the first marked one.
TEST(WordBytes, BytesBelowMaskMarksExactlyTheBytesBelow) {
  constexpr unsigned THRESHOLDS[] = {0x01, 0x20, 0x80};
  constexpr unsigned FILLERS[] = {0x00, 0x1F, 0x20, 0x7F, 0x80, 0xFF};
  for (const unsigned n : THRESHOLDS) {
    for (const unsigned filler : FILLERS) {
      for (int i = 0; i + 1 < 8; ++i) {
        for (unsigned a = 0; a < 0x100; ++a) {
          for (unsigned b = 0; b < 0x100; ++b) {
            const std::uint64_t word = withByte(withByte(WORD_ONES * filler, i, a), i + 1, b);
            std::uint64_t expected = 0;
            int first = -1;
            for (int k = 0; k < 8; ++k) {
              if (((word >> (8 * k)) & 0xFF) >= n) continue;
              expected |= std::uint64_t{0x80} << (8 * k);
              if (first < 0) first = k;
            }
            const std::uint64_t mask = bytesBelowMask(word, n);
            ASSERT_EQ(mask, expected) << "below " << n << ": bytes " << a << ", " << b << " at "
                                      << i << ", filler " << filler;
            if (mask != 0) {
              ASSERT_EQ(lowestMarkedByte(word, mask), (word >> (8 * first)) & 0xFF);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillo::text
