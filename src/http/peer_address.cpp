/*
 * Turns a peer's socket address into numeric text without the port; families other than IPv4 and
 * IPv6 give an empty string.
 */
#include "http/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace quillo::http {

std::string formatPeerAddress(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    return buf;
  }
  if (addr.ss_family != AF_INET6) return "";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    // Bytes 12 to 15 hold the IPv4 address, so a client reads the same through an IPv4 or a
    // dual-stack socket.
    inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
  std::string out(buf);
  // The same scoped address can exist on several links; an index without an interface name is
  // written as its number, as in "%3".
  if (v6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    out += if_indextoname(v6.sin6_scope_id, name) ? std::string(name)
                                                  : std::to_string(v6.sin6_scope_id);
  }
  return out;
}

}  // namespace quillo::http
