// Clang's thread-safety attributes, checked by the `make thread-safety` build
// (-Wthread-safety); they expand to nothing for other compilers. Annotate the data a mutex
// guards and the functions that must (or must not) be called with it held:
//
//   Mutex mutex_;
//   std::vector<Task> tasks_ GUARDED_BY(mutex_);
//   void drop_locked(std::string_view id) REQUIRES(mutex_);
#pragma once

#if defined(__clang__)
#define TASKMILL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TASKMILL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TASKMILL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TASKMILL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TASKMILL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TASKMILL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TASKMILL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TASKMILL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TASKMILL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TASKMILL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TASKMILL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TASKMILL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TASKMILL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TASKMILL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TASKMILL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TASKMILL_THREAD_ANNOTATION(assert_shared_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TASKMILL_THREAD_ANNOTATION(no_thread_safety_analysis)
