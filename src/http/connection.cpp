// The connections: while a client's bytes are at hand, a coroutine reads a head, routes it,
// runs the handler, discards an unread body, frames and sends the answer, and goes round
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
#include <charconv>
#include <thread>
#include <vector>

#include "http/limits.h"
#include "http/peer_address.h"
#include "http/rejection.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"
#include "http/sniff.h"

namespace quillo::http {
namespace {

using Descriptor = asio::posix::stream_descriptor;
using asio::awaitable;

constexpr std::size_t SCRATCH_BYTES = 64 * 1024;
// After a rejection, bytes still read and dropped so the answer is not lost to a reset.
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr std::size_t POOL_MAX = 256;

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
  std::size_t bytes = r.target.capacity() + r.rawPath.capacity() + r.path.capacity() +
                      r.rawQuery.capacity() + r.headers.capacity() * sizeof(Header);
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

// Whether the bytes can hold the end of a head: an empty line after a line feed.
bool mayHoldHeadEnd(std::string_view bytes, std::size_t from) {
  from = from > 2 ? from - 2 : 0;
  for (std::size_t i = bytes.find('\n', from); i != std::string_view::npos;
       i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return true;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return true;
  }
  return false;
}

class ConnectionWriter final : public ResponseWriter {
 public:
  void setStatus(int code) override { status = code; }
  void writeFile(FileBody body, Done d) override {
    file = std::move(body);
    hasFile = true;
    done = std::move(d);
  }

  int status = 200;
  bool hasFile = false;
  FileBody file;
  Done done;
};

enum class Drain { Done, TooBig, Failed };

class Connection {
 public:
  Connection(asio::io_context& ioc, std::string peer, Handler handler)
      : sock_(ioc), peer_(std::move(peer)), handler_(handler) {}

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
  std::string_view pending() const { return std::string_view(pending_).substr(pendingStart_); }
  void consume(std::size_t n) {
    pendingStart_ += n;
    if (pendingStart_ >= pending_.size()) {
      // Nothing left: give the memory back so an idle connection holds no buffer.
      std::string().swap(pending_);
      pendingStart_ = 0;
    }
  }
  int fd() { return sock_.native_handle(); }

  awaitable<bool> waitFor(Descriptor::wait_type what);
  awaitable<ssize_t> readSome(char* dst, std::size_t cap, bool waitFirst);
  awaitable<bool> writeAll(std::string_view data, int flags = 0);
  awaitable<std::int64_t> sendFile(int fileFd, std::int64_t size, bool& complete);
  awaitable<bool> run();
  static void awaitNextRequest(std::shared_ptr<Connection> self);
  awaitable<bool> readHead(Request& req, ParseResult& result);
  awaitable<void> reject(const Request& req, Rejection rejection);
  awaitable<Drain> discardBody(const Request& req);
  awaitable<bool> answer(Request& req);
  awaitable<void> lingerAndClose();

  Descriptor sock_;
  std::string pending_;  // bytes received beyond the current point of reading
  std::size_t pendingStart_ = 0;
  std::string peer_;
  Handler handler_;
  bool noDelay_ = false;  // TCP_NODELAY set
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
  while (offset < size) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::int64_t>(size - offset, 1 << 30));
    const ssize_t n = ::sendfile(fd(), fileFd, &offset, chunk);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && co_await waitFor(Descriptor::wait_write)) continue;
    complete = false;
    break;
  }
  co_return static_cast<std::int64_t>(offset);
}

// Reads until a head is complete or rejected. False when the connection ended first.
awaitable<bool> Connection::readHead(Request& req, ParseResult& result) {
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view have = pending();
    if (!have.empty() && (mayHoldHeadEnd(have, scanned) || have.size() >= MAX_HEAD_BYTES)) {
      result = parseRequestHead(have, req);
      if (result.status != ParseStatus::Incomplete) co_return true;
    }
    scanned = have.size();
    char* buf = scratch();
    const ssize_t n = co_await readSome(buf, SCRATCH_BYTES, false);
    if (n <= 0) co_return false;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (have.empty()) {
      // The common case: a whole head in one read, parsed where it landed.
      if (mayHoldHeadEnd(got, 0)) {
        result = parseRequestHead(got, req);
        if (result.status != ParseStatus::Incomplete) {
          if (result.status == ParseStatus::Complete) pending_.assign(got.substr(result.bytesUsed));
          pendingStart_ = 0;
          result.bytesUsed = 0;  // already taken out of the buffer
          co_return true;
        }
      }
      pending_.assign(got);
      pendingStart_ = 0;
    } else {
      if (pendingStart_ > 0) {
        pending_.erase(0, pendingStart_);
        pendingStart_ = 0;
      }
      pending_.append(got);
    }
  }
}

