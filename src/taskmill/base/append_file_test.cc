#include "taskmill/base/append_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "taskmill/base/fs.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::fs {
namespace {

using testing::TempDir;

std::string read(const std::filesystem::path& path) {
  return read_file(path).value_or("<missing>");
}

TEST(AppendFile, KeepsWholeLinesAcrossWritersAndRemoval) {
  TempDir dir;
  auto path = dir.path() / "deep/er/events.jsonl";
  AppendFile a, b;
  ASSERT_TRUE(a.append_line(path, "one"));  // parents made on first use
  ASSERT_TRUE(b.append_line(path, "two"));  // a second writer appends after, not over
  ASSERT_TRUE(a.append_line(path, "three"));
  EXPECT_EQ(read(path), "one\ntwo\nthree\n");

  // A log removed while held open must not swallow later lines.
  std::filesystem::remove(path);
  ASSERT_TRUE(a.append_line(path, "four"));
  EXPECT_EQ(read(path), "four\n");

  // Another path is another file; closing lets the next append reopen.
  ASSERT_TRUE(a.append_line(dir.path() / "other.jsonl", "x"));
  a.close();
  ASSERT_TRUE(a.append_line(path, "five"));
  EXPECT_EQ(read(path), "four\nfive\n");
  EXPECT_EQ(read(dir.path() / "other.jsonl"), "x\n");
}

TEST(AppendFile, ReportsAnUnwritablePath) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir.path() / "file", "x"));
  AppendFile log;
  auto r = log.append_line(dir.path() / "file/events.jsonl", "x");  // a file as a folder
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kIo);
}

// Lowers the file size limit for the scope, the way a full disk refuses the rest of a write
// after taking part of it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lower = previous_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST(AppendLine, AFailedWriteLeavesNoPartOfItsLine) {
  AppendFile held;
  using Append = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
  std::pair<const char*, Append> writers[] = {
      {"AppendFile", [&](const auto& p, auto line) { return held.append_line(p, line); }},
      {"append_line", [](const auto& p, auto line) { return append_line(p, line); }},
  };
  for (auto& [name, append] : writers) {
    TempDir dir;
    auto path = dir.path() / "log.jsonl";
    ASSERT_TRUE(append(path, "first")) << name;
    {
      FileSizeLimit limit(16);  // room for 10 of the line's bytes, then EFBIG
      auto r = append(path, std::string(100, 'x'));
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().os_errno(), EFBIG) << name;
    }
    EXPECT_EQ(read(path), "first\n") << name;
    ASSERT_TRUE(append(path, "second")) << name;
    EXPECT_EQ(read(path), "first\nsecond\n") << name;
  }
}

TEST(WriteAtomic, ReplacesUnderEitherDurability) {
  TempDir dir;
  for (Durability d : {Durability::kProcessCrash, Durability::kPowerLoss}) {
    set_durability(d);
    auto path = dir.path() / "a/b/task.json";
    ASSERT_TRUE(write_atomic(path, "first"));
    ASSERT_TRUE(write_atomic(path, "second"));
    EXPECT_EQ(read(path), "second");
    std::filesystem::remove_all(dir.path() / "a");
  }
  EXPECT_EQ(durability(), Durability::kPowerLoss);
}

}  // namespace
}  // namespace taskmill::fs
