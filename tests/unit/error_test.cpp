/*
 * Checks that an error reads as operation, path and description, with the system's description in
 * lower case, and that a default-constructed one counts as no failure.
 */
#include "sys/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quillo::sys {
namespace {

TEST(Error, TextIsOpPathAndLowerCaseDescription) {
  struct Case {
    int code;
    const char* description;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},          {EISDIR, "is a directory"},
      {ENAMETOOLONG, "file name too long"},  {EMFILE, "too many open files"},
      {EINVAL, "invalid argument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeErrno(c.code), c.description) << c.code;
    const Error err = Error::fromErrno("stat", "x", c.code);
    EXPECT_TRUE(err.failed()) << c.code;
    EXPECT_TRUE(static_cast<bool>(err)) << c.code;
    EXPECT_EQ(err.text(), std::string("stat x: ") + c.description) << c.code;
  }
}

TEST(Error, TextKeepsOpAndPathAsGiven) {
  EXPECT_EQ(Error::fromErrno("open", "docs//index.html", EISDIR).text(),
            "open docs//index.html: is a directory");
  EXPECT_EQ(Error::fromErrno("read", "", EINVAL).text(), "read : invalid argument");
  // The explicit length 3 keeps the NUL inside the path; without it the string would end after a.
  // The expected text has 5 + 3 + 2 + 16 = 26 bytes, so the NUL must survive there too.
  const Error withNul = Error::fromErrno("stat", std::string("a\0b", 3), EINVAL);
  EXPECT_EQ(withNul.text(), std::string("stat a\0b: invalid argument", 26));
}

TEST(Error, DescriptionOverridesTheSystemText) {
  // The code is 0 here, yet this still counts as a failure.
  const Error err{"stat", "pipe", 0, "not a regular file"};
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "stat pipe: not a regular file");
}

TEST(Error, DefaultIsNoFailure) {
  const Error err;
  EXPECT_FALSE(err.failed());
  EXPECT_FALSE(static_cast<bool>(err));
}

}  // namespace
}  // namespace quillo::sys
