// The Mill's task table: every task by id, the run's cancel filters, and the operations that
// read or change tasks in place (claiming, finalising, results, replies, labels, failures).
// It writes no files and emits no events: the Mill does both around these calls, after
// the table's lock is released.
//
// Thread contract: every member may be called from any thread. The tasks and the cancel
// filters each have their own mutex; no call holds both, nor either while host code (a
// cancel predicate) runs. The one exception is edit_replies, whose editor runs with the
// tasks locked and must not call back into the Mill.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/records/event.h"
#include "taskmill/records/reply.h"
#include "taskmill/records/task.h"
#include "taskmill/schema/schema.h"

namespace taskmill {

// Errors of task operations: "Task <id> not found", or a free message.
Error task_not_found(std::string_view id);

// Creation order: (created_at, numeric id), ascending.
bool created_before(const Task& a, const Task& b);

class TaskTable {
 public:
  using Map = std::map<std::string, Task, std::less<>>;

  TaskTable() = default;
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Runs `f` on the tasks with their lock held and returns what it returns: for loading and
  // for queries that select in place. `f` must not call back into the Mill.
  template <class F>
  decltype(auto) read(F&& f) const {
    MutexLock lock(mutex_);
    return std::forward<F>(f)(static_cast<const Map&>(tasks_));
  }
  template <class F>
  decltype(auto) modify(F&& f) {
    MutexLock lock(mutex_);
    // The claim index follows the table however `f` changed it.
    if constexpr (std::is_void_v<decltype(std::forward<F>(f)(tasks_))>) {
      std::forward<F>(f)(tasks_);
      rebuild_index();
    } else {
      decltype(auto) out = std::forward<F>(f)(tasks_);
      rebuild_index();
      return out;
    }
  }

  // ---- Tasks
  // Stores the task under its id, replacing any task stored there.
  void put(const Task& task);
  std::optional<Task> get(std::string_view id) const;
  // Every task in creation order.
  std::vector<Task> all() const;
  // The fields task.json holds (neither replies nor result), or none for an unknown id.
  std::optional<Task> record_of(std::string_view id) const;
  // Replaces the content and/or the label. kTask not found for an unknown id.
  Result<void> edit(std::string_view id, std::optional<Json> content,
                    std::optional<std::optional<std::string>> label);
  // The task's label; none when it has none or the id is unknown.
  std::optional<std::string> label_of(std::string_view id) const;
  // Adds the event to the errors of the task it names, when that task exists.
  void record_failure(const Event& event);
  bool anything_claimable() const;

  // ---- Results and statuses
  schema::SchemaRef schema_of(std::string_view id) const;
  // Stores the result when the task exists, is not final and is not cancelled; whether it did.
  bool store_result(std::string_view id, const Json& value);
  // Moves the task to `status` stamped `now`. kTask not found for an unknown id; none when
  // the task was final already (left as it is), else the task as it is now.
  Result<std::optional<Task>> finalise(std::string_view id, Status status, std::uint64_t now);

  // ---- Conversation
  // Appends a reply (in memory only when the conversation is: see Task::replies_on_disk).
  // False when the task is unknown. `answers_assistant` (when given) says whether the reply
  // follows an assistant reply, i.e. answers a task that waited on its user.
  bool append_reply(std::string_view id, const Reply& reply, bool* answers_assistant = nullptr);
  // Whether the task's conversation was left on disk when it was loaded.
  bool replies_on_disk(std::string_view id) const;
  // Puts a conversation read from disk in place, when it is still left there.
  void take_replies(std::string_view id, std::vector<Reply> replies);
  // Lets go of a conversation kept elsewhere too (a pool's rows): it is read again when asked
  // for (Task::replies_on_disk).
  void leave_replies(std::string_view id);
  // Takes a task's record and result as its store has them now, keeping what only memory
  // holds (replies, errors, the cancelled mark); a task not held yet is added with its
  // conversation left in the store. Whether the task was new here.
  bool merge_record(const Task& stored);
  using ReplyEditor =
      std::function<Result<std::optional<std::vector<Reply>>>(std::vector<Reply> current)>;
  // Calls the editor with the current replies, the tasks locked; gives the new replies when
  // they changed, none when the id is unknown or nothing changed, or the editor's error.
  Result<std::optional<std::vector<Reply>>> edit_replies(std::string_view id,
                                                         const ReplyEditor& editor);

  // ---- Claiming
  // Claims the oldest todo, not cancelled task with exactly this label for `agent_id`.
  std::optional<Task> claim_todo(std::string_view agent_id, const std::optional<std::string>& label,
                                 std::uint64_t now);
  // The first in-progress, not cancelled task assigned to `agent_id` that waits for no
  // approval; for an interactive agent only one whose last reply is not the assistant's.
  // With `only`, among those ids alone.
  std::optional<Task> resumable(std::string_view agent_id, bool interactive,
                                const std::set<std::string, std::less<>>* only = nullptr) const;

  // ---- Cancellation
  // Whether a cancel filter selects this task (filters are evaluated on a copy, unlocked).
  bool matches_cancel_filters(const Task& task) const;
  // Marks the tasks a predicate selects; with `future`, tasks inserted later that match are
  // born cancelled.
  void cancel_matching(std::function<bool(const Task&)> predicate, bool future);
  // Marks exactly these tasks, and keeps their ids as a filter.
  void cancel_ids(std::vector<std::string> ids);
  bool has_cancel_filters() const;
  // Removes every filter and clears every cancelled mark.
  void clear_cancellations();

 private:
  struct CancelFilter {
    std::function<bool(const Task&)> predicate;  // set for query filters
    std::vector<std::string> ids;                // set for id filters
  };
  void mark_cancelled(const std::vector<std::string>& ids);

  // Claiming looks only at the tasks it could take: todo tasks, and the in-progress tasks of
  // each assignee, both in creation order. With many agents, scanning the whole table at
  // every claim and resume cost more than the claims themselves. Statuses and assignees
  // change only through put, claim_todo, finalise and modify, which keep these in step.
  using ClaimKey = std::tuple<std::uint64_t, std::uint32_t, std::string>;
  static ClaimKey claim_key(const Task& task);
  void index(const Task& task) REQUIRES(mutex_);
  void unindex(const Task& task) REQUIRES(mutex_);
  void rebuild_index() REQUIRES(mutex_);

  mutable Mutex mutex_;
  Map tasks_ GUARDED_BY(mutex_);
  std::set<ClaimKey> todo_ GUARDED_BY(mutex_);
  std::map<std::string, std::set<ClaimKey>, std::less<>> in_progress_ GUARDED_BY(mutex_);

  mutable Mutex filters_mutex_;
  std::vector<CancelFilter> cancel_filters_ GUARDED_BY(filters_mutex_);
};

}  // namespace taskmill
