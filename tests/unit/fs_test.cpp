#include "sys/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// Two threads' short appends whose repairs overlap, as two event loops' on a file system that
// fills and frees again: the first repair has found the file ending at its fragment, and before
// it cuts, room appears (the limit is raised), a second thread's append comes up short behind
// it, and that thread repairs too. Were the second repair to check the size before the first
// cut and cut after it, the file would be lengthened with zeros up to the second fragment.
struct OverlapState {
  std::string path;
  off_t firstStart = 0;  // where the first append began, and where its repair cuts
  rlim_t raisedLimit = 0;
  std::thread second;
  std::atomic<int> calls{0};
  std::atomic<bool> secondChecked{false};
  std::string secondLine;
  AppendResult secondResult = AppendResult::Ok;
};
OverlapState* overlap = nullptr;

off_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Bounded: polls `done` every millisecond for at most `limit`; whether it came true.
template <typename Done>
bool pollFor(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void betweenCheckAndCut() {
  OverlapState& st = *overlap;
  if (st.calls.fetch_add(1) == 0) {
    // The first repair, between its check and its cut.
    const off_t firstEnd = sizeOf(st.path);
    rlimit raised{};
    ::getrlimit(RLIMIT_FSIZE, &raised);
    raised.rlim_cur = st.raisedLimit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &raised), 0);
    st.second = std::thread(
        [&st] { st.secondResult = appendOnce(st.path, APPEND_FLAGS, 0644, st.secondLine); });
    EXPECT_TRUE(pollFor([&] { return sizeOf(st.path) > firstEnd; }, std::chrono::seconds(10)))
        << "the second append landed behind the first fragment";
    // Give the second repair the chance to check before this cut. With the repairs exclusive it
    // waits for this one and never gets here, and the wait runs out.
    pollFor([&] { return st.secondChecked.load(); }, std::chrono::milliseconds(300));
    return;
  }
  // The second repair: its cut comes only after the first one's.
  st.secondChecked = true;
  pollFor([&] { return sizeOf(st.path) <= st.firstStart; }, std::chrono::seconds(10));
}

TEST_F(AppendOnce, OverlappingRepairsNeverLengthenTheFile) {
  const std::string first = "first record\n";
  ASSERT_EQ(appendOnce(path_, APPEND_FLAGS, 0644, first), AppendResult::Ok);
  const std::string line(40, 'a');
  OverlapState st;
  st.path = path_;
  st.firstStart = static_cast<off_t>(first.size());
  st.secondLine = std::string(39, 'b') + "\n";
  // The first append writes 20 of its 40 bytes; the second, with 20 more bytes of room, also 20.
  st.raisedLimit = first.size() + 40;
  overlap = &st;
  _afterRepairCheck = betweenCheckAndCut;
  AppendResult firstResult = AppendResult::Ok;
  {
    FileSizeLimit limit(first.size() + 20);
    ASSERT_TRUE(limit.ok());
    firstResult = appendOnce(path_, APPEND_FLAGS, 0644, line + "\n");
    if (st.second.joinable()) st.second.join();
  }
  _afterRepairCheck = nullptr;
  overlap = nullptr;
  EXPECT_GE(st.calls.load(), 1);
  EXPECT_EQ(firstResult, AppendResult::WriteFailed);
  EXPECT_EQ(st.secondResult, AppendResult::WriteFailed);
  const std::string content = readWhole(path_);
  EXPECT_EQ(content.find('\0'), std::string::npos) << "zeros in " << content.size() << " bytes";
  EXPECT_EQ(content, first) << "both fragments are cut off";
}

}  // namespace
}  // namespace quillo::sys
