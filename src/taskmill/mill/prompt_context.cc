/*
 * Builds the values that prompt templates can read about a task (its id, today's date, the
 * directory, the platform, the kernel release and what is left of each budget) and a "context"
 * text made from the built-in block. context_values reads the limits from the Policy and the
 * counters from the Stats, and renders each line of kContextBlock with those values. os_version
 * runs `uname -r` once per process and keeps the answer. register_template_functions adds query
 * functions to the Mill's prompt builder; each holds only a weak pointer and fails once the Mill
 * is gone.
 */
#include "taskmill/mill/prompt_context.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "taskmill/base/clock.h"
#include "taskmill/base/text.h"
#include "taskmill/mill/mill.h"
#include "taskmill/prompts/builtin.h"

// Passed to posix_spawnp so that uname runs with this process's environment.
extern char** environ;

namespace taskmill::prompts {

namespace {

// Every failure (no pipe, no spawn) gives "", never an error. The pipe is O_CLOEXEC so the child
// does not inherit the read end. dup2 puts the write end on the child's stdout, and stderr is sent
// to /dev/null.
std::string run_uname() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "uname";
  char arg1[] = "-r";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "uname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading. Without this, read would never see end of file
  // while this process still held a writer.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status;
    // Reaps the child. The exit status is not checked, so any output is used whatever uname
    // returned.
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  // Decode lossily: invalid bytes become U+FFFD.
  std::string clean;
  // next_char advances `pos` past each character (one or more bytes), so the loop ends once the
  // whole output is consumed.
  for (std::size_t pos = 0; pos < out.size();) text::append_utf8(clean, text::next_char(out, pos));
  return std::string(text::trim(clean));
}

std::string today_utc() {
  // Floors the system clock to whole days and formats the result as YYYY-MM-DD, always 10
  // characters (the test checks the length).
  auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day ymd{days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// "" when there is no limit. Otherwise the amount left, held at zero once it is used up: a limit
// of 10 with 12 used gives "0", not a wrapped-around unsigned value.
std::string remaining(std::optional<std::uint64_t> limit, std::uint64_t used) {
  if (!limit) return "";
  return std::to_string(*limit > used ? *limit - used : 0);
}

}  // namespace

const std::string& os_version() {
  static const std::string version = run_uname();
  return version;
}

TemplateValues context_values(const std::filesystem::path& dir, const Policy& policy,
                              const Stats& stats, std::string_view task_id) {
  std::string time_remaining;
  // Left "" unless there is a time limit and the task has started.
  if (policy.max_time && stats.started_at() != 0) {
    std::uint64_t start = stats.started_at();
    // A finish time is used only when it is set and not before the start. Otherwise the clock
    // stands in, so a task that is still running counts the time so far.
    std::uint64_t end = stats.finished_at() >= start && stats.finished_at() != 0
                            ? stats.finished_at()
                            : now_millis();
    std::uint64_t elapsed = end > start ? end - start : 0;
    auto limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*policy.max_time).count());
    // Whole seconds, rounded down: a 100 s limit (100000 ms) with 5500 ms elapsed gives 94500 /
    // 1000 = 94, so "94s".
    time_remaining = std::to_string((limit > elapsed ? limit - elapsed : 0) / 1000) + "s";
  }
  TemplateValues values{
      {"task_id", std::string(task_id)},
      {"date", today_utc()},
      {"dir", dir.string()},
      {"platform", "linux"},
      {"os_version", os_version()},
      {"turns_remaining", policy.max_turns ? remaining(std::uint64_t{*policy.max_turns},
                                                       stats.event_count(event_names::kTurnStarted))
                                           : ""},
      {"input_tokens_remaining", remaining(policy.max_input_tokens, stats.input_tokens())},
      {"output_tokens_remaining", remaining(policy.max_output_tokens, stats.output_tokens())},
      {"time_remaining", time_remaining},
  };
  // Leading and trailing newlines are trimmed so the block yields no empty first or last line.
  std::string_view block = kContextBlock;
  while (!block.empty() && (block.front() == '\n' || block.front() == '\r')) block.remove_prefix(1);
  while (!block.empty() && (block.back() == '\n' || block.back() == '\r')) block.remove_suffix(1);
  std::string context;
  std::size_t pos = 0;
  // `pos <= size` lets the last line, which has no newline after it, still be rendered. The loop
  // ends through the break when no newline is left.
  while (pos <= block.size()) {
    auto end = block.find('\n', pos);
    std::string_view line =
        block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    PlainRender rendered = render_template_values_counted(line, values);
    // A line whose render fills no value is left out; in the test this is a line whose limit is
    // unset and whose value is empty. The kept lines are joined by "\n" with no trailing newline.
    if (rendered.filled > 0) {
      if (!context.empty()) context += "\n";
      context += rendered.text;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  // "context" is added last, after the block was rendered, so the block's own lines cannot refer
  // to it.
  values.emplace_back("context", std::move(context));
  return values;
}

void register_template_functions(const std::shared_ptr<Mill>& mill) {
  std::weak_ptr<Mill> weak = mill;
  // Wraps a selector. The arguments are parsed into a Query first, so a parse error fails before
  // the Mill is locked. A Mill that has been destroyed is reported as an error rather than used.
  auto with_query = [weak](auto select) {
    return [weak, select](std::string_view arguments) -> Result<std::optional<Json>> {
      auto q = query::Query::create(arguments);
      if (!q) return fail(q.error().to_error());
      MillRef m = weak.lock();
      if (!m) return fail(Error::message("template function cannot outlive its Mill"));
      return select(*m, *q);
    };
  };
  auto& prompt = mill->prompt();
  prompt.set_template_function(
      "find_task", with_query([](Mill& m, const query::Query& q) -> std::optional<Json> {
        auto t = m.find_task(q);
        if (!t) return std::nullopt;
        return Json(t->to_json());
      }));
  prompt.set_template_function(
      "find_tasks", with_query([](Mill& m, const query::Query& q) -> std::optional<Json> {
        auto tasks = m.find_tasks(q);
        // An empty match gives nullopt rather than an empty array; the test shows such a call
        // renders as "".
        if (tasks.empty()) return std::nullopt;
        Json out = Json::array();
        for (const auto& t : tasks) out.push_back(Json(t.to_json()));
        return out;
      }));
  prompt.set_template_function(
      "find_event", with_query([](Mill& m, const query::Query& q) -> std::optional<Json> {
        auto e = m.find_event(q);
        if (!e) return std::nullopt;
        return e->to_json();
      }));
  prompt.set_template_function(
      "find_events", with_query([](Mill& m, const query::Query& q) -> std::optional<Json> {
        auto events = m.find_events(q);
        if (events.empty()) return std::nullopt;
        Json out = Json::array();
        for (const auto& e : events) out.push_back(e.to_json());
        return out;
      }));
  prompt.set_template_function(
      "find_result", with_query([](Mill& m, const query::Query& q) -> std::optional<Json> {
        // The Mill's optional is passed through unchanged, with no array built.
        return m.find_result(q);
      }));
  prompt.set_template_function(
      "find_results", with_query([](Mill& m, const query::Query& q) -> std::optional<Json> {
        auto results = m.find_results(q);
        if (results.empty()) return std::nullopt;
        return Json(results);
      }));
}

}  // namespace taskmill::prompts