awaitable<Drain> Connection::discardBody(const Request& req) {
  if (!req.chunked && req.contentLength == 0) co_return Drain::Done;
  if (!req.chunked) {
    std::int64_t remaining = req.contentLength;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(pending().size())));
    consume(take);
    remaining -= static_cast<std::int64_t>(take);
    if (req.contentLength > MAX_DRAIN_BYTES) co_return Drain::TooBig;
    if (remaining == 0) co_return Drain::Done;
    // Nobody asked for the body with 100 Continue, so it cannot be waited for.
    if (req.expectContinue) co_return Drain::Failed;
    while (remaining > 0) {
      char* buf = scratch();
      const ssize_t n = co_await readSome(buf, SCRATCH_BYTES, false);
      if (n <= 0) co_return Drain::Failed;
      const std::int64_t got = std::min<std::int64_t>(n, remaining);
      remaining -= got;
      if (got < n) {
        pending_.assign(buf + got, static_cast<std::size_t>(n - got));
        pendingStart_ = 0;
      }
    }
    co_return Drain::Done;
  }
  ChunkedBodyDecoder decoder;
  std::int64_t bodyBytes = 0;
  for (;;) {
    std::size_t used = 0;
    const auto status = decoder.feed(pending(), used, bodyBytes);
    consume(used);
    if (status == ChunkedBodyDecoder::Status::Error) co_return Drain::Failed;
    // More than may be discarded, however fast it arrived.
    if (bodyBytes > MAX_DRAIN_BYTES) co_return Drain::TooBig;
    if (status == ChunkedBodyDecoder::Status::Done) co_return Drain::Done;
    if (req.expectContinue) co_return Drain::Failed;
    char* buf = scratch();
    const ssize_t n = co_await readSome(buf, SCRATCH_BYTES, false);
    if (n <= 0) co_return Drain::Failed;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void appendChunkSize(std::string& out, std::int64_t size) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, size, 16);
  out.append(buf, r.ptr);
  out += "\r\n";
}

