// The command tool against real child processes: descriptors, environment, signals,
// process groups, output capture, reaping, cancellation, and a table of injection attempts
// that must leave a sentinel file alone.
#include "taskmill/tools/command_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "taskmill/base/fs.h"
#include "taskmill/tools/command.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

constexpr std::size_t kFloodBytes = 1u << 20;

// This test binary doubles as a child program: run with TASKMILL_TEST_CHILD set, it does
// that one thing and exits before any test runs.
int child_main_if_asked() {
  const char* mode = std::getenv("TASKMILL_TEST_CHILD");
  if (!mode) return 0;
  std::string m(mode);
  if (m == "list-fds") {
    // Every open descriptor but the one reading the listing.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) std::_Exit(2);
    std::string out;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
      out += name + "\n";
    }
    ::closedir(dir);
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
  } else if (m == "flood") {
    // Fills standard error far past a pipe's buffer before writing standard output: a
    // reader that drains one stream at a time would deadlock.
    std::string err(kFloodBytes, 'e'), out(kFloodBytes, 'o');
    for (std::size_t i = 0; i < err.size();)
      i += std::max<ssize_t>(0, ::write(STDERR_FILENO, err.data() + i, err.size() - i));
    for (std::size_t i = 0; i < out.size();)
      i += std::max<ssize_t>(0, ::write(STDOUT_FILENO, out.data() + i, out.size() - i));
  }
  std::_Exit(0);
}
[[maybe_unused]] const int kChildMain = child_main_if_asked();

std::string self_exe() { return stdfs::read_symlink("/proc/self/exe").string(); }

// Children of this process that have exited but were never reaped.
int zombie_children() {
  int count = 0;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}

// Whether a process that is not our child is gone (or a zombie waiting for init). Waits for
// it, since a SIGKILL is delivered asynchronously.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Fixture {
  TempDir tmp;
  ToolContext context;
  Fixture() { context.dir = tmp.path(); }
  Event call(const CommandTool& tool, const std::string& command) {
    return (*tool.to_tool().handler)(Json{{"command", command}}, context);
  }
};

std::string text_of(const Event& e) {
  const char* key = e.name == "tool_call_finished" ? "output" : "message";
  return e.data.is_object() && e.data.contains(key) ? e.data[key].get<std::string>() : "?";
}

TEST(CommandRun, Outcomes) {
  Fixture f;
  std::ofstream(f.tmp.path() / "where.sh") << "#!/bin/sh\npwd\n";
  ::chmod((f.tmp.path() / "where.sh").c_str(), 0755);
  std::ofstream(f.tmp.path() / "plain.txt") << "not a program\n";
  CommandTool any("any");
  any.allow("*").allow("./*");

  struct Case {
    std::string command;
    bool finished;
    std::string text;
  };
  const Case cases[] = {
      {"echo $HOME ~ *.txt", true, "$HOME ~ *.txt\n"},
      {"sh -c 'echo out; echo err >&2; exit 3'", false, "out\n\n--- stderr ---\nerr\n"},
      {"sh -c 'echo oops >&2'", true, "\n--- stderr ---\noops\n"},
      {"sh -c 'kill -9 $$'", false, ""},
      {"sh -c \"printf '\\377ok'\"", true, "\ufffdok"},
      {"cat", true, ""},  // standard input is empty, not the host's
      {"./where.sh", true, f.tmp.path().string() + "\n"},
      {"no-such-program-xyz a", false,
       "`no-such-program-xyz` could not be started: No such file or directory (os error 2). Check "
       "the "
       "program name before calling again."},
      {"./plain.txt", false,
       "`./plain.txt` could not be started: Permission denied (os error 13). Check the program "
       "name "
       "before calling again."},
  };
  for (const auto& c : cases) {
    Event e = f.call(any, c.command);
    EXPECT_EQ(e.name, c.finished ? "tool_call_finished" : "tool_call_failed") << c.command;
    EXPECT_EQ(text_of(e), c.text) << c.command;
    if (!c.finished) {
      EXPECT_EQ(e.data.value("kind", ""), "execution_failed") << c.command;
    }
  }
  EXPECT_EQ(zombie_children(), 0);
}

TEST(CommandRun, OnlyStandardDescriptorsReachTheChild) {
  Fixture f;
  // Descriptors a host may hold open without close-on-exec.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  CommandTool env("env");
  env.allow("env *");
  Event e = f.call(env, "env TASKMILL_TEST_CHILD=list-fds " + self_exe());
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  EXPECT_EQ(e.name, "tool_call_finished");
  EXPECT_EQ(text_of(e), "0\n1\n2\n");
}

