// Times MQL parsing, evaluation and selection over 100,000 tasks and as many events.
// Run with `make bench`; prints one line per measurement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "taskmill/query/query.h"

using namespace taskmill;
using namespace taskmill::query;

namespace {

// Sets both the task count and the event count: one event is made per task.
constexpr int kTasks = 100'000;
constexpr int kRepeats = 7;

// Every measurement in this file uses the same repeat count.
template <class F>
double best_ms(F&& f) {
  return taskmill::bench::best_ms(kRepeats, std::forward<F>(f));
}

// Exits with the parser's message, so a bad query text stops the run before anything is timed.
Query must(const char* text) {
  auto q = Query::create(text);
  if (!q) {
    std::fprintf(stderr, "%s: %s\n", text, q.error().message().c_str());
    std::exit(1);
  }
  return *q;
}

}  // namespace

int main() {
  const char* labels[] = {"review", "docs", "build", "triage"};
  const Status statuses[] = {Status::kTodo, Status::kInProgress, Status::kFinished,
                             Status::kFailed};
  std::vector<Task> store;
  store.reserve(kTasks);
  std::vector<Event> events;
  events.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Task t = Task::create("Task number " + std::to_string(i) + " about the Retry Budget");
    t.id = "t-" + std::to_string(i + 1);
    t.label = labels[i % 4];
    t.status = statuses[i % 4];
    // Integer division gives three consecutive tasks the same created_at.
    t.created_at = 1'700'000'000'000 + static_cast<std::uint64_t>(i / 3);
    // Only odd i get a start time.
    if (i % 2) t.started_at = t.created_at + 50;
    if (i % 5 == 0) t.assignee = "agent-" + std::to_string(i % 7);
    store.push_back(std::move(t));
    // Tasks with i % 3 == 0 get a failed event, 33,334 of them; the rest get a finished one.
    Event e(i % 3 ? "tool_call_finished" : "tool_call_failed");
    e.task_id = store.back().id;
    e.agent_id = "agent-1";
    e.created_at = store.back().created_at + 10;
    e.data = Json{{"output", "ok"}};
    events.push_back(std::move(e));
  }
  std::vector<const Task*> tasks;
  for (const Task& t : store) tasks.push_back(&t);
  // Reversed, so the tasks are passed in the reverse of their creation order.
  std::reverse(tasks.begin(), tasks.end());

  const char* text =
      "task.status IN (todo, in_progress) AND NOT review AND task.started IS NOT EMPTY "
      "AND task.created > 2023-01-01";
  // The figure covers ten thousand parses and compiles together.
  std::printf("parse + compile (x10000):            %8.3f ms\n", best_ms([&] {
                for (int i = 0; i < 10'000; ++i) (void)Query::create(text);
              }));

  struct Case {
    const char* name;
    const char* query;
  };
  // For the second case, the status test and NOT review leave only i % 4 == 1. All of those are
  // odd, so each one has a start time.
  const Case evals[] = {
      {"label shorthand", "review"},
      {"status IN + NOT + times", text},
      {"OR of three labels", "review OR docs OR build"},
      {"content ~ (lower-cased)", "task.content ~ \"retry budget\""},
  };
  for (const Case& c : evals) {
    Query q = must(c.query);
    int hits = 0;
    double ms = best_ms([&] {
      // Reset on each repeat, because best_ms runs the lambda seven times.
      hits = 0;
      for (const Task* t : tasks) hits += q.matches_task(*t);
    });
    std::printf("match %-28s %8.3f ms  (%d of %d tasks)\n", c.name, ms, hits, kTasks);
  }

  // In the joined case both conditions hold for tasks with i % 12 == 0, 8,334 of them.
  const Case selections[] = {
      {"select_tasks label", "docs"},
      {"select_tasks ORDER BY id DESC", "task.pending = true ORDER BY task.id DESC"},
      {"select_tasks ORDER BY label", "ORDER BY task.label"},
      {"select_tasks event origin", "event.name = tool_call_failed"},
      {"select_tasks joined", "event.name = tool_call_failed AND task.label = review"},
  };
  for (const Case& c : selections) {
    Query q = must(c.query);
    std::size_t n = 0;
    double ms = best_ms([&] { n = select_tasks(q, tasks, events).size(); });
    std::printf("%-34s %8.3f ms  (%zu tasks)\n", c.name, ms, n);
  }
  Query ev = must("event.created > 0 ORDER BY event.created DESC");
  std::size_t n = 0;
  // Only the count of selected events is kept from the last of the seven runs.
  double ms = best_ms([&] { n = select_events(ev, tasks, events).size(); });
  std::printf("%-34s %8.3f ms  (%zu events)\n", "select_events ORDER BY created", ms, n);
  return 0;
}
