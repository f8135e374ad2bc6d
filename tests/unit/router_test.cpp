#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::http {
namespace {

constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* HANDLER = "";  // marks a row that goes to the handler

struct RouteCase {
  std::string method;
  TargetForm form;
  std::string rawPath;
  std::string rawQuery;
  int versionMinor;
  // Expected answer; status 0 means the request goes to the handler.
  int status;
  std::string location;
  std::string contentType;
  std::string body;
  bool connectionClose;
  const char* note;
};

const RouteCase ROUTE_CASES[] = {
    {"GET", TargetForm::Origin, "/a/../b", "", 1, 301, "/b", HTML,
     "<a href=\"/b\">Moved Permanently</a>.\n\n", false, "dot-dot redirects with a link body"},
    {"GET", TargetForm::Origin, "/a/../b", "x=1", 1, 301, "/b?x=1", HTML,
     "<a href=\"/b?x=1\">Moved Permanently</a>.\n\n", false, "query kept after the clean path"},
    {"GET", TargetForm::Origin, "/x/./a%20b", "", 1, 301, "/x/a%20b", HTML,
     "<a href=\"/x/a%20b\">Moved Permanently</a>.\n\n", false, "escapes left as sent"},
    {"HEAD", TargetForm::Origin, "/a/./b", "", 1, 301, "/a/b", HTML, "", false,
     "HEAD gets the type but no body"},
    {"POST", TargetForm::Origin, "/a/./b", "", 1, 301, "/a/b", "", "", false,
     "POST gets neither type nor body"},
    {"DELETE", TargetForm::Origin, "//a", "", 0, 301, "/a", "", "", false,
     "any other method redirects too"},
    {"GET", TargetForm::Origin, "/&<>\"'/../x", "q='&'", 1, 301, "/x?q='&'", HTML,
     "<a href=\"/x?q=&#39;&amp;&#39;\">Moved Permanently</a>.\n\n", false,
     "query characters escaped in the body only"},
    {"GET", TargetForm::Origin, "/&<>\"'//", "", 1, 301, "/&%3C%3E%22'/", HTML,
     "<a href=\"/&amp;%3C%3E%22&#39;/\">Moved Permanently</a>.\n\n", false,
     "< > \" percent-encoded in Location, & ' then escaped in the body"},
    {"GET", TargetForm::Origin, "/\\evil.example/.", "", 1, 301, "/%5Cevil.example", HTML,
     "<a href=\"/%5Cevil.example\">Moved Permanently</a>.\n\n", false,
     "a raw backslash is encoded: browsers would read /\\host as another host"},
    {"GET", TargetForm::Origin, "/a/../\xC3\xA9\"<x>", "", 1, 301, "/%C3%A9%22%3Cx%3E", HTML,
     "<a href=\"/%C3%A9%22%3Cx%3E\">Moved Permanently</a>.\n\n", false,
     "bytes >= 0x80 and quotes encoded in upper-case hex"},
    {"HEAD", TargetForm::Origin, "//^`{|}%7e", "q=\xC3\xA9\\^", 1, 301,
     "/%5E%60%7B%7C%7D%7e?q=\xC3\xA9\\^", HTML, "", false,
     "the path's own escapes kept, the query appended raw"},
    {"GET", TargetForm::Origin, "//a", "", 1, 301, "/a", HTML,
     "<a href=\"/a\">Moved Permanently</a>.\n\n", false, "doubled slash"},
    {"GET", TargetForm::Origin, "/docs/.", "", 1, 301, "/docs", HTML,
     "<a href=\"/docs\">Moved Permanently</a>.\n\n", false, "a final dot adds no slash"},
    {"HEAD", TargetForm::Origin, "/docs/x/..", "", 1, 301, "/docs", HTML, "", false,
     "a final dot-dot adds no slash"},
    {"HEAD", TargetForm::Origin, "/docs/./", "", 1, 301, "/docs/", HTML, "", false,
     "the trailing slash that was sent stays"},
    {"HEAD", TargetForm::Origin, "/docs/..", "", 1, 301, "/", HTML, "", false, "back to the root"},
    {"GET", TargetForm::Absolute, "", "", 1, 301, "/", HTML,
     "<a href=\"/\">Moved Permanently</a>.\n\n", false, "absolute form without a path"},
    {"GET", TargetForm::Absolute, "/a/../b", "", 1, 301, "/b", HTML,
     "<a href=\"/b\">Moved Permanently</a>.\n\n", false, "absolute form is cleaned too"},
    {"CONNECT", TargetForm::Authority, "", "", 1, 301, "/", "", "", false,
     "CONNECT host:443 redirects to the root"},
    {"CONNECT", TargetForm::Origin, "/x/../y", "", 1, 0, HANDLER, "", "", false,
     "CONNECT with a path is not cleaned"},
    {"OPTIONS", TargetForm::Asterisk, "", "", 1, 200, "", "", "", false, "OPTIONS *"},
    {"OPTIONS", TargetForm::Asterisk, "", "", 0, 200, "", "", "", false, "OPTIONS * HTTP/1.0"},
    {"GET", TargetForm::Asterisk, "", "", 1, 400, "", "", "", true, "GET * HTTP/1.1 closes"},
    {"GET", TargetForm::Asterisk, "", "", 0, 400, "", "", "", false, "GET * HTTP/1.0"},
    {"options", TargetForm::Asterisk, "", "", 1, 400, "", "", "", true,
     "methods are case-sensitive"},
    {"GET", TargetForm::Origin, "/%2e%2e/x", "", 1, 0, HANDLER, "", "", false,
     "encoded dots are not cleaned"},
    {"GET", TargetForm::Origin, "/%2f/etc", "", 1, 0, HANDLER, "", "", false,
     "encoded slash is not cleaned"},
    {"GET", TargetForm::Origin, "/", "", 1, 0, HANDLER, "", "", false, "root"},
    {"GET", TargetForm::Origin, "/docs/", "a=../b", 1, 0, HANDLER, "", "", false,
     "the query is never cleaned"},
    {"POST", TargetForm::Absolute, "/a", "", 1, 0, HANDLER, "", "", false, "clean absolute form"},
    {"BREW", TargetForm::Origin, "/.a/...", "", 1, 0, HANDLER, "", "", false,
     "any method; dotted names are clean"},
};

TEST(Route, AnswersOnlyTheExceptions) {
  for (const RouteCase& c : ROUTE_CASES) {
    Request req;
    req.method = c.method;
    req.form = c.form;
    req.rawPath = c.rawPath;
    req.rawQuery = c.rawQuery;
    req.versionMinor = c.versionMinor;
    const RouteDecision decision = route(req);
    if (c.status == 0) {
      EXPECT_TRUE(decision.toHandler) << c.note;
      continue;
    }
    ASSERT_FALSE(decision.toHandler) << c.note;
    const RouteAnswer& answer = decision.answer;
    EXPECT_EQ(answer.status, c.status) << c.note;
    EXPECT_EQ(answer.location, c.location) << c.note;
    EXPECT_EQ(answer.contentType, c.contentType) << c.note;
    EXPECT_EQ(answer.body, c.body) << c.note;
    EXPECT_EQ(answer.connectionClose, c.connectionClose) << c.note;
  }
}

TEST(PercentEncodePath, EncodesOnlyWhatCannotStandRaw) {
  const std::string_view kept = "/az-AZ_09.~!$&'()*+,;=:@%20%zz";
  EXPECT_EQ(percentEncodePath(kept), kept);
  EXPECT_EQ(percentEncodePath("\"<>\\^`{|}"), "%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(percentEncodePath("\x7f\x80\xff \t"), "%7F%80%FF%20%09");
}

TEST(HtmlEscape, WritesTheFiveEntities) {
  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(htmlEscape("%20/plain"), "%20/plain");
}

}  // namespace
}  // namespace quillo::http
