// The stdio channel: a server process under its keeper (command_process.h), one JSON-RPC
// message per line each way. One reading thread per server takes its standard output (answers
// and the server's own messages), its standard error (into the server's bounded log) and the
// keeper's word that it ended.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "taskmill/base/mutex.h"
#include "taskmill/base/text.h"
#include "taskmill/providers/sse.h"
#include "taskmill/tools/mcp_channel.h"

namespace taskmill::tools::mcp {

namespace {

// How long close() lets the server exit on its own once its input is closed, and how long the
// reader waits after output closes while the process still runs.
constexpr auto kExitGrace = std::chrono::milliseconds(2000);

std::string preview(std::string_view line) {
  std::string cut = text::truncate_chars(text::compact_whitespace(line), 200);
  return "\"" + cut + "\"";
}

// A negative status is reported only as ended; for example signal 9 gives "was killed by signal 9"
// and exit code 1 gives "exited with status 1".
std::string status_text(int status) {
  if (status < 0) return "ended";
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Requests wait on cv_ for slots in pending_ that the reader thread fills, and writers take turns
// on write_mutex_; the first failure recorded in broken_ ends every waiting request and every
// later one.
class StdioChannel final : public Channel {
 public:
  StdioChannel(std::shared_ptr<const McpServer> server, std::unique_ptr<LiveProcess> process,
               OnServerMessage on_message)
      : server_(std::move(server)),
        process_(std::move(process)),
        on_message_(std::move(on_message)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The reader starts before any request, so answers and server messages are read from the first
    // line on.
    reader_ = std::thread([this] { read_loop(); });
  }

  // close() joins the reader before the eventfd it polls is closed.
  ~StdioChannel() override {
    close();
    if (wake_ >= 0) ::close(wake_);
  }

  Result<Json> request(const Json& message, std::stop_token stop,
                       runtime::Clock::time_point deadline) override {
    std::int64_t id = message.at("id").get<std::int64_t>();
    {
      MutexLock lock(mutex_);
      if (broken_) return fail(Error(ErrorKind::kMessage, *broken_, ErrorCode::kUnavailable));
      // The empty slot exists before the write, so an answer that comes back before this thread
      // starts waiting is stored rather than dropped as unasked.
      pending_[id];
    }
    if (auto sent = write_line(to_compact(message), stop, deadline); !sent) {
      MutexLock lock(mutex_);
      pending_.erase(id);
      return fail(sent.error());
    }
    MutexLock lock(mutex_);
    // Wakes on an answer, a broken channel, stop or deadline; the slot is then extracted in every
    // case, so a late answer to an abandoned id finds nothing in deliver().
    bool answered = cv_.wait_until(mutex_, stop, deadline, [&] {
      mutex_.assert_held();
      return broken_.has_value() || pending_[id].has_value();
    });
    auto node = pending_.extract(id);
    // An answer that arrived wins even if the channel broke or stop came just after; otherwise
    // broken, cancelled, then deadline, in that order.
    if (answered && node.mapped()) return std::move(*node.mapped());
    if (broken_) return fail(Error(ErrorKind::kMessage, *broken_, ErrorCode::kUnavailable));
    if (stop.stop_requested())
      return fail(Error(ErrorKind::kMessage, "cancelled", ErrorCode::kCancelled));
    return fail(Error(ErrorKind::kMessage, "no answer in time", ErrorCode::kDeadlineExceeded));
  }

  Result<void> send(const Json& message) override {
    // Notifications get a fixed 5 s for the write, with no stop token.
    return write_line(to_compact(message), {},
                      runtime::Clock::now() + std::chrono::milliseconds(5000));
  }

  std::optional<std::string> broken() const override {
    MutexLock lock(mutex_);
    return broken_;
  }

  // Closing the input tells the server to exit, and the reader kills it once exit_deadline_
  // passes. wake() makes the reader look at closing_ now, since its poll otherwise has no timeout.
  // A second call finds the reader already joined.
  void close() override {
    {
      MutexLock lock(mutex_);
      closing_ = true;
      // The reader sees the process end; a server that ignores its closed input is killed
      // after the grace.
      exit_deadline_ = runtime::Clock::now() + kExitGrace;
    }
    {
      MutexLock lock(write_mutex_);
      if (process_) process_->close_input();
    }
    if (reader_.joinable()) {
      wake();
      if (reader_.get_id() != std::this_thread::get_id()) reader_.join();
    }
    process_.reset();  // kills whatever is left and reaps the keeper
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    // Any nonzero count makes poll report the eventfd readable; the result of the write is
    // discarded.
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // Writes one line, the descriptor being non-blocking; SIGPIPE from a server that closed
  // its input is kept from the host (Python may not ignore it in every embedding).
  Result<void> write_line(std::string text, std::stop_token stop,
                          runtime::Clock::time_point deadline) {
    text.push_back('\n');
    MutexLock lock(write_mutex_);
    int fd = process_ ? process_->input_fd() : -1;
    if (fd < 0) return fail(Error(ErrorKind::kMessage, "closed", ErrorCode::kUnavailable));
    // SIGPIPE is blocked on this thread during the write, so a closed pipe gives an error instead
    // of the signal. Because SIGPIPE was noted as not pending beforehand, one pending afterwards
    // came from this write; it is consumed with a zero-timeout sigtimedwait before the old mask
    // returns.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending_before;
    sigpending(&pending_before);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::size_t at = 0;
    Result<void> result;
    while (at < text.size()) {
      ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The descriptor does not block, so a full pipe is waited out in 50 ms polls, with stop,
      // deadline and a broken channel checked between them.
      if (n < 0 && errno == EAGAIN) {
        if (stop.stop_requested()) {
          result = fail(Error(ErrorKind::kMessage, "cancelled", ErrorCode::kCancelled));
          break;
        }
        if (runtime::Clock::now() >= deadline) {
          result = fail(Error(ErrorKind::kMessage, "the server stopped reading its input",
                              ErrorCode::kDeadlineExceeded));
          break;
        }
        if (broken()) {
          result = fail(Error(ErrorKind::kMessage, *broken(), ErrorCode::kUnavailable));
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      // Any other outcome, a zero-byte write or an error such as EPIPE, is taken as the server
      // having closed its input.
      result =
          fail(Error(ErrorKind::kMessage, "the server closed its input", ErrorCode::kUnavailable));
      break;
    }
    if (!sigismember(&pending_before, SIGPIPE)) {
      sigset_t now;
      sigpending(&now);
      if (sigismember(&now, SIGPIPE)) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!result) {
      // A broken input means the process is going; the reader reports why.
      if (result.error().code() == ErrorCode::kUnavailable) {
        MutexLock state(mutex_);
        if (broken_) return fail(Error(ErrorKind::kMessage, *broken_, ErrorCode::kUnavailable));
      }
    }
    return result;
  }

  // Only the first reason is kept, so waiting requests all see the earliest cause.
  void break_with(std::string reason) {
    {
      MutexLock lock(mutex_);
      if (!broken_) broken_ = std::move(reason);
    }
    cv_.notify_all();
  }

  // Blank lines are skipped. A line that is not a JSON object breaks the whole channel, while an
  // answer with no integer id, or with an id nobody waits for, is dropped.
  void deliver(std::string_view line) {
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return;
    auto value = providers::parse_wire_json(trimmed);
    if (!value || !value->is_object()) {
      break_with(server_->name() +
                 " wrote a line that is not a JSON-RPC message on its output: " + preview(trimmed));
      return;
    }
    if (value->contains("method")) {
      on_message_(std::move(*value));
      return;
    }
    auto id = value->find("id");
    if (id == value->end() || !id->is_number_integer()) return;  // an answer to nothing asked
    {
      MutexLock lock(mutex_);
      auto it = pending_.find(id->get<std::int64_t>());
      if (it == pending_.end()) return;  // abandoned meanwhile
      it->second = std::move(*value);
    }
    cv_.notify_all();
  }

  // Each pass, in order: an ended process is reported with its status and the tail of its standard
  // error; a close past its grace ends the process; output closed for over kExitGrace while the
  // process lives breaks the channel. Poll then waits with no timeout, or in 50 ms steps while
  // closing or after output closed, so those deadlines are noticed.
  void read_loop() {
    std::string buffer;
    bool out_open = true, err_open = true;
    std::optional<runtime::Clock::time_point> out_closed_at;
    for (;;) {
      if (process_->ended()) {
        // What it wrote before it went still counts.
        read_output(buffer, out_open);
        drain_stderr(err_open);
        break_with(server_->name() + " " + status_text(process_->wait()) + stderr_note());
        return;
      }
      bool closing;
      runtime::Clock::time_point exit_deadline;
      {
        MutexLock lock(mutex_);
        closing = closing_;
        exit_deadline = exit_deadline_;
      }
      auto now = runtime::Clock::now();
      if (closing && now >= exit_deadline) {
        process_->end();
        process_->wait();
        break_with("closed");
        return;
      }
      if (out_closed_at && now - *out_closed_at > kExitGrace) {
        // Output closed, yet the process lives on: nothing more can be read from it.
        break_with(server_->name() + " closed its output" + stderr_note());
        process_->end();
        return;
      }
      pollfd fds[4];
      nfds_t n = 0;
      if (out_open) fds[n++] = {process_->output_fd(), POLLIN, 0};
      if (err_open) fds[n++] = {process_->error_fd(), POLLIN, 0};
      // The keeper's report and wake_ are always polled, so either wakes the loop, which checks
      // ended() first.
      fds[n++] = {process_->report_fd(), POLLIN, 0};
      fds[n++] = {wake_, POLLIN, 0};
      int timeout = closing || out_closed_at ? 50 : -1;
      if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
        break_with(server_->name() + ": " + std::strerror(errno));
        process_->end();
        return;
      }
      std::uint64_t drained;
      // The eventfd does not block, so this read empties its count and stops, and a later wake()
      // makes it readable again.
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      if (!read_output(buffer, out_open)) {
        process_->end();
        return;
      }
      if (!out_open && !out_closed_at) out_closed_at = runtime::Clock::now();
      drain_stderr(err_open);
    }
  }

  // Reads what standard output holds now and delivers its complete lines; false when the
  // channel broke.
  bool read_output(std::string& buffer, bool& open) {
    // Reads until EAGAIN, since poll only says some data is there; complete lines are delivered
    // and a partial tail stays in the buffer. Example: reading "a\nb" delivers "a" and keeps "b".
    // A read of zero marks output closed.
    char chunk[65536];
    while (open) {
      ssize_t got = ::read(process_->output_fd(), chunk, sizeof chunk);
      if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
          // Nothing after a line that broke the channel is believed.
          if (broken()) return false;
          deliver(std::string_view(buffer).substr(start, nl - start));
        }
        buffer.erase(0, start);
        // Only an unfinished line remains here, so a line past kMaxMessageBytes breaks the channel
        // before its newline arrives.
        if (buffer.size() > kMaxMessageBytes) {
          break_with(server_->name() + " wrote a message longer than " +
                     format_size(kMaxMessageBytes) + " on its output");
          return false;
        }
        if (broken()) return false;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      open = false;
    }
    return true;
  }

  // Standard error is appended to the server's log as it comes, which bounds its own size.
  void drain_stderr(bool& open) {
    char chunk[16384];
    while (open) {
      ssize_t got = ::read(process_->error_fd(), chunk, sizeof chunk);
      if (got > 0) {
        server_->append_stderr(std::string_view(chunk, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      open = false;
    }
  }

  // Adds at most the last 1000 bytes of the trimmed log, or nothing when the log is blank.
  std::string stderr_note() const {
    std::string all = server_->stderr_text();
    std::string_view tail = text::trim(all);
    if (tail.empty()) return "";
    if (tail.size() > 1000) tail = tail.substr(tail.size() - 1000);
    return "; its standard error ends: " + std::string(tail);
  }

  const std::shared_ptr<const McpServer> server_;
  std::unique_ptr<LiveProcess> process_;
  OnServerMessage on_message_;
  int wake_;
  std::thread reader_;

  // Keeps lines from different writers whole and lets close() close the input without racing a
  // write; being apart from mutex_, a blocked write holds up neither the reader nor waiting
  // requests.
  Mutex write_mutex_;
  mutable Mutex mutex_;
  std::condition_variable_any cv_;
  // An empty optional means asked and waiting; a value means answered.
  std::map<std::int64_t, std::optional<Json>> pending_ GUARDED_BY(mutex_);
  std::optional<std::string> broken_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  // Stays max() until close(), so before that the reader never kills the process for lateness.
  runtime::Clock::time_point exit_deadline_ GUARDED_BY(mutex_) = runtime::Clock::time_point::max();
};

}  // namespace

// The working directory is the host's current one, or "/" if that cannot be read. Each configured
// variable replaces any inherited entry of the same name: for PATH, "PATH=/bin" is removed but
// "PATHX=1" stays, since the character after the name must be '='.
Result<std::shared_ptr<Channel>> open_stdio(const std::shared_ptr<const McpServer>& server,
                                            OnServerMessage on_message,
                                            runtime::Clock::time_point) {
  const McpServerSettings& s = server->settings();
  ProcessRequest request;
  request.program = s.command;
  request.arguments = s.arguments;
  std::error_code ec;
  request.dir = std::filesystem::current_path(ec);
  if (ec) request.dir = "/";
  request.environment = child_environment();
  for (const auto& [name, value] : s.environment) {
    std::erase_if(request.environment, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    request.environment.push_back(name + "=" + value);
  }
  auto process = LiveProcess::start(request);
  if (!process) {
    return fail(Error(ErrorKind::kMessage,
                      "could not start `" + s.command + "`: " + process.error().display(),
                      ErrorCode::kUnavailable));
  }
  return std::shared_ptr<Channel>(
      std::make_shared<StdioChannel>(server, std::move(*process), std::move(on_message)));
}

}  // namespace taskmill::tools::mcp
