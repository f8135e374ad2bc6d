// Request-head parsing in one pass over the bytes received so far, resumable where a head
// arrives in pieces.
//
// Order of checks, which fixes the answer when a head has several faults:
//  1. Each line as soon as its line feed has arrived: a carriage return anywhere but right
//     before the line feed is a 400 in the request line or in a line of nothing but carriage
//     returns; in a header line it is a control byte, judged by step 3.
//  2. The request line, whole: method, then version (a major version other than 1 is a 505),
//     then target and its escapes.
//  3. Header lines in the order sent: folded line, missing colon, name, value.
//  4. With the head complete, its meaning: Host (repeated, malformed, missing), Content-Length,
//     Transfer-Encoding (unsupported, then together with Content-Length), Expect. What each
//     header line says is folded in as the line is judged, so only the values kept are copied.
// A syntax fault in a complete line is reported at once, before the rest of the head arrives;
// the size limit is reported only when every complete line inside it was well formed.
#include "http/core/request_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "http/core/limits.h"
#include "text/ascii.h"
#include "text/word_bytes.h"

namespace quillo::http {

using namespace text;  // the byte classes
namespace {

using Fault = std::optional<Rejection>;

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(c); });
}

// The bytes a host name (reg-name, IP literal, port) may hold.
constexpr ByteClass HOST_BYTES = alnumAnd("!$%&'()*+,-.:;=[]_~");
bool isHostByte(unsigned char c) {
  return HOST_BYTES.member[c];
}

