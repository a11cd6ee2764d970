// A mutex the thread-safety analysis understands (libstdc++'s std::mutex and lock guards
// carry no annotations), and its scoped lock. Same cost and behaviour as std::mutex; it also
// meets BasicLockable, so std::unique_lock and std::condition_variable_any accept it (the
// analysis does not follow those: keep such waits in small functions).
//
// Thread contract: the usual one of a mutex.
#pragma once

#include <mutex>

#include "taskmill/base/thread_annotations.h"

namespace taskmill {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis the caller holds it, where it cannot see so itself.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace taskmill
