#include "taskmill/mill/mill.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "taskmill/base/clock.h"
#include "taskmill/mill/prompt_context.h"
#include "taskmill/mill/store.h"
#include "taskmill/mill/violation_text.h"

namespace taskmill {

Error task_not_found(std::string_view id) {
  return Error(ErrorKind::kTask, "Task " + std::string(id) + " not found", ErrorCode::kNotFound);
}

namespace {

// Creation order: (created_at, numeric id), stable.
bool created_before(const Task& a, const Task& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return numeric_id(a.id) < numeric_id(b.id);
}

// Decrements the finalisation counter however the operation ends.
class FinalisationScope {
 public:
  FinalisationScope(std::atomic<std::uint64_t>& counter, ChangeNotifier& changes)
      : counter_(counter), changes_(changes) {
    ++counter_;
    changes_.bump();
  }
  ~FinalisationScope() {
    --counter_;
    changes_.bump();
  }

 private:
  std::atomic<std::uint64_t>& counter_;
  ChangeNotifier& changes_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// ChangeNotifier

std::uint64_t ChangeNotifier::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void ChangeNotifier::bump() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

std::uint64_t ChangeNotifier::wait_change(std::uint64_t seen, std::stop_token stop,
                                          runtime::Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, stop, deadline, [&] { return generation_ != seen; });
  return generation_;
}

// ---------------------------------------------------------------------------------------
// Construction

Mill::Mill(std::filesystem::path dir, bool read_only) : dir_(std::move(dir)), read_only_(read_only) {}

Mill::~Mill() = default;

MillRef Mill::create(std::filesystem::path dir) {
  MillRef mill(new Mill(std::move(dir)));
  prompts::register_template_functions(mill);
  return mill;
}

Result<MillRef> Mill::open(std::filesystem::path dir) { return load(std::move(dir), false); }

Result<MillRef> Mill::open_readonly(std::filesystem::path dir) { return load(std::move(dir), true); }

Result<MillRef> Mill::load(std::filesystem::path dir, bool read_only) {
  // The lock comes before the reading: what another writer is in the middle of is not read.
  DirLock dir_lock;
  if (!read_only) {
    auto taken = DirLock::acquire(dir);
    if (!taken) return fail(taken.error());
    dir_lock = std::move(*taken);
  }
  auto tasks = store::load_all_tasks(dir, read_only ? store::OpenMode::kReadOnly : store::OpenMode::kWrite);
  if (!tasks) return fail(tasks.error());
  if (!read_only) store::seal_log_tail(dir / "events.jsonl");
  MillRef mill(new Mill(std::move(dir), read_only));
  // Nobody else sees the Mill yet: the locks below are uncontended, and taking them keeps
  // the thread-safety analysis exact.
  // Continue after every task number present under tasks/, not only the ones that loaded:
  // a folder left without task.json by a crash must never be handed to a new task along
  // with its stale replies and result.
  std::uint32_t last = store::max_existing_task_id(mill->dir_);
  {
    MutexLock lock(mill->tasks_mutex_);
    for (auto& task : *tasks) {
      std::string id = task.id;
      mill->tasks_.insert_or_assign(std::move(id), std::move(task));
    }
    Stats::for_each_event(mill->dir_, [&](Event&& event) {
      mill->tasks_mutex_.assert_held();  // taken around this call
      mill->stats_.record(event);
      // A compaction started the task's usage afresh; requests before it no longer count.
      if (event.name == event_names::kCompactionFinished) mill->stats_.reset_usage(event.task_id);
      if (!is_recorded_failure(event.name)) return;
      if (auto it = mill->tasks_.find(event.task_id); it != mill->tasks_.end()) {
        it->second.errors.push_back(std::move(event));
      }
    });
    for (const auto& [id, task] : mill->tasks_) {
      std::uint32_t n = numeric_id(id);
      if (n != kNoTaskNumber) last = std::max(last, n);
    }
  }
  {
    MutexLock lock(mill->id_mutex_);
    mill->last_id_ = last;
    mill->dir_lock_ = std::move(dir_lock);
  }
  mill->stats_.restart_clock();
  prompts::register_template_functions(mill);
  return mill;
}

// ---------------------------------------------------------------------------------------
// Tasks

namespace {

// The record fields only: task.json holds neither replies nor result, and conversations can
// be large.
Task record_of(const Task& t) {
  Task r;
  r.task = t.task;
  r.label = t.label;
  r.schema = t.schema;
  r.id = t.id;
  r.status = t.status;
  r.reporter = t.reporter;
  r.assignee = t.assignee;
  r.created_at = t.created_at;
  r.started_at = t.started_at;
  r.finished_at = t.finished_at;
  r.failed_at = t.failed_at;
  return r;
}

thread_local const Mill* t_editing = nullptr;

}  // namespace

bool Mill::in_editor() const { return t_editing == this; }

void Mill::persist_task(std::string_view id) {
  if (!writable()) return;
  // Writers of one task take turns and each writes the state current when its turn came, so
  // an older snapshot can never land after a newer one.
  MutexLock write(write_stripes_[std::hash<std::string_view>{}(id) % kWriteStripes]);
  std::optional<Task> record;
  {
    MutexLock lock(tasks_mutex_);
    if (auto it = tasks_.find(id); it != tasks_.end()) record = record_of(it->second);
  }
  // A failed write after the change in memory never fails the operation: the table stays the
  // truth for this process, and the next write of the task replaces the file whole.
  if (record) ignore_error(store::save_task(dir_, *record));
}

Result<std::string> Mill::insert(const Task& given, std::string_view reporter) {
  if (read_only_) {
    return fail(Error(ErrorKind::kTask, "Mill directory " + dir_.string() + " is open read-only",
                      ErrorCode::kFailedPrecondition));
  }
  if (closed_) {
    return fail(Error(ErrorKind::kTask, "the Mill on " + dir_.string() + " is closed",
                      ErrorCode::kFailedPrecondition));
  }
  Task task = Task::create(given.task);
  task.label = given.label;
  task.schema = given.schema;

  std::uint32_t number;
  {
    MutexLock lock(id_mutex_);
    if (!dir_lock_.held()) {
      auto taken = DirLock::acquire(dir_);
      if (!taken) return fail(taken.error());
      dir_lock_ = std::move(*taken);
      store::seal_log_tail(dir_ / "events.jsonl");
    }
    if (!last_id_) last_id_ = store::max_existing_task_id(dir_);
    std::error_code ec;
    std::filesystem::create_directories(dir_ / "tasks", ec);
    for (;;) {
      if (*last_id_ >= kLastTaskNumber) {
        return fail(Error(ErrorKind::kTask,
                          "no task ids left in " + dir_.string() + ": t-" +
                              std::to_string(kLastTaskNumber) + " is the last",
                          ErrorCode::kResourceExhausted));
      }
      number = ++*last_id_;
      // Creating the folder reserves the number: a folder already there (left by a crash, or
      // made by hand) would lend its stale replies and result to the new task.
      bool made = std::filesystem::create_directory(store::task_dir(dir_, "t-" + std::to_string(number)), ec);
      if (made) break;
      if (!ec || ec == std::errc::file_exists) continue;
      break;  // unwritable: the task lives in memory, as when its writes fail
    }
  }
  task.id = "t-" + std::to_string(number);
  task.created_at = now_millis();
  task.reporter = std::string(reporter);
  task.status = Status::kTodo;
  task.cancelled = matches_cancel_filters(task);

  {
    MutexLock lock(tasks_mutex_);
    tasks_.insert_or_assign(task.id, task);
  }
  persist_task(task.id);
  emit(Event(std::string(event_names::kTaskCreated)).with_task(task.id).with_agent(task.reporter));
  return task.id;
}

std::optional<Task> Mill::get_task(std::string_view id) const {
  MutexLock lock(tasks_mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::vector<Task> Mill::get_tasks() const {
  std::vector<Task> out;
  {
    MutexLock lock(tasks_mutex_);
    out.reserve(tasks_.size());
    for (const auto& [id, task] : tasks_) out.push_back(task);
  }
  std::stable_sort(out.begin(), out.end(), created_before);
  return out;
}

Result<void> Mill::edit(std::string_view id, std::optional<Json> content,
                        std::optional<std::optional<std::string>> label) {
  MutexLock lock(tasks_mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return fail(task_not_found(id));
  if (content) it->second.task = std::move(*content);
  if (label) it->second.label = std::move(*label);
  return {};
}

std::uint32_t Mill::last_task_number() const {
  MutexLock lock(id_mutex_);
  return last_id_.value_or(0);
}

// ---------------------------------------------------------------------------------------
// Results and statuses

Result<Mill::KeptResult> Mill::set_result(std::string_view id, Json value) {
  schema::SchemaRef schema;
  {
    MutexLock lock(tasks_mutex_);
    if (auto it = tasks_.find(id); it != tasks_.end()) schema = it->second.schema;
  }
  KeptResult kept{std::move(value), {}};
  if (schema) {
    auto validated = schema->validate(kept.value);
    if (!validated) return fail(violations_error(validated.error()));
    kept.value = std::move(validated->value);
    kept.repairs = std::move(validated->repaired);
  }
  bool stored = false;
  {
    MutexLock lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it != tasks_.end() && !it->second.is_finished() && !it->second.is_failed() &&
        !it->second.cancelled) {
      it->second.result = kept.value;
      stored = true;
    }
  }
  // The result is kept in memory either way; a later write of the task retries the file.
  if (stored && writable()) ignore_error(store::save_result(dir_, id, kept.value));
  return kept;
}

Result<void> Mill::set_final_status(std::string_view id, Status status, std::string_view agent_id) {
  FinalisationScope scope(finalisations_, changes_);
  std::uint64_t now = now_millis();
  Task snapshot;
  {
    MutexLock lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return fail(task_not_found(id));
    Task& task = it->second;
    if (task.is_finished() || task.is_failed()) return {};
    task.status = status;
    if (status == Status::kFinished) {
      task.finished_at = now;
    } else {
      task.failed_at = now;
    }
    snapshot = task;
  }
  // On disk before anyone hears of it: a crash after the announcement must not reopen the
  // task as unfinished and let it be finished again with another result.
  persist_task(id);
  bool finished = status == Status::kFinished;
  Event event(std::string(finished ? event_names::kTaskFinished : event_names::kTaskFailed));
  event.task_id = std::string(id);
  event.agent_id = std::string(agent_id);
  if (finished && snapshot.result) event.data = *snapshot.result;
  emit(std::move(event));
  return {};
}

Result<void> Mill::set_task_finished(std::string_view id, Json value) {
  auto kept = set_result(id, std::move(value));
  if (!kept) return fail(ErrorKind::kTask, kept.error().display());
  return set_final_status(id, Status::kFinished, "");
}

// ---------------------------------------------------------------------------------------
// Conversation

void Mill::append_reply(std::string_view id, const Reply& reply) {
  {
    MutexLock lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    it->second.replies.push_back(reply);
  }
  // The reply is in the table already; a lost line is rewritten by the next edit of the replies.
  if (writable()) ignore_error(store::append_reply(dir_, id, reply));
  changes_.bump();
}

Result<void> Mill::edit_replies(std::string_view id, const ReplyEditor& editor) {
  std::vector<Reply> written;
  {
    MutexLock lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return {};
    // Marks this thread so that a binding can refuse an editor's call back into this Mill,
    // which would wait forever on the lock held here.
    const Mill* outer = t_editing;
    t_editing = this;
    auto edited = editor(it->second.replies);
    t_editing = outer;
    if (!edited) return fail(edited.error());
    if (!*edited || **edited == it->second.replies) return {};
    it->second.replies = std::move(**edited);
    written = it->second.replies;
  }
  // The edit holds in memory; a failed write must not fail the turn that asked for it.
  if (writable()) ignore_error(store::save_replies(dir_, id, written));
  return {};
}

// ---------------------------------------------------------------------------------------
// Events

Event Mill::emit(Event event) {
  event.created_at = now_millis();
  {
    MutexLock lock(tasks_mutex_);
    auto it = tasks_.find(event.task_id);
    event.label = it == tasks_.end() ? std::nullopt : it->second.label;
  }
  stats_.record(event);
  // A text chunk changes nothing a waiter or the run checks (statuses, limits, agents), and
  // streams send thousands a second: waking both for each cost more than the stream itself.
  // An awaited handler's entry bumps on its own once queued.
  if (event.name != event_names::kTextChunkReceived) changes_.bump();
  if (event.name != event_names::kTextChunkReceived && writable()) {
    MutexLock lock(log_mutex_);
    // The log is a record, not the state: an event that cannot be written still happened.
    ignore_error(Stats::append(dir_, event));
  }
  if (is_recorded_failure(event.name)) {
    MutexLock lock(tasks_mutex_);
    if (auto it = tasks_.find(event.task_id); it != tasks_.end()) it->second.errors.push_back(event);
  }
  std::vector<Observer> observers;
  {
    MutexLock lock(observers_mutex_);
    observers = observers_;
  }
  if (observers.empty()) {
    print_default(event);
  } else if (MillRef self = weak_from_this().lock()) {
    for (const auto& observer : observers) observer(self, event);
  } else {
    return event;  // the Mill is being dropped
  }
  run_conditions(event);
  return event;
}

void Mill::print_default(const Event& event) const {
  if (auto line = default_log_line(event, stderr_wants_color())) {
    std::fwrite(line->data(), 1, line->size(), stderr);
  }
}

void Mill::on_event(Observer observer) {
  MutexLock lock(observers_mutex_);
  observers_.push_back(std::move(observer));
}

void Mill::on_task_event(std::function<bool(std::string_view)> filter, TaskObserver observer) {
  on_event([filter = std::move(filter), observer = std::move(observer)](const MillRef& mill,
                                                                         const Event& event) {
    if (!filter(event.name)) return;
    if (auto task = mill->get_task(event.task_id)) observer(mill, event, *task);
  });
}

bool Mill::has_observers() const {
  MutexLock lock(observers_mutex_);
  return !observers_.empty();
}

void Mill::for_each_logged_event(const std::function<bool(Event&&)>& visitor) const {
  bool go_on = true;
  Stats::for_each_event(dir_, [&](Event&& e) {
    if (go_on) go_on = visitor(std::move(e));
  });
}

// ---------------------------------------------------------------------------------------
// Claiming

std::optional<Task> Mill::claim(std::string_view agent_id, const std::optional<std::string>& label,
                                bool interactive) {
  // The oldest todo task for this label, in creation order.
  const Task* oldest = nullptr;
  std::optional<Task> claimed;
  {
    MutexLock lock(tasks_mutex_);
    for (const auto& [id, task] : tasks_) {
      if (!task.is_todo() || task.cancelled || task.label != label) continue;
      if (!oldest || created_before(task, *oldest)) oldest = &task;
    }
    if (oldest) {
      Task& task = tasks_.find(oldest->id)->second;
      task.assignee = std::string(agent_id);
      task.started_at = now_millis();
      task.status = Status::kInProgress;
      claimed = task;
    }
  }
  if (claimed) {
    persist_task(claimed->id);
    emit(Event(std::string(event_names::kTaskStarted)).with_task(claimed->id).with_agent(std::string(agent_id)));
    return claimed;
  }
  // Otherwise resume the first in-progress task already assigned to this agent.
  MutexLock lock(tasks_mutex_);
  const Task* resume = nullptr;
  for (const auto& [id, task] : tasks_) {
    if (!task.is_in_progress() || task.cancelled || task.assignee != agent_id) continue;
    if (interactive && !task.replies.empty() && task.replies.back().author == Author::kAssistant) {
      continue;
    }
    if (!resume || created_before(task, *resume)) resume = &task;
  }
  if (resume) return *resume;
  return std::nullopt;
}

bool Mill::anything_claimable() const {
  MutexLock lock(tasks_mutex_);
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [](const auto& entry) { return entry.second.is_pending(); });
}

// ---------------------------------------------------------------------------------------
// Cancellation

bool Mill::matches_cancel_filters(const Task& task) const {
  // Filters may hold host predicates: evaluate them on a copy, with no lock held.
  std::vector<CancelFilter> filters;
  {
    MutexLock lock(filters_mutex_);
    filters = cancel_filters_;
  }
  for (const auto& f : filters) {
    if (f.predicate && f.predicate(task)) return true;
    if (std::find(f.ids.begin(), f.ids.end(), task.id) != f.ids.end()) return true;
  }
  return false;
}

void Mill::cancel() {
  cancel_matching([](const Task&) { return true; }, true);
}

void Mill::cancel_matching(std::function<bool(const Task&)> predicate, bool future) {
  if (future) {
    MutexLock lock(filters_mutex_);
    cancel_filters_.push_back(CancelFilter{predicate, {}});
  }
  // The predicate may be host code: run it over copies, then mark by id.
  std::vector<std::string> ids;
  for (const Task& task : get_tasks()) {
    if (predicate(task)) ids.push_back(task.id);
  }
  {
    MutexLock lock(tasks_mutex_);
    for (const auto& id : ids) {
      if (auto it = tasks_.find(id); it != tasks_.end()) it->second.cancelled = true;
    }
  }
  changes_.bump();
}

void Mill::cancel_ids(std::vector<std::string> ids) {
  {
    MutexLock lock(tasks_mutex_);
    for (const auto& id : ids) {
      if (auto it = tasks_.find(id); it != tasks_.end()) it->second.cancelled = true;
    }
  }
  {
    MutexLock lock(filters_mutex_);
    cancel_filters_.push_back(CancelFilter{nullptr, std::move(ids)});
  }
  changes_.bump();
}

bool Mill::has_cancel_filters() const {
  MutexLock lock(filters_mutex_);
  return !cancel_filters_.empty();
}

void Mill::clear_cancellations() {
  {
    MutexLock lock(filters_mutex_);
    cancel_filters_.clear();
  }
  MutexLock lock(tasks_mutex_);
  for (auto& [id, task] : tasks_) task.cancelled = false;
}

// ---------------------------------------------------------------------------------------
// Settings

Policy Mill::get_policy() const {
  MutexLock lock(policy_mutex_);
  return policy_;
}

void Mill::set_policy(Policy policy) {
  if (policy.compaction_threshold) {
    double t = *policy.compaction_threshold;
    policy.compaction_threshold = std::isnan(t) ? 1.0 : std::clamp(t, 0.0, 1.0);
  }
  MutexLock lock(policy_mutex_);
  policy_ = std::move(policy);
}

}  // namespace taskmill