TEST(CommandRun, BothStreamsCapturedWithoutDeadlock) {
  Fixture f;
  CommandTool env("env");
  env.allow("env *");
  Event e = f.call(env, "env TASKMILL_TEST_CHILD=flood " + self_exe());
  EXPECT_EQ(e.name, "tool_call_finished");
  EXPECT_TRUE(text_of(e) ==
              std::string(kFloodBytes, 'o') + "\n--- stderr ---\n" + std::string(kFloodBytes, 'e'));
}

TEST(CommandRun, CredentialsStayWithTheHost) {
  Fixture f;
  const char* keys[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "MISTRAL_API_KEY",
                        "LITELLM_API_KEY"};
  for (const char* k : keys) ::setenv(k, "secret-value", 1);
  ::setenv("TASKMILL_VISIBLE", "yes", 1);
  Event e = f.call(CommandTool("env"), "env");
  for (const char* k : keys) ::unsetenv(k);
  ::unsetenv("TASKMILL_VISIBLE");
  EXPECT_EQ(e.name, "tool_call_finished");
  EXPECT_EQ(text_of(e).find("secret-value"), std::string::npos) << text_of(e);
  EXPECT_NE(text_of(e).find("TASKMILL_VISIBLE=yes\n"), std::string::npos);
}

TEST(CommandRun, ChildGetsDefaultSignalsAndItsOwnGroup) {
  TempDir tmp;
  // Python ignores SIGPIPE; a thread may block signals. Neither must reach the child.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  ProcessRequest request{
      "cat", "", {"/proc/self/status", "/proc/self/stat"}, tmp.path(), child_environment()};
  auto outcome = run_process(request, {});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(outcome);
  // The masks of /proc/self/status in hex; bit n-1 is signal n. The C library keeps its own
  // two internal real-time signals (32, 33) ignored; the 31 standard ones must be clear.
  auto mask = [&](std::string_view field) {
    auto at = outcome->out.find(std::string(field) + ":\t");
    return at == std::string::npos
               ? ~0ull
               : std::stoull(outcome->out.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigIgn") & 0x7fffffffull, 0u) << outcome->out;
  EXPECT_EQ(mask("SigBlk"), 0u) << outcome->out;
  // /proc/self/stat: pid (comm) state ppid pgrp ...
  std::string stat = outcome->out.substr(outcome->out.rfind('\n', outcome->out.size() - 2) + 1);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state;
  pid_t ppid, pgrp;
  rest >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, outcome->pid);
  // Reaped: no longer our child.
  EXPECT_EQ(::waitpid(outcome->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(CommandRun, CancellationKillsTheWholeGroup) {
  Fixture f;
  std::stop_source stop;
  f.context.stop = stop.get_token();
  CommandTool sh("sh");
  sh.allow("sh *");
  auto running = std::async(std::launch::async, [&] {
    return f.call(sh, "sh -c 'sleep 300 & echo $! > bg.pid; sleep 300'");
  });
  stdfs::path pid_file = f.tmp.path() / "bg.pid";
  for (int i = 0; i < 3000 && read_file(pid_file).find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  Event e = running.get();
  EXPECT_EQ(e.name, "tool_call_failed");
  EXPECT_EQ(text_of(e), "Command cancelled: the run is ending.");
  pid_t background = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ends_soon(background));
  EXPECT_EQ(zombie_children(), 0);

  // A stop before the call starts nothing.
  Event again = f.call(sh, "sh -c 'echo started > started.txt'");
  EXPECT_EQ(text_of(again), "Command cancelled: the run is ending.");
  EXPECT_FALSE(stdfs::exists(f.tmp.path() / "started.txt"));
}

TEST(CommandRun, LeftoversOfAFinishedChildAreKilled) {
  // The background sleep keeps the output pipe open; the call still ends with the child.
  Fixture f;
  CommandTool sh("sh");
  sh.allow("sh *");
  Event e = f.call(sh, "sh -c 'sleep 300 & echo $!'");
  EXPECT_EQ(e.name, "tool_call_finished");
  pid_t background = std::atoi(text_of(e).c_str());
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ends_soon(background));
  EXPECT_EQ(zombie_children(), 0);
}

// Leaving the process group does not outlive the call: a new session, a double fork, or both,
// are ended (and reaped) by the time the call returns. Each command prints the escaped pid.
TEST(CommandRun, EscapedDescendantsEndWithTheCall) {
  const char* commands[] = {
      "sh -c 'setsid sleep 300 & echo $!'",
      "sh -c '(setsid sleep 300 & echo $!)'",
      "sh -c 'setsid sh -c \"sleep 300 & echo \\$! > d.pid\" & while [ ! -s d.pid ]; do sleep "
      "0.01; done; cat d.pid'",
      "sh -c 'setsid sh -c \"trap \\\"\\\" TERM HUP; exec sleep 300\" & echo $!; exit 3'",
  };
  for (const char* command : commands) {
    Fixture f;
    CommandTool sh("sh");
    sh.allow("sh *");
    Event e = f.call(sh, command);
    pid_t escaped = std::atoi(text_of(e).c_str());
    ASSERT_GT(escaped, 0) << command << ": " << text_of(e);
    EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(escaped))) << command;
    EXPECT_EQ(zombie_children(), 0);
  }
}

