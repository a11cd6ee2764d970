#include "taskmill/mill/task_table.h"

#include <algorithm>

namespace taskmill {

// Builds the shared not-found error with code kNotFound, e.g. "Task 7 not found" for id "7".
Error task_not_found(std::string_view id) {
  return Error(ErrorKind::kTask, "Task " + std::string(id) + " not found", ErrorCode::kNotFound);
}

bool created_before(const Task& a, const Task& b) {
  // Ties on created_at fall back to the numeric form of the id, so "9" sorts before "10" even
  // though the strings sort the other way.
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return numeric_id(a.id) < numeric_id(b.id);
}

// ---------------------------------------------------------------------------------------
// Tasks

TaskTable::ClaimKey TaskTable::claim_key(const Task& task) {
  // Compares as a tuple: created_at first, then the numeric id (as created_before does), then the
  // id string, which keeps two tasks with equal numbers apart in the set.
  return ClaimKey{task.created_at, numeric_id(task.id), task.id};
}

void TaskTable::index(const Task& task) {
  if (task.is_todo()) {
    todo_.insert(claim_key(task));
  } else if (task.is_in_progress()) {
    // A task without an assignee (edited by hand) is still pending, though nobody resumes it.
    in_progress_[task.assignee.value_or("")].insert(claim_key(task));
  }
}

void TaskTable::unindex(const Task& task) {
  if (task.is_todo()) {
    todo_.erase(claim_key(task));
  } else if (task.is_in_progress()) {
    // Uses the same empty-string bucket that index() uses for an unassigned task, so the key is
    // found where it was put.
    if (auto it = in_progress_.find(task.assignee.value_or("")); it != in_progress_.end()) {
      it->second.erase(claim_key(task));
      // Drops a bucket once it is empty, so in_progress_ holds only assignees with live work and
      // resumable() returns at once for the others.
      if (it->second.empty()) in_progress_.erase(it);
    }
  }
}

void TaskTable::rebuild_index() {
  todo_.clear();
  in_progress_.clear();
  // Rebuilds from scratch after modify(), whose callback can change any task in ways the indexes
  // cannot follow step by step.
  for (const auto& [id, task] : tasks_) index(task);
}

void TaskTable::put(const Task& task) {
  MutexLock lock(mutex_);
  if (auto it = tasks_.find(task.id); it != tasks_.end()) unindex(it->second);
  tasks_.insert_or_assign(task.id, task);
  index(task);
}

std::optional<Task> TaskTable::get(std::string_view id) const {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

// Copies under the lock and sorts after releasing it. The map iterates by id string, and
// stable_sort keeps that order among tasks that compare equal.
std::vector<Task> TaskTable::all() const {
  std::vector<Task> out;
  {
    MutexLock lock(mutex_);
    out.reserve(tasks_.size());
    for (const auto& [id, task] : tasks_) out.push_back(task);
  }
  std::stable_sort(out.begin(), out.end(), created_before);
  return out;
}

std::optional<Task> TaskTable::record_of(std::string_view id) const {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  // Returns the record() form, not the whole task, so callers get the fields that go to task.json.
  return it->second.record();
}

// Each outer optional means "change this field". For label, an engaged outer optional holding
// nullopt clears the label. Neither field is part of ClaimKey, so the indexes need no update.
Result<void> TaskTable::edit(std::string_view id, std::optional<Json> content,
                             std::optional<std::optional<std::string>> label) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return fail(task_not_found(id));
  if (content) it->second.task = std::move(*content);
  if (label) it->second.label = std::move(*label);
  return {};
}

std::optional<std::string> TaskTable::label_of(std::string_view id) const {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? std::nullopt : it->second.label;
}

// An event naming an unknown task is dropped without an error.
void TaskTable::record_failure(const Event& event) {
  MutexLock lock(mutex_);
  if (auto it = tasks_.find(event.task_id); it != tasks_.end()) it->second.errors.push_back(event);
}

bool TaskTable::anything_claimable() const {
  MutexLock lock(mutex_);
  auto pending = [&](const ClaimKey& key) {
    // The lambda body is analysed on its own, so this tells the thread-safety checker that any_of
    // calls it with mutex_ already held.
    mutex_.assert_held();  // called below, under the lock
    auto it = tasks_.find(std::get<2>(key));
    return it != tasks_.end() && !it->second.cancelled;
  };
  if (std::any_of(todo_.begin(), todo_.end(), pending)) return true;
  for (const auto& [assignee, keys] : in_progress_) {
    if (std::any_of(keys.begin(), keys.end(), pending)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Results and statuses

schema::SchemaRef TaskTable::schema_of(std::string_view id) const {
  MutexLock lock(mutex_);
  if (auto it = tasks_.find(id); it != tasks_.end()) return it->second.schema;
  // A null SchemaRef stands for an unknown id.
  return nullptr;
}

bool TaskTable::store_result(std::string_view id, const Json& value) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.is_finished() || it->second.is_failed() ||
      it->second.cancelled) {
    return false;
  }
  it->second.result = value;
  return true;
}

Result<std::optional<Task>> TaskTable::finalise(std::string_view id, Status status,
                                                std::uint64_t now) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return fail(task_not_found(id));
  Task& task = it->second;
  // A second finalise does nothing and stamps nothing, so the first final status and its time
  // stand.
  if (task.is_finished() || task.is_failed()) return std::optional<Task>();
  // Unindexes before status is overwritten, because unindex() picks the set from the current
  // status. The task is not indexed again afterwards.
  unindex(task);
  task.status = status;
  if (status == Status::kFinished) {
    task.finished_at = now;
  } else {
    task.failed_at = now;
  }
  return std::optional<Task>(task);
}

// ---------------------------------------------------------------------------------------
// Conversation

bool TaskTable::append_reply(std::string_view id, const Reply& reply, bool* answers_assistant) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  auto& replies = it->second.replies;
  // Computed from the in-memory list before the new reply is pushed, so it describes the reply
  // this one follows.
  if (answers_assistant)
    *answers_assistant = !replies.empty() && replies.back().author == Author::kAssistant;
  // Memory holds none of a conversation left on disk: the reply goes to the file alone.
  if (!it->second.replies_on_disk) replies.push_back(reply);
  return true;
}

