// The connections: while a client's bytes are at hand, a coroutine reads a head, routes it,
// asks the handler, discards an unread body, carries out the planned answer, and goes round
// again; while it waits for the next request, a connection is only a readiness wait.
#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <thread>
#include <vector>

#include "http/core/chunked_body.h"
#include "http/core/input_buffer.h"
#include "http/core/limits.h"
#include "http/core/peer_address.h"
#include "http/core/rejection.h"
#include "http/core/request_parser.h"
#include "http/core/response.h"
#include "http/core/response_plan.h"
#include "http/core/router.h"

namespace quillo::http {
namespace {

using Descriptor = asio::posix::stream_descriptor;
using asio::awaitable;

constexpr std::size_t SCRATCH_BYTES = 64 * 1024;
// After a rejection, bytes still read and dropped so the answer is not lost to a reset.
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr std::size_t POOL_MAX = 256;
// File bytes one connection may send before the loop's other connections get a turn.
constexpr std::int64_t TURN_BYTES = 256 * 1024;

// Read space shared by the connections of one loop; nothing lives in it across a suspension.
char* scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[SCRATCH_BYTES]);
  return buf.get();
}

// What a pooled object holds on the heap, roughly: one that grew for a rare huge request or
// answer is let go instead of being kept for the next.
constexpr std::size_t POOL_KEEP_BYTES = 16 * 1024;
std::size_t footprint(const std::string& s) {
  return s.capacity();
}
std::size_t footprint(const Request& r) {
  std::size_t bytes = r.rawPath.capacity() + r.path.capacity() + r.rawQuery.capacity() +
                      r.headers.capacity() * sizeof(Header);
  for (const Header& h : r.headers) bytes += h.name.capacity() + h.value.capacity();
  return bytes;
}

