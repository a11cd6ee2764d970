// Agent-loop benchmarks. Prints figures; asserts nothing.
//
// turns:      CPU per model turn of one agent working 1,000 turns against a fake server that
//             answers at once, beside a plain libcurl loop posting the very same request
//             bodies (captured by the server) and reading the same answers: the floor.
//             Two shapes: 1,000 tasks of one turn (the model calls `finish` at once), and 100
//             tasks of ten turns (nine calls of a no-op tool, then `finish`).
// concurrent: 1,000 agents, one task each, all streaming at once from a fake server that
//             trickles every answer (text deltas at a fixed pace, then `finish`): CPU while
//             they stream, CPU over the whole run, and memory.
//
// The fake server is a small epoll HTTP/1.1 server in a forked child, so none of its CPU
// is counted: the figures are getrusage(RUSAGE_SELF) of this process (every thread of it).
//
// idle:       the same agents bound, one task streaming: what the waiting agents cost.
//
// Usage: agent_bench [turns] [concurrent] [idle]   (all by default)
// Environment: AGENT_BENCH_AGENTS (1000), AGENT_BENCH_CHUNKS (50 text deltas per answer),
// AGENT_BENCH_DELAY_MS (100 between deltas), AGENT_BENCH_TURNS (1000), AGENT_BENCH_REPEATS (3).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "taskmill/agent/agent.h"
#include "taskmill/mill/mill.h"
#include "taskmill/providers/model.h"
#include "taskmill/providers/provider.h"
#include "taskmill/query/query.h"
#include "taskmill/tools/tool.h"

using namespace taskmill;
using Clock = std::chrono::steady_clock;

namespace {

// Reads a positive integer from the environment: an unset, empty, non-numeric, zero or negative
// value gives the fallback, so AGENT_BENCH_AGENTS=0 still runs the default count.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// Uses the steady clock, so changes to the system clock during a run do not bend the wall figures.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------
// The fake server (child process)
//
// Paths: /i/<T>/v1/messages answers at once and appends the request body to the capture
// file; /f/<T>/v1/messages answers the same without capturing (the floor); /s/<T>/v1/messages
// trickles its answer. <T> is the turns per task: while a request carries fewer than T-1
// tool results the answer calls the no-op tool, else `finish`.

struct ServerConfig {
  // The file that /i/ requests append to: each body is written as a decimal length line followed
  // by the raw bytes, the format read_capture parses back.
  std::string capture_path;
  // Text deltas sent by the timers of one slow answer, the last included: with 3, the firings send
  // "tok ", "tok " and then "tok." with the tail.
  int slow_chunks = 50;
  // Spacing of the timer firings, so a slow answer streams for about slow_chunks * slow_delay_ms,
  // 5 s with the defaults.
  int slow_delay_ms = 100;
};

// Frames one server-sent event: an event line, a data line and the blank line that ends the event.
std::string sse(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out.append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

// The text is spliced into a JSON string without escaping, so callers pass only plain words with
// no quotes or backslashes.
std::string text_delta(std::string_view text) {
  return sse("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                 std::string(text) + "\"}}");
}

// Every answer opens with message_start and then an empty text block at index 0, which the text
// deltas then fill.
std::string answer_head() {
  return sse("message_start",
             R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":420,"output_tokens":1}}})") +
         sse("content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
}

// Closes the text block and adds a tool_use block at index 1 whose whole input arrives in one
// input_json_delta; `call` keeps each tool-use id distinct. The finish arguments carry escaped
// quotes because they sit inside the partial_json string.
std::string answer_tail(std::uint64_t call, bool finish) {
  std::string id = "toolu_bench_" + std::to_string(call);
  std::string name = finish ? "finish" : "noop";
  std::string args = finish ? R"({\"answer\": \"done\"})" : "{}";
  return sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         sse("content_block_start",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":")" +
                 id + R"(","name":")" + name + R"(","input":{}}})") +
         sse("content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" +
                 args + "\"}}") +
         sse("content_block_stop", R"({"type":"content_block_stop","index":1})") +
         sse("message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":24}})") +
         sse("message_stop", R"({"type":"message_stop"})");
}

