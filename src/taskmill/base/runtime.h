// The process-wide background runtime. Built on first use (never at import) and never torn
// down; every run, agent worker, model request and tool call runs on it.
//
// What runs where:
// - spawn(): long-lived work (a run's supervisor, one worker per agent) gets a thread of its
//   own with a std::stop_token. Agent loops block (on a model stream, a child process, a
//   lock), so a thread each keeps them simple; there are as many as there are agents.
// - submit(): short or blocking work (a tool call, a Python-defined tool, a handler call)
//   goes to the blocking pool, which grows on demand up to a cap and shrinks when idle.
// - after(): timers fire on one timer thread; callbacks must be short (they usually post to
//   the pool or notify a waiter).
// - HTTP transfers run on the one curl thread of the HTTP client, not here. An agent waiting
//   on a model's stream usually sleeps through it: when emitting runs none of the host's code
//   (no observer, awaited handler or condition), the curl thread decodes the stream and emits
//   its text chunks itself and wakes the agent once, at the answer's end, instead of once per
//   chunk, which is what a thousand agents streaming at once cost most. An observer added
//   mid-stream brings the rest of the stream back to the agent's thread.
//
// How a wait races the end of a run: every wait takes the run's std::stop_token and uses
// the helpers below (sleep_for, wait_until), which wake as soon as a stop is requested.
// Waits never poll the token.
//
// Python: the core never sees Python. Bindings that call into Python from a runtime thread
// take the GIL only for the duration of that call and hold no core lock meanwhile; nothing
// here is ever run while holding the GIL, and no core lock is held while a callback given to
// the runtime runs.
//
// Thread contract: every member of Runtime may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "taskmill/base/mutex.h"

namespace taskmill::runtime {

using Clock = std::chrono::steady_clock;

// Owner of a spawned thread. Destroying it requests a stop and joins (unless called from the
// thread itself, which then detaches).
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  ~JoinHandle();

  bool valid() const { return state_ != nullptr; }
  void request_stop();
  // True once the spawned function has returned.
  bool finished() const;
  // Waits for the function to return; false when `stop` fired first.
  bool wait(std::stop_token stop = {}) const;
  bool wait_for(Clock::duration timeout) const;
  void join();

 private:
  friend class Runtime;
  struct State {
    Mutex mutex;
    std::condition_variable_any done_cv;
    bool done GUARDED_BY(mutex) = false;
  };
  std::jthread thread_;
  std::shared_ptr<State> state_;
};

using TimerId = std::uint64_t;

class Runtime {
 public:
  // The process-wide instance, built on first call.
  static Runtime& get();
  // Whether get() has built the runtime yet (nothing builds it at import).
  static bool started();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  JoinHandle spawn(std::string name, std::function<void(std::stop_token)> fn);

  // Runs fn on the blocking pool.
  void post(std::function<void()> fn);
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // Calls fn on the timer thread once `delay` has passed, unless cancelled first.
  TimerId after(Clock::duration delay, std::function<void()> fn);
  // True when the timer was cancelled before it fired.
  bool cancel(TimerId id);

  // Threads of the blocking pool now alive (for tests and diagnostics).
  std::size_t pool_threads() const;

  static constexpr std::size_t kMaxPoolThreads = 64;
  static constexpr auto kPoolIdle = std::chrono::seconds(10);

 private:
  Runtime();
  ~Runtime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sleeps for `duration`; returns false at once when `stop` is requested (before or during).
bool sleep_for(std::stop_token stop, Clock::duration duration);

// Waits on `cv` until `pred` holds, `deadline` passes or `stop` is requested. Returns pred().
template <class Lock, class Pred>
bool wait_until(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                Clock::time_point deadline, Pred pred) {
  return cv.wait_until(lock, stop, deadline, std::move(pred));
}

// A one-shot latch that a waiter can race against a stop token.
class Event {
 public:
  void set();
  bool is_set() const;
  // False when `stop` fired or the timeout passed before the event was set.
  bool wait(std::stop_token stop = {}) const;
  bool wait_for(std::stop_token stop, Clock::duration timeout) const;

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable_any cv_;
  bool set_ GUARDED_BY(mutex_) = false;
};

}  // namespace taskmill::runtime