// Objects reused within a loop, so that an idle connection holds none of them and a busy one
// allocates none per request.
template <typename T>
class Pooled {
 public:
  Pooled() {
    auto& pool = freeList();
    if (pool.empty()) {
      item_ = std::make_unique<T>();
    } else {
      item_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~Pooled() {
    auto& pool = freeList();
    if (pool.size() < POOL_MAX && footprint(*item_) <= POOL_KEEP_BYTES) {
      pool.push_back(std::move(item_));
    }
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  T& operator*() { return *item_; }
  T* operator->() { return item_.get(); }

 private:
  static std::vector<std::unique_ptr<T>>& freeList() {
    thread_local std::vector<std::unique_ptr<T>> pool;
    return pool;
  }
  std::unique_ptr<T> item_;
};

class Connection {
 public:
  Connection(asio::io_context& ioc, std::string peer, Handler handler, ConnectionCount* count)
      : sock_(ioc), peer_(std::move(peer)), handler_(handler), count_(count) {
    if (count_) count_->change(1);
  }
  ~Connection() {
    if (count_) count_->change(-1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes the socket over; false (and the socket closed) when the loop cannot watch it.
  bool adopt(int fd) {
    asio::error_code ec;
    sock_.assign(fd, ec);
    if (ec) ::close(fd);
    return !ec;
  }

  // Runs the connection until the client or the server closes it.
  static awaitable<void> serve(std::shared_ptr<Connection> self);

 private:
  int fd() { return sock_.native_handle(); }

  awaitable<bool> waitFor(Descriptor::wait_type what);
  awaitable<ssize_t> readSome(char* dst, std::size_t cap, bool waitFirst);
  awaitable<bool> readMore();
  awaitable<bool> writeAll(std::string_view data, int flags = 0);
  awaitable<std::int64_t> sendFile(int fileFd, std::int64_t size, bool& complete);
  awaitable<bool> run();
  static void awaitNextRequest(std::shared_ptr<Connection> self);
  awaitable<bool> readHead(Request& req, ParseResult& result);
  awaitable<Drain> discardBody(const Request& req);
  awaitable<bool> answer(Request& req);
  awaitable<bool> send(ResponsePlan& plan, const Request& req);
  awaitable<void> lingerAndClose();

  Descriptor sock_;
  InputBuffer input_;  // bytes received beyond the current point of reading
  std::string peer_;
  Handler handler_;
  bool noDelay_ = false;  // TCP_NODELAY set
  ConnectionCount* count_;
};

awaitable<bool> Connection::waitFor(Descriptor::wait_type what) {
  asio::error_code ec;
  co_await sock_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Bytes read, 0 at the end of the stream, -1 on failure.
awaitable<ssize_t> Connection::readSome(char* dst, std::size_t cap, bool waitFirst) {
  if (waitFirst && !co_await waitFor(Descriptor::wait_read)) co_return -1;
  for (;;) {
    const ssize_t n = ::read(fd(), dst, cap);
    if (n >= 0) co_return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !co_await waitFor(Descriptor::wait_read)) co_return -1;
  }
}

awaitable<bool> Connection::writeAll(std::string_view data, int flags) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && co_await waitFor(Descriptor::wait_write)) continue;
    co_return false;
  }
  co_return true;
}

// Streams `size` bytes of the file; returns how many the socket took. `complete` is false
// when the client went away or the file came up short.
awaitable<std::int64_t> Connection::sendFile(int fileFd, std::int64_t size, bool& complete) {
  off_t offset = 0;
  complete = true;
  std::int64_t sinceTurn = 0;
  while (offset < size) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::int64_t>(size - offset, 1 << 30));
    const ssize_t n = ::sendfile(fd(), fileFd, &offset, chunk);
    if (n > 0) {
      // A client that reads as fast as the file is sent never makes the socket wait: give the
      // loop's other connections their turn now and then.
      sinceTurn += n;
      if (sinceTurn >= TURN_BYTES) {
        sinceTurn = 0;
        co_await asio::post(sock_.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && co_await waitFor(Descriptor::wait_write)) continue;
    complete = false;
    break;
  }
  co_return static_cast<std::int64_t>(offset);
}

// Reads until a head is complete or rejected, and takes a complete head out of the input.
// Each read's new lines are parsed as they come, so a head is answered as soon as a line
// decides it. False when the connection ended first.
awaitable<bool> Connection::readHead(Request& req, ParseResult& result) {
  HeadProgress progress;
  for (;;) {
    const std::string_view have = input_.pending();
    if (!have.empty()) {
      result = parseRequestHead(have, req, progress);
      if (result.status == ParseStatus::Complete) input_.consume(result.bytesUsed);
      if (result.status != ParseStatus::Incomplete) co_return true;
    }
    char* buf = scratch();
    const ssize_t n = co_await readSome(buf, SCRATCH_BYTES, false);
    if (n <= 0) co_return false;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    // The common case: a whole head in one read, parsed where it landed. A part of one is
    // kept, and parsing resumes there, since the input then starts where `got` does.
    if (have.empty()) {
      result = parseRequestHead(got, req, progress);
      if (result.status == ParseStatus::Complete) input_.append(got.substr(result.bytesUsed));
      if (result.status != ParseStatus::Incomplete) co_return true;
    }
    input_.append(got);
  }
}

// Reads what the socket has into the input. False at the end of the stream or on failure.
awaitable<bool> Connection::readMore() {
  char* buf = scratch();
  const ssize_t n = co_await readSome(buf, SCRATCH_BYTES, false);
  if (n <= 0) co_return false;
  input_.append(std::string_view(buf, static_cast<std::size_t>(n)));
  co_return true;
}

awaitable<Drain> Connection::discardBody(const Request& req) {
  if (!req.chunked) {
    std::int64_t remaining = req.contentLength;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(input_.pending().size())));
    input_.consume(take);
    remaining -= static_cast<std::int64_t>(take);
    if (req.contentLength > MAX_DRAIN_BYTES) co_return Drain::TooBig;
    // Nobody asked for the body with 100 Continue, so it cannot be waited for.
    if (remaining > 0 && req.expectContinue) co_return Drain::Failed;
    // The input is empty now; the body is read where it lands and dropped, and only bytes
    // beyond it (the next request) are kept.
    while (remaining > 0) {
      char* buf = scratch();
      const ssize_t n = co_await readSome(buf, SCRATCH_BYTES, false);
      if (n <= 0) co_return Drain::Failed;
      const std::int64_t got = std::min<std::int64_t>(n, remaining);
      remaining -= got;
      input_.append(std::string_view(buf + got, static_cast<std::size_t>(n - got)));
    }
    co_return Drain::Done;
  }
  ChunkedBodyDecoder decoder;
  for (;;) {
    const auto [status, used] = decoder.feed(input_.pending());
    input_.consume(used);
    if (status == ChunkedBodyDecoder::Status::Error) co_return Drain::Failed;
    // More than may be discarded, decided once a chunk's size says so, before its data comes.
    if (decoder.declaredBytes() > MAX_DRAIN_BYTES) co_return Drain::TooBig;
    if (status == ChunkedBodyDecoder::Status::Done) co_return Drain::Done;
    if (req.expectContinue || !co_await readMore()) co_return Drain::Failed;
  }
}

