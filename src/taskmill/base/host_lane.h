// The lane for the host's own code (a Python-defined tool's function): threads of its own,
// apart from the runtime's blocking pool. Such a call may never return (a Python thread
// cannot be killed), so its waiter may abandon it: a call abandoned before it began never
// runs, and a running one stops counting against the lane's cap, so neither the blocking
// pool nor later host calls wait behind it. Once kMaxAbandoned abandoned calls still run,
// post refuses new calls rather than start threads without end; it takes them again as the
// abandoned ones return.
//
// Thread contract: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

namespace taskmill::runtime {

// A call posted with HostLane::post. Copies share the call.
class HostCall {
 public:
  // The waiter gives up on the call: one not yet begun never runs, and a running one's
  // thread no longer counts against the lane's cap (another may start beside it).
  void abandon();

  struct Job;  // the lane's record of the call, opaque

 private:
  friend class HostLane;
  std::shared_ptr<Job> job_;
};

// Why the lane refused a call.
struct HostLaneFull {
  std::size_t abandoned;  // abandoned calls still running
};

class HostLane {
 public:
  // The process-wide lane, built on first call and never torn down.
  static HostLane& get();

  HostLane(const HostLane&) = delete;
  HostLane& operator=(const HostLane&) = delete;

  // Runs fn on a lane thread; refused while kMaxAbandoned abandoned calls still run.
  std::expected<HostCall, HostLaneFull> post(std::function<void()> fn);

  // Threads running or awaiting calls not abandoned, and abandoned calls still running (for
  // tests and diagnostics).
  std::size_t threads() const;
  std::size_t abandoned() const;

  static constexpr std::size_t kMaxThreads = 64;
  static constexpr std::size_t kMaxAbandoned = 256;

 private:
  friend class HostCall;
  HostLane();
  ~HostLane();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskmill::runtime
