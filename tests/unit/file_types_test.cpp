// The types web assets are served with: the file handler's hint by extension, applied to what
// sniffing found.
#include "file_types.h"

#include <gtest/gtest.h>

#include <string_view>

#include "http/core/sniff.h"

namespace quillo {
namespace {

constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view XML = "text/xml; charset=utf-8";
constexpr std::string_view TEXT = "text/plain; charset=utf-8";
constexpr std::string_view BINARY = "application/octet-stream";

// The fields are, in order, the type sniffing would report, the file's path, and the type expected
// once the path's hint has been applied.
struct RefineCase {
  std::string_view sniffed;
  std::string_view fileName;
  std::string_view type;
  const char* note;
};

// A hint takes effect only on the sniffed types TEXT, XML and HTML, so "blob.js" stays binary and
// UTF-16 text stays as it is, although it is text/plain too. The extension is what follows the
// last dot of the last path part, in either letter case: "archive.tar.js" counts as js, while
// "a.css/readme" has none. A name without a known extension leaves the sniffed type alone, which
// is why "notes.txt" sniffed as HTML remains HTML.
const RefineCase REFINE_CASES[] = {
    {TEXT, "index.html", HTML, "html"},
    {TEXT, "docs/INDEX.HTM", HTML, "htm, upper case"},
    {TEXT, "site/style.css", "text/css; charset=utf-8", "css"},
    {TEXT, "app.js", "text/javascript; charset=utf-8", "js"},
    {TEXT, "mod.MJS", "text/javascript; charset=utf-8", "mjs"},
    {TEXT, "data.json", "application/json", "json"},
    {XML, "logo.svg", "image/svg+xml", "svg sniffed as xml"},
    {TEXT, "logo.svg", "image/svg+xml", "svg sniffed as text"},
    {XML, "feed.xml", XML, "xml stays"},
    {TEXT, "notes.txt", TEXT, "txt stays"},
    {TEXT, "Makefile", TEXT, "no extension"},
    {TEXT, "a.css/readme", TEXT, "dot in a directory name only"},
    {TEXT, "archive.tar.js", "text/javascript; charset=utf-8", "last dot counts"},
    {TEXT, "style.css.bak", TEXT, "css not last"},
    {TEXT, "style.cssx", TEXT, "longer extension"},
    {TEXT, "style.", TEXT, "empty extension"},
    {TEXT, "./.css", "text/css; charset=utf-8", "name that is only an extension"},
    {TEXT, ".JSON", "application/json", "four-byte extension as the whole path"},
    {TEXT, "data.jsonx", TEXT, "five-byte extension"},
    {TEXT, "x.html/a", TEXT, "known extension, then a slash within the last bytes"},
    {TEXT, "a.b/css", TEXT, "a slash where the dot would be"},
    {TEXT, "dir.css/", TEXT, "path ending in a slash"},
    {TEXT, "css", TEXT, "extension letters without a dot"},
    {TEXT, "", TEXT, "empty name"},
    {HTML, "logo.svg", "image/svg+xml", "svg that opens with a comment"},
    {HTML, "style.css", "text/css; charset=utf-8", "css that opens with a comment"},
    {HTML, "app.js", "text/javascript; charset=utf-8", "js sniffed as html"},
    {HTML, "mod.mjs", "text/javascript; charset=utf-8", "mjs sniffed as html"},
    {HTML, "data.json", "application/json", "json sniffed as html"},
    {HTML, "page.html", HTML, "html stays"},
    {HTML, "page.HTM", HTML, "htm stays"},
    {HTML, "notes.txt", HTML, "html named .txt stays"},
    {BINARY, "blob.js", BINARY, "binary is not refined"},
    {"image/png", "fake.svg", "image/png", "an image is not refined"},
    {"text/plain; charset=utf-16le", "wide.css", "text/plain; charset=utf-16le",
     "utf-16 text is not refined"},
};

TEST(WebAssetType, RefinesTextXmlOrHtmlByTheFileName) {
  for (const RefineCase& c : REFINE_CASES) {
    // The sniffed type comes from the row, so no content is sniffed here. The name alone yields
    // the hint, and applyTypeHint decides whether it replaces that type, so a failure can lie in
    // either step; the note tells which row it was.
    EXPECT_EQ(http::applyTypeHint(c.sniffed, webAssetType(c.fileName)), c.type) << c.note;
  }
}

}  // namespace
}  // namespace quillo
