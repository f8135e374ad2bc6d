// The client's address as the access log writes it.
#pragma once

#include <sys/socket.h>

#include <string>

namespace quillo::http {

// The IP address without port: IPv4 (also IPv4-mapped IPv6) as a dotted quad, IPv6 in its
// canonical form followed by "%" and the zone when it has one.
std::string formatPeerAddress(const sockaddr_storage& addr);

}  // namespace quillo::http
