/*
 * Tests for the Mill, each run against a temporary directory. They cover task numbering,
 * persistence across a reopen, the directory lock, final statuses, cancellation, reply editing,
 * the path of emitted events to observers, the log, statistics and waiters, and claiming by
 * agents. Two helpers support them: logged() reads back the stored event log, and collect()
 * registers an observer that records every event. Most tests register an observer, even an empty
 * one, before they dispatch tasks.
 */
#include "taskmill/mill/mill.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "taskmill/base/fs.h"
#include "taskmill/mill/store.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// Copies the mill's stored event log into a vector, so tests can count entries or compare their
// names. Events that are only observed and never logged, such as text chunks, do not appear here.
std::vector<Event> logged(const MillRef& mill) {
  std::vector<Event> out;
  mill->for_each_logged_event([&](Event&& e) {
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

// Observers silence the default stderr line; tests collect events instead.
std::shared_ptr<std::vector<Event>> collect(const MillRef& mill) {
  // Both the vector and its mutex are held by shared_ptr inside the observer, so they outlive this
  // helper. The lock keeps events emitted from more than one thread from racing on push_back.
  auto seen = std::make_shared<std::vector<Event>>();
  auto mutex = std::make_shared<std::mutex>();
  mill->on_event([seen, mutex](const MillRef&, const Event& e) {
    std::lock_guard lock(*mutex);
    seen->push_back(e);
  });
  return seen;
}

TEST(Mill, InsertNumbersStoresAndAnnounces) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  auto seen = collect(mill);
  Task t = Task::create("first");
  t.label = "docs";
  t.status = Status::kFinished;  // ignored: inserts always start as todo
  t.id = "t-99";
  EXPECT_EQ(mill->insert(t, "host"), "t-1");
  EXPECT_EQ(mill->dispatch(Task::create("second")), "t-2");

  auto got = mill->get_task("t-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::kTodo);
  EXPECT_EQ(got->reporter, "host");
  EXPECT_EQ(got->label, "docs");
  EXPECT_GT(got->created_at, 0u);
  EXPECT_TRUE(stdfs::exists(dir.path() / "tasks/t-1/task.json"));
  // A task with no replies yet has no replies file on disk.
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks/t-1/replies.jsonl"));

  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ(seen->at(0).name, "task_created");
  EXPECT_EQ(seen->at(0).agent_id, "host");
  EXPECT_EQ(seen->at(0).label, "docs");
  // dispatch announces its task with "user" as the agent, where insert used the name passed to it.
  EXPECT_EQ(seen->at(1).agent_id, "user");
  EXPECT_EQ(logged(mill).size(), 2u);
}

// The 30 tasks are likely created within one timestamp, so the order has to come from the number.
// Sorting as text would put t-10 before t-2, and index 1 would then fail to be t-2.
TEST(Mill, CreationOrderBreaksTiesByNumber) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(mill->dispatch(Task::create(i)));
  auto tasks = mill->get_tasks();
  ASSERT_EQ(tasks.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(tasks[i].id, "t-" + std::to_string(i + 1));
}

// Empty folders t-3 and t-10 are not loaded as tasks, yet numbering goes past the highest one. The
// next id is t-11, not t-4, and only the new task is listed.
TEST(Mill, NumberingContinuesAfterEveryTaskFolder) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "tasks/t-3");
  stdfs::create_directories(dir.path() / "tasks/t-10");
  auto fresh = Mill::create(dir.path());
  fresh->on_event([](const MillRef&, const Event&) {});
  EXPECT_EQ(fresh->dispatch(Task::create("x")), "t-11");
  EXPECT_EQ(fresh->get_tasks().size(), 1u);

  // A reopened Mill numbers after folders that did not load too (t-12 has no task.json).
  stdfs::create_directories(dir.path() / "tasks/t-12");
  { std::ofstream(dir.path() / "tasks/t-12/replies.jsonl") << "stale\n"; }
  auto reopened = Mill::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  (*reopened)->on_event([](const MillRef&, const Event&) {});
  EXPECT_EQ((*reopened)->get_tasks().size(), 1u);
  // t-12 has a replies file but no task.json. It still raises the next number to 13.
  EXPECT_EQ((*reopened)->dispatch(Task::create("y")), "t-13");
}

// Writes tasks, a reply, a result, an error and usage events, then checks that a fresh open
// rebuilds them from disk.
TEST(Mill, ReopenRestoresTasksRepliesResultsErrorsAndStatistics) {
  TempDir dir;
  {
    auto mill = Mill::create(dir.path());
    mill->on_event([](const MillRef&, const Event&) {});
    ASSERT_TRUE(mill->dispatch(Task::create("a")));
    ASSERT_TRUE(mill->dispatch(Task::create("b")));
    mill->append_reply("t-1", Reply::user_text("hello"));
    ASSERT_TRUE(mill->set_task_finished("t-1", 42));
    // tool_call_failed is stored as an error on t-2, and the reopen restores it as t-2's one
    // error.
    mill->emit(Event("tool_call_failed").with_task("t-2").with_data({{"message", "x"}}));
    mill->emit(Event("request_finished")
                   .with_task("t-2")
                   .with_data({{"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}));
    mill->emit(Event("request_finished")
                   .with_task("t-2")
                   .with_data({{"usage", {{"input_tokens", 20}, {"output_tokens", 1}}}}));
    mill->emit(Event("request_finished")
                   .with_task("t-1")
                   .with_data({{"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}));
    mill->emit(Event("compaction_finished").with_task("t-1").with_data({{"trigger", "reactive"}}));
  }
  auto mill = Mill::open(dir.path());
  ASSERT_TRUE(mill) << mill.error().display();
  auto t1 = (*mill)->get_task("t-1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->status, Status::kFinished);
  EXPECT_EQ(t1->result, Json(42));
  ASSERT_EQ(t1->replies.size(), 1u);
  auto t2 = (*mill)->get_task("t-2");
  ASSERT_EQ(t2->errors.size(), 1u);
  EXPECT_EQ(t2->errors[0].name, "tool_call_failed");
  // The input token total is 10 + 20 + 5 = 35. It includes t-1's 5, even though compaction later
  // cleared t-1's per-task usage.
  EXPECT_EQ((*mill)->stats().input_tokens(), 35u);
  EXPECT_EQ((*mill)->stats().usage_for_task("t-2").size(), 2u);
  EXPECT_TRUE((*mill)->stats().usage_for_task("t-1").empty());  // compacted since
  EXPECT_EQ((*mill)->stats().duration_millis(), std::nullopt);
}

// A task.json holding only "{" makes the whole open fail rather than skipping the task, and the
// message names the task id.
TEST(Mill, OpenFailsOnABadRecordWithItsName) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "tasks/t-4");
  std::ofstream(dir.path() / "tasks/t-4/task.json") << "{";
  auto mill = Mill::open(dir.path());
  ASSERT_FALSE(mill);
  EXPECT_TRUE(mill.error().display().starts_with("task t-4 could not be read: "))
      << mill.error().display();
}

// Whoever hears of a task (a handler, a waiter, a killed process's last words) can count on
// finding it on disk in the state announced.
TEST(Mill, EveryChangeIsOnDiskBeforeItIsAnnounced) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  std::vector<std::string> problems;
  // On each event that carries a task id, this observer reloads the task from disk through
  // store::load_task. It records a problem whenever the stored status, or the stored result for
  // task_finished, differs from what the event announces.
  mill->on_event([&](const MillRef&, const Event& e) {
    if (e.task_id.empty()) return;
    auto on_disk = store::load_task(dir.path(), e.task_id);
    if (!on_disk) {
      problems.push_back(e.name + ": " + on_disk.error().display());
      return;
    }
    auto expect = [&](Status status) {
      if (on_disk->status != status)
        problems.push_back(e.name + ": " + std::string(to_string(on_disk->status)));
    };
    if (e.name == "task_created") expect(Status::kTodo);
    if (e.name == "task_started") expect(Status::kInProgress);
    if (e.name == "task_failed") expect(Status::kFailed);
    if (e.name == "task_finished") {
      expect(Status::kFinished);
      if (on_disk->result != Json("done")) problems.push_back("task_finished: result not on disk");
    }
  });
  ASSERT_TRUE(mill->dispatch(Task::create("a")));
  ASSERT_TRUE(mill->dispatch(Task::create("b")));
  // An unlabelled claim takes t-1. Its result is stored before the final status, so task_finished
  // must find "done" already on disk.
  ASSERT_TRUE(mill->claim("agent-1", std::nullopt, false));
  ASSERT_TRUE(mill->set_result("t-1", "done"));
  ASSERT_TRUE(mill->set_final_status("t-1", Status::kFinished, "agent-1"));
  ASSERT_TRUE(mill->set_task_failed("t-2"));
  EXPECT_EQ(problems, std::vector<std::string>{});
}

// Numbers already taken on disk are skipped, and the counter stops at a fixed last id instead of
// wrapping.
TEST(Mill, NumbersSkipFoldersThatExistAndEndAtTheLast) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  EXPECT_EQ(mill->dispatch(Task::create("a")), "t-1");
  // Folders made behind the counter's back (by hand, or left by a crash) are never reused.
  stdfs::create_directories(dir.path() / "tasks/t-2");
  // A plain file named t-3 occupies its number just as a folder does, so the next task gets t-4.
  std::ofstream(dir.path() / "tasks/t-3") << "a file";
  EXPECT_EQ(mill->dispatch(Task::create("b")), "t-4");

  TempDir end;
  stdfs::create_directories(end.path() / "tasks/t-4294967293");
  auto last = Mill::create(end.path());
  last->on_event([](const MillRef&, const Event&) {});
  EXPECT_EQ(last->dispatch(Task::create("x")), "t-4294967294");
  // Refusal repeats with the same message on every try. It creates no t-0 folder and adds no task.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = last->dispatch(Task::create("y"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "no task ids left in " + end.path().string() + ": t-4294967294 is the last");
  }
  EXPECT_FALSE(stdfs::exists(end.path() / "tasks/t-0"));
  EXPECT_EQ(last->get_tasks().size(), 1u);
}

// Values as deep as any entry point accepts are written and read back.
TEST(Mill, DeepestAcceptedValuesReopen) {
  TempDir dir;
  Json deep = "core";
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) deep = Json::array({deep});
  ASSERT_TRUE(parse_json(to_compact(deep)));
  {
    auto mill = Mill::create(dir.path());
    mill->on_event([](const MillRef&, const Event&) {});
    ASSERT_TRUE(mill->dispatch(Task::create(deep)));
    mill->append_reply(
        "t-1", Reply::make(Author::kAssistant, {content::ToolUse{"call_1", "finish", deep}}));
    ASSERT_TRUE(mill->set_task_finished("t-1", deep));
  }
  auto mill = Mill::open(dir.path());
  ASSERT_TRUE(mill) << mill.error().display();
  EXPECT_EQ((*mill)->get_task("t-1")->task, deep);
  EXPECT_EQ((*mill)->get_task("t-1")->result, deep);
  // The task_finished event in the log carries the result as its data, at full depth too.
  auto finished = (*mill)->find_event(*query::Query::create("event.name = task_finished"));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->data, deep);
}

// Two opens in one process share the directory lock, counted per open. The lock file holds the
// process id and a newline.
TEST(MillDir, OneProcessWritesADirectoryAndSharesItWithin) {
  TempDir dir;
  {
    auto first = Mill::open(dir.path());
    ASSERT_TRUE(first) << first.error().display();
    auto second = Mill::open(dir.path());  // same process: shared
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(DirLock::shares(dir.path()), 2);
    EXPECT_EQ(*fs::read_file(dir.path() / "lock"), std::to_string(getpid()) + "\n");
    (*first)->close();
    (*first)->close();  // idempotent
    EXPECT_EQ(DirLock::shares(dir.path()), 1);
    // A closed Mill refuses writes, and its error names the directory.
    auto refused = (*first)->dispatch(Task::create("late"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the Mill on " + dir.path().string() + " is closed");

    // Read-only opening takes no share and writes nothing.
    auto reader = Mill::open_readonly(dir.path());
    ASSERT_TRUE(reader);
    EXPECT_EQ(DirLock::shares(dir.path()), 1);
    EXPECT_FALSE((*reader)->dispatch(Task::create("no")));
  }
  // Leaving the scope destroys both Mills and the reader, and the count drops to zero.
  EXPECT_EQ(DirLock::shares(dir.path()), 0);  // the last Mill gone gives it back

  // A Mill that reads nothing takes the lock with its first task.
  auto lazy = Mill::create(dir.path() / "lazy");
  lazy->on_event([](const MillRef&, const Event&) {});
  EXPECT_EQ(DirLock::shares(dir.path() / "lazy"), 0);
  ASSERT_TRUE(lazy->dispatch(Task::create("a")));
  EXPECT_EQ(DirLock::shares(dir.path() / "lazy"), 1);
}

// Opening a missing directory read-only succeeds with an empty task list and leaves the directory
// absent.
TEST(MillDir, ReadOnlyOpenCreatesNothing) {
  TempDir dir;
  auto missing = Mill::open_readonly(dir.path() / "absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->get_tasks().empty());
  EXPECT_FALSE(stdfs::exists(dir.path() / "absent"));
}

TEST(Mill, InProgressTasksOfAbsentAgentsAreNamed) {
  TempDir dir;
  {
    auto mill = Mill::create(dir.path());
    mill->on_event([](const MillRef&, const Event&) {});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mill->dispatch(Task::create(i)));
    ASSERT_TRUE(mill->claim("agent-2", std::nullopt, false));
    ASSERT_TRUE(mill->claim("agent-3", std::nullopt, false));
    ASSERT_TRUE(mill->claim("agent-2", std::nullopt, false));
  }
  auto mill = Mill::open(dir.path());
  ASSERT_TRUE(mill);
  using Orphans = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ((*mill)->orphaned_tasks(),
            (Orphans{{"agent-2", {"t-1", "t-3"}}, {"agent-3", {"t-2"}}}));
}

// Once a task is finished, a second finish and a later failure both report success but change
// nothing. The first result, its finish time and its single task_finished event remain.
TEST(Mill, FinalStatusesAreFinal) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  auto seen = collect(mill);
  ASSERT_TRUE(mill->dispatch(Task::create("a")));
  ASSERT_TRUE(mill->set_task_finished("t-1", "first"));
  ASSERT_TRUE(mill->set_task_finished("t-1", "second"));
  ASSERT_TRUE(mill->set_task_failed("t-1"));
  auto t = mill->get_task("t-1");
  EXPECT_EQ(t->status, Status::kFinished);
  EXPECT_EQ(t->result, Json("first"));
  EXPECT_TRUE(t->finished_at);
  EXPECT_FALSE(t->failed_at);
  int finished = 0;
  for (const auto& e : *seen) {
    if (e.name == "task_finished") {
      ++finished;
      EXPECT_EQ(e.data, Json("first"));
    }
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(mill->finalisations(), 0u);

  // Finishing or failing an unknown id is an error naming the task, not a silent success.
  auto missing = mill->set_task_finished("t-99", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Task t-99 not found");
  EXPECT_EQ(mill->set_task_failed("t-98").error().display(), "Task t-98 not found");
  // The stored result on disk is still the first one.
  EXPECT_EQ(*store::load_result(dir.path(), "t-1"), Json("first"));
}

// A refused result reads the built-in violation texts, whatever the host's templates say,
// and leaves the task as it was.
TEST(Mill, RefusedResultKeepsTheTaskAndReadsBuiltInTexts) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  // The host template for schema_type_mismatched is set, but a refused result must still read the
  // built-in text.
  mill->set_template("schema_type_mismatched", "host text");
  Task task = Task::create("a");
  task.schema = *schema::Schema::parse(
      R"({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["m"]})");
  ASSERT_TRUE(mill->dispatch(task));

  // {"n": "x"} breaks two rules: the required m is missing, and n is a string where an integer is
  // required. Both appear in one message.
  auto refused = mill->set_result("t-1", Json{{"n", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kSchemaViolations);
  const std::string text =
      "Schema validation failed:\n- missing required property `m`\n- /n: expected type "
      "integer, got string: send the value unquoted";
  EXPECT_EQ(refused.error().display(), text);
  // set_task_finished gives the same text, but as a task error rather than a schema-violations
  // error.
  auto finished = mill->set_task_finished("t-1", Json{{"n", "x"}});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), ErrorKind::kTask);
  EXPECT_EQ(finished.error().display(), text);
  EXPECT_EQ(mill->get_task("t-1")->status, Status::kTodo);
  EXPECT_EQ(mill->get_task("t-1")->result, std::nullopt);
}

// cancel() leaves the task no longer pending. A later finish then marks it finished without
// storing the 7.
TEST(Mill, CancelledTaskFinishesWithoutStoringTheResult) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  ASSERT_TRUE(mill->dispatch(Task::create("a")));
  mill->cancel();
  EXPECT_FALSE(mill->get_task("t-1")->is_pending());
  ASSERT_TRUE(mill->set_task_finished("t-1", 7));
  EXPECT_EQ(mill->get_task("t-1")->status, Status::kFinished);
  EXPECT_EQ(mill->get_task("t-1")->result, std::nullopt);
}

// cancel_matching with true marks the matching task t-1 and also keeps the filter. A later
// dispatch of a matching task (t-3) is therefore cancelled as it is created.
TEST(Mill, CancelFiltersApplyToFutureTasksUntilTheNextRun) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  Task labelled = Task::create("x");
  labelled.label = "x";
  ASSERT_TRUE(mill->dispatch(labelled));
  ASSERT_TRUE(mill->dispatch(Task::create("plain")));
  mill->cancel_matching([](const Task& t) { return t.label == std::optional<std::string>("x"); },
                        true);
  EXPECT_TRUE(mill->get_task("t-1")->cancelled);
  EXPECT_FALSE(mill->get_task("t-2")->cancelled);
  ASSERT_TRUE(mill->dispatch(labelled));
  EXPECT_TRUE(mill->get_task("t-3")->cancelled);
  EXPECT_TRUE(mill->has_cancel_filters());

  // cancel_ids cancels by id regardless of label.
  mill->cancel_ids({"t-2"});
  EXPECT_TRUE(mill->get_task("t-2")->cancelled);
  // Clearing removes the filters and lifts every cancellation, so the tasks become claimable
  // again.
  mill->clear_cancellations();
  EXPECT_FALSE(mill->has_cancel_filters());
  for (const auto& t : mill->get_tasks()) EXPECT_FALSE(t.cancelled) << t.id;
  EXPECT_TRUE(mill->anything_claimable());
}

// edit_replies passes the current replies to an editor and rewrites the file only when the
// returned list differs.
TEST(Mill, EditRepliesRewritesOnlyOnChange) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  ASSERT_TRUE(mill->dispatch(Task::create("a")));
  Reply a{{content::Text{"a"}}, 1, Author::kUser};
  Reply b{{content::Text{"b"}}, 2, Author::kAssistant};
  mill->append_reply("t-1", a);
  mill->append_reply("t-1", b);
  auto file = dir.path() / "tasks/t-1/replies.jsonl";
  // Same list: nothing is written (a marker in the file survives).
  { std::ofstream(file, std::ios::app) << "\n"; }
  std::string before = *fs::read_file(file);
  ASSERT_TRUE(mill->edit_replies(
      "t-1", [](std::vector<Reply> r) -> Result<std::optional<std::vector<Reply>>> { return r; }));
  EXPECT_EQ(*fs::read_file(file), before);
  ASSERT_TRUE(mill->edit_replies(
      "t-1", [](std::vector<Reply> r) -> Result<std::optional<std::vector<Reply>>> {
        r.pop_back();
        return r;
      }));
  // Dropping b rewrites the file with only a's line.
  EXPECT_EQ(*fs::read_file(file), a.to_json_line() + "\n");
  auto failing = mill->edit_replies(
      "t-1", [](std::vector<Reply>) -> Result<std::optional<std::vector<Reply>>> {
        return fail(Error::message("no"));
      });
  // An editor's error comes back to the caller, and the replies stay as they were.
  EXPECT_EQ(failing.error().display(), "no");
  EXPECT_EQ(mill->get_task("t-1")->replies.size(), 1u);
  // For an unknown task, the editor is never called and the result is success.
  EXPECT_TRUE(mill->edit_replies(
      "t-404", [](std::vector<Reply>) -> Result<std::optional<std::vector<Reply>>> {
        ADD_FAILURE() << "editor called for an unknown task";
        return std::nullopt;
      }));
}

// emit restamps events, keeps text chunks out of the log, and records failures as task errors.
TEST(MillEmit, LabelsStatisticsLogAndRecordedFailures) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  auto seen = collect(mill);
  ASSERT_TRUE(mill->dispatch(Task::create("a")));  // no label

  Event labelled("custom");
  labelled.task_id = "t-1";
  labelled.label = "forged";
  labelled.created_at = 5;
  // The label comes from the task, not the event. t-1 has none, so "forged" is dropped. created_at
  // is restamped to a time later than 5.
  Event out = mill->emit(labelled);
  EXPECT_EQ(out.label, std::nullopt);
  EXPECT_GT(out.created_at, 5u);

  mill->emit(Event("tool_call_failed").with_task("t-404"));  // unknown task: logged, no error
  mill->emit(Event("text_chunk_received").with_task("t-1").with_data({{"content", "hi"}}));
  mill->emit(Event("request_failed").with_task("t-1"));

  std::vector<std::string> names;
  for (const auto& e : logged(mill)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"task_created", "custom", "tool_call_failed",
                                             "request_failed"}));
  // The five observed events are task_created, custom, tool_call_failed, the text chunk and
  // request_failed. Only four of them are logged.
  EXPECT_EQ(seen->size(), 5u);  // observers do see text chunks
  // request_failed is the one error on t-1, because the tool_call_failed went to t-404.
  EXPECT_EQ(mill->get_task("t-1")->errors.size(), 1u);
  EXPECT_EQ(mill->stats().event_count("text_chunk_received"), 1u);
}

