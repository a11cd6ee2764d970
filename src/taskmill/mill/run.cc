// The Mill's side of agents and runs: binding, starting a run, the run's supervising loop,
// ending, waiters and the awaited handlers they drain.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "taskmill/mill/mill.h"
#include "taskmill/mill/unclaimable.h"

namespace taskmill {

namespace {
constexpr auto kRunCheck = std::chrono::milliseconds(50);

// The Mill whose run (its supervisor or one of its workers) this thread belongs to: such a
// thread must not wait for the run to end, since the run waits for it.
thread_local const Mill* t_run_of = nullptr;

// Every Mill that started a run, so that an exiting process can end them all.
Mutex g_runs_mutex;
std::vector<std::weak_ptr<Mill>>& started_mills() REQUIRES(g_runs_mutex) {
  static auto* mills = new std::vector<std::weak_ptr<Mill>>();  // never destroyed: used at exit
  return *mills;
}
std::atomic<bool> g_shutting_down{false};

void remember_started(const MillRef& mill) {
  MutexLock lock(g_runs_mutex);
  auto& mills = started_mills();
  std::erase_if(mills, [](const std::weak_ptr<Mill>& m) { return m.expired(); });
  for (const auto& m : mills) {
    if (m.lock() == mill) return;
  }
  mills.push_back(mill);
}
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
  if (read_only_ || closing_ || g_shutting_down) return;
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
  warn_orphans();
  MillRef self = shared_from_this();
  remember_started(self);
  auto handle = std::make_shared<runtime::JoinHandle>(runtime::Runtime::get().spawn(
      "taskmill-run", [self](std::stop_token st) { self->run_loop(self, st); }));
  {
    MutexLock lock(run_mutex_);
    run_ = std::move(handle);
  }
  changes_.bump();
}

void Mill::run_loop(MillRef self, std::stop_token) {
  t_run_of = this;
  std::vector<runtime::JoinHandle> workers;
  std::set<std::string, std::less<>> started;  // ids with a worker
  // Agents are only ever appended, so each wake looks at the ones bound since the last: this
  // loop wakes on every event, and rescanning a thousand agents each time dominated a run.
  std::size_t seen_agents = 0;
  std::stop_token stop = run_stop_token();
  UnclaimableWatch unclaimable;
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
        t_run_of = self.get();
        agent->work(self, stop);
      }));
    }
    if (auto reason = ending_reason()) {
      set_stopping(*reason);
      break;
    }
    unclaimable.check(*this);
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

void Mill::end_run(FinishReason reason) {
  {
    MutexLock lock(run_mutex_);
    if (!run_) return;
  }
  set_stopping(reason);
  if (t_run_of == this) return;
  // The handle may still be the placeholder start() sets before it spawns: wait for the
  // phase rather than for a thread.
  for (;;) {
    std::uint64_t seen = changes_.generation();
    std::shared_ptr<runtime::JoinHandle> run;
    {
      MutexLock lock(run_mutex_);
      if (!run_) return;  // a waiter took and joined it
      if (phase_ == RunPhase::kFinished) run = std::move(run_);
    }
    if (run) {
      // The run's function has returned (it set the phase last); join its thread too.
      run->wait();
      run->join();
      return;
    }
    changes_.wait_change(seen, {}, runtime::Clock::now() + std::chrono::milliseconds(100));
  }
}

void Mill::shutdown_all() {
  g_shutting_down = true;
  std::vector<MillRef> mills;
  {
    MutexLock lock(g_runs_mutex);
    for (const auto& m : started_mills()) {
      if (MillRef mill = m.lock()) mills.push_back(std::move(mill));
    }
  }
  for (const auto& mill : mills) mill->end_run(FinishReason::cancelled());
}

void Mill::close() {
  // No new run may start while this one ends; writes go on until it has, so that nothing it
  // announces is missing on disk.
  closing_ = true;
  end_run(FinishReason::cancelled());
  closed_ = true;
  MutexLock lock(id_mutex_);
  dir_lock_.release();
}

std::vector<std::pair<std::string, std::vector<std::string>>> Mill::orphaned_tasks() const {
  std::set<std::string, std::less<>> bound;
  {
    MutexLock lock(agents_mutex_);
    for (const auto& a : agents_) bound.insert(a->id);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Task& t : get_tasks()) {
    if (!t.is_in_progress() || t.cancelled || !t.assignee || bound.contains(*t.assignee)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.first == *t.assignee; });
    if (it == out.end()) {
      out.emplace_back(*t.assignee, std::vector<std::string>{});
      it = out.end() - 1;
    }
    it->second.push_back(t.id);
  }
  return out;
}

void Mill::warn_orphans() const {
  // Only the agent a task was claimed by resumes it; when that agent is not here the task
  // would hold the run open silently, so say so once per run.
  for (const auto& [agent, ids] : orphaned_tasks()) {
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < 10; ++i) list += (i ? ", " : "") + ids[i];
    if (ids.size() > 10) list += " and " + std::to_string(ids.size() - 10) + " more";
    std::string line = "! run  " + list + (ids.size() == 1 ? " is" : " are") + " in progress for " + agent +
                       ", which no bound agent is: add an agent with that id to resume " +
                       (ids.size() == 1 ? "it" : "them") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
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