bool isHost(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isHostByte(c); });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` with each comma-separated element of `list`, trimmed; stops when `f` says false.
template <typename F>
bool forEachElement(std::string_view list, F f) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (!f(trimSpace(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

void splitPathQuery(std::string_view s, Request& out) {
  const std::size_t q = s.find('?');
  out.rawPath.assign(s.substr(0, q));
  if (q != std::string_view::npos) out.rawQuery.assign(s.substr(q + 1));
}

// Every "%" of `s` begins an escape of two hex digits.
bool escapesAreWhole(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || hexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
        hexValue(static_cast<unsigned char>(s[i + 2])) < 0) {
      return false;
    }
  }
  return true;
}

// The host and port of an absolute target, checked as the rest of a target is: bytes a host
// may hold, every escape whole, and brackets only around an IP literal at its start, closed,
// followed by nothing or the port.
bool isTargetHost(std::string_view host) {
  if (!isHost(host) || !escapesAreWhole(host)) return false;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host.remove_prefix(close + 1);
    if (!host.empty() && host.front() != ':') return false;
  }
  return host.find_first_of("[]") == std::string_view::npos;
}

// "host:port" of a CONNECT request; the host may be an IP literal in brackets.
bool isAuthority(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  const std::string_view host = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  return isHost(host) && std::all_of(port.begin(), port.end(), [](char c) { return isDigit(c); });
}

// "scheme://[userinfo@]host[:port][/path][?query]"
Fault parseAbsoluteTarget(std::string_view target, Request& out) {
  if (!isAlpha(target[0])) return Rejection::BadRequest;
  std::size_t i = 1;
  while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return Rejection::BadRequest;
  const std::string_view afterScheme = target.substr(i + 3);
  const std::size_t authorityEnd = afterScheme.find_first_of("/?");
  std::string_view host = afterScheme.substr(0, authorityEnd);
  const std::size_t at = host.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = host.substr(0, at);
    if (!percentDecode(userInfo.substr(0, userInfo.find(':')), out.userName)) {
      return Rejection::BadRequest;
    }
    host.remove_prefix(at + 1);
  }
  if (!isTargetHost(host)) return Rejection::BadRequest;
  out.form = TargetForm::Absolute;
  if (authorityEnd != std::string_view::npos) {
    const std::string_view rest = afterScheme.substr(authorityEnd);
    if (rest.front() == '?') {
      out.rawQuery.assign(rest.substr(1));
    } else {
      splitPathQuery(rest, out);
    }
  }
  return std::nullopt;
}

Fault parseTarget(std::string_view target, Request& out) {
  if (target.empty()) return Rejection::BadRequest;
  // A control byte, or a fragment, which is never sent in a request target; eight bytes a test.
  if (anyWordOf(target, [](std::uint64_t word) {
        return anyByteBelow(word, 0x20) || anyByteEquals(word, 0x7F) || anyByteEquals(word, '#');
      })) {
    return Rejection::BadRequest;
  }
  if (target == "*") {
    out.form = TargetForm::Asterisk;
  } else if (target.front() == '/') {
    out.form = TargetForm::Origin;
    splitPathQuery(target, out);
  } else if (out.method == "CONNECT") {
    if (!isAuthority(target)) return Rejection::BadRequest;
    out.form = TargetForm::Authority;
  } else if (Fault f = parseAbsoluteTarget(target, out)) {
    return f;
  }
  if (!percentDecode(out.rawPath, out.path)) return Rejection::BadRequest;
  return std::nullopt;
}

// method SP target SP "HTTP/" DIGIT "." DIGIT
Fault parseRequestLine(std::string_view line, Request& out) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Rejection::BadRequest;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Rejection::BadRequest;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);

  if (!isToken(method)) return Rejection::BadRequest;
  out.method.assign(method);

  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return Rejection::BadRequest;
  }
  out.versionMajor = version[5] - '0';
  out.versionMinor = version[7] - '0';
  if (out.versionMajor != 1) return Rejection::UnsupportedVersion;

  return parseTarget(target, out);
}

enum class Named : std::uint8_t {
  Other,
  Host,
  ContentLength,
  TransferEncoding,
  Expect,
  Connection,
  Referer,
  UserAgent,
};

// The names of the headers kept, which fix the length of what they stand for in the head.
constexpr std::string_view HOST = "host";
constexpr std::string_view REFERER = "referer";
constexpr std::string_view USER_AGENT = "user-agent";

// The headers whose meaning the server reads; a length test first, so most names are passed
// over at once.
Named nameOf(std::string_view name) {
  switch (name.size()) {
    case HOST.size():
      return equalsNoCase(name, HOST) ? Named::Host : Named::Other;
    case 6:
      return equalsNoCase(name, "expect") ? Named::Expect : Named::Other;
    case REFERER.size():
      return equalsNoCase(name, REFERER) ? Named::Referer : Named::Other;
    case 10:
      if (equalsNoCase(name, "connection")) return Named::Connection;
      return equalsNoCase(name, USER_AGENT) ? Named::UserAgent : Named::Other;
    case 14:
      return equalsNoCase(name, "content-length") ? Named::ContentLength : Named::Other;
    case 17:
      return equalsNoCase(name, "transfer-encoding") ? Named::TransferEncoding : Named::Other;
    default:
      return Named::Other;
  }
}

static_assert(MAX_HEAD_BYTES <= std::numeric_limits<std::uint32_t>::max());
std::uint32_t offsetIn(std::string_view head, std::string_view part) {
  return static_cast<std::uint32_t>(part.data() - head.data());
}

// Keeps where the first header of a name lies; true when it is the first.
bool keepFirst(HeaderSpan& span, std::string_view head, std::string_view name,
               std::string_view value) {
  if (span.nameStart != 0) return false;
  span = HeaderSpan{offsetIn(head, name), offsetIn(head, value),
                    static_cast<std::uint32_t>(value.size())};
  return true;
}

// What a header says, folded into the progress. Every Content-Length element, over all
// headers and comma lists, must be the same digits; Transfer-Encoding elements are counted.
void fold(Named named, std::string_view head, std::string_view name, std::string_view value,
          HeadProgress& p) {
  switch (named) {
    case Named::Other:
      return;
    case Named::Host:
      if (!keepFirst(p.host, head, name, value)) p.repeatedHost = true;
      return;
    case Named::Referer:
      keepFirst(p.referer, head, name, value);
      return;
    case Named::UserAgent:
      keepFirst(p.userAgent, head, name, value);
      return;
    case Named::ContentLength:
      if (p.lengthFaulty) return;
      p.lengthFaulty = !forEachElement(value, [&](std::string_view e) {
        if (e.empty() || !std::all_of(e.begin(), e.end(), [](char c) { return isDigit(c); })) {
          return false;
        }
        if (p.lengthSize != 0) return e == head.substr(p.lengthStart, p.lengthSize);
        p.lengthStart = offsetIn(head, e);
        p.lengthSize = static_cast<std::uint32_t>(e.size());
        return true;
      });
      return;
    case Named::TransferEncoding:
      forEachElement(value, [&](std::string_view e) {
        ++p.codings;
        p.otherCoding = p.otherCoding || !equalsNoCase(e, "chunked");
        return true;
      });
      return;
    case Named::Expect:
      if (value.empty()) return;
      if (equalsNoCase(value, "100-continue")) {
        p.expectContinue = true;
      } else {
        p.expectFaulty = true;
      }
      return;
    case Named::Connection:
      forEachElement(value, [&](std::string_view e) {
        if (equalsNoCase(e, "close")) p.connectionClose = true;
        if (equalsNoCase(e, "keep-alive")) p.connectionKeepAlive = true;
        return true;
      });
      return;
  }
}

// name ":" OWS value OWS, a line of `head`, judged and folded into the progress.
Fault parseHeaderLine(std::string_view head, std::string_view line, HeadProgress& progress) {
  if (isBlank(line.front())) return Rejection::BadRequest;  // obsolete line folding
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Rejection::BadRequest;
  const std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return Rejection::InvalidHeaderName;
  const std::string_view value = trimSpace(line.substr(colon + 1));
  // A control byte other than a tab, eight bytes a test: the bytes below 0x20 marked exactly,
  // less the tabs (the bytes that the XOR turns to 0).
  if (anyWordOf(value, [](std::uint64_t word) {
        const std::uint64_t tabs = bytesBelowMask(word ^ (WORD_ONES * '\t'), 1);
        return (bytesBelowMask(word, 0x20) & ~tabs) != 0 || anyByteEquals(word, 0x7F);
      })) {
    return Rejection::InvalidHeaderValue;
  }
  fold(nameOf(name), head, name, value, progress);
  return std::nullopt;
}

// The meaning of a complete head, from what its lines said, in a fixed order: Host,
// Content-Length, Transfer-Encoding, Expect; then Connection, which cannot be at fault.
Fault checkMeaning(std::string_view head, const HeadProgress& p, Request& req) {
  if (p.repeatedHost) return Rejection::BadRequest;
  if (p.host.nameStart == 0) {
    if (req.atLeast11() && req.method != "CONNECT") return Rejection::MissingHost;
  } else if (!isHost(head.substr(p.host.valueStart, p.host.valueSize))) {
    return Rejection::MalformedHost;
  }

  if (p.lengthFaulty) return Rejection::BadRequest;
  std::int64_t length = 0;
  for (const char c : head.substr(p.lengthStart, p.lengthSize)) {
    const int d = c - '0';
    if (length > (std::numeric_limits<std::int64_t>::max() - d) / 10) return Rejection::BadRequest;
    length = length * 10 + d;
  }
  req.contentLength = length;

  // Only one coding is understood, and only when it is the only one.
  if (p.codings != 0) {
    if (p.codings != 1 || p.otherCoding) return Rejection::UnsupportedTransferEncoding;
    // Two framings of one body are how requests are smuggled past a proxy: refuse both.
    if (p.lengthSize != 0) return Rejection::BadRequest;
    req.chunked = true;
    req.contentLength = 0;
  }

  if (p.expectFaulty) return Rejection::ExpectationFailed;
  // HTTP/1.0 has no interim answers: its 100-continue is ignored, the body read as any body.
  req.expectContinue = p.expectContinue && req.atLeast11();
  req.connectionClose = p.connectionClose;
  req.connectionKeepAlive = p.connectionKeepAlive;
  return std::nullopt;
}

// Copies the kept headers out of the head, in the order sent, reusing the request's strings.
void keepHeaders(std::string_view head, const HeadProgress& p, Request& req) {
  struct Kept {
    const HeaderSpan* span;
    std::size_t nameSize;
  };
  Kept kept[3] = {};
  std::size_t count = 0;
  if (p.host.nameStart != 0) kept[count++] = {&p.host, HOST.size()};
  // Three at most: each put in place among those before it.
  const auto place = [&](const HeaderSpan& span, std::size_t nameSize) {
    std::size_t i = count++;
    for (; i > 0 && kept[i - 1].span->nameStart > span.nameStart; --i) kept[i] = kept[i - 1];
    kept[i] = {&span, nameSize};
  };
  if (p.referer.nameStart != 0) place(p.referer, REFERER.size());
  if (p.userAgent.nameStart != 0) place(p.userAgent, USER_AGENT.size());
  req.headers.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const HeaderSpan& span = *kept[i].span;
    req.headers[i].name.assign(head.substr(span.nameStart, kept[i].nameSize));
    req.headers[i].value.assign(head.substr(span.valueStart, span.valueSize));
  }
}

void resetRequest(Request& out) {
  out.method.clear();
  out.form = TargetForm::Origin;
  out.rawPath.clear();
  out.rawQuery.clear();
  out.path.clear();
  out.userName.clear();
  out.versionMajor = 1;
  out.versionMinor = 1;
  out.contentLength = 0;
  out.chunked = false;
  out.expectContinue = false;
  out.connectionClose = false;
  out.connectionKeepAlive = false;
}

}  // namespace

ParseResult parseRequestHead(std::string_view input, Request& out) {
  HeadProgress progress;
  return parseRequestHead(input, out, progress);
}

ParseResult parseRequestHead(std::string_view input, Request& out, HeadProgress& progress) {
  if (progress.searched == 0) resetRequest(out);
  const auto reject = [](Rejection r) { return ParseResult{ParseStatus::Rejected, 0, r}; };

  // Nothing past the limit can belong to an acceptable head.
  const std::string_view window = input.substr(0, std::min(input.size(), MAX_HEAD_BYTES));
  while (progress.searched < window.size()) {
    const void* lf =
        std::memchr(window.data() + progress.searched, '\n', window.size() - progress.searched);
    if (lf == nullptr) {
      progress.searched = static_cast<std::uint32_t>(window.size());
      break;
    }
    const std::size_t lineEnd =
        static_cast<std::size_t>(static_cast<const char*>(lf) - window.data());
    std::string_view line = window.substr(progress.lineStart, lineEnd - progress.lineStart);
    progress.lineStart = progress.searched = static_cast<std::uint32_t>(lineEnd + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A CR left in a header line is a control byte for the header checks to name; one in the
    // request line, or a line of nothing but CRs, is a broken line end.
    const bool hasCr = line.find('\r') != std::string_view::npos;
    if (hasCr &&
        (!progress.haveRequestLine || line.find_first_not_of('\r') == std::string_view::npos)) {
      return reject(Rejection::BadRequest);
    }

    if (line.empty()) {
      if (!progress.haveRequestLine) continue;  // empty lines before the request line are ignored
      // Judged already: it can only be accepted again.
      if (progress.requestLineLetGo) {
        parseRequestLine(window.substr(progress.requestLineStart, progress.requestLineSize), out);
      }
      if (Fault f = checkMeaning(window, progress, out)) return reject(*f);
      keepHeaders(window, progress, out);
      return ParseResult{ParseStatus::Complete, progress.lineStart, Rejection::BadRequest};
    }
    Fault f;
    if (!progress.haveRequestLine) {
      f = parseRequestLine(line, out);
      progress.haveRequestLine = true;
      progress.requestLineStart = offsetIn(window, line);
      progress.requestLineSize = static_cast<std::uint32_t>(line.size());
    } else {
      f = parseHeaderLine(window, line, progress);
    }
    if (f) return reject(*f);
  }
  if (input.size() >= MAX_HEAD_BYTES) return reject(Rejection::HeaderTooLarge);
  if (progress.haveRequestLine && !progress.requestLineLetGo) {
    out.releaseTarget();
    progress.requestLineLetGo = true;
  }
  return ParseResult{ParseStatus::Incomplete, 0, Rejection::BadRequest};
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  // The bytes between escapes are copied as runs.
  for (std::size_t i = 0;;) {
    const std::size_t escape = in.find('%', i);
    out.append(in.substr(i, escape == std::string_view::npos ? escape : escape - i));
    if (escape == std::string_view::npos) return true;
    if (escape + 2 >= in.size()) return false;
    const int hi = hexValue(in[escape + 1]);
    const int lo = hexValue(in[escape + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = escape + 3;
  }
}

}  // namespace quillo::http