// Observer a emits "inner" while handling "outer". "inner" passes through every observer before b
// sees "outer", so nested events complete first.
TEST(MillEmit, ObserversMayEmitAgainAndNestedEventsCompleteFirst) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  std::vector<std::string> order;
  mill->on_event([&](const MillRef& m, const Event& e) {
    order.push_back("a:" + e.name);
    if (e.name == "outer") m->emit(Event("inner"));
  });
  mill->on_event([&](const MillRef& m, const Event& e) {
    order.push_back("b:" + e.name);
    if (e.name == "inner") {
      EXPECT_TRUE(m->get_task("t-1") == std::nullopt);
    }
  });
  mill->emit(Event("outer"));
  EXPECT_EQ(order, (std::vector<std::string>{"a:outer", "a:inner", "b:inner", "b:outer"}));
}

// Waiters are woken by every event except text chunks, unless an awaited handler queued the
// chunk: then the wake comes after the entry is in the queue, so a drain finds it.
TEST(MillEmit, TextChunksWakeWaitersOnlyForAnAwaitedHandler) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  auto chunk = [] {
    return Event("text_chunk_received").with_task("t-1").with_data({{"content", "x"}});
  };

  // A text chunk leaves the change generation as it was. Any other event, here "custom", advances
  // it.
  std::uint64_t before = mill->changes().generation();
  mill->emit(chunk());
  EXPECT_EQ(mill->changes().generation(), before);
  mill->emit(Event("custom"));
  EXPECT_GT(mill->changes().generation(), before);

  std::vector<std::string> handled;
  mill->on_awaited(
      [](const Event& e) { return e.name == "text_chunk_received"; },
      [&](const MillRef&, const Event& e, const std::optional<Task>&, std::stop_token) {
        handled.push_back(e.data["content"].get<std::string>());
      });
  before = mill->changes().generation();
  std::uint64_t woken = 0;
  // The waiter blocks until the generation moves past before, with a 30-second deadline, and then
  // waits for awaited handlers. The chunk must both wake it and have its handler run.
  std::thread waiter([&] {
    woken =
        mill->changes().wait_change(before, {}, runtime::Clock::now() + std::chrono::seconds(30));
    mill->await_handlers({});
  });
  mill->emit(chunk());
  waiter.join();
  EXPECT_NE(woken, before);
  EXPECT_EQ(handled, std::vector<std::string>{"x"});
}

