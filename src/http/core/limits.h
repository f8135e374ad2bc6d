// Every limit of the HTTP layer, named once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo::http {

// Request line and header block together, in bytes.
inline constexpr std::size_t MAX_HEAD_BYTES = 1048576 + 4096;
// A body of at most this many bytes is held and sent with Content-Length.
inline constexpr std::int64_t MAX_HELD_BODY = 2048;
// Content sniffing looks at no more than this many leading bytes.
inline constexpr std::size_t SNIFF_BYTES = 512;
// The trailer lines after a chunked body's last chunk, all together, line feeds not counted.
inline constexpr std::size_t MAX_TRAILER_BYTES = 64 * 1024;
// An unread request body is discarded up to this many bytes; past it the connection closes.
inline constexpr std::int64_t MAX_DRAIN_BYTES = 256 * 1024;
// Before a connection is closed after its answer, the client's further bytes are read and
// dropped up to this many, so that closing with them unread does not reset the connection and
// destroy the answer in flight. Past it the connection is closed all the same.
inline constexpr std::size_t LINGER_BYTES = 1024 * 1024;
// Accept back-off after temporary failures.
inline constexpr int ACCEPT_RETRY_FIRST_MS = 5;
inline constexpr int ACCEPT_RETRY_MAX_MS = 1000;

}  // namespace quillo::http
