// The Mill's queries: tasks, events and results selected by the query language.
#include <algorithm>

#include "taskmill/mill/mill.h"

namespace taskmill {

namespace {

bool needs_events(const query::Query& q) {
  return q.origin() == query::Origin::kEvent || q.origin() == query::Origin::kJoined;
}

std::vector<const Task*> pointers(const std::vector<Task>& tasks) {
  std::vector<const Task*> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back(&t);
  return out;
}

}  // namespace

std::vector<Event> Mill::logged_events() const {
  std::vector<Event> events;
  for_each_logged_event([&](Event&& e) {
    events.push_back(std::move(e));
    return true;
  });
  return events;
}

// A plain query over tasks reads the table in place, under its lock, and copies only what
// it selects. Queries holding host predicates (Python callables) run over copies with no
// lock held.
std::vector<Task> Mill::find_tasks(const query::Query& q) const {
  if (!needs_events(q) && !q.expr().has_host()) {
    return tasks_.read([&](const TaskTable::Map& table) {
      std::vector<const Task*> all;
      all.reserve(table.size());
      for (const auto& [id, t] : table) all.push_back(&t);
      std::vector<Task> out;
      for (const Task* t : query::select_tasks(q, all, {})) out.push_back(*t);
      return out;
    });
  }
  std::vector<Task> tasks = get_tasks();
  std::vector<Event> events;
  if (needs_events(q)) events = logged_events();
  auto all = pointers(tasks);
  std::vector<Task> out;
  for (const Task* t : query::select_tasks(q, all, events)) out.push_back(*t);
  return out;
}

std::optional<Task> Mill::find_task(const query::Query& q) const {
  std::vector<Task> tasks = get_tasks();
  std::vector<Event> events;
  if (needs_events(q)) events = logged_events();
  auto all = pointers(tasks);
  const Task* t = query::first_task(q, all, events);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<Event> Mill::find_events(const query::Query& q) const {
  std::vector<Task> tasks = get_tasks();
  std::vector<Event> events = logged_events();
  auto all = pointers(tasks);
  std::vector<Event> out;
  for (const Event* e : query::select_events(q, all, events)) out.push_back(*e);
  return out;
}

std::optional<Event> Mill::find_event(const query::Query& q) const {
  std::vector<Task> tasks;
  if (q.origin() == query::Origin::kTask || q.origin() == query::Origin::kJoined)
    tasks = get_tasks();
  auto all = pointers(tasks);
  // Without a sort, an event query reads the log only up to its first match.
  if ((q.origin() == query::Origin::kEvent || q.origin() == query::Origin::kUnset) && !q.sort()) {
    std::optional<Event> found;
    for_each_logged_event([&](Event&& e) {
      if (!q.matches_event(e)) return true;
      found = std::move(e);
      return false;
    });
    return found;
  }
  std::vector<Event> events = logged_events();
  const Event* e = query::first_event(q, all, events);
  if (!e) return std::nullopt;
  return *e;
}

std::vector<Json> Mill::find_results(const query::Query& q) const {
  if (!needs_events(q) && !q.expr().has_host()) {
    return tasks_.read([&](const TaskTable::Map& table) {
      std::vector<const Task*> all;
      all.reserve(table.size());
      for (const auto& [id, t] : table) all.push_back(&t);
      return query::select_results(q, all, {});
    });
  }
  std::vector<Task> tasks = get_tasks();
  std::vector<Event> events;
  if (needs_events(q)) events = logged_events();
  auto all = pointers(tasks);
  return query::select_results(q, all, events);
}

std::optional<Json> Mill::find_result(const query::Query& q) const {
  auto results = find_results(q);
  if (results.empty()) return std::nullopt;
  return std::move(results.front());
}

void Mill::cancel_tasks(const query::Query& q) {
  if (q.origin() == query::Origin::kTask || q.origin() == query::Origin::kUnset) {
    auto shared = std::make_shared<const query::Query>(q);
    cancel_matching([shared](const Task& t) { return shared->matches_task(t); }, true);
    return;
  }
  std::vector<std::string> ids;
  for (const Task& t : find_tasks(q)) ids.push_back(t.id);
  cancel_ids(std::move(ids));
}

}  // namespace taskmill
