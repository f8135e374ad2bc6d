// The connections: while a client's bytes are at hand, a coroutine reads a head, routes it,
// asks the handler, discards an unread body, carries out the planned answer, and goes round
// again; while it waits for the next request, a connection is only an entry in the epoll set.
#include "http/connection.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "http/core/exchange_plan.h"
#include "http/core/held_bytes.h"
#include "http/core/input_buffer.h"
#include "http/core/peer_address.h"
#include "http/core/rejection.h"
#include "http/core/request_parser.h"
#include "http/core/response.h"
#include "http/core/response_plan.h"
#include "http/core/router.h"
#include "http/core/send_size.h"
#include "http/event_loop.h"
#include "http/held_gate.h"
#include "http/loop_state.h"
#include "http/send_room.h"
#include "http/task.h"
#include "sys/clock.h"
#include "sys/logger.h"
#include "sys/net_interface.h"

namespace quillo::http {
namespace {

sys::FailureReport outOfMemory;
constexpr std::string_view OUT_OF_MEMORY = "http: Out of memory; closed the connection it was for";
constexpr std::string_view CLOSED_SINCE = " connections closed for it since the last line";
constexpr std::size_t COUNT_DIGITS_MAX = 20;

// Tells standard error that a connection ended for want of memory, as far as the report lets it.
// The line is made on the stack: it is lost only if the logger's few bytes cannot be had.
void reportOutOfMemory() noexcept {
  const sys::FailureReport::Verdict verdict =
      outOfMemory.failed({}, sys::FailureReport::Clock::now());
  if (!verdict.report) return;
  char line[OUT_OF_MEMORY.size() + 2 + COUNT_DIGITS_MAX + CLOSED_SINCE.size()];
  char* end = std::copy(OUT_OF_MEMORY.begin(), OUT_OF_MEMORY.end(), line);
  if (verdict.lost > 0) {
    *end++ = ';';
    *end++ = ' ';
    end = std::to_chars(end, end + COUNT_DIGITS_MAX, verdict.lost).ptr;
    end = std::copy(CLOSED_SINCE.begin(), CLOSED_SINCE.end(), end);
  }
  try {
    sys::logLine(std::string_view(line, static_cast<std::size_t>(end - line)));
  } catch (const std::bad_alloc&) {
  }
}

constexpr std::size_t POOL_MAX = 256;
// File bytes one connection may send before the loop's other connections get a turn.
constexpr std::int64_t TURN_BYTES = 256 * 1024;
// The room an answer's text is written into, a part at a time, as the socket takes it.
constexpr std::size_t TEXT_ROOM_BYTES = 4 * 1024;

// What a pooled object holds, roughly: one that grew for a rare huge request or answer is let
// go instead of being kept for the next, and a pool keeps at most POOL_HOLD_BYTES, so that a
// burst of many large requests at once does not leave its memory behind either.
constexpr std::size_t POOL_KEEP_BYTES = 16 * 1024;
constexpr std::size_t POOL_HOLD_BYTES = 256 * 1024;
std::size_t footprint(const std::string& s) {
  return sizeof s + s.capacity();
}
std::size_t footprint(const Request& r) {
  std::size_t bytes = r.method.capacity() + r.rawPath.capacity() + r.path.capacity() +
                      r.rawQuery.capacity() + r.userName.capacity() + r.peerAddress.capacity() +
                      r.headers.capacity() * sizeof(Header) + sizeof r;
  for (const Header& h : r.headers) bytes += h.name.capacity() + h.value.capacity();
  return bytes;
}

// An object of the loop's free lists (loop_state.h) while it is in use. The list's room is made
// before its first object is taken, so that giving one back never allocates.
template <typename T>
class Pooled {
 public:
  Pooled() {
    FreeObjects<T>& pool = freeObjects<T>();
    if (pool.list.capacity() < POOL_MAX) pool.list.reserve(POOL_MAX);
    if (pool.list.empty()) {
      item_ = std::make_unique<T>();
    } else {
      item_ = std::move(pool.list.back().object);
      pool.bytes -= pool.list.back().bytes;
      pool.list.pop_back();
    }
  }
  ~Pooled() {
    FreeObjects<T>& pool = freeObjects<T>();
    const std::size_t bytes = footprint(*item_);
    if (pool.list.size() < POOL_MAX && bytes <= POOL_KEEP_BYTES &&
        pool.bytes + bytes <= POOL_HOLD_BYTES) {
      pool.list.push_back({std::move(item_), bytes});
      pool.bytes += bytes;
    }
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  T& operator*() { return *item_; }
  T* operator->() { return item_.get(); }

 private:
  std::unique_ptr<T> item_;
};

constexpr std::uint32_t READ_EVENTS = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;

// Linked into the thread's list of live connections (loop_state.h) while it lives.
class Connection final : public Watched, public ConnectionLink {
 public:
  Connection(EventLoop& loop, int fd, std::string peer, Handler handler, ConnectionCount* count)
      : loop_(loop), fd_(fd), peer_(std::move(peer)), handler_(handler), count_(count) {
    if (count_) count_->change(1);
    next = liveConnections;
    if (next) next->prev = this;
    liveConnections = this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves what the client has sent, until it is answered or something has to wait.
  void start() {
    const Spawned serving = serve();
    if (!serving.handle) return endForMemory();
    top_ = serving.handle;
    serving.start();
  }

  void ready(std::uint32_t events) override;

  // Ends a connection whose loop is gone, wherever its coroutine waits.
  void drop() {
    if (gate_) gate_->leave(parked_);
    if (top_) top_.destroy();
    close();
    delete this;
  }

 protected:
  ~Connection() override = default;

 private:
  // Gives the descriptor back at once; the object itself goes when the loop frees it.
  void close() {
    ::close(fd_);
    if (prev) prev->next = next;
    if (next) next->prev = prev;
    if (liveConnections == this) liveConnections = next;
    if (count_) count_->change(-1);
  }

  // Ends the connection for memory its coroutine could not have; with no coroutine of its own.
  void endForMemory() {
    reportOutOfMemory();
    close();
    loop_.release(this);
  }

  enum class Waiting : std::uint8_t { Nothing, Read, Write, Room };
  enum class HeadRead : std::uint8_t { Complete, Ended, Idle };

  // Suspends until the socket is ready for `what`; false when the loop cannot watch it.
  auto wait(Waiting what) {
    struct Wait {
      Connection& c;
      Waiting what;
      bool ok = true;
      // Readable already: an event came since the last read that drained the socket. A write
      // waits only right after the call that found no room.
      bool await_ready() const noexcept { return what == Waiting::Read && c.readReady_; }
      bool await_suspend(std::coroutine_handle<> h) {
        if (!c.arm(what)) {
          ok = false;
          return false;
        }
        c.waiting_ = what;
        c.waiter_ = h;
        return true;
      }
      bool await_resume() const noexcept { return ok; }
    };
    return Wait{*this, what};
  }

  // Suspends while the process holds its budget and this connection may not hold `more`; a
  // connection held up so waits in its loop's gate, with no event that resumes it but a release.
  auto roomFor(std::uint64_t more, bool forHead) {
    struct Room {
      Connection& c;
      std::uint64_t more;
      bool forHead;
      bool await_ready() const noexcept {
        return c.gate_ == nullptr || more == 0 || heldBytes().mayHold(more, c.heldHere());
      }
      bool await_suspend(std::coroutine_handle<> h) {
        // Its client's leaving must reach it while it waits, so the socket is in the epoll set
        // by then; one the set refuses ends as a reset one does.
        if (!c.arm(Waiting::Read)) {
          c.reset_ = true;
          return false;
        }
        c.parked_.handle = h;
        c.parked_.more = more;
        c.parked_.mine = c.heldHere();
        c.parked_.forHead = forHead;
        c.parked_.peerEnded = c.peerEnded_;
        if (!c.gate_->park(c.parked_)) return false;
        c.waiting_ = Waiting::Room;
        return true;
      }
      void await_resume() const noexcept { c.waiting_ = Waiting::Nothing; }
    };
    return Room{*this, more, forHead};
  }
  std::uint64_t heldHere() const { return input_.held() + requestHeld_.bytes(); }
  // A head being read counts, beside its input, what its request will hold once it is complete:
  // at most twice the head (the target raw and decoded), so completing it takes nothing the
  // budget did not let in.
  static std::uint64_t copyRoom(std::size_t headBytes) { return countedBytes(2 * headBytes); }
  void countHead(const Request& req) {
    requestHeld_.set(
        std::max<std::uint64_t>(countedBytes(footprint(req)), copyRoom(input_.pending().size())));
  }
  // What reading `more` bytes of a head may add to what it counts.
  std::uint64_t headRoomFor(std::size_t more) const {
    const std::uint64_t copy = copyRoom(input_.pending().size() + more);
    const std::uint64_t counted = requestHeld_.bytes();
    return input_.growthFor(more) + (copy > counted ? copy - counted : 0);
  }

  bool arm(Waiting what);
  ssize_t tryRead(char* dst, std::size_t cap);
  Spawned serve();
  Task<ssize_t> readSome(char* dst, std::size_t cap, bool waitFirst);
  Task<bool> waitForRoom();
  std::int64_t callBytes(std::int64_t left, bool mayWait);
  Task<bool> writeAll(std::string_view data, int flags = 0, bool part = false);
  Task<bool> writeText(std::span<const TextPiece> text);
  Task<std::int64_t> sendFile(int fileFd, std::int64_t size, bool& complete);
  Task<bool> run();
  Task<HeadRead> readHead(Request& req, ParseResult& result);
  enum class Peek : std::uint8_t { Taken, Partial, Nothing, Ended };
  Peek peekHead(Request& req, ParseResult& result);
  Task<Drain> discardBody(const Request& req);
  Task<EndingPlan> answer(Request& req);
  Task<EndingPlan> reject(const Request& req, Rejection rejection);
  Task<bool> send(ResponsePlan& plan, const Request& req);
  Task<> linger(std::size_t bytes);

  EventLoop& loop_;
  const int fd_;
  InputBuffer input_;  // bytes received beyond the current point of reading
  SendBudget budget_;
  std::string peer_;
  Handler handler_;
  ConnectionCount* count_;
  std::coroutine_handle<> top_;     // the serving coroutine while there is one
  std::coroutine_handle<> waiter_;  // the coroutine waiting for the socket
  Waiting waiting_ = Waiting::Nothing;
  HeldGate* gate_ = HeldGate::current();
  HeldGate::Waiter parked_;
  // What the request being read or answered holds, beside the input.
  HeldShare requestHeld_{heldBytes()};
  // The connection was reset or failed while it waited for room to read more of a head.
  bool reset_ = false;
  // Whether the socket may have bytes to read: set by its events, cleared when a read finds it
  // drained. Edge-triggered events come once per change, so one that came while nothing waited
  // for it (a request while an answer waits for room) is kept here. A new connection's request
  // is there already, with deferred accepting.
  bool readReady_ = true;
  // Kept from the events, since no further edge comes for either: the client's end of stream
  // (or a failure), and urgent data, at whose mark a read stops short. While either is set, a
  // short read does not prove the socket drained: only EAGAIN or the end of the stream does.
  bool peerEnded_ = false;
  bool urgent_ = false;
  // A read found the end of the stream or failed: no byte of the client's can come any more.
  bool inputEnded_ = false;
  bool registered_ = false;  // in the loop's epoll set
  bool outWatched_ = false;  // with room to write among its events
};

// Registers the socket once, edge-triggered, when it first has to wait; room to write joins the
// events the first time a write has to wait, and stays.
bool Connection::arm(Waiting what) {
  const bool wantOut = what == Waiting::Write;
  if (!registered_) {
    registered_ = loop_.watch(fd_, READ_EVENTS | (wantOut ? std::uint32_t{EPOLLOUT} : 0u), this);
    outWatched_ = wantOut;
    return registered_;
  }
  if (wantOut && !outWatched_)
    outWatched_ = loop_.rewatch(fd_, READ_EVENTS | std::uint32_t{EPOLLOUT}, this);
  return !wantOut || outWatched_;
}

void Connection::ready(std::uint32_t events) {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerEnded_ = true;
  if (events & EPOLLPRI) urgent_ = true;
  if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
  const bool writable = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
  if (waiting_ == Waiting::Room) {
    // A connection reset goes on at once: a head ends there, and an answer is carried out as
    // for any reset connection, record and all. A client that only ended its stream may still
    // want its answer, and waits on; but no more of its head can come (see HeldGate::mayGo).
    const bool gone = events & (EPOLLHUP | EPOLLERR);
    if (peerEnded_ && !parked_.peerEnded) parked_.peerEnded = true;
    if (gone || gate_->mayGo(parked_)) {
      reset_ = gone;
      gate_->leave(parked_);
      waiting_ = Waiting::Nothing;
      Pump::run(parked_.handle);
    }
    return;
  }
  if (waiter_) {
    if (waiting_ == Waiting::Read ? readReady_ : writable) {
      waiting_ = Waiting::Nothing;
      Pump::run(std::exchange(waiter_, nullptr));
    }
    return;
  }
  // Idle, and the client's next request is coming.
  if (!top_ && readReady_) start();
}

// One read; -1 with errno on failure. A read that leaves room in `dst` took all there was,
// unless the client's end of stream or an urgent mark may have stopped it.
ssize_t Connection::tryRead(char* dst, std::size_t cap) {
  for (;;) {
    const ssize_t n = ::read(fd_, dst, cap);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < cap && !peerEnded_ && !urgent_) readReady_ = false;
      return n;
    }
    if (n == 0) {
      inputEnded_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      readReady_ = false;
      urgent_ = false;  // a read past the urgent byte ends its stop
    } else {
      inputEnded_ = true;
    }
    return -1;
  }
}

// Bytes read, 0 at the end of the stream, -1 on failure.
Task<ssize_t> Connection::readSome(char* dst, std::size_t cap, bool waitFirst) {
  if (waitFirst && !co_await wait(Waiting::Read)) co_return -1;
  for (;;) {
    const ssize_t n = tryRead(dst, cap);
    if (n >= 0) co_return n;
    if (errno != EAGAIN || !co_await wait(Waiting::Read)) co_return -1;
  }
}

// Waits until the kernel has sent what is queued. No call found the socket full, so the socket
// is polled afresh: a change of its room comes as an event only after a look that found none.
Task<bool> Connection::waitForRoom() {
  if (outWatched_ && !loop_.rewatch(fd_, READ_EVENTS | std::uint32_t{EPOLLOUT}, this)) {
    co_return false;
  }
  co_return co_await wait(Waiting::Write);
}

// Bytes the next call offers of `left`, 0 when it must wait for room first. Sizing each call
// from the windows keeps what a client that does not read leaves queued to about QUEUE_BYTES;
// the kernel's own check (TCP_NOTSENT_LOWAT) comes only when it needs a new buffer, so a call
// could otherwise fill a whole one beyond it.
std::int64_t Connection::callBytes(std::int64_t left, bool mayWait) {
  return budget_.next(left, mayWait, [this] { return sendRoom(fd_); });
}

// A short write is sent whole unless it is `part` of a longer text: asking the kernel first
// would cost a call for every head.
Task<bool> Connection::writeAll(std::string_view data, int flags, bool part) {
  const bool sized = part || data.size() > static_cast<std::size_t>(QUEUE_BYTES);
  bool mayWait = false;
  while (!data.empty()) {
    std::size_t offer = data.size();
    if (sized) {
      const std::int64_t bytes = callBytes(static_cast<std::int64_t>(data.size()), mayWait);
      if (bytes == 0) {
        if (!co_await waitForRoom()) co_return false;
        mayWait = false;
        continue;
      }
      offer = static_cast<std::size_t>(bytes);
    }
    // Only the last piece may be held back for what follows: a call waits for the queue to
    // drain, and a segment held back would not drain.
    const int pieceFlags = offer == data.size() ? flags : 0;
    const ssize_t n = ::send(fd_, data.data(), offer, MSG_NOSIGNAL | pieceFlags);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      budget_.took(n);
      mayWait = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && co_await wait(Waiting::Write)) {
      mayWait = false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

// A room of its own, as long as the text when that is shorter, and given back once it is sent.
Task<bool> Connection::writeText(std::span<const TextPiece> text) {
  std::string room(static_cast<std::size_t>(std::min<std::int64_t>(
                       writtenLength(text), static_cast<std::int64_t>(TEXT_ROOM_BYTES))),
                   '\0');
  TextCursor cursor;
  for (;;) {
    const std::size_t n = writePieces(text, cursor, room.data(), room.size());
    if (n == 0) co_return true;
    if (!co_await writeAll(std::string_view(room.data(), n), 0, true)) co_return false;
  }
}

// Streams `size` bytes of the file; returns how many the socket took. `complete` is false
// when the client went away or the file came up short.
Task<std::int64_t> Connection::sendFile(int fileFd, std::int64_t size, bool& complete) {
  off_t offset = 0;
  complete = true;
  std::int64_t sinceTurn = 0;
  bool mayWait = false;
  while (offset < size) {
    const std::int64_t chunk = callBytes(size - offset, mayWait);
    if (chunk == 0) {
      if (!co_await waitForRoom()) {
        complete = false;
        break;
      }
      mayWait = false;
      continue;
    }
    const ssize_t n = ::sendfile(fd_, fileFd, &offset, static_cast<std::size_t>(chunk));
    if (n > 0) {
      budget_.took(n);
      mayWait = true;
      // A client that reads as fast as the file is sent never makes the socket wait: give the
      // loop's other connections their turn now and then.
      sinceTurn += n;
      if (sinceTurn >= TURN_BYTES) {
        sinceTurn = 0;
        co_await loop_.turn();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && co_await wait(Waiting::Write)) {
      mayWait = false;
      continue;
    }
    complete = false;
    break;
  }
  co_return static_cast<std::int64_t>(offset);
}

// Reads until a head is complete or rejected, and takes a complete head out of the input.
// Each read's new lines are parsed as they come, so a head is answered as soon as a line
// decides it. Ended when the connection ended first; Idle when no byte of a next request has
// come, so the connection can wait with no coroutine at all.
Task<Connection::HeadRead> Connection::readHead(Request& req, ParseResult& result) {
  HeadProgress progress;
  bool fresh = input_.empty();
  for (;;) {
    const std::string_view have = input_.pending();
    if (!have.empty()) {
      result = parseRequestHead(have, req, progress);
      countHead(req);
      if (result.status == ParseStatus::Complete) input_.consume(result.bytesUsed);
      if (result.status != ParseStatus::Incomplete) co_return HeadRead::Complete;
    }
    // The last read took all there was and no event said more came: no call to find nothing.
    if (fresh && !readReady_) co_return HeadRead::Idle;
    const std::uint64_t growth = headRoomFor(READ_SPACE_BYTES);
    if (have.empty() && gate_ != nullptr && !heldBytes().mayHold(growth, heldHere())) {
      // Over the budget a head is taken only when it has come whole, so that none of it is
      // held; else its bytes stay in the kernel until the count falls.
      const Peek peek = peekHead(req, result);
      if (peek == Peek::Taken) co_return HeadRead::Complete;
      if (peek == Peek::Ended) co_return HeadRead::Ended;
      if (peek == Peek::Nothing) {
        if (fresh) co_return HeadRead::Idle;
        if (!co_await wait(Waiting::Read)) co_return HeadRead::Ended;
        continue;
      }
    }
    // The head's next bytes stay in the kernel while they would take the count over the budget.
    co_await roomFor(growth, true);
    if (reset_) co_return HeadRead::Ended;
    char* buf = readSpace();
    const ssize_t n = tryRead(buf, READ_SPACE_BYTES);
    if (n < 0) {
      if (errno != EAGAIN) co_return HeadRead::Ended;
      if (fresh) co_return HeadRead::Idle;
      if (!co_await wait(Waiting::Read)) co_return HeadRead::Ended;
      continue;
    }
    if (n == 0) co_return HeadRead::Ended;
    fresh = false;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    // The common case: a whole head in one read, parsed where it landed. A part of one is
    // kept, and parsing resumes there, since the input then starts where `got` does.
    if (have.empty()) {
      result = parseRequestHead(got, req, progress);
      requestHeld_.set(countedBytes(footprint(req)));
      if (result.status == ParseStatus::Complete) input_.append(got.substr(result.bytesUsed));
      if (result.status != ParseStatus::Incomplete) co_return HeadRead::Complete;
    }
    input_.append(got);
    countHead(req);
  }
}

// Parses what the socket holds without taking it; a head complete or rejected there is taken,
// as far as the parser looked, and the rest stays in the kernel: Taken. Partial when the head
// is not all there, Nothing when no byte is, Ended at the end of the stream or a failure.
Connection::Peek Connection::peekHead(Request& req, ParseResult& result) {
  char* buf = readSpace();
  ssize_t n;
  do {
    n = ::recv(fd_, buf, READ_SPACE_BYTES, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0 && errno == EAGAIN) {
      readReady_ = false;
      return Peek::Nothing;
    }
    inputEnded_ = true;
    return Peek::Ended;
  }
  HeadProgress fromStart;
  result = parseRequestHead(std::string_view(buf, static_cast<std::size_t>(n)), req, fromStart);
  std::uint64_t copied = countedBytes(footprint(req));
  if (copied > 0 && !heldBytes().mayHold(copied, heldHere())) {
    // Whole, but what it copies out of the head does not fit either: it waits as a partial one,
    // holding nothing of it.
    req = Request();
    result = ParseResult();
    copied = 0;
  }
  requestHeld_.set(copied);
  if (result.status == ParseStatus::Incomplete) return Peek::Partial;
  // What a read of the head alone would have taken: a rejected one's bytes go with it.
  std::size_t left =
      result.status == ParseStatus::Complete ? result.bytesUsed : static_cast<std::size_t>(n);
  while (left > 0) {
    const ssize_t got = tryRead(buf, left);
    if (got <= 0) return Peek::Ended;
    left -= static_cast<std::size_t>(got);
  }
  return Peek::Taken;
}

// Reads the body as the core's discard plan asks, keeping only the bytes beyond it.
Task<Drain> Connection::discardBody(const Request& req) {
  BodyDiscard discard(req);
  BodyDiscard::Step step = discard.feed(input_.pending());
  input_.consume(step.used);
  while (step.more) {
    char* buf = readSpace();
    const ssize_t n = co_await readSome(buf, READ_SPACE_BYTES, false);
    if (n <= 0) co_return Drain::Failed;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (input_.empty()) {
      // Fed where it landed, so a long body is never copied; only what the plan leaves of it
      // (the next request, or part of a chunk's line) is kept.
      step = discard.feed(got);
      got.remove_prefix(step.used);
      input_.append(got);
    } else {
      input_.append(got);
      step = discard.feed(input_.pending());
      input_.consume(step.used);
    }
  }
  co_return step.drain;
}

// Answers one parsed request: route, handler, drain, plan, send.
Task<EndingPlan> Connection::answer(Request& req) {
  req.peerAddress = peer_;
  const RequestFacts facts = RequestFacts::of(req);
  Answer answer = answerRequest(req, handler_);
  // The HTTP layer's own answers keep what they need of the target themselves.
  if (!answer.recorded) {
    req.releaseTarget();
    // Letting go only lowers the count: nothing to do where nothing was counted.
    if (requestHeld_.bytes() != 0) requestHeld_.set(countedBytes(footprint(req)));
  }
  HeldShare answerHeld(heldBytes());
  answerHeld.set(countedBytes(answer.location.capacity()) +
                 countedBytes(answer.locationQuery.capacity()) +
                 countedBytes(answer.bytes.capacity()));
  const Drain drain = co_await discardBody(req);
  ResponsePlan plan = planResponse(facts, answer, drain);
  const bool sent = co_await send(plan, req);
  co_return planEnding(EndingFacts{
      .keepOpen = plan.keepOpen,
      .sent = sent,
      .inputEnded = inputEnded_,
      .clientClosed = drain == Drain::Done && clientAsksToClose(facts),
      .lengthGiven = plan.head.contentLength >= 0,
      .nothingUnread = input_.empty() && !readReady_,
  });
}

// Answers a request the parser rejected.
Task<EndingPlan> Connection::reject(const Request& req, Rejection rejection) {
  const Answer answer = rejectionAnswer(rejection);
  ResponsePlan plan = planResponse(RequestFacts::ofRejected(req), answer, Drain::Done);
  const bool sent = co_await send(plan, req);
  co_return planEnding(
      EndingFacts{.keepOpen = plan.keepOpen, .sent = sent, .inputEnded = inputEnded_});
}

// Carries a plan out: its steps in order, the access record where the plan puts it.
Task<bool> Connection::send(ResponsePlan& plan, const Request& req) {
  Pooled<std::string> buffer;
  std::string& out = *buffer;
  out.clear();
  plan.head.date = sys::httpDateNow();
  writeHead(plan, out);
  HeldShare outHeld(heldBytes());
  outHeld.set(countedBytes(out.capacity()));
  std::int64_t reported = plan.reportedBytes;
  bool ok = true;
  std::size_t next = 0;
  for (; ok && next < plan.stepCount; ++next) {
    if (plan.record && next == plan.recordBefore) handler_.record(req, plan.head.status, reported);
    const WriteStep& step = plan.steps[next];
    if (step.kind == WriteStep::Kind::File) {
      reported = co_await sendFile(step.fd, step.length, ok);
    } else if (step.kind == WriteStep::Kind::Text) {
      ok = co_await writeText(std::span(plan.text.data(), plan.textCount));
    } else {
      // A head before a file waits to fill the file's first segment.
      const bool fileNext =
          next + 1 < plan.stepCount && plan.steps[next + 1].kind == WriteStep::Kind::File;
      const int flags = fileNext ? MSG_MORE : 0;
      // Most answers are short and go whole in one call, made here without a task of its own;
      // what is left of one, or a long one, goes through writeAll.
      std::string_view rest = step.bytes;
      if (rest.size() <= static_cast<std::size_t>(QUEUE_BYTES)) {
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | flags);
        if (n > 0) {
          rest.remove_prefix(static_cast<std::size_t>(n));
          budget_.took(n);
        }
      }
      if (!rest.empty()) ok = co_await writeAll(rest, flags);
    }
  }
  // Due after the last step, or not reached because a step failed.
  if (plan.record && plan.recordBefore >= next) handler_.record(req, plan.head.status, reported);
  co_return ok;
}

// Marks the answer's end with a shutdown of the sending side, then reads and drops what the
// client still sends, up to `bytes`, until its end of stream.
Task<> Connection::linger(std::size_t bytes) {
  if (::shutdown(fd_, SHUT_WR) != 0) co_return;
  std::size_t dropped = 0;
  while (dropped < bytes) {
    const ssize_t n = co_await readSome(readSpace(), READ_SPACE_BYTES, true);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

// Serves requests while their bytes are at hand. True when the connection stays open and
// waits for the client's next request.
Task<bool> Connection::run() {
  for (;;) {
    EndingPlan ending;
    {
      Pooled<Request> req;
      ParseResult result;
      const HeadRead got = co_await readHead(*req, result);
      if (got != HeadRead::Complete) co_return got == HeadRead::Idle;
      // A head that was counted as it came counted room for what its request would copy out;
      // now the request holds what it holds. One that was not counted holds too little to be.
      if (requestHeld_.bytes() != 0) requestHeld_.set(countedBytes(footprint(*req)));
      // Over the budget no answer is built: the head waits, parsed, until the count falls.
      co_await roomFor(1, false);
      // Not a conditional expression: g++ 12 evaluates both of its co_await operands.
      if (result.status == ParseStatus::Rejected) {
        ending = co_await reject(*req, result.rejection);
      } else {
        ending = co_await answer(*req);
      }
      requestHeld_.set(0);
    }
    if (ending.kind == EndingPlan::Kind::KeepOpen) continue;
    if (ending.kind == EndingPlan::Kind::Linger) co_await linger(ending.lingerBytes);
    co_return false;
  }
}

// The sole owner of the connection's coroutines. An idle connection is only this object and
// its place in the epoll set: no coroutine, no buffer, no request; its next request starts a
// fresh one.
Spawned Connection::serve() {
  bool idle = false;
  try {
    idle = co_await run();
  } catch (const std::bad_alloc&) {
    // The tasks below have unwound by now, and what the connection's work held is freed.
    reportOutOfMemory();
  }
  top_ = nullptr;
  if (!idle || !arm(Waiting::Read)) {
    close();
    // An event for this connection may still be among those the loop has at hand.
    loop_.release(this);
  }
}

}  // namespace

void serveConnection(EventLoop& loop, int fd, const sockaddr_storage& peer, Handler handler,
                     ConnectionCount* count) {
  Connection* connection = nullptr;
  try {
    connection =
        new Connection(loop, fd, formatPeerAddress(peer, sys::zoneName(peer)), handler, count);
  } catch (const std::bad_alloc&) {
    reportOutOfMemory();
    ::close(fd);
    return;
  }
  connection->start();
}

sys::FailureReport& outOfMemoryReport() {
  return outOfMemory;
}

void dropConnections() {
  // Every link in the list is a connection's.
  while (liveConnections) static_cast<Connection*>(liveConnections)->drop();
}

}  // namespace quillo::http
