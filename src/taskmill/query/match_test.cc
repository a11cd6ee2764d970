/*
 * Checks how parsed MQL queries select from a fixed in-memory store: which tasks, events, first
 * rows and results come back, in what order, and how single rows and task–event pairs evaluate
 * when a field is absent. Each test parses text through the fixture's helpers and runs a selection
 * over the fixture's task pointers and event vector. It then compares task ids or event positions
 * against the expected lists. The fixture builds all of its data in its constructor, so every test
 * sees the same store, and the expected orders also fix the default and ORDER BY sort rules.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "taskmill/query/query.h"

namespace taskmill::query {
namespace {

// Every parse uses this fixed current time, so relative operands such as -1h resolve the same way
// on each run; against it, t-3's failed_at of 3500 lies far before any recent offset.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// If TEXT does not parse, this records a failure; the error is only read in that failure branch.
// It then returns Query::all(), so the rest of a table still runs and reports its own mismatches.
Query parse(const std::string& text) {
  auto q = Query::create(text, kNow);
  EXPECT_TRUE(q.has_value()) << text << ": " << q.error().message();
  return q ? *q : Query::all();
}

// The unset defaults (empty agent, empty JSON object, no label) are what the IS EMPTY and
// missing-value cases rely on.
Event make_event(std::string name, std::string task_id, std::uint64_t created,
                 std::string agent = "", Json data = Json::object(),
                 std::optional<std::string> label = std::nullopt) {
  Event e(std::move(name));
  e.task_id = std::move(task_id);
  e.agent_id = std::move(agent);
  e.created_at = created;
  e.data = std::move(data);
  e.label = std::move(label);
  return e;
}

// Five tasks (t-2 and t-10 created in the same millisecond) and ten recorded events, one
// without a task and one naming a task that does not exist.
class MqlSelect : public ::testing::Test {
 protected:
  // t-4 keeps its default status but is cancelled, which is what separates task.pending from
  // task.status in the cases. t-2's content is a JSON object while the others are strings, so text
  // search covers both forms.
  MqlSelect() {
    Task t1 = Task::create("Fix the Parser");
    t1.id = "t-1", t1.label = "review", t1.status = Status::kFinished, t1.created_at = 1000;
    t1.started_at = 1100, t1.finished_at = 1500, t1.result = "done", t1.assignee = "agent-1";

    Task t2 = Task::create(Json{{"k", "Retry BUDGET"}});
    t2.id = "t-2", t2.created_at = 2000;

    Task t10 = Task::create("write docs");
    t10.id = "t-10", t10.label = "docs", t10.status = Status::kInProgress;
    t10.created_at = 2000, t10.started_at = 2100, t10.assignee = "writer-1";

    Task t3 = Task::create("ΟΔΥΣΣΕΥΣ");
    t3.id = "t-3", t3.label = "review", t3.status = Status::kFailed, t3.created_at = 3000;
    t3.started_at = 3100, t3.failed_at = 3500, t3.result = Json{{"partial", true}};

    Task t4 = Task::create("later");
    t4.id = "t-4", t4.label = "x", t4.cancelled = true, t4.created_at = 4000;

    events_ = {
        make_event("task_created", "t-1", 1000, "user", Json::object(), "review"),     // 0
        make_event("task_created", "t-2", 2000, "user"),                               // 1
        make_event("task_created", "t-10", 2000, "user", Json::object(), "docs"),      // 2
        make_event("task_started", "t-1", 1100, "agent-1", Json::object(), "review"),  // 3
        make_event("tool_call_failed", "t-10", 2200, "writer-1",
                   Json{{"kind", "timeout"}, {"message", "Slow"}}, "docs"),     // 4
        make_event("task_finished", "t-1", 1500, "agent-1", "done", "review"),  // 5
        make_event("run_started", "", 2500),                                    // 6
        make_event("task_failed", "t-3", 3500, "", Json::object(), "review"),   // 7
        make_event("custom", "t-99", 3600, "host"),                             // 8
        make_event("tool_call_failed", "t-1", 3700, "agent-1",
                   Json{{"kind", "http"}, {"message", "Bad Gateway"}}, "review"),  // 9
    };
    // The error is pushed before store_ is filled because store_ receives copies, and a later push
    // would leave the stored t-10 without it. The pushed value is a copy of event 4, so
    // task.errors ~ timeout finds t-10 through that event's data.
    t10.errors.push_back(events_[4]);
    // Handed over out of creation order: the selections restore it.
    store_ = {t4, t10, t3, t1, t2};
    // These pointers point into store_, which is not resized after this loop; growing it
    // afterwards could move the tasks out from under them.
    for (const Task& t : store_) tasks_.push_back(&t);
  }

  // The ids come back in the order the selection yields them, so each expected list checks order
  // as well as membership.
  std::vector<std::string> task_ids(const std::string& text) {
    std::vector<std::string> ids;
    for (const Task* t : select_tasks(parse(text), tasks_, events_)) ids.push_back(t->id);
    return ids;
  }
  // Each selected event maps back to its position by pointer difference. This holds only because
  // the selections return pointers into the vector passed in, and the numbers match the index
  // comments in the constructor.
  std::vector<int> event_indices(const Query& q) {
    std::vector<int> out;
    for (const Event* e : select_events(q, tasks_, events_)) {
      out.push_back(static_cast<int>(e - events_.data()));
    }
    return out;
  }

  // Owns the tasks; tasks_ only borrows them.
  std::vector<Task> store_;
  std::vector<const Task*> tasks_;
  std::vector<Event> events_;
};

using Ids = std::vector<std::string>;

TEST_F(MqlSelect, Tasks) {
  // Several results follow from the data itself. A quoted "t-10" is a label, and no task has that
  // label. task.content !~ e keeps only t-3, since every other content contains an e once
  // lower-cased. task.failed > -1h is empty because kNow is far past 3500. The
  // cancelled-and-task_created case is empty because t-4 has no events. event.label IS EMPTY gives
  // only t-2, because events 6 and 8 name no existing task.
  const std::pair<std::string, Ids> cases[] = {
      // Shorthands and labels.
      {"review", {"t-1", "t-3"}},
      {"t-10", {"t-10"}},
      {"\"t-10\"", {}},
      {"review OR docs", {"t-1", "t-10", "t-3"}},
      // A missing value fails every operator but IS EMPTY, != and NOT IN included.
      {"task.label != x", {"t-1", "t-10", "t-3"}},
      {"task.label NOT IN (x, docs)", {"t-1", "t-3"}},
      {"task.label IS EMPTY", {"t-2"}},
      {"NOT task.label = x", {"t-1", "t-2", "t-10", "t-3"}},
      {"task.assignee IN (agent-1, writer-1)", {"t-1", "t-10"}},
      {"task.assignee NOT IN (agent-1)", {"t-10"}},
      {"task.status = In_Progress", {"t-10"}},
      {"NOT task.status IN (finished, failed)", {"t-2", "t-10", "t-4"}},
      // Pending excludes cancelled tasks; values compare exactly.
      {"task.pending = true", {"t-2", "t-10"}},
      {"task.pending = TRUE", {}},
      {"task.cancelled = true", {"t-4"}},
      // Text search: lower-cased, over the text of a string and the JSON of anything else.
      {"task.content ~ parser", {"t-1"}},
      {"task.content ~ \"retry budget\"", {"t-2"}},
      {"task.content ~ \"{\"", {"t-2"}},
      {"task.content ~ οδυσσευς", {"t-3"}},
      {"task.content ~ ΟΔΥΣΣΕΥΣ", {"t-3"}},
      {"task.content !~ e", {"t-3"}},
      {"task.content ~ \"\"", {"t-1", "t-2", "t-10", "t-3", "t-4"}},
      {"task.result ~ done", {"t-1"}},
      {"task.result ~ \"partial\"", {"t-3"}},
      {"task.result !~ done", {"t-3"}},
      {"task.result IS NOT EMPTY", {"t-1", "t-3"}},
      {"task.errors ~ timeout", {"t-10"}},
      {"task.errors IS EMPTY", {"t-1", "t-2", "t-3", "t-4"}},
      // Times.
      {"task.created > 1999 AND task.created < 3000", {"t-2", "t-10"}},
      {"task.started >= 2100", {"t-10", "t-3"}},
      {"task.started IS EMPTY", {"t-2", "t-4"}},
      {"task.finished <= 1500", {"t-1"}},
      {"task.failed > -1h", {}},
      {"task.created >= 1970-01-01", {"t-1", "t-2", "t-10", "t-3", "t-4"}},
      // Ordering.
      {"ORDER BY task.id", {"t-1", "t-2", "t-3", "t-4", "t-10"}},
      {"ORDER BY task.id DESC", {"t-10", "t-4", "t-3", "t-2", "t-1"}},
      {"ORDER BY task.started DESC", {"t-3", "t-10", "t-1", "t-2", "t-4"}},
      {"ORDER BY task.started", {"t-1", "t-10", "t-3", "t-2", "t-4"}},
      {"ORDER BY task.status", {"t-2", "t-4", "t-10", "t-1", "t-3"}},
      {"ORDER BY task.status DESC", {"t-3", "t-1", "t-10", "t-2", "t-4"}},
      {"ORDER BY task.label DESC", {"t-4", "t-1", "t-3", "t-10", "t-2"}},
      {"ORDER BY task.created DESC", {"t-4", "t-3", "t-2", "t-10", "t-1"}},
      {"ORDER BY task.content", {"t-1", "t-4", "t-10", "t-2", "t-3"}},
      // Origin event: the tasks the matching events name, each once, existing ones only.
      {"event.name = tool_call_failed", {"t-10", "t-1"}},
      {"event.name = task_created ORDER BY event.task_id DESC", {"t-2", "t-10", "t-1"}},
      {"event.agent_id = agent-1", {"t-1"}},
      {"event.task_id IS EMPTY", {}},
      {"event.name = custom", {}},
      {"event.label IS EMPTY", {"t-2"}},
      // Joined: pairs of a task and one of its events.
      {"event.name = tool_call_failed AND task.label = review", {"t-1"}},
      {"event.name IN (task_created, task_started) AND task.label = review", {"t-1"}},
      {"event.agent_id = user AND task.status = todo", {"t-2"}},
      {"event.name = task_created ORDER BY task.id DESC", {"t-10", "t-2", "t-1"}},
      {"task.cancelled = true AND event.name = task_created", {}},
  };
  // SCOPED_TRACE attaches the query text to any failure, so the failing table row can be found.
  for (const auto& [text, ids] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(task_ids(text), ids);
  }
}

TEST_F(MqlSelect, Events) {
  // Worked orders: review selects t-1 then t-3, giving t-1's events 0, 3, 5, 9 and then t-3's 7.
  // The joined review case instead lists its events in recorded order, 3, 5, 7, 9. Events 6 and 8
  // never appear under a task origin because neither names an existing task. Under ORDER BY
  // event.created DESC, events 1 and 2 share 2000 and keep their recorded order. Under ORDER BY
  // event.agent_id, events 6 and 7, which have an empty agent, go last.
  const std::pair<std::string, std::vector<int>> cases[] = {
      // Origin task: each matching task's events in recorded order, task by task.
      {"review", {0, 3, 5, 9, 7}},
      {"t-2", {1}},
      {"ORDER BY task.id DESC", {2, 4, 7, 1, 0, 3, 5, 9}},
      // Origin event: matching events, recorded order or the query's.
      {"event.created > 2000", {4, 6, 7, 8, 9}},
      {"event.created > 1000 ORDER BY event.created DESC", {9, 8, 7, 6, 4, 1, 2, 5, 3}},
      {"event.label = review", {0, 3, 5, 7, 9}},
      {"event.data ~ slow", {4}},
      {"event.data ~ done", {5}},
      {"event.task_id IS EMPTY", {6}},
      {"event.name != custom ORDER BY event.agent_id", {3, 5, 9, 0, 1, 2, 4, 6, 7}},
      // Joined: pairs formed from events whose task exists.
      {"task.label = review AND event.name != task_created", {3, 5, 7, 9}},
      {"event.name = task_created AND task.created > 0 ORDER BY task.created DESC", {1, 2, 0}},
      {"event.name = task_created AND task.created > 0 ORDER BY event.created DESC", {1, 2, 0}},
      {"task.id = t-1 AND event.created > 0 ORDER BY event.name", {0, 5, 3, 9}},
  };
  for (const auto& [text, indices] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(event_indices(parse(text)), indices);
  }
}

// first_task and first_event return the head of the matching selection, or null when nothing
// matches.
TEST_F(MqlSelect, FirstsAndResults) {
  auto first_id = [&](const std::string& text) {
    const Task* t = first_task(parse(text), tasks_, events_);
    return t ? t->id : std::string("none");
  };
  // t-2 and t-10 tie on created 2000, and t-2 comes first in the default order.
  EXPECT_EQ(first_id("task.created >= 2000"), "t-2");
  EXPECT_EQ(first_id("ORDER BY task.id DESC"), "t-10");
  // Event 4 (t-10) is recorded before event 9 (t-1), so with an event origin t-10 comes first.
  EXPECT_EQ(first_id("event.name = tool_call_failed"), "t-10");
  EXPECT_EQ(first_id("nobody"), "none");

  auto first_index = [&](const std::string& text) {
    const Event* e = first_event(parse(text), tasks_, events_);
    return e ? static_cast<int>(e - events_.data()) : -1;
  };
  EXPECT_EQ(first_index("event.name = tool_call_failed"), 4);
  EXPECT_EQ(first_index("event.name = tool_call_failed ORDER BY event.created DESC"), 9);
  // A task-origin query yields its tasks' events, and t-3 has only event 7.
  EXPECT_EQ(first_index("t-3"), 7);
  EXPECT_EQ(first_index("event.name = nothing"), -1);

  // Results default to finished tasks unless the query names a status, and need a result.
  auto results = [&](const Query& q) { return select_results(q, tasks_, events_); };
  // Query::all() gets the finished default, and only t-1 is finished with a result.
  EXPECT_EQ(results(Query::all()), std::vector<Json>{"done"});
  EXPECT_EQ(results(parse("review")), std::vector<Json>{"done"});
  EXPECT_EQ(results(parse("task.status = failed")), (std::vector<Json>{Json{{"partial", true}}}));
  EXPECT_EQ(results(parse("task.status IN (finished, failed) ORDER BY task.id DESC")),
            (std::vector<Json>{Json{{"partial", true}}, "done"}));
  // The finished default applies to event-origin queries too, and the task_failed event's task t-3
  // has failed, so nothing remains.
  EXPECT_EQ(results(parse("event.name = task_failed")), std::vector<Json>{});
  EXPECT_EQ(results(parse("event.name = task_finished")), std::vector<Json>{"done"});
}

// Evaluates each query against t-1 alone, event 6 (run_started, no task) alone, and the two as a
// pair. On a single row, fields of the other record kind are absent, and an absent field passes
// only IS EMPTY. So event.task_id IS EMPTY holds on the task, and task.label != x fails on the
// event.
TEST_F(MqlSelect, RowsWithoutTheField) {
  // store_ holds t4, t10, t3, t1, t2 in that order, so index 3 is t-1.
  const Task& t1 = *tasks_[3];
  const Event& run = events_[6];
  struct Case {
    std::string query;
    bool on_task, on_event, on_pair;
  };
  const Case cases[] = {
      {"task.label != x", true, false, true},
      {"task.label IS EMPTY", false, true, false},
      {"task.started IS NOT EMPTY", true, false, true},
      {"event.task_id IS EMPTY", true, true, true},
      {"event.name NOT IN (task_created)", false, true, true},
      {"event.created < 5000", false, true, true},
      {"task.label = review OR event.name = run_started", true, true, true},
      {"task.label = review AND event.name = run_started", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Query q = parse(c.query);
    EXPECT_EQ(q.matches_task(t1), c.on_task);
    EXPECT_EQ(q.matches_event(run), c.on_event);
    // matches_pair reads task fields from t1 and event fields from run even though run is not one
    // of t-1's events, which is why the AND of review and run_started holds only here.
    EXPECT_EQ(q.matches_pair(t1, run), c.on_pair);
  }
}

// A host predicate sets no origin, and each selection calls the test for its own row kind.
TEST_F(MqlSelect, HostPredicates) {
  struct Docs : HostPredicate {
    bool test_task(const Task& t) const override { return t.label == "docs"; }
    bool test_event(const Event& e) const override { return e.name == "task_failed"; }
  };
  Query q = Query::from(Expr::host(std::make_shared<Docs>()));
  EXPECT_EQ(q.origin(), Origin::kUnset);
  // Tasks for the task selections, events for the event selections.
  std::vector<std::string> ids;
  for (const Task* t : select_tasks(q, tasks_, events_)) ids.push_back(t->id);
  EXPECT_EQ(ids, Ids{"t-10"});
  EXPECT_EQ(event_indices(q), std::vector<int>{7});
  // Combined with MQL, the predicate still sees the task.
  Query both = q.and_with(parse("task.pending = true").expr());
  // Adding a task-field expression fixes the origin to task.
  EXPECT_EQ(both.origin(), Origin::kTask);
  EXPECT_EQ(both.to_string(), R"((<predicate> AND task.pending = "true"))");
  // tasks_[1] is t-10: labelled docs, and pending because it is neither finished, failed nor
  // cancelled.
  EXPECT_TRUE(both.matches_task(*tasks_[1]));
}

}  // namespace
}  // namespace taskmill::query
