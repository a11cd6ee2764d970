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

bool JoinHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool JoinHandle::wait(std::stop_token stop) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->done_cv.wait(lock, stop, [&] { return state_->done; });
}

bool JoinHandle::wait_for(Clock::duration timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void JoinHandle::join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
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
  mutable std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> queue;  // guarded by pool_mutex
  std::size_t threads = 0;                  // guarded by pool_mutex
  std::size_t idle = 0;                     // guarded by pool_mutex

  // Timers, ordered by deadline then id.
  std::mutex timer_mutex;
  std::condition_variable_any timer_cv;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers;  // guarded
  std::map<TimerId, Clock::time_point> deadlines;                                 // guarded
  TimerId next_timer = 1;                                                         // guarded
  std::jthread timer_thread;

  void pool_loop() {
    std::unique_lock lock(pool_mutex);
    for (;;) {
      ++idle;
      bool got = pool_cv.wait_for(lock, kPoolIdle, [&] { return !queue.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  void timer_loop(std::stop_token stop) {
    std::unique_lock lock(timer_mutex);
    while (!stop.stop_requested()) {
      if (timers.empty()) {
        timer_cv.wait(lock, stop, [&] { return !timers.empty(); });
        continue;
      }
      auto deadline = timers.begin()->first.first;
      if (Clock::now() < deadline) {
        timer_cv.wait_until(lock, stop, deadline, [&] {
          return !timers.empty() && timers.begin()->first.first < deadline;
        });
        continue;
      }
      auto node = timers.extract(timers.begin());
      deadlines.erase(node.key().second);
      lock.unlock();
      node.mapped()();
      lock.lock();
    }
  }
};

namespace {
std::atomic<bool> g_started{false};
}

Runtime& Runtime::get() {
  // Deliberately leaked: background threads may still run while static destructors do.
  static Runtime* instance = [] {
    auto* r = new Runtime();
    g_started = true;
    return r;
  }();
  return *instance;
}

bool Runtime::started() { return g_started; }

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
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
        fn(st);
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->done_cv.notify_all();
      });
  return handle;
}

void Runtime::post(std::function<void()> fn) {
  std::unique_lock lock(impl_->pool_mutex);
  impl_->queue.push_back(std::move(fn));
  if (impl_->idle >= impl_->queue.size() || impl_->threads >= kMaxPoolThreads) {
    impl_->pool_cv.notify_one();
    return;
  }
  ++impl_->threads;
  lock.unlock();
  std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "taskmill-pool");
    impl->pool_loop();
  }).detach();
}

std::size_t Runtime::pool_threads() const {
  std::lock_guard lock(impl_->pool_mutex);
  return impl_->threads;
}

TimerId Runtime::after(Clock::duration delay, std::function<void()> fn) {
  std::lock_guard lock(impl_->timer_mutex);
  TimerId id = impl_->next_timer++;
  auto deadline = Clock::now() + delay;
  impl_->timers.emplace(std::pair{deadline, id}, std::move(fn));
  impl_->deadlines.emplace(id, deadline);
  impl_->timer_cv.notify_all();
  return id;
}

bool Runtime::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(impl_->timer_mutex);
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
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void Event::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  return cv_.wait(lock, stop, [&] { return set_; });
}

bool Event::wait_for(std::stop_token stop, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, stop, timeout, [&] { return set_; });
}

}  // namespace taskmill::runtime
