#include "taskmill/tools/command_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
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

// ---------------------------------------------------------------------------------------
// The keeper: a forked copy of this process that starts the program, becomes the subreaper
// of everything the program starts, and ends all of it when the program exits or the host
// asks. It runs between a fork and an exit in a process whose other threads are gone, so it
// only makes system calls, on memory prepared before the fork.

// What the keeper tells the host, one fixed-size record at a time (atomic on a pipe).
struct Report {
  enum Kind : std::int32_t { kStarted, kNotStarted, kEnded };
  std::int32_t kind;
  std::int32_t value;  // kStarted: the program's pid; kNotStarted: errno; kEnded: wait status
};

struct KeeperSetup {
  const char* program;
  bool search_path;
  posix_spawn_file_actions_t* actions;
  posix_spawnattr_t* attr;
  char* const* argv;
  char* const* envp;
  int control;  // read end: a byte or the end of the file asks for the end
  int report;   // write end
  int in;       // the child's standard input (read end), or -1
  int out, err;
};

void put_report(int fd, Report r) {
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Every descendant is this process's child once its parent died (a subreaper's orphans come
// to it), so killing the children over and over, as each dies, reaches them all. The list is
// /proc/self/task/<tid>/children where the kernel keeps it, else every /proc/<pid>/stat.
void kill_children() {
  char path[64] = "/proc/self/task/";
  {
    char digits[16];
    int n = 0;
    for (pid_t v = static_cast<pid_t>(::syscall(SYS_gettid)); v > 0; v /= 10)
      digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 16;
    while (n > 0) path[at++] = digits[--n];
    const char tail[] = "/children";
    for (char c : tail) path[at++] = c;
  }
  char buf[4096];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      pid_t pid = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
        } else if (pid > 0) {
          ::kill(pid, SIGKILL);
          pid = 0;
        }
      }
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    ::close(fd);
    return;
  }
  pid_t self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  long got;
  while ((got = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long off = 0; off < got;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buf + off);
      off += entry->d_reclen;
      pid_t pid = 0;
      const char* name = entry->d_name;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 0) continue;
      char stat_path[64] = "/proc/";
      std::size_t at = 6;
      for (const char* c = entry->d_name; *c; ++c) stat_path[at++] = *c;
      const char tail[] = "/stat";
      for (char c : tail) stat_path[at++] = c;
      char stat[512];
      int sfd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
      if (sfd < 0) continue;
      ssize_t len = ::read(sfd, stat, sizeof stat - 1);
      ::close(sfd);
      if (len <= 0) continue;
      // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
      ssize_t close_paren = len - 1;
      while (close_paren > 0 && stat[close_paren] != ')') --close_paren;
      ssize_t i = close_paren + 4;  // ") S "
      pid_t parent = 0;
      for (; i < len && stat[i] >= '0' && stat[i] <= '9'; ++i)
        parent = parent * 10 + (stat[i] - '0');
      if (parent == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

[[noreturn]] void run_keeper(const KeeperSetup& k) {
  // Only the four descriptors the keeper needs stay open: a copy of the host's files (or of
  // another call's pipes) held here would outlive the host's own use of them.
  int keep[5] = {k.control, k.report, k.in, k.out, k.err};
  std::sort(std::begin(keep), std::end(keep));
  int from = 3;
  for (int fd : keep) {
    if (fd < 0) continue;
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);  // an ignored SIGCHLD would reap children unseen
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);  // a host that went away is seen by the write failing
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  pid_t pid = 0;
  int rc = k.search_path ? ::posix_spawnp(&pid, k.program, k.actions, k.attr, k.argv, k.envp)
                         : ::posix_spawn(&pid, k.program, k.actions, k.attr, k.argv, k.envp);
  if (k.in >= 0) ::close(k.in);
  ::close(k.out);
  ::close(k.err);
  if (rc != 0) {
    put_report(k.report, {Report::kNotStarted, rc});
    ::_exit(0);
  }
  put_report(k.report, {Report::kStarted, pid});

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pollfd fds[2] = {{k.control, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // asked to end, or the host is gone
    if (pidfd >= 0 ? fds[1].revents != 0 : [&] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 ||
                 info.si_pid == pid;
        }()) {
      break;
    }
  }
  // The program's group first (its id stays taken until the program is reaped), then every
  // child, round after round, as the killed ones' orphans come here.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    kill_children();
    int st = 0;
    pid_t r = ::waitpid(-1, &st, WNOHANG | __WALL);
    if (r == pid) status = st;
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // no child left
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  put_report(k.report, {Report::kEnded, status});
  ::_exit(0);
}