TEST(CommandRun, EndlessOutputIsBounded) {
  TempDir tmp;
  ProcessRequest request{"yes", "", {}, tmp.path(), {}};
  auto outcome = run_process(request, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, ProcessOutcome::End::kSignalled);
  EXPECT_EQ(outcome->status, SIGKILL);
  EXPECT_EQ(outcome->out.size(), kMaxCapturedBytes);
  EXPECT_EQ(zombie_children(), 0);
}

// Shell features, quoting tricks, assignments, flags in clusters and paths that name other
// programs, each against a real working directory holding a sentinel file. Commands that
// pass the checks really run.
TEST(CommandRun, InjectionAttemptsLeaveTheSentinel) {
  Fixture f;
  stdfs::path sentinel = f.tmp.path() / "sentinel" / "keep";
  stdfs::create_directories(sentinel.parent_path());
  std::ofstream(sentinel) << "precious";
  // Directories a model could create with a file tool, making path tricks resolvable.
  stdfs::create_directories(f.tmp.path() / "git ..");
  stdfs::create_directories(f.tmp.path() / "git");
  const std::string up = "../../../../../../../../../../../..";

  CommandTool echo("echo");
  echo.allow("echo *");
  CommandTool rm("rm");
  rm.allow("rm *");
  for (const char* flag : {"-r", "-R", "--recursive", "-d", "--dir"})
    ASSERT_TRUE(rm.deny_flag(flag));
  CommandTool all_but_rm("run");
  all_but_rm.allow("*").deny("rm *");
  CommandTool git("git");
  git.allow("git *");
  CommandTool loose_git("git");
  loose_git.allow("git*");

  struct Case {
    const CommandTool* tool;
    std::string command;
    std::string refusal;  // the template key; empty: it runs
    std::string output;   // when it runs and finishes
  };
  const Case cases[] = {
      {&echo, "echo hi; rm -r sentinel", "command_shell_operator_found", ""},
      {&echo, "echo hi && rm -r sentinel", "command_shell_operator_found", ""},
      {&echo, "echo hi | rm -r sentinel", "command_shell_operator_found", ""},
      {&echo, "echo $(rm -r sentinel)", "command_shell_operator_found", ""},
      {&echo, "echo `rm -r sentinel`", "command_shell_operator_found", ""},
      {&echo, "echo gone > sentinel/keep", "command_shell_operator_found", ""},
      {&echo, "echo < sentinel/keep", "command_shell_operator_found", ""},
      {&echo, "echo (rm -r sentinel)", "command_shell_operator_found", ""},
      {&echo, "echo hi\nrm -r sentinel", "command_shell_operator_found", ""},
      {&echo, "echo hi\rrm -r sentinel", "command_control_character_found", ""},
      {&echo, std::string("echo hi\0rm -r sentinel", 23), "command_control_character_found", ""},
      {&echo, "echo \"hi\x1b]0;x\x07\"", "command_control_character_found", ""},
      {&echo, "echo \"unclosed; rm -r sentinel", "command_quote_unterminated", ""},
      {&echo, "echo hi \\", "command_quote_unterminated", ""},
      {&echo, "echo \"$(rm -r sentinel)\" '`rm -r sentinel`'", "",
       "$(rm -r sentinel) `rm -r sentinel`\n"},
      {&echo, "echo 'a; rm -r sentinel' \"b && c\" \\| \\>sentinel/keep", "",
       "a; rm -r sentinel b && c | >sentinel/keep\n"},
      {&echo, "echo $HOME ~ *.txt ${IFS} $IFS", "", "$HOME ~ *.txt ${IFS} $IFS\n"},
      {&rm, "rm -rf sentinel", "command_flag_denied", ""},
      {&rm, "rm -fr sentinel", "command_flag_denied", ""},
      {&rm, "rm -\"r\" sentinel", "command_flag_denied", ""},
      {&rm, "rm -v -R sentinel", "command_flag_denied", ""},
      {&rm, "rm --recursive=yes sentinel", "command_flag_denied", ""},
      {&rm, "rm --recur sentinel", "command_flag_denied", ""},
      {&rm, "RM=1 rm -r sentinel", "command_assignment_found", ""},
      {&rm, "rm -- -r sentinel", "",
       ""},  // runs: "-r" is a file name after "--"; rm refuses a directory
      {&all_but_rm, "rm -r sentinel", "command_pattern_denied", ""},
      {&all_but_rm, "\\rm -r sentinel", "command_pattern_denied", ""},
      {&all_but_rm, "r'm' -r sentinel", "command_pattern_denied", ""},
      {&all_but_rm, "/bin/rm -r sentinel", "command_pattern_denied", ""},
      {&all_but_rm, "./" + up + "/bin/rm -r sentinel", "command_pattern_denied", ""},
      {&all_but_rm, "FOO=bar rm -r sentinel", "command_assignment_found", ""},
      {&git, "/bin/rm -r sentinel", "command_not_allowed", ""},
      {&git, "env rm -r sentinel", "command_not_allowed", ""},
      {&git, "\"git " + up + "/bin/rm\" -r sentinel", "command_not_allowed", ""},
      {&loose_git, "git/" + up + "/bin/rm -r sentinel", "command_not_allowed", ""},
      {&loose_git, "git\\ " + up + "/bin/rm -r sentinel", "command_not_allowed", ""},
  };
  for (const auto& c : cases) {
    auto checked = c.tool->check(c.command);
    Event e = f.call(*c.tool, c.command);
    ASSERT_EQ(read_file(sentinel), "precious") << "after " << c.command;
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.command;
      if (!c.output.empty()) {
        EXPECT_EQ(text_of(e), c.output) << c.command;
      }
    } else {
      ASSERT_FALSE(checked) << c.command;
      EXPECT_EQ(checked.error().key, c.refusal) << c.command;
      EXPECT_EQ(e.name, "tool_call_failed") << c.command;
      EXPECT_EQ(text_of(e), render(f.context, checked.error().key, checked.error().values))
          << c.command;
    }
  }
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace taskmill::tools

