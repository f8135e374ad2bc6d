// The network interfaces as the system names them.
#pragma once

#include <sys/socket.h>

#include <string>

namespace quillo::sys {

// The name of the interface an IPv6 address's scope id gives ("lo", "eth0"); empty when the
// address has no scope id or no interface has that index. An address with a scope id costs a
// lookup of the system (if_indextoname opens a socket to ask).
std::string zoneName(const sockaddr_storage& addr);

}  // namespace quillo::sys
