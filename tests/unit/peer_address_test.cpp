#include "http/core/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace quillo::http {
namespace {

sockaddr_storage ipv6(const char* text, std::uint32_t scope = 0) {
  sockaddr_storage storage{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  return storage;
}

TEST(FormatPeerAddress, CanonicalText) {
  struct Case {
    const char* address;
    const char* want;
    const char* note;
  };
  const Case cases[] = {
      {"::102:304", "::102:304", "first 96 bits zero: hexadecimal, not ::1.2.3.4"},
      {"::1", "::1", "loopback"},
      {"::", "::", "all zero"},
      {"::ffff:192.0.2.7", "192.0.2.7", "IPv4-mapped: dotted quad"},
      {"::ffff:0:102:304", "::ffff:0:102:304", "IPv4-translated is not mapped"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", "lower case, no leading zeros"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "first of two equal runs"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "the longest run, not the first"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "a single zero group stays 0"},
      {"1:0:0:0:0:0:0:0", "1::", "run at the end"},
      {"0:0:1:0:0:0:0:0", "0:0:1::", "longer run at the end"},
      {"fe80:1:2:3:4:5:6:7", "fe80:1:2:3:4:5:6:7", "no zero group"},
      {"64:ff9b::c000:207", "64:ff9b::c000:207", "NAT64 prefix"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatPeerAddress(ipv6(c.address), ""), c.want) << c.note;
}

// The zone comes in as the name the caller looked up; the scope id decides whether one is
// written at all.
TEST(FormatPeerAddress, ZoneSuffix) {
  struct Case {
    const char* address;
    std::uint32_t scope;
    const char* zone;
    const char* want;
    const char* note;
  };
  const Case cases[] = {
      {"fe80::1", 2, "eth0", "fe80::1%eth0", "the interface's name"},
      {"fe80::1", 999999, "", "fe80::1%999999", "no name: the scope id's number"},
      {"fe80::1", 0, "", "fe80::1", "no scope id"},
      {"fe80::1", 0, "eth0", "fe80::1", "a name without a scope id is not written"},
      {"::ffff:192.0.2.7", 2, "eth0", "192.0.2.7", "an IPv4-mapped address has no zone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatPeerAddress(ipv6(c.address, c.scope), c.zone), c.want) << c.note;
  }
}

TEST(FormatPeerAddress, Ipv4AndOtherFamilies) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr), 1);
  EXPECT_EQ(formatPeerAddress(storage, "eth0"), "192.0.2.7") << "IPv4 has no zone";
  // Every byte value in every place, plain and mapped, as the C library writes it.
  for (unsigned value = 0; value < 256; ++value) {
    for (int place = 0; place < 4; ++place) {
      unsigned char bytes[4] = {10, 0, 99, 100};
      bytes[place] = static_cast<unsigned char>(value);
      char want[INET_ADDRSTRLEN] = {};
      ASSERT_NE(inet_ntop(AF_INET, bytes, want, sizeof want), nullptr);
      std::memcpy(&v4.sin_addr, bytes, 4);
      v4.sin_family = AF_INET;
      EXPECT_EQ(formatPeerAddress(storage, ""), want);
      sockaddr_storage mapped = ipv6("::ffff:0.0.0.0");
      std::memcpy(&reinterpret_cast<sockaddr_in6&>(mapped).sin6_addr.s6_addr[12], bytes, 4);
      EXPECT_EQ(formatPeerAddress(mapped, ""), want);
    }
  }
  storage.ss_family = AF_UNIX;
  EXPECT_EQ(formatPeerAddress(storage, ""), "");
}

// Every address of groups 0, 1 and abc: the text reads back as the same address, and matches
// the C library's text wherever that does not switch to a dotted quad.
TEST(FormatPeerAddress, AgreesWithTheLibraryOutsideMixedForms) {
  const std::uint16_t values[] = {0, 1, 0xabc};
  int compared = 0;
  for (int n = 0; n < 6561; ++n) {
    sockaddr_storage storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    bool firstSixZero = true;
    for (int i = 0, rest = n; i < 8; ++i, rest /= 3) {
      const std::uint16_t g = values[rest % 3];
      v6.sin6_addr.s6_addr[2 * i] = static_cast<std::uint8_t>(g >> 8);
      v6.sin6_addr.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(g & 0xFF);
      if (i < 6 && g != 0) firstSixZero = false;
    }
    const std::string text = formatPeerAddress(storage, "");
    in6_addr back{};
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &back), 1) << text;
    EXPECT_EQ(std::memcmp(&back, &v6.sin6_addr, sizeof back), 0) << text;
    if (firstSixZero) continue;
    char lib[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET6, &v6.sin6_addr, lib, sizeof lib), nullptr);
    EXPECT_EQ(text, lib);
    ++compared;
  }
  EXPECT_GT(compared, 6000);
}

}  // namespace
}  // namespace quillo::http
