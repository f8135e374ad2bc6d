#include "http/core/path_clean.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillo::http {
namespace {

struct CleanCase {
  std::string_view path;
  std::string_view clean;
  const char* note;
};

const CleanCase CLEAN_CASES[] = {
    {"", "/", "empty path is the root"},
    {"/", "/", "root"},
    {"/a", "/a", "one name"},
    {"/a/b", "/a/b", "two names"},
    {"/a/b/", "/a/b/", "trailing slash stays"},
    {"a/b", "/a/b", "unrooted path gets its root"},
    {"a", "/a", "single unrooted name"},
    {"//", "/", "doubled root"},
    {"//a//b/", "/a/b/", "doubled slashes collapse"},
    {"/a///", "/a/", "several trailing slashes become one"},
    {"/./a", "/a", "dot at the start"},
    {"/a/./b", "/a/b", "dot in the middle"},
    {"/a/.", "/a", "a final dot adds no trailing slash"},
    {"/a/./", "/a/", "a dot before the trailing slash keeps it"},
    {"/.", "/", "dot at the root"},
    {".", "/", "lone dot"},
    {"/a/../b", "/b", "dot-dot removes the name before it"},
    {"/a/b/..", "/a", "a final dot-dot adds no trailing slash"},
    {"/a/b/../", "/a/", "a dot-dot before the trailing slash keeps it"},
    {"a/.", "/a", "unrooted, final dot"},
    {"/a/b/.//", "/a/b/", "final dot, then doubled slashes"},
    {"/a/..", "/", "final dot-dot back to the root"},
    {"/..", "/", "dot-dot at the root"},
    {"..", "/", "lone dot-dot"},
    {"/../x", "/x", "never above the root"},
    {"/../../a/../../b/", "/b/", "many climbs stop at the root"},
    {"/a/b/../../c/./d/", "/c/d/", "mixed segments"},
    {"/a/./../b", "/b", "dot then dot-dot"},
    {"/a//../b", "/b", "empty segment before dot-dot is dropped first"},
    {"/...", "/...", "three dots are a name"},
    {"/.a", "/.a", "a leading dot is a name"},
    {"/a.", "/a.", "a trailing dot is a name"},
    {"/..a/b..", "/..a/b..", "dot-dot inside a name"},
    {"/%2e%2e/x", "/%2e%2e/x", "encoded dots are text"},
    {"/%2E/x", "/%2E/x", "encoded dot is text"},
    {"/a%2fb/..", "/", "encoded slash is part of a name"},
    {"/x/./a%20b", "/x/a%20b", "escapes stay as they are"},
    {"/a/b\\..\\c", "/a/b\\..\\c", "backslash is no separator"},
    {std::string_view("/a\0b/./c", 8), std::string_view("/a\0b/c", 6), "a NUL byte is text"},
};

TEST(CleanPath, ResolvesRootedPaths) {
  for (const CleanCase& c : CLEAN_CASES) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.note << " [" << c.path << "]";
  }
}

// One buffer through every row in turn, longer results before shorter ones and after: what a
// row leaves behind never shows in the next.
TEST(CleanPath, IntoAReusedBufferAsWhole) {
  std::string out = "/left/over/from/before/";
  for (const CleanCase& c : CLEAN_CASES) {
    cleanPathInto(c.path, out);
    EXPECT_EQ(out, c.clean) << c.note << " [" << c.path << "]";
  }
}

TEST(CleanPath, ResultIsRootedCleanAndStable) {
  for (const CleanCase& c : CLEAN_CASES) {
    const std::string once = cleanPath(c.path);
    ASSERT_FALSE(once.empty()) << c.note;
    EXPECT_EQ(once.front(), '/') << c.note;
    EXPECT_TRUE(isCleanPath(once)) << c.note << " [" << once << "]";
    EXPECT_EQ(cleanPath(once), once) << c.note;
  }
}

TEST(IsCleanPath, AgreesWithCleanPath) {
  for (const CleanCase& c : CLEAN_CASES) {
    EXPECT_EQ(isCleanPath(c.path), cleanPath(c.path) == c.path) << c.note << " [" << c.path << "]";
  }
}

}  // namespace
}  // namespace quillo::http
