#include "sys/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quillo::sys {
namespace {

constexpr int APPEND_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file-size limit makes write() stop at the limit and return the bytes it wrote, as a full
// disk does, once SIGXFSZ no longer ends the process. Both are put back on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, saved_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};

class AppendOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillo-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/access.log";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string path_;
};

// A line that only partly fits leaves no fragment, so the next line starts a line of its own.
TEST_F(AppendOnce, AShortWriteLeavesTheFileAsItWas) {
  const std::string first = "first record\n";
  ASSERT_EQ(appendOnce(path_, APPEND_FLAGS, 0644, first), AppendResult::Ok);
  {
    FileSizeLimit limit(first.size() + 5);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(appendOnce(path_, APPEND_FLAGS, 0644, "a record that does not fit\n"),
              AppendResult::WriteFailed);
    EXPECT_EQ(readWhole(path_), first) << "the fragment is cut off again";
    EXPECT_EQ(appendOnce(path_, APPEND_FLAGS, 0644, "tiny\n"), AppendResult::Ok)
        << "a line that fits is still written";
  }
  EXPECT_EQ(appendOnce(path_, APPEND_FLAGS, 0644, "last record\n"), AppendResult::Ok);
  EXPECT_EQ(readWhole(path_), first + "tiny\nlast record\n");
}

// At the limit nothing at all is written: the failure is reported and the file is untouched.
TEST_F(AppendOnce, AWriteOfNothingChangesNothing) {
  const std::string first = "exactly at the limit\n";
  ASSERT_EQ(appendOnce(path_, APPEND_FLAGS, 0644, first), AppendResult::Ok);
  FileSizeLimit limit(first.size());
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(appendOnce(path_, APPEND_FLAGS, 0644, "more\n"), AppendResult::WriteFailed);
  EXPECT_EQ(readWhole(path_), first);
}

}  // namespace
}  // namespace quillo::sys
