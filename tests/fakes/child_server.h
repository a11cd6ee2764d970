// A test server from tests/fakes run as a child process with the build's Python: launched in
// a scratch directory of its own, waited for until it writes its ready file (the JSON with
// its ports), stopped when the handle is destroyed. The server also stops by itself when the
// test process dies: it watches its standard input, a pipe held by this process.
//
// Thread contract: one handle is used by one thread at a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "taskmill/base/json.h"

extern char** environ;

namespace taskmill::testing {

class ChildServer {
 public:
  ChildServer() = default;
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  ~ChildServer() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // A server still serving a connection this process holds open (a pooled keep-alive
      // connection outlives the test at exit) may not get to its end: it is killed after a
      // grace period rather than waited on for ever.
      int status = 0;
      for (int waited_ms = 0; ::waitpid(pid_, &status, WNOHANG) == 0; waited_ms += 20) {
        if (waited_ms >= 5000) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(20'000);
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Runs `python -m <module> <args(dir)> --exit-on-stdin-eof` and waits up to 30 s for
  // `ready_file` under the scratch directory. Returns its JSON; on failure none, with the
  // reason (naming the server as `what`) in `error`.
  std::optional<Json> start(
      const std::string& what, const std::string& module,
      const std::function<std::vector<std::string>(const std::filesystem::path&)>& args,
      const std::string& ready_file, std::string& error) {
    char pattern[] = "/tmp/taskmill-server-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      error = "mkdtemp failed";
      return std::nullopt;
    }
    dir_ = made;
    std::vector<std::string> argv_strings = {TASKMILL_PYTHON, "-m", module};
    for (auto& arg : args(dir_)) argv_strings.push_back(std::move(arg));
    argv_strings.push_back("--exit-on-stdin-eof");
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

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_fd_ = fds[1];
    if (rc != 0) {
      pid_ = -1;
      error = std::string("cannot run ") + TASKMILL_PYTHON + ": " + std::strerror(rc);
      return std::nullopt;
    }
    const auto ready = dir_ / ready_file;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(ready)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "the " + what + " exited before listening";
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error = "the " + what + " did not start within 30 s";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(ready);
    std::stringstream text;
    text << in.rdbuf();
    auto info = parse_json(text.str());
    if (!info) {
      error = "bad port file: " + info.error().display();
      return std::nullopt;
    }
    return std::move(*info);
  }

  // The server's scratch directory; removed with it.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::filesystem::path dir_;
};

}  // namespace taskmill::testing
