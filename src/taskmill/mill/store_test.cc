/*
 * Exercises the on-disk task store, using a fresh temporary directory for each test or case. It
 * covers saving and loading task.json; appending, rewriting and leniently reading replies.jsonl;
 * sealing a cut log tail; results; the highest numeric task id; loading every task and the text of
 * its errors; removing temporaries left by dead writers; tool output paths; and the atomic write
 * beneath them. Most tests plant exact bytes with write, read them back through the store's
 * functions and compare with literal expected text or values.
 */
#include "taskmill/mill/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "taskmill/base/fs.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::store {
namespace {

using testing::TempDir;

void write(const stdfs::path& p, const std::string& text) { testing::write_file(p, text); }

std::string read(const stdfs::path& p) { return *fs::read_file(p); }

// Fixes the id, reporter and creation time, so file paths and expected contents can be spelled out
// literally.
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
  // Every entry has a non-empty path, so this counts all entries; a count of 1 means task.json is
  // alone in the folder.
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
  // save_replies rewrites the whole log, so only b remains, as one line ending in a newline.
  ASSERT_TRUE(save_replies(dir.path(), "t-1", {b}));
  EXPECT_EQ(read(dir.path() / "tasks/t-1/replies.jsonl"), b.to_json_line() + "\n");

  // Blank lines and CRLF endings read; an empty file is no replies; no file is no replies.
  write(dir.path() / "tasks/t-2/replies.jsonl",
        "\n" + a.to_json_line() + "\r\n\n" + b.to_json_line() + "\n");
  // The leading blank line, the CRLF ending and the blank line between records are all skipped,
  // leaving exactly a and b.
  EXPECT_EQ(*load_replies(dir.path(), "t-2"), (std::vector<Reply>{a, b}));
  write(dir.path() / "tasks/t-3/replies.jsonl", "");
  EXPECT_TRUE(load_replies(dir.path(), "t-3")->empty());
  // t-4 has no folder at all, which still reads as an empty list rather than an error.
  EXPECT_TRUE(load_replies(dir.path(), "t-4")->empty());
}

