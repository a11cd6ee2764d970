// The Mill's queries: tasks, events and results selected by the query language.
//
// Events are never all held at once: a query whose condition pins a task id or an event name
// reads the lines the index lists for them, any other query streams the log, and either way
// only the events that can be in the answer are kept.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "taskmill/mill/event_log.h"
#include "taskmill/mill/mill.h"

namespace taskmill {

namespace {

using query::Field;
using query::Origin;

bool needs_events(const query::Query& q) {
  return q.origin() == Origin::kEvent || q.origin() == Origin::kJoined;
}

std::vector<const Task*> pointers(const std::vector<Task>& tasks) {
  std::vector<const Task*> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back(&t);
  return out;
}

// The tasks a task query can select: those its condition pins by id, or all of them.
std::vector<const Task*> task_candidates(const TaskTable::Map& table, const query::Query& q) {
  std::vector<const Task*> out;
  if (auto ids = q.expr().pinned(Field::kTaskId)) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : *ids) {
      auto it = table.find(id);
      if (it != table.end() && seen.insert(it->first).second) out.push_back(&it->second);
    }
    return out;
  }
  out.reserve(table.size());
  for (const auto& [id, t] : table) out.push_back(&t);
  return out;
}

std::vector<Event> copies(const std::vector<const Event*>& selected) {
  std::vector<Event> out;
  out.reserve(selected.size());
  for (const Event* e : selected) out.push_back(*e);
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

void Mill::visit_indexed(EventIndex::Key key, std::span<const std::string> values,
                         const std::function<bool(Event&&)>& visit) const {
  if (pool_) {
    std::vector<std::string> wanted(values.begin(), values.end());
    pool::EventFilter filter;
    (key == EventIndex::Key::kName ? filter.names : filter.task_ids) = std::move(wanted);
    pool_visit_events(filter, visit);
    return;
  }
  std::filesystem::path log = event_log::path_in(dir_);
  std::unordered_set<std::string_view> wanted(values.begin(), values.end());
  auto keyed = [&](const Event& e) {
    return wanted.contains(key == EventIndex::Key::kName ? e.name : e.task_id);
  };
  // Offsets are read lazily, so a visitor that stops early reads no further.
  std::optional<std::uint64_t> delivered;
  {
    event_log::EventsAt reader(log);
    bool trusted = true;
    for (std::uint64_t offset : events_.index().offsets(key, values)) {
      auto event = reader.at(offset);
      if (!event || (*event && !keyed(**event))) {
        trusted = false;
        break;
      }
      if (!*event) continue;
      delivered = offset;
      if (!visit(std::move(**event))) return;
    }
    if (trusted) return;
  }
  // The log was changed under the index: go on from the log itself, past what was given
  // already, and let the index start afresh.
  events_.index().distrust();
  event_log::for_each_event(log, 0, [&](Event&& e, std::uint64_t offset) {
    if ((delivered && offset <= *delivered) || !keyed(e)) return true;
    return visit(std::move(e));
  });
}

std::vector<Event> Mill::indexed_events(EventIndex::Key key,
                                        std::span<const std::string> values) const {
  std::vector<Event> out;
  visit_indexed(key, values, [&](Event&& e) {
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

void Mill::visit_candidates(const query::Query& q,
                            const std::function<bool(Event&&)>& visit) const {
  const query::Expr& expr = q.expr();
  std::optional<std::vector<std::string>> tasks = expr.pinned(Field::kEventTaskId);
  // A joined row pairs an event with the task its task_id names.
  if (!tasks && q.origin() == Origin::kJoined) tasks = expr.pinned(Field::kTaskId);
  std::optional<std::vector<std::string>> names;
  if (!tasks) names = expr.pinned(Field::kEventName);
  if (!tasks && !names) {
    for_each_logged_event(visit);
    return;
  }
  auto key = tasks ? EventIndex::Key::kTask : EventIndex::Key::kName;
  visit_indexed(key, tasks ? *tasks : *names, visit);
}

std::vector<Task> Mill::tasks_for(const query::Query& q) const {
  if (pool_) return pool_candidates(q, q.expr().has_host() ? Replies::kRead : Replies::kLeftOnDisk);
  // Only the host's functions can look at a conversation; the query language cannot.
  return q.expr().has_host() ? get_tasks() : tasks_.all();
}

std::vector<std::string> Mill::selected_task_ids(const query::Query& q) const {
  auto ids_of = [&](std::vector<const Task*> candidates) {
    std::vector<std::string> ids;
    for (const Task* t : query::select_tasks(q, candidates, {})) ids.push_back(t->id);
    return ids;
  };
  if (pool_) {
    std::vector<Task> tasks = tasks_for(q);
    return ids_of(pointers(tasks));
  }
  if (!q.expr().has_host()) {
    return tasks_.read(
        [&](const TaskTable::Map& table) { return ids_of(task_candidates(table, q)); });
  }
  std::vector<Task> tasks = get_tasks();
  return ids_of(pointers(tasks));
}

std::vector<Event> Mill::matching_events(const query::Query& q,
                                         const std::vector<Task>* tasks) const {
  std::vector<Event> kept;
  if (q.origin() == Origin::kJoined) {
    std::unordered_map<std::string_view, const Task*> by_id;
    for (const Task& t : *tasks) by_id.emplace(t.id, &t);
    visit_candidates(q, [&](Event&& e) {
      auto it = by_id.find(e.task_id);
      if (it != by_id.end() && q.matches_pair(*it->second, e)) kept.push_back(std::move(e));
      return true;
    });
  } else {
    visit_candidates(q, [&](Event&& e) {
      if (q.matches_event(e)) kept.push_back(std::move(e));
      return true;
    });
  }
  return kept;
}

// A plain query over tasks reads the table in place, under its lock, and copies only what
// it selects. Queries holding host predicates (Python callables) run over copies with no
// lock held.
std::vector<Task> Mill::find_tasks(const query::Query& q, Replies replies) const {
  if (pool_ && !needs_events(q)) {
    std::vector<Task> tasks = tasks_for(q);
    std::vector<Task> out;
    for (const Task* t : query::select_tasks(q, pointers(tasks), {})) out.push_back(*t);
    return with_replies(std::move(out), replies);
  }
  if (!needs_events(q) && !q.expr().has_host()) {
    return with_replies(tasks_.read([&](const TaskTable::Map& table) {
      std::vector<Task> out;
      for (const Task* t : query::select_tasks(q, task_candidates(table, q), {})) out.push_back(*t);
      return out;
    }),
                        replies);
  }
  if (q.origin() == Origin::kEvent) {
    // The tasks the matching events name, each once, in the events' order: only those are
    // looked up.
    std::vector<Event> kept = matching_events(q, nullptr);
    std::vector<const Event*> order = query::select_events(q, {}, kept);
    std::vector<Task> out;
    std::unordered_set<std::string_view> seen;
    if (pool_) {
      std::vector<std::string> ids;
      for (const Event* e : order) {
        if (seen.insert(e->task_id).second) ids.push_back(e->task_id);
      }
      std::vector<Task> found =
          pool_candidates(query::Query::all().and_with(query::Expr::compare(
                              query::Comparison{query::Field::kTaskId, query::Op::kIn, ids, 0})),
                          Replies::kLeftOnDisk);
      std::unordered_map<std::string_view, Task*> by_id;
      for (Task& t : found) by_id.emplace(t.id, &t);
      for (const std::string& id : ids) {
        if (auto it = by_id.find(id); it != by_id.end()) out.push_back(std::move(*it->second));
      }
      return with_replies(std::move(out), replies);
    }
    for (const Event* e : order) {
      if (!seen.insert(e->task_id).second) continue;
      if (auto t = tasks_.get(e->task_id)) out.push_back(std::move(*t));
    }
    return with_replies(std::move(out), replies);
  }
  std::vector<Task> tasks = tasks_for(q);
  std::vector<Event> events;
  if (needs_events(q)) events = matching_events(q, &tasks);
  auto all = pointers(tasks);
  std::vector<Task> out;
  for (const Task* t : query::select_tasks(q, all, events)) out.push_back(*t);
  return with_replies(std::move(out), replies);
}

std::optional<Task> Mill::find_task(const query::Query& q) const {
  if (needs_events(q) || pool_) {
    std::vector<Task> found = find_tasks(q);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  }
  if (!q.expr().has_host()) {
    std::optional<Task> found =
        tasks_.read([&](const TaskTable::Map& table) -> std::optional<Task> {
          const Task* t = query::first_task(q, task_candidates(table, q), {});
          if (!t) return std::nullopt;
          return *t;
        });
    if (found) *found = with_replies(std::move(*found));
    return found;
  }
  std::vector<Task> tasks = get_tasks();
  auto all = pointers(tasks);
  const Task* t = query::first_task(q, all, {});
  if (!t) return std::nullopt;
  return *t;
}

std::vector<Event> Mill::find_events(const query::Query& q) const {
  switch (q.origin()) {
    case Origin::kTask: {
      // The events of the selected tasks, grouped per task in the tasks' order.
      std::vector<std::string> ids = selected_task_ids(q);
      std::vector<Event> events = indexed_events(EventIndex::Key::kTask, ids);
      std::unordered_map<std::string_view, std::vector<std::size_t>> by_task;
      for (std::size_t i = 0; i < events.size(); ++i) by_task[events[i].task_id].push_back(i);
      std::vector<Event> out;
      out.reserve(events.size());
      for (const std::string& id : ids) {
        auto it = by_task.find(id);
        if (it == by_task.end()) continue;
        for (std::size_t i : it->second) out.push_back(std::move(events[i]));
        by_task.erase(it);  // a repeated id is listed once
      }
      return out;
    }
    case Origin::kUnset:
    case Origin::kEvent: {
      std::vector<Event> kept = matching_events(q, nullptr);
      if (!q.sort()) return kept;
      return copies(query::select_events(q, {}, kept));
    }
    case Origin::kJoined: {
      std::vector<Task> tasks = tasks_for(q);
      std::vector<Event> kept = matching_events(q, &tasks);
      auto all = pointers(tasks);
      return copies(query::select_events(q, all, kept));
    }
  }
  return {};
}

void Mill::visit_events(const query::Query& q, const std::function<bool(Event&&)>& visit) const {
  if ((q.origin() == Origin::kEvent || q.origin() == Origin::kUnset) && !q.sort()) {
    visit_candidates(q, [&](Event&& e) { return !q.matches_event(e) || visit(std::move(e)); });
    return;
  }
  for (Event& e : find_events(q)) {
    if (!visit(std::move(e))) return;
  }
}

std::optional<Event> Mill::find_event(const query::Query& q) const {
  // Without a sort, an event query reads the log only up to its first match.
  if ((q.origin() == Origin::kEvent || q.origin() == Origin::kUnset) && !q.sort()) {
    std::optional<Event> found;
    visit_candidates(q, [&](Event&& e) {
      if (!q.matches_event(e)) return true;
      found = std::move(e);
      return false;
    });
    return found;
  }
  std::vector<Event> all = find_events(q);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::vector<Json> Mill::find_results(const query::Query& q) const {
  if (!needs_events(q) && !q.expr().has_host() && !pool_) {
    query::Query selecting = query::results_query(q);
    return tasks_.read([&](const TaskTable::Map& table) {
      return query::select_results(q, task_candidates(table, selecting), {});
    });
  }
  std::vector<Json> out;
  for (Task& t : find_tasks(query::results_query(q))) {
    if (t.result) out.push_back(std::move(*t.result));
  }
  return out;
}

std::optional<Json> Mill::find_result(const query::Query& q) const {
  auto results = find_results(q);
  if (results.empty()) return std::nullopt;
  return std::move(results.front());
}

void Mill::cancel_tasks(const query::Query& q) {
  if (q.origin() == Origin::kTask || q.origin() == Origin::kUnset) {
    auto shared = std::make_shared<const query::Query>(q);
    cancel_matching([shared](const Task& t) { return shared->matches_task(t); }, true);
    return;
  }
  std::vector<std::string> ids;
  for (const Task& t : find_tasks(q)) ids.push_back(t.id);
  cancel_ids(std::move(ids));
}

}  // namespace taskmill
