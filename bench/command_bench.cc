// Times the command tool: splitting and checking command lines, one run of a small program
// (start, capture, reap), and capturing a child's large output.
// Run with `make bench`; prints one line per measurement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "taskmill/tools/command.h"
#include "taskmill/tools/command_process.h"

using namespace taskmill;
using namespace taskmill::tools;

namespace {

// Each measurement is the best of this many repeats.
constexpr int kRepeats = 5;

template <class F>
double best_ms(F&& f) {
  return taskmill::bench::best_ms(kRepeats, std::forward<F>(f));
}

}  // namespace

int main() {
  // The allow and deny rules below decide which lines check() accepts; deny_flag's results are
  // ignored.
  CommandTool tool("git");
  tool.allow("git log *").allow("git status*").allow("git diff *").deny("git push*");
  (void)tool.deny_flag("-f");
  (void)tool.deny_flag("--force");
  // Checks cycle through these six lines, so `passed` counts how many of the 100,000 calls the
  // rules accept.
  const std::vector<std::string> commands = {
      "git log -5 --format=%s", "git status --short", "git diff 'a file.txt' \"b c\"",
      "git push --force",       "git log $(id)",      "git log -rf x -- -f"};
  constexpr int kChecks = 100'000;
  std::size_t passed = 0;
  double check_ms = best_ms([&] {
    passed = 0;
    for (int i = 0; i < kChecks; ++i)
      passed += tool.check(commands[i % commands.size()]).has_value();
  });
  std::printf("check: %d command lines in %.1f ms (%.2f us each, %zu passed)\n", kChecks, check_ms,
              check_ms * 1000.0 / kChecks, passed);

  std::string long_line = "git log";
  // Single quotes make each argument one word despite its spaces, so the line exercises splitting
  // of many quoted words.
  for (int i = 0; i < 10'000; ++i) long_line += " 'argument number " + std::to_string(i) + "'";
  double long_ms = best_ms([&] { (void)tool.check(long_line); });
  std::printf("check: one %zu-byte command line with 10,001 words in %.2f ms\n", long_line.size(),
              long_ms);

  auto dir = std::filesystem::temp_directory_path();
  auto env = child_environment();
  constexpr int kRuns = 50;
  double run_ms = best_ms([&] {
    // Each call starts `true`, captures its output and reaps it, so the figure is per-process
    // overhead.
    for (int i = 0; i < kRuns; ++i) (void)run_process({"true", "", {}, dir, env}, {});
  });
  std::printf("run: `true` %d times in %.1f ms (%.2f ms per start, capture and reap)\n", kRuns,
              run_ms, run_ms / kRuns);

  std::size_t captured = 0;
  double big_ms = best_ms([&] {
    // head copies 8388608 bytes, 8 MiB, from /dev/zero; `captured` is 0 when the run fails.
    auto out = run_process({"head", "", {"-c", "8388608", "/dev/zero"}, dir, env}, {});
    captured = out ? out->out.size() : 0;
  });
  std::printf("run: capture of an 8 MiB stream (kept: %zu bytes) in %.1f ms\n", captured, big_ms);
  return 0;
}