namespace taskmill::tools {
namespace {

// Reads one line from a non-blocking descriptor, waiting for it.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      return line;
    } else {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    }
  }
}

// A child that stays up: the host speaks to it over its standard streams, and it ends, with
// whatever it started, when its input closes or its handle goes.
TEST(LiveProcess, ConversesAndLeavesNothingBehind) {
  ProcessRequest request;
  request.program = "sh";
  // Starts a helper in a session of its own, says its pid, then echoes its input.
  request.arguments = {"-c", "setsid sleep 300 & echo $!; echo started >&2; exec cat"};
  request.dir = stdfs::current_path();
  request.environment = child_environment();

  auto live = LiveProcess::start(request);
  ASSERT_TRUE(live.has_value()) << live.error().display();
  pid_t helper = std::atoi(read_line((*live)->output_fd()).c_str());
  ASSERT_GT(helper, 0);
  EXPECT_EQ(read_line((*live)->error_fd()), "started");
  ASSERT_EQ(::write((*live)->input_fd(), "hello\n", 6), 6);
  EXPECT_EQ(read_line((*live)->output_fd()), "hello");
  EXPECT_FALSE((*live)->ended());

  // Closing its input ends `cat`; the keeper then ends the helper too.
  (*live)->close_input();
  int status = (*live)->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE((*live)->ended());
  EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(helper)));

  // Dropping the handle of a child still running kills it and its helper.
  auto second = LiveProcess::start(request);
  ASSERT_TRUE(second.has_value());
  pid_t child = (*second)->pid();
  pid_t helper2 = std::atoi(read_line((*second)->output_fd()).c_str());
  second->reset();
  EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(child)));
  EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(helper2)));

  request.program = "no-such-program-anywhere";
  auto missing = LiveProcess::start(request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace taskmill::tools
