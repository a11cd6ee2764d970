#include "taskmill/mill/task_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "taskmill/base/fs.h"
#include "taskmill/mill/mill.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

void write(const stdfs::path& p, const std::string& text) { testing::write_file(p, text); }

void change_file(const stdfs::path& file, const std::function<void(std::string&)>& change) {
  auto text = fs::read_file(file);
  ASSERT_TRUE(text) << file;
  change(*text);
  write(file, *text);
}

// Tasks in every state, with text and JSON contents and results, labels and a schema that
// several tasks share.
void fill(const stdfs::path& dir) {
  auto schema = schema::Schema::compile(Json{{"type", "object"}});
  ASSERT_TRUE(schema);
  for (int i = 1; i <= 12; ++i) {
    Task t = Task::create(i % 4 == 0 ? Json{{"n", i}} : Json("task " + std::to_string(i)));
    t.id = "t-" + std::to_string(i);
    t.reporter = "user";
    t.created_at = 1000 + i;
    if (i % 3 == 0) t.label = "docs";
    if (i % 5 == 0) t.schema = *schema;
    Reply ask{{content::Text{"do " + t.id}}, 1, Author::kUser};
    Reply answer{{content::Text{"done " + t.id}}, 2, Author::kAssistant};
    if (i > 2) {
      t.status = i % 4 == 1 ? Status::kFailed : Status::kFinished;
      if (i == 11) t.status = Status::kInProgress;
      t.assignee = "agent-1";
      t.started_at = 2000 + i;
      if (t.is_finished()) t.finished_at = 3000 + i;
      if (t.is_failed()) t.failed_at = 3000 + i;
      ASSERT_TRUE(store::append_reply(dir, t.id, ask));
      ASSERT_TRUE(store::append_reply(dir, t.id, answer));
    }
    if (t.is_finished()) {
      ASSERT_TRUE(store::save_result(
          dir, t.id, i % 2 ? Json("result " + std::to_string(i)) : Json{{"ok", i}}));
    }
    ASSERT_TRUE(store::save_task(dir, t));
  }
}

// Each task as a caller sees it (record, result, replies), by id.
std::vector<Task> seen(const std::vector<Task>& tasks) {
  std::vector<Task> out;
  for (const Task& t : tasks) {
    Task c = t.record();
    c.result = t.result;
    c.replies = t.replies;
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.id < b.id; });
  return out;
}

// The directory read through its index answers as its files do; returns how many tasks the
// index gave.
std::size_t check(const stdfs::path& dir, const std::string& scenario) {
  SCOPED_TRACE(scenario);
  auto files = store::load_all_tasks(dir, store::OpenMode::kReadOnly);
  EXPECT_TRUE(files);
  auto known = task_index::load(dir);
  std::size_t from_known = 0;
  auto indexed = store::load_all_tasks(dir, store::OpenMode::kReadOnly, nullptr,
                                       {.known = known.get(), .from_known = &from_known});
  EXPECT_TRUE(indexed);
  EXPECT_EQ(seen(*indexed), seen(*files));
  // And the same through a Mill, whose finished tasks read their replies when asked.
  auto mill = Mill::open_readonly(dir);
  EXPECT_TRUE(mill);
  EXPECT_EQ(seen((*mill)->get_tasks()), seen(*files));
  return from_known;
}

