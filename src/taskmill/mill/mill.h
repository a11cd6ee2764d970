// The Mill: the coordinator every agent and the host share. It owns the task table, numbers
// and stores new tasks, answers lookups, takes results and final statuses, holds the shared
// policy, and runs every event through the emit path (stamp, label, statistics, wake
// waiters, log, record failures, observers or the default stderr line, runtime conditions).
//
// Ownership: always held by std::shared_ptr; agents hold it weakly, a started run strongly.
//
// Thread contract: every member may be called from any thread. Each member of the Mill is
// guarded by its own mutex (GUARDED_BY below, checked by `make thread-safety`); no operation
// holds two of them at once, and none is held while an observer runs or an event is emitted.
// The one exception is edit_replies, whose editor runs with the task table locked and must
// not call back into the Mill (in_editor() tells a binding that it is being called from
// inside one). Task files are written under a per-task write lock taken before (never while)
// the task table's, so the last write of a task always carries its latest state.
//
// Directory: a Mill that writes holds the directory's process-wide lock (dir_lock.h):
// open() takes it at once, create() with the first task it adds; close() or the last
// reference gives it back. open_readonly() takes no lock and writes nothing.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/base/runtime.h"
#include "taskmill/mill/condition.h"
#include "taskmill/mill/dir_lock.h"
#include "taskmill/prompts/template.h"
#include "taskmill/query/query.h"
#include "taskmill/records/event.h"
#include "taskmill/records/policy.h"
#include "taskmill/records/reply.h"
#include "taskmill/records/stats.h"
#include "taskmill/records/task.h"

namespace taskmill {

class Mill;
using MillRef = std::shared_ptr<Mill>;

// What the Mill keeps of a bound agent: what claiming and waiting ask about it, and the work
// a run starts for it. The agent layer builds it (agent::bind_agent), so the Mill never
// depends on agents.
struct BoundAgent {
  std::string id;
  bool interactive = false;
  std::optional<std::string> model;
  // The agent's task loop: runs on its own worker until the run ends or `stop` fires.
  std::function<void(const MillRef&, std::stop_token)> work;
  // The tasks it claims: those with this label, or those without one when none.
  std::optional<std::string> label = std::nullopt;
};

enum class RunPhase { kRunning, kStopping, kFinished };

// Why a run ended.
struct FinishReason {
  enum class Kind { kDrained, kCancelled, kPolicyViolated };
  Kind kind = Kind::kDrained;
  PolicyViolation limit = PolicyViolation::kTurns;  // kPolicyViolated only