// Answers one parsed request. False when the connection must close afterwards.
awaitable<bool> Connection::answer(Request& req) {
  req.peerAddress = peer_;
  const bool http11 = req.atLeast11();
  const bool isHead = req.method == "HEAD";

  const RouteDecision decision = route(req);
  ConnectionWriter w;
  if (decision.toHandler) handler_(w, req);

  const Drain drain = co_await discardBody(req);

  ResponseHead head;
  head.http11 = http11;
  head.date = currentHttpDate();
  std::string_view smallBody;  // sent after the head in the same write
  std::string heldBody;        // a short file read whole
  bool streamFile = false;     // a long file, sent with sendfile
  bool longBody = false;       // a long text, sent as one chunk or close-delimited
  bool hasLength = true;

  if (!decision.toHandler) {
    const RouteAnswer& a = decision.answer;
    head.status = a.status;
    head.location = a.location;
    head.contentType = a.contentType;
    smallBody = a.body;
    if (a.body.empty()) {
      head.contentLength = isHead ? -1 : 0;
    } else if (a.body.size() <= static_cast<std::size_t>(MAX_HELD_BODY)) {
      head.contentLength = static_cast<std::int64_t>(a.body.size());
    } else {
      longBody = true;
      head.chunked = http11;
      hasLength = http11;
    }
  } else if (!w.hasFile) {
    head.status = w.status;
    head.contentLength = isHead ? -1 : 0;
  } else {
    head.status = w.status;
    const std::int64_t size = w.file.size;
    if (size > 0) head.contentType = refineContentType(sniffContentType(w.file.head), w.file.name);
    if (isHead) {
      head.contentLength = (size > 0 && size <= MAX_HELD_BODY) ? size : -1;
      w.done(size);
    } else if (size <= MAX_HELD_BODY) {
      heldBody = std::move(w.file.head);
      while (static_cast<std::int64_t>(heldBody.size()) < size) {
        const std::size_t have = heldBody.size();
        heldBody.resize(static_cast<std::size_t>(size));
        const ssize_t n = ::pread(w.file.fd.get(), heldBody.data() + have, heldBody.size() - have,
                                  static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) {
          heldBody.resize(have);
          continue;
        }
        heldBody.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0) break;  // the file shrank: send what there is
      }
      head.contentLength = static_cast<std::int64_t>(heldBody.size());
      smallBody = heldBody;
      w.done(head.contentLength);
    } else {
      streamFile = true;
      head.chunked = http11;
      hasLength = http11;
    }
  }

  // Persistence.
  bool keepOpen = true;
  if (drain == Drain::TooBig) {
    keepOpen = false;
    head.connection = ConnectionHeader::Close;
  } else if (drain == Drain::Failed) {
    keepOpen = false;
  }
  if (!decision.toHandler && decision.answer.connectionClose) keepOpen = false;
  if (http11) {
    if (req.connectionClose) keepOpen = false;
    if (!keepOpen) head.connection = ConnectionHeader::Close;
  } else if (keepOpen && req.connectionKeepAlive && (isHead || hasLength)) {
    if (head.connection == ConnectionHeader::None) head.connection = ConnectionHeader::KeepAlive;
  } else {
    keepOpen = false;
  }

  Pooled<std::string> outBuffer;
  std::string& out_ = *outBuffer;
  out_.clear();
  appendResponseHead(out_, head);
  if (longBody) {
    if (http11) appendChunkSize(out_, static_cast<std::int64_t>(smallBody.size()));
    out_.append(smallBody);
    if (!http11) {
      co_await writeAll(out_);
      co_return false;
    }
    out_.append("\r\n0\r\n\r\n");
    const bool ok = co_await writeAll(out_);
    co_return (ok && keepOpen);
  }
  if (!streamFile) {
    if (!isHead) out_.append(smallBody);
    const bool ok = co_await writeAll(out_);
    co_return (ok && keepOpen);
  }

  // A long body: one chunk of the file's size, then the last chunk, or close-delimited.
  const std::int64_t size = w.file.size;
  if (http11) appendChunkSize(out_, size);
  // Head, file and last chunk leave as full segments: corked while they are written, then
  // pushed at once when uncorked (no delay, so nothing waits for the client's delayed ACK).
  const int on = 1, off = 0;
  if (!noDelay_) {
    noDelay_ = ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }
  ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  bool complete = false;
  std::int64_t sent = 0;
  if (co_await writeAll(out_)) sent = co_await sendFile(w.file.fd.get(), size, complete);
  w.done(sent);
  bool ok = complete && http11;
  if (ok) ok = co_await writeAll("\r\n0\r\n\r\n");
  ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  co_return (ok && keepOpen);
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

awaitable<void> Connection::reject(const Request& req, Rejection rejection) {
  std::string framed;
  std::string_view bytes = rejectionResponse(rejection);
  if (rejection == Rejection::ExpectationFailed) {
    ResponseHead head;
    head.status = 417;
    head.http11 = req.atLeast11();
    head.date = currentHttpDate();
    head.contentLength = 0;
    head.connection = ConnectionHeader::Close;
    appendResponseHead(framed, head);
    bytes = framed;
  }
  const bool sent = co_await writeAll(bytes);
  if (sent) co_await lingerAndClose();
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
        co_await reject(*req, result.rejection);
        co_return false;
      }
      consume(result.bytesUsed);
      keepOpen = co_await answer(*req);
    }
    if (!keepOpen) {
      if (!pending().empty()) co_await lingerAndClose();
      co_return false;
    }
    if (pending().empty()) co_return true;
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

void serveConnection(asio::io_context& ioc, int fd, const sockaddr_storage& peer, Handler handler) {
  auto conn = std::make_shared<Connection>(ioc, formatPeerAddress(peer), handler);
  if (!conn->adopt(fd)) return;
  asio::co_spawn(ioc, Connection::serve(std::move(conn)), asio::detached);
}

}  // namespace quillo::http
