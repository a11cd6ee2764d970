/*
 * Connects a Mill to a shared pool store for claims, the event log and shared budgets. A writable
 * link holds three connections. store_ serves foreground calls and the final releases. background_
 * serves the writer thread and lease renewal. The listener brings change notifications. log()
 * queues events that writer_loop writes in batches, and flush() waits until a target count has
 * been written. background_loop waits on the listener, hands notifications to the callbacks,
 * refreshes on a timer and renews leases of claims held. stop() shuts the threads down in order
 * and releases every remaining claim.
 */
#include "taskmill/mill/pool_link.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace taskmill {

namespace {

// "host:pid:random": unique per process, and telling an operator where a lease is held.
std::string make_worker_id() {
  // Only size - 1 bytes are offered to gethostname, so the last zero byte stays even if the name
  // is truncated. If the call fails, the host part is empty.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device random;
  // Seventeen bytes hold two 8-digit hex values and the terminating zero.
  char tail[17];
  std::snprintf(tail, sizeof tail, "%08x%08x", random(), random());
  return std::string(host) + ":" + std::to_string(getpid()) + ":" + tail;
}

// Events written in one transaction at most; more wait for the next.
constexpr std::size_t kMaxBatch = 1000;
// How long the writer lets events gather before it writes them.
constexpr auto kLinger = std::chrono::milliseconds(20);

// The fallback check: often enough that a claim a dead process left is taken up soon after
// its lease runs out, rarely enough to cost nothing.
std::chrono::milliseconds refresh_period(std::chrono::milliseconds lease) {
  // Half the lease, kept between 200 ms and 5 s. For example, a 30 s lease gives 5 s, a 1 s lease
  // gives 500 ms, and a 300 ms lease gives 200 ms.
  return std::clamp<std::chrono::milliseconds>(lease / 2, std::chrono::milliseconds(200),
                                               std::chrono::seconds(5));
}

// Writes the line as it is, with no newline added. Every caller ends its text with "\n".
void say(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Shared budgets backed by a pool store. The store is opened on first use and then reused. charge
// reports failures to the caller, while refund and pause drop theirs.
class PoolBudgets final : public SharedBudgets {
 public:
  explicit PoolBudgets(std::string url) : url_(std::move(url)) {}

  Result<std::optional<std::chrono::milliseconds>> charge(std::string_view endpoint,
                                                          const std::vector<Budget>& budgets,
                                                          std::uint64_t tokens) override {
    auto store = connected();
    if (!store) return fail(store.error());
    return (*store)->charge_budgets(endpoint, shared(budgets), static_cast<double>(tokens));
  }
  void refund(std::string_view endpoint, const std::vector<Budget>& budgets,
              double tokens) override {
    if (auto store = connected())
      ignore_error((*store)->refund_budgets(endpoint, shared(budgets), tokens));
  }
  void pause(std::string_view endpoint, std::chrono::milliseconds wait) override {
    if (auto store = connected()) ignore_error((*store)->pause_endpoint(endpoint, wait));
  }

 private:
  // Converts each Budget, leaving a limit unset when the budget has none. Token limits become
  // doubles to match the pool's type.
  static std::vector<pool::SharedBudget> shared(const std::vector<Budget>& budgets) {
    std::vector<pool::SharedBudget> out;
    for (const Budget& b : budgets) {
      pool::SharedBudget s{b.model, std::nullopt, std::nullopt};
      if (b.limit.requests_per_minute) s.requests_per_minute = *b.limit.requests_per_minute;
      if (b.limit.tokens_per_minute)
        s.tokens_per_minute = static_cast<double>(*b.limit.tokens_per_minute);
      out.push_back(std::move(s));
    }
    return out;
  }
  // The lock keeps two threads from opening two stores. A failed open leaves store_ empty, so the
  // next call tries again.
  Result<pool::PoolStore*> connected() {
    MutexLock lock(mutex_);
    if (!store_) {
      auto opened = pool::PoolStore::open(url_);
      if (!opened) return fail(opened.error());
      store_ = std::move(*opened);
    }
    return store_.get();
  }

  const std::string url_;
  Mutex mutex_;
  std::unique_ptr<pool::PoolStore> store_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<SharedBudgets> pool_budgets(std::string url) {
  return std::make_shared<PoolBudgets>(std::move(url));
}

Result<std::unique_ptr<PoolLink>> PoolLink::open(std::string_view url, const PoolOptions& options,
                                                 bool read_only) {
  auto store = pool::PoolStore::open(url);
  if (!store) return fail(store.error());
  // A read-only link has no background connection and no listener. log() then drops events,
  // start() does nothing, and no writer thread runs.
  if (read_only) {
    return std::unique_ptr<PoolLink>(new PoolLink(std::move(*store), nullptr, nullptr, options));
  }
  auto background = pool::PoolStore::open(url);
  if (!background) return fail(background.error());
  // Listening starts before the Mill reads the pool, so that no change between its read and
  // the first wait goes unheard.
  auto listener = pool::PoolListener::open(url);
  if (!listener) return fail(listener.error());
  return std::unique_ptr<PoolLink>(
      new PoolLink(std::move(*store), std::move(*background), std::move(*listener), options));
}

PoolLink::PoolLink(std::unique_ptr<pool::PoolStore> store,
                   std::unique_ptr<pool::PoolStore> background,
                   std::unique_ptr<pool::PoolListener> listener, PoolOptions options)
    : store_(std::move(store)),
      background_(std::move(background)),
      listener_(std::move(listener)),
      options_(options),
      worker_id_(make_worker_id()) {
  if (background_) writer_ = std::thread([this] { writer_loop(); });
}

PoolLink::~PoolLink() { stop(); }

// Only an unavailable I/O error counts as reconnectable. write_events splits a batch only for
// errors that are not.
bool PoolLink::may_reconnect(const Error& error) {
  return error.kind() == ErrorKind::kIo && error.code() == ErrorCode::kUnavailable;
}

// ---------------------------------------------------------------------------------------
// Claims

std::int64_t PoolLink::epoch_of(std::string_view id, bool agent_write) const {
  // A held claim gives its epoch. A lost claim's epoch is returned only for agent writes. Anything
  // else gets kAnyEpoch.
  MutexLock lock(claims_mutex_);
  if (auto it = claims_.find(id); it != claims_.end()) return it->second;
  if (agent_write) {
    if (auto it = lost_.find(id); it != lost_.end()) return it->second;
  }
  return pool::kAnyEpoch;
}

bool PoolLink::holds(std::string_view id) const {
  MutexLock lock(claims_mutex_);
  return claims_.contains(id);
}

// Taking a claim again forgets any lost entry for the same id.
void PoolLink::hold(const std::string& id, std::int64_t epoch) {
  MutexLock lock(claims_mutex_);
  claims_.insert_or_assign(id, epoch);
  if (auto it = lost_.find(id); it != lost_.end()) lost_.erase(it);
}

// Moves the claim into lost_ with its epoch, so later agent writes still carry it. An id not held
// is ignored.
void PoolLink::lose(std::string_view id) {
  MutexLock lock(claims_mutex_);
  auto it = claims_.find(id);
  if (it == claims_.end()) return;
  lost_.insert_or_assign(it->first, it->second);
  claims_.erase(it);
}

// Unlike lose(), keeps no record of the epoch.
void PoolLink::drop(std::string_view id) {
  MutexLock lock(claims_mutex_);
  if (auto it = claims_.find(id); it != claims_.end()) claims_.erase(it);
}

std::set<std::string, std::less<>> PoolLink::held() const {
  std::set<std::string, std::less<>> out;
  MutexLock lock(claims_mutex_);
  for (const auto& [id, epoch] : claims_) out.insert(id);
  return out;
}

// ---------------------------------------------------------------------------------------
// The event log

void PoolLink::log(const Event& event) {
  {
    // Events are dropped silently once stopped, or when there is no background connection. queued_
    // counts every event ever accepted, and flush() compares it against written_.
    MutexLock lock(queue_mutex_);
    if (!background_ || stopped_) return;
    queue_.push_back(event);
    ++queued_;
  }
  queue_cv_.notify_all();
}

void PoolLink::flush() {
  MutexLock lock(queue_mutex_);
  // The target is the count at the time of the call, so events logged later are not waited for.
  // flushing_ cuts the writer's linger short.
  std::uint64_t target = queued_;
  if (written_ >= target) return;
  flushing_ = true;
  queue_cv_.notify_all();
  queue_cv_.wait(queue_mutex_, [&] {
    queue_mutex_.assert_held();
    // The wait also ends once the writer thread has been joined.
    return written_ >= target || !writer_.joinable();
  });
}

void PoolLink::writer_loop() {
  for (;;) {
    std::vector<Event> batch;
    {
      MutexLock lock(queue_mutex_);
      queue_cv_.wait(queue_mutex_, [&] {
        queue_mutex_.assert_held();
        return !queue_.empty() || stopped_.load();
      });
      // An empty queue here means stopped_ is set, so the loop ends only after the queue has been
      // drained.
      if (queue_.empty()) return;
      // A turn emits its events in a burst: a moment's wait writes them in one commit, unless
      // someone waits for them.
      queue_cv_.wait_for(queue_mutex_, kLinger, [&] {
        queue_mutex_.assert_held();
        return flushing_ || stopped_.load() || queue_.size() >= kMaxBatch;
      });
      flushing_ = false;
      // At most kMaxBatch events per round. For example, 2500 queued events are written as 1000,
      // 1000 and 500.
      std::size_t n = std::min(queue_.size(), kMaxBatch);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::size_t n = batch.size();
    write_events(std::move(batch));
    {
      MutexLock lock(queue_mutex_);
      // written_ advances after each attempt, including a failed one. A flush therefore returns
      // once the events have been tried, not necessarily stored.
      written_ += n;
    }
    queue_cv_.notify_all();
  }
}

void PoolLink::write_events(std::vector<Event> batch) {
  // Numbered, so that a batch sent again after a lost connection is not logged twice.
  pool::EventBatch numbered{worker_id_, ++batches_};
  auto written = retrying([&] { return background_->append_events(batch, numbered); });
  // A refused batch that is not a connection failure is resent one event at a time. Only the
  // events that fail alone are lost.
  if (!written && !may_reconnect(written.error()) && batch.size() > 1) {
    // One event the server refuses must not take the rest of its batch with it.
    for (const Event& e : batch) write_events({e});
    return;
  }
  MutexLock lock(queue_mutex_);
  // The warning is said once when writing starts to fail and once when it recovers. log_failing_
  // is read and set under queue_mutex_.
  if (!written && !log_failing_) {
    say("! log  could not write events to the pool " + background_->pool_name() + " on " +
        background_->display_url() + ": " + written.error().display() +
        "; events are not logged until it can be written again\n");
  } else if (written && log_failing_) {
    say("! log  the pool " + background_->pool_name() + " takes events again\n");
  }
  log_failing_ = !written;
}

// ---------------------------------------------------------------------------------------
// Background

void PoolLink::start(Callbacks callbacks) {
  // Does nothing without a listener, or when the thread is already running.
  if (!listener_ || background_thread_.joinable()) return;
  background_thread_ =
      std::thread([this, callbacks = std::move(callbacks)] { background_loop(callbacks); });
}

void PoolLink::background_loop(const Callbacks& callbacks) {
  using Clock = std::chrono::steady_clock;
  // Leases are renewed three times per lease period.
  const auto renew_every = options_.lease / 3;
  const auto period = refresh_period(options_.lease);
  auto next_renewal = Clock::now() + renew_every;
  auto next_refresh = Clock::now() + period;
  bool unreachable = false;
  auto pause = std::chrono::milliseconds(50);
  while (!stopping()) {
    auto now = Clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(next_renewal, next_refresh) - now);
    // The wait is bounded by the nearer deadline, and it is never negative.
    auto notes = listener_->wait(std::max(wait, std::chrono::milliseconds(0)));
    if (stopping()) break;
    if (!notes) {
      // The listener's connection is reset by its next wait; notifications sent meanwhile are
      // lost, which the refresh after it makes up for.
      if (!unreachable) {
        say("! pool  lost the connection to " + background_->display_url() + ": " +
            notes.error().display() + "; reconnecting\n");
      }
      unreachable = true;
      std::this_thread::sleep_for(pause);
      // The pause doubles from 50 ms (100, 200, ...) up to kMaxPause, and it returns to 50 ms
      // after a successful wait.
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxPause);
      continue;
    }
    pause = std::chrono::milliseconds(50);
    if (unreachable) {
      say("! pool  reconnected to " + background_->display_url() + "\n");
      unreachable = false;
      // Notifications may have been missed while the connection was down, so a refresh and a
      // renewal are due at once.
      next_refresh = Clock::now();
      next_renewal = Clock::now();
    }
    if (!notes->empty()) callbacks.notified(*notes);
    now = Clock::now();
    if (now >= next_renewal) {
      // Nothing is renewed while no claims are held, and renewal errors are ignored.
      if (!held().empty()) ignore_error(background_->renew_leases(worker_id_, options_.lease));
      next_renewal = now + renew_every;
    }
    if (now >= next_refresh) {
      callbacks.refresh();
      next_refresh = Clock::now() + period;
    }
  }
}

void PoolLink::stop() {
  // A later call only waits for the background thread, unless it is running on that thread itself.
  if (stopping_.exchange(true)) {
    if (background_thread_.joinable() && background_thread_.get_id() != std::this_thread::get_id())
      background_thread_.join();
    return;
  }
  // Wakes the listener so the background thread leaves its wait and sees stopping().
  if (listener_) listener_->wake();
  if (background_thread_.joinable() && background_thread_.get_id() != std::this_thread::get_id())
    background_thread_.join();
  {
    MutexLock lock(queue_mutex_);
    // stopped_ is set only after the background thread has ended. The writer then drains the rest
    // of the queue and exits.
    stopped_ = true;
  }
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  // writer_ is no longer joinable, so any flush() still waiting sees its condition met.
  queue_cv_.notify_all();
  // Claims given back now are taken up at once, not after the lease runs out.
  std::map<std::string, std::int64_t, std::less<>> claims;
  {
    MutexLock lock(claims_mutex_);
    // The claims are swapped out under the lock and released afterwards over the foreground
    // connection, with errors ignored.
    claims.swap(claims_);
  }
  for (const auto& [id, epoch] : claims) ignore_error(store_->release(id, epoch));
}

}  // namespace taskmill
