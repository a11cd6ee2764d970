/*
 * Tests the event log reader and, through it, the caches kept beside the log. The first tests
 * write small logs by hand and check what the reader, `keys_of`, `EventsAt` and tail sealing make
 * of damaged, long or cut-short lines. The later tests fill a Mill directory through its public
 * calls and ask a fixed table of queries of a read-only Mill. They compare each answer with one
 * rebuilt from the log alone: every event in memory, the query library's selections and statistics
 * replayed. The comparison is repeated after appending to, truncating or editing the index, the
 * checkpoint or the log.
 */
#include "taskmill/mill/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "taskmill/base/fs.h"
#include "taskmill/mill/event_index.h"
#include "taskmill/mill/mill.h"
#include "taskmill/mill/stats_checkpoint.h"
#include "taskmill/mill/store.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// One event's JSON line without a newline; callers add the "\n" themselves, so expected offsets
// count it: lines a and b give a resume of a.size() + b.size() + 2.
std::string line(std::string name, std::string task = "", std::uint64_t at = 1) {
  Event e(std::move(name));
  e.task_id = std::move(task);
  e.created_at = at;
  return e.to_json_line();
}

// Binary mode keeps "\r\n" and other bytes exactly as given, so offsets in the tests match the
// file.
void write(const stdfs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void append(const stdfs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// Runs `for_each_event` and collects the names. With the default `stop_after` of -1 the count
// never matches, so the whole file is read; with 1 the visitor returns false after the first
// event.
std::vector<std::string> names_from(const stdfs::path& file, std::uint64_t from,
                                    std::uint64_t* resume = nullptr, int stop_after = -1) {
  std::vector<std::string> out;
  std::uint64_t end = event_log::for_each_event(file, from, [&](Event&& e, std::uint64_t) {
    out.push_back(e.name);
    return static_cast<int>(out.size()) != stop_after;
  });
  if (resume) *resume = end;
  return out;
}

// What a crash or a hand leaves in a log, and what the reader makes of it.
TEST(EventLog, ReaderSkipsWhatIsNotAnEventAndKeepsOnlyWholeTails) {
  std::string a = line("a"), b = line("b");
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::uint64_t resume;  // just past the last terminated line
  };
  // A resume of 0 in a case means "not checked" (see the `if` below). The cut-short case keeps
  // only "a", and the whole-but-unterminated case still resumes at a.size() + 1, because only
  // terminated lines move the resume offset.
  std::vector<Case> cases = {
      {"", {}, 0},
      {a + "\n" + b + "\n", {"a", "b"}, a.size() + b.size() + 2},
      {a + "\r\n\nnot json\n{\"no\":\"name\"}\n" + b + "\n", {"a", "b"}, 0},
      // A last line that lost only its newline counts; one cut short does not.
      {a + "\n" + b, {"a", "b"}, a.size() + 1},
      {a + "\n" + b.substr(0, 10), {"a"}, a.size() + 1},
      // An older log's form.
      {"{\"event\":\"tool_call_failed\",\"message\":\"m\"}\n", {"tool_call_failed"}, 0},
  };
  TempDir dir;
  stdfs::path file = dir.path() / "events.jsonl";
  for (const Case& c : cases) {
    write(file, c.text);
    std::uint64_t resume = 0;
    EXPECT_EQ(names_from(file, 0, &resume), c.names) << c.text;
    if (c.resume) {
      EXPECT_EQ(resume, c.resume) << c.text;
    }
  }
  // A missing file opens as a reader with no descriptor, which reads as empty rather than failing.
  EXPECT_EQ(names_from(dir.path() / "missing.jsonl", 0), std::vector<std::string>{});

  // From an offset, and stopping early.
  write(file, a + "\n" + b + "\n" + a + "\n");
  // Starting at a.size() + 1, the first byte of the second line, skips "a".
  EXPECT_EQ(names_from(file, a.size() + 1), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(names_from(file, 0, nullptr, 1), std::vector<std::string>{"a"});
}

TEST(EventLog, LinesLongerThanAPieceAreReadWhole) {
  TempDir dir;
  stdfs::path file = dir.path() / "events.jsonl";
  Event big("big");
  // 3 MiB is more than one 1 MiB piece, so `fill` must grow the buffer; it is still far below
  // `kMaxLineBytes`, so the line is kept, not skipped.
  big.data = std::string(3 << 20, 'x');
  write(file, line("a") + "\n" + big.to_json_line() + "\n" + line("b") + "\n");
  EXPECT_EQ(names_from(file, 0), (std::vector<std::string>{"a", "big", "b"}));
  event_log::EventsAt at(file);
  // The big line starts just past "a" and its newline. `at` tries windows of 4096, 16384, 65536,
  // 262144 and 1048576 bytes without finding the newline, then finds it at 4194304, which holds
  // the 3 MiB line.
  auto read = at.at(line("a").size() + 1);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->data, big.data);
  // An offset inside a line is no line: an index holding it no longer fits the log.
  EXPECT_FALSE(at.at(3));
  // Past the end of the file the byte before is empty, not "\n", so this is the same error.
  EXPECT_FALSE(at.at(1u << 30));
}

// Each line is sent down both paths. `labelled` carries decoy `task_id` and `name` keys in its
// data; `escaped` has quotes and a backslash, which force the full parse. The last two lines lack
// the writer's trailing form, so they are parsed as well.
TEST(EventLog, KeysReadFromTheLineEndMatchAFullParse) {
  Event labelled("tool_call_failed");
  labelled.task_id = "t-7";
  labelled.label = "review";
  labelled.data = {{"task_id", "t-9"}, {"name", "decoy"}};
  Event escaped("odd \"name\"");
  escaped.task_id = "t-\\1";
  Event nested("n");
  nested.data = {{"x", {{"task_id", "t-3"}}}};
  for (const std::string& text :
       {labelled.to_json_line(), escaped.to_json_line(), nested.to_json_line(),
        std::string(R"({"event":"e","task_id":"t-1"})"), std::string("{\"name\":\"x\"}")}) {
    event_log::Keys keys;
    ASSERT_TRUE(event_log::keys_of(text, keys)) << text;
    auto event = event_log::parse_line(text);
    ASSERT_TRUE(event) << text;
    EXPECT_EQ(keys.name, event->name) << text;
    EXPECT_EQ(keys.task_id, event->task_id) << text;
  }
  event_log::Keys keys;
  // "not json" fails the brace check and the parse; "[1,2]" is JSON but not an event.
  EXPECT_FALSE(event_log::keys_of("not json", keys));
  EXPECT_FALSE(event_log::keys_of("[1,2]", keys));
}

TEST(EventLog, SealingReadsOnlyTheTail) {
  TempDir dir;
  stdfs::path file = dir.path() / "events.jsonl";
  std::string a = line("a");
  struct Case {
    std::string text, sealed;
  };
  // The expected results show the sealing rule. A whole last line that lost its newline gets one
  // back, a cut-short one is dropped, and a file holding only a fragment ends up empty.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {a + "\n", a + "\n"},
                                         {a + "\n" + a, a + "\n" + a + "\n"},
                                         {a + "\n" + a.substr(0, 7), a + "\n"},
                                         {a.substr(0, 7), ""}}) {
    write(file, c.text);
    store::seal_log_tail(file);
    EXPECT_EQ(*fs::read_file(file), c.sealed) << c.text;
  }
}

