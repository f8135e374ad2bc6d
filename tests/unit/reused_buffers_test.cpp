// The buffers a thread reuses for its log lines and lookups keep no more than a small bound
// of memory after a huge request has used them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "file_server.h"
#include "integration/support/heap_bytes.h"
#include "logging.h"

namespace quillo {
namespace {

// Far below what any of the huge texts below would leave behind, far above a small line's.
constexpr std::size_t HELD_BYTES_MAX = 64 * 1024;
constexpr std::size_t HUGE_BYTES = 1'040'000;

class ReusedBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillo-buffers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldFolder_ = _logFolder;
    _logFolder = dir_;
  }
  void TearDown() override {
    _logFolder = oldFolder_;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string dir_;
  std::string oldFolder_;
};

TEST_F(ReusedBuffers, HugeRequestLeavesNoGrownBuffer) {
  const std::string tabs = "a" + std::string(HUGE_BYTES, '\t') + "b";
  const std::string path = "/" + std::string(HUGE_BYTES, 'a');
  http::Request request;
  request.method = "GET";
  request.path = path;
  request.peerAddress = "127.0.0.1";
  http::Request agent = request;
  agent.path = "/";
  agent.headers.push_back({"User-Agent", tabs});
  const struct {
    const char* note;
    std::function<void()> use;
  } cases[] = {
      {"an error line of tabs", [&] { logError(tabs); }},
      {"an access record with a User-Agent of tabs",
       [&] { logAccess("127.0.0.1", "-", "-", "-", "GET / HTTP/1.1", "200", "1", "", tabs); }},
      {"a failure naming a huge path",
       [&] {
         logIfError(sys::Error{"open", path, 2, {}});
       }},
      {"the lookup of a huge missing path", [&] { EXPECT_TRUE(fetchFileContents(path).err); }},
      {"the record of a huge path", [&] { recordAccess(request, 404, 0); }},
      {"the record of a User-Agent of tabs", [&] { recordAccess(agent, 200, 1); }},
  };
  // Each on a thread of its own, whose buffers no other case has grown.
  for (const auto& c : cases) {
    std::thread([&c] {
      const std::size_t before = testing::heapBytesInUse();
      c.use();
      EXPECT_LE(testing::heapBytesInUse(), before + HELD_BYTES_MAX) << c.note;
    }).join();
  }
}

}  // namespace
}  // namespace quillo