bool TaskTable::replies_on_disk(std::string_view id) const {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  return it != tasks_.end() && it->second.replies_on_disk;
}

void TaskTable::take_replies(std::string_view id, std::vector<Reply> replies) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  // Does nothing once the conversation is already in memory, so a second load cannot overwrite
  // replies appended since the first.
  if (it == tasks_.end() || !it->second.replies_on_disk) return;
  it->second.replies = std::move(replies);
  it->second.replies_on_disk = false;
}

void TaskTable::leave_replies(std::string_view id) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.replies.clear();
  // Releases the vector's capacity as well as its elements.
  it->second.replies.shrink_to_fit();
  it->second.replies_on_disk = true;
}

bool TaskTable::merge_record(const Task& stored) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(stored.id);
  // A task new to the table starts with replies_on_disk set and no replies in memory. The caller
  // gets true.
  if (it == tasks_.end()) {
    Task fresh = stored;
    fresh.replies.clear();
    fresh.replies_on_disk = true;
    index(fresh);
    tasks_.emplace(fresh.id, std::move(fresh));
    return true;
  }
  Task& kept = it->second;
  // The stored record may carry another status or assignee, so the old keys are removed before the
  // overwrite and the new ones added after it.
  unindex(kept);
  std::vector<Reply> replies = std::move(kept.replies);
  std::vector<Event> errors = std::move(kept.errors);
  bool cancelled = kept.cancelled;
  bool on_disk = kept.replies_on_disk;
  // A result in the store wins; when the store has none, the one held in memory is kept.
  std::optional<Json> result = stored.result ? stored.result : std::move(kept.result);
  kept = stored.record();
  kept.result = std::move(result);
  kept.replies = std::move(replies);
  kept.errors = std::move(errors);
  kept.cancelled = cancelled;
  kept.replies_on_disk = on_disk;
  index(kept);
  return false;
}

Result<std::optional<std::vector<Reply>>> TaskTable::edit_replies(std::string_view id,
                                                                  const ReplyEditor& editor) {
  MutexLock lock(mutex_);
  auto it = tasks_.find(id);
  // An unknown id gives "no change", not an error.
  if (it == tasks_.end()) return std::optional<std::vector<Reply>>();
  // Editing a part of the conversation would replace the whole file with that part.
  if (it->second.replies_on_disk) {
    return fail(ErrorKind::kIo, "the replies of task " + it->second.id + " are not loaded");
  }
  // The editor runs while mutex_ is held.
  auto edited = editor(it->second.replies);
  if (!edited) return fail(edited.error());
  // An editor that returns none, or a list equal to the current one, counts as no change, and the
  // replies are left untouched.
  if (!*edited || **edited == it->second.replies) return std::optional<std::vector<Reply>>();
  it->second.replies = std::move(**edited);
  return std::optional<std::vector<Reply>>(it->second.replies);
}

