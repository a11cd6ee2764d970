// The fake provider server (tests/fakes/provider_server.py) run as a child process, for C++
// tests. start() launches it with the build's Python, waits until it listens and returns a
// handle; destroying the handle stops it. Scripting goes over its control API: see
// Reply.from_json in provider_server.py for the JSON form of a reply, e.g.
//   fake->script({{{"status", 429}, {"body", "slow down"}, {"headers", {{"retry-after", "7"}}}}});
//   fake->script({{{"anthropic", {{"text", {"Hel", "lo"}}}}, {"delay_ms", 5}}});
//   fake->script({{{"wire", "anthropic_stream_text_basic.sse"}, {"chunk_size", 7}}});
//
// The server also stops by itself when the test process dies (it watches its standard input,
// a pipe held by this process).
//
// Thread contract: one handle is used by one thread at a time, except that the server it
// controls may be talked to from any thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/providers/http.h"

extern char** environ;

namespace taskmill::testing {

class FakeProviderProcess {
 public:
  enum class Tls { kOff, kOn };

  // Starts the server; on failure returns null and puts the reason in `error`.
  static std::unique_ptr<FakeProviderProcess> start(Tls tls, std::string& error) {
    std::unique_ptr<FakeProviderProcess> fake(new FakeProviderProcess());
    if (!fake->launch(tls, error)) return nullptr;
    return fake;
  }

  ~FakeProviderProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& url() const { return url_; }
  const std::string& tls_url() const { return tls_url_; }
  const std::string& ca_file() const { return ca_file_; }
  // A directory the test may use for its own files; removed with the server.
  const std::filesystem::path& scratch_dir() const { return dir_; }

  // Appends replies (a JSON array of reply objects) to the server's queue.
  Result<void> script(const Json& replies) {
    auto answer =
        control(providers::HttpMethod::kPost, "/_script", to_compact(Json{{"replies", replies}}));
    if (!answer) return fail(answer.error());
    return {};
  }

  // Every request the server received, as {"method", "path", "headers": [[k, v]], "body"}.
  Result<Json> requests() {
    auto answer = control(providers::HttpMethod::kGet, "/_requests", "");
    if (!answer) return fail(answer.error());
    auto parsed = parse_json(*answer);
    if (!parsed) return fail(parsed.error());
    return (*parsed)["requests"];
  }

  Result<void> reset() {
    auto answer = control(providers::HttpMethod::kPost, "/_reset", "{}");
    if (!answer) return fail(answer.error());
    return {};
  }

 private:
  FakeProviderProcess() = default;

  bool launch(Tls tls, std::string& error) {
    char pattern[] = "/tmp/taskmill-fake-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) {
      dir_ = made;
    } else {
      error = "mkdtemp failed";
      return false;
    }
    const std::string port_file = (dir_ / "ports.json").string();
    std::vector<std::string> args = {TASKMILL_PYTHON, "-m",      "tests.fakes.provider_server",
                                     "--port-file",   port_file, "--exit-on-stdin-eof"};
    if (tls == Tls::kOn) {
      args.push_back("--tls");
      args.push_back((dir_ / "tls").string());
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("PYTHONPATH=") || entry.starts_with("PYTHONDONTWRITEBYTECODE=")) {
        continue;
      }
      env_strings.emplace_back(entry);
    }
    env_strings.push_back(std::string("PYTHONPATH=") + TASKMILL_SOURCE_DIR);
    env_strings.push_back("PYTHONDONTWRITEBYTECODE=1");

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    stdin_fd_ = pipe_fds[1];
    if (rc != 0) {
      pid_ = -1;
      error = std::string("cannot run ") + TASKMILL_PYTHON + ": " + std::strerror(rc);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(port_file)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "the fake provider server exited before listening";
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error = "the fake provider server did not start within 30 s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(port_file);
    std::stringstream text;
    text << in.rdbuf();
    auto info = parse_json(text.str());
    if (!info) {
      error = "bad port file: " + info.error().display();
      return false;
    }
    url_ = (*info)["url"].get<std::string>();
    if (tls == Tls::kOn) {
      tls_url_ = (*info)["tls_url"].get<std::string>();
      ca_file_ = (*info)["ca_file"].get<std::string>();
    }
    auto client = providers::HttpClient::create({std::chrono::seconds(10), {}, nullptr});
    if (!client) {
      error = client.error().display();
      return false;
    }
    control_ = std::move(*client);
    return true;
  }

  Result<std::string> control(providers::HttpMethod method, const std::string& path,
                              std::string body) {
    providers::HttpRequestOptions request;
    request.method = method;
    request.url = url_ + path;
    request.body = std::move(body);
    request.headers = {{"content-type", "application/json"}};
    auto response = control_->start(std::move(request));
    if (!response) return fail(ErrorKind::kMessage, response.error().message);
    auto text = (*response)->read_to_end({});
    if (!text) return fail(ErrorKind::kMessage, text.error().message);
    if ((*response)->status() != 200) {
      return fail(ErrorKind::kMessage, "fake provider control " + path + ": " + *text);
    }
    return *text;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::filesystem::path dir_;
  std::string url_, tls_url_, ca_file_;
  std::shared_ptr<providers::HttpClient> control_;
};

// One server (with TLS) per test process, started on first use and stopped at exit. Null, with
// the reason in `error`, when it cannot start.
inline FakeProviderProcess* shared_fake_provider(std::string& error) {
  static std::string start_error;
  static std::unique_ptr<FakeProviderProcess> fake =
      FakeProviderProcess::start(FakeProviderProcess::Tls::kOn, start_error);
  error = start_error;
  return fake.get();
}

}  // namespace taskmill::testing
