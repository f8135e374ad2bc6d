#include "http/core/input_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::http {
namespace {

// Appended as a connection appends its reads.
void appendInReads(InputBuffer& input, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024)
    input.append(bytes.substr(at, 64 * 1024));
}

// The bytes behind a long head keep no copy of it once it is taken; those behind short ones
// stay where they are.
TEST(InputBuffer, GivesBackTheRoomOfALongHeadOnceItIsTaken) {
  const std::string head(1'000'000, 'h');
  InputBuffer input;
  appendInReads(input, head + "GET /next");
  input.consume(head.size());
  EXPECT_EQ(input.pending(), "GET /next");
  EXPECT_LT(input.footprint(), 1000u);

  InputBuffer pipelined;
  pipelined.append("GET /a\r\n\r\nGET /b\r\n\r\n");
  const std::size_t room = pipelined.footprint();
  pipelined.consume(10);
  EXPECT_EQ(pipelined.pending(), "GET /b\r\n\r\n");
  EXPECT_EQ(pipelined.footprint(), room);
}

}  // namespace
}  // namespace quillo::http