// ---------------------------------------------------------------------------------------
// Claiming

std::optional<Task> TaskTable::claim_todo(std::string_view agent_id,
                                          const std::optional<std::string>& label,
                                          std::uint64_t now) {
  // The oldest todo task for this label, in creation order.
  MutexLock lock(mutex_);
  Task* oldest = nullptr;
  for (const ClaimKey& key : todo_) {
    auto it = tasks_.find(std::get<2>(key));
    if (it == tasks_.end()) continue;
    Task& task = it->second;
    if (task.cancelled || task.label != label) continue;
    oldest = &task;
    break;
  }
  if (!oldest) return std::nullopt;
  unindex(*oldest);
  oldest->assignee = std::string(agent_id);
  oldest->started_at = now;
  oldest->status = Status::kInProgress;
  index(*oldest);
  return *oldest;
}

std::optional<Task> TaskTable::resumable(std::string_view agent_id, bool interactive,
                                         const std::set<std::string, std::less<>>* only) const {
  MutexLock lock(mutex_);
  // Looks only in this agent's bucket, so tasks assigned elsewhere are never considered.
  auto mine = in_progress_.find(agent_id);
  if (mine == in_progress_.end()) return std::nullopt;
  for (const ClaimKey& key : mine->second) {
    // `only` narrows the choice by id. The bucket still decides the order, so the result is the
    // oldest eligible task.
    if (only && !only->contains(std::get<2>(key))) continue;
    auto it = tasks_.find(std::get<2>(key));
    if (it == tasks_.end()) continue;
    const Task& task = it->second;
    if (task.cancelled) continue;
    // A task waiting for a person's approval keeps no agent busy.
    if (awaits_approval(task)) continue;
    // For an interactive agent, a task whose last reply is the assistant's is waiting on its user,
    // so it is skipped. This reads only replies held in memory.
    if (interactive && !task.replies.empty() && task.replies.back().author == Author::kAssistant) {
      continue;
    }
    return task;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Cancellation

bool TaskTable::matches_cancel_filters(const Task& task) const {
  // Filters may hold host predicates: evaluate them on a copy, with no lock held.
  std::vector<CancelFilter> filters;
  {
    MutexLock lock(filters_mutex_);
    filters = cancel_filters_;
  }
  for (const auto& f : filters) {
    if (f.predicate && f.predicate(task)) return true;
    // A filter matches through its predicate or its id list. One matching filter is enough.
    if (std::find(f.ids.begin(), f.ids.end(), task.id) != f.ids.end()) return true;
  }
  return false;
}

void TaskTable::mark_cancelled(const std::vector<std::string>& ids) {
  MutexLock lock(mutex_);
  for (const auto& id : ids) {
    // Unknown ids are skipped. Cancelled tasks stay in the claim indexes; claiming and resuming
    // skip them by the flag.
    if (auto it = tasks_.find(id); it != tasks_.end()) it->second.cancelled = true;
  }
}

void TaskTable::cancel_matching(std::function<bool(const Task&)> predicate, bool future) {
  // With `future`, the predicate is kept as a filter before the current tasks are scanned.
  if (future) {
    MutexLock lock(filters_mutex_);
    cancel_filters_.push_back(CancelFilter{predicate, {}});
  }
  // The predicate may be host code: run it over copies, then mark by id.
  std::vector<std::string> ids;
  // all() returns copies and releases mutex_, so the predicate runs unlocked. A task removed
  // before mark_cancelled is ignored there.
  for (const Task& task : all()) {
    if (predicate(task)) ids.push_back(task.id);
  }
  mark_cancelled(ids);
}

void TaskTable::cancel_ids(std::vector<std::string> ids) {
  // Marks the current tasks first, then keeps the ids as a filter; `ids` is moved only after that
  // use.
  mark_cancelled(ids);
  MutexLock lock(filters_mutex_);
  cancel_filters_.push_back(CancelFilter{nullptr, std::move(ids)});
}

bool TaskTable::has_cancel_filters() const {
  MutexLock lock(filters_mutex_);
  return !cancel_filters_.empty();
}

void TaskTable::clear_cancellations() {
  {
    MutexLock lock(filters_mutex_);
    cancel_filters_.clear();
  }
  // The filters lock is released before mutex_ is taken, so the two locks are never held together.
  MutexLock lock(mutex_);
  for (auto& [id, task] : tasks_) task.cancelled = false;
}

}  // namespace taskmill
