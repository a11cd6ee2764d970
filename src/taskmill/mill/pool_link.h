// What a Mill on a PostgreSQL pool keeps of it: two connections (one for the host's and
// agents' statements, one for the background), the claims this process holds and their
// epochs, the event log's writer, and the background thread that renews leases and hands
// the pool's notifications to the Mill.
//
// The pool's rows are the truth; the Mill's task table holds what this process works on and
// what its waiters wait for (every pending task of the pool, records only), refreshed from
// notifications and a slow fallback check (Mill::pool_refresh).
//
// Faults: a statement that fails because the connection was lost is tried again, after a
// pause that grows to kMaxPause, until kReconnectWindow has passed (the connection is reset
// by each try); other errors are returned at once.
//
// Thread contract: every member may be called from any thread. The claims and the event
// queue each have their own mutex; none is held while a statement runs or the Mill is
// called back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/mill/rate_limits.h"
#include "taskmill/pool/pool_store.h"
#include "taskmill/records/event.h"

namespace taskmill {

struct PoolOptions {
  // How long a claim stays held without a renewal; a process that dies loses its claims
  // this long after its last renewal. Renewals come every third of it.
  std::chrono::milliseconds lease = std::chrono::seconds(30);
};

// Request budgets shared through the pool at `url`, on a connection of their own opened at
// first use (rate_limits.h).
std::shared_ptr<SharedBudgets> pool_budgets(std::string url);

class PoolLink {
 public:
  // How long a statement is tried again while the server cannot be reached.
  static constexpr auto kReconnectWindow = std::chrono::seconds(60);
  static constexpr auto kMaxPause = std::chrono::seconds(2);

  // Opens the connections (a read-only link opens one, and no listener).
  static Result<std::unique_ptr<PoolLink>> open(std::string_view url, const PoolOptions& options,
                                                bool read_only);
  ~PoolLink();
  PoolLink(const PoolLink&) = delete;
  PoolLink& operator=(const PoolLink&) = delete;

  pool::PoolStore& store() { return *store_; }
  const std::string& display_url() const { return store_->display_url(); }
  const std::string& pool_name() const { return store_->pool_name(); }
  const std::string& worker_id() const { return worker_id_; }
  std::chrono::milliseconds lease() const { return options_.lease; }

  // Runs `statement` (returning a Result) again while it fails with a lost connection, up to
  // kReconnectWindow; gives its last result.
  template <class F>
  auto retrying(F&& statement) -> decltype(statement()) {
    auto started = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      auto result = statement();
      if (result || !may_reconnect(result.error()) ||
          std::chrono::steady_clock::now() - started > kReconnectWindow || stopping()) {
        return result;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxPause);
    }
  }
  static bool may_reconnect(const Error& error);

  // ---- Claims this process holds
  // The epoch a write must name: the claim's; for an agent's write of a task whose claim this
  // process lost, that lost claim's (so the write is refused however late it comes); else
  // pool::kAnyEpoch (a host's write).
  std::int64_t epoch_of(std::string_view id, bool agent_write) const EXCLUDES(claims_mutex_);
  bool holds(std::string_view id) const EXCLUDES(claims_mutex_);
  void hold(const std::string& id, std::int64_t epoch) EXCLUDES(claims_mutex_);
  // Forgets a claim whose task this process ended.
  void drop(std::string_view id) EXCLUDES(claims_mutex_);
  // Forgets a claim another worker holds now, remembering its epoch for agents' writes.
  void lose(std::string_view id) EXCLUDES(claims_mutex_);
  std::set<std::string, std::less<>> held() const EXCLUDES(claims_mutex_);

  // ---- The event log
  // Queues an event; a thread of the link writes the queue in batches, one transaction each.
  void log(const Event& event) EXCLUDES(queue_mutex_);
  // Waits until every event queued before the call is written (or given up on).
  void flush() EXCLUDES(queue_mutex_);

  // ---- Background
  struct Callbacks {
    // Notifications received, in order.
    std::function<void(const std::vector<pool::PoolNotification>&)> notified;
    // The slow fallback check, and the first check after the server could be reached again.
    std::function<void()> refresh;
  };
  // Starts the background thread (renewals, notifications). Not for a read-only link.
  void start(Callbacks callbacks);
  // Stops the background work, writes what the log queue holds, and gives up the claims
  // still held so that other workers may take them up at once. Idempotent.
  void stop();

 private:
  PoolLink(std::unique_ptr<pool::PoolStore> store, std::unique_ptr<pool::PoolStore> background,
           std::unique_ptr<pool::PoolListener> listener, PoolOptions options);
  bool stopping() const { return stopping_.load(); }
  void background_loop(const Callbacks& callbacks);
  void writer_loop();
  // Writes a batch; a batch the server refuses (not a lost connection) is written one event
  // at a time, and an event refused alone is dropped with a line on standard error.
  void write_events(std::vector<Event> batch);

  std::unique_ptr<pool::PoolStore> store_;
  std::unique_ptr<pool::PoolStore> background_;  // log writes, refreshes, renewals
  std::unique_ptr<pool::PoolListener> listener_;
  const PoolOptions options_;
  const std::string worker_id_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};

  mutable Mutex claims_mutex_;
  std::map<std::string, std::int64_t, std::less<>> claims_ GUARDED_BY(claims_mutex_);
  std::map<std::string, std::int64_t, std::less<>> lost_ GUARDED_BY(claims_mutex_);

  Mutex queue_mutex_;
  std::condition_variable_any queue_cv_;
  std::vector<Event> queue_ GUARDED_BY(queue_mutex_);
  std::uint64_t queued_ GUARDED_BY(queue_mutex_) = 0;   // events ever queued
  std::uint64_t written_ GUARDED_BY(queue_mutex_) = 0;  // of those, written or given up
  bool log_failing_ GUARDED_BY(queue_mutex_) = false;
  bool flushing_ GUARDED_BY(queue_mutex_) = false;  // a flush waits: write without lingering

  std::int64_t batches_ = 0;  // numbers the writer's batches; used by the writer's thread only
  std::thread writer_;
  std::thread background_thread_;
};

}  // namespace taskmill
