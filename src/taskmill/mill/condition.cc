#include "taskmill/mill/condition.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>
#include <variant>

#include "taskmill/mill/mill.h"

namespace taskmill {

// ---------------------------------------------------------------------------------------
// Condition

Condition& Condition::times(std::optional<std::size_t> n) {
  if (!n || *n == 0) {
    allowance_.reset();
  } else {
    allowance_ = n;
  }
  remaining_ = allowance_;
  return *this;
}

Condition& Condition::agent(ConditionAgent agent) {
  agents_.push_back(std::move(agent));
  return *this;
}

Condition& Condition::task(Task task) {
  tasks_.push_back(std::move(task));
  return *this;
}

bool Condition::reads_task() const {
  return query_.origin() == query::Origin::kTask || query_.origin() == query::Origin::kJoined;
}

std::optional<ConditionRelease> Condition::fire(const Event& event, const Task* task) {
  if (remaining_ && *remaining_ == 0) return std::nullopt;
  query::Row row;
  switch (query_.origin()) {
    case query::Origin::kTask:
      if (!task) return std::nullopt;
      row = {task, nullptr};
      break;
    case query::Origin::kJoined:
      if (!task) return std::nullopt;
      row = {task, &event};
      break;
    case query::Origin::kEvent:
    case query::Origin::kUnset:  // a query without fields matches every event
      row = {nullptr, &event};
      break;
  }
  if (!query_.matches(row)) return std::nullopt;
  if (remaining_) --*remaining_;
  return ConditionRelease{agents_, tasks_};
}

// ---------------------------------------------------------------------------------------
// ConditionRegistry

std::string ConditionRegistry::add(Condition condition) {
  MutexLock lock(mutex_);
  if (condition.reads_task()) reads_task_.store(true, std::memory_order_release);
  conditions_.push_back(std::move(condition));
  count_.store(conditions_.size(), std::memory_order_release);
  return "condition-" + std::to_string(++registered_);
}

void ConditionRegistry::reset_all() {
  MutexLock lock(mutex_);
  for (auto& condition : conditions_) condition.reset();
}

ConditionRelease ConditionRegistry::decide(const Event& event, const Task* task) {
  ConditionRelease released;
  MutexLock lock(mutex_);
  for (auto& condition : conditions_) {
    auto fired = condition.fire(event, task);
    if (!fired) continue;
    for (auto& a : fired->agents) released.agents.push_back(std::move(a));
    for (auto& t : fired->tasks) released.tasks.push_back(std::move(t));
  }
  return released;
}

bool ConditionRegistry::first_release(std::string_view agent_id) {
  MutexLock lock(mutex_);
  return released_agents_.emplace(agent_id).second;
}

// ---------------------------------------------------------------------------------------
// The Mill's side: the last step of emit

namespace {

using Effect = std::variant<ConditionAgent, Task>;

// The effects of fired conditions still to apply on this thread, for one Mill. A condition
// whose task insertion emits an event that fires it again (or fires another) must not nest
// one emit inside the next without bound: the inner emit leaves its effects here and returns,
// and the outermost emit applies them in a loop. Effects released while one effect is applied
// go before the rest, so the order is the one plain nesting would give.
struct PendingEffect {
  Effect effect;
  std::size_t depth;  // 1 for what the originating event released, +1 per nesting (reported)
};

struct PendingEffects {
  const Mill* mill;
  std::deque<PendingEffect> queue;
  std::vector<Effect> released;  // by emits nested in the effect being applied
  bool stopped = false;          // the chain hit a bound: nothing more is decided or applied
};

thread_local PendingEffects* t_pending = nullptr;

// Counts as a finalisation while effects are applied, so a waiter that wakes between a
// task's last event and the tasks it releases does not find the Mill idle and drain it.
class EffectScope {
 public:
  EffectScope(PendingEffects& mine, std::atomic<std::uint64_t>& counter, ChangeNotifier& changes)
      : outer_(std::exchange(t_pending, &mine)), counter_(counter), changes_(changes) {
    ++counter_;
    changes_.bump();
  }
  ~EffectScope() {
    t_pending = outer_;
    --counter_;
    changes_.bump();
  }
  EffectScope(const EffectScope&) = delete;
  EffectScope& operator=(const EffectScope&) = delete;

 private:
  PendingEffects* outer_;
  std::atomic<std::uint64_t>& counter_;
  ChangeNotifier& changes_;
};

// A copy of the task for matching: everything a query reads, without the conversation.
Task task_for_matching(const Task& task) {
  Task copy = task.record();
  copy.result = task.result;
  copy.errors = task.errors;
  copy.cancelled = task.cancelled;
  return copy;
}

}  // namespace

std::string Mill::add_condition(Condition condition) {
  return conditions_.add(std::move(condition));
}

void Mill::run_conditions(const Event& event) {
  if (conditions_.empty()) return;
  // A stopped chain takes nothing more, not even what its own warning would fire.
  if (t_pending && t_pending->mill == this && t_pending->stopped) return;
  std::optional<Task> task;
  if (conditions_.reads_task() && !event.task_id.empty()) {
    task = tasks_.read([&](const TaskTable::Map& table) -> std::optional<Task> {
      auto it = table.find(event.task_id);
      if (it == table.end()) return std::nullopt;
      return task_for_matching(it->second);
    });
  }
  ConditionRelease released = conditions_.decide(event, task ? &*task : nullptr);
  if (released.empty()) return;

  std::vector<Effect> effects;
  effects.reserve(released.agents.size() + released.tasks.size());
  for (auto& a : released.agents) effects.emplace_back(std::move(a));
  for (auto& t : released.tasks) effects.emplace_back(std::move(t));

  if (t_pending && t_pending->mill == this) {
    for (auto& e : effects) t_pending->released.push_back(std::move(e));
    return;
  }
  MillRef self = weak_from_this().lock();
  if (!self) return;  // the Mill is being dropped

  PendingEffects mine{this, {}, {}};
  for (auto& e : effects) mine.queue.push_back(PendingEffect{std::move(e), 1});
  EffectScope scope(mine, finalisations_, changes());
  std::size_t applied = 0;
  std::size_t deepest = 0;
  while (!mine.queue.empty() && applied < kMaxConditionActions) {
    auto [effect, depth] = std::move(mine.queue.front());
    mine.queue.pop_front();
    ++applied;
    deepest = std::max(deepest, depth);
    if (auto* agent = std::get_if<ConditionAgent>(&effect)) {
      if (conditions_.first_release(agent->id) && !has_agent(agent->id)) agent->bind(self);
    } else {
      // A condition firing while the Mill closes (or cannot write) loses its task; say so
      // rather than drop it without a word.
      if (auto id = insert(std::get<Task>(effect), "user"); !id) {
        std::string line = "! condition  task not added: " + id.error().display() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    for (auto it = mine.released.rbegin(); it != mine.released.rend(); ++it)
      mine.queue.push_front(PendingEffect{std::move(*it), depth + 1});
    mine.released.clear();
  }
  if (mine.queue.empty()) return;
  mine.stopped = true;
  std::size_t dropped = mine.queue.size();
  mine.queue.clear();
  emit(Event(std::string(event_names::kConditionsStopped))
           .with_data(Json{{"event", event.name},
                           {"depth", deepest},
                           {"applied", applied},
                           {"dropped", dropped}}));
}

}  // namespace taskmill
