#include "taskmill/tools/command_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "taskmill/base/credentials.h"

extern char** environ;

namespace taskmill::tools {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Keeps a pipe end off descriptors 0..2, where the child's standard streams go: if the host
// runs with one of them closed, a pipe could land there and be overwritten by a dup2.
Result<Fd> above_standard(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return fail(Error::from_errno(err));
  return Fd(moved);
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  auto read_end = above_standard(fds[0]);
  auto write_end = above_standard(fds[1]);
  if (!read_end) return fail(read_end.error());
  if (!write_end) return fail(write_end.error());
  ::fcntl(read_end->get(), F_SETFL, O_NONBLOCK);
  return std::pair{std::move(*read_end), std::move(*write_end)};
}

// Owns the started child until it is reaped; an early return or an exception still kills
// its group and reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!status_) {
      kill_group();
      reap();
    }
  }

  pid_t pid() const { return pid_; }
  // Safe until reaped: the unreaped child keeps its pid, which is also its group's id.
  void kill_group() const {
    if (status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
  }
  int reap() {
    if (status_) return *status_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // ECHILD: the host reaps children itself (SIGCHLD ignored); the status is lost.
    status_ = r == pid_ ? status : -1;
    return *status_;
  }
  // Whether the child has exited, without reaping it.
  bool exited() const {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return r < 0 || info.si_pid == pid_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Reads what is available now; false once the stream reached its end or failed.
bool drain(Fd& fd, std::string& into, bool& overflow) {
  char buf[65536];
  while (fd.valid()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t room = kMaxCapturedBytes - into.size();
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) overflow = true;
      if (overflow) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
  return false;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (credentials::is_credential_variable(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  return out;
}

Result<ProcessOutcome> run_process(const ProcessRequest& request, std::stop_token stop) {
  ProcessOutcome outcome;
  if (stop.stop_requested()) {
    outcome.end = ProcessOutcome::End::kCancelled;
    return outcome;
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  std::vector<std::string> argv_strings;
  argv_strings.push_back(request.arg0.empty() ? request.program : request.arg0);
  argv_strings.insert(argv_strings.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env_strings = request.environment;
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, request.dir.c_str());
  // Descriptors the host opened without close-on-exec (Python and other libraries do) stay
  // with the host.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a kill reaches everything the child started; default signal
  // dispositions and no blocked signals, whatever the host (Python ignores SIGPIPE) set.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = 0;
  bool path = request.program.find('/') != std::string::npos;
  int rc =
      path ? ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data())
           : ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(),
                            envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(Error::from_errno(rc));

  Child child(pid);
  outcome.pid = pid;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });

  bool overflow = false;
  bool exited = false;
  while (!exited && !overflow) {
    if (stop.stop_requested()) {
      child.kill_group();
      child.reap();
      outcome.end = ProcessOutcome::End::kCancelled;
      return outcome;
    }
    pollfd fds[4];
    nfds_t n = 0;
    auto watch = [&](const Fd& fd) {
      if (fd.valid()) fds[n++] = pollfd{fd.get(), POLLIN, 0};
    };
    watch(out_read);
    watch(err_read);
    nfds_t pidfd_slot = n;
    watch(pidfd);
    watch(wake);
    // Without a pidfd (an old kernel or a sandbox) the child's exit is polled for.
    int timeout = pidfd.valid() && wake.valid() ? -1 : 20;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on.
      child.kill_group();
      break;
    }
    drain(out_read, outcome.out, overflow);
    drain(err_read, outcome.err, overflow);
    exited = pidfd.valid() ? (fds[pidfd_slot].revents & (POLLIN | POLLHUP | POLLERR)) != 0
                           : child.exited();
  }
  // The child is gone (or must go): anything its group left running is killed before the
  // group's id is released by reaping, then what the pipes still hold is read.
  child.kill_group();
  drain(out_read, outcome.out, overflow);
  drain(err_read, outcome.err, overflow);
  int status = child.reap();
  if (overflow) {
    outcome.end = ProcessOutcome::End::kSignalled;
    outcome.status = SIGKILL;
  } else if (status == -1) {
    outcome.end = ProcessOutcome::End::kExited;  // reaped by someone else: a failure of
    outcome.status = -1;                         // unknown cause
  } else if (WIFSIGNALED(status)) {
    outcome.end = ProcessOutcome::End::kSignalled;
    outcome.status = WTERMSIG(status);
  } else {
    outcome.end = ProcessOutcome::End::kExited;
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace taskmill::tools