// Task observers receive the task's status after the change. An event naming an unknown task does
// not reach them.
TEST(MillEmit, TaskObserversSeeTheTaskAsItIsNow) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  std::vector<std::pair<std::string, Status>> seen;
  mill->on_task_event(is_task_event, [&](const MillRef&, const Event& e, const Task& t) {
    seen.emplace_back(e.name, t.status);
  });
  ASSERT_TRUE(mill->dispatch(Task::create("a")));
  mill->emit(Event("task_started").with_task("t-404"));  // no such task: not called
  auto claimed = mill->claim("agent-1", std::nullopt, false);
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(mill->set_task_failed("t-1"));
  // Only task_started and task_failed reach the observer registered with is_task_event.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Status>>{
                      {"task_started", Status::kInProgress}, {"task_failed", Status::kFailed}}));
}

// Claims follow labels and creation order, and they let an agent resume its own task.
TEST(MillClaim, LabelsOrderAndResumption) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  Task docs = Task::create("d");
  docs.label = "docs";
  ASSERT_TRUE(mill->dispatch(docs));                    // t-1
  ASSERT_TRUE(mill->dispatch(Task::create("plain")));   // t-2
  ASSERT_TRUE(mill->dispatch(Task::create("plain2")));  // t-3

  // An unlabelled claim skips the docs task t-1 and takes t-2.
  EXPECT_EQ(mill->claim("a-1", std::nullopt, false)->id, "t-2");
  auto docs_claim = mill->claim("w-1", std::string("docs"), false);
  ASSERT_TRUE(docs_claim);
  EXPECT_EQ(docs_claim->id, "t-1");
  EXPECT_EQ(docs_claim->assignee, "w-1");
  EXPECT_TRUE(docs_claim->started_at);
  // No todo task left for docs: the agent resumes its own in-progress task.
  EXPECT_EQ(mill->claim("w-1", std::string("docs"), false)->id, "t-1");
  // t-1 is in progress for w-1, so another agent claiming docs gets nothing.
  EXPECT_EQ(mill->claim("other", std::string("docs"), false), std::nullopt);

  // An interactive agent does not resume a task waiting on its user.
  mill->append_reply("t-1", Reply::make(Author::kAssistant, {content::Text{"question?"}}));
  // The last reply is the assistant's, so an interactive claim by w-1 does not resume t-1. Once
  // the user replies, it does.
  EXPECT_EQ(mill->claim("w-1", std::string("docs"), true), std::nullopt);
  mill->append_reply("t-1", Reply::user_text("answer"));
  EXPECT_EQ(mill->claim("w-1", std::string("docs"), true)->id, "t-1");
}

