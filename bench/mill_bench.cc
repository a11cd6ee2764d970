// Mill benchmarks: add_task throughput, reopening a directory of 100,000 tasks, find_tasks
// over them, and emit throughput with and without an observer. Prints figures; asserts
// nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "taskmill/mill/mill.h"
#include "taskmill/query/query.h"

using namespace taskmill;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Removes anything left by an earlier run, so the Mill is created in an empty directory.
std::filesystem::path fresh_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace

int main() {
  constexpr int kInserted = 1000;
  constexpr int kTasks = 100'000;
  constexpr int kEvents = 100'000;

  {
    auto dir = fresh_dir("taskmill-bench-insert");
    auto mill = Mill::create(dir);
    // Registers an empty observer, so each dispatch below also notifies one observer.
    mill->on_event([](const MillRef&, const Event&) {});
    auto start = Clock::now();
    for (int i = 0; i < kInserted; ++i)
      if (!mill->dispatch(Task::create("task " + std::to_string(i)))) std::abort();
    double ms = ms_since(start);
    std::printf("add_task: %d tasks in %.1f ms (%.0f tasks/s; every task.json is synced)\n",
                kInserted, ms, kInserted * 1000.0 / ms);
    std::filesystem::remove_all(dir);
  }

  // A directory of 100,000 tasks, written directly (syncing each would dominate).
  auto dir = fresh_dir("taskmill-bench-reopen");
  for (int i = 1; i <= kTasks; ++i) {
    Task t = Task::create("task " + std::to_string(i));
    t.id = "t-" + std::to_string(i);
    t.reporter = "user";
    t.created_at = 1'700'000'000'000 + i;
    if (i % 3 == 0) t.label = "docs";
    if (i % 2 == 0) t.status = Status::kFinished;
    auto folder = dir / "tasks" / t.id;
    std::filesystem::create_directories(folder);
    // Each task goes straight into tasks/<id>/task.json as pretty JSON, without going through the
    // Mill.
    std::ofstream(folder / "task.json") << t.to_pretty_json();
  }
  {
    auto start = Clock::now();
    // Only the open call is timed. A failure is printed with its error and ends the program.
    auto mill = Mill::open(dir);
    double ms = ms_since(start);
    if (!mill) {
      std::printf("reopen failed: %s\n", mill.error().display().c_str());
      return 1;
    }
    std::printf("reopen: %d tasks in %.1f ms\n", kTasks, ms);
    (*mill)->on_event([](const MillRef&, const Event&) {});

    // The query text is fixed and is dereferenced without a check.
    auto q = *query::Query::create("docs AND task.status = todo");
    start = Clock::now();
    auto found = (*mill)->find_tasks(q);
    std::printf("find_tasks over %d tasks: %zu found in %.1f ms\n", kTasks, found.size(),
                ms_since(start));
  }
  std::filesystem::remove_all(dir);

  // The same workload runs twice in a fresh directory, first without an observer and then with
  // one, so the two lines can be compared.
  for (bool observed : {false, true}) {
    auto edir = fresh_dir("taskmill-bench-emit");
    auto mill = Mill::create(edir);
    if (observed) mill->on_event([](const MillRef&, const Event&) {});
    // Text chunks skip the log, so this measures the emit path itself; without an observer
    // the default log prints nothing for them either.
    auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      mill->emit(Event("text_chunk_received").with_task("t-1").with_data({{"content", "x"}}));
    }
    double ms = ms_since(start);
    std::printf("emit (%s observer): %d events in %.1f ms (%.0f events/s)\n",
                observed ? "one" : "no", kEvents, ms, kEvents * 1000.0 / ms);
    start = Clock::now();
    // A tenth as many events, with a name that is not a text chunk.
    for (int i = 0; i < kEvents / 10; ++i) mill->emit(Event("custom").with_task("t-1"));
    ms = ms_since(start);
    std::printf("emit logged events (%s observer): %d in %.1f ms\n", observed ? "one" : "no",
                kEvents / 10, ms);
    std::filesystem::remove_all(edir);
  }
  return 0;
}
