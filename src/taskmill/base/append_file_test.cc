#include "taskmill/base/append_file.h"

#include <gtest/gtest.h>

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