// ---------------------------------------------------------------------------------------
// The caches against the log itself

// A directory with tasks in every status, labels, failures, usage and a compaction.
void fill(const stdfs::path& dir, int tasks, int round) {
  // Each call opens a writable Mill, adds `tasks` tasks and closes it. `round` goes into
  // `output_tokens`, so usage differs between fills.
  auto opened = Mill::open(dir);
  ASSERT_TRUE(opened) << opened.error().display();
  MillRef mill = *opened;
  mill->on_event([](const MillRef&, const Event&) {});
  // Statuses follow i: i % 5 == 2 fails, i % 5 == 4 stays unfinished, and all others finish. Every
  // third task is labelled "docs", and task 6 also logs a compaction.
  for (int i = 0; i < tasks; ++i) {
    Task t = Task::create("task " + std::to_string(i));
    if (i % 3 == 0) t.label = "docs";
    auto id = mill->dispatch(t);
    ASSERT_TRUE(id);
    std::string agent = "agent-" + std::to_string(i % 2);
    auto emit = [&](std::string_view name, Json data = Json::object()) {
      mill->emit(Event(std::string(name)).with_task(*id).with_agent(agent).with_data(data));
    };
    emit(event_names::kTaskStarted);
    emit(event_names::kRequestFinished,
         {{"model", "m"}, {"usage", {{"input_tokens", 10 + i}, {"output_tokens", round}}}});
    if (i % 4 == 1) emit(event_names::kToolCallFailed, {{"kind", "boom"}, {"message", "it broke"}});
    if (i % 5 == 2) {
      emit(event_names::kRequestFailed, {{"kind", "http"}, {"message", "503"}});
      ASSERT_TRUE(mill->set_task_failed(*id));
    } else if (i % 5 != 4) {
      ASSERT_TRUE(mill->set_task_finished(*id, "done " + std::to_string(i)));
    }
    if (i == 6) emit(event_names::kCompactionFinished, {{"trigger", "auto"}});
  }
  mill->emit(Event(std::string(event_names::kRunFinished)).with_data({{"outcome", "drained"}}));
  mill->close();
}

