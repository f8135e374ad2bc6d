// Sockets handed to an event loop's thread to serve as connections, and -1 to stop it: the test's
// thread queues them and counts up an eventfd that the loop watches, the only way into a loop
// from another thread. For tests that drive the connection code itself, below the socket.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "http/connection.h"
#include "http/event_loop.h"
#include "sys/fd.h"

namespace quillo::testing {

class HandOver final : public http::Watched {
 public:
  HandOver(http::EventLoop& loop, http::Handler handler) : loop_(loop), handler_(handler) {}
  bool watched() { return wake_.valid() && loop_.watch(wake_.get(), EPOLLIN, this); }

  void give(int fd) {
    {
      const std::lock_guard lock(mutex_);
      fds_.push_back(fd);
    }
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  // Every socket queued so far is served as a loopback client's.
  void ready(std::uint32_t) override {
    std::uint64_t count = 0;
    if (::read(wake_.get(), &count, sizeof count) < 0) return;
    std::vector<int> fds;
    {
      const std::lock_guard lock(mutex_);
      fds.swap(fds_);
    }
    sockaddr_storage peer{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int fd : fds) {
      if (fd < 0) {
        loop_.stop();
        continue;
      }
      http::serveConnection(loop_, fd, peer, handler_);
    }
  }

 private:
  http::EventLoop& loop_;
  const http::Handler handler_;
  sys::UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex_;
  std::vector<int> fds_;
};

}  // namespace quillo::testing
