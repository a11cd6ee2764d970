#include "taskmill/mill/mill.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "taskmill/base/clock.h"
#include "taskmill/mill/event_log.h"
#include "taskmill/mill/prompt_context.h"
#include "taskmill/mill/stats_checkpoint.h"
#include "taskmill/mill/store.h"
#include "taskmill/mill/task_index.h"
#include "taskmill/mill/violation_text.h"
#include "taskmill/pool/url.h"

namespace taskmill {

namespace {

// Decrements the finalisation counter however the operation ends.
class FinalisationScope {
 public:
  FinalisationScope(std::atomic<std::uint64_t>& counter, ChangeNotifier& changes)
      : counter_(counter), changes_(changes) {
    // No bump: a waiter reads the counter whenever it checks, and only the end can make it
    // see nothing pending.
    ++counter_;
  }
  ~FinalisationScope() {
    --counter_;
    changes_.bump();
  }

 private:
  std::atomic<std::uint64_t>& counter_;
  ChangeNotifier& changes_;
};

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

// Whether a failed write may pass if tried again in a moment: space another writer frees (a
// temporary of an atomic replace is removed again on failure), a quota, a passing fault.
bool may_pass(const Error& error) {
  switch (error.os_errno()) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

// An agent's write, tried again after short pauses while its error may pass. Short, since the
// run waits: a disk that stays full ends the run instead.
template <class Write>
Result<void> write_retrying(Write&& write) {
  static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(20),
                                                          std::chrono::milliseconds(100)};
  Result<void> done = write();
  for (auto pause : kPauses) {
    if (done || !may_pass(done.error())) break;
    std::this_thread::sleep_for(pause);
    done = write();
  }
  return done;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

Mill::Mill(std::filesystem::path dir, bool read_only, std::unique_ptr<PoolLink> pool)
    : dir_(std::move(dir)), read_only_(read_only), pool_(std::move(pool)) {}

std::string Mill::location() const { return pool_ ? pool_->display_url() : dir_.string(); }

Mill::~Mill() = default;

MillRef Mill::create(std::filesystem::path dir) {
  MillRef mill(new Mill(std::move(dir)));
  prompts::register_template_functions(mill);
  return mill;
}

Result<MillRef> Mill::open(std::filesystem::path dir) { return load(std::move(dir), false); }

Result<MillRef> Mill::open_readonly(std::filesystem::path dir) {
  return load(std::move(dir), true);
}

Result<MillRef> Mill::load(std::filesystem::path dir, bool read_only) {
  // A database URL is not a folder name: opened as one it would make a directory called
  // "postgresql:" in the working directory.
  if (pool::is_pool_url(dir.native())) return open_pool(dir.native(), {}, read_only);
  // The lock comes before the reading: what another writer is in the middle of is not read.
  DirLock dir_lock;
  if (!read_only) {
    auto taken = DirLock::acquire(dir);
    if (!taken) return fail(taken.error());
    dir_lock = std::move(*taken);
  }
  std::vector<store::DamagedFolder> damaged;
  // The task index spares reading every folder; the conversations of tasks that cannot run
  // again are read only when asked for.
  std::unique_ptr<task_index::Snapshot> known = task_index::load(dir);
  std::vector<store::TaskStamps> stamps;
  std::size_t from_known = 0;
  auto tasks = store::load_all_tasks(
      dir, read_only ? store::OpenMode::kReadOnly : store::OpenMode::kWrite, &damaged,
      {.final_replies_on_disk = true,
       .known = known.get(),
       .stamps = &stamps,
       .from_known = &from_known});
  if (!tasks) return fail(tasks.error());
  if (!read_only && (from_known != tasks->size() || known->size() != tasks->size())) {
    task_index::save(dir, *tasks, stamps);
  }
  known.reset();
  std::sort(damaged.begin(), damaged.end(), [](const auto& a, const auto& b) {
    return std::pair(numeric_id(a.name), a.name) < std::pair(numeric_id(b.name), b.name);
  });
  if (!read_only) store::seal_log_tail(dir / "events.jsonl");
  MillRef mill(new Mill(std::move(dir), read_only));
  // Nobody else sees the Mill yet: the locks below are uncontended, and taking them keeps
  // the thread-safety analysis exact.
  // Continue after every task number present under tasks/, not only the ones that loaded:
  // a folder left without task.json by a crash must never be handed to a new task along
  // with its stale replies and result.
  std::uint32_t last = store::max_existing_task_id(mill->dir_);
  // The statistics start from the checkpoint when one checks out, and replay the log past
  // it; the recorded failures come through the index. Neither reads the whole log once
  // the caches cover it.
  if (!read_only) store::remove_stale_temporaries_in(mill->dir_ / "cache");
  mill->events_.index().open();
  Stats& stats = mill->events_.stats();
  std::uint64_t from = 0;
  if (auto checkpoint = stats_checkpoint::load(mill->dir_);
      checkpoint && stats.restore(checkpoint->stats)) {
    from = checkpoint->log_end;
  }
  std::uint64_t end = event_log::for_each_event(
      event_log::path_in(mill->dir_), from, [&](Event&& event, std::uint64_t) {
        stats.record(event);
        // A compaction started the task's usage afresh; requests before it no longer count.
        if (event.name == event_names::kCompactionFinished) stats.reset_usage(event.task_id);
        return true;
      });
  if (!read_only && end != from) stats_checkpoint::save(mill->dir_, {end, stats.to_json()});
  std::vector<std::string> failure_names;
  for (const auto& info : event_names::all()) {
    if (is_recorded_failure(info.name)) failure_names.emplace_back(info.name);
  }
  failure_names.emplace_back(event_names::kMcpServerFailed);
  std::vector<Event> failures = mill->indexed_events(EventIndex::Key::kName, failure_names);
  mill->tasks_.modify([&](TaskTable::Map& table) {
    for (auto& task : *tasks) {
      std::string id = task.id;
      table.insert_or_assign(std::move(id), std::move(task));
    }
    for (Event& event : failures) {
      if (auto it = table.find(event.task_id); it != table.end()) {
        it->second.errors.push_back(std::move(event));
      }
    }
    for (const auto& [id, task] : table) {
      std::uint32_t n = numeric_id(id);
      if (n != kNoTaskNumber) last = std::max(last, n);
    }
  });
  {
    MutexLock lock(mill->id_mutex_);
    mill->last_id_ = last;
    mill->dir_lock_ = std::move(dir_lock);
  }
  mill->events_.stats().restart_clock();
  prompts::register_template_functions(mill);
  // A task that vanished without a word would look like one never added: say which folders
  // were left out, on the log and to whoever observes (nobody yet, so the default log line).
  mill->damaged_ = std::move(damaged);
  for (const auto& folder : mill->damaged_) {
    mill->emit(Event(std::string(event_names::kTaskDamaged))
                   .with_task(folder.name)
                   .with_data(Json{{"folder", "tasks/" + folder.name},
                                   {"message", folder.message + "; the task is left out"}}));
  }
  return mill;
}

// ---------------------------------------------------------------------------------------
// Tasks

namespace {

thread_local const Mill* t_editing = nullptr;

}  // namespace

bool Mill::in_editor() const { return t_editing == this; }

Error Mill::FailedWrite::error() const {
  return Error(ErrorKind::kIo, "could not write " + path.string() + ": " + cause.display(),
               cause.code(), cause.os_errno());
}

std::optional<Mill::FailedWrite> Mill::persist_task(std::string_view id) {
  if (!writable() || pool_) return std::nullopt;
  // Writers of one task take turns and each writes the state current when its turn came, so
  // an older snapshot can never land after a newer one.
  MutexLock write(write_stripe(id));
  // A task on disk in a later state than its conversation would reopen without the replies
  // that led there.
  if (replies_unsaved(id)) {
    if (auto failed = save_all_replies(id)) return failed;
  }
  std::optional<Task> record = tasks_.record_of(id);
  if (!record) return std::nullopt;
  if (auto saved = write_retrying([&] { return store::save_task(dir_, *record); }); !saved) {
    return FailedWrite{store::task_dir(dir_, id) / "task.json", saved.error()};
  }
  return std::nullopt;
}

std::optional<Mill::FailedWrite> Mill::save_all_replies(std::string_view id) {
  std::optional<std::vector<Reply>> replies =
      tasks_.read([&](const TaskTable::Map& table) -> std::optional<std::vector<Reply>> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second.replies;
      });
  if (!replies) {
    mark_replies_unsaved(id, false);
    return std::nullopt;
  }
  auto saved = write_retrying([&] { return store::save_replies(dir_, id, *replies); });
  mark_replies_unsaved(id, !saved);
  if (!saved) return FailedWrite{store::task_dir(dir_, id) / "replies.jsonl", saved.error()};
  return std::nullopt;
}

bool Mill::replies_unsaved(std::string_view id) const {
  MutexLock lock(unsaved_mutex_);
  return unsaved_replies_.contains(id);
}

void Mill::mark_replies_unsaved(std::string_view id, bool unsaved) {
  MutexLock lock(unsaved_mutex_);
  if (unsaved) {
    unsaved_replies_.emplace(id);
  } else if (auto it = unsaved_replies_.find(id); it != unsaved_replies_.end()) {
    unsaved_replies_.erase(it);
  }
}

void Mill::report_write_failure(std::string_view task_id, std::string_view agent_id,
                                std::string_view change, const FailedWrite& failed) {
  // The run stops first, so no agent takes more work onto a disk that refuses it.
  run_.stop(FinishReason::write_failed(failed.path.string() + ": " + failed.cause.display()));
  emit(Event(std::string(event_names::kWriteFailed))
           .with_task(std::string(task_id))
           .with_agent(std::string(agent_id))
           .with_data(Json{{"change", std::string(change)},
                           {"path", failed.path.string()},
                           {"message", failed.cause.display()}}));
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
  if (pool_) {
    task.reporter = std::string(reporter);
    return pool_insert(std::move(task));
  }

  std::uint32_t number;
  {
    MutexLock lock(id_mutex_);
    if (!dir_lock_.held()) {
      auto taken = DirLock::acquire(dir_);
      if (!taken) return fail(taken.error());
      dir_lock_ = std::move(*taken);
      store::seal_log_tail(dir_ / "events.jsonl");
    }
    std::error_code ec;
    if (!last_id_) {
      last_id_ = store::max_existing_task_id(dir_);
      std::filesystem::create_directories(dir_ / "tasks", ec);
    }
    for (bool remade = false;;) {
      if (*last_id_ >= kLastTaskNumber) {
        return fail(Error(ErrorKind::kTask,
                          "no task ids left in " + dir_.string() + ": t-" +
                              std::to_string(kLastTaskNumber) + " is the last",
                          ErrorCode::kResourceExhausted));
      }
      number = ++*last_id_;
      // Creating the folder reserves the number: a folder already there (left by a crash, or
      // made by hand) would lend its stale replies and result to the new task.
      bool made = std::filesystem::create_directory(
          store::task_dir(dir_, "t-" + std::to_string(number)), ec);
      if (made) break;
      if (!ec || ec == std::errc::file_exists) continue;
      if (ec == std::errc::no_such_file_or_directory && !remade) {
        // tasks/ is made once per Mill; one removed behind its back is made again.
        remade = true;
        --*last_id_;
        std::filesystem::create_directories(dir_ / "tasks", ec);
        continue;
      }
      break;  // unwritable: writing task.json below fails and says why
    }
  }
  task.id = "t-" + std::to_string(number);
  task.created_at = now_millis();
  task.reporter = std::string(reporter);
  task.status = Status::kTodo;
  task.cancelled = tasks_.matches_cancel_filters(task);
  // On disk before the table has it: a task the caller was given an id for is one a reopen
  // finds. A caller that is refused can try again; nothing is retried here.
  std::optional<FailedWrite> failed;
  {
    MutexLock write(write_stripe(task.id));
    if (auto saved = store::save_task(dir_, task.record()); !saved) {
      failed = FailedWrite{store::task_dir(dir_, task.id) / "task.json", saved.error()};
      std::error_code ec;
      std::filesystem::remove(store::task_dir(dir_, task.id), ec);  // only when left empty
    } else {
      tasks_.put(task);
    }
  }
  if (failed) {
    report_write_failure(task.id, task.reporter, event_names::kTaskCreated, *failed);
    return fail(failed->error());
  }
  claimable_.bump();
  emit(Event(std::string(event_names::kTaskCreated)).with_task(task.id).with_agent(task.reporter));
  return task.id;
}

std::optional<Task> Mill::get_task(std::string_view id) const {
  std::optional<Task> task = tasks_.get(id);
  if (task) {
    *task = with_replies(std::move(*task));
  } else if (pool_) {
    // Only pending tasks and this process's own are held here; the pool has the rest.
    auto stored = pool_task(id, Replies::kRead);
    if (stored) {
      pool_add_errors(std::span<Task>(&*stored, 1));
      task = std::move(*stored);
    }
  }
  return task;
}

std::vector<Task> Mill::get_tasks(Replies replies) const {
  if (pool_) return pool_candidates(query::Query::all(), replies);
  return with_replies(tasks_.all(), replies);
}

Task Mill::with_replies(Task task) const {
  if (!task.replies_on_disk) return task;
  if (pool_) {
    auto replies = pool_->retrying([&] { return pool_->store().get_replies(task.id); });
    if (replies) {
      task.replies = std::move(*replies);
      task.replies_on_disk = false;
    }
    return task;
  }
  auto replies = store::load_replies(dir_, task.id);
  if (replies) {
    task.replies = std::move(*replies);
    task.replies_on_disk = false;
    return task;
  }
  {
    MutexLock lock(unreadable_mutex_);
    if (!unreadable_replies_.insert(task.id).second) return task;
  }
  // Lookups are const to their callers, but the Mill itself never is (it lives in a
  // shared_ptr): the warning goes through the one emit path.
  const_cast<Mill*>(this)->emit(
      Event(std::string(event_names::kTaskDamaged))
          .with_task(task.id)
          .with_data(Json{{"folder", "tasks/" + task.id},
                          {"message", replies.error().display() + "; its replies are left out"}}));
  return task;
}

std::vector<Task> Mill::with_replies(std::vector<Task> tasks, Replies replies) const {
  if (replies == Replies::kLeftOnDisk) return tasks;
  for (Task& t : tasks) {
    if (t.replies_on_disk) t = with_replies(std::move(t));
  }
  return tasks;
}

Result<void> Mill::take_replies_in(std::string_view id) {
  if (!tasks_.replies_on_disk(id)) return {};
  MutexLock write(write_stripe(id));
  if (!tasks_.replies_on_disk(id)) return {};
  if (pool_) {
    auto replies = pool_->retrying([&] { return pool_->store().get_replies(id); });
    if (!replies) return fail(replies.error());
    tasks_.take_replies(id, std::move(*replies));
    return {};
  }
  // A reply appended next must not run on from a line a crash cut short.
  if (writable()) store::seal_log_tail(store::task_dir(dir_, id) / "replies.jsonl");
  auto replies = store::load_replies(dir_, id);
  if (!replies) return fail(replies.error());
  tasks_.take_replies(id, std::move(*replies));
  return {};
}

Result<void> Mill::edit(std::string_view id, std::optional<Json> content,
                        std::optional<std::optional<std::string>> label) {
  if (pool_) return pool_edit(id, std::move(content), std::move(label));
  bool relabelled = label.has_value();
  Result<void> edited = tasks_.edit(id, std::move(content), std::move(label));
  if (edited && relabelled) claimable_.bump();
  return edited;
}

std::uint32_t Mill::last_task_number() const {
  MutexLock lock(id_mutex_);
  return last_id_.value_or(0);
}

// ---------------------------------------------------------------------------------------
// Results and statuses

Result<Mill::KeptResult> Mill::set_result(std::string_view id, Json value) {
  schema::SchemaRef schema = tasks_.schema_of(id);
  KeptResult kept{std::move(value), {}};
  if (schema) {
    auto validated = schema->validate(kept.value);
    if (!validated) return fail(violations_error(validated.error()));
    kept.value = std::move(validated->value);
    kept.repairs = std::move(validated->repaired);
  }
  if (pool_) return pool_set_result(id, std::move(kept));
  std::optional<FailedWrite> failed;
  {
    MutexLock write(write_stripe(id));
    std::optional<Json> previous =
        tasks_.read([&](const TaskTable::Map& table) -> std::optional<Json> {
          auto it = table.find(id);
          return it == table.end() ? std::nullopt : it->second.result;
        });
    bool stored = tasks_.store_result(id, kept.value);
    if (stored && writable()) {
      auto saved = write_retrying([&] { return store::save_result(dir_, id, kept.value); });
      if (!saved) {
        // Not kept: a result only memory holds would be lost by a reopen after the task was
        // announced finished.
        failed = FailedWrite{store::result_path(dir_, id), saved.error()};
        tasks_.modify([&](TaskTable::Map& table) {
          auto it = table.find(id);
          if (it != table.end()) it->second.result = previous;
        });
      }
    }
  }
  if (failed) {
    report_write_failure(id, "", "result", *failed);
    return fail(failed->error());
  }
  return kept;
}

Result<void> Mill::set_final_status(std::string_view id, Status status, std::string_view agent_id) {
  FinalisationScope scope(finalisations_, changes());
  if (pool_) return pool_set_final_status(id, status, agent_id);
  std::uint64_t now = now_millis();
  Status before = tasks_.read([&](const TaskTable::Map& table) {
    auto it = table.find(id);
    return it == table.end() ? Status::kInProgress : it->second.status;
  });
  auto finalised = tasks_.finalise(id, status, now);
  if (!finalised) return fail(finalised.error());
  if (!*finalised) return {};
  const Task& snapshot = **finalised;
  bool finished = status == Status::kFinished;
  // On disk before anyone hears of it: a crash after the announcement must not reopen the
  // task as unfinished and let it be finished again with another result.
  if (auto failed = persist_task(id)) {
    // Undone in memory too, so the table says what a reopen would find: the task is pending
    // again and a later run finishes it.
    tasks_.modify([&](TaskTable::Map& table) {
      auto it = table.find(id);
      if (it == table.end() || it->second.status != status) return;
      it->second.status = before;
      it->second.finished_at.reset();
      it->second.failed_at.reset();
    });
    report_write_failure(id, agent_id,
                         finished ? event_names::kTaskFinished : event_names::kTaskFailed, *failed);
    return fail(failed->error());
  }
  Event event(std::string(finished ? event_names::kTaskFinished : event_names::kTaskFailed));
  event.task_id = std::string(id);
  event.agent_id = std::string(agent_id);
  if (finished && snapshot.result) event.data = *snapshot.result;
  emit(std::move(event));
  return {};
}

Result<void> Mill::set_task_finished(std::string_view id, Json value) {
  auto kept = set_result(id, std::move(value));
  if (!kept && kept.error().kind() == ErrorKind::kIo) return fail(kept.error());
  if (!kept) return fail(ErrorKind::kTask, kept.error().display());
  return set_final_status(id, Status::kFinished, "");
}

// ---------------------------------------------------------------------------------------
// Conversation

void Mill::append_reply(std::string_view id, const Reply& reply) {
  if (pool_) return pool_append_reply(id, reply);
  // A conversation that does not read stays on disk; the reply is appended to the file.
  bool whole = static_cast<bool>(take_replies_in(id));
  bool answers_assistant = false;
  if (!tasks_.append_reply(id, reply, &answers_assistant)) return;
  if (writable()) {
    std::optional<FailedWrite> failed;
    {
      MutexLock write(write_stripe(id));
      // After a failed write the file lags behind memory: only a whole replacement puts the
      // replies back in order. Memory holds a whole conversation only when it was read.
      if (replies_unsaved(id)) {
        failed = save_all_replies(id);
      } else if (auto appended = store::append_reply(dir_, id, reply); !appended) {
        failed = whole ? save_all_replies(id)
                       : FailedWrite{store::task_dir(dir_, id) / "replies.jsonl", appended.error()};
      }
    }
    // The reply stays in memory, marked unsaved: the task's next write puts it on disk
    // before anything that follows it.
    if (failed) report_write_failure(id, "", "replies", *failed);
  }
  changes().bump();
  // A user's answer lets an interactive agent resume the task it waited on.
  if (answers_assistant && reply.author == Author::kUser) claimable_.bump();
}

Result<void> Mill::edit_replies(std::string_view id, const ReplyEditor& editor) {
  if (auto taken = take_replies_in(id); !taken) return fail(taken.error());
  auto written = tasks_.edit_replies(id, [&](std::vector<Reply> current) {
    // Marks this thread so that a binding can refuse an editor's call back into this Mill,
    // which would wait forever on the table's lock, held here.
    const Mill* outer = t_editing;
    t_editing = this;
    auto edited = editor(std::move(current));
    t_editing = outer;
    return edited;
  });
  if (!written) return fail(written.error());
  if (!*written) return {};
  if (pool_) {
    if (auto stored = pool_write_replies(id, **written); !stored) return fail(stored.error());
  }
  // The edit holds in memory; a failed write marks the replies unsaved (the task's next write
  // replaces the file) and stops the run, but does not fail the turn that asked for it.
  if (writable() && !pool_) {
    std::optional<FailedWrite> failed;
    {
      MutexLock write(write_stripe(id));
      auto saved = write_retrying([&] { return store::save_replies(dir_, id, **written); });
      mark_replies_unsaved(id, !saved);
      if (!saved) failed = FailedWrite{store::task_dir(dir_, id) / "replies.jsonl", saved.error()};
    }
    if (failed) report_write_failure(id, "", "replies", *failed);
  }
  // An edit that drops the assistant's last reply lets an interactive agent resume, and
  // changes whether a finish waiter counts the task as waiting on the host.
  claimable_.bump();
  changes().bump();
  return {};
}

// ---------------------------------------------------------------------------------------
// Events

Event Mill::emit(Event event) {
  // A pool's log is written by the link's own thread, in batches: the event is sent to it
  // once stamped, before anyone hears of it.
  if (pool_) {
    bool delivered = events_.deliver(event, weak_from_this(), false, [&](const Event& e) {
      if (writable() && e.name != event_names::kTextChunkReceived) pool_->log(e);
    });
    if (delivered) run_conditions(event);
    return event;
  }
  if (!events_.deliver(event, weak_from_this(), writable())) return event;
  run_conditions(event);
  return event;
}

std::vector<std::pair<std::string, std::uint64_t>> Mill::logged_event_counts() const {
  if (!pool_) return events_.index().counts(EventIndex::Key::kName);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto counts = pool_->store().event_counts();
  if (!counts) return out;
  for (const auto& [name, n] : *counts) out.emplace_back(name, static_cast<std::uint64_t>(n));
  return out;
}

void Mill::on_task_event(std::function<bool(std::string_view)> filter, TaskObserver observer) {
  on_event([filter = std::move(filter), observer = std::move(observer)](const MillRef& mill,
                                                                        const Event& event) {
    if (!filter(event.name)) return;
    if (auto task = mill->get_task(event.task_id)) observer(mill, event, *task);
  });
}

// ---------------------------------------------------------------------------------------
// Claiming

std::optional<Task> Mill::claim(std::string_view agent_id, const std::optional<std::string>& label,
                                bool interactive) {
  if (pool_) return pool_claim(agent_id, label, interactive);
  if (auto claimed = tasks_.claim_todo(agent_id, label, now_millis())) {
    if (auto failed = persist_task(claimed->id)) {
      // Undone, so the table says what a reopen would find: the task waits for a later run.
      tasks_.modify([&](TaskTable::Map& table) {
        auto it = table.find(claimed->id);
        if (it == table.end() || !it->second.is_in_progress() || it->second.assignee != agent_id)
          return;
        it->second.status = Status::kTodo;
        it->second.assignee.reset();
        it->second.started_at.reset();
      });
      report_write_failure(claimed->id, agent_id, event_names::kTaskStarted, *failed);
      return std::nullopt;
    }
    emit(Event(std::string(event_names::kTaskStarted))
             .with_task(claimed->id)
             .with_agent(std::string(agent_id)));
    return claimed;
  }
  // Otherwise resume the first in-progress task already assigned to this agent.
  return tasks_.resumable(agent_id, interactive);
}

// ---------------------------------------------------------------------------------------
// Cancellation

void Mill::cancel() {
  cancel_matching([](const Task&) { return true; }, true);
}

void Mill::cancel_matching(std::function<bool(const Task&)> predicate, bool future) {
  tasks_.cancel_matching(std::move(predicate), future);
  changes().bump();
}

void Mill::cancel_ids(std::vector<std::string> ids) {
  tasks_.cancel_ids(std::move(ids));
  changes().bump();
}

// ---------------------------------------------------------------------------------------
// Runs

std::optional<FinishReason> Mill::ending_reason() const {
  if (auto breach = policy_violated(get_policy(), stats()))
    return FinishReason::violated(breach->first);
  if (anything_claimable()) return std::nullopt;
  if (has_cancel_filters()) return FinishReason::cancelled();
  return std::nullopt;
}

void Mill::start() {
  if (read_only_ || closing_ || g_shutting_down) return;
  if (!run_.begin()) return;
  conditions_.reset_all();
  clear_cancellations();
  emit(Event(std::string(event_names::kRunStarted)));
  warn_orphans();
  MillRef self = shared_from_this();
  remember_started(self);
  run_.launch(self);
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
  run_resources_.close_all();
  // Every event is in the pool's log, and the claims still held are given back, before the
  // Mill says it is closed.
  if (pool_) pool_->stop();
  closed_ = true;
  events_.close_log();
  events_.index().stop_writing();
  MutexLock lock(id_mutex_);
  dir_lock_.release();
}

std::vector<std::pair<std::string, std::vector<std::string>>> Mill::orphaned_tasks() const {
  std::set<std::string, std::less<>> bound;
  for (auto& id : run_.agent_ids()) bound.insert(std::move(id));
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Task& t : tasks_.all()) {
    if (!t.is_in_progress() || t.cancelled || !t.assignee || bound.contains(*t.assignee)) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.first == *t.assignee; });
    if (it == out.end()) {
      out.emplace_back(*t.assignee, std::vector<std::string>{});
      it = out.end() - 1;
    }
    it->second.push_back(t.id);
  }
  return out;
}

void Mill::warn_orphans() const {
  // In a pool, a task in progress for another agent is another process's, or is taken up
  // by any worker once its lease runs out.
  if (pool_) return;
  // Only the agent a task was claimed by resumes it; when that agent is not here the task
  // would hold the run open silently, so say so once per run.
  for (const auto& [agent, ids] : orphaned_tasks()) {
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < 10; ++i) list += (i ? ", " : "") + ids[i];
    if (ids.size() > 10) list += " and " + std::to_string(ids.size() - 10) + " more";
    std::string line = "! run  " + list + (ids.size() == 1 ? " is" : " are") + " in progress for " +
                       agent + ", which no bound agent is: add an agent with that id to resume " +
                       (ids.size() == 1 ? "it" : "them") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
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
