#include "http/core/request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/core/limits.h"
#include "text/ascii.h"

namespace quillo::http {
namespace {

using namespace std::literals;
using text::equalsNoCase;

using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

struct ValidHead {
  const char* note;
  std::string_view bytes;
  std::string_view method = "GET";
  TargetForm form = TargetForm::Origin;
  std::string_view rawPath = "/";
  std::string_view rawQuery = "";
  std::string_view path = "/";
  std::string_view userName = "";
  int major = 1;
  int minor = 1;
  HeaderList headers = {{"Host", "x"}};
  std::int64_t contentLength = 0;
  bool chunked = false;
  bool expectContinue = false;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
};

const ValidHead VALID_HEADS[] = {
    {.note = "smallest HTTP/1.1 request", .bytes = "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
    {.note = "bare LF line ends", .bytes = "GET / HTTP/1.1\nHost: x\n\n"},
    {.note = "mixed line ends", .bytes = "GET / HTTP/1.1\r\nHost: x\n\r\n"},
    {.note = "empty lines before the request line are skipped and counted",
     .bytes = "\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"},
    {.note = "path escapes decoded, query kept raw",
     .bytes = "GET /a%20b.txt?x=1&y=%zz HTTP/1.1\r\nHost: x\r\n\r\n",
     .rawPath = "/a%20b.txt",
     .rawQuery = "x=1&y=%zz",
     .path = "/a b.txt"},
    {.note = "empty query",
     .bytes = "GET /d/? HTTP/1.1\r\nHost: x\r\n\r\n",
     .rawPath = "/d/",
     .path = "/d/"},
    {.note = "decoded dots, slashes and NUL are passed on",
     .bytes = "GET /%2e%2E/%2Fetc%00x HTTP/1.1\r\nHost: x\r\n\r\n",
     .rawPath = "/%2e%2E/%2Fetc%00x",
     .path = "/..//etc\0x"sv},
    {.note = "raw bytes >= 0x80 in the path",
     .bytes = "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
     .rawPath = "/caf\xc3\xa9",
     .path = "/caf\xc3\xa9"},
    {.note = "HTTP/1.0 needs no Host",
     .bytes = "GET /i HTTP/1.0\r\n\r\n",
     .rawPath = "/i",
     .path = "/i",
     .minor = 0,
     .headers = {}},
    {.note = "any 1.x minor version", .bytes = "GET / HTTP/1.9\r\nHost: x\r\n\r\n", .minor = 9},
    {.note = "OPTIONS *",
     .bytes = "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
     .method = "OPTIONS",
     .form = TargetForm::Asterisk,
     .rawPath = "",
     .path = ""},
    {.note = "CONNECT to host and port needs no Host",
     .bytes = "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
     .method = "CONNECT",
     .form = TargetForm::Authority,
     .rawPath = "",
     .path = "",
     .headers = {}},
    {.note = "CONNECT to an IPv6 literal",
     .bytes = "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
     .method = "CONNECT",
     .form = TargetForm::Authority,
     .rawPath = "",
     .path = "",
     .headers = {{"Host", "[::1]:8080"}}},
    {.note = "CONNECT with a path target is origin form",
     .bytes = "CONNECT /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
     .method = "CONNECT",
     .rawPath = "/a/../b",
     .path = "/a/../b"},
    {.note = "absolute form with user and password",
     .bytes = "GET http://alice:secret@example.com:8080/docs/?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
     .form = TargetForm::Absolute,
     .rawPath = "/docs/",
     .rawQuery = "q=1",
     .path = "/docs/",
     .userName = "alice"},
    {.note = "absolute form, user name decoded, last @ ends the user information",
     .bytes = "GET HTTPS://al%69ce@x@h/a%2fb HTTP/1.1\r\nHost: x\r\n\r\n",
     .form = TargetForm::Absolute,
     .rawPath = "/a%2fb",
     .path = "/a/b",
     .userName = "alice@x"},
    {.note = "absolute form, an IP literal with a port, an escaped host",
     .bytes = "GET http://[::1]:8040/a HTTP/1.1\r\nHost: x\r\n\r\n",
     .form = TargetForm::Absolute,
     .rawPath = "/a",
     .path = "/a"},
    {.note = "absolute form, a host with whole escapes",
     .bytes = "GET http://ex%41mple.com:80/a HTTP/1.1\r\nHost: x\r\n\r\n",
     .form = TargetForm::Absolute,
     .rawPath = "/a",
     .path = "/a"},
    {.note = "absolute form without path",
     .bytes = "GET http://example.com HTTP/1.1\r\nHost: x\r\n\r\n",
     .form = TargetForm::Absolute,
     .rawPath = "",
     .path = ""},
    {.note = "absolute form, query without path, empty user",
     .bytes = "GET coap+tcp.1-x://@h?k=v HTTP/1.1\r\nHost: x\r\n\r\n",
     .form = TargetForm::Absolute,
     .rawPath = "",
     .rawQuery = "k=v",
     .path = ""},
    {.note = "extension methods are tokens",
     .bytes = "M-SEARCH / HTTP/1.1\r\nHost: x\r\n\r\n",
     .method = "M-SEARCH"},
    {.note = "header values trimmed; inner tabs, high bytes and empty values kept; names as sent",
     .bytes = "GET / HTTP/1.1\r\nhOsT: x\r\nX-A:  \t a\tb  \t\r\nX-U: \xff\x80\r\nX-E:\r\n"
              "x-a: second\r\n\r\n",
     .headers =
         {{"hOsT", "x"}, {"X-A", "a\tb"}, {"X-U", "\xff\x80"}, {"X-E", ""}, {"x-a", "second"}}},
    {.note = "empty Host value is accepted",
     .bytes = "GET / HTTP/1.1\r\nHost:\r\n\r\n",
     .headers = {{"Host", ""}}},
    {.note = "Host with every allowed punctuation byte",
     .bytes = "GET / HTTP/1.1\r\nHost: a-Z0.9_~!$&'()*+,;=:[]%\r\n\r\n",
     .headers = {{"Host", "a-Z0.9_~!$&'()*+,;=:[]%"}}},
    {.note = "Content-Length",
     .bytes = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 42\r\n\r\n",
     .method = "POST",
     .headers = {{"Host", "x"}, {"Content-Length", "42"}},
     .contentLength = 42},
    {.note = "identical Content-Length values over a list and two headers",
     .bytes = "POST / HTTP/1.1\r\nHost: x\r\ncontent-length: 5 ,5\r\nContent-Length: 5\r\n\r\n",
     .method = "POST",
     .headers = {{"Host", "x"}, {"content-length", "5 ,5"}, {"Content-Length", "5"}},
     .contentLength = 5},
    {.note = "largest Content-Length, leading zeros",
     .bytes = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 009223372036854775807\r\n\r\n",
     .method = "POST",
     .headers = {{"Host", "x"}, {"Content-Length", "009223372036854775807"}},
     .contentLength = 9223372036854775807},
    {.note = "chunked, any case",
     .bytes = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
     .method = "POST",
     .headers = {{"Host", "x"}, {"Transfer-Encoding", "ChUnKeD"}},
     .chunked = true},
    {.note = "Expect: 100-continue; an empty Expect asks nothing",
     .bytes = "PUT / HTTP/1.1\r\nHost: x\r\nExpect:\r\nExpect: 100-Continue\r\n\r\n",
     .method = "PUT",
     .headers = {{"Host", "x"}, {"Expect", ""}, {"Expect", "100-Continue"}},
     .expectContinue = true},
    {.note = "HTTP/1.0 asks for no 100 Continue: its expectation is ignored",
     .bytes = "PUT / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n",
     .method = "PUT",
     .minor = 0,
     .headers = {{"Expect", "100-continue"}}},
    {.note = "Connection tokens over several headers",
     .bytes = "GET / HTTP/1.0\r\nConnection: Upgrade, Keep-Alive\r\nconnection: foo,CLOSE\r\n\r\n",
     .minor = 0,
     .headers = {{"Connection", "Upgrade, Keep-Alive"}, {"connection", "foo,CLOSE"}},
     .connectionClose = true,
     .connectionKeepAlive = true},
    // picohttpparser test.c:147 "accept |~ (though forbidden by SSE)"
    {.note = "a name of token punctuation only",
     .bytes = "GET / HTTP/1.0\r\n|~: 1\r\n\r\n",
     .minor = 0,
     .headers = {{"|~", "1"}}},
    // llhttp test/request/invalid.md:116 "Headers separated by LF", head only: llhttp refuses
    // the bare LF, here it ends a head line like CRLF.
    {.note = "a bare LF between two headers",
     .bytes = "POST / HTTP/1.1\r\nHost: localhost:5000\r\nx:x\nTransfer-Encoding: chunked\r\n\r\n",
     .method = "POST",
     .headers = {{"Host", "localhost:5000"}, {"x", "x"}, {"Transfer-Encoding", "chunked"}},
     .chunked = true},
    {.note = "Connection token only as a whole element",
     .bytes = "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed, keep-alive-ish\r\n\r\n",
     .headers = {{"Host", "x"}, {"Connection", "closed, keep-alive-ish"}}},
};

// A request with every field set differently, to show that nothing leaks into the next parse.
constexpr std::string_view DIRTY_HEAD =
    "CONNECT u:1 HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\n"
    "Content-Length: 9\r\nExpect: 100-continue\r\nConnection: close, keep-alive\r\n\r\n";

void expectFields(const ValidHead& c, const ParseResult& res, const Request& req) {
  ASSERT_EQ(res.status, ParseStatus::Complete);
  EXPECT_EQ(res.bytesUsed, c.bytes.size());
  EXPECT_EQ(req.method, c.method);
  EXPECT_EQ(req.form, c.form);
  EXPECT_EQ(req.rawPath, c.rawPath);
  EXPECT_EQ(req.rawQuery, c.rawQuery);
  EXPECT_EQ(req.path, c.path);
  EXPECT_EQ(req.userName, c.userName);
  EXPECT_EQ(req.versionMajor, c.major);
  EXPECT_EQ(req.versionMinor, c.minor);
  // Of the headers sent, the request keeps the first Host, Referer and User-Agent.
  HeaderList kept;
  for (const auto& [name, value] : c.headers) {
    const bool named = equalsNoCase(name, "host") || equalsNoCase(name, "referer") ||
                       equalsNoCase(name, "user-agent");
    const bool first = std::none_of(kept.begin(), kept.end(),
                                    [&](const auto& k) { return equalsNoCase(k.first, name); });
    if (named && first) kept.emplace_back(name, value);
  }
  HeaderList got;
  for (const Header& h : req.headers) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, kept);
  EXPECT_EQ(req.contentLength, c.contentLength);
  EXPECT_EQ(req.chunked, c.chunked);
  EXPECT_EQ(req.expectContinue, c.expectContinue);
  EXPECT_EQ(req.connectionClose, c.connectionClose);
  EXPECT_EQ(req.connectionKeepAlive, c.connectionKeepAlive);
}

TEST(ParseRequestHead, ValidHeadsWhole) {
  for (const ValidHead& c : VALID_HEADS) {
    SCOPED_TRACE(c.note);
    Request req;
    expectFields(c, parseRequestHead(c.bytes, req), req);
  }
}

TEST(ParseRequestHead, ValidHeadsFollowedByTheNextRequest) {
  for (const ValidHead& c : VALID_HEADS) {
    SCOPED_TRACE(c.note);
    const std::string pipelined = std::string(c.bytes) + "GET /next HTTP/1.1\r\nHost: y\r\n\r\n";
    Request req;
    expectFields(c, parseRequestHead(pipelined, req), req);
  }
}

TEST(ParseRequestHead, ValidHeadsAtEverySplitPoint) {
  for (const ValidHead& c : VALID_HEADS) {
    SCOPED_TRACE(c.note);
    for (std::size_t k = 0; k < c.bytes.size(); ++k) {
      SCOPED_TRACE(k);
      Request req;
      ASSERT_EQ(parseRequestHead(c.bytes.substr(0, k), req).status, ParseStatus::Incomplete);
      expectFields(c, parseRequestHead(c.bytes, req), req);
    }
  }
}

TEST(ParseRequestHead, ValidHeadsByteByByteIntoAUsedRequest) {
  for (const ValidHead& c : VALID_HEADS) {
    SCOPED_TRACE(c.note);
    Request req;
    ASSERT_EQ(parseRequestHead(DIRTY_HEAD, req).status, ParseStatus::Complete);
    std::string received;
    for (const char byte : c.bytes.substr(0, c.bytes.size() - 1)) {
      received.push_back(byte);
      ASSERT_EQ(parseRequestHead(received, req).status, ParseStatus::Incomplete) << received.size();
    }
    received.push_back(c.bytes.back());
    expectFields(c, parseRequestHead(received, req), req);
  }
}

struct RejectedHead {
  const char* note;
  std::string_view bytes;
  Rejection expected;
};

const RejectedHead REJECTED_HEADS[] = {
    // Request line.
    {"no space", "GET\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"no version", "GET /\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"empty method", " / HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"two spaces before the target", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"space inside the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"lower-case protocol name", "GET / http/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"two-digit minor", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"no minor", "GET / HTTP/1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"two-digit major", "GET / HTTP/11.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"major 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", Rejection::UnsupportedVersion},
    {"major 0", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", Rejection::UnsupportedVersion},
    {"version is judged before the target and headers", "GET foo HTTP/3.1\r\nBad Name: x\r\n\r\n",
     Rejection::UnsupportedVersion},
    {"method is judged before the version", "G@T / HTTP/2.0\r\n\r\n", Rejection::BadRequest},
    {"relative target", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"fragment", "GET /a#f HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    // A front proxy that cuts the path at "#" checks its rules against /public/x, while this
    // path, decoded and resolved, would name /secret: refusing it keeps both views the same.
    {"a fragment hiding a climb from a front proxy",
     "GET /public/x#/%2e%2e/%2e%2e/secret HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"control byte in the target", "GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"NUL in the target", "GET /a\0z HTTP/1.1\r\nHost: x\r\n\r\n"sv, Rejection::BadRequest},
    {"DEL in the query", "GET /a?\x7f HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"non-hex escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"short escape", "GET /%4 HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"trailing percent", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"escape cut by the query", "GET /a%2?b HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"bad escape in the user name", "GET http://al%zz@h/ HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"single slash after the scheme", "GET http:/x HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"scheme starting with a digit", "GET 1p://x/ HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"empty scheme", "GET ://x/ HTTP/1.1\r\nHost: x\r\n\r\n", Rejection::BadRequest},
    {"bad byte in the URL host", "GET http://a<b/ HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"bad escape in an absolute path", "GET http://h/%g0 HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    // The authority of an absolute target is checked as the rest of the target is.
    {"bad escape in the URL host", "GET http://x%zz/notes.txt HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"short escape ending the URL host", "GET http://x%4 HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"unclosed [ in the URL host", "GET http://[zz/ HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"bytes after an IP literal", "GET http://[::1]x/ HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"brackets inside the URL host", "GET http://a[b]/ HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"CONNECT without port", "CONNECT example.com HTTP/1.1\r\n\r\n", Rejection::BadRequest},
    {"CONNECT with empty port", "CONNECT example.com: HTTP/1.1\r\n\r\n", Rejection::BadRequest},
    {"CONNECT without host", "CONNECT :443 HTTP/1.1\r\n\r\n", Rejection::BadRequest},
    {"CONNECT with a non-numeric port", "CONNECT h:44a HTTP/1.1\r\n\r\n", Rejection::BadRequest},
    {"CONNECT to a URL", "CONNECT http://h:1/ HTTP/1.1\r\n\r\n", Rejection::BadRequest},
    // Line ends.
    // Also llhttp test/request/sample.md:436 "No LF after CR".
    {"CR alone ends no line", "GET / HTTP/1.1\rHost: x\r\n\r\n", Rejection::BadRequest},
    {"CR in the request line is judged before the version", "GET /\r HTTP/2.0\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"CR inside a header value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n",
     Rejection::InvalidHeaderValue},
    {"CR opening a header value", "GET / HTTP/1.1\r\nHost: x\r\nX:\rv\r\n\r\n",
     Rejection::InvalidHeaderValue},
    {"CR CR LF ending a header line", "GET / HTTP/1.1\r\nHost: x\r\nX: v\r\r\n\r\n",
     Rejection::InvalidHeaderValue},
    {"CR inside a header name", "GET / HTTP/1.1\r\nHost: x\r\nX\rY: v\r\n\r\n",
     Rejection::InvalidHeaderName},
    // llhttp test/request/invalid.md:90 "Headers separated by CR"
    {"CR between two headers", "GET / HTTP/1.1\r\nFoo: 1\rBar: 2\r\n\r\n",
     Rejection::InvalidHeaderValue},
    // llhttp test/request/invalid.md:219 "Empty headers separated by CR": a Transfer-Encoding
    // that a CR-as-line-end reader would see.
    {"CR hiding a header inside an empty value",
     "POST / HTTP/1.1\r\nConnection: Close\r\nHost: localhost:5000\r\nx:\rTransfer-Encoding: "
     "chunked\r\n\r\n1\r\nA\r\n0\r\n",
     Rejection::InvalidHeaderValue},
    // llhttp test/request/invalid.md:150 "Headers separated by dummy characters"
    {"CR opening a line after the headers",
     "GET / HTTP/1.1\r\nConnection: close\r\nHost: a\r\n\rZGET /evil: HTTP/1.1\r\nHost: a\r\n",
     Rejection::InvalidHeaderName},
    {"CR CR LF as the empty line", "GET / HTTP/1.1\r\nHost: x\r\n\r\r\n", Rejection::BadRequest},
    {"a line of CRs among the headers", "GET / HTTP/1.1\r\n\r\r\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    {"CR before the request line", "\r\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
     Rejection::BadRequest},
    // Header syntax.
    {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", Rejection::BadRequest},
    {"folded line with a tab", "GET / HTTP/1.1\r\n\tHost: x\r\n\r\n", Rejection::BadRequest},
    {"header line without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n",
     Rejection::BadRequest},
    {"empty header name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", Rejection::InvalidHeaderName},
    {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Rejection::InvalidHeaderName},
    {"space inside the name", "GET / HTTP/1.1\r\nHost: x\r\nX Y: v\r\n\r\n",
     Rejection::InvalidHeaderName},
    {"NUL in the name", "GET / HTTP/1.1\r\nHost: x\r\nX\0Y: v\r\n\r\n"sv,
     Rejection::InvalidHeaderName},
    {"high byte in the name", "GET / HTTP/1.1\r\nHost: x\r\nX\xc3\xa9: v\r\n\r\n",
     Rejection::InvalidHeaderName},
    {"separator in the name", "GET / HTTP/1.1\r\nHost: x\r\nX/Y: v\r\n\r\n",
     Rejection::InvalidHeaderName},
    // picohttpparser test.c:152 "disallow {"
    {"brace as the name", "GET / HTTP/1.0\r\n{: 1\r\n\r\n", Rejection::InvalidHeaderName},
    // picohttpparser test.c:136 "CTL in header name"
    {"escape byte in the name",
     "GET / HTTP/1.0\r\na\x1b"
     "b: c\r\n\r\n",
     Rejection::InvalidHeaderName},
    // llhttp test/request/content-length.md:424 "Content-Length with CR instead of dash"
    {"CR for the dash of Content-Length", "PUT /url HTTP/1.1\r\nContent\rLength: 003\r\n\r\nabc",
     Rejection::InvalidHeaderName},
    {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"sv,
     Rejection::InvalidHeaderValue},
    {"escape byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x1b[0m\r\n\r\n",
     Rejection::InvalidHeaderValue},
    {"DEL at the end of a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n",
     Rejection::InvalidHeaderValue},
    {"vertical tab is not trimmed", "GET / HTTP/1.1\r\nHost: x\r\nX: \x0b\r\n\r\n",
     Rejection::InvalidHeaderValue},
    {"header syntax is judged before meaning",
     "GET / HTTP/1.1\r\nContent-Length: z\r\nX Y: 1\r\n\r\n", Rejection::InvalidHeaderName},
    // Host.
    {"missing Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", Rejection::MissingHost},
    {"missing Host on a later 1.x", "GET / HTTP/1.2\r\n\r\n", Rejection::MissingHost},
    {"missing Host for OPTIONS *", "OPTIONS * HTTP/1.1\r\n\r\n", Rejection::MissingHost},
    {"missing Host with an absolute target", "GET http://h/ HTTP/1.1\r\n\r\n",
     Rejection::MissingHost},
    {"two Host headers", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", Rejection::BadRequest},
    {"two Host headers in HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n",
     Rejection::BadRequest},
    {"space inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Rejection::MalformedHost},
    {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Rejection::MalformedHost},
    {"at sign in Host", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", Rejection::MalformedHost},
    {"high byte in Host", "GET / HTTP/1.0\r\nHost: caf\xc3\xa9\r\n\r\n", Rejection::MalformedHost},
    {"Host is judged before Content-Length", "GET / HTTP/1.1\r\nContent-Length: z\r\n\r\n",
     Rejection::MissingHost},
    // Content-Length.
    {"non-digit Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1a\r\n\r\n",
     Rejection::BadRequest},
    {"signed Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n",
     Rejection::BadRequest},
    {"negative Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
     Rejection::BadRequest},
    {"empty Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
     Rejection::BadRequest},
    {"space inside Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n",
     Rejection::BadRequest},
    {"Content-Length list with differing values",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\n", Rejection::BadRequest},
    {"Content-Length list with an empty element",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5,\r\n\r\n", Rejection::BadRequest},
    {"same number written differently",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
     Rejection::BadRequest},
    {"two Content-Length headers that differ",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n",
     Rejection::BadRequest},
    {"Content-Length one past the largest",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
     Rejection::BadRequest},
    {"Content-Length far too large",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     Rejection::BadRequest},
    // Transfer-Encoding.
    {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     Rejection::UnsupportedTransferEncoding},
    {"two codings", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     Rejection::UnsupportedTransferEncoding},
    {"chunked twice in one list",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,chunked\r\n\r\n",
     Rejection::UnsupportedTransferEncoding},
    {"chunked in two headers",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
     "\r\n",
     Rejection::UnsupportedTransferEncoding},
    {"chunked with an empty element",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,\r\n\r\n",
     Rejection::UnsupportedTransferEncoding},
    {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n",
     Rejection::UnsupportedTransferEncoding},
    {"Transfer-Encoding with Content-Length",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     Rejection::BadRequest},
    {"Content-Length after Transfer-Encoding",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
     Rejection::BadRequest},
    {"unknown coding is judged before the clash with Content-Length",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
     Rejection::UnsupportedTransferEncoding},
    {"bad Content-Length is judged before Transfer-Encoding",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: z\r\n\r\n",
     Rejection::BadRequest},
    // Expect.
    {"unknown expectation", "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n",
     Rejection::ExpectationFailed},
    {"100-continue in a list", "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue, x\r\n\r\n",
     Rejection::ExpectationFailed},
    {"a second, unknown expectation",
     "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nExpect: 1\r\n\r\n",
     Rejection::ExpectationFailed},
    {"Transfer-Encoding is judged before Expect",
     "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 1\r\nTransfer-Encoding: x\r\n\r\n",
     Rejection::UnsupportedTransferEncoding},
};

void expectRejected(const ParseResult& res, Rejection expected) {
  EXPECT_EQ(res.status, ParseStatus::Rejected);
  EXPECT_EQ(res.rejection, expected);
}

TEST(ParseRequestHead, RejectedHeadsWholeAndPipelined) {
  for (const RejectedHead& c : REJECTED_HEADS) {
    SCOPED_TRACE(c.note);
    Request req;
    expectRejected(parseRequestHead(c.bytes, req), c.expected);
    const std::string pipelined = std::string(c.bytes) + "GET / HTTP/1.1\r\nHost: y\r\n\r\n";
    expectRejected(parseRequestHead(pipelined, req), c.expected);
  }
}

// Every byte value at every place of targets and header values of 1 to 17 bytes, so that each
// place of the word-at-a-time checks (whole words, the overlapping last word, the two halves
// of a short text, the first, middle and last of up to three bytes) meets every byte: a control
// byte, or "#" in a target, is refused; a tab in a value is not. A space, "%" or a line feed
// would end or break the element for another reason, and are left out.
TEST(ParseRequestHead, EveryByteAtEveryPlaceOfTargetsAndValues) {
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  for (int b = 0; b < 0x100; ++b) {
    const auto c = static_cast<unsigned char>(b);
    if (c == ' ' || c == '%' || c == '\n') continue;
    for (std::size_t size = 1; size <= 17; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string value(size, 'v');
        value[at] = static_cast<char>(c);
        Request req;
        const ParseResult withValue =
            parseRequestHead("GET / HTTP/1.1\r\nHost: x\r\nX: " + value + "\r\n\r\n", req);
        const bool refused = control(c) && c != '\t';
        ASSERT_EQ(withValue.status, refused ? ParseStatus::Rejected : ParseStatus::Complete)
            << "value byte " << b << " at " << at << " of " << size;
        if (refused) {
          ASSERT_EQ(withValue.rejection, Rejection::InvalidHeaderValue);
        }

        if (at == 0) continue;  // a target starts with "/"
        std::string target = value;
        target[0] = '/';
        const ParseResult withTarget =
            parseRequestHead("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", req);
        ASSERT_EQ(withTarget.status,
                  control(c) || c == '#' ? ParseStatus::Rejected : ParseStatus::Complete)
            << "target byte " << b << " at " << at << " of " << size;
      }
    }
  }
}

// A prefix may already be refused (a complete faulty line), but never for another reason.
TEST(ParseRequestHead, RejectedHeadsAtEverySplitPoint) {
  for (const RejectedHead& c : REJECTED_HEADS) {
    SCOPED_TRACE(c.note);
    for (std::size_t k = 0; k < c.bytes.size(); ++k) {
      SCOPED_TRACE(k);
      Request req;
      const ParseResult prefix = parseRequestHead(c.bytes.substr(0, k), req);
      if (prefix.status != ParseStatus::Incomplete) expectRejected(prefix, c.expected);
      expectRejected(parseRequestHead(c.bytes, req), c.expected);
    }
  }
}

TEST(ParseRequestHead, RejectedHeadsByteByByteIntoAUsedRequest) {
  for (const RejectedHead& c : REJECTED_HEADS) {
    SCOPED_TRACE(c.note);
    Request req;
    ASSERT_EQ(parseRequestHead(DIRTY_HEAD, req).status, ParseStatus::Complete);
    std::string received;
    bool rejected = false;
    for (const char byte : c.bytes) {
      received.push_back(byte);
      const ParseResult res = parseRequestHead(received, req);
      if (rejected || res.status != ParseStatus::Incomplete) {
        expectRejected(res, c.expected);
        rejected = true;
      }
    }
    EXPECT_TRUE(rejected);
  }
}

// Resumed a byte at a time, as the connection parses what each read brings: the same answer,
// decided at the same byte as a parse of the bytes so far from the start would decide it.
TEST(ParseRequestHead, ValidHeadsResumedByteByByte) {
  for (const ValidHead& c : VALID_HEADS) {
    SCOPED_TRACE(c.note);
    Request req;
    ASSERT_EQ(parseRequestHead(DIRTY_HEAD, req).status, ParseStatus::Complete);
    HeadProgress progress;
    for (std::size_t k = 1; k < c.bytes.size(); ++k) {
      ASSERT_EQ(parseRequestHead(c.bytes.substr(0, k), req, progress).status,
                ParseStatus::Incomplete)
          << k;
    }
    expectFields(c, parseRequestHead(c.bytes, req, progress), req);
  }
}

TEST(ParseRequestHead, RejectedHeadsResumedByteByByte) {
  for (const RejectedHead& c : REJECTED_HEADS) {
    SCOPED_TRACE(c.note);
    Request req;
    HeadProgress progress;
    ParseResult resumed;
    for (std::size_t k = 1; k <= c.bytes.size(); ++k) {
      Request fresh;
      const ParseResult fromStart = parseRequestHead(c.bytes.substr(0, k), fresh);
      resumed = parseRequestHead(c.bytes.substr(0, k), req, progress);
      ASSERT_EQ(resumed.status, fromStart.status) << k;
      if (resumed.status != ParseStatus::Incomplete) break;
    }
    expectRejected(resumed, c.expected);
  }
}

// Heads whose deciding line is complete before their end: refused then, without the empty
// line that would end them.
TEST(ParseRequestHead, AFaultyLineIsRefusedBeforeTheHeadEnds) {
  const RejectedHead cases[] = {
      {"text after the version", "GET /f HTTP/1.1 x\r\n", Rejection::BadRequest},
      {"a line of a lone CR", "GET /f HTTP/1.1\r\nHost: h\r\n\r\r\n", Rejection::BadRequest},
      {"a faulty header name", "GET /f HTTP/1.1\r\nHost: h\r\nA B: c\r\n",
       Rejection::InvalidHeaderName},
      {"version 2", "GET /f HTTP/2.0\n", Rejection::UnsupportedVersion},
  };
  for (const RejectedHead& c : cases) {
    SCOPED_TRACE(c.note);
    Request req;
    HeadProgress progress;
    ASSERT_EQ(parseRequestHead(c.bytes.substr(0, c.bytes.size() - 1), req, progress).status,
              ParseStatus::Incomplete);
    expectRejected(parseRequestHead(c.bytes, req, progress), c.expected);
  }
}

// A head still arriving holds its target once, where it came: what its request line said is
// let go once the line is judged, and copied out again when the head is complete.
TEST(ParseRequestHead, AnUnfinishedHeadHoldsNoCopyOfItsTarget) {
  const std::string longPath = "/" + std::string(100'000, 'a') + "%41";
  const std::string query(100'000, 'q');
  const std::string line = "GET http://us%65r@h" + longPath + "?" + query + " HTTP/1.1\r\n";
  Request req;
  HeadProgress progress;
  ASSERT_EQ(parseRequestHead(line + "Host: x\r\n", req, progress).status, ParseStatus::Incomplete);
  EXPECT_LT(req.method.capacity() + req.rawPath.capacity() + req.rawQuery.capacity() +
                req.path.capacity() + req.userName.capacity(),
            1000u);
  ASSERT_EQ(parseRequestHead(line + "Host: x\r\n\r\n", req, progress).status,
            ParseStatus::Complete);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.form, TargetForm::Absolute);
  EXPECT_EQ(req.rawPath, longPath);
  EXPECT_EQ(req.path, "/" + std::string(100'000, 'a') + "A");
  EXPECT_EQ(req.rawQuery, query);
  EXPECT_EQ(req.userName, "user");
  EXPECT_EQ(req.header("Host"), "x");
}

// A head of `size` bytes (at least 41) whose last header, a kept one, is padded.
std::string headOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: ";
  head.append(size - head.size() - 4, 'p');
  head += "\r\n\r\n";
  return head;
}

TEST(ParseRequestHead, HeadSizeLimit) {
  Request req;
  ParseResult res = parseRequestHead(headOfSize(MAX_HEAD_BYTES), req);
  EXPECT_EQ(res.status, ParseStatus::Complete);
  EXPECT_EQ(res.bytesUsed, MAX_HEAD_BYTES);
  EXPECT_EQ(req.header("User-Agent").size(), MAX_HEAD_BYTES - 41);

  res = parseRequestHead(headOfSize(MAX_HEAD_BYTES) + "GET /next", req);
  EXPECT_EQ(res.status, ParseStatus::Complete);
  EXPECT_EQ(res.bytesUsed, MAX_HEAD_BYTES);

  expectRejected(parseRequestHead(headOfSize(MAX_HEAD_BYTES + 1), req), Rejection::HeaderTooLarge);
  // Empty lines before the request line count.
  res = parseRequestHead("\r\n" + headOfSize(MAX_HEAD_BYTES - 2), req);
  EXPECT_EQ(res.status, ParseStatus::Complete);
  EXPECT_EQ(res.bytesUsed, MAX_HEAD_BYTES);
  expectRejected(parseRequestHead("\r\n" + headOfSize(MAX_HEAD_BYTES - 1), req),
                 Rejection::HeaderTooLarge);

  // Without the empty line: waiting up to the limit, refused once it is reached.
  const std::string unfinished = headOfSize(MAX_HEAD_BYTES + 2).substr(0, MAX_HEAD_BYTES);
  EXPECT_EQ(parseRequestHead(unfinished.substr(0, MAX_HEAD_BYTES - 1), req).status,
            ParseStatus::Incomplete);
  expectRejected(parseRequestHead(unfinished, req), Rejection::HeaderTooLarge);

  const std::string longLine(MAX_HEAD_BYTES, 'G');
  EXPECT_EQ(parseRequestHead(std::string_view(longLine).substr(0, MAX_HEAD_BYTES - 1), req).status,
            ParseStatus::Incomplete);
  expectRejected(parseRequestHead(longLine, req), Rejection::HeaderTooLarge);

  // A faulty line inside the limit is reported as what it is.
  expectRejected(parseRequestHead("GET / HTTP/1.1\r\nBad Name: 1\r\n" + longLine, req),
                 Rejection::InvalidHeaderName);
}

// The request keeps the first Host, Referer and User-Agent, in the order sent, names as
// sent; every other line is judged and dropped, however many there are.
TEST(ParseRequestHead, KeepsOnlyTheHeadersReadLater) {
  std::string head =
      "GET / HTTP/1.1\r\nAccept: */*\r\nuser-agent: a b\r\nReferer:  /r \r\nHost: x\r\n"
      "User-Agent: second\r\nreferer: second\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 1000; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "\r\n";
  Request req;
  req.headers = {{"Stale", "1"}, {"Stale", "2"}, {"Stale", "3"}, {"Stale", "4"}};
  ASSERT_EQ(parseRequestHead(head, req).status, ParseStatus::Complete);
  HeaderList got;
  for (const Header& h : req.headers) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, (HeaderList{{"user-agent", "a b"}, {"Referer", "/r"}, {"Host", "x"}}));
  EXPECT_EQ(req.contentLength, 2);

  ASSERT_EQ(parseRequestHead("GET / HTTP/1.0\r\nX: 1\r\n\r\n", req).status, ParseStatus::Complete);
  EXPECT_TRUE(req.headers.empty());
}

TEST(PercentDecode, Table) {
  const struct {
    std::string_view in;
    bool ok;
    std::string_view out;
  } cases[] = {
      {"", true, ""},
      {"/plain", true, "/plain"},
      {"%41%62%7e%7E", true, "Ab~~"},
      {"a%20b+c", true, "a b+c"},  // '+' is not a space in a path
      {"%00%2f%2E%ff", true, "\0/.\xff"sv},
      {"%2541", true, "%41"},  // decoded once
      {"%", false, ""},
      {"a%4", false, ""},
      {"%4g", false, ""},
      {"%g4", false, ""},
      {"%%41", false, ""},
      {"ok%zz", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "stale";
    ASSERT_EQ(percentDecode(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(RequestHeader, FirstValueWithoutCase) {
  Request req;
  req.headers = {{"User-Agent", "first"}, {"user-agent", "second"}, {"X-Empty", ""}};
  EXPECT_EQ(req.header("user-agent"), "first");
  EXPECT_EQ(req.header("USER-AGENT"), "first");
  EXPECT_EQ(req.header("X-Empty"), "");
  EXPECT_EQ(req.header("Referer"), "");
  EXPECT_EQ(req.header("User-Agen"), "");
  EXPECT_EQ(req.header("User-Agent2"), "");
}

}  // namespace
}  // namespace quillo::http
