/*
 * Turns an IPv6 scope id into an interface name, checking the family first because only
 * sockaddr_in6 has that field.
 */
#include "sys/net_interface.h"

#include <net/if.h>
#include <netinet/in.h>

namespace quillo::sys {

std::string zoneName(const sockaddr_storage& addr) {
  if (addr.ss_family != AF_INET6) return "";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
  if (v6.sin6_scope_id == 0) return "";
  char name[IF_NAMESIZE] = {};
  return if_indextoname(v6.sin6_scope_id, name) ? std::string(name) : std::string();
}

}  // namespace quillo::sys
