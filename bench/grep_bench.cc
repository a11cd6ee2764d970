// grep and code search against the standard tools, in one run on one tree.
//
//   build/release/bench/grep_bench [TREE]     (default /usr/include)
//
// For each case the tree is searched by our `grep` tool and by ripgrep (`rg`, with
// --no-ignore --hidden so both search every file and follow no links) or ast-grep (`ast-grep`
// or `sg` on PATH, or in the project's venv); each is run several times and the best and
// worst wall times are printed with the throughput ratio (theirs / ours, so above 1 means
// faster than the other tool). A missing tool is reported and skipped. The last cases time
// code patterns with several ellipses over one large generated file, where a plain
// backtracking matcher would not finish.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "taskmill/codegrep/pattern.h"
#include "taskmill/tools/grep.h"

using namespace taskmill;
namespace fs = std::filesystem;

namespace {

int kRepeats = 5;  // GREP_BENCH_RUNS overrides

struct Range {
  double best = 1e300, worst = 0;
  double cpu = 1e300;  // best CPU time (user + system, all threads or the child), ms
  void add(double ms, double cpu_ms) {
    best = std::min(best, ms);
    worst = std::max(worst, ms);
    cpu = std::min(cpu, cpu_ms);
  }
};

// CPU time so far of this process (all threads) plus its waited-for children, in ms. On a
// machine shared with other work wall times wander; CPU time much less.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
             (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return total;
}

template <class F>
Range time_it(F&& f) {
  Range r;
  for (int i = 0; i < kRepeats; ++i) {
    double cpu_start = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    r.add(took.count(), cpu_ms() - cpu_start);
  }
  return r;
}

// Runs a command with its output thrown away; false when it could not run.
bool run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* null = std::fopen("/dev/null", "w");
    ::dup2(::fileno(null), 1);
    ::dup2(::fileno(null), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

std::string find_program(std::initializer_list<const char*> names) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    for (std::size_t at = 0; at <= p.size();) {
      std::size_t colon = p.find(':', at);
      dirs.push_back(p.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
  }
  // The project's venv, from build/release/bench/ where this program lives.
  std::error_code ec;
  dirs.push_back(
      (fs::read_symlink("/proc/self/exe", ec).parent_path() / "../../../.venv/bin").string());
  for (const char* name : names) {
    for (const auto& d : dirs) {
      fs::path candidate = fs::path(d) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return {};
}

std::string ours(const tools::Tool& grep, const fs::path& tree, Json args) {
  tools::ToolContext ctx;
  ctx.dir = tree;
  args["head_limit"] = 0;
  Event e = (*grep.handler)(args, ctx);
  if (e.name != "tool_call_finished") {
    std::fprintf(stderr, "grep failed: %s\n", e.data.dump().c_str());
    std::exit(1);
  }
  return e.data["output"].get<std::string>();
}

void report(const char* name, const Range& ours_ms, const char* other, const Range* theirs) {
  std::printf("%-34s ours %8.1f..%-8.1f ms", name, ours_ms.best, ours_ms.worst);
  if (theirs) {
    std::printf("  %s %8.1f..%-8.1f ms  ratio %.2f (%.2f..%.2f)  cpu %.1f/%.1f ms ratio %.2f\n",
                other, theirs->best, theirs->worst, theirs->best / ours_ms.best,
                theirs->best / ours_ms.worst, theirs->worst / ours_ms.best, ours_ms.cpu,
                theirs->cpu, theirs->cpu / ours_ms.cpu);
  } else {
    std::printf("  (%s not found)\n", other);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree = argc > 1 ? argv[1] : "/usr/include";
  if (const char* runs = std::getenv("GREP_BENCH_RUNS")) kRepeats = std::max(1, std::atoi(runs));
  tools::Tool grep = tools::grep_tool();
  std::string rg = find_program({"rg"});
  std::string sg = find_program({"ast-grep"});  // not `sg`: on Debian that is newgrp's twin
  std::printf(
      "tree %s; %d runs each, best..worst wall time; ratio = other's time / ours; cpu = best CPU "
      "time, ours/theirs\n",
      tree.c_str(), kRepeats);
  std::printf("rg: %s; ast-grep: %s\n", rg.empty() ? "-" : rg.c_str(),
              sg.empty() ? "-" : sg.c_str());

  struct RegexCase {
    const char* name;
    Json args;
    std::vector<std::string> rg_args;
  } regex_cases[] = {
      {"literal, files", {{"pattern", "EXPORT"}}, {"-l", "EXPORT"}},
      {"regex, files", {{"pattern", "[a-z]+_alloc\\("}}, {"-l", "[a-z]+_alloc\\("}},
      {"regex, count",
       {{"pattern", "\\bconst\\s+char\\b"}, {"output_mode", "count"}},
       {"-c", "\\bconst\\s+char\\b"}},
      {"regex, content",
       {{"pattern", "define\\s+[A-Z_]+_H\\b"}, {"output_mode", "content"}},
       {"-n", "--column", "--no-heading", "define\\s+[A-Z_]+_H\\b"}},
      {"case-insensitive, content",
       {{"pattern", "deprecated"}, {"-i", true}, {"output_mode", "content"}},
       {"-n", "--column", "--no-heading", "-i", "deprecated"}},
      {"no match", {{"pattern", "zq_no_such_thing_\\d+"}}, {"-l", "zq_no_such_thing_\\d+"}},
  };
  for (auto& c : regex_cases) {
    Range mine = time_it([&] { ours(grep, tree, c.args); });
    if (rg.empty()) {
      report(c.name, mine, "rg", nullptr);
      continue;
    }
    std::vector<std::string> cmd = {rg, "--no-ignore", "--hidden", "--no-config"};
    cmd.insert(cmd.end(), c.rg_args.begin(), c.rg_args.end());
    cmd.push_back(tree.string());
    Range theirs = time_it([&] { run(cmd); });
    report(c.name, mine, "rg", &theirs);
  }

  struct CodeCase {
    const char* name;
    const char* ours;
    const char* theirs;
  } code_cases[] = {
      {"code, call with arguments", "memcpy(...)", "memcpy($$$)"},
      {"code, two-argument shape", "$F($A, $B)", "$F($A, $B)"},
  };
  for (auto& c : code_cases) {
    Json args = {{"pattern", c.ours}, {"syntax", "code"}, {"type", "c"}, {"output_mode", "count"}};
    Range mine = time_it([&] { ours(grep, tree, args); });
    if (sg.empty()) {
      report(c.name, mine, "ast-grep", nullptr);
      continue;
    }
    std::vector<std::string> cmd = {
        sg,       "run",         "--pattern", c.theirs,      "--lang", "c",          "--no-ignore",
        "hidden", "--no-ignore", "dot",       "--no-ignore", "vcs",    tree.string()};
    Range theirs = time_it([&] { run(cmd); });
    report(c.name, mine, "ast-grep", &theirs);
  }

  // Several ellipses over one large file: remembered sub-results keep this linear.
  fs::path big = fs::temp_directory_path() / "taskmill-grep-bench.c";
  {
    std::ofstream out(big);
    for (int i = 0; i < 200'000; ++i) out << "x = g(a, b[i], c) + h(d, (e)) * " << i << ";\n";
  }
  std::string text;
  {
    std::ifstream in(big);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* p :
       {"g(...) ... h(...) ... g(...) ... never", "g(..., ..., ...) ... h(..., ...) ... z(...)",
        "$F(...) ... $F(...) ... $...REST"}) {
    auto pattern = codegrep::Pattern::parse(p);
    Range r = time_it([&] { (void)codegrep::search(*pattern, text); });
    std::printf("%-34s ours %8.1f..%-8.1f ms  (%.1f MB, pattern %s)\n",
                "code, many ellipses, one file", r.best, r.worst,
                static_cast<double>(text.size()) / 1e6, p);
  }
  fs::remove(big);
  return 0;
}