// HTTP/1.1 chunked framing: hex size, CRLF, data, CRLF; 26 bytes of data give a "1a" size line.
// Callers add the closing zero-size chunk themselves.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data).append("\r\n");
  return out;
}

// Resumes each search one byte past the last match, so overlapping matches count too;
// handle_request uses it to count tool_result blocks in a request body.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// Per-connection state: `in` buffers bytes until a whole request is present, `out` and `out_at`
// hold what the socket has not yet taken, and `serial` tells this connection from a later one that
// reuses the same fd number.
struct Conn {
  std::uint64_t serial = 0;
  std::string in;
  std::string out;
  std::size_t out_at = 0;
  // Whether EPOLLOUT is registered now; flush calls epoll_ctl only when this has to change.
  bool want_out = false;
  int chunks_left = 0;  // slow answer: text deltas still to send
  // Number and finish choice of the latest request, kept so fire_timers can send the right tail
  // once the slow deltas are done.
  std::uint64_t call = 0;
  bool finish = false;
};

class Server {
 public:
  // `listener` is a bound, listening, nonblocking socket; `life` is the read end of a pipe whose
  // write end the parent holds.
  Server(int listener, int life, ServerConfig config)
      : listener_(listener), life_(life), config_(std::move(config)) {}

  // One thread: wait on epoll no longer than the earliest timer, handle the events, then fire
  // every due timer. The loop returns only when the life pipe becomes readable, which happens once
  // the parent closes its end or exits.
  void run() {
    ep_ = epoll_create1(0);
    add(listener_, EPOLLIN);
    add(life_, EPOLLIN);
    std::vector<epoll_event> events(1024);
    for (;;) {
      int timeout = -1;
      if (!timers_.empty()) {
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(timers_.top().due - Clock::now())
                .count();
        // Adds 1 ms because the cast truncates: due in 99.7 ms gives 99, so the wait is 100 ms
        // rather than waking just early; an overdue timer gives 0.
        timeout = static_cast<int>(std::max<long long>(0, wait + 1));
      }
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == life_) return;  // the benchmark is gone
        if (fd == listener_) {
          accept_all();
          continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_from(fd);
        // read_from may have closed and erased the connection, so it is looked up again before
        // flushing.
        if (conns_.count(fd) && (events[i].events & EPOLLOUT)) flush(fd);
      }
      fire_timers();
    }
  }

 private:
  // Timers live in a heap ordered by std::greater, so top() is always the earliest due.
  struct Timer {
    Clock::time_point due;
    int fd;
    std::uint64_t serial;
    bool operator>(const Timer& o) const { return due > o.due; }
  };

  void add(int fd, std::uint32_t what) {
    epoll_event ev{};
    ev.events = what;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  // The listener is nonblocking, so accepting repeats until accept4 fails, taking every queued
  // connection; TCP_NODELAY lets the small SSE chunks leave without waiting to coalesce.
  void accept_all() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn& c = conns_[fd];
      c = Conn{};
      // A fresh serial per accepted connection lets fire_timers drop timers left by an earlier
      // connection on the same fd number.
      c.serial = ++serials_;
      add(fd, EPOLLIN);
    }
  }

  // Erasing invalidates any Conn& a caller still holds, which is why callers check conns_
  // afterwards.
  void close_conn(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  // Drains the socket until EAGAIN, retrying on EINTR; end of stream or any other error closes it.
  // Then answers every whole request buffered, so pipelined requests are all served.
  void read_from(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    char buf[65536];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        c.in.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_conn(fd);
        return;
      }
      if (errno == EAGAIN) break;
    }
    while (handle_request(fd, c)) {
    }
  }

  // Answers one complete request from the input, if there is one.
  bool handle_request(int fd, Conn& c) {
    // Nothing is answered until the blank line ending the headers has arrived.
    std::size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string_view head(c.in.data(), head_end);
    std::size_t length = 0;
    // Walks each header line after the request line; the last line has no CRLF inside `head`, so
    // find gives npos and substr takes it to the end. A request without content-length counts as
    // having no body.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
    }
    // Waits for the whole body: a head ending at 200 with length 1000 needs 1204 buffered bytes.
    if (c.in.size() < head_end + 4 + length) return false;
    // The target sits between the first two spaces of the request line, e.g. "/i/10/v1/messages".
    std::string_view path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string_view body(c.in.data() + head_end + 4, length);
    // The mode is the character after the leading slash; atoi stops at the next slash, so
    // "/i/10/v1/messages" gives turns 10.
    char mode = path.size() > 3 ? path[1] : 'i';
    int turns = std::atoi(std::string(path.substr(3)).c_str());
    c.call = ++calls_;
    // With T = 10, requests carrying 0 to 8 tool results get the noop tool and the one carrying 9
    // gets finish, so each task takes exactly ten requests; with T = 1 the first request finishes.
    c.finish = static_cast<int>(count_of(body, "\"tool_result\"")) + 1 >= turns;
    // Only /i/ captures; /f/ and any other mode but 's' get the same immediate answer without it.
    if (mode == 'i') {
      // Opened per request: the benchmark removes the file between runs.
      if (std::FILE* capture = std::fopen(config_.capture_path.c_str(), "ab")) {
        // Length line first, so bodies holding newlines are read back intact.
        std::fprintf(capture, "%zu\n", body.size());
        std::fwrite(body.data(), 1, body.size(), capture);
        std::fclose(capture);
      }
    }
    // A slow answer's length is not known yet, hence chunked encoding: the headers and opening
    // events go now, and the first timer adds a delta one delay later.
    if (mode == 's') {
      c.out +=
          "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: "
          "chunked\r\n\r\n";
      c.out += chunk(answer_head());
      c.chunks_left = config_.slow_chunks;
      timers_.push(
          Timer{Clock::now() + std::chrono::milliseconds(config_.slow_delay_ms), fd, c.serial});
    } else {
      // The immediate answer, six text deltas and the tail, is sent whole with a content-length.
      std::string answer = answer_head();
      for (const char* piece : {"Working", " on", " it", ".", " Done", "."})
        answer += text_delta(piece);
      answer += answer_tail(c.call, c.finish);
      c.out += "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " +
               std::to_string(answer.size()) + "\r\n\r\n" + answer;
    }
    // Drops the answered request, so a pipelined one starts at the front of `in`.
    c.in.erase(0, head_end + 4 + length);
    flush(fd);
    // flush may have closed the fd, leaving `c` dangling, so the map is checked before `c` is
    // read; the caller's loop goes on only while input remains.
    return conns_.count(fd) && !c.in.empty();
  }

  // Sends until the socket stops taking bytes: EAGAIN keeps the rest and arms EPOLLOUT, a zero
  // send or any other error closes. MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE in
  // the child.
  void flush(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    while (c.out_at < c.out.size()) {
      ssize_t sent = ::send(fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (sent > 0) {
        c.out_at += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EAGAIN) break;
      close_conn(fd);
      return;
    }
    // Resetting once everything is sent keeps `out` from growing across requests on a kept-alive
    // connection.
    if (c.out_at == c.out.size()) {
      c.out.clear();
      c.out_at = 0;
    }
    bool want = !c.out.empty();
    if (want != c.want_out) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
      c.want_out = want;
    }
  }

  // Pops every due timer, skipping those whose connection closed or whose fd now has a new serial.
  // The next timer is scheduled from t.due rather than now, so the pace does not drift with
  // handling delays.
  void fire_timers() {
    auto now = Clock::now();
    while (!timers_.empty() && timers_.top().due <= now) {
      Timer t = timers_.top();
      timers_.pop();
      auto it = conns_.find(t.fd);
      if (it == conns_.end() || it->second.serial != t.serial) continue;
      Conn& c = it->second;
      // The countdown starts at slow_chunks; the firing that reaches zero sends "tok.", the
      // tool-use tail and the zero-size chunk that ends the response.
      if (--c.chunks_left > 0) {
        c.out += chunk(text_delta("tok "));
        timers_.push(
            Timer{t.due + std::chrono::milliseconds(config_.slow_delay_ms), t.fd, t.serial});
      } else {
        c.out += chunk(text_delta("tok.") + answer_tail(c.call, c.finish)) + "0\r\n\r\n";
      }
      flush(t.fd);
    }
  }

  int listener_;
  int life_;
  ServerConfig config_;
  int ep_ = -1;
  std::unordered_map<int, Conn> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t serials_ = 0;
  // Counts every request across all connections, so tool-use ids never repeat within one server
  // run.
  std::uint64_t calls_ = 0;
};

