// The Mill's run: the bound agents, the phase of the current run and its finish reason, the
// run's own thread that spawns a worker per agent and decides when the run ends, ending a
// run, and the waiters that wait for tasks to finish and then drain it.
//
// Ownership: a member of the Mill. A started run holds its Mill strongly until it finishes;
// agents are only ever appended.
//
// Thread contract: every member may be called from any thread. The agent list, the turns
// under way and the run state each have their own mutex; no call holds two of them, nor any
// while an agent works, an event is emitted or a waiter sleeps. A thread of the run (its loop
// or a worker) must not wait for the run to end: end() from such a thread only asks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/runtime.h"
#include "taskmill/mill/event_bus.h"
#include "taskmill/mill/task_table.h"
#include "taskmill/query/query.h"
#include "taskmill/records/policy.h"
#include "taskmill/records/task.h"

namespace taskmill {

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
  // kWriteFailed: a task's change could not be written to the directory (a full disk, a
  // read-only mount), so the run stopped rather than announce work a reopen would not find.
  enum class Kind { kDrained, kCancelled, kPolicyViolated, kWriteFailed };
  Kind kind = Kind::kDrained;
  PolicyViolation limit = PolicyViolation::kTurns;  // kPolicyViolated only
  std::string detail;                               // kWriteFailed only: the file and the OS error

  static FinishReason drained() { return {Kind::kDrained, {}, {}}; }
  static FinishReason cancelled() { return {Kind::kCancelled, {}, {}}; }
  static FinishReason violated(PolicyViolation limit) { return {Kind::kPolicyViolated, limit, {}}; }
  static FinishReason write_failed(std::string detail) {
    return {Kind::kWriteFailed, {}, std::move(detail)};
  }
  // "drained", "cancelled", {"policy_violated": limit} or {"write_failed": detail}.
  Json to_json() const;
  // "drained", "cancelled", "policy_violated(limit)" or "write_failed(detail)".
  std::string to_string() const;
  bool operator==(const FinishReason&) const = default;
};

// What a waiter waits for: the tasks a live query selects, or a fixed list of ids.
struct Selection {
  std::optional<query::Query> query;
  std::vector<std::string> ids;
};

// A finished task's result, with the task it belongs to.
struct FinishedResult {
  std::string task_id;
  Json value;
};

class Run {
 public:
  Run(ChangeNotifier& changes, const TaskTable& tasks) : changes_(changes), tasks_(tasks) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // ---- Agents
  void bind(BoundAgent agent);
  bool has_agent(std::string_view id) const;
  std::vector<std::string> interactive_agents() const;
  std::optional<std::string> model_for_agent(std::string_view id) const;
  std::vector<std::string> agent_ids() const;
  // The labels the bound agents serve, in bind order, each once (none: unlabelled tasks).
  std::vector<std::optional<std::string>> served_labels() const;
  // Whether the task waits on its user: its assignee is interactive, the last reply is the
  // assistant's, without a tool call, and no turn on it is under way.
  bool waits_on_user(const Task& task) const;

  // ---- Turns
  // An agent works the task from begin_turn to end_turn. Meanwhile the task never waits on
  // its user, even once its last reply is an answer without a tool call: the turn has yet to
  // announce that answer, and a reply added before the turn ends starts the next one.
  void begin_turn(std::string_view task_id);
  // Ends it and wakes the waiters, which may now find the task waiting on its user.
  void end_turn(std::string_view task_id);

  // ---- Phase
  RunPhase phase() const;
  // The reason held once the run is stopping or finished; none while it runs.
  std::optional<FinishReason> finish_reason() const;
  // Stops as soon as the run starts ending.
  std::stop_token stop_token() const;
  // Moves a running run to stopping (the first reason wins) and stops its waits.
  void set_stopping(FinishReason reason);
  // set_stopping, only when a run is under way; never waits.
  void stop(FinishReason reason);

  // ---- Starting and ending
  // Marks a new run as under way, in the running phase; false when one is already.
  bool begin();
  // Spawns the run's thread for `mill` (after begin()).
  void launch(const MillRef& mill);
  // Asks a run under way to stop for `reason` and waits until its workers and its own thread
  // have ended. From one of the run's own threads it only asks.
  void end(FinishReason reason);

  // Whether the calling thread is one of a run's own (its loop or an agent's worker): the
  // writes it makes are an agent's, not the host's.
  static bool on_run_thread();

  // ---- Waiters
  // Waits until the selection has no pending work, drains the awaited handlers, asks the run
  // to drain when nothing is pending anywhere, and gives the results of the selected finished
  // tasks. None when `stop` fired first.
  std::optional<std::vector<FinishedResult>> finish_tasks(Mill& mill, Selection selection,
                                                          std::stop_token stop);

 private:
  void loop(const MillRef& mill);
  bool selection_pending(const Mill& mill, const Selection& selection) const;
  std::multiset<std::string, std::less<>> tasks_in_turn() const;

  ChangeNotifier& changes_;
  const TaskTable& tasks_;

  mutable Mutex agents_mutex_;
  // Shared with the run loop, which reads them without the lock once copied out.
  std::vector<std::shared_ptr<const BoundAgent>> agents_ GUARDED_BY(agents_mutex_);

  mutable Mutex turns_mutex_;
  std::multiset<std::string, std::less<>> turns_ GUARDED_BY(turns_mutex_);

  mutable Mutex mutex_;
  RunPhase phase_ GUARDED_BY(mutex_) = RunPhase::kRunning;
  std::optional<FinishReason> reason_ GUARDED_BY(mutex_);
  std::stop_source stop_ GUARDED_BY(mutex_);
  std::shared_ptr<runtime::JoinHandle> handle_ GUARDED_BY(mutex_);
};

}  // namespace taskmill
