/*
 * Checks which requests route() answers itself, with a redirect, a 200 or a 400, and which it
 * leaves to the handler by returning nothing. Each table row holds the request's fields and the
 * answer expected for it; one loop copies the request fields into a Request, routes it and
 * compares the result. An answer carries its Location and link body as pieces, so two helpers join
 * these into plain strings that can be compared with the row.
 */
#include "http/core/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

namespace quillo::http {
namespace {

// Expected on GET and HEAD redirects only; the rows for POST, DELETE and CONNECT leave the type
// empty.
constexpr const char* HTML = "text/html; charset=utf-8";

// The Location and the body as the answer's pieces write them.
std::string locationOf(const Answer& answer) {
  // The pieces go into a fixed array on the stack, and the count that locationPieces returns
  // limits the span to the entries it filled, so the unused rest is never read.
  TextPiece pieces[MAX_LOCATION_PIECES];
  return writtenText(std::span(pieces, locationPieces(answer, pieces)));
}
// Works as locationOf does, with the link's own bound. The test calls it only for rows that expect
// a body.
std::string linkOf(const Answer& answer) {
  TextPiece pieces[MAX_LINK_PIECES];
  return writtenText(std::span(pieces, linkPieces(answer, pieces)));
}

// Rows use designated initializers, which must follow the order of declaration here, so moving a
// field means reordering the rows. A field that a row leaves out takes its default.
struct RouteCase {
  const char* note;
  std::string method{};
  // A row with a plain path can leave this out; the CONNECT row with a path relies on it, and so
  // differs from the host:443 row, which uses Authority.
  TargetForm form = TargetForm::Origin;
  std::string rawPath{};
  std::string rawQuery{};
  // The minor version matters most to a refused "*" target: GET expects closes with 1 but not with
  // 0, while the status stays 400.
  int versionMinor = 1;
  // Expected answer; status 0 means the request goes to the handler.
  int status = 0;
  // The whole value, query included. Empty means that the answer must have no Location.
  std::string location{};
  std::string contentType{};
  // Empty means that the answer must name no body source at all, as for HEAD, not that it has a
  // link of zero length.
  std::string body{};
  bool closes = false;
};

// Rows with neither a status nor other expected fields are requests that must pass through
// untouched. The two escaping steps show in "/&<>\"'//": cleaning drops the doubled slash,
// encoding gives "/&%3C%3E%22'/" for Location, and only the body then turns & into &amp; and '
// into &#39;. In the row with the path "/&<>\"'/../x" the dot-dot removes that segment, so its
// escapes come from the query alone.
const RouteCase ROUTE_CASES[] = {
    {.note = "dot-dot redirects with a link body",
     .method = "GET",
     .rawPath = "/a/../b",
     .status = 301,
     .location = "/b",
     .contentType = HTML,
     .body = "<a href=\"/b\">Moved Permanently</a>.\n\n"},
    {.note = "query kept after the clean path",
     .method = "GET",
     .rawPath = "/a/../b",
     .rawQuery = "x=1",
     .status = 301,
     .location = "/b?x=1",
     .contentType = HTML,
     .body = "<a href=\"/b?x=1\">Moved Permanently</a>.\n\n"},
    {.note = "escapes left as sent",
     .method = "GET",
     .rawPath = "/x/./a%20b",
     .status = 301,
     .location = "/x/a%20b",
     .contentType = HTML,
     .body = "<a href=\"/x/a%20b\">Moved Permanently</a>.\n\n"},
    {.note = "HEAD gets the type but no body",
     .method = "HEAD",
     .rawPath = "/a/./b",
     .status = 301,
     .location = "/a/b",
     .contentType = HTML},
    {.note = "POST gets neither type nor body",
     .method = "POST",
     .rawPath = "/a/./b",
     .status = 301,
     .location = "/a/b"},
    {.note = "any other method redirects too",
     .method = "DELETE",
     .rawPath = "//a",
     .versionMinor = 0,
     .status = 301,
     .location = "/a"},
    {.note = "query characters escaped in the body only",
     .method = "GET",
     .rawPath = "/&<>\"'/../x",
     .rawQuery = "q='&'",
     .status = 301,
     .location = "/x?q='&'",
     .contentType = HTML,
     .body = "<a href=\"/x?q=&#39;&amp;&#39;\">Moved Permanently</a>.\n\n"},
    {.note = "< > \" percent-encoded in Location, & ' then escaped in the body",
     .method = "GET",
     .rawPath = "/&<>\"'//",
     .status = 301,
     .location = "/&%3C%3E%22'/",
     .contentType = HTML,
     .body = "<a href=\"/&amp;%3C%3E%22&#39;/\">Moved Permanently</a>.\n\n"},
    {.note = "a raw backslash is encoded: browsers would read /\\host as another host",
     .method = "GET",
     .rawPath = "/\\evil.example/.",
     .status = 301,
     .location = "/%5Cevil.example",
     .contentType = HTML,
     .body = "<a href=\"/%5Cevil.example\">Moved Permanently</a>.\n\n"},
    {.note = "bytes >= 0x80 and quotes encoded in upper-case hex",
     .method = "GET",
     .rawPath = "/a/../\xC3\xA9\"<x>",
     .status = 301,
     .location = "/%C3%A9%22%3Cx%3E",
     .contentType = HTML,
     .body = "<a href=\"/%C3%A9%22%3Cx%3E\">Moved Permanently</a>.\n\n"},
    {.note = "the path's own escapes kept, the query appended raw",
     .method = "HEAD",
     .rawPath = "//^`{|}%7e",
     .rawQuery = "q=\xC3\xA9\\^",
     .status = 301,
     .location = "/%5E%60%7B%7C%7D%7e?q=\xC3\xA9\\^",
     .contentType = HTML},
    {.note = "doubled slash",
     .method = "GET",
     .rawPath = "//a",
     .status = 301,
     .location = "/a",
     .contentType = HTML,
     .body = "<a href=\"/a\">Moved Permanently</a>.\n\n"},
    {.note = "a final dot adds no slash",
     .method = "GET",
     .rawPath = "/docs/.",
     .status = 301,
     .location = "/docs",
     .contentType = HTML,
     .body = "<a href=\"/docs\">Moved Permanently</a>.\n\n"},
    {.note = "a final dot-dot adds no slash",
     .method = "HEAD",
     .rawPath = "/docs/x/..",
     .status = 301,
     .location = "/docs",
     .contentType = HTML},
    {.note = "the trailing slash that was sent stays",
     .method = "HEAD",
     .rawPath = "/docs/./",
     .status = 301,
     .location = "/docs/",
     .contentType = HTML},
    {.note = "back to the root",
     .method = "HEAD",
     .rawPath = "/docs/..",
     .status = 301,
     .location = "/",
     .contentType = HTML},
    {.note = "absolute form without a path",
     .method = "GET",
     .form = TargetForm::Absolute,
     .rawPath = "",
     .status = 301,
     .location = "/",
     .contentType = HTML,
     .body = "<a href=\"/\">Moved Permanently</a>.\n\n"},
    {.note = "absolute form is cleaned too",
     .method = "GET",
     .form = TargetForm::Absolute,
     .rawPath = "/a/../b",
     .status = 301,
     .location = "/b",
     .contentType = HTML,
     .body = "<a href=\"/b\">Moved Permanently</a>.\n\n"},
    {.note = "CONNECT host:443 redirects to the root",
     .method = "CONNECT",
     .form = TargetForm::Authority,
     .rawPath = "",
     .status = 301,
     .location = "/"},
    {.note = "CONNECT with a path is not cleaned", .method = "CONNECT", .rawPath = "/x/../y"},
    {.note = "OPTIONS *",
     .method = "OPTIONS",
     .form = TargetForm::Asterisk,
     .rawPath = "",
     .status = 200},
    {.note = "OPTIONS * HTTP/1.0",
     .method = "OPTIONS",
     .form = TargetForm::Asterisk,
     .rawPath = "",
     .versionMinor = 0,
     .status = 200},
    {.note = "GET * HTTP/1.1 closes",
     .method = "GET",
     .form = TargetForm::Asterisk,
     .rawPath = "",
     .status = 400,
     .closes = true},
    {.note = "GET * HTTP/1.0",
     .method = "GET",
     .form = TargetForm::Asterisk,
     .rawPath = "",
     .versionMinor = 0,
     .status = 400},
    {.note = "methods are case-sensitive",
     .method = "options",
     .form = TargetForm::Asterisk,
     .rawPath = "",
     .status = 400,
     .closes = true},
    {.note = "encoded dots are not cleaned", .method = "GET", .rawPath = "/%2e%2e/x"},
    {.note = "encoded slash is not cleaned", .method = "GET", .rawPath = "/%2f/etc"},
    {.note = "root", .method = "GET", .rawPath = "/"},
    {.note = "the query is never cleaned",
     .method = "GET",
     .rawPath = "/docs/",
     .rawQuery = "a=../b"},
    {.note = "clean absolute form",
     .method = "POST",
     .form = TargetForm::Absolute,
     .rawPath = "/a"},
    {.note = "any method; dotted names are clean", .method = "BREW", .rawPath = "/.a/..."},
};

TEST(Route, AnswersOnlyTheExceptions) {
  for (const RouteCase& c : ROUTE_CASES) {
    // A new Request for each row, so nothing set by an earlier row carries over.
    Request req;
    req.method = c.method;
    req.form = c.form;
    req.rawPath = c.rawPath;
    req.rawQuery = c.rawQuery;
    req.versionMinor = c.versionMinor;
    const std::optional<Answer> routed = route(req);
    if (c.status == 0) {
      EXPECT_FALSE(routed) << c.note;
      // The optional is empty here, so the checks below, which dereference it, must be skipped.
      continue;
    }
    // ASSERT rather than EXPECT, since dereferencing an empty optional is undefined. A failure
    // here ends the whole test, leaving the later rows unchecked.
    ASSERT_TRUE(routed) << c.note;
    const Answer& answer = *routed;
    EXPECT_EQ(answer.status, c.status) << c.note;
    // An answer without a Location compares as an empty string, and its pieces are not asked for.
    EXPECT_EQ(answer.location.empty() ? "" : locationOf(answer), c.location) << c.note;
    EXPECT_EQ(answer.contentType, c.contentType) << c.note;
    // The source is checked even when no body is expected, so a HEAD or POST redirect that names a
    // link fails here.
    EXPECT_EQ(answer.body, c.body.empty() ? BodySource::None : BodySource::Link) << c.note;
    if (!c.body.empty()) {
      EXPECT_EQ(linkOf(answer), c.body) << c.note;
    }
    EXPECT_EQ(answer.closes, c.closes) << c.note;
    // Holds for every answer in the table, whether redirect, 200 or 400.
    EXPECT_FALSE(answer.recorded) << c.note;
  }
}

}  // namespace
}  // namespace quillo::http
