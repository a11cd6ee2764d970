#include "taskmill/mill/event_bus.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "taskmill/base/clock.h"
#include "taskmill/mill/event_log.h"

namespace taskmill {

// ---------------------------------------------------------------------------------------
// ChangeNotifier

std::uint64_t ChangeNotifier::generation(Watch watch) const {
  MutexLock lock(mutex_);
  return watch == Watch::kSettling ? settling_ : generation_;
}

void ChangeNotifier::bump(bool settles) {
  {
    MutexLock lock(mutex_);
    ++generation_;
    if (settles) ++settling_;
  }
  cv_.notify_all();
  if (settles) settling_cv_.notify_all();
}

std::uint64_t ChangeNotifier::wait_change(std::uint64_t seen, std::stop_token stop,
                                          runtime::Clock::time_point deadline, Watch watch) const {
  MutexLock lock(mutex_);
  const bool settling = watch == Watch::kSettling;
  // The wait unlocks and relocks the Mutex itself, so the scope holds it throughout; the
  // predicate runs with it held, which the analysis cannot see inside a lambda.
  (settling ? settling_cv_ : cv_).wait_until(mutex_, stop, deadline, [&] {
    mutex_.assert_held();
    return (settling ? settling_ : generation_) != seen;
  });
  return settling ? settling_ : generation_;
}

// ---------------------------------------------------------------------------------------
// Emit

namespace {

void print_default(const Event& event) {
  if (auto line = default_log_line(event, stderr_wants_color())) {
    std::fwrite(line->data(), 1, line->size(), stderr);
  }
}

// Whether an event can change what the run's loop or a finish waiter checks: statuses and
// replies, the counts and tokens a policy limits, agents, the run's phase. The others only
// report progress, and waking both for each (a text chunk above all: streams send thousands
// a second) cost more than the work they report.
bool wakes_waiters(std::string_view name) {
  using namespace event_names;
  static constexpr std::string_view kReportsOnly[] = {
      kTextChunkReceived, kRequestStarted,    kRequestRetried,     kToolCallStarted,
      kToolCallFinished,  kToolCallFailed,    kToolCallDeclined,   kToolCallRepaired,
      kSchemaRetried,     kCompactionStarted, kCompactionProgress, kKnowledgeRead,
      kKnowledgeWritten,  kKnowledgeRemoved,  kKnowledgeListed,    kKnowledgeFailed,
      kRequestFellBack,
  };
  return std::find(std::begin(kReportsOnly), std::end(kReportsOnly), name) ==
         std::end(kReportsOnly);
}

}  // namespace

void EventBus::close_log() {
  MutexLock lock(log_mutex_);
  event_log_.close();
}

bool EventBus::deliver(Event& event, const std::weak_ptr<Mill>& mill, bool write_log,
                       const std::function<void(const Event&)>& log_to) {
  event.created_at = now_millis();
  event.label = tasks_.label_of(event.task_id);
  stats_.record(event);
  // An awaited handler's entry bumps on its own once queued.
  if (wakes_waiters(event.name)) changes_.bump(/*settles=*/false);
  if (log_to) log_to(event);
  if (event.name != event_names::kTextChunkReceived && write_log) {
    MutexLock lock(log_mutex_);
    // The log is a record, not the state: an event that cannot be written still happened.
    // Its loss is said once per spell of failures, on standard error, which never fills up.
    auto logged = event_log_.append_line(dir_ / "events.jsonl", event.to_json_line());
    if (!logged && !log_failing_) {
      std::string line = "! log  could not write " + (dir_ / "events.jsonl").string() + ": " +
                         logged.error().display() +
                         "; events are not logged until it can be written again\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    } else if (logged && log_failing_) {
      std::string line = "! log  " + (dir_ / "events.jsonl").string() + " is written again\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    log_failing_ = !logged;
  }
  if (is_recorded_failure(event.name)) tasks_.record_failure(event);
  std::shared_ptr<const std::vector<Observer>> observers;
  {
    MutexLock lock(observers_mutex_);
    observers = observers_;
  }
  if (!observers) {
    print_default(event);
  } else if (MillRef self = mill.lock()) {
    for (const auto& observer : *observers) observer(self, event);
  } else {
    return false;  // the Mill is being dropped
  }
  return true;
}

void EventBus::on_event(Observer observer) {
  MutexLock lock(observers_mutex_);
  auto next = observers_ ? std::make_shared<std::vector<Observer>>(*observers_)
                         : std::make_shared<std::vector<Observer>>();
  next->push_back(std::move(observer));
  observers_ = std::move(next);
  any_observer_.store(true, std::memory_order_release);
}

bool EventBus::has_observers() const { return any_observer_.load(std::memory_order_acquire); }

void EventBus::for_each_logged_event(const std::function<bool(Event&&)>& visitor) const {
  event_log::for_each_event(event_log::path_in(dir_), 0,
                            [&](Event&& e, std::uint64_t) { return visitor(std::move(e)); });
}

// ---------------------------------------------------------------------------------------
// Awaited handlers

void EventBus::on_awaited(std::function<bool(const Event&)> filter, AwaitedHandler handler) {
  bool add_observer = false;
  {
    MutexLock lock(awaited_mutex_);
    add_observer = !queueing_;
    queueing_ = true;
    awaited_.push_back(AwaitedRegistration{std::move(filter), std::move(handler)});
  }
  if (!add_observer) return;
  // The observer lives in this bus and runs only through it, so `this` outlives it.
  on_event([this](const MillRef&, const Event& event) {
    bool wanted = false;
    {
      MutexLock lock(awaited_mutex_);
      for (const auto& r : awaited_) {
        if (r.filter(event)) {
          wanted = true;
          break;
        }
      }
    }
    if (!wanted) return;
    std::optional<Task> task;
    if (is_task_event(event.name)) task = tasks_.get(event.task_id);
    {
      MutexLock lock(queue_mutex_);
      queue_.push_back(AwaitedEntry{event, std::move(task)});
    }
    // The waiter drains the queue when woken; the emit's own bump came before this entry.
    changes_.bump();
  });
}

void EventBus::drain_awaited(const std::weak_ptr<Mill>& mill, std::stop_token stop) {
  std::vector<AwaitedRegistration> handlers;
  {
    MutexLock lock(awaited_mutex_);
    handlers = awaited_;
  }
  if (handlers.empty()) return;
  MillRef self = mill.lock();
  if (!self) return;
  {
    MutexLock lock(drain_mutex_);
    if (!drain_cv_.wait(drain_mutex_, stop, [&] {
          drain_mutex_.assert_held();
          return !draining_;
        })) {
      return;
    }
    draining_ = true;
  }
  for (;;) {
    if (stop.stop_requested()) break;
    std::optional<AwaitedEntry> entry;
    {
      MutexLock lock(queue_mutex_);
      if (queue_.empty()) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    for (const auto& r : handlers) {
      if (stop.stop_requested()) break;
      if (r.filter(entry->event)) r.handler(self, entry->event, entry->task, stop);
    }
  }
  {
    MutexLock lock(drain_mutex_);
    draining_ = false;
  }
  drain_cv_.notify_all();
}

}  // namespace taskmill