// Claims find their tasks through an index kept beside the table: it must follow final
// statuses, and a reopened directory.
TEST(MillClaim, ResumptionAndPendingFollowStatusesAcrossAReopen) {
  TempDir dir;
  {
    auto mill = Mill::create(dir.path());
    mill->on_event([](const MillRef&, const Event&) {});
    for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(mill->dispatch(Task::create(text)));
    EXPECT_EQ(mill->claim("a-1", std::nullopt, false)->id, "t-1");
    EXPECT_EQ(mill->claim("a-2", std::nullopt, false)->id, "t-2");
    ASSERT_TRUE(mill->set_task_finished("t-1", "done"));
    EXPECT_EQ(mill->claim("a-1", std::nullopt, false)->id, "t-3");
    mill->close();
  }
  auto reopened = Mill::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  MillRef mill = *reopened;
  mill->on_event([](const MillRef&, const Event&) {});
  EXPECT_EQ(mill->claim("a-2", std::nullopt, false)->id, "t-2");  // resumed
  EXPECT_EQ(mill->claim("a-1", std::nullopt, false)->id, "t-3");
  EXPECT_EQ(mill->claim("a-9", std::nullopt, false), std::nullopt);
  // In-progress tasks keep anything_claimable true until their final statuses land.
  EXPECT_TRUE(mill->anything_claimable());
  ASSERT_TRUE(mill->set_task_failed("t-2"));
  ASSERT_TRUE(mill->set_task_finished("t-3", "done"));
  EXPECT_EQ(mill->claim("a-1", std::nullopt, false), std::nullopt);
  EXPECT_FALSE(mill->anything_claimable());
}

