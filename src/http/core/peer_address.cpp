#include "http/core/peer_address.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace quillo::http {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The canonical text of an IPv6 address: lower-case hexadecimal groups without leading zeros,
// the longest run of two or more zero groups (the first of equal runs) written "::". Written
// here rather than by inet_ntop, which prints ::a.b.c.d for addresses whose first 96 bits are
// zero.
std::string formatIpv6(const in6_addr& addr) {
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1]);
  }
  std::size_t bestStart = 8;
  std::size_t bestLength = 1;  // a single zero group is written "0"
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }

  std::string out;
  out.reserve(INET6_ADDRSTRLEN);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += HEX_DIGITS[digit];
    }
  }
  return out;
}

// A dotted quad, written here: the C library's inet_ntop goes through sprintf, which costs more
// than the rest of accepting a connection in user space.
std::string formatIpv4(const unsigned char* bytes) {
  char buf[INET_ADDRSTRLEN];
  char* out = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    const unsigned value = bytes[i];
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
  }
  return std::string(buf, out);
}

}  // namespace

std::string formatPeerAddress(const sockaddr_storage& addr, std::string_view zone) {
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    return formatIpv4(reinterpret_cast<const unsigned char*>(&v4.sin_addr));
  }
  if (addr.ss_family != AF_INET6) return "";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return formatIpv4(&v6.sin6_addr.s6_addr[12]);
  std::string out = formatIpv6(v6.sin6_addr);
  if (v6.sin6_scope_id != 0) {
    out += '%';
    if (zone.empty()) {
      out += std::to_string(v6.sin6_scope_id);
    } else {
      out += zone;
    }
  }
  return out;
}

}  // namespace quillo::http