TEST(Store, TornLastReplyLineIsDroppedButABadLineElsewhereFails) {
  TempDir dir;
  Reply a{{content::Text{"a"}}, 1, Author::kUser};
  // A complete line followed by the first 10 characters of a second one, with no newline, as an
  // append cut short would leave.
  std::string torn = a.to_json_line() + "\n" + a.to_json_line().substr(0, 10);
  write(dir.path() / "tasks/t-1/replies.jsonl", torn);
  EXPECT_EQ(*load_replies(dir.path(), "t-1"), std::vector<Reply>{a});

  // Here the bad line is terminated and a good line follows it, so it is not a torn tail and the
  // whole load fails as kIo.
  write(dir.path() / "tasks/t-2/replies.jsonl", "{oops}\n" + a.to_json_line() + "\n");
  auto bad = load_replies(dir.path(), "t-2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kIo);
}

// A crash can cut an append short; the log is sealed at open so that the next append does
// not run on from the cut line and make it a bad line in the middle.
TEST(Store, SealingALogTail) {
  Reply a{{content::Text{"a"}}, 1, Author::kUser};
  std::string line = a.to_json_line();
  struct Case {
    // before is the planted log; after is what sealing must leave.
    std::string before, after;
  } cases[] = {
      {line + "\n" + line.substr(0, 9), line + "\n"},  // cut line removed
      {line.substr(0, 9), ""},
      {line + "\n" + line, line + "\n" + line + "\n"},  // whole line, newline added
      {line + "\n", line + "\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.path() / "tasks/t-1/replies.jsonl";
    write(path, c.before);
    // After sealing, each case is checked by appending a reply and reloading. The load succeeds
    // only if the append began on a fresh line.
    seal_log_tail(path);
    EXPECT_EQ(read(path), c.after) << c.before;
    ASSERT_TRUE(append_reply(dir.path(), "t-1", a));
    EXPECT_TRUE(load_replies(dir.path(), "t-1")) << c.before;
  }
  TempDir dir;
  // Sealing a log that does not exist must not create it.
  seal_log_tail(dir.path() / "missing.jsonl");
  EXPECT_FALSE(stdfs::exists(dir.path() / "missing.jsonl"));
}

TEST(Store, Results) {
  TempDir dir;
  // A missing result.json is a successful load holding nullopt, not an error.
  EXPECT_EQ(*load_result(dir.path(), "t-1"), std::nullopt);
  write(dir.path() / "tasks/t-1/result.json", "42");
  EXPECT_EQ(*load_result(dir.path(), "t-1"), Json(42));
  ASSERT_TRUE(save_result(dir.path(), "t-2", Json{{"b", 1}, {"a", 2}}));
  // Keys come out sorted ("a" before "b", although b was given first), indented by two spaces,
  // with no trailing newline.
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
  // Folder t-3, folder t-10 and file t-12 all count, while "notes" has no number. The answer is
  // the numeric maximum 12; by string order "t-3" would sort above "t-12".
  EXPECT_EQ(max_existing_task_id(dir.path()), 12u);
}

TEST(Store, LoadAllSkipsFoldersWithoutTaskJson) {
  TempDir dir;
  ASSERT_TRUE(save_task(dir.path(), make_task("t-1")));
  stdfs::create_directories(dir.path() / "tasks/t-5");  // left by a crash: skipped
  // A dot-prefixed temporary name directly under tasks/ is not taken for a task folder.
  write(dir.path() / "tasks/.t-1.tmp.1.0", "stray");
  auto all = load_all_tasks(dir.path());
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at(0).id, "t-1");
}

// Builds a minimal task.json with the given id, so cases can plant ids that disagree with the
// folder name.
std::string record(const std::string& id) {
  return R"({"task":1,"id":")" + id + R"(","status":"todo","reporter":"r","created_at":1})";
}

// Every load error names the task, the file and, in a log, the line; texts stay valid UTF-8.
TEST(Store, LoadErrorsNameTheFileAndTheLine) {
  Reply a{{content::Text{"a"}}, 1, Author::kUser};
  std::string line = a.to_json_line() + "\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to tasks/t-1
    std::string expected;                                    // prefix of the error text
  } cases[] = {
      {"not json",
       {{"task.json", "not json"}},
       "task t-1 could not be read: tasks/t-1/task.json: parse error at line 1, column "},
      {"id escapes",
       {{"task.json", record("../../x")}},
       "task t-1 could not be read: tasks/t-1/task.json: holds id \"../../x\", not the folder's"},
      {"id of another task",
       {{"task.json", record("t-2")}},
       "task t-1 could not be read: tasks/t-1/task.json: holds id \"t-2\", not the folder's"},
      {"missing id",
       {{"task.json", R"({"task":1,"status":"todo","reporter":"r","created_at":1})"}},
       "task t-1 could not be read: tasks/t-1/task.json: missing field `id`"},
      {"task.json not UTF-8",
       {{"task.json", "{\n  \"task\": \"caf\xe9\"\n}"}},
       "task t-1 could not be read: tasks/t-1/task.json: invalid UTF-8 at line 2, column 15"},
      {"result not UTF-8",
       {{"task.json", record("t-1")}, {"result.json", "\"\xff\""}},
       "task t-1 could not be read: tasks/t-1/result.json: invalid UTF-8 at line 1, column 2"},
      {"result is a folder",
       {{"task.json", record("t-1")}, {"result.json/x", ""}},
       "task t-1 could not be read: tasks/t-1/result.json: Is a directory (os error 21)"},
      {"bad middle reply",
       {{"task.json", record("t-1")}, {"replies.jsonl", line + "{oops}\n" + line}},
       "task t-1 could not be read: tasks/t-1/replies.jsonl line 2: parse error at column "},
      {"reply not UTF-8",
       {{"task.json", record("t-1")}, {"replies.jsonl", line + line + "\"\xc3(\"\n"}},
       "task t-1 could not be read: tasks/t-1/replies.jsonl line 3: invalid UTF-8 at column 2"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& [file, text] : c.files) write(d.path() / "tasks/t-1" / file, text);
    auto r = load_all_tasks(d.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::kIo) << c.name;
    // Only a prefix is compared, because the rest (parse columns, operating system text) is not
    // pinned down.
    EXPECT_TRUE(r.error().display().starts_with(c.expected))
        << c.name << ": " << r.error().display();
    // The raw non-UTF-8 byte sequences planted by the cases must never be copied into the message.
    for (const char* raw : {"\xe9", "\xff", "\xc3("}) {
      EXPECT_EQ(r.error().display().find(raw), std::string::npos) << c.name;
    }
  }
}

