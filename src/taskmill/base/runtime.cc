/*
 * Implements thread handles, a process-wide runtime and stoppable waits. spawn gives each task its
 * own jthread and a shared State, which the thread marks done when its function returns. post
 * queues jobs for a pool whose threads start on demand and exit after idling. after and cancel
 * manage timers that run one at a time on a single timer thread. Both loops release their mutex
 * while running a job, so the job may post, schedule or cancel.
 */
#include "taskmill/base/runtime.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <vector>

namespace taskmill::runtime {

// ---------------------------------------------------------------------------------------
// JoinHandle

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  // Joining first stops and waits for the thread this handle already owns, with the self-join case
  // handled, before its thread and state are replaced.
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
    state_ = std::move(other.state_);
  }
  return *this;
}

JoinHandle::~JoinHandle() { join(); }

void JoinHandle::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

// A handle without state, whether default-constructed or moved from, counts as finished.
bool JoinHandle::finished() const {
  if (!state_) return true;
  MutexLock lock(state_->mutex);
  return state_->done;
}

// Returns false when stop is requested before the thread marks done, and true once it is done.
bool JoinHandle::wait(std::stop_token stop) const {
  if (!state_) return true;
  State& st = *state_;
  MutexLock lock(st.mutex);
  return st.done_cv.wait(st.mutex, stop, [&] {
    st.mutex.assert_held();
    return st.done;
  });
}

// Returns false if the timeout passes before the thread marks done.
bool JoinHandle::wait_for(Clock::duration timeout) const {
  if (!state_) return true;
  State& st = *state_;
  MutexLock lock(st.mutex);
  return st.done_cv.wait_for(st.mutex, timeout, [&] {
    st.mutex.assert_held();
    return st.done;
  });
}

void JoinHandle::join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Joining from the handle's own thread would fail, so a thread destroying its own handle
  // detaches instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// ---------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  // Blocking pool.
  mutable Mutex pool_mutex;
  std::condition_variable_any pool_cv;
  std::deque<std::function<void()>> queue GUARDED_BY(pool_mutex);
  // Counts live pool threads, including those running a job.
  std::size_t threads GUARDED_BY(pool_mutex) = 0;
  // Counts the threads waiting for work; post compares this with the queue length.
  std::size_t idle GUARDED_BY(pool_mutex) = 0;

  // Timers, ordered by deadline then id.
  Mutex timer_mutex;
  std::condition_variable_any timer_cv;
  // Keyed by deadline then id, so equal deadlines stay distinct and fire in creation order.
  // deadlines maps each pending id back to its key for cancel.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers
      GUARDED_BY(timer_mutex);
  std::map<TimerId, Clock::time_point> deadlines GUARDED_BY(timer_mutex);
  TimerId next_timer GUARDED_BY(timer_mutex) = 1;
  // Declared last, so it is destroyed first: its stop and join finish before the maps the timer
  // loop reads are destroyed.
  std::jthread timer_thread;

  // Locked by hand in both loops: the lock is let go to run each job.
  void pool_loop() {
    pool_mutex.lock();
    for (;;) {
      ++idle;
      // If the queue is still empty after kPoolIdle, the thread ends, so the pool shrinks back
      // once work stops.
      bool got = pool_cv.wait_for(pool_mutex, kPoolIdle, [&] {
        pool_mutex.assert_held();
        return !queue.empty();
      });
      --idle;
      if (!got) {
        --threads;
        pool_mutex.unlock();
        return;
      }
      auto fn = std::move(queue.front());
      queue.pop_front();
      pool_mutex.unlock();
      fn();
      fn = nullptr;  // destroy captures outside the lock
      pool_mutex.lock();
    }
  }

  void timer_loop(std::stop_token stop) {
    timer_mutex.lock();
    while (!stop.stop_requested()) {
      if (timers.empty()) {
        timer_cv.wait(timer_mutex, stop, [&] {
          timer_mutex.assert_held();
          return !timers.empty();
        });
        continue;
      }
      // The map's first entry has the earliest deadline.
      auto deadline = timers.begin()->first.first;
      if (Clock::now() < deadline) {
        // Wakes at the deadline, on stop, or when a timer earlier than the awaited one is added.
        // Any of these restarts the loop, which re-reads the earliest entry.
        timer_cv.wait_until(timer_mutex, stop, deadline, [&] {
          timer_mutex.assert_held();
          return !timers.empty() && timers.begin()->first.first < deadline;
        });
        continue;
      }
      // Removing both entries before unlocking means cancel on a timer about to run returns false.
      // The callback then runs unlocked, so it may call after or cancel.
      auto node = timers.extract(timers.begin());
      deadlines.erase(node.key().second);
      timer_mutex.unlock();
      node.mapped()();
      timer_mutex.lock();
    }
    timer_mutex.unlock();
  }
};