// The host's handle on its keeper: asks it to end the call and reaps it. An early return
// or an exception still ends the call's processes and reaps the keeper.
class Keeper {
 public:
  Keeper(pid_t pid, Fd control, Fd report)
      : pid_(pid), control_(std::move(control)), report_(std::move(report)) {}
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() {
    end();
    while (!ended_ && read_report(true)) {
    }
    reap();
  }

  int report_fd() const { return report_.get(); }
  bool ended() const { return ended_; }
  // The program's wait status once ended; -1 when the keeper died before telling it.
  int status() const { return status_; }

  // Asks the keeper to end every process of the call.
  void end() {
    if (ended_ || !control_.valid()) return;
    char one = 1;
    (void)!::send(control_.get(), &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Reads one report; false when there is none now (`wait` false) or none will come.
  std::optional<Report> next(bool wait) {
    Report r{};
    std::size_t have = 0;
    while (have < sizeof r) {
      ssize_t n = ::read(report_.get(), reinterpret_cast<char*>(&r) + have, sizeof r - have);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!wait && have == 0) return std::nullopt;
        pollfd p{report_.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      // The keeper is gone without a word.
      ended_ = true;
      return std::nullopt;
    }
    if (r.kind == Report::kNotStarted) ended_ = true;  // the keeper exits at once
    if (r.kind == Report::kEnded) {
      ended_ = true;
      status_ = r.value;
    }
    return r;
  }

 private:
  bool read_report(bool wait) { return next(wait).has_value() && !ended_; }
  void reap() {
    pid_t r;
    do {
      r = ::waitpid(pid_, nullptr, 0);
    } while (r < 0 && errno == EINTR);
  }

  pid_t pid_;
  Fd control_, report_;
  bool ended_ = false;
  int status_ = -1;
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

namespace {

// A program started under its keeper, with the host's ends of its standard streams.
struct Spawned {
  std::unique_ptr<Keeper> keeper;
  pid_t pid = 0;
  Fd in_write;  // invalid unless standard input was asked for
  Fd out_read, err_read;
};

enum class Input { kNull, kPipe };

Result<Spawned> spawn_kept(const ProcessRequest& request, Input input) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;
  // Standard input: the child reads its end blocking, as programs expect; only the host's
  // write end is non-blocking, so a child that stops reading cannot hold up the host.
  Fd in_read, in_write;
  if (input == Input::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    auto r = above_standard(fds[0]);
    auto w = above_standard(fds[1]);
    if (!r) return fail(r.error());
    if (!w) return fail(w.error());
    in_read = std::move(*r);
    in_write = std::move(*w);
    ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  }
  // The keeper's two pipes: the host asks for the end on one and hears reports on the other.
  // A socket pair, not a pipe: the host's request is sent without SIGPIPE should the keeper
  // be gone already.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(Error::from_errno(errno));
  auto control_a = above_standard(pair[0]);
  auto control_b = above_standard(pair[1]);
  if (!control_a) return fail(control_a.error());
  if (!control_b) return fail(control_b.error());
  auto control =
      std::optional<std::pair<Fd, Fd>>(std::pair{std::move(*control_a), std::move(*control_b)});
  auto report = make_pipe();
  if (!report) return fail(report.error());
  auto& [control_read, control_write] = *control;
  auto& [report_read, report_write] = *report;
  ::fcntl(control_write.get(), F_SETFL, O_NONBLOCK);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(request.arg0.empty() ? request.program : request.arg0);
  argv_strings.insert(argv_strings.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env_strings = request.environment;
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_read.valid()) {
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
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

  KeeperSetup setup{request.program.c_str(),
                    request.program.find('/') == std::string::npos,
                    &actions,
                    &attr,
                    argv.data(),
                    envp.data(),
                    control_read.get(),
                    report_write.get(),
                    in_read.valid() ? in_read.get() : -1,
                    out_write.get(),
                    err_write.get()};
  // _Fork, not fork: no at-fork handlers run, and the child may make the calls it makes.
  pid_t keeper_pid = ::_Fork();
  if (keeper_pid == 0) run_keeper(setup);
  int fork_error = errno;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in_read.reset();
  out_write.reset();
  err_write.reset();
  control_read.reset();
  report_write.reset();
  if (keeper_pid < 0) return fail(Error::from_errno(fork_error));

  Spawned spawned;
  spawned.keeper =
      std::make_unique<Keeper>(keeper_pid, std::move(control_write), std::move(report_read));
  auto first = spawned.keeper->next(true);
  if (!first || first->kind == Report::kNotStarted) {
    return fail(Error::from_errno(first ? first->value : ECHILD));
  }
  spawned.pid = first->value;
  spawned.in_write = std::move(in_write);
  spawned.out_read = std::move(out_read);
  spawned.err_read = std::move(err_read);
  return spawned;
}

}  // namespace

Result<ProcessOutcome> run_process(const ProcessRequest& request, std::stop_token stop) {
  ProcessOutcome outcome;
  if (stop.stop_requested()) {
    outcome.end = ProcessOutcome::End::kCancelled;
    return outcome;
  }
  auto spawned = spawn_kept(request, Input::kNull);
  if (!spawned) return fail(spawned.error());
  Keeper& keeper = *spawned->keeper;
  Fd& out_read = spawned->out_read;
  Fd& err_read = spawned->err_read;
  outcome.pid = spawned->pid;
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });

  bool overflow = false;
  bool cancelled = false;
  while (!keeper.ended()) {
    if (!cancelled && stop.stop_requested()) {
      cancelled = true;
      keeper.end();
    }
    pollfd fds[4];
    nfds_t n = 0;
    auto watch = [&](int fd) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    };
    watch(out_read.valid() ? out_read.get() : -1);
    watch(err_read.valid() ? err_read.get() : -1);
    watch(keeper.report_fd());
    watch(cancelled ? -1 : wake.get());
    // Without an eventfd the stop is polled for.
    int timeout = wake.valid() ? -1 : 20;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      keeper.end();  // nothing sensible is left to wait on but the keeper's word
      while (!keeper.ended()) keeper.next(true);
      break;
    }
    bool was_over = overflow;
    drain(out_read, outcome.out, overflow);
    drain(err_read, outcome.err, overflow);
    if (overflow && !was_over) keeper.end();
    while (!keeper.ended() && keeper.next(false)) {
    }
  }
  // Every process of the call is gone; what the pipes still hold is read.
  drain(out_read, outcome.out, overflow);
  drain(err_read, outcome.err, overflow);
  int status = keeper.status();
  if (cancelled) {
    outcome.end = ProcessOutcome::End::kCancelled;
  } else if (overflow) {
    outcome.end = ProcessOutcome::End::kSignalled;
    outcome.status = SIGKILL;
  } else if (status == -1) {
    outcome.end = ProcessOutcome::End::kExited;  // the keeper was killed: a failure of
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

// ---------------------------------------------------------------------------------------
// LiveProcess

struct LiveProcess::Parts {
  Spawned spawned;
};

LiveProcess::LiveProcess(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

LiveProcess::~LiveProcess() {
  // The keeper's destructor ends every process of the child and reaps the keeper.
  parts_.reset();
}

Result<std::unique_ptr<LiveProcess>> LiveProcess::start(const ProcessRequest& request) {
  auto spawned = spawn_kept(request, Input::kPipe);
  if (!spawned) return fail(spawned.error());
  auto parts = std::make_unique<Parts>();
  parts->spawned = std::move(*spawned);
  return std::unique_ptr<LiveProcess>(new LiveProcess(std::move(parts)));
}

pid_t LiveProcess::pid() const { return parts_->spawned.pid; }
int LiveProcess::input_fd() const { return parts_->spawned.in_write.get(); }
int LiveProcess::output_fd() const { return parts_->spawned.out_read.get(); }
int LiveProcess::error_fd() const { return parts_->spawned.err_read.get(); }
int LiveProcess::report_fd() const { return parts_->spawned.keeper->report_fd(); }
void LiveProcess::close_input() { parts_->spawned.in_write.reset(); }

bool LiveProcess::ended() {
  Keeper& keeper = *parts_->spawned.keeper;
  while (!keeper.ended() && keeper.next(false)) {
  }
  return keeper.ended();
}

void LiveProcess::end() { parts_->spawned.keeper->end(); }

int LiveProcess::wait() {
  Keeper& keeper = *parts_->spawned.keeper;
  while (!keeper.ended()) keeper.next(true);
  return keeper.status();
}

}  // namespace taskmill::tools
