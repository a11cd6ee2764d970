// The Mill's event bus: what happens to an emitted event before the runtime conditions see
// it (stamp, label, statistics, waking waiters, the event log, recorded failures, then the
// observers or the default stderr line), the observers themselves, the awaited handlers with
// their queue, the run statistics, and reading the event log back.
//
// Ownership: a member of the Mill; it refers to the Mill's directory and task table, which
// outlive it.
//
// Thread contract: every member may be called from any thread. The observer list, the log
// appends, the awaited registrations and their queue each have their own mutex; no call holds
// two of them, and none is held while an observer or an awaited handler runs, so these may
// call back into the Mill and emit again.
#pragma once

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
#include <vector>

#include "taskmill/base/append_file.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/runtime.h"
#include "taskmill/mill/event_index.h"
#include "taskmill/mill/task_table.h"
#include "taskmill/records/event.h"
#include "taskmill/records/stats.h"
#include "taskmill/records/task.h"

namespace taskmill {

class Mill;
using MillRef = std::shared_ptr<Mill>;

// A handler run by a waiter's drain; it blocks until the host's handler is done or `stop`
// fires.
using AwaitedHandler =
    std::function<void(const MillRef&, const Event&, const std::optional<Task>&, std::stop_token)>;

// Observers are called with the Mill and the event, in registration order, on the emitting
// thread, with no Mill lock held.
using Observer = std::function<void(const MillRef&, const Event&)>;
using TaskObserver = std::function<void(const MillRef&, const Event&, const Task&)>;

// A watched generation counter: anything a waiter may care about (an event, a finalisation,
// a phase change) bumps it; waiters sleep until it moves past what they saw.
//
// A second counter moves only with what can let a finish waiter return (a finalisation's
// end, a cancellation, a reply, a queued handler, the run's phase): events alone never do,
// since a status becomes final inside a finalisation and the phase moves on its own bump.
// Finish waiters sleep on it, so a turn's several events wake the run's loop only.
class ChangeNotifier {
 public:
  enum class Watch { kAny, kSettling };

  std::uint64_t generation(Watch watch = Watch::kAny) const;
  // `settles`: whether a finish waiter should look again.
  void bump(bool settles = true);
  // Waits until the watched generation differs from `seen`, `stop` fires or `deadline`
  // passes; returns the generation seen last.
  std::uint64_t wait_change(std::uint64_t seen, std::stop_token stop,
                            runtime::Clock::time_point deadline, Watch watch = Watch::kAny) const;

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable_any cv_;
  mutable std::condition_variable_any settling_cv_;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::uint64_t settling_ GUARDED_BY(mutex_) = 0;
};

class EventBus {
 public:
  EventBus(const std::filesystem::path& dir, TaskTable& tasks, EventIndex::Mode index_mode)
      : dir_(dir), tasks_(tasks), index_(dir, index_mode) {}
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Every step of emit before the conditions; the log line is written only with
  // `write_log`; `log_to` (when given) takes the event at that step instead, for a log kept
  // elsewhere. False when the Mill is being dropped: no observer ran, and emit ends here.
  bool deliver(Event& event, const std::weak_ptr<Mill>& mill, bool write_log,
               const std::function<void(const Event&)>& log_to = {});

  void on_event(Observer observer);
  bool has_observers() const;
  Stats& stats() { return stats_; }
  const Stats& stats() const { return stats_; }
  ChangeNotifier& changes() { return changes_; }
  // Closes the kept-open events.jsonl; a later append opens it again.
  void close_log();

  // Every logged event, in log order, to the visitor (which may stop early by returning
  // false); read through event_log.h, streaming.
  void for_each_logged_event(const std::function<bool(Event&&)>& visitor) const;
  // Where the log's lines of each task and event name are (event_index.h).
  EventIndex& index() const { return index_; }

  // Registers an awaited handler; the first registration adds the observer that queues the
  // events any of them wants.
  void on_awaited(std::function<bool(const Event&)> filter, AwaitedHandler handler);
  // Runs the queued events through the awaited handlers, one drainer at a time, until the
  // queue is empty or `stop` fires.
  void drain_awaited(const std::weak_ptr<Mill>& mill, std::stop_token stop);

 private:
  struct AwaitedEntry {
    Event event;
    std::optional<Task> task;
  };
  struct AwaitedRegistration {
    std::function<bool(const Event&)> filter;
    AwaitedHandler handler;
  };

  const std::filesystem::path& dir_;
  TaskTable& tasks_;

  mutable Mutex log_mutex_;  // serialises appends to events.jsonl
  fs::AppendFile event_log_ GUARDED_BY(log_mutex_);
  bool log_failing_ GUARDED_BY(log_mutex_) = false;  // the last append failed

  // Replaced whole on registration, so an emit takes a reference instead of copying the list.
  mutable Mutex observers_mutex_;
  std::shared_ptr<const std::vector<Observer>> observers_ GUARDED_BY(observers_mutex_);
  std::atomic<bool> any_observer_{false};  // observers are never removed

  mutable Mutex awaited_mutex_;
  std::vector<AwaitedRegistration> awaited_ GUARDED_BY(awaited_mutex_);
  bool queueing_ GUARDED_BY(awaited_mutex_) = false;
  mutable Mutex queue_mutex_;
  std::deque<AwaitedEntry> queue_ GUARDED_BY(queue_mutex_);
  // The drain lock: one drainer at a time, waited for with a stop token.
  Mutex drain_mutex_;
  std::condition_variable_any drain_cv_;
  bool draining_ GUARDED_BY(drain_mutex_) = false;

  Stats stats_;
  ChangeNotifier changes_;
  mutable EventIndex index_;
};

}  // namespace taskmill