  static FinishReason drained() { return {Kind::kDrained, {}}; }
  static FinishReason cancelled() { return {Kind::kCancelled, {}}; }
  static FinishReason violated(PolicyViolation limit) { return {Kind::kPolicyViolated, limit}; }
  // "drained", "cancelled", or {"policy_violated": limit}.
  Json to_json() const;
  // "drained", "cancelled", or "policy_violated(limit)".
  std::string to_string() const;
  bool operator==(const FinishReason&) const = default;
};

// What a waiter waits for: the tasks a live query selects, or a fixed list of ids.
struct Selection {
  std::optional<query::Query> query;
  std::vector<std::string> ids;
};

// A handler run by a waiter's drain; it blocks until the host's handler is done or `stop`
// fires.
using AwaitedHandler =
    std::function<void(const MillRef&, const Event&, const std::optional<Task>&, std::stop_token)>;

// Observers are called with the Mill and the event, in registration order, on the emitting
// thread, with no Mill lock held.
using Observer = std::function<void(const MillRef&, const Event&)>;
using TaskObserver = std::function<void(const MillRef&, const Event&, const Task&)>;

// Errors of task operations: "Task <id> not found", or a free message.
Error task_not_found(std::string_view id);

// A watched generation counter: anything a waiter may care about (an event, a finalisation,
// a phase change) bumps it; waiters sleep until it moves past what they saw.
class ChangeNotifier {
 public:
  std::uint64_t generation() const;
  void bump();
  // Waits until the generation differs from `seen`, `stop` fires or `deadline` passes;
  // returns the generation seen last.
  std::uint64_t wait_change(std::uint64_t seen, std::stop_token stop,
                            runtime::Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

class Mill : public std::enable_shared_from_this<Mill> {
 public:
  // A Mill on `dir` that reads nothing; tasks added later are still written there and are
  // numbered after any task folder already present.
  static MillRef create(std::filesystem::path dir = ".taskmill");
  // A Mill reloaded from `dir`: tasks, replies, results, and the statistics and recorded
  // failures replayed from the event log. Takes the directory's lock (failing when another
  // process holds it) and removes temporaries left by writers that died.
  static Result<MillRef> open(std::filesystem::path dir);
  // The same view of `dir` for inspection while another process may be writing it: no lock,
  // nothing created, removed or written. Adding tasks and starting runs are refused.
  static Result<MillRef> open_readonly(std::filesystem::path dir);
  ~Mill();

  Mill(const Mill&) = delete;
  Mill& operator=(const Mill&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  bool read_only() const { return read_only_; }

  // Ends a running run (cancelled) and waits for its threads, then gives the directory back.
  // Nothing is written afterwards. Idempotent.
  void close();
  bool closed() const { return closed_.load(); }
  // Whether this thread is inside this Mill's edit_replies editor.
  bool in_editor() const;

  // ---- Tasks
  // Numbers, stamps, stores and announces a task; returns its id. Never hands out a number
  // whose folder exists. Fails when the numbers are used up, when the Mill is read-only or
  // closed, or when the directory's lock is held by another process.
  Result<std::string> insert(const Task& task, std::string_view reporter);
  // insert with reporter "user".
  Result<std::string> dispatch(const Task& task) { return insert(task, "user"); }
  std::optional<Task> get_task(std::string_view id) const;
  // Every task in creation order.
  std::vector<Task> get_tasks() const;
  // Replaces the content and/or the label in memory. kTask not found for an unknown id.
  Result<void> edit(std::string_view id, std::optional<Json> content,
                    std::optional<std::optional<std::string>> label);

  // ---- Results and statuses
  struct KeptResult {
    Json value;
    std::vector<std::string> repairs;  // JSON pointers of repaired places
  };
  // Validates against the task's schema (kSchemaViolations on a miss, nothing changed) and
  // stores the kept value unless the task is final, cancelled or unknown.
  Result<KeptResult> set_result(std::string_view id, Json value);
  // Moves a task to finished or failed and announces it; a final task is left alone.
  Result<void> set_final_status(std::string_view id, Status status, std::string_view agent_id);
  Result<void> set_task_finished(std::string_view id, Json value);
  Result<void> set_task_failed(std::string_view id) {
    return set_final_status(id, Status::kFailed, "");
  }
  // Status finalisations in progress (waiters count them as pending work).
  std::uint64_t finalisations() const { return finalisations_.load(); }

  // ---- Conversation
  void append_reply(std::string_view id, const Reply& reply);
  // The editor gets the current replies with the task table locked; it returns new replies,
  // none to keep them, or an error that is passed back.
  using ReplyEditor =
      std::function<Result<std::optional<std::vector<Reply>>>(std::vector<Reply> current)>;
  Result<void> edit_replies(std::string_view id, const ReplyEditor& editor);

  // ---- Events
  Event emit(Event event);
  void on_event(Observer observer);
  void on_task_event(std::function<bool(std::string_view)> filter, TaskObserver observer);
  bool has_observers() const;
  Stats& stats() { return stats_; }
  const Stats& stats() const { return stats_; }
  ChangeNotifier& changes() { return changes_; }
  // Registers a copy of a runtime condition and returns its id, "condition-N". Every event
  // emitted from then on is offered to it after the observers (see emit).
  std::string add_condition(Condition condition);
  // Every logged event, in log order, to the visitor (which may stop early by returning
  // false).
  void for_each_logged_event(const std::function<bool(Event&&)>& visitor) const;

  // ---- Claiming (agents)
  // The oldest todo task for `label`, claimed for `agent_id`; else the first in-progress task
  // already assigned to it (for an interactive agent only when its last reply is not the
  // assistant's). Claiming writes task.json and emits "task_started"; resuming emits nothing.
  std::optional<Task> claim(std::string_view agent_id, const std::optional<std::string>& label,
                            bool interactive);
  // Whether any task is pending (todo or in progress, and not cancelled).
  bool anything_claimable() const;
  bool anything_pending() const { return finalisations() > 0 || anything_claimable(); }

  // ---- Queries (the query language selects tasks, events or joined rows)
  std::vector<Task> find_tasks(const query::Query& query) const;
  std::optional<Task> find_task(const query::Query& query) const;
  std::vector<Event> find_events(const query::Query& query) const;
  // A query without fields is an event query here.
  std::optional<Event> find_event(const query::Query& query) const;
  // Status defaults to finished unless the query names one; tasks without a result are left
  // out.
  std::vector<Json> find_results(const query::Query& query) const;
  std::optional<Json> find_result(const query::Query& query) const;
  std::vector<Json> get_results() const { return find_results(query::Query::all()); }
  // A task query becomes a cancel filter (later matching tasks are born cancelled); an event
  // or joined query cancels exactly the tasks it selects now.
  void cancel_tasks(const query::Query& query);
  // Every logged event, in log order.
  std::vector<Event> logged_events() const;

  // ---- Cancellation
  // Excludes every task, present and future, from the current run.
  void cancel();
  // Excludes the tasks a predicate selects; with `future`, tasks inserted later that match
  // are born cancelled.
  void cancel_matching(std::function<bool(const Task&)> predicate, bool future);
  // Excludes exactly these tasks.
  void cancel_ids(std::vector<std::string> ids);
  bool has_cancel_filters() const;
  // Removes every filter and clears every cancelled mark (a run starts).
  void clear_cancellations();

  // ---- Agents and runs
  // Adds an agent; a run under way starts its worker at its next check. Agents are built and
  // checked by agent::bind_agent, which calls this.
  void bind_agent(BoundAgent agent);
  bool has_agent(std::string_view id) const;
  // The ids of the bound interactive agents.
  std::vector<std::string> interactive_agents() const;
  std::optional<std::string> model_for_agent(std::string_view id) const;
  // Starts a run unless one is under way (or the Mill is closed, read-only, or the process is
  // shutting down).
  void start();
  // Asks a run under way to stop for `reason` and waits until its workers and its own thread
  // have ended. From one of the run's own threads it only asks.
  void end_run(FinishReason reason);
  // Ends the runs of every Mill in the process and refuses new ones: the process is exiting.
  static void shutdown_all();
  // In-progress tasks whose assignee is no bound agent: nothing in this process resumes
  // them. Pairs of (assignee, task ids in creation order).
  std::vector<std::pair<std::string, std::vector<std::string>>> orphaned_tasks() const;
  // Todo tasks, not cancelled, whose label no bound agent serves: a waiter for them would
  // wait for ever. Pairs of (label, task ids in creation order), by label.
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> unclaimable_tasks() const;
  // The labels the bound agents serve, in bind order, each once (none: unlabelled tasks).
  std::vector<std::optional<std::string>> served_labels() const;
  RunPhase phase() const;
  // The reason held once the run is stopping or finished; none while it runs.
  std::optional<FinishReason> finish_reason() const;
  // A violated run-wide limit, or cancelled when nothing is claimable and a cancel filter
  // exists; none while the run should go on.
  std::optional<FinishReason> ending_reason() const;
  // Moves a running run to stopping (the first reason wins) and stops its waits.
  void set_stopping(FinishReason reason);
  // Stops as soon as the run starts ending.
  std::stop_token run_stop_token() const;
  bool run_is_ending() const { return phase() != RunPhase::kRunning; }
  // Whether the task waits on its user (its assignee is interactive and the last reply is
  // the assistant's, without a tool call).
  bool waits_on_user(const Task& task) const;

  // ---- Waiters
  // Waits until the selection has no pending work, drains the awaited handlers, asks the run
  // to drain when nothing is pending anywhere, and gives the results of the selected finished
  // tasks. None when `stop` fired first.
  std::optional<std::vector<Json>> finish_tasks(Selection selection, std::stop_token stop);
  // The awaited (asynchronous) handlers and their queue.
  void on_awaited(std::function<bool(const Event&)> filter, AwaitedHandler handler);
  void await_handlers(std::stop_token stop);

  // ---- Settings
  // The shared template set with the Mill's template functions; host templates override
  // built-in texts everywhere the full renderer is used.
  prompts::Prompt& prompt() { return prompt_; }
  const prompts::Prompt& prompt() const { return prompt_; }
  void set_template(std::string key, std::string text) { prompt_.set_template(std::move(key), std::move(text)); }
  void set_templates(const std::vector<std::pair<std::string, std::string>>& templates) {
    for (const auto& [k, v] : templates) prompt_.set_template(k, v);
  }

  Policy get_policy() const;
  // Clamps an explicit compaction threshold into [0, 1]; NaN becomes 1.
  void set_policy(Policy policy);

  // The last task number handed out (for tests and diagnostics); 0 before any.
  std::uint32_t last_task_number() const;
  // The largest task number; the next is refused.
  static constexpr std::uint32_t kLastTaskNumber = 4294967294u;

 private:
  explicit Mill(std::filesystem::path dir, bool read_only = false);
  static Result<MillRef> load(std::filesystem::path dir, bool read_only);
  // Whether files may be written: not read-only and not closed.
  bool writable() const { return !read_only_ && !closed_.load(); }
  // Writes the task's current record, under its write lock.
  void persist_task(std::string_view id);
  void warn_orphans() const;

  struct CancelFilter {
    std::function<bool(const Task&)> predicate;  // set for query filters
    std::vector<std::string> ids;                // set for id filters
  };
  struct TaskEventObserver {
    std::function<bool(std::string_view)> filter;
    TaskObserver observer;
  };

  void print_default(const Event& event) const;
  // The last step of emit: offers the event to the conditions and, with no Mill lock held,
  // binds the agents and inserts the tasks the fired ones release.
  void run_conditions(const Event& event);
  void run_loop(MillRef self, std::stop_token stop);
  bool selection_pending(const Selection& selection) const;
  struct AwaitedEntry {
    Event event;
    std::optional<Task> task;
  };
  struct AwaitedRegistration {
    std::function<bool(const Event&)> filter;
    AwaitedHandler handler;
  };
  bool matches_cancel_filters(const Task& task) const;

  const std::filesystem::path dir_;
  const bool read_only_;
  std::atomic<bool> closing_{false};  // close() began: no new run starts
  std::atomic<bool> closed_{false};   // close() ended: nothing more is written

  // Task files are written under the stripe of their id (taken before the task table's lock,
  // never while holding it).
  static constexpr std::size_t kWriteStripes = 32;
  std::array<Mutex, kWriteStripes> write_stripes_;

  mutable Mutex tasks_mutex_;
  std::map<std::string, Task, std::less<>> tasks_ GUARDED_BY(tasks_mutex_);

  mutable Mutex id_mutex_;
  std::optional<std::uint32_t> last_id_ GUARDED_BY(id_mutex_);  // none until first needed
  DirLock dir_lock_ GUARDED_BY(id_mutex_);

  mutable Mutex filters_mutex_;
  std::vector<CancelFilter> cancel_filters_ GUARDED_BY(filters_mutex_);

  mutable Mutex log_mutex_;  // serialises appends to events.jsonl

  mutable Mutex observers_mutex_;
  std::vector<Observer> observers_ GUARDED_BY(observers_mutex_);

  mutable Mutex policy_mutex_;
  Policy policy_ GUARDED_BY(policy_mutex_);

  prompts::Prompt prompt_;

  mutable Mutex agents_mutex_;
  // Shared with the run loop, which reads them without the lock once copied out.
  std::vector<std::shared_ptr<const BoundAgent>> agents_ GUARDED_BY(agents_mutex_);

  mutable Mutex run_mutex_;
  RunPhase phase_ GUARDED_BY(run_mutex_) = RunPhase::kRunning;
  std::optional<FinishReason> reason_ GUARDED_BY(run_mutex_);
  std::stop_source run_stop_ GUARDED_BY(run_mutex_);
  std::shared_ptr<runtime::JoinHandle> run_ GUARDED_BY(run_mutex_);

  mutable Mutex awaited_mutex_;
  std::vector<AwaitedRegistration> awaited_ GUARDED_BY(awaited_mutex_);
  bool queueing_ GUARDED_BY(awaited_mutex_) = false;
  mutable Mutex queue_mutex_;
  std::deque<AwaitedEntry> queue_ GUARDED_BY(queue_mutex_);
  // The drain lock: one drainer at a time, waited for with a stop token. A plain std::mutex:
  // the wait needs std::unique_lock, which the analysis cannot follow.
  std::mutex drain_mutex_;
  std::condition_variable_any drain_cv_;
  bool draining_ = false;  // guarded by drain_mutex_
  std::atomic<std::uint64_t> finalisations_{0};
  Stats stats_;
  ChangeNotifier changes_;
  ConditionRegistry conditions_;
};

}  // namespace taskmill
