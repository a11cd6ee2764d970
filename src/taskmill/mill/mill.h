// The Mill: the coordinator every agent and the host share. It owns the task table, numbers
// and stores new tasks, answers lookups, takes results and final statuses, holds the shared
// policy, and runs every event through the emit path (stamp, label, statistics, wake
// waiters, log, record failures, observers or the default stderr line, runtime conditions).
//
// The Mill is a facade over parts with one job each, declared in their own headers: the
// task table and its cancel filters (task_table.h), the event bus with its observers, log and
// statistics (event_bus.h), and the run with its agents, phase and waiters (run.h). The Mill
// itself keeps the directory, task numbering, task files, the policy and the templates, and
// the runtime conditions, and sequences the parts where an operation spans several.
//
// Ownership: always held by std::shared_ptr; agents hold it weakly, a started run strongly.
//
// Thread contract: every member may be called from any thread. Each member of the Mill and
// of its parts is guarded by its own mutex (GUARDED_BY, checked by `make thread-safety`); no
// operation holds two of them at once, and none is held while an observer runs or an event
// is emitted. The one exception is edit_replies, whose editor runs with the task table
// locked and must not call back into the Mill (in_editor() tells a binding that it is being
// called from inside one). Task files are written under a per-task write lock taken before
// (never while) the task table's, so the last write of a task always carries its latest
// state.
//
// Directory: a Mill that writes holds the directory's process-wide lock (dir_lock.h):
// open() takes it at once, create() with the first task it adds; close() or the last
// reference gives it back. open_readonly() takes no lock and writes nothing.
//
// Pool: a Mill opened on a postgresql:// URL keeps its tasks, replies, results and events in
// a pool many processes share (pool_link.h). Its task table then holds the pool's pending
// tasks (records only, kept current by notifications) and the conversations its own agents
// work on; lookups of anything else ask the pool. A claim takes the oldest claimable task of
// the pool under a lease this process renews, and every write of a claimed task names the
// claim's epoch: a write refused because the lease was lost drops the task here
// ("lease_lost"). dir() is then a local folder for tool outputs only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/mill/condition.h"
#include "taskmill/mill/dir_lock.h"
#include "taskmill/mill/event_bus.h"
#include "taskmill/mill/pool_link.h"
#include "taskmill/mill/rate_limits.h"
#include "taskmill/mill/run.h"
#include "taskmill/mill/run_resources.h"
#include "taskmill/mill/store.h"
#include "taskmill/mill/task_table.h"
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
  // A Mill on the pool a postgresql:// URL names (open() and open_readonly() take such a URL
  // too, with the default options). Errors: the URL's, the connection's, the schema's, each
  // showing the URL with its password redacted.
  static Result<MillRef> open_pool(std::string_view url, const PoolOptions& options = {},
                                   bool read_only = false);
  ~Mill();

  Mill(const Mill&) = delete;
  Mill& operator=(const Mill&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  bool read_only() const { return read_only_; }
  // Whether the Mill is on a pool; its URL as it may be shown (password redacted).
  bool on_pool() const { return pool_ != nullptr; }
  std::string pool_url() const { return pool_ ? pool_->display_url() : std::string(); }
  // Where the Mill keeps its state, as it may be shown: the directory or the pool's URL.
  std::string location() const;
  // On a pool: up to `limit` events of its log after the event numbered `after` (0: from the
  // start), in the log's order, with the number of the last one given (`after` when none).
  // Events this process logged before the call are written first, so they are among them.
  // A reader that goes on from the number it got never skips an event that committed late.
  // kInvalidArgument on a directory, or when `after` names no event of the pool.
  Result<std::pair<std::vector<Event>, std::int64_t>> read_pool_log(std::int64_t after,
                                                                    int limit) const;
  // Whether this process may still write the task as its worker: always on a directory; on a
  // pool, while it holds the claim (a lost lease ends that).
  bool holds_claim(std::string_view id) const { return !pool_ || pool_->holds(id); }
  // The task folders opening skipped because their task.json is missing or not a file while
  // other records of the task remain, in task-number order. Opening also emits a
  // "task_damaged" warning for each.
  const std::vector<store::DamagedFolder>& damaged_tasks() const { return damaged_; }

  // Ends a running run (cancelled) and waits for its threads, then gives the directory back.
  // Nothing is written afterwards. Idempotent.
  void close();
  bool closed() const { return closed_.load(); }
  // Whether this thread is inside this Mill's edit_replies editor.
  bool in_editor() const;

  // ---- Tasks
  // Numbers, stamps, stores and announces a task; returns its id. Never hands out a number
  // whose folder exists. Fails when the numbers are used up, when the Mill is read-only or
  // closed, when the directory's lock is held by another process, or (kIo, after a
  // "write_failed" event) when task.json cannot be written: the task is then not kept.
  Result<std::string> insert(const Task& task, std::string_view reporter);
  // insert with reporter "user".
  Result<std::string> dispatch(const Task& task) { return insert(task, "user"); }
  std::optional<Task> get_task(std::string_view id) const;
  // Whether the tasks a lookup returns carry the conversations that stayed on disk
  // (Task::replies_on_disk): a caller that only lists tasks spares reading them.
  enum class Replies { kRead, kLeftOnDisk };
  // Every task in creation order.
  std::vector<Task> get_tasks(Replies replies = Replies::kRead) const;
  // Replaces the content and/or the label in memory. kTask not found for an unknown id.
  Result<void> edit(std::string_view id, std::optional<Json> content,
                    std::optional<std::optional<std::string>> label);

  // ---- Results and statuses
  struct KeptResult {
    Json value;
    std::vector<std::string> repairs;  // JSON pointers of repaired places
  };
  // Validates against the task's schema (kSchemaViolations on a miss, nothing changed) and
  // stores the kept value unless the task is final, cancelled or unknown. A result.json that
  // cannot be written is not kept: kIo, after a "write_failed" event that ends the run.
  Result<KeptResult> set_result(std::string_view id, Json value);
  // Moves a task to finished or failed and announces it; a final task is left alone. When
  // task.json cannot be written the move is undone and not announced: kIo, after a
  // "write_failed" event that ends the run.
  Result<void> set_final_status(std::string_view id, Status status, std::string_view agent_id);
  Result<void> set_task_finished(std::string_view id, Json value);
  Result<void> set_task_failed(std::string_view id) {
    return set_final_status(id, Status::kFailed, "");
  }
  // Status finalisations in progress (waiters count them as pending work).
  std::uint64_t finalisations() const { return finalisations_.load(); }

  // ---- Conversation
  // A reply that cannot be written stays in memory, marked unsaved, and is written with the
  // task's next write; a "write_failed" event ends the run meanwhile. edit_replies likewise.
  void append_reply(std::string_view id, const Reply& reply);
  // The editor gets the current replies with the task table locked; it returns new replies,
  // none to keep them, or an error that is passed back.
  using ReplyEditor = TaskTable::ReplyEditor;
  Result<void> edit_replies(std::string_view id, const ReplyEditor& editor);

  // ---- Events
  Event emit(Event event);
  void on_event(Observer observer) { events_.on_event(std::move(observer)); }
  void on_task_event(std::function<bool(std::string_view)> filter, TaskObserver observer);
  bool has_observers() const { return events_.has_observers(); }
  // Whether an emit runs none of the host's code: no observer, awaited handler or condition.
  // An agent then lets its stream be read, and its text chunks emitted, on the HTTP transfer
  // thread, which spares a thread wake per chunk.
  bool emits_quietly() const { return !events_.has_observers() && conditions_.empty(); }
  Stats& stats() { return events_.stats(); }
  const Stats& stats() const { return events_.stats(); }
  ChangeNotifier& changes() { return events_.changes(); }
  // Bumped only when a claim could now find work it could not before: a task added, a label
  // changed, cancellations cleared, a user reply to a waiting task. Idle agents sleep on it
  // rather than on every change, so a thousand of them cost nothing between tasks.
  ChangeNotifier& claimable() { return claimable_; }
  // Registers a copy of a runtime condition and returns its id, "condition-N". Every event
  // emitted from then on is offered to it after the observers (see emit).
  std::string add_condition(Condition condition);
  // Every logged event, in log order, to the visitor (which may stop early by returning
  // false).
  void for_each_logged_event(const std::function<bool(Event&&)>& visitor) const {
    if (pool_) return pool_visit_events({}, visitor);
    events_.for_each_logged_event(visitor);
  }

  // ---- Claiming (agents)
  // The oldest todo task for `label`, claimed for `agent_id`; else the first in-progress task
  // already assigned to it (for an interactive agent only when its last reply is not the
  // assistant's). Claiming writes task.json and emits "task_started"; resuming emits nothing.
  // A claim task.json cannot record is undone (none, after a "write_failed" event).
  std::optional<Task> claim(std::string_view agent_id, const std::optional<std::string>& label,
                            bool interactive);
  // Whether any task is pending (todo or in progress, and not cancelled).
  bool anything_claimable() const { return tasks_.anything_claimable(); }
  bool anything_pending() const { return finalisations() > 0 || anything_claimable(); }

  // ---- Queries (the query language selects tasks, events or joined rows)
  std::vector<Task> find_tasks(const query::Query& query, Replies replies = Replies::kRead) const;
  std::optional<Task> find_task(const query::Query& query) const;
  std::vector<Event> find_events(const query::Query& query) const;
  // The events find_events gives, in the same order, one at a time to a visitor that may
  // stop by returning false. A query without a sort over events alone is read as it goes,
  // never held whole.
  void visit_events(const query::Query& query, const std::function<bool(Event&&)>& visit) const;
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
  // Every logged event, in log order (all of them in memory: queries never use it).
  std::vector<Event> logged_events() const;
  // How many logged events there are of each name, from the index, in the order the names
  // first appear in the log.
  std::vector<std::pair<std::string, std::uint64_t>> logged_event_counts() const;

  // ---- Cancellation
  // Excludes every task, present and future, from the current run.
  void cancel();
  // Excludes the tasks a predicate selects; with `future`, tasks inserted later that match
  // are born cancelled.
  void cancel_matching(std::function<bool(const Task&)> predicate, bool future);
  // Excludes exactly these tasks.
  void cancel_ids(std::vector<std::string> ids);
  bool has_cancel_filters() const { return tasks_.has_cancel_filters(); }
  // Removes every filter and clears every cancelled mark (a run starts).
  void clear_cancellations() {
    tasks_.clear_cancellations();
    claimable_.bump();
  }

  // ---- Agents and runs
  // Adds an agent; a run under way starts its worker at its next check. Agents are built and
  // checked by agent::bind_agent, which calls this.
  void bind_agent(BoundAgent agent) { run_.bind(std::move(agent)); }
  bool has_agent(std::string_view id) const { return run_.has_agent(id); }
  // The ids of the bound interactive agents.
  std::vector<std::string> interactive_agents() const { return run_.interactive_agents(); }
  std::optional<std::string> model_for_agent(std::string_view id) const {
    return run_.model_for_agent(id);
  }
  // Starts a run unless one is under way (or the Mill is closed, read-only, or the process is
  // shutting down).
  void start();
  // Asks a run under way to stop for `reason` and waits until its workers and its own thread
  // have ended. From one of the run's own threads it only asks.
  void end_run(FinishReason reason) { run_.end(reason); }
  // Ends the runs of every Mill in the process and refuses new ones: the process is exiting.
  static void shutdown_all();
  // In-progress tasks whose assignee is no bound agent: nothing in this process resumes
  // them. Pairs of (assignee, task ids in creation order).
  std::vector<std::pair<std::string, std::vector<std::string>>> orphaned_tasks() const;
  // Todo tasks, not cancelled, whose label no bound agent serves: a waiter for them would
  // wait for ever. Pairs of (label, task ids in creation order), by label.
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> unclaimable_tasks()
      const;
  // The labels the bound agents serve, in bind order, each once (none: unlabelled tasks).
  std::vector<std::optional<std::string>> served_labels() const { return run_.served_labels(); }
  RunPhase phase() const { return run_.phase(); }
  // The reason held once the run is stopping or finished; none while it runs.
  std::optional<FinishReason> finish_reason() const { return run_.finish_reason(); }
  // A violated run-wide limit, or cancelled when nothing is claimable and a cancel filter
  // exists; none while the run should go on.
  std::optional<FinishReason> ending_reason() const;
  // Moves a running run to stopping (the first reason wins) and stops its waits.
  void set_stopping(FinishReason reason) { run_.set_stopping(reason); }
  // Stops as soon as the run starts ending.
  std::stop_token run_stop_token() const { return run_.stop_token(); }
  bool run_is_ending() const { return phase() != RunPhase::kRunning; }
  // Sessions with tool servers and the like, opened on first use during a run; closed when
  // the run ends and by close().
  RunResources& run_resources() { return run_resources_; }
  // Whether the task waits on its user (its assignee is interactive, the last reply is the
  // assistant's, without a tool call, and the agent's turn on it has ended).
  bool waits_on_user(const Task& task) const { return run_.waits_on_user(task); }
  // An agent's turn on a claimed task, from its start to its end (see Run::begin_turn).
  void begin_turn(std::string_view task_id) { run_.begin_turn(task_id); }
  void end_turn(std::string_view task_id) { run_.end_turn(task_id); }

  // ---- Waiters
  // Waits until the selection has no pending work, drains the awaited handlers, asks the run
  // to drain when nothing is pending anywhere, and gives the results of the selected finished
  // tasks. None when `stop` fired first.
  std::optional<std::vector<FinishedResult>> finish_tasks(Selection selection,
                                                          std::stop_token stop) {
    return run_.finish_tasks(*this, std::move(selection), stop);
  }
  // The awaited (asynchronous) handlers and their queue.
  void on_awaited(std::function<bool(const Event&)> filter, AwaitedHandler handler) {
    events_.on_awaited(std::move(filter), std::move(handler));
  }
  void await_handlers(std::stop_token stop) { events_.drain_awaited(weak_from_this(), stop); }

  // ---- Approvals (approvals.cc)
  // A tool call that waits for a person's decision.
  struct PendingApproval {
    std::string task_id;
    std::string call_id;
    std::string tool;
    Json arguments;
    std::uint64_t requested_at = 0;
  };
  // Every call waiting for approval, by task in creation order, then in call order.
  std::vector<PendingApproval> pending_approvals() const;
  struct Decision {
    bool approve = true;
    std::optional<std::string> by;      // who decided, when the host says
    std::optional<std::string> reason;  // a denial's, shown to the model
  };
  // Decides a waiting call: approved, its task's agent runs it once and goes on; denied, the
  // model reads the refusal as the call's result. Persisted, then announced
  // ("approval_granted" / "approval_denied"). kTask errors, nothing changed: an unknown task
  // (not found), a task finished, failed or cancelled, or a call that is not waiting.
  Result<void> decide(std::string_view task_id, std::string_view call_id, const Decision& decision);
  // A decision from another process while this one holds the directory: written as a file
  // in the task's folder (decisions/), which the holder applies within about a second while
  // a run is under way, and when it opens the directory.
  static Result<void> post_decision(const std::filesystem::path& dir, std::string_view task_id,
                                    std::string_view call_id, const Decision& decision);
  // Applies and removes the decision files of the tasks waiting for approval.
  void apply_posted_decisions();

  // ---- Settings
  // The shared template set with the Mill's template functions; host templates override
  // built-in texts everywhere the full renderer is used.
  prompts::Prompt& prompt() { return prompt_; }
  const prompts::Prompt& prompt() const { return prompt_; }
  void set_template(std::string key, std::string text) {
    prompt_.set_template(std::move(key), std::move(text));
  }
  void set_templates(const std::vector<std::pair<std::string, std::string>>& templates) {
    for (const auto& [k, v] : templates) prompt_.set_template(k, v);
  }

  // The request budgets and pauses every agent of the Mill shares, per provider endpoint.
  RateLimits& rate_limits() { return rate_limits_; }

  Policy get_policy() const;
  // Clamps an explicit compaction threshold into [0, 1]; NaN becomes 1.
  void set_policy(Policy policy);

  // The last task number handed out (for tests and diagnostics); 0 before any.
  std::uint32_t last_task_number() const;
  // The largest task number; the next is refused.
  static constexpr std::uint32_t kLastTaskNumber = 4294967294u;

 private:
  explicit Mill(std::filesystem::path dir, bool read_only = false,
                std::unique_ptr<PoolLink> pool = nullptr);
  static Result<MillRef> load(std::filesystem::path dir, bool read_only);

  // ---- On a pool (mill_pool.cc)
  Result<std::string> pool_insert(Task task);
  // The task as the pool has it: record, result, and replies unless left out.
  Result<Task> pool_task(std::string_view id, Replies replies) const;
  // Every task a query over tasks can select, from the pool, with the filters its condition
  // pins pushed into SQL; with replies only when asked.
  std::vector<Task> pool_candidates(const query::Query& query, Replies replies) const;
  std::optional<Task> pool_claim(std::string_view agent_id, const std::optional<std::string>& label,
                                 bool interactive);
  Result<KeptResult> pool_set_result(std::string_view id, KeptResult kept);
  Result<void> pool_set_final_status(std::string_view id, Status status, std::string_view agent_id);
  void pool_append_reply(std::string_view id, const Reply& reply);
  Result<void> pool_write_replies(std::string_view id, const std::vector<Reply>& replies);
  Result<void> pool_edit(std::string_view id, std::optional<Json> content,
                         std::optional<std::optional<std::string>> label);
  // An event the pool logged in the transaction of the change it announces (stamped here
  // as emit would): emitted without logging it again.
  Event prepared_event(Event event) const;
  void emit_logged(Event event);
  // A write of a claimed task refused: the lease is gone, the task is another worker's now.
  void lease_lost(std::string_view id, const Error& refusal);
  // A write the pool could not take: the run stops (write_failed), as for a full disk.
  void report_pool_failure(std::string_view task_id, std::string_view agent_id,
                           std::string_view change, const Error& error);
  // Background: the pool's notifications, and the slow check that makes up for any lost.
  void pool_notified(const std::vector<pool::PoolNotification>& notes);
  void pool_refresh();
  // Reads the named tasks' records and results from the pool into the table.
  void pool_merge(std::vector<std::string> ids);
  void pool_visit_events(const pool::EventFilter& filter,
                         const std::function<bool(Event&&)>& visit) const;
  // Sets each task's errors to the recorded failures the pool's log holds for it, whichever
  // process logged them (this one's are written first); a task keeps the errors it has when
  // the log cannot be read.
  void pool_add_errors(std::span<Task> tasks) const;
  // Whether files may be written: not read-only and not closed.
  bool writable() const { return !read_only_ && !closed_.load(); }

  // A write of one of a task's files that failed: the file and the OS error.
  struct FailedWrite {
    std::filesystem::path path;
    Error cause;
    // kIo "could not write <path>: <cause>", with the cause's code and errno.
    Error error() const;
  };
  Mutex& write_stripe(std::string_view id) {
    return write_stripes_[std::hash<std::string_view>{}(id) % kWriteStripes];
  }
  // Writes the task's current record, under its write lock, after any replies a failed write
  // left unsaved; none when written (or when nothing may be written).
  std::optional<FailedWrite> persist_task(std::string_view id);
  // Replaces replies.jsonl with the replies in memory; the caller holds the write lock.
  std::optional<FailedWrite> save_all_replies(std::string_view id);
  bool replies_unsaved(std::string_view id) const;
  void mark_replies_unsaved(std::string_view id, bool unsaved);
  // Ends a run under way with reason write_failed, then emits "write_failed".
  void report_write_failure(std::string_view task_id, std::string_view agent_id,
                            std::string_view change, const FailedWrite& failed);
  void warn_orphans() const;

  // Finished and failed tasks loaded by an open keep their conversation on disk
  // (Task::replies_on_disk) until asked for.
  // The task as a caller gets it: with its replies read from disk when they stayed there.
  // Replies that do not read are left out, after a "task_damaged" warning (once per task).
  Task with_replies(Task task) const;
  std::vector<Task> with_replies(std::vector<Task> tasks, Replies replies = Replies::kRead) const;
  // Reads a conversation left on disk into the table before it is changed; the error when
  // it does not read (nothing is changed then). Takes the task's write lock.
  Result<void> take_replies_in(std::string_view id);

  // The logged events whose name (or task id) is one of `values`, in log order, read
  // through the index; from the whole log when the index turns out not to fit it. The
  // visitor may stop by returning false.
  void visit_indexed(EventIndex::Key key, std::span<const std::string> values,
                     const std::function<bool(Event&&)>& visit) const;
  std::vector<Event> indexed_events(EventIndex::Key key, std::span<const std::string> values) const;
  // The logged events a query's rows can hold, in log order: those of the task ids or
  // event names its condition pins, else every one. The visitor may stop by returning false.
  void visit_candidates(const query::Query& query, const std::function<bool(Event&&)>& visit) const;
  // The logged events whose rows match (joined rows pair them with `tasks`), in log order.
  std::vector<Event> matching_events(const query::Query& query,
                                     const std::vector<Task>* tasks) const;
  // Every task in creation order, as a query over them needs them: with their replies only
  // when the query calls the host's functions.
  std::vector<Task> tasks_for(const query::Query& query) const;
  // The ids of the tasks a task query selects, in its order.
  std::vector<std::string> selected_task_ids(const query::Query& query) const;

  // The last step of emit: offers the event to the conditions and, with no Mill lock held,
  // binds the agents and inserts the tasks the fired ones release.
  void run_conditions(const Event& event);

  const std::filesystem::path dir_;
  const bool read_only_;
  RunResources run_resources_;
  std::vector<store::DamagedFolder> damaged_;  // set by load, before anyone else sees the Mill
  std::atomic<bool> closing_{false};           // close() began: no new run starts
  std::atomic<bool> closed_{false};            // close() ended: nothing more is written

  // Task files are written under the stripe of their id (taken before the task table's lock,
  // never while holding it).
  static constexpr std::size_t kWriteStripes = 32;
  std::array<Mutex, kWriteStripes> write_stripes_;

  // Tasks whose replies.jsonl lags behind memory after a failed write: their next write of
  // replies replaces the file whole instead of appending.
  mutable Mutex unsaved_mutex_;
  std::set<std::string, std::less<>> unsaved_replies_ GUARDED_BY(unsaved_mutex_);

  // On a pool: the tasks whose worker's result waits to be written with their final status.
  std::set<std::string, std::less<>> unsaved_results_ GUARDED_BY(unsaved_mutex_);
  // On a pool: the tasks whose lost claim was announced ("lease_lost").
  std::set<std::string, std::less<>> lost_said_ GUARDED_BY(unsaved_mutex_);

  // Tasks whose replies on disk were reported unreadable, so the warning comes once.
  mutable Mutex unreadable_mutex_;
  mutable std::set<std::string, std::less<>> unreadable_replies_ GUARDED_BY(unreadable_mutex_);

  mutable Mutex id_mutex_;
  std::optional<std::uint32_t> last_id_ GUARDED_BY(id_mutex_);  // none until first needed
  DirLock dir_lock_ GUARDED_BY(id_mutex_);

  mutable Mutex policy_mutex_;
  Policy policy_ GUARDED_BY(policy_mutex_);

  prompts::Prompt prompt_;
  RateLimits rate_limits_;

  std::atomic<std::uint64_t> finalisations_{0};
  ChangeNotifier claimable_;
  ConditionRegistry conditions_;

  // The parts, in the order they depend on each other: the bus reads the table, the run
  // both.
  TaskTable tasks_;
  EventBus events_{dir_, tasks_,
                   read_only_ ? EventIndex::Mode::kReadOnly : EventIndex::Mode::kWrite};
  Run run_{events_.changes(), tasks_};

  // Last, so that its threads, which call back into the Mill, stop first.
  const std::unique_ptr<PoolLink> pool_;
};

}  // namespace taskmill