// Everything a query or a cache can answer, compared as one value through the defaulted ==.
struct Answer {
  std::vector<std::vector<Event>> events;
  std::vector<std::optional<Event>> first_events;
  std::vector<std::vector<std::string>> tasks;
  std::vector<std::vector<Json>> results;
  Json stats;
  std::map<std::string, std::vector<Event>> errors;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  bool operator==(const Answer&) const = default;
};

// Ids such as t-404 name no task, so empty answers are compared as well.
const std::vector<std::string> kQueries = {
    "event.task_id = t-3",
    "t-3",
    "event.name = tool_call_failed",
    "event.name IN (request_failed, task_failed)",
    "event.name = request_finished OR event.name = task_created",
    "event.created >= 0",
    "task.status = failed AND event.name = request_failed",
    "task.id = t-2 AND event.name != x",
    "event.name = request_finished ORDER BY event.created DESC",
    "event.label = docs",
    "docs",
    "task.id IN (t-1, t-4, t-404)",
    "event.task_id = t-404",
    "event.data ~ broke",
    "event.name = task_finished AND event.task_id IN (t-1, t-2, t-3)",
};

// Answers through the Mill's own query methods, the path on which the index and the stats
// checkpoint may be used.
Answer ask(const MillRef& mill) {
  Answer a;
  for (const std::string& text : kQueries) {
    auto q = query::Query::create(text);
    EXPECT_TRUE(q) << text;
    a.events.push_back(mill->find_events(*q));
    a.first_events.push_back(mill->find_event(*q));
    std::vector<std::string> ids;
    for (const Task& t : mill->find_tasks(*q)) ids.push_back(t.id);
    a.tasks.push_back(ids);
    a.results.push_back(mill->find_results(*q));
  }
  a.stats = mill->stats().to_json();
  for (const Task& t : mill->get_tasks()) a.errors[t.id] = t.errors;
  a.counts = mill->logged_event_counts();
  return a;
}

// The same answers from the log alone: every event in memory, the selections of the query
// library, the statistics replayed.
Answer reference(const stdfs::path& dir) {
  auto opened = Mill::open_readonly(dir);
  EXPECT_TRUE(opened);
  MillRef mill = *opened;
  std::vector<Event> all;
  event_log::for_each_event(event_log::path_in(dir), 0, [&](Event&& e, std::uint64_t) {
    all.push_back(std::move(e));
    return true;
  });
  std::vector<Task> tasks = mill->get_tasks();
  std::vector<const Task*> ptrs;
  for (const Task& t : tasks) ptrs.push_back(&t);
  Answer a;
  Stats stats;
  for (const Event& e : all) {
    stats.record(e);
    // The compaction event is recorded first, then that task's usage is reset.
    if (e.name == event_names::kCompactionFinished) stats.reset_usage(e.task_id);
    // Counts are kept in order of first appearance, and are compared as a vector against
    // `logged_event_counts`.
    auto it = std::find_if(a.counts.begin(), a.counts.end(),
                           [&](const auto& c) { return c.first == e.name; });
    if (it == a.counts.end()) {
      a.counts.emplace_back(e.name, 1);
    } else {
      ++it->second;
    }
  }
  a.stats = stats.to_json();
  for (const std::string& text : kQueries) {
    auto q = *query::Query::create(text);
    std::vector<Event> events;
    for (const Event* e : query::select_events(q, ptrs, all)) events.push_back(*e);
    a.events.push_back(events);
    const Event* first = query::first_event(q, ptrs, all);
    a.first_events.push_back(first ? std::optional<Event>(*first) : std::nullopt);
    std::vector<std::string> ids;
    for (const Task* t : query::select_tasks(q, ptrs, all)) ids.push_back(t->id);
    a.tasks.push_back(ids);
    a.results.push_back(query::select_results(q, ptrs, all));
  }
  for (const Task& t : tasks) {
    std::vector<Event> errors;
    for (const Event& e : all) {
      if (e.task_id == t.id && is_recorded_failure(e.name)) errors.push_back(e);
    }
    a.errors[t.id] = errors;
  }
  return a;
}

void check(const stdfs::path& dir, const std::string& scenario) {
  SCOPED_TRACE(scenario);
  Answer want = reference(dir);
  // Query 0 (t-3) must find events, so the comparisons below are not trivially equal on empty
  // answers.
  EXPECT_FALSE(want.events[0].empty());
  auto readonly = Mill::open_readonly(dir);
  ASSERT_TRUE(readonly);
  Answer got = ask(*readonly);
  EXPECT_EQ(got.events, want.events);
  EXPECT_EQ(got.first_events, want.first_events);
  EXPECT_EQ(got.tasks, want.tasks);
  EXPECT_EQ(got.results, want.results);
  EXPECT_EQ(got.stats, want.stats);
  EXPECT_EQ(got.errors, want.errors);
  EXPECT_EQ(got.counts, want.counts);
}

