#include "taskmill/mill/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "taskmill/base/fs.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::store {
namespace {

using testing::TempDir;

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const stdfs::path& p) { return *fs::read_file(p); }

Task make_task(std::string id) {
  Task t = Task::create("work");
  t.id = std::move(id);
  t.reporter = "user";
  t.created_at = 1;
  return t;
}

TEST(Store, FreshTaskWritesOnlyTaskJsonAndLoadsBack) {
  TempDir dir;
  Task t = make_task("t-1");
  ASSERT_TRUE(save_task(dir.path(), t));
  EXPECT_TRUE(stdfs::exists(dir.path() / "tasks/t-1/task.json"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks/t-1/replies.jsonl"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks/t-1/result.json"));
  EXPECT_EQ(read(dir.path() / "tasks/t-1/task.json"), t.to_pretty_json());
  // No stray temporary file is left beside it.
  int entries = 0;
  for (auto& e : stdfs::directory_iterator(dir.path() / "tasks/t-1")) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);

  auto back = load_task(dir.path(), "t-1");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, t);
}

TEST(Store, RepliesAppendRewriteAndLenientLines) {
  TempDir dir;
  Reply a{{content::Text{"a"}}, 1, Author::kUser};
  Reply b{{content::Text{"b"}}, 2, Author::kAssistant};
  ASSERT_TRUE(append_reply(dir.path(), "t-1", a));
  ASSERT_TRUE(append_reply(dir.path(), "t-1", b));
  EXPECT_EQ(*load_replies(dir.path(), "t-1"), (std::vector<Reply>{a, b}));
  ASSERT_TRUE(save_replies(dir.path(), "t-1", {b}));
  EXPECT_EQ(read(dir.path() / "tasks/t-1/replies.jsonl"), b.to_json_line() + "\n");

  // Blank lines and CRLF endings read; an empty file is no replies; no file is no replies.
  write(dir.path() / "tasks/t-2/replies.jsonl", "\n" + a.to_json_line() + "\r\n\n" + b.to_json_line() + "\n");
  EXPECT_EQ(*load_replies(dir.path(), "t-2"), (std::vector<Reply>{a, b}));
  write(dir.path() / "tasks/t-3/replies.jsonl", "");
  EXPECT_TRUE(load_replies(dir.path(), "t-3")->empty());
  EXPECT_TRUE(load_replies(dir.path(), "t-4")->empty());
}

TEST(Store, TornLastReplyLineIsDroppedButABadLineElsewhereFails) {
  TempDir dir;
  Reply a{{content::Text{"a"}}, 1, Author::kUser};
  std::string torn = a.to_json_line() + "\n" + a.to_json_line().substr(0, 10);
  write(dir.path() / "tasks/t-1/replies.jsonl", torn);
  EXPECT_EQ(*load_replies(dir.path(), "t-1"), std::vector<Reply>{a});

  write(dir.path() / "tasks/t-2/replies.jsonl", "{oops}\n" + a.to_json_line() + "\n");
  auto bad = load_replies(dir.path(), "t-2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kIo);
}

TEST(Store, Results) {
  TempDir dir;
  EXPECT_EQ(*load_result(dir.path(), "t-1"), std::nullopt);
  write(dir.path() / "tasks/t-1/result.json", "42");
  EXPECT_EQ(*load_result(dir.path(), "t-1"), Json(42));
  ASSERT_TRUE(save_result(dir.path(), "t-2", Json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(read(result_path(dir.path(), "t-2")), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  ASSERT_TRUE(save_result(dir.path(), "t-2", std::nullopt));  // leaves the file alone
  EXPECT_TRUE(stdfs::exists(result_path(dir.path(), "t-2")));
}

TEST(Store, MaxExistingTaskIdCountsFilesAndFoldersWithNumbers) {
  TempDir dir;
  EXPECT_EQ(max_existing_task_id(dir.path()), 0u);
  stdfs::create_directories(dir.path() / "tasks/t-3");
  stdfs::create_directories(dir.path() / "tasks/t-10");
  stdfs::create_directories(dir.path() / "tasks/notes");
  write(dir.path() / "tasks/t-12", "a file");
  EXPECT_EQ(max_existing_task_id(dir.path()), 12u);
}

TEST(Store, LoadAllSkipsFoldersWithoutTaskJsonAndReportsBadRecords) {
  TempDir dir;
  ASSERT_TRUE(save_task(dir.path(), make_task("t-1")));
  stdfs::create_directories(dir.path() / "tasks/t-5");  // left by a crash: skipped
  write(dir.path() / "tasks/.t-1.tmp.1.0", "stray");
  auto all = load_all_tasks(dir.path());
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at(0).id, "t-1");

  struct Case {
    std::string folder, task_json, prefix;
  } cases[] = {
      {"t-2", "not json", "task t-2 could not be read: "},
      {"t-3", R"({"task":1,"id":"../../x","status":"todo","reporter":"r","created_at":1})",
       "task t-3 could not be read: invalid task id"},
      {"t-4", R"({"task":1,"id":"..","status":"todo","reporter":"r","created_at":1})",
       "task t-4 could not be read: invalid task id"},
      {"t-6", R"({"task":1,"status":"todo","reporter":"r","created_at":1})",
       "task t-6 could not be read: missing field `id`"},
  };
  for (const auto& c : cases) {
    TempDir d;
    write(d.path() / "tasks" / c.folder / "task.json", c.task_json);
    auto r = load_all_tasks(d.path());
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().kind(), ErrorKind::kIo);
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
  }
}

TEST(Store, ToolOutputsStayInsideTheTaskFolder) {
  TempDir dir;
  auto path = write_tool_output(dir.path(), "t-1", "call_7", "full output");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "tasks/t-1/outputs/call_7.txt");
  EXPECT_EQ(read(dir.path() / *path), "full output");
  EXPECT_FALSE(write_tool_output(dir.path(), "t-1", "../../escape", "x"));
  EXPECT_FALSE(write_tool_output(dir.path(), "t-1", "", "x"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks/escape.txt"));
}

TEST(Fs, AtomicWriteFailureLeavesOldFileAndNoTemporary) {
  TempDir dir;
  auto target = dir.path() / "sub" / "file.json";
  ASSERT_TRUE(fs::write_atomic(target, "old"));
  // A directory in the way of the rename: the write fails and the old content stays.
  auto blocked = dir.path() / "sub" / "dir";
  stdfs::create_directories(blocked / "inner");
  auto r = fs::write_atomic(blocked, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kIo);
  EXPECT_TRUE(r.error().display().find("(os error ") != std::string::npos);
  EXPECT_EQ(read(target), "old");
  for (auto& e : stdfs::directory_iterator(dir.path() / "sub")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

}  // namespace
}  // namespace taskmill::store