// Owns the child: the destructor closes the write end first, so the child's loop returns on its
// own, then sends SIGTERM and reaps it with waitpid.
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  int life = -1;  // write end; closing it ends the child

  ~ServerProcess() {
    if (life >= 0) ::close(life);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Forks the server. Called before this process has any thread.
bool start_server(ServerProcess& server, const ServerConfig& config) {
  // The address is left at port 0, so the kernel picks a free loopback port, read back with
  // getsockname below.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // A backlog of 4096 leaves room for the many connections the concurrent run opens at once.
  if (::listen(listener, 4096) != 0) return false;
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  server.port = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  // The child inherits the listener and both pipe ends; the raised descriptor limit from main is
  // inherited as well.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // The child closes its copy of the write end so that the parent's close alone brings
  // end-of-file; _Exit skips the parent's atexit handlers and static destructors.
  if (pid == 0) {
    ::close(pipe_fds[1]);
    Server(listener, pipe_fds[0], config).run();
    std::_Exit(0);
  }
  ::close(listener);
  ::close(pipe_fds[0]);
  // The parent has already closed its listener and read end, so only the child accepts and only
  // the parent can end the pipe.
  server.pid = pid;
  server.life = pipe_fds[1];
  return true;
}

// ---------------------------------------------------------------------------------------
// Measuring

double cpu_seconds() {
  // User plus system CPU of every thread of this process; the child's CPU is never included.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB; it is the lifetime high-water mark,
// not the current size.
double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The second field of statm is the resident page count, scaled here by the page size to MiB.
double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Parses the Threads: line of /proc/self/status; 0 if none is found.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute averages.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Removes anything left in the directory by an earlier run; it does not create it.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  return dir;
}

// Counts of events, read from the Mill's own statistics: an observer would keep the streams
// on the agents' threads (observers run the host's code), which is not the default.
struct Counters {
  const Mill* mill;  // not owned: the run drops its Mill to measure the teardown
  // Reads a count from the Mill's statistics by event name, so the Mill must still be alive.
  std::uint64_t of(std::string_view name) const { return mill->stats().event_count(name); }
  std::uint64_t requests_started() const { return of(event_names::kRequestStarted); }
  std::uint64_t requests_finished() const { return of(event_names::kRequestFinished); }
  std::uint64_t chunks() const { return of(event_names::kTextChunkReceived); }
};

// The Mill's default event lines go to /dev/null while a run is measured: formatted and
// written as for any host without observers, but not onto the report.
class QuietStderr {
 public:
  // Flushes first so text already buffered reaches the real stderr; if /dev/null cannot be opened,
  // stderr is left as it was.
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  // Flushes again so text written during the run goes to /dev/null before the saved descriptor is
  // put back.
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// The route chooses the server's mode and turns per task; without a provider no benchmark can run,
// so this exits.
std::shared_ptr<const providers::ProviderLike> provider_for(int port, std::string_view route) {
  auto provider =
      providers::Provider::create(providers::ProviderKind::kAnthropic, "bench-key",
                                  "http://127.0.0.1:" + std::to_string(port) + std::string(route));
  if (!provider) {
    std::fprintf(stderr, "provider: %s\n", provider.error().display().c_str());
    std::exit(1);
  }
  return std::make_shared<providers::Provider>(std::move(*provider));
}

// The noop tool is registered only for multi-turn runs; its handler returns at once, so tool work
// adds nothing to a turn's CPU.
Agent bench_agent(const std::shared_ptr<const providers::ProviderLike>& provider, bool noop_tool) {
  Agent agent;
  agent.set_provider(provider)
      .set_model(providers::Model::named("claude-sonnet-4"))
      .set_role("You are a benchmark agent. Do the task, then call `finish` with the answer.");
  if (noop_tool) {
    auto tool = tools::Tool::named("noop");
    tool.with_description("Does nothing and says so.")
        .with_handler(
            [](const Json&, const tools::ToolContext&) { return tools::finished("nothing done"); });
    (void)agent.register_tool(std::move(tool));
  }
  return agent;
}

// Selects every task in the Mill.
Selection all_tasks() { return Selection{query::Query::all(), {}}; }

// ---------------------------------------------------------------------------------------
// turns

struct TurnFigures {
  double cpu = 0;
  double wall = 0;
  std::uint64_t turns = 0;
  std::size_t results = 0;
};

// CPU and wall are taken only around finish_tasks, so creating the Mill, binding and dispatch are
// left out; turns are the finished requests. The Mill is released before its directory is removed.
TurnFigures agent_turns(int port, int tasks, int turns_per_task) {
  auto dir = fresh_dir("taskmill-bench-agent-turns");
  MillRef mill = Mill::create(dir);
  const Counters counters{mill.get()};
  QuietStderr quiet;
  auto provider = provider_for(port, "/i/" + std::to_string(turns_per_task));
  (void)taskmill::agent::bind_agent(mill, bench_agent(provider, turns_per_task > 1));
  for (int i = 0; i < tasks; ++i)
    if (!mill->dispatch(Task::create("Benchmark task number " + std::to_string(i + 1) + ".")))
      std::abort();
  TurnFigures f;
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  auto results = mill->finish_tasks(all_tasks(), {});
  f.wall = seconds_since(start);
  f.cpu = cpu_seconds() - cpu0;
  f.turns = counters.requests_finished();
  f.results = results ? results->size() : 0;
  mill.reset();
  std::filesystem::remove_all(dir);
  return f;
}

// Reads length-prefixed records until the end of the file or a length that does not parse.
std::vector<std::string> read_capture(const std::string& path) {
  std::vector<std::string> bodies;
  std::ifstream in(path, std::ios::binary);
  std::size_t size = 0;
  while (in >> size) {
    in.get();  // the newline
    std::string body(size, '\0');
    in.read(body.data(), static_cast<std::streamsize>(size));
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// libcurl write callback: returning less than size * count would make libcurl fail the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The floor: the same bodies posted with one reused easy handle, every answer read whole.
TurnFigures curl_floor(int port, int turns_per_task, const std::vector<std::string>& bodies) {
  TurnFigures f;
  // One easy handle for all requests lets libcurl keep the connection alive between them.
  CURL* easy = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f/" +
                    std::to_string(turns_per_task) + "/v1/messages";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "x-api-key: bench-key");
  headers = curl_slist_append(headers, "anthropic-version: 2023-06-01");
  // An empty Expect: header stops libcurl sending Expect: 100-continue for larger bodies, which
  // would cost a round trip.
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  for (const auto& body : bodies) {
    answer.clear();
    // POSTFIELDS does not copy the data, so `body` must stay alive through curl_easy_perform, as
    // it does; the explicit size sends every byte, not up to a NUL.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK &&
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
        !answer.empty()) {
      // A turn counts only when the transfer succeeded with status 200 and a non-empty answer.
      ++f.turns;
    }
  }
  f.wall = seconds_since(start);
  f.cpu = cpu_seconds() - cpu0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return f;
}

// Each repeat removes the capture, runs the agent, then replays its captured bodies through the
// floor. A run whose counts disagree is reported but still used if both counts are nonzero.
void bench_turns(int port, const std::string& capture_path) {
  int total_turns = env_int("AGENT_BENCH_TURNS", 1000);
  int repeats = env_int("AGENT_BENCH_REPEATS", 3);
  for (int per_task : {1, 10}) {
    // Default 1000 turns with 10 per task gives 100 tasks; the max keeps one task when the total
    // is below per_task.
    int tasks = std::max(1, total_turns / per_task);
    std::vector<double> loop_us, floor_us;
    std::uint64_t turns = 0;
    std::size_t bytes = 0;
    double loop_wall = 0, floor_wall = 0;
    for (int r = 0; r < repeats; ++r) {
      std::filesystem::remove(capture_path);
      TurnFigures loop = agent_turns(port, tasks, per_task);
      auto bodies = read_capture(capture_path);
      TurnFigures floor = curl_floor(port, per_task, bodies);
      if (loop.turns == 0 || floor.turns != bodies.size() || bodies.size() != loop.turns) {
        std::printf(
            "turns x%d: run %d incomplete (agent %llu turns, %zu captured, floor %llu ok)\n",
            per_task, r, static_cast<unsigned long long>(loop.turns), bodies.size(),
            static_cast<unsigned long long>(floor.turns));
      }
      if (loop.turns == 0 || floor.turns == 0) continue;
      turns = loop.turns;
      bytes = 0;
      for (const auto& b : bodies) bytes += b.size();
      loop_us.push_back(loop.cpu * 1e6 / static_cast<double>(loop.turns));
      floor_us.push_back(floor.cpu * 1e6 / static_cast<double>(floor.turns));
      loop_wall = loop.wall;
      floor_wall = floor.wall;
      std::printf(
          "  run %d: agent %.3f s CPU / %.3f s wall, %zu results; floor %.3f s CPU / %.3f s wall\n",
          r, loop.cpu, loop.wall, loop.results, floor.cpu, floor.wall);
    }
    if (loop_us.empty()) continue;
    std::sort(loop_us.begin(), loop_us.end());
    std::sort(floor_us.begin(), floor_us.end());
    // The median after sorting: with 3 runs, index 1; with an even count, the upper middle value.
    double loop = loop_us[loop_us.size() / 2], floor = floor_us[floor_us.size() / 2];
    // "added over floor" is (loop - floor) / floor: a loop at 300 us and a floor at 100 us print
    // 3.00x and 2.00x.
    std::printf(
        "turns: %d tasks x %d turn(s) = %llu turns, mean request body %.0f B: agent loop %.0f us "
        "CPU/turn, "
        "libcurl floor %.0f us CPU/turn (medians of %zu); loop/floor %.2fx, added over floor %.2fx "
        "(last wall: loop %.2f s, floor %.2f s)\n",
        tasks, per_task, static_cast<unsigned long long>(turns),
        turns ? double(bytes) / double(turns) : 0.0, loop, floor, loop_us.size(), loop / floor,
        (loop - floor) / floor, loop_wall, floor_wall);
    std::fflush(stdout);
  }
}

// ---------------------------------------------------------------------------------------
// concurrent

struct Sample {
  // Seconds since the run's start, with cumulative process CPU; the start CPU is subtracted only
  // when printed.
  double t;
  double cpu;
  double rss;
  // Requests started minus finished at the sampling moment.
  std::uint64_t in_flight;
  std::uint64_t chunks;
  int threads;
};

// Setup (Mill, binding, dispatch) is timed apart from the run; a sampler thread records every 100
// ms while finish_tasks runs, and the streaming window is the span of samples where nearly every
// agent had a request in flight.
void bench_concurrent(int port, const ServerConfig& config) {
  int agents = env_int("AGENT_BENCH_AGENTS", 1000);
  auto dir = fresh_dir("taskmill-bench-agent-concurrent");
  double rss_before = rss_mb();
  int threads_before = thread_count();
  double cpu_setup0 = cpu_seconds();
  auto setup_start = Clock::now();
  MillRef mill = Mill::create(dir);
  const Counters counters{mill.get()};
  QuietStderr quiet;
  auto provider = provider_for(port, "/s/1");
  for (int i = 0; i < agents; ++i)
    (void)taskmill::agent::bind_agent(mill, bench_agent(provider, false));
  for (int i = 0; i < agents; ++i)
    if (!mill->dispatch(Task::create("Benchmark task number " + std::to_string(i + 1) + ".")))
      std::abort();
  double setup_cpu = cpu_seconds() - cpu_setup0;
  double setup_wall = seconds_since(setup_start);
  double rss_setup = rss_mb();

  std::vector<Sample> samples;
  std::atomic<bool> done{false};
  auto start = Clock::now();
  std::thread sampler([&] {
    while (!done.load()) {
      // `started` is read first, so `finished`, read a moment later, can exceed it; the min keeps
      // the difference from wrapping.
      std::uint64_t started = counters.requests_started(), finished = counters.requests_finished();
      samples.push_back(Sample{seconds_since(start), cpu_seconds(), rss_mb(),
                               started - std::min(started, finished), counters.chunks(),
                               thread_count()});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  double cpu0 = cpu_seconds();
  auto results = mill->finish_tasks(all_tasks(), {});
  double wall = seconds_since(start);
  double cpu = cpu_seconds() - cpu0;
  int threads_peak = 0;
  done = true;
  // After join, `samples` is touched only by this thread.
  sampler.join();

  if (std::getenv("AGENT_BENCH_TRACE")) {
    for (const auto& s : samples) {
      std::printf("    t=%.2f cpu=%.2f rss=%.0f in_flight=%llu chunks=%llu threads=%d\n", s.t,
                  s.cpu - cpu0, s.rss, static_cast<unsigned long long>(s.in_flight),
                  static_cast<unsigned long long>(s.chunks), s.threads);
    }
  }
  // The window in which (nearly) every agent had a request in flight.
  std::uint64_t full = static_cast<std::uint64_t>(agents) * 95 / 100;
  const Sample* first = nullptr;
  const Sample* last = nullptr;
  double rss_peak = 0;
  for (const auto& s : samples) {
    rss_peak = std::max(rss_peak, s.rss);
    threads_peak = std::max(threads_peak, s.threads);
    if (s.in_flight >= full) {
      if (!first) first = &s;
      last = &s;
    }
  }
  // 50 deltas 100 ms apart give 5.0 s.
  double stream_s = config.slow_chunks * config.slow_delay_ms / 1000.0;
  std::printf(
      "concurrent: %d agents, one task each, each answer %d text deltas %d ms apart (%.1f s of "
      "streaming)\n",
      agents, config.slow_chunks, config.slow_delay_ms, stream_s);
  std::printf(
      "  setup (bind %d agents, add %d tasks): %.2f s CPU, %.2f s wall, RSS %.0f -> %.0f MB\n",
      agents, agents, setup_cpu, setup_wall, rss_before, rss_setup);
  std::printf(
      "  run: %zu results, %llu turns, %llu text chunks in %.2f s wall, %.2f s CPU = %.3f cores on "
      "average\n",
      results ? results->size() : 0, static_cast<unsigned long long>(counters.requests_finished()),
      static_cast<unsigned long long>(counters.chunks()), wall, cpu, cpu / wall);
  // Needs at least two samples in the window, else no span to divide by.
  if (first && last && last->t > first->t) {
    double window = last->t - first->t;
    double chunk_rate = static_cast<double>(last->chunks - first->chunks) / window;
    std::printf("  all streaming (>= %llu in flight) for %.2f s: %.3f cores, %.0f text chunks/s\n",
                static_cast<unsigned long long>(full), window, (last->cpu - first->cpu) / window,
                chunk_rate);
  } else {
    std::printf("  never had >= %llu requests in flight at once (increase AGENT_BENCH_CHUNKS?)\n",
                static_cast<unsigned long long>(full));
  }
  // Ramp-up: until the window starts; tail: after it ends.
  if (first) {
    std::printf("  ramp-up to the window: %.2f s wall, %.2f s CPU\n", first->t, first->cpu - cpu0);
  }
  if (last) {
    // cpu0 + cpu is the CPU total when the run ended, so this is the CPU spent after the last
    // window sample.
    std::printf("  tail after the window: %.2f s wall, %.2f s CPU\n", wall - last->t,
                cpu0 + cpu - last->cpu);
  }
  std::printf(
      "  memory: RSS peak while running %.0f MB (process high-water mark %.0f MB); threads %d "
      "before, peak %d\n",
      rss_peak, peak_rss_mb(), threads_before, threads_peak);
  std::fflush(stdout);
  mill.reset();
  std::filesystem::remove_all(dir);
}

// Agents with nothing to claim while one task streams: what waiting costs.
void bench_idle(int port, const ServerConfig& config) {
  int agents = env_int("AGENT_BENCH_AGENTS", 1000);
  auto dir = fresh_dir("taskmill-bench-agent-idle");
  MillRef mill = Mill::create(dir);
  const Counters counters{mill.get()};
  QuietStderr quiet;
  auto provider = provider_for(port, "/s/1");
  for (int i = 0; i < agents; ++i)
    (void)taskmill::agent::bind_agent(mill, bench_agent(provider, false));
  if (!mill->dispatch(Task::create("The one benchmark task."))) std::abort();
  std::atomic<bool> done{false};
  // cpu_at_1s is the first sample at or after one second, past start-up; cpu_last and t_last move
  // only while no request has finished, so the window ends before the streaming turn completes.
  double cpu_at_1s = 0, cpu_last = 0, t_last = 0;
  auto start = Clock::now();
  std::thread sampler([&] {
    while (!done.load()) {
      double t = seconds_since(start), cpu = cpu_seconds();
      if (t >= 1.0 && cpu_at_1s == 0) cpu_at_1s = cpu;
      if (counters.requests_finished() == 0) {
        cpu_last = cpu;
        t_last = t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  (void)mill->finish_tasks(all_tasks(), {});
  done = true;
  sampler.join();
  // Needs over half a second past the 1 s mark; with the defaults t_last is near 5 s, giving cores
  // = CPU in that span / (t_last - 1).
  if (t_last > 1.5 && cpu_at_1s > 0) {
    std::printf(
        "idle: %d agents, one task streaming, %d idle agents waiting: %.3f cores (from 1 s to %.1f "
        "s)\n",
        agents, agents - 1, (cpu_last - cpu_at_1s) / (t_last - 1.0), t_last);
  } else {
    std::printf("idle: the stream was too short to measure (%.1f s)\n", t_last);
  }
  std::fflush(stdout);
  (void)config;
  mill.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

// With no arguments all three run; otherwise only those named, and other words are ignored.
int main(int argc, char** argv) {
  bool turns = argc < 2, concurrent = argc < 2, idle = argc < 2;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "turns") turns = true;
    if (std::string_view(argv[i]) == "concurrent") concurrent = true;
    if (std::string_view(argv[i]) == "idle") idle = true;
  }
  rlimit files{};
  // The soft descriptor limit goes up to the hard limit before the fork, so both this process and
  // the child hold one socket per agent connection.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  ServerConfig config;
  config.slow_chunks = env_int("AGENT_BENCH_CHUNKS", 50);
  config.slow_delay_ms = env_int("AGENT_BENCH_DELAY_MS", 100);
  // The pid in the name keeps simultaneous runs from sharing a capture file.
  config.capture_path = (std::filesystem::temp_directory_path() /
                         ("taskmill-bench-capture-" + std::to_string(::getpid())))
                            .string();
  // The server is forked before curl_global_init and before any thread exists, as start_server
  // requires.
  ServerProcess server;
  if (!start_server(server, config)) {
    std::printf("could not start the fake server: %s\n", std::strerror(errno));
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("agent_bench: %u cores, load average %s; fake server pid %d (its CPU not counted)\n",
              std::thread::hardware_concurrency(), load_average().c_str(),
              static_cast<int>(server.pid));
  if (turns) bench_turns(server.port, config.capture_path);
  if (concurrent) bench_concurrent(server.port, config);
  if (idle) bench_idle(server.port, config);
  std::printf("load average at the end: %s\n", load_average().c_str());
  std::filesystem::remove(config.capture_path);
  return 0;
}