namespace {
std::atomic<bool> g_started{false};
}

Runtime& Runtime::get() {
  // Deliberately leaked: background threads may still run while static destructors do.
  static Runtime* instance = [] {
    auto* r = new Runtime();
    // Set once the singleton exists, so started() can tell callers whether background threads may
    // be running without creating them.
    g_started = true;
    return r;
  }();
  return *instance;
}

bool Runtime::started() { return g_started; }

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  // The raw Impl pointer stays valid because the timer thread is stopped and joined when Impl is
  // destroyed.
  impl_->timer_thread = std::jthread([impl = impl_.get()](std::stop_token st) {
    pthread_setname_np(pthread_self(), "taskmill-timer");
    impl->timer_loop(st);
  });
}

Runtime::~Runtime() = default;

JoinHandle Runtime::spawn(std::string name, std::function<void(std::stop_token)> fn) {
  JoinHandle handle;
  handle.state_ = std::make_shared<JoinHandle::State>();
  handle.thread_ = std::jthread(
      [state = handle.state_, name = std::move(name), fn = std::move(fn)](std::stop_token st) {
        // Thread names are limited to 15 bytes.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // done is set under the mutex after fn returns. The State is shared, so it outlives
        // whichever of the handle and the thread ends first.
        fn(st);
        MutexLock lock(state->mutex);
        state->done = true;
        state->done_cv.notify_all();
      });
  return handle;
}

void Runtime::post(std::function<void()> fn) {
  Impl& impl = *impl_;
  {
    MutexLock lock(impl.pool_mutex);
    impl.queue.push_back(std::move(fn));
    // A thread is added only when idle threads are fewer than queued jobs and fewer than
    // kMaxPoolThreads exist. With idle 1 and one queued job, a waiting thread is woken; with idle
    // 0, a new thread is started; at the cap, the job waits in the queue.
    if (impl.idle >= impl.queue.size() || impl.threads >= kMaxPoolThreads) {
      impl.pool_cv.notify_one();
      return;
    }
    // Counted before the lock is dropped so that concurrent posts see it and do not pass the cap.
    ++impl.threads;
  }
  std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "taskmill-pool");
    impl->pool_loop();
  }).detach();
}

std::size_t Runtime::pool_threads() const {
  MutexLock lock(impl_->pool_mutex);
  return impl_->threads;
}

TimerId Runtime::after(Clock::duration delay, std::function<void()> fn) {
  MutexLock lock(impl_->timer_mutex);
  TimerId id = impl_->next_timer++;
  auto deadline = Clock::now() + delay;
  impl_->timers.emplace(std::pair{deadline, id}, std::move(fn));
  impl_->deadlines.emplace(id, deadline);
  impl_->timer_cv.notify_all();
  return id;
}

bool Runtime::cancel(TimerId id) {
  // A callback whose captures reach back into the Runtime when destroyed then does not run under
  // timer_mutex.
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(impl_->timer_mutex);
  auto it = impl_->deadlines.find(id);
  if (it == impl_->deadlines.end()) return false;
  auto node = impl_->timers.extract(std::pair{it->second, id});
  impl_->deadlines.erase(it);
  dropped = std::move(node.mapped());
  return true;
}

// ---------------------------------------------------------------------------------------
// Waits

bool sleep_for(std::stop_token stop, Clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate never holds and nothing else notifies this local cv, so this waits the full
  // duration unless stop is requested.
  cv.wait_for(lock, stop, duration, [] { return false; });
  // True means the whole duration passed without a stop request.
  return !stop.stop_requested();
}

void Event::set() {
  MutexLock lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

bool Event::is_set() const {
  MutexLock lock(mutex_);
  return set_;
}

// Returns false when stop is requested before set.
bool Event::wait(std::stop_token stop) const {
  MutexLock lock(mutex_);
  return cv_.wait(mutex_, stop, [&] {
    mutex_.assert_held();
    return set_;
  });
}

// Returns false on stop or timeout before set.
bool Event::wait_for(std::stop_token stop, Clock::duration timeout) const {
  MutexLock lock(mutex_);
  return cv_.wait_for(mutex_, stop, timeout, [&] {
    mutex_.assert_held();
    return set_;
  });
}

}  // namespace taskmill::runtime
