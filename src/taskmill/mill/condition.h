// Runtime conditions: an MQL query that, when an emitted event matches it, brings agents into
// the Mill and files tasks. A host builds a `Condition`, limits how often it may act per run,
// and registers a copy with the Mill (Mill::add_condition); from then on every emitted event
// is offered to it after the observers have seen it.
//
// Ownership: a Condition is a value. The Mill keeps its registered copies in a
// `ConditionRegistry` for its whole life; there is no removal.
//
// Failure: building and deciding never fail; a field the row cannot supply makes its
// comparison false.
//
// Thread contract: a Condition is built on one thread. The registry may be used from any
// thread; its one lock is held only for registering, deciding and resetting, never while
// released agents are bound or released tasks inserted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/mutex.h"
#include "taskmill/query/query.h"
#include "taskmill/records/event.h"
#include "taskmill/records/task.h"

namespace taskmill {

class Mill;

// Conditions act inside the emit of the event that fired them, and what they add emits again:
// a condition whose task matches itself (or two that match each other) would never let that
// emit return. The actions one emitted event sets off (agents brought in and tasks added, at
// whatever nesting) are therefore bounded; the rest is dropped and a "conditions_stopped"
// event says so. A chain an allowance ends (times(n), n up to the bound) is not cut.
inline constexpr std::size_t kMaxConditionActions = 1000;

// An agent a condition brings in. The Mill never sees an Agent: the agent layer hands the
// condition the agent's id and a way to bind a copy of it, and only makes one for an agent
// that has a provider and a model, so binding cannot be refused later.
struct ConditionAgent {
  std::string id;
  std::function<void(const std::shared_ptr<Mill>&)> bind;
};

// What one firing releases: copies of the condition's agents and tasks, in the order added.
struct ConditionRelease {
  std::vector<ConditionAgent> agents;
  std::vector<Task> tasks;
  bool empty() const { return agents.empty() && tasks.empty(); }
};

class Condition {
 public:
  // Fires once per run and carries nothing. The query is MQL: it is decided under the
  // registry's lock, where a host predicate (which may call into Python) must not run.
  explicit Condition(query::Query query) : query_(std::move(query)) {}

  // None or 0 removes the limit; any other n allows n activations per run (and restores the
  // count left to n).
  Condition& times(std::optional<std::size_t> n);
  Condition& agent(ConditionAgent agent);
  Condition& task(Task task);

  const query::Query& query() const { return query_; }
  const std::optional<std::size_t>& allowance() const { return allowance_; }
  const std::optional<std::size_t>& remaining() const { return remaining_; }
  const std::vector<ConditionAgent>& agents() const { return agents_; }
  const std::vector<Task>& tasks() const { return tasks_; }

  // Whether deciding needs the task the event names (the query reads task fields).
  bool reads_task() const;
  // Decides whether the condition fires for `event`, whose named task is `task` (null when
  // it names none or an unknown one), counting one activation down when it does.
  std::optional<ConditionRelease> fire(const Event& event, const Task* task);
  // A run starts: the allowance is whole again.
  void reset() { remaining_ = allowance_; }

 private:
  query::Query query_;
  std::optional<std::size_t> allowance_ = 1;  // none: no limit
  std::optional<std::size_t> remaining_ = 1;  // present exactly when the allowance is
  std::vector<ConditionAgent> agents_;
  std::vector<Task> tasks_;
};

// The Mill's registered conditions, decided in registration order.
class ConditionRegistry {
 public:
  // Stores a copy and returns "condition-N", N counting registrations from 1.
  std::string add(Condition condition);
  // Every condition's count is restored to its allowance.
  void reset_all();
  // Cheap checks made on every emit before anything is copied.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  bool reads_task() const { return reads_task_.load(std::memory_order_acquire); }
  // Asks every condition in registration order; what the fired ones release, concatenated.
  ConditionRelease decide(const Event& event, const Task* task);
  // True the first time an agent id is released into this Mill: a released agent is bound
  // once, however many firings (or concurrent emits) release it.
  bool first_release(std::string_view agent_id);

 private:
  mutable Mutex mutex_;
  std::uint64_t registered_ GUARDED_BY(mutex_) = 0;
  std::vector<Condition> conditions_ GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> released_agents_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> reads_task_{false};
};

}  // namespace taskmill
