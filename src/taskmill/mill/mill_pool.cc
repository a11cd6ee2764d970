// The Mill on a PostgreSQL pool: what differs from the directory (mill.cc), in one place.
//
// The pool's rows are written first and the table follows, so the table never holds what
// the pool refused; an event announces a change only once the pool has it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "taskmill/base/clock.h"
#include "taskmill/mill/mill.h"
#include "taskmill/mill/prompt_context.h"
#include "taskmill/pool/url.h"

namespace taskmill {

namespace {

bool is_refusal(const Error& error) {
  return error.kind() == ErrorKind::kTask && error.code() == ErrorCode::kAborted;
}

// The local folder a pool's Mill keeps tool outputs in: per user and pool, so that workers
// of one machine share it.
std::filesystem::path outputs_dir(std::string_view pool_name) {
  std::string name = "taskmill-pool-";
  for (char c : pool_name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  name += "-" + std::to_string(getuid());
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / name;
}

// The filters of a task query's condition that the pool's indexes can answer.
pool::TaskFilter pushed_filter(const query::Query& q) {
  pool::TaskFilter filter;
  const query::Expr& expr = q.expr();
  if (auto ids = expr.pinned(query::Field::kTaskId)) filter.ids = *ids;
  if (auto statuses = expr.pinned(query::Field::kTaskStatus)) {
    bool known = true;
    for (const std::string& text : *statuses) {
      auto status = parse_status(text);
      if (!status) {
        known = false;
        break;
      }
      filter.statuses.push_back(*status);
    }
    // A status the pool cannot name matches nothing there either; the engine says so.
    if (!known) filter.statuses.clear();
  }
  if (auto labels = expr.pinned(query::Field::kTaskLabel); labels && labels->size() == 1) {
    filter.label = std::optional<std::string>(labels->front());
  }
  if (auto assignees = expr.pinned(query::Field::kTaskAssignee);
      assignees && assignees->size() == 1) {
    filter.assignee = std::optional<std::string>(assignees->front());
  }
  return filter;
}

}  // namespace

Result<MillRef> Mill::open_pool(std::string_view url, const PoolOptions& options, bool read_only) {
  if (options.lease < std::chrono::milliseconds(100)) {
    return fail(Error(ErrorKind::kMessage, "a lease shorter than 0.1 s cannot be renewed in time",
                      ErrorCode::kInvalidArgument));
  }
  auto link = PoolLink::open(url, options, read_only);
  if (!link) return fail(link.error());
  std::filesystem::path outputs = outputs_dir((*link)->pool_name());
  MillRef mill(new Mill(std::move(outputs), read_only, std::move(*link)));
  PoolLink& pool = *mill->pool_;
  if (read_only) {
    // The command's statistics cover the whole pool: replayed from its log.
    Stats& stats = mill->events_.stats();
    auto replayed = pool.store().for_each_event(0, [&](pool::StoredEvent&& stored) {
      stats.record(stored.event);
      if (stored.event.name == event_names::kCompactionFinished)
        stats.reset_usage(stored.event.task_id);
      return true;
    });
    if (!replayed) return fail(replayed.error());
  } else {
    // The pool's pending tasks are what a waiter here waits for.
    std::vector<Task> pending;
    auto read = pool.store().for_each_task(
        {.statuses = {Status::kTodo, Status::kInProgress}},
        [&](Task&& task) {
          pending.push_back(std::move(task));
          return true;
        },
        pool::PoolStore::WithResult::kYes);
    if (!read) return fail(read.error());
    for (const Task& task : pending) mill->tasks_.merge_record(task);
    std::weak_ptr<Mill> weak = mill;
    pool.start({.notified =
                    [weak](const std::vector<pool::PoolNotification>& notes) {
                      if (MillRef m = weak.lock()) m->pool_notified(notes);
                    },
                .refresh =
                    [weak] {
                      if (MillRef m = weak.lock()) m->pool_refresh();
                    }});
  }
  mill->rate_limits_.share_with(pool_budgets(std::string(url)));
  mill->events_.stats().restart_clock();
  prompts::register_template_functions(mill);
  return mill;
}

// ---------------------------------------------------------------------------------------
// Tasks

Event Mill::prepared_event(Event event) const {
  event.created_at = now_millis();
  if (!event.task_id.empty()) event.label = tasks_.label_of(event.task_id);
  return event;
}

void Mill::emit_logged(Event event) {
  if (events_.deliver(event, weak_from_this(), false)) run_conditions(event);
}

Result<std::string> Mill::pool_insert(Task task) {
  task.created_at = now_millis();
  task.status = Status::kTodo;
  // Logged with the task, so that no crash leaves a task the log never mentions.
  Event created =
      prepared_event(Event(std::string(event_names::kTaskCreated)).with_agent(task.reporter));
  created.label = task.label;
  // Events emitted before it are logged before it, as a directory's log has them.
  pool_->flush();
  auto stored = pool_->store().insert_task(task, writable() ? &created : nullptr);
  if (!stored) return fail(stored.error());
  task.id = stored->id;
  task.cancelled = tasks_.matches_cancel_filters(task);
  // The notification of this insert comes back here too, and finds the task held already.
  tasks_.put(task);
  claimable_.bump();
  created.task_id = task.id;
  emit_logged(std::move(created));
  return task.id;
}

Result<Task> Mill::pool_task(std::string_view id, Replies replies) const {
  auto task = pool_->retrying([&] { return pool_->store().get_task(id); });
  if (!task) return fail(task.error());
  auto result = pool_->retrying([&] { return pool_->store().get_result(id); });
  if (!result) return fail(result.error());
  task->result = std::move(*result);
  task->replies_on_disk = true;
  if (replies == Replies::kRead) *task = with_replies(std::move(*task));
  return task;
}

std::vector<Task> Mill::pool_candidates(const query::Query& q, Replies replies) const {
  std::vector<Task> out;
  // What this process knows only in memory (a cancelled mark, recorded failures) is added to
  // the pool's rows of the tasks it holds.
  auto read = pool_->store().for_each_task(
      pushed_filter(q),
      [&](Task&& task) {
        task.replies_on_disk = true;
        if (auto held = tasks_.get(task.id)) {
          task.cancelled = held->cancelled;
          task.errors = std::move(held->errors);
        }
        out.push_back(std::move(task));
        return true;
      },
      pool::PoolStore::WithResult::kYes);
  if (!read) {
    std::string line = "! pool  could not read the tasks of " + pool_->display_url() + ": " +
                       read.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  pool_add_errors(out);
  return with_replies(std::move(out), replies);
}

Result<void> Mill::pool_edit(std::string_view id, std::optional<Json> content,
                             std::optional<std::optional<std::string>> label) {
  auto current = pool_task(id, Replies::kLeftOnDisk);
  if (!current) return fail(current.error());
  Json new_content = content ? *content : current->task;
  std::optional<std::string> new_label = label ? *label : current->label;
  auto updated = pool_->store().update_task(id, new_content, new_label);
  if (!updated) return fail(updated.error());
  if (tasks_.get(id)) ignore_error(tasks_.edit(id, std::move(content), std::move(label)));
  if (label) claimable_.bump();
  return {};
}

// ---------------------------------------------------------------------------------------
// Claims

std::optional<Task> Mill::pool_claim(std::string_view agent_id,
                                     const std::optional<std::string>& label, bool interactive) {
  if (writable()) {
    pool::Claimant claimant{std::string(agent_id), pool_->worker_id(), pool_->lease()};
    // Logged with the claim: a takeover after a crash shows in the log as a second start.
    Event started = prepared_event(
        Event(std::string(event_names::kTaskStarted)).with_agent(std::string(agent_id)));
    pool_->flush();
    auto claimed = pool_->store().claim(label, claimant, now_millis(), &started);
    if (claimed && *claimed) {
      pool::Claim claim = std::move(**claimed);
      Task& task = claim.task;
      started.task_id = task.id;
      started.label = task.label;
      // A task taken over from a worker that died goes on from its stored conversation (a
      // task claimed the first time has none to read).
      Result<std::vector<Reply>> replies = std::vector<Reply>();
      if (claim.reply_count > 0)
        replies = pool_->retrying([&] { return pool_->store().get_replies(task.id); });
      task.cancelled = tasks_.matches_cancel_filters(task);
      if (!replies || task.cancelled) {
        // Given back at once for another worker (or a later run here) to take.
        ignore_error(pool_->store().release(task.id, claim.epoch));
        if (!task.cancelled) return std::nullopt;
        tasks_.merge_record(task);
        tasks_.cancel_ids({task.id});
        return std::nullopt;
      }
      task.replies = std::move(*replies);
      pool_->hold(task.id, claim.epoch);
      {
        MutexLock lock(unsaved_mutex_);
        if (auto it = lost_said_.find(task.id); it != lost_said_.end()) lost_said_.erase(it);
      }
      tasks_.put(task);
      emit_logged(std::move(started));
      return task;
    }
  }
  // Otherwise resume a task this process holds for the agent (an interactive one answered).
  std::set<std::string, std::less<>> held = pool_->held();
  return tasks_.resumable(agent_id, interactive, &held);
}

void Mill::lease_lost(std::string_view id, const Error& refusal) {
  pool_->lose(id);
  {
    // Said once per task, however many of its writes are refused.
    MutexLock lock(unsaved_mutex_);
    if (!lost_said_.emplace(id).second) return;
  }
  Task held = tasks_.get(id).value_or(Task{});
  // The conversation here is this worker's; the pool's is the other's. Read again if asked.
  tasks_.leave_replies(id);
  emit(Event(std::string(event_names::kLeaseLost))
           .with_task(std::string(id))
           .with_agent(held.assignee.value_or(""))
           .with_data(Json{{"message", refusal.display()}}));
}

void Mill::report_pool_failure(std::string_view task_id, std::string_view agent_id,
                               std::string_view change, const Error& error) {
  run_.stop(FinishReason::write_failed(pool_->display_url() + ": " + error.display()));
  emit(Event(std::string(event_names::kWriteFailed))
           .with_task(std::string(task_id))
           .with_agent(std::string(agent_id))
           .with_data(Json{{"change", std::string(change)},
                           {"path", pool_->display_url()},
                           {"message", error.display()}}));
}

// ---------------------------------------------------------------------------------------
// Writes

Result<Mill::KeptResult> Mill::pool_set_result(std::string_view id, KeptResult kept) {
  if (std::optional<Task> held = tasks_.record_of(id)) {
    if (!held->is_pending() || tasks_.get(id)->cancelled) return kept;
  }
  std::int64_t epoch = pool_->epoch_of(id, Run::on_run_thread());
  if (epoch != pool::kAnyEpoch) {
    // A worker's result is written with the task's final status, in one commit: until then
    // only this worker needs it, and a crash before that status redoes the task anyway.
    if (tasks_.store_result(id, kept.value)) {
      MutexLock lock(unsaved_mutex_);
      unsaved_results_.emplace(id);
    }
    return kept;
  }
  auto stored = pool_->retrying([&] { return pool_->store().store_result(id, epoch, kept.value); });
  if (!stored) {
    if (is_refusal(stored.error())) {
      lease_lost(id, stored.error());
    } else if (stored.error().kind() == ErrorKind::kIo) {
      report_pool_failure(id, "", "result", stored.error());
    }
    return fail(stored.error());
  }
  tasks_.store_result(id, kept.value);
  return kept;
}

Result<void> Mill::pool_set_final_status(std::string_view id, Status status,
                                         std::string_view agent_id) {
  std::optional<Task> held = tasks_.record_of(id);
  if (!held) {
    auto stored = pool_task(id, Replies::kLeftOnDisk);
    if (!stored) return fail(stored.error());
    held = std::move(*stored);
    tasks_.merge_record(*held);
  }
  if (held->is_finished() || held->is_failed()) return {};
  std::uint64_t now = now_millis();
  std::int64_t epoch = pool_->epoch_of(id, Run::on_run_thread());
  bool finished = status == Status::kFinished;
  // Logged with the status: a worker killed right after finishing a task leaves the log
  // saying so.
  Event event = prepared_event(
      Event(std::string(finished ? event_names::kTaskFinished : event_names::kTaskFailed))
          .with_task(std::string(id))
          .with_agent(std::string(agent_id)));
  std::optional<Json> result;
  {
    MutexLock lock(unsaved_mutex_);
    if (auto it = unsaved_results_.find(id); it != unsaved_results_.end()) {
      unsaved_results_.erase(it);
      result = tasks_.read([&](const TaskTable::Map& table) -> std::optional<Json> {
        auto task = table.find(id);
        return task == table.end() ? std::nullopt : task->second.result;
      });
    }
  }
  if (finished) {
    if (auto kept = tasks_.get(id); kept && kept->result) event.data = *kept->result;
  }
  pool_->flush();
  auto stored = pool_->retrying(
      [&] { return pool_->store().set_final_status(id, epoch, status, now, &event, result); });
  if (!stored && stored.error().reason() == "already_final") {
    // Another writer finished it first (a retry after a lost connection may also find its own
    // write done): the table takes the pool's word, and nothing is announced twice.
    pool_->drop(id);
    pool_merge({std::string(id)});
    return {};
  }
  if (!stored) {
    if (is_refusal(stored.error())) {
      lease_lost(id, stored.error());
    } else if (stored.error().kind() == ErrorKind::kIo) {
      report_pool_failure(id, agent_id,
                          finished ? event_names::kTaskFinished : event_names::kTaskFailed,
                          stored.error());
    }
    return fail(stored.error());
  }
  // The pool took it, so it is announced, even when the table heard of it first (this
  // write's own notification can come back before the table is finalised here).
  ignore_error(tasks_.finalise(id, status, now));
  pool_->drop(id);
  // The conversation is the pool's now; a lookup reads it from there.
  tasks_.leave_replies(id);
  emit_logged(std::move(event));
  return {};
}

void Mill::pool_append_reply(std::string_view id, const Reply& reply) {
  std::int64_t epoch = pool_->epoch_of(id, Run::on_run_thread());
  // A worker's append that the lost connection hid may have committed: the count tells, so
  // that a retry never stores the reply twice.
  std::optional<std::int64_t> expected;
  if (epoch != pool::kAnyEpoch && !tasks_.replies_on_disk(id)) {
    expected = tasks_.read([&](const TaskTable::Map& table) -> std::optional<std::int64_t> {
      auto it = table.find(id);
      if (it == table.end()) return std::nullopt;
      return static_cast<std::int64_t>(it->second.replies.size()) + 1;
    });
  }
  bool tried = false;
  auto stored = pool_->retrying([&]() -> Result<void> {
    if (tried && expected) {
      auto count = pool_->store().reply_count(id);
      if (!count) return fail(count.error());
      if (*count == *expected) return {};
    }
    tried = true;
    return pool_->store().append_reply(id, epoch, reply);
  });
  if (!stored) {
    if (is_refusal(stored.error())) {
      lease_lost(id, stored.error());
    } else {
      report_pool_failure(id, "", "replies", stored.error());
    }
    return;
  }
  bool answers_assistant = false;
  if (!tasks_.append_reply(id, reply, &answers_assistant)) return;
  changes().bump();
  if (answers_assistant && reply.author == Author::kUser) claimable_.bump();
}

Result<void> Mill::pool_write_replies(std::string_view id, const std::vector<Reply>& replies) {
  std::int64_t epoch = pool_->epoch_of(id, Run::on_run_thread());
  auto stored = pool_->retrying([&] { return pool_->store().replace_replies(id, epoch, replies); });
  if (!stored) {
    if (is_refusal(stored.error())) {
      lease_lost(id, stored.error());
    } else {
      report_pool_failure(id, "", "replies", stored.error());
    }
    return fail(stored.error());
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Keeping the table current

void Mill::pool_merge(std::vector<std::string> ids) {
  if (ids.empty()) return;
  std::vector<Task> stored;
  auto read = pool_->store().for_each_task(
      {.ids = std::move(ids)},
      [&](Task&& task) {
        stored.push_back(std::move(task));
        return true;
      },
      pool::PoolStore::WithResult::kYes);
  if (!read) return;  // the next refresh tries again
  bool added = false;
  for (Task& task : stored) {
    // A task this process holds changes only through this process, or is lost to it.
    if (pool_->holds(task.id) && task.is_in_progress()) continue;
    std::optional<Task> before = tasks_.record_of(task.id);
    if (!before && !task.is_pending()) continue;  // nothing here waits for it
    if (!before && tasks_.matches_cancel_filters(task)) {
      tasks_.merge_record(task);
      tasks_.cancel_ids({task.id});
      continue;
    }
    if (tasks_.merge_record(task)) added = true;
    if (!task.is_pending()) tasks_.leave_replies(task.id);
  }
  if (added) claimable_.bump();
  changes().bump();
}

void Mill::pool_notified(const std::vector<pool::PoolNotification>& notes) {
  std::vector<std::string> changed;
  bool answered = false;
  bool finished = false;
  for (const auto& note : notes) {
    switch (note.notice) {
      case pool::Notice::kTaskAdded:
        if (!tasks_.record_of(note.task_id)) changed.push_back(note.task_id);
        break;
      case pool::Notice::kTaskFinished:
        if (auto held = tasks_.record_of(note.task_id); held && held->is_pending()) {
          if (!note.status) {
            changed.push_back(note.task_id);
            break;
          }
          // The status is all a waiter here needs; the rest is read when asked for. A claim
          // this process thought it held is another worker's finished task now: its agent
          // stops, and what it still tries to write is refused.
          pool_->lose(note.task_id);
          ignore_error(tasks_.finalise(note.task_id, *note.status, now_millis()));
          tasks_.leave_replies(note.task_id);
          finished = true;
        }
        break;
      case pool::Notice::kReply: {
        // A host's answer to a task this process holds: an interactive agent of it takes
        // the task up again. Not while a turn here is writing the same conversation.
        if (!pool_->holds(note.task_id) || tasks_.replies_on_disk(note.task_id)) break;
        auto replies = pool_->store().get_replies(note.task_id);
        if (!replies) break;
        std::string id = note.task_id;
        tasks_.modify([&](TaskTable::Map& table) {
          auto it = table.find(id);
          if (it != table.end() && it->second.replies.size() < replies->size())
            it->second.replies = std::move(*replies);
        });
        answered = true;
        break;
      }
    }
  }
  pool_merge(std::move(changed));
  if (answered) claimable_.bump();
  if (answered || finished) changes().bump();
}

void Mill::pool_refresh() {
  // The pool's pending tasks against the table's: new ones are added, ones the table still
  // thinks pending but the pool does not are read again.
  std::unordered_set<std::string> pending;
  std::vector<std::string> changed;
  auto read = pool_->store().for_each_task({.statuses = {Status::kTodo, Status::kInProgress}},
                                           [&](Task&& task) {
                                             if (!tasks_.record_of(task.id))
                                               changed.push_back(task.id);
                                             pending.insert(task.id);
                                             return true;
                                           });
  if (!read) return;
  tasks_.read([&](const TaskTable::Map& table) {
    for (const auto& [id, task] : table) {
      if ((task.is_todo() || task.is_in_progress()) && !pending.contains(id)) changed.push_back(id);
    }
  });
  pool_merge(std::move(changed));
  // A claim a dead worker left runs out without a notification: look for work the agents
  // here could take.
  for (const auto& label : served_labels()) {
    auto claimable = pool_->store().claimable(label);
    if (claimable && *claimable) {
      claimable_.bump();
      break;
    }
  }
}

Result<std::pair<std::vector<Event>, std::int64_t>> Mill::read_pool_log(std::int64_t after,
                                                                        int limit) const {
  if (!pool_) {
    return fail(Error(ErrorKind::kMessage, "the Mill is on a directory, not a pool",
                      ErrorCode::kInvalidArgument));
  }
  pool_->flush();
  auto read = pool_->retrying([&] { return pool_->store().read_events(after, limit); });
  if (!read) return fail(read.error());
  std::pair<std::vector<Event>, std::int64_t> out{{}, after};
  out.first.reserve(read->size());
  for (pool::StoredEvent& stored : *read) {
    out.second = stored.seq;
    out.first.push_back(std::move(stored.event));
  }
  return out;
}

void Mill::pool_add_errors(std::span<Task> tasks) const {
  if (tasks.empty()) return;
  // A task's failures are logged by the processes that worked it; only those of the tasks
  // this process holds are in its memory.
  pool::EventFilter filter{.names = std::vector<std::string>{},
                           .task_ids = std::vector<std::string>{}};
  for (const auto& info : event_names::all()) {
    if (is_recorded_failure(info.name)) filter.names->emplace_back(info.name);
  }
  filter.names->emplace_back(event_names::kMcpServerFailed);
  std::unordered_map<std::string_view, std::vector<Event>> errors;
  for (const Task& task : tasks) {
    filter.task_ids->push_back(task.id);
    errors.try_emplace(task.id);
  }
  pool_->flush();
  auto read = pool_->retrying([&] {
    for (auto& [id, list] : errors) list.clear();
    return pool_->store().for_each_event(
        0,
        [&](pool::StoredEvent&& stored) {
          if (auto it = errors.find(stored.event.task_id); it != errors.end()) {
            it->second.push_back(std::move(stored.event));
          }
          return true;
        },
        1000, filter);
  });
  if (!read) {
    std::string line = "! pool  could not read the errors of tasks in " + pool_->display_url() +
                       ": " + read.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  for (Task& task : tasks) task.errors = std::move(errors[task.id]);
}

void Mill::pool_visit_events(const pool::EventFilter& filter,
                             const std::function<bool(Event&&)>& visit) const {
  auto read = pool_->store().for_each_event(
      0, [&](pool::StoredEvent&& stored) { return visit(std::move(stored.event)); }, 1000, filter);
  if (!read) {
    std::string line = "! pool  could not read the events of " + pool_->display_url() + ": " +
                       read.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace taskmill
