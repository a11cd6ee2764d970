// The Mill's side of agents and runs: binding, starting a run, the run's supervising loop,
// ending, waiters and the awaited handlers they drain.
#include <algorithm>
#include <map>
#include <set>

#include "taskmill/mill/mill.h"

namespace taskmill {

namespace {
constexpr auto kRunCheck = std::chrono::milliseconds(50);
}

Json FinishReason::to_json() const {
  switch (kind) {
    case Kind::kDrained: return "drained";
    case Kind::kCancelled: return "cancelled";
    case Kind::kPolicyViolated: return Json{{"policy_violated", std::string(taskmill::to_string(limit))}};
  }
  return "drained";
}

std::string FinishReason::to_string() const {
  switch (kind) {
    case Kind::kDrained: return "drained";
    case Kind::kCancelled: return "cancelled";
    case Kind::kPolicyViolated: return "policy_violated(" + std::string(taskmill::to_string(limit)) + ")";
  }
  return "drained";
}

// ---------------------------------------------------------------------------------------
// Agents

void Mill::bind_agent(BoundAgent agent) {
  {
    MutexLock lock(agents_mutex_);
    agents_.push_back(std::make_shared<const BoundAgent>(std::move(agent)));
  }
  changes_.bump();
}

bool Mill::has_agent(std::string_view id) const {
  MutexLock lock(agents_mutex_);
  return std::any_of(agents_.begin(), agents_.end(), [&](const auto& a) { return a->id == id; });
}

std::optional<std::string> Mill::model_for_agent(std::string_view id) const {
  MutexLock lock(agents_mutex_);
  for (const auto& a : agents_) {
    if (a->id == id && a->model) return a->model;
  }
  return std::nullopt;
}

namespace {

// Whether the task's last reply is the assistant's and calls no tool.
bool answered_without_tool(const Task& task) {
  if (task.replies.empty() || task.replies.back().author != Author::kAssistant) return false;
  for (const auto& b : task.replies.back().content) {
    if (std::holds_alternative<content::ToolUse>(b)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> Mill::interactive_agents() const {
  std::vector<std::string> ids;
  MutexLock lock(agents_mutex_);
  for (const auto& a : agents_) {
    if (a->interactive) ids.push_back(a->id);
  }
  return ids;
}

bool Mill::waits_on_user(const Task& task) const {
  if (!task.assignee || !answered_without_tool(task)) return false;
  auto interactive = interactive_agents();
  return std::find(interactive.begin(), interactive.end(), *task.assignee) != interactive.end();
}

// ---------------------------------------------------------------------------------------
// Runs

RunPhase Mill::phase() const {
  MutexLock lock(run_mutex_);
  return phase_;
}

std::optional<FinishReason> Mill::finish_reason() const {
  MutexLock lock(run_mutex_);
  if (phase_ == RunPhase::kRunning) return std::nullopt;
  return reason_;
}

std::stop_token Mill::run_stop_token() const {
  MutexLock lock(run_mutex_);
  return run_stop_.get_token();
}

std::optional<FinishReason> Mill::ending_reason() const {
  if (auto breach = policy_violated(get_policy(), stats_)) return FinishReason::violated(breach->first);
  if (anything_claimable()) return std::nullopt;
  if (has_cancel_filters()) return FinishReason::cancelled();
  return std::nullopt;
}

void Mill::set_stopping(FinishReason reason) {
  {
    MutexLock lock(run_mutex_);
    if (phase_ != RunPhase::kRunning) return;
    phase_ = RunPhase::kStopping;
    reason_ = reason;
    run_stop_.request_stop();
  }
  changes_.bump();
}

void Mill::start() {
  {
    MutexLock lock(run_mutex_);
    if (run_ && phase_ != RunPhase::kFinished) return;
    // A placeholder handle marks the run as under way while run_started is emitted, so a
    // concurrent start leaves it alone.
    run_ = std::make_shared<runtime::JoinHandle>();
    phase_ = RunPhase::kRunning;
    reason_.reset();
    run_stop_ = std::stop_source();
  }
  conditions_.reset_all();
  clear_cancellations();
  emit(Event(std::string(event_names::kRunStarted)));
  MillRef self = shared_from_this();
  auto handle = std::make_shared<runtime::JoinHandle>(runtime::Runtime::get().spawn(
      "taskmill-run", [self](std::stop_token st) { self->run_loop(self, st); }));
  {
    MutexLock lock(run_mutex_);
    run_ = std::move(handle);
  }
  changes_.bump();
}

void Mill::run_loop(MillRef self, std::stop_token) {
  std::vector<runtime::JoinHandle> workers;
  std::set<std::string, std::less<>> started;  // ids with a worker
  // Agents are only ever appended, so each wake looks at the ones bound since the last: this
  // loop wakes on every event, and rescanning a thousand agents each time dominated a run.
  std::size_t seen_agents = 0;
  std::stop_token stop = run_stop_token();
  while (phase() == RunPhase::kRunning) {
    std::vector<std::shared_ptr<const BoundAgent>> fresh;
    {
      MutexLock lock(agents_mutex_);
      if (agents_.size() > seen_agents) fresh.assign(agents_.begin() + static_cast<std::ptrdiff_t>(seen_agents), agents_.end());
      seen_agents = agents_.size();
    }
    for (const auto& agent : fresh) {
      if (!started.insert(agent->id).second) continue;
      workers.push_back(runtime::Runtime::get().spawn("taskmill-agent", [self, agent, stop](std::stop_token) {
        agent->work(self, stop);
      }));
    }
    if (auto reason = ending_reason()) {
      set_stopping(*reason);
      break;
    }
    // Wakes early when the phase changes or anything else happens; the 50 ms check is the
    // one poll.
    changes_.wait_change(changes_.generation(), stop, runtime::Clock::now() + kRunCheck);
  }
  for (auto& worker : workers) worker.wait();
  FinishReason reason = finish_reason().value_or(FinishReason::drained());
  emit(Event(std::string(event_names::kRunFinished)).with_data(Json{{"outcome", reason.to_json()}}));
  {
    MutexLock lock(run_mutex_);
    phase_ = RunPhase::kFinished;
    reason_ = reason;
  }
  changes_.bump();
  // Worker handles are joined (already finished) as they go out of scope here.
}

// ---------------------------------------------------------------------------------------
// Waiters

bool Mill::selection_pending(const Selection& selection) const {
  if (finalisations() > 0) return true;
  // Taken first: no two Mill locks are ever held together.
  auto interactive = interactive_agents();
  auto pending = [&](const Task& t) {
    if (!t.is_pending()) return false;
    bool waiting = t.assignee && answered_without_tool(t) &&
                   std::find(interactive.begin(), interactive.end(), *t.assignee) != interactive.end();
    return !waiting;
  };
  if (selection.query && !selection.query->expr().has_host()) {
    MutexLock lock(tasks_mutex_);
    for (const auto& [id, t] : tasks_) {
      if (pending(t) && selection.query->matches_task(t)) return true;
    }
    return false;
  }
  if (selection.query) {
    // A host predicate runs over copies, with no lock held.
    for (const Task& t : get_tasks()) {
      if (pending(t) && selection.query->matches_task(t)) return true;
    }
    return false;
  }
  MutexLock lock(tasks_mutex_);
  for (const auto& id : selection.ids) {
    auto it = tasks_.find(id);
    if (it != tasks_.end() && pending(it->second)) return true;
  }
  return false;
}

std::optional<std::vector<Json>> Mill::finish_tasks(Selection selection, std::stop_token stop) {
  // An event or joined query is resolved once, now, to the tasks it selects.
  if (selection.query && (selection.query->origin() == query::Origin::kEvent ||
                          selection.query->origin() == query::Origin::kJoined)) {
    for (const Task& t : find_tasks(*selection.query)) selection.ids.push_back(t.id);
    selection.query.reset();
    if (selection.ids.empty()) return std::vector<Json>{};
  }
  bool start_run;
  {
    MutexLock lock(run_mutex_);
    start_run = !run_;
  }
  if (start_run && (phase() != RunPhase::kFinished || anything_claimable())) start();
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    std::uint64_t seen = changes_.generation();
    if (!selection_pending(selection)) break;
    changes_.wait_change(seen, stop, runtime::Clock::now() + std::chrono::seconds(1));
    await_handlers(stop);
    if (phase() == RunPhase::kFinished) break;
  }
  if (stop.stop_requested()) return std::nullopt;
  await_handlers(stop);
  if (!anything_pending()) {
    set_stopping(ending_reason().value_or(FinishReason::drained()));
    while (phase() != RunPhase::kFinished) {
      std::uint64_t seen = changes_.generation();
      if (phase() == RunPhase::kFinished) break;
      std::shared_ptr<runtime::JoinHandle> run;
      {
        MutexLock lock(run_mutex_);
        run = run_;
      }
      if (!run) break;  // never started: nothing to wait for
      changes_.wait_change(seen, stop, runtime::Clock::now() + std::chrono::seconds(1));
      if (stop.stop_requested()) return std::nullopt;
    }
  }
  std::shared_ptr<runtime::JoinHandle> finished_run;
  {
    MutexLock lock(run_mutex_);
    if (phase_ == RunPhase::kFinished) finished_run = std::move(run_);
  }
  // The run's thread ends right after it set the phase; join it outside the lock.
  if (finished_run) finished_run->wait();

  std::vector<Json> results;
  if (selection.query) {
    query::Query finished = selection.query->and_with(query::Expr::compare(
        query::Comparison{query::Field::kTaskStatus, query::Op::kEq, {"finished"}, 0}));
    for (const Task& t : find_tasks(finished)) {
      if (t.is_finished() && t.result) results.push_back(*t.result);
    }
  } else {
    for (const auto& id : selection.ids) {
      auto t = get_task(id);
      if (t && t->is_finished() && t->result) results.push_back(*t->result);
    }
  }
  return results;
}

void Mill::on_awaited(std::function<bool(const Event&)> filter, AwaitedHandler handler) {
  bool add_observer = false;
  {
    MutexLock lock(awaited_mutex_);
    add_observer = !queueing_;
    queueing_ = true;
    awaited_.push_back(AwaitedRegistration{std::move(filter), std::move(handler)});
  }
  if (!add_observer) return;
  on_event([](const MillRef& mill, const Event& event) {
    bool wanted = false;
    {
      MutexLock lock(mill->awaited_mutex_);
      for (const auto& r : mill->awaited_) {
        if (r.filter(event)) {
          wanted = true;
          break;
        }
      }
    }
    if (!wanted) return;
    std::optional<Task> task;
    if (is_task_event(event.name)) task = mill->get_task(event.task_id);
    {
      MutexLock lock(mill->queue_mutex_);
      mill->queue_.push_back(AwaitedEntry{event, std::move(task)});
    }
    // The waiter drains the queue when woken; the emit's own bump came before this entry.
    mill->changes_.bump();
  });
}

void Mill::await_handlers(std::stop_token stop) {
  std::vector<AwaitedRegistration> handlers;
  {
    MutexLock lock(awaited_mutex_);
    handlers = awaited_;
  }
  if (handlers.empty()) return;
  MillRef self = weak_from_this().lock();
  if (!self) return;
  {
    std::unique_lock lock(drain_mutex_);
    if (!drain_cv_.wait(lock, stop, [&] { return !draining_; })) return;
    draining_ = true;
  }
  for (;;) {
    if (stop.stop_requested()) break;
    std::optional<AwaitedEntry> entry;
    {
      MutexLock lock(queue_mutex_);
      if (queue_.empty()) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    for (const auto& r : handlers) {
      if (stop.stop_requested()) break;
      if (r.filter(entry->event)) r.handler(self, entry->event, entry->task, stop);
    }
  }
  {
    std::lock_guard lock(drain_mutex_);
    draining_ = false;
  }
  drain_cv_.notify_all();
}

}  // namespace taskmill