// Answers one parsed request: route, handler, drain, plan, send. False when the connection
// must close afterwards.
awaitable<bool> Connection::answer(Request& req) {
  req.peerAddress = peer_;
  const RequestFacts facts = RequestFacts::of(req);
  std::optional<Answer> routed = route(req);
  // The handler's answer is built in place; only the router's is moved.
  Answer answer = routed ? std::move(*routed) : handler_.answer(req);
  answer.recorded = !routed;
  const Drain drain = co_await discardBody(req);
  ResponsePlan plan = planResponse(facts, answer, drain);
  const bool sent = co_await send(plan, req);
  co_return (sent && plan.keepOpen);
}

// Carries a plan out: its steps in order, the access record where the plan puts it.
awaitable<bool> Connection::send(ResponsePlan& plan, const Request& req) {
  Pooled<std::string> buffer;
  std::string& out = *buffer;
  out.clear();
  plan.head.date = currentHttpDate();
  writeHead(plan, out);
  // A file's head, file and last chunk leave as full segments: corked while they are written,
  // then pushed at once when uncorked (no delay, so nothing waits for the client's delayed ACK).
  const bool corked = plan.body == BodyKind::Streamed;
  if (corked) {
    const int on = 1;
    if (!noDelay_) {
      noDelay_ = ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  std::int64_t reported = plan.reportedBytes;
  bool ok = true;
  std::size_t next = 0;
  for (; ok && next < plan.stepCount; ++next) {
    if (plan.record && next == plan.recordBefore) handler_.record(req, plan.head.status, reported);
    const WriteStep& step = plan.steps[next];
    if (step.kind == WriteStep::Kind::File) {
      reported = co_await sendFile(step.fd, step.length, ok);
    } else {
      ok = co_await writeAll(step.bytes);
    }
  }
  // Due after the last step, or not reached because a step failed.
  if (plan.record && plan.recordBefore >= next) handler_.record(req, plan.head.status, reported);
  if (corked) {
    const int off = 0;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  co_return ok;
}

awaitable<void> Connection::lingerAndClose() {
  // Closing with unread input would reset the connection and could destroy the answer in
  // flight; stop sending first and read on for a while.
  if (::shutdown(fd(), SHUT_WR) == 0) {
    std::size_t dropped = 0;
    while (dropped < LINGER_BYTES) {
      const ssize_t n = co_await readSome(scratch(), SCRATCH_BYTES, true);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }
  co_return;
}

// Serves requests while their bytes are at hand. True when the connection stays open and
// must wait for the client's next request.
awaitable<bool> Connection::run() {
  for (;;) {
    bool keepOpen = false;
    {
      Pooled<Request> req;
      ParseResult result;
      if (!co_await readHead(*req, result)) co_return false;
      if (result.status == ParseStatus::Rejected) {
        // Rejected requests are answered and the connection closed; input may still arrive.
        const Answer answer = rejectionAnswer(result.rejection);
        ResponsePlan plan = planResponse(RequestFacts::ofRejected(*req), answer, Drain::Done);
        if (co_await send(plan, *req)) co_await lingerAndClose();
        co_return false;
      }
      keepOpen = co_await answer(*req);
    }
    if (!keepOpen) {
      if (!input_.empty()) co_await lingerAndClose();
      co_return false;
    }
    if (input_.empty()) co_return true;
  }
}

awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  const bool idle = co_await self->run();
  if (idle) awaitNextRequest(std::move(self));
  co_return;
}

// An idle connection is only this object and a readiness wait: no coroutine, no buffer, no
// request. The next request starts a fresh coroutine.
void Connection::awaitNextRequest(std::shared_ptr<Connection> self) {
  Descriptor& sock = self->sock_;
  sock.async_wait(Descriptor::wait_read, [self = std::move(self)](const asio::error_code& ec) {
    if (ec) return;
    asio::co_spawn(self->sock_.get_executor(), serve(self), asio::detached);
  });
}

}  // namespace

void serveConnection(asio::io_context& ioc, int fd, const sockaddr_storage& peer, Handler handler,
                     ConnectionCount* count) {
  auto conn = std::make_shared<Connection>(ioc, formatPeerAddress(peer), handler, count);
  if (!conn->adopt(fd)) return;
  asio::co_spawn(ioc, Connection::serve(std::move(conn)), asio::detached);
}

}  // namespace quillo::http