void damage(const stdfs::path& file, const std::function<void(std::string&)>& change) {
  auto text = fs::read_file(file);
  ASSERT_TRUE(text) << file;
  change(*text);
  write(file, *text);
}

// One table of queries answers the same from the caches as from the log itself, whatever
// happened to either since the caches were made.
TEST(EventLog, CachesAnswerAsTheLogDoes) {
  TempDir tmp;
  stdfs::path dir = tmp.path() / "mill";
  stdfs::path index = EventIndex::file_in(dir);
  stdfs::path checkpoint = stats_checkpoint::file_in(dir);
  stdfs::path log = event_log::path_in(dir);

  fill(dir, 12, 1);
  check(dir, "no caches yet");

  ASSERT_TRUE(Mill::open(dir));  // makes both caches, then appends after them
  ASSERT_TRUE(stdfs::exists(index) && stdfs::exists(checkpoint));
  fill(dir, 9, 2);
  check(dir, "appended to after the caches were made");

  // The first 25 bytes of a line: a torn append that does not parse and is passed over.
  append(log, line("task_failed", "t-3", 99).substr(0, 25));
  check(dir, "a crash mid-append left a torn last line");
  // The newline turns the torn fragment into a terminated non-event line, which is skipped. The
  // next line then lacks only its newline, so it counts.
  append(log, "\n");
  append(log, line("tool_call_failed", "t-3", 100));
  check(dir, "a last line that lost only its newline");
  ASSERT_TRUE(Mill::open(dir));  // seals the tail, catches the caches up
  check(dir, "sealed and caught up");

  damage(index, [](std::string& t) { t.resize(t.size() / 2); });
  check(dir, "index truncated");
  damage(index, [](std::string& t) { t.resize(3); });
  check(dir, "index cut inside its header");
  ASSERT_TRUE(Mill::open(dir));
  // Flips one byte near the end of the index without changing its length.
  damage(index, [](std::string& t) { t[t.size() - 20] ^= 0x5a; });
  check(dir, "index edited by hand");
  ASSERT_TRUE(Mill::open(dir));
  damage(checkpoint, [](std::string& t) { t.resize(t.size() / 2); });
  check(dir, "checkpoint truncated");
  ASSERT_TRUE(Mill::open(dir));
  damage(checkpoint, [](std::string& t) {
    auto at = t.find("\"input_tokens\":");
    // `"input_tokens":` is 15 bytes long, so at + 15 is the first digit of the value. Writing 8
    // for 9 and 9 for anything else always changes it.
    t[at + 15] = t[at + 15] == '9' ? '8' : '9';
  });
  check(dir, "checkpoint edited by hand");
  write(checkpoint, "{}\n0000000000000000\n");
  check(dir, "checkpoint replaced by hand");

  // A log edited in place, keeping its length: the index's offsets still land on lines, but
  // not on the ones it listed.
  ASSERT_TRUE(Mill::open(dir));
  // In `"task_id":"t-3"` the byte at + 13 is the "3", so t-3 becomes t-4 and the log keeps its
  // length.
  damage(log, [](std::string& t) {
    auto at = t.find("\"task_id\":\"t-3\"");
    t[at + 13] = '4';
  });
  check(dir, "log edited in place");
  // A log replaced by a shorter one.
  ASSERT_TRUE(Mill::open(dir));
  // Cutting the log to a third leaves cached offsets and counts pointing past its end.
  damage(log, [](std::string& t) { t.resize(t.size() / 3); });
  check(dir, "log cut back");
}

// Blocks pile up, one per writable open that found new lines, until a writer merges them.
TEST(EventLog, ManyOpensMergeTheirBlocks) {
  TempDir tmp;
  stdfs::path dir = tmp.path() / "mill";
  // Each fill opens writably, then a writable open finds the new lines, so this makes more than
  // `kMaxBlocks` rounds, enough to need a merge.
  for (std::size_t round = 0; round < EventIndex::kMaxBlocks + 2; ++round) fill(dir, 1, 3);
  ASSERT_TRUE(Mill::open(dir));
  auto size_after_merge = stdfs::file_size(EventIndex::file_in(dir));
  check(dir, "after a merge");
  fill(dir, 1, 4);
  ASSERT_TRUE(Mill::open(dir));
  // A writable open after new lines adds a block after the merged one, so the file grows.
  EXPECT_GT(stdfs::file_size(EventIndex::file_in(dir)), size_after_merge);
  check(dir, "a block after the merged one");
}

}  // namespace
}  // namespace taskmill
