// One child process of the command tool, run to its end: started directly (posix_spawn, no
// shell) in a process group of its own, with default signal dispositions and an empty signal
// mask, standard input from /dev/null, standard output and standard error captured through
// pipes, and no other descriptor of the host. Both pipes are read together, so a child that
// fills one while we wait on the other never deadlocks.
//
// Every process the call started ends with it. The program is started by a keeper: a copy of
// this process (made with _Fork, running system calls only) that marks itself the subreaper
// of its descendants, so a process that leaves the program's group or session (setsid, a
// double fork) is still its descendant and comes to it when orphaned. When the program
// exits, when the stop token fires, when a captured stream outgrows kMaxCapturedBytes, or
// when the host goes away, the keeper kills the program's group and then every descendant,
// round after round as their orphans come to it, reaps them all, and only then reports the
// program's status; run_process returns after that and reaps the keeper.
//
// Out of reach: processes the call had someone else start (a service manager, cron or at, a
// container engine, a remote shell), processes that changed to a user this one may not
// signal (setuid programs), and processes in another PID namespace. A cgroup would also
// account for those of them it could hold, but creating one needs a delegation this process
// may not have. A host that cannot fork (out of memory) gets the start failure.
//
// Thread contract: run_process blocks its calling thread; calls on different threads are
// independent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "taskmill/base/result.h"

namespace taskmill::tools {

struct ProcessRequest {
  // A path (used as it is, relative to the calling process's directory) when it contains
  // "/", else a name looked up on the search path.
  std::string program;
  std::string arg0;  // argv[0]; the program when empty
  std::vector<std::string> arguments;
  std::filesystem::path dir;             // the child's working directory
  std::vector<std::string> environment;  // NAME=VALUE entries
};

struct ProcessOutcome {
  enum class End { kExited, kSignalled, kCancelled };
  End end = End::kExited;
  int status = 0;  // kExited: the exit code; kSignalled: the signal number
  std::string out;
  std::string err;
  pid_t pid = 0;  // the child, already reaped
};

// Each captured stream is bounded; a child writing more is killed (ends kSignalled).
inline constexpr std::size_t kMaxCapturedBytes = 16u << 20;

// Runs the child to its end. A start failure is an I/O error with the system's text, e.g.
// "No such file or directory (os error 2)". A stop that fires before the start starts
// nothing and ends kCancelled.
Result<ProcessOutcome> run_process(const ProcessRequest& request, std::stop_token stop);

// A child that stays up for a conversation over its standard streams (a tool server): started
// like run_process's, under a keeper, but with standard input a pipe from the host. The host
// reads and writes the three descriptors itself (all non-blocking on its side). Destroying
// the handle, or end(), kills the child's group and every descendant and reaps them; so does
// the host's exit, however it happens, since the keeper sees its control socket close.
//
// Thread contract: one owner; ended(), end() and wait() are not called concurrently.
class LiveProcess {
 public:
  // A start failure is an I/O error with the system's text, as for run_process.
  static Result<std::unique_ptr<LiveProcess>> start(const ProcessRequest& request);
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  pid_t pid() const;
  int input_fd() const;   // the child's standard input; -1 once closed
  int output_fd() const;  // its standard output
  int error_fd() const;   // its standard error
  // Readable when the keeper has news: the child ended (read it with ended()).
  int report_fd() const;
  // Closes standard input: a well-behaved server takes it as the request to exit.
  void close_input();
  // Whether every process of the child has ended; never waits.
  bool ended();
  // Asks the keeper to kill everything now.
  void end();
  // Waits until every process has ended; the wait status of the child, -1 when unknown.
  int wait();

 private:
  struct Parts;
  explicit LiveProcess(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// The calling process's environment without the credential variables, as NAME=VALUE entries.
std::vector<std::string> child_environment();

}  // namespace taskmill::tools