// The task index is a cache: whatever happened to the folders or to the index itself since
// it was written, a reopen sees what the files hold.
TEST(TaskIndex, AnswersAsTheFilesDo) {
  TempDir tmp;
  stdfs::path dir = tmp.path() / "mill";
  stdfs::path index = task_index::file_in(dir);
  fill(dir);
  EXPECT_EQ(check(dir, "no index yet"), 0u);
  auto reopen = [&] { ASSERT_TRUE(Mill::open(dir)); };
  reopen();
  ASSERT_TRUE(stdfs::exists(index));
  EXPECT_EQ(check(dir, "index fresh"), 12u);

  auto t = [&](int n) { return store::task_dir(dir, "t-" + std::to_string(n)); };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::size_t expected_from_index;
  };
  std::vector<Case> cases = {
      {"task.json replaced",
       [&] {
         auto task = store::load_task(dir, "t-11");
         task->status = Status::kFailed;
         task->failed_at = 9;
         ASSERT_TRUE(store::save_task(dir, *task));
       },
       11},
      {"task.json edited in place, same size, old times put back",
       [&] {
         struct stat before;
         ASSERT_EQ(::stat((t(6) / "task.json").c_str(), &before), 0);
         change_file(t(6) / "task.json",
                     [](std::string& s) { s.replace(s.find("docs"), 4, "dogs"); });
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (t(6) / "task.json").c_str(), times, 0), 0);
       },
       11},
      {"result.json added", [&] { ASSERT_TRUE(store::save_result(dir, "t-1", Json("late"))); }, 11},
      {"result.json edited in place",
       [&] { change_file(t(3) / "result.json", [](std::string& s) { s[s.size() - 2] = 'X'; }); },
       11},
      {"result.json removed", [&] { stdfs::remove(t(10) / "result.json"); }, 11},
      {"replies appended to a finished task",
       [&] {
         ASSERT_TRUE(
             store::append_reply(dir, "t-7", Reply{{content::Text{"more"}}, 3, Author::kUser}));
       },
       12},
      {"a folder removed", [&] { stdfs::remove_all(t(9)); }, 11},
      {"a folder added",
       [&] {
         auto task = store::load_task(dir, "t-2");
         task->id = "t-13";
         ASSERT_TRUE(store::save_task(dir, *task));
       },
       11 /* of the 11 folders left */},
      {"index truncated",
       [&] { change_file(index, [](std::string& s) { s.resize(s.size() / 2); }); },
       0 /* checked below */},
      {"index cut inside its header",
       [&] { change_file(index, [](std::string& s) { s.resize(5); }); }, 0},
      {"index edited by hand",
       [&] { change_file(index, [](std::string& s) { s[s.size() - 30] ^= 0x5a; }); }, 0},
      {"index replaced by garbage", [&] { write(index, std::string(4000, '\x07')); }, 0},
  };
  for (const Case& c : cases) {
    reopen();
    c.change();
    std::size_t from_index = check(dir, c.name);
    if (c.name.starts_with("index")) {
      EXPECT_LT(from_index, 12u) << c.name;
    } else {
      EXPECT_EQ(from_index, c.expected_from_index) << c.name;
    }
  }
  // A writable open rebuilds what did not check out.
  reopen();
  EXPECT_EQ(check(dir, "rebuilt"), 12u);
}

// A finished task's conversation stays on disk until it is needed, and changing it reads it
// first: nothing of what the file held is lost.
TEST(TaskIndex, RepliesLeftOnDiskAreReadBeforeTheyChange) {
  TempDir tmp;
  stdfs::path dir = tmp.path() / "mill";
  fill(dir);
  {
    auto mill = Mill::open(dir);
    ASSERT_TRUE(mill);
    (*mill)->append_reply("t-3", Reply{{content::Text{"again"}}, 5, Author::kUser});
    ASSERT_TRUE((*mill)->edit_replies(
        "t-4", [](std::vector<Reply> r) -> Result<std::optional<std::vector<Reply>>> {
          EXPECT_EQ(r.size(), 2u);
          r.pop_back();
          return std::optional<std::vector<Reply>>(std::move(r));
        }));
    EXPECT_EQ((*mill)->get_task("t-3")->replies.size(), 3u);
  }
  auto again = Mill::open_readonly(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get_task("t-3")->replies.size(), 3u);
  EXPECT_EQ((*again)->get_task("t-4")->replies.size(), 1u);
  EXPECT_EQ((*again)->get_task("t-5")->replies.size(), 2u);

  // Replies that do not read: the task is there without them, said once; an edit is
  // refused and the file is left as it was.
  write(store::task_dir(dir, "t-8") / "replies.jsonl", "{oops}\n{}\n");
  auto mill = Mill::open(dir);
  ASSERT_TRUE(mill) << mill.error().display();
  std::vector<Event> warnings;
  (*mill)->on_event([&](const MillRef&, const Event& e) {
    if (e.name == event_names::kTaskDamaged) warnings.push_back(e);
  });
  EXPECT_TRUE((*mill)->get_task("t-8")->replies.empty());
  EXPECT_TRUE((*mill)->get_task("t-8")->is_finished());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].task_id, "t-8");
  EXPECT_NE(warnings[0].data["message"].get<std::string>().find("replies.jsonl line 1"),
            std::string::npos)
      << warnings[0].data.dump();
  auto edited = (*mill)->edit_replies(
      "t-8", [](std::vector<Reply>) -> Result<std::optional<std::vector<Reply>>> {
        return std::optional<std::vector<Reply>>(std::vector<Reply>{});
      });
  EXPECT_FALSE(edited);
  EXPECT_EQ(*fs::read_file(store::task_dir(dir, "t-8") / "replies.jsonl"), "{oops}\n{}\n");
}

}  // namespace
}  // namespace taskmill