// Eight threads claim until nothing is left, finishing each task they get. The sorted list must
// hold 120 ids, with no duplicates.
TEST(MillClaim, ManyAgentsNeverClaimTheSameTask) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  constexpr int kTasks = 120;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(mill->dispatch(Task::create(i)));
  std::mutex m;
  std::vector<std::string> claimed;
  std::vector<std::thread> agents;
  for (int a = 0; a < 8; ++a) {
    agents.emplace_back([&, a] {
      std::string id = "agent-" + std::to_string(a);
      for (;;) {
        auto t = mill->claim(id, std::nullopt, false);
        if (!t) return;
        if (t->assignee != id) ADD_FAILURE() << "claimed another agent's task";
        {
          std::lock_guard l(m);
          claimed.push_back(t->id);
        }
        ASSERT_TRUE(mill->set_task_finished(t->id, a));
      }
    });
  }
  for (auto& t : agents) t.join();
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end());
  EXPECT_FALSE(mill->anything_pending());
}

// Out-of-range thresholds are clamped to the range 0 to 1, and NaN becomes 1. 0.5 is kept as it
// is.
TEST(Mill, PolicyThresholdIsClamped) {
  auto mill = Mill::create();
  struct Case {
    double in, out;
  } cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {std::nan(""), 1.0}, {0.5, 0.5}};
  for (const auto& c : cases) {
    Policy p;
    p.compaction_threshold = c.in;
    mill->set_policy(p);
    EXPECT_EQ(mill->get_policy().compaction_threshold, c.out) << c.in;
  }
}

}  // namespace
}  // namespace taskmill