// The pid of a process that has ended (and been reaped).
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Reaping matters, because an unreaped child stays a zombie whose pid still exists.
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(Store, OpenRemovesTemporariesOfWritersThatDied) {
  TempDir dir;
  std::string dead = std::to_string(dead_pid());
  std::string alive = std::to_string(getpid());
  ASSERT_TRUE(save_task(dir.path(), make_task("t-1")));
  auto t1 = dir.path() / "tasks/t-1";
  // Temporaries are named "." + file + ".tmp." + pid + "." + n. This one belongs to a dead pid, so
  // a writable open removes it.
  write(t1 / (".task.json.tmp." + dead + ".3"), "{");
  write(t1 / (".result.json.tmp." + alive + ".4"), "1");  // a write of ours in flight
  // Temporaries in the outputs subfolder are also swept.
  write(t1 / "outputs" / (".call_1.txt.tmp." + dead + ".5"), "x");
  // The pid field "x" is not a number, so the file is left alone.
  write(t1 / ".notes.tmp.x.1", "not ours");
  // A crash during a task's very first write leaves a folder with only the temporary.
  write(dir.path() / "tasks/t-2" / (".task.json.tmp." + dead + ".0"), "{");

  // The read-only open must not change the disk, so the dead writer's temporary is still there
  // afterwards.
  auto read_only = load_all_tasks(dir.path(), OpenMode::kReadOnly);
  ASSERT_TRUE(read_only);
  EXPECT_TRUE(stdfs::exists(t1 / (".task.json.tmp." + dead + ".3")));  // read-only touches nothing

  auto all = load_all_tasks(dir.path());
  ASSERT_TRUE(all) << all.error().display();
  // t-2 holds only a temporary and no task.json, so it is not counted as a task.
  EXPECT_EQ(all->size(), 1u);
  EXPECT_FALSE(stdfs::exists(t1 / (".task.json.tmp." + dead + ".3")));
  EXPECT_FALSE(stdfs::exists(t1 / "outputs" / (".call_1.txt.tmp." + dead + ".5")));
  // The temporary in t-2 is still removed, even though that folder yields no task.
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks/t-2" / (".task.json.tmp." + dead + ".0")));
  EXPECT_TRUE(stdfs::exists(t1 / (".result.json.tmp." + alive + ".4")));
  EXPECT_TRUE(stdfs::exists(t1 / ".notes.tmp.x.1"));
  EXPECT_TRUE(stdfs::exists(t1 / "task.json"));
}

TEST(Store, ToolOutputsStayInsideTheTaskFolder) {
  TempDir dir;
  auto path = write_tool_output(dir.path(), "t-1", "call_7", "full output");
  ASSERT_TRUE(path);
  // The returned path is relative to the store directory.
  EXPECT_EQ(*path, "tasks/t-1/outputs/call_7.txt");
  EXPECT_EQ(read(dir.path() / *path), "full output");
  // An id containing ".." and an empty id are both refused before anything is written.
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
  // The target is a non-empty directory, so the final rename over it fails.
  stdfs::create_directories(blocked / "inner");
  auto r = fs::write_atomic(blocked, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kIo);
  // The error text carries the operating system's error number.
  EXPECT_TRUE(r.error().display().find("(os error ") != std::string::npos);
  EXPECT_EQ(read(target), "old");
  // A leading dot marks a temporary, so none may remain in sub after the failure.
  for (auto& e : stdfs::directory_iterator(dir.path() / "sub")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

}  // namespace
}  // namespace taskmill::store
