// The test web site (tests/fakes/site_server.py) run as a child process, for C++ tests of the
// fetch tool. start() launches it with the build's Python and waits until it listens;
// destroying the handle stops it (it also stops by itself when the test process dies: it
// watches its standard input, a pipe held by this process).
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "taskmill/base/json.h"

extern char** environ;

namespace taskmill::testing {

class SiteServerProcess {
 public:
  static std::unique_ptr<SiteServerProcess> start(std::string& error) {
    std::unique_ptr<SiteServerProcess> site(new SiteServerProcess());
    if (!site->launch(error)) return nullptr;
    return site;
  }

  ~SiteServerProcess() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  SiteServerProcess() = default;

  bool launch(std::string& error) {
    char pattern[] = "/tmp/taskmill-site-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      error = "mkdtemp failed";
      return false;
    }
    dir_ = made;
    std::vector<std::string> args = {TASKMILL_PYTHON, "-m",          "tests.fakes.site_server",
                                     "--dir",         dir_.string(), "--exit-on-stdin-eof"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("PYTHONPATH=")) env.emplace_back(entry);
    }
    env.push_back(std::string("PYTHONPATH=") + TASKMILL_SOURCE_DIR);
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_fd_ = fds[1];
    if (rc != 0) {
      pid_ = -1;
      error = std::string("cannot run ") + TASKMILL_PYTHON + ": " + std::strerror(rc);
      return false;
    }
    const auto port_file = dir_ / "port.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(port_file)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "the site server exited before listening";
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error = "the site server did not start within 30 s";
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
    port_ = (*info)["port"].get<int>();
    ca_file_ = (*info)["ca_file"].get<std::string>();
    return true;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
  std::string ca_file_;
};

}  // namespace taskmill::testing
