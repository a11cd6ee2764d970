#include "taskmill/mill/run.h"

#include <algorithm>
#include <set>

#include "taskmill/mill/mill.h"
#include "taskmill/mill/unclaimable.h"

namespace taskmill {

namespace {
constexpr auto kRunCheck = std::chrono::milliseconds(50);
constexpr auto kDecisionCheck = std::chrono::seconds(1);

// The run whose thread (its loop or one of its workers) this is: such a thread must not
// wait for the run to end, since the run waits for it.
thread_local const Run* t_run_of = nullptr;

// Whether the task's last reply is the assistant's and calls no tool.
bool answered_without_tool(const Task& task) {
  if (task.replies.empty() || task.replies.back().author != Author::kAssistant) return false;
  for (const auto& b : task.replies.back().content) {
    if (std::holds_alternative<content::ToolUse>(b)) return false;
  }
  return true;
}

}  // namespace

Json FinishReason::to_json() const {
  switch (kind) {
    case Kind::kDrained:
      return "drained";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kPolicyViolated:
      return Json{{"policy_violated", std::string(taskmill::to_string(limit))}};
    case Kind::kWriteFailed:
      return Json{{"write_failed", detail}};
  }
  return "drained";
}

std::string FinishReason::to_string() const {
  switch (kind) {
    case Kind::kDrained:
      return "drained";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kPolicyViolated:
      return "policy_violated(" + std::string(taskmill::to_string(limit)) + ")";
    case Kind::kWriteFailed:
      return "write_failed(" + detail + ")";
  }
  return "drained";
}

bool Run::on_run_thread() { return t_run_of != nullptr; }

// ---------------------------------------------------------------------------------------
// Agents

void Run::bind(BoundAgent agent) {
  {
    MutexLock lock(agents_mutex_);
    agents_.push_back(std::make_shared<const BoundAgent>(std::move(agent)));
  }
  changes_.bump();
}

bool Run::has_agent(std::string_view id) const {
  MutexLock lock(agents_mutex_);
  return std::any_of(agents_.begin(), agents_.end(), [&](const auto& a) { return a->id == id; });
}

std::optional<std::string> Run::model_for_agent(std::string_view id) const {
  MutexLock lock(agents_mutex_);
  for (const auto& a : agents_) {
    if (a->id == id && a->model) return a->model;
  }
  return std::nullopt;
}

std::vector<std::string> Run::interactive_agents() const {
  std::vector<std::string> ids;
  MutexLock lock(agents_mutex_);
  for (const auto& a : agents_) {
    if (a->interactive) ids.push_back(a->id);
  }
  return ids;
}

std::vector<std::string> Run::agent_ids() const {
  std::vector<std::string> ids;
  MutexLock lock(agents_mutex_);
  for (const auto& a : agents_) ids.push_back(a->id);
  return ids;
}

std::vector<std::optional<std::string>> Run::served_labels() const {
  std::vector<std::optional<std::string>> labels;
  MutexLock lock(agents_mutex_);
  for (const auto& a : agents_) {
    if (std::find(labels.begin(), labels.end(), a->label) == labels.end())
      labels.push_back(a->label);
  }
  return labels;
}

bool Run::waits_on_user(const Task& task) const {
  if (!task.assignee || !answered_without_tool(task)) return false;
  if (tasks_in_turn().contains(task.id)) return false;
  auto interactive = interactive_agents();
  return std::find(interactive.begin(), interactive.end(), *task.assignee) != interactive.end();
}

// ---------------------------------------------------------------------------------------
// Turns

void Run::begin_turn(std::string_view task_id) {
  MutexLock lock(turns_mutex_);
  turns_.emplace(task_id);
}

void Run::end_turn(std::string_view task_id) {
  {
    MutexLock lock(turns_mutex_);
    if (auto it = turns_.find(task_id); it != turns_.end()) turns_.erase(it);
  }
  changes_.bump();
}

std::multiset<std::string, std::less<>> Run::tasks_in_turn() const {
  MutexLock lock(turns_mutex_);
  return turns_;
}

// ---------------------------------------------------------------------------------------
// Phase

RunPhase Run::phase() const {
  MutexLock lock(mutex_);
  return phase_;
}

std::optional<FinishReason> Run::finish_reason() const {
  MutexLock lock(mutex_);
  if (phase_ == RunPhase::kRunning) return std::nullopt;
  return reason_;
}

std::stop_token Run::stop_token() const {
  MutexLock lock(mutex_);
  return stop_.get_token();
}

void Run::set_stopping(FinishReason reason) {
  {
    MutexLock lock(mutex_);
    if (phase_ != RunPhase::kRunning) return;
    phase_ = RunPhase::kStopping;
    reason_ = reason;
    stop_.request_stop();
  }
  changes_.bump();
}

void Run::stop(FinishReason reason) {
  {
    MutexLock lock(mutex_);
    if (!handle_) return;
  }
  set_stopping(std::move(reason));
}

// ---------------------------------------------------------------------------------------
// Starting and ending

bool Run::begin() {
  MutexLock lock(mutex_);
  if (handle_ && phase_ != RunPhase::kFinished) return false;
  // A placeholder handle marks the run as under way while run_started is emitted, so a
  // concurrent start leaves it alone.
  handle_ = std::make_shared<runtime::JoinHandle>();
  phase_ = RunPhase::kRunning;
  reason_.reset();
  stop_ = std::stop_source();
  return true;
}

void Run::launch(const MillRef& mill) {
  // The Mill owns this run, and `mill` keeps it alive until the loop returns.
  auto handle = std::make_shared<runtime::JoinHandle>(
      runtime::Runtime::get().spawn("taskmill-run", [this, mill](std::stop_token) { loop(mill); }));
  {
    MutexLock lock(mutex_);
    handle_ = std::move(handle);
  }
  changes_.bump();
}

void Run::loop(const MillRef& mill) {
  t_run_of = this;
  std::vector<runtime::JoinHandle> workers;
  std::set<std::string, std::less<>> started;  // ids with a worker
  // Agents are only ever appended, so each wake looks at the ones bound since the last: this
  // loop wakes on every event, and rescanning a thousand agents each time dominated a run.
  std::size_t seen_agents = 0;
  std::stop_token stop = stop_token();
  UnclaimableWatch unclaimable;
  auto next_decisions = runtime::Clock::now();
  while (phase() == RunPhase::kRunning) {
    std::vector<std::shared_ptr<const BoundAgent>> fresh;
    {
      MutexLock lock(agents_mutex_);
      if (agents_.size() > seen_agents)
        fresh.assign(agents_.begin() + static_cast<std::ptrdiff_t>(seen_agents), agents_.end());
      seen_agents = agents_.size();
    }
    for (const auto& agent : fresh) {
      if (!started.insert(agent->id).second) continue;
      workers.push_back(runtime::Runtime::get().spawn("taskmill-agent",
                                                      [this, mill, agent, stop](std::stop_token) {
                                                        t_run_of = this;
                                                        agent->work(mill, stop);
                                                      }));
    }
    if (auto reason = mill->ending_reason()) {
      set_stopping(*reason);
      break;
    }
    unclaimable.check(*mill);
    // Decisions another process posted for the tasks waiting on approval: a look once a
    // second, at the folders of those tasks alone.
    if (auto now = runtime::Clock::now(); now >= next_decisions) {
      mill->apply_posted_decisions();
      next_decisions = now + kDecisionCheck;
    }
    // Wakes early when the phase changes or anything else happens; the 50 ms check is the
    // one poll.
    changes_.wait_change(changes_.generation(), stop, runtime::Clock::now() + kRunCheck);
  }
  for (auto& worker : workers) worker.wait();
  // No agent of this run calls a tool any more: its tool servers' sessions end with it.
  mill->run_resources().close_all();
  FinishReason reason = finish_reason().value_or(FinishReason::drained());
  mill->emit(
      Event(std::string(event_names::kRunFinished)).with_data(Json{{"outcome", reason.to_json()}}));
  {
    MutexLock lock(mutex_);
    phase_ = RunPhase::kFinished;
    reason_ = reason;
  }
  changes_.bump();
  // Worker handles are joined (already finished) as they go out of scope here.
}

void Run::end(FinishReason reason) {
  {
    MutexLock lock(mutex_);
    if (!handle_) return;
  }
  set_stopping(reason);
  if (t_run_of == this) return;
  // The handle may still be the placeholder begin() sets before launch(): wait for the
  // phase rather than for a thread.
  for (;;) {
    std::uint64_t seen = changes_.generation();
    std::shared_ptr<runtime::JoinHandle> run;
    {
      MutexLock lock(mutex_);
      if (!handle_) return;  // a waiter took and joined it
      if (phase_ == RunPhase::kFinished) run = std::move(handle_);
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

// ---------------------------------------------------------------------------------------
// Waiters

bool Run::selection_pending(const Mill& mill, const Selection& selection) const {
  if (mill.finalisations() > 0) return true;
  // Taken first: no two Mill locks are ever held together.
  auto interactive = interactive_agents();
  auto in_turn = tasks_in_turn();
  auto pending = [&](const Task& t) {
    if (!t.is_pending()) return false;
    bool waiting =
        t.assignee && answered_without_tool(t) && !in_turn.contains(t.id) &&
        std::find(interactive.begin(), interactive.end(), *t.assignee) != interactive.end();
    // A task waiting for a person's approval is treated alike: a waiter does not wait on
    // a decision that may never come, and the run goes on so that one is taken up.
    if (!waiting && !in_turn.contains(t.id) && awaits_approval(t)) waiting = true;
    return !waiting;
  };
  if (selection.query && !selection.query->expr().has_host()) {
    return tasks_.read([&](const TaskTable::Map& tasks) {
      for (const auto& [id, t] : tasks) {
        if (pending(t) && selection.query->matches_task(t)) return true;
      }
      return false;
    });
  }
  if (selection.query) {
    // A host predicate runs over copies, with no lock held.
    for (const Task& t : tasks_.all()) {
      if (pending(t) && selection.query->matches_task(t)) return true;
    }
    return false;
  }
  return tasks_.read([&](const TaskTable::Map& tasks) {
    for (const auto& id : selection.ids) {
      auto it = tasks.find(id);
      if (it != tasks.end() && pending(it->second)) return true;
    }
    return false;
  });
}

std::optional<std::vector<FinishedResult>> Run::finish_tasks(Mill& mill, Selection selection,
                                                             std::stop_token stop) {
  // An event or joined query is resolved once, now, to the tasks it selects.
  if (selection.query && (selection.query->origin() == query::Origin::kEvent ||
                          selection.query->origin() == query::Origin::kJoined)) {
    for (const Task& t : mill.find_tasks(*selection.query)) selection.ids.push_back(t.id);
    selection.query.reset();
    if (selection.ids.empty()) return std::vector<FinishedResult>{};
  }
  bool start_run;
  {
    MutexLock lock(mutex_);
    start_run = !handle_;
  }
  if (start_run && (phase() != RunPhase::kFinished || tasks_.anything_claimable())) mill.start();
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    std::uint64_t seen = changes_.generation(ChangeNotifier::Watch::kSettling);
    if (!selection_pending(mill, selection)) break;
    changes_.wait_change(seen, stop, runtime::Clock::now() + std::chrono::seconds(1),
                         ChangeNotifier::Watch::kSettling);
    mill.await_handlers(stop);
    if (phase() == RunPhase::kFinished) break;
  }
  if (stop.stop_requested()) return std::nullopt;
  mill.await_handlers(stop);
  if (!mill.anything_pending()) {
    set_stopping(mill.ending_reason().value_or(FinishReason::drained()));
    while (phase() != RunPhase::kFinished) {
      std::uint64_t seen = changes_.generation();
      if (phase() == RunPhase::kFinished) break;
      std::shared_ptr<runtime::JoinHandle> run;
      {
        MutexLock lock(mutex_);
        run = handle_;
      }
      if (!run) break;  // never started: nothing to wait for
      changes_.wait_change(seen, stop, runtime::Clock::now() + std::chrono::seconds(1));
      if (stop.stop_requested()) return std::nullopt;
    }
  }
  std::shared_ptr<runtime::JoinHandle> finished_run;
  {
    MutexLock lock(mutex_);
    if (phase_ == RunPhase::kFinished) finished_run = std::move(handle_);
  }
  // The run's thread ends right after it set the phase; join it outside the lock.
  if (finished_run) finished_run->wait();

  std::vector<FinishedResult> results;
  if (selection.query) {
    query::Query finished = selection.query->and_with(query::Expr::compare(
        query::Comparison{query::Field::kTaskStatus, query::Op::kEq, {"finished"}, 0}));
    for (const Task& t : mill.find_tasks(finished)) {
      if (t.is_finished() && t.result) results.push_back({t.id, *t.result});
    }
  } else {
    for (const auto& id : selection.ids) {
      auto t = tasks_.get(id);
      if (t && t->is_finished() && t->result) results.push_back({t->id, *t->result});
    }
  }
  return results;
}

}  // namespace taskmill
