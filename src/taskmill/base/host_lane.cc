#include "taskmill/base/host_lane.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "taskmill/base/mutex.h"

namespace taskmill::runtime {

struct HostCall::Job {
  std::function<void()> fn;
  enum class State { kQueued, kRunning, kDone } state = State::kQueued;
  bool abandoned = false;
};

struct HostLane::Impl {
  static constexpr auto kIdle = std::chrono::seconds(10);

  mutable Mutex mutex;
  std::condition_variable_any cv;
  std::deque<std::shared_ptr<HostCall::Job>> queue GUARDED_BY(mutex);
  std::size_t threads GUARDED_BY(mutex) = 0;  // not running an abandoned call
  std::size_t idle GUARDED_BY(mutex) = 0;
  std::size_t abandoned GUARDED_BY(mutex) = 0;

  // Starts a thread when queued calls wait and the cap allows one.
  void maybe_start_thread() REQUIRES(mutex) {
    if (idle >= queue.size() || threads >= kMaxThreads) {
      cv.notify_one();
      return;
    }
    ++threads;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "taskmill-host");
      loop();
    }).detach();
  }

  // Locked by hand: the lock is let go to run each call.
  void loop() {
    mutex.lock();
    for (;;) {
      ++idle;
      bool got = cv.wait_for(mutex, kIdle, [&] {
        mutex.assert_held();
        return !queue.empty();
      });
      --idle;
      if (!got) {
        --threads;
        mutex.unlock();
        return;
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      job->state = HostCall::Job::State::kRunning;
      auto fn = std::move(job->fn);
      mutex.unlock();
      fn();
      fn = nullptr;  // destroy captures outside the lock
      mutex.lock();
      job->state = HostCall::Job::State::kDone;
      if (job->abandoned) {
        // The thread counts again; one too many for the cap goes away.
        --abandoned;
        if (threads >= kMaxThreads) {
          mutex.unlock();
          return;
        }
        ++threads;
      }
    }
  }
};

HostLane& HostLane::get() {
  // Deliberately leaked: lane threads may still run while static destructors do.
  static HostLane* instance = new HostLane();
  return *instance;
}

HostLane::HostLane() : impl_(std::make_unique<Impl>()) {}
HostLane::~HostLane() = default;

std::expected<HostCall, HostLaneFull> HostLane::post(std::function<void()> fn) {
  Impl& impl = *impl_;
  MutexLock lock(impl.mutex);
  if (impl.abandoned >= kMaxAbandoned) return std::unexpected(HostLaneFull{impl.abandoned});
  HostCall call;
  call.job_ = std::make_shared<HostCall::Job>();
  call.job_->fn = std::move(fn);
  impl.queue.push_back(call.job_);
  impl.maybe_start_thread();
  return call;
}

void HostCall::abandon() {
  if (!job_) return;
  HostLane::Impl& impl = *HostLane::get().impl_;
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(impl.mutex);
  if (job_->abandoned || job_->state == Job::State::kDone) return;
  job_->abandoned = true;
  if (job_->state == Job::State::kQueued) {
    std::erase(impl.queue, job_);
    dropped = std::move(job_->fn);
    job_->state = Job::State::kDone;
    return;
  }
  // Running: its thread stops counting, so a queued call may get a thread of its own.
  ++impl.abandoned;
  --impl.threads;
  if (!impl.queue.empty()) impl.maybe_start_thread();
}

std::size_t HostLane::threads() const {
  MutexLock lock(impl_->mutex);
  return impl_->threads;
}

std::size_t HostLane::abandoned() const {
  MutexLock lock(impl_->mutex);
  return impl_->abandoned;
}

}  // namespace taskmill::runtime
