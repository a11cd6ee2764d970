// libFuzzer target for the MQL parser. Any input must parse or fail with one of the known
// messages; a parsed query must evaluate, sort and select over a few fixed rows, and its
// printed form must parse back to the same query.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/query/query.h"

using namespace taskmill;
using namespace taskmill::query;

namespace {

// The same instant is given to both Query::create calls, so a query and its reparsed printed form
// are built against one clock and their origins can be compared.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Holds three tasks (finished, cancelled, failed) and three events; `tasks` points into `store`,
// so `store` must not be reassigned or grown after construction.
struct Fixture {
  std::vector<Task> store;
  std::vector<const Task*> tasks;
  std::vector<Event> events;

  Fixture() {
    // The non-ASCII description puts multi-byte UTF-8 text in front of queries that compare or
    // match strings.
    Task a = Task::create("Fix the ΟΔΥΣΣΕΥΣ parser");
    a.id = "t-1", a.label = "review", a.status = Status::kFinished, a.created_at = 1000;
    a.started_at = 1100, a.finished_at = 1500, a.result = "done", a.assignee = "agent-1";
    Task b = Task::create(Json{{"k", "Retry"}});
    b.id = "t-2", b.created_at = 1000, b.cancelled = true;
    Task c = Task::create("x");
    c.id = "odd", c.status = Status::kFailed, c.created_at = 900, c.failed_at = 950;
    Event e1("tool_call_failed");
    e1.task_id = "t-1", e1.agent_id = "agent-1", e1.created_at = 1200, e1.label = "review";
    e1.data = Json{{"kind", "timeout"}};
    // The event e1 sits both in task a's errors and in the event list, so either path can reach
    // it.
    a.errors.push_back(e1);
    Event e2("run_started");
    e2.created_at = 800;
    Event e3("task_created");
    e3.task_id = "t-2", e3.created_at = 1000;
    store = {a, b, c};
    // Pointers are taken only after `store` holds its final elements; taking them from the locals
    // a, b, c would leave them dangling once the constructor returns.
    for (const Task& t : store) tasks.push_back(&t);
    events = {e1, e2, e3};
  }
};

bool known_message(const std::string& m) {
  static const std::string_view starts[] = {
      "A query cannot be blank.", "Unexpected `",      "The query ends in the middle of a term.",
      "No field named `",         "No status named `", "`",
  };
  for (std::string_view s : starts) {
    if (std::string_view(m).starts_with(s)) return true;
  }
  return false;
}

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process and shared read-only by every input.
  static const Fixture fixture;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = Query::create(text, kNow);
  if (!q) {
    // A query that fails to build is accepted only with a known message start; nothing else about
    // it is checked.
    if (!known_message(q.error().message())) fail("unknown message", text, q.error().message());
    return 0;
  }

  // Event pairing is tried only with the first task, t-1, which owns e1.
  const Task& task = *fixture.tasks[0];
  for (const Event& e : fixture.events) {
    (void)q->matches_event(e);
    (void)q->matches_pair(task, e);
  }
  for (const Task* t : fixture.tasks) (void)q->matches_task(*t);
  (void)select_tasks(*q, fixture.tasks, fixture.events);
  (void)select_events(*q, fixture.tasks, fixture.events);
  (void)first_task(*q, fixture.tasks, fixture.events);
  (void)first_event(*q, fixture.tasks, fixture.events);
  (void)select_results(*q, fixture.tasks, fixture.events);

  // The printed form is MQL again, except for match-everything ("*").
  if (!q->expr().is_match_all()) {
    // Checks three round-trip properties: the printed form parses, printing it again gives the
    // same text, and the origin is unchanged.
    std::string printed = q->to_string();
    auto again = Query::create(printed, kNow);
    if (!again) fail("printed form does not parse", text, printed + "\n" + again.error().message());
    if (again->to_string() != printed) fail("printed form changes", text, printed);
    if (again->origin() != q->origin()) fail("origin changes", text, printed);
  }
  return 0;
}
