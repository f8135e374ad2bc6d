// What the kernel reports of a TCP connection's sending side.
#pragma once

#include <optional>

#include "http/core/send_size.h"

namespace quillo::http {

// Nothing when the kernel's report lacks a field the room is computed from.
std::optional<SendRoom> sendRoom(int fd);

}  // namespace quillo::http
