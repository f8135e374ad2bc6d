// The client's address as the access log writes it.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace quillo::http {

// The IP address without port: IPv4 (also IPv4-mapped IPv6) as a dotted quad, IPv6 in its
// canonical form followed by "%" and the zone when it has a scope id. `zone` is the name of the
// scope's interface as the caller looked it up (sys::zoneName); when empty, the scope id's
// number is written instead.
std::string formatPeerAddress(const sockaddr_storage& addr, std::string_view zone);

}  // namespace quillo::http
