#include "taskmill/mill/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "taskmill/base/fs.h"
#include "taskmill/base/text.h"
#include "taskmill/mill/event_log.h"

namespace taskmill::store {

namespace {

// A problem met while loading becomes an I/O error: a file that does not parse is data
// loss, not bad input from the caller; an OS error keeps its own code and errno.
Error as_io(const Error& e) {
  if (e.kind() == ErrorKind::kIo) return e;
  return Error(ErrorKind::kIo, e.display(), ErrorCode::kDataLoss);
}

bool is_missing(const Error& e) { return e.code() == ErrorCode::kNotFound; }

// Finished or failed: a task whose conversation no run will continue.
bool is_final(const Task& t) { return t.is_finished() || t.is_failed(); }

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

stdfs::path task_dir(const stdfs::path& dir, std::string_view id) {
  return dir / "tasks" / std::string(id);
}

stdfs::path result_path(const stdfs::path& dir, std::string_view id) {
  return task_dir(dir, id) / "result.json";
}

std::string output_path(std::string_view task_id, std::string_view call_id) {
  return "tasks/" + std::string(task_id) + "/outputs/" + std::string(call_id) + ".txt";
}

std::optional<std::string> write_tool_output(const stdfs::path& dir, std::string_view task_id,
                                             std::string_view call_id, std::string_view bytes) {
  // Call ids come from the model: never let one steer the write out of the task's folder.
  if (!is_plain_file_name(task_id) || !is_plain_file_name(call_id)) return std::nullopt;
  std::string relative = output_path(task_id, call_id);
  if (!fs::write_atomic(dir / relative, bytes)) return std::nullopt;
  return relative;
}

Result<void> save_task(const stdfs::path& dir, const Task& task) {
  return save_task(dir, task, fs::durability());
}

Result<void> save_task(const stdfs::path& dir, const Task& task, fs::Durability durability) {
  if (!is_plain_file_name(task.id)) return fail(Error::io("invalid task id " + task.id));
  return fs::write_atomic(task_dir(dir, task.id) / "task.json", task.to_pretty_json(), durability);
}

Result<void> save_replies(const stdfs::path& dir, std::string_view id,
                          const std::vector<Reply>& replies) {
  return save_replies(dir, id, replies, fs::durability());
}

Result<void> save_replies(const stdfs::path& dir, std::string_view id,
                          const std::vector<Reply>& replies, fs::Durability durability) {
  if (!is_plain_file_name(id)) return fail(Error::io("invalid task id " + std::string(id)));
  std::string text;
  for (const auto& r : replies) {
    text += r.to_json_line();
    text += '\n';
  }
  return fs::write_atomic(task_dir(dir, id) / "replies.jsonl", text, durability);
}

Result<void> append_reply(const stdfs::path& dir, std::string_view id, const Reply& reply) {
  if (!is_plain_file_name(id)) return fail(Error::io("invalid task id " + std::string(id)));
  return fs::append_line(task_dir(dir, id) / "replies.jsonl", reply.to_json_line());
}

Result<void> save_result(const stdfs::path& dir, std::string_view id,
                         const std::optional<Json>& result) {
  return save_result(dir, id, result, fs::durability());
}

Result<void> save_result(const stdfs::path& dir, std::string_view id,
                         const std::optional<Json>& result, fs::Durability durability) {
  if (!result) return {};
  if (!is_plain_file_name(id)) return fail(Error::io("invalid task id " + std::string(id)));
  return fs::write_atomic(result_path(dir, id), to_pretty(*result), durability);
}

namespace {

// Error texts may quote what the parser read; keep them valid UTF-8 so every caller can show
// them.
std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t bad = text::invalid_utf8_at(s);
    if (bad == std::string_view::npos) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, bad));
    out.append("\xEF\xBF\xBD");
    s.remove_prefix(bad + 1);
  }
  return out;
}

// "tasks/<id>/<file>", the name load errors use.
std::string shown(std::string_view id, std::string_view file) {
  return "tasks/" + std::string(id) + "/" + std::string(file);
}

// Names the file (and line) in the text; the code and errno are what as_io makes of the
// cause, so callers can still tell a missing or unreadable file from a corrupt one.
Error file_error(std::string_view id, std::string_view file, const Error& cause,
                 std::string_view message) {
  Error io = as_io(cause);
  return Error(ErrorKind::kIo, lossy(shown(id, file) + ": " + std::string(message)), io.code(),
               io.os_errno())
      .with_path(cause.path());
}

Error file_error(std::string_view id, std::string_view file, const Error& cause) {
  return file_error(id, file, cause, cause.display());
}

// A file whose bytes do not read back as its record.
Error corrupt_file(std::string_view id, std::string_view file, std::string_view message) {
  return Error(ErrorKind::kIo, lossy(shown(id, file) + ": " + std::string(message)),
               ErrorCode::kDataLoss);
}

// "invalid UTF-8 at line L, column C" for the first bad byte of a file.
std::optional<std::string> utf8_problem(std::string_view text) {
  std::size_t bad = text::invalid_utf8_at(text);
  if (bad == std::string_view::npos) return std::nullopt;
  std::string_view before = text.substr(0, bad);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = before.rfind('\n');
  std::size_t column = bad - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "invalid UTF-8 at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// A one-line document is parsed on its own, so the parser's "line 1" says nothing: the
// caller names the file's line instead.
std::string without_line_one(std::string message) {
  constexpr std::string_view kAt = "at line 1, column ";
  if (auto pos = message.find(kAt); pos != std::string::npos)
    message.replace(pos, kAt.size(), "at column ");
  return message;
}

// Reads a record file whole; ENOENT is passed back as none.
Result<std::optional<std::string>> read_record(const stdfs::path& dir, std::string_view id,
                                               std::string_view file) {
  auto text = fs::read_file(task_dir(dir, id) / std::string(file));
  if (!text) {
    if (is_missing(text.error())) return std::optional<std::string>();
    return fail(file_error(id, file, text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::vector<Reply>> load_replies(const stdfs::path& dir, std::string_view id) {
  constexpr std::string_view kFile = "replies.jsonl";
  auto read = read_record(dir, id, kFile);
  if (!read) return fail(read.error());
  if (!*read) return std::vector<Reply>{};
  const std::string& text = **read;
  std::vector<Reply> replies;
  std::optional<Error> error;
  bool unterminated_tail = !text.empty() && text.back() != '\n';
  std::size_t remaining = text.size();
  std::size_t line_number = 0;
  fs::for_each_line(text, [&](std::string_view line) {
    remaining -= std::min(remaining, line.size() + 1);
    ++line_number;
    if (error || line.empty()) return;
    // An unterminated last line that does not read is an append cut short by a crash: the
    // reply it held was never acknowledged, so it is dropped rather than failing the open.
    bool torn_tail = unterminated_tail && remaining == 0;
    std::string where = " line " + std::to_string(line_number);
    if (auto bad = text::invalid_utf8_at(line); bad != std::string_view::npos) {
      if (!torn_tail) {
        error = corrupt_file(id, std::string(kFile) + where,
                             "invalid UTF-8 at column " + std::to_string(bad + 1));
      }
      return;
    }
    auto json = parse_json(line, kMaxRecordDepth);
    Result<Reply> reply = json ? Reply::from_json(*json) : Result<Reply>(fail(json.error()));
    if (reply) {
      replies.push_back(std::move(*reply));
    } else if (!torn_tail) {
      error = file_error(id, std::string(kFile) + where, reply.error(),
                         without_line_one(reply.error().display()));
    }
  });
  if (error) return fail(*error);
  return replies;
}

Result<std::optional<Json>> load_result(const stdfs::path& dir, std::string_view id) {
  constexpr std::string_view kFile = "result.json";
  auto read = read_record(dir, id, kFile);
  if (!read) return fail(read.error());
  if (!*read) return std::optional<Json>();
  if (auto bad = utf8_problem(**read)) return fail(corrupt_file(id, kFile, *bad));
  auto value = parse_json(**read, kMaxRecordDepth);
  if (!value) return fail(file_error(id, kFile, value.error()));
  return std::optional<Json>(std::move(*value));
}

Result<Task> load_task(const stdfs::path& dir, std::string_view id, bool final_replies_on_disk) {
  constexpr std::string_view kFile = "task.json";
  auto read = read_record(dir, id, kFile);
  if (!read) return fail(read.error());
  if (!*read) return fail(file_error(id, kFile, Error::from_errno(ENOENT)));
  if (auto bad = utf8_problem(**read)) return fail(corrupt_file(id, kFile, *bad));
  auto json = parse_json(**read, kMaxRecordDepth);
  if (!json) return fail(file_error(id, kFile, json.error()));
  auto task = Task::from_json(*json);
  if (!task) return fail(file_error(id, kFile, task.error()));
  // The folder is the task's identity on disk: a record naming another id would replace that
  // task in memory and send later writes to the other folder.
  if (task->id != id) {
    return fail(corrupt_file(id, kFile, "holds id " + quote_json(task->id) + ", not the folder's"));
  }
  if (final_replies_on_disk && is_final(*task)) {
    task->replies_on_disk = true;
  } else {
    auto replies = load_replies(dir, id);
    if (!replies) return fail(replies.error());
    task->replies = std::move(*replies);
  }
  auto result = load_result(dir, id);
  if (!result) return fail(result.error());
  task->result = std::move(*result);
  return task;
}

std::uint32_t max_existing_task_id(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir / "tasks", ec);
  if (ec) return 0;
  std::uint32_t max = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::uint32_t n = numeric_id(it->path().filename().string());
    if (n != kNoTaskNumber && n > max) max = n;
  }
  return max;
}

namespace {

// The pid inside a temporary name of write_atomic ("." + name + ".tmp." + pid + "." + n), or
// none when `name` is not one.
std::optional<pid_t> temp_writer(std::string_view name) {
  if (!name.starts_with(".")) return std::nullopt;
  auto counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || counter_dot == 0) return std::nullopt;
  auto pid_dot = name.rfind('.', counter_dot - 1);
  if (pid_dot == std::string_view::npos || !name.substr(0, pid_dot).ends_with(".tmp"))
    return std::nullopt;
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 10 &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view pid = name.substr(pid_dot + 1, counter_dot - pid_dot - 1);
  if (!digits(pid) || !digits(name.substr(counter_dot + 1))) return std::nullopt;
  long long value = std::stoll(std::string(pid));
  if (value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_stale_temporaries_in(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto pid = temp_writer(name);
    std::error_code entry_ec;
    if (!pid || !it->is_regular_file(entry_ec)) continue;
    if (process_gone(*pid)) stdfs::remove(it->path(), entry_ec);
  }
}

void seal_log_tail(const stdfs::path& path) {
  // Only the end is read: a log of any size is sealed in a read or two.
  auto last = event_log::unterminated_tail(path);
  if (!last) return;
  std::uint64_t start = last->offset;
  std::string_view tail = last->text;
  if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  // A tail that reads whole lost only its newline; anything else is a line cut short, whose
  // record was never acknowledged. Either way the next append starts a line of its own.
  std::error_code ec;
  if (parse_json(tail, kMaxRecordDepth)) {
    // The missing newline alone; a failure leaves the file as it was, and opening goes on.
    ignore_error(fs::append_line(path, ""));
  } else {
    stdfs::resize_file(path, start, ec);
  }
}

void remove_stale_temporaries(const stdfs::path& dir, std::string_view id) {
  remove_stale_temporaries_in(task_dir(dir, id));
  remove_stale_temporaries_in(task_dir(dir, id) / "outputs");
}

namespace {

// Why a folder without a loadable task.json is damaged, or none when it holds no record of a
// task either.
std::optional<std::string> damage_of(const stdfs::path& folder) {
  std::error_code ec;
  auto record = stdfs::symlink_status(folder / "task.json", ec);
  std::string what;
  if (ec || record.type() == stdfs::file_type::not_found) {
    what = "task.json is missing";
  } else if (record.type() == stdfs::file_type::directory) {
    what = "task.json is a directory";
  } else if (record.type() == stdfs::file_type::symlink) {
    what = "task.json is a link to nothing readable";
  } else {
    what = "task.json is not a regular file";
  }
  std::string remain;
  for (std::string_view name : {"replies.jsonl", "result.json", "outputs"}) {
    std::error_code entry_ec;
    if (stdfs::exists(stdfs::symlink_status(folder / std::string(name), entry_ec))) {
      remain += (remain.empty() ? "" : ", ") + std::string(name);
    }
  }
  if (remain.empty()) {
    if (what == "task.json is missing") return std::nullopt;
    return what;
  }
  return what + "; " + remain + " remain" + (remain.find(',') == std::string::npos ? "s" : "");
}

FileStamp stamp_at(int dirfd, const char* path) {
  struct stat st;
  if (::fstatat(dirfd, path, &st, 0) != 0) return {};
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          ns(st.st_mtim), ns(st.st_ctim)};
}

// The stamps of tasks/<name>, looked up from an open tasks/ (a reopen stamps every folder:
// the shorter walk is most of the cost).
TaskStamps stamps_of(int tasks_fd, const std::string& name, bool with_result) {
  std::string path = name + "/task.json";
  TaskStamps s;
  s.folder = stamp_at(tasks_fd, name.c_str());
  s.record = stamp_at(tasks_fd, path.c_str());
  if (with_result) {
    path.replace(name.size() + 1, std::string::npos, "result.json");
    s.result = stamp_at(tasks_fd, path.c_str());
  }
  return s;
}

// The task in `name` as `known` remembers it, when the folder has not changed since: with
// its replies read unless they may stay on disk. None when it must be read from its files.
std::optional<Result<Task>> remembered(const stdfs::path& dir, int tasks_fd,
                                       const std::string& name, OpenMode mode,
                                       const LoadOptions& options, TaskStamps& stamps) {
  const TaskStamps* then = options.known ? options.known->stamps(name) : nullptr;
  if (!then) return std::nullopt;
  // A result.json that was not there then would have changed the folder's stamp coming in;
  // one that was is stamped itself, to see an edit in place.
  stamps = stamps_of(tasks_fd, name, then->result.ino != 0);
  if (stamps != *then || !stamps.record.ino) return std::nullopt;
  std::optional<Task> task = options.known->task(name);
  if (!task || task->id != name) return std::nullopt;
  if (options.final_replies_on_disk && is_final(*task)) {
    task->replies_on_disk = true;
    return Result<Task>(std::move(*task));
  }
  if (mode == OpenMode::kWrite) seal_log_tail(task_dir(dir, name) / "replies.jsonl");
  auto replies = load_replies(dir, name);
  if (!replies) return Result<Task>(fail(replies.error()));
  task->replies = std::move(*replies);
  return Result<Task>(std::move(*task));
}

}  // namespace

Result<std::vector<Task>> load_all_tasks(const stdfs::path& dir, OpenMode mode,
                                         std::vector<DamagedFolder>* damaged,
                                         const LoadOptions& options) {
  std::error_code ec;
  if (mode == OpenMode::kWrite) {
    stdfs::create_directories(dir / "tasks", ec);
    if (ec) return fail(Error::from_errno(ec.value()).with_path((dir / "tasks").string()));
  }
  // Every folder, with or without task.json: a crash during a task's first write leaves a
  // folder holding only a temporary.
  std::vector<std::string> names;
  stdfs::directory_iterator it(dir / "tasks", ec);
  if (ec) return std::vector<Task>{};
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    names.push_back(it->path().filename().string());
  }

  // Reading and parsing dominate a reopen, and folders are independent: a few threads share
  // them. The first failure in listing order is the one reported.
  std::vector<std::optional<Result<Task>>> loaded(names.size());
  std::vector<std::optional<std::string>> damage(names.size());
  std::vector<TaskStamps> stamps(names.size());
  int tasks_fd = ::open((dir / "tasks").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (tasks_fd < 0) return std::vector<Task>{};
  std::vector<char> from_known(names.size(), 0);
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::min(threads, std::max<std::size_t>(1, names.size() / 256));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      if (auto task = remembered(dir, tasks_fd, names[i], mode, options, stamps[i])) {
        loaded[i] = std::move(*task);
        from_known[i] = 1;
        continue;
      }
      stdfs::path folder = task_dir(dir, names[i]);
      if (mode == OpenMode::kWrite) {
        remove_stale_temporaries(dir, names[i]);
        seal_log_tail(folder / "replies.jsonl");
      }
      std::error_code file_ec;
      if (!stdfs::is_regular_file(folder / "task.json", file_ec)) {
        damage[i] = damage_of(folder);
        continue;
      }
      if (options.stamps) stamps[i] = stamps_of(tasks_fd, names[i], true);
      loaded[i] = load_task(dir, names[i], options.final_replies_on_disk);
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  ::close(tasks_fd);

  std::vector<Task> tasks;
  tasks.reserve(names.size());
  if (options.stamps) options.stamps->clear();
  std::size_t known = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (damage[i] && damaged) damaged->push_back(DamagedFolder{lossy(names[i]), *damage[i]});
    if (!loaded[i]) continue;
    Result<Task>& task = *loaded[i];
    if (!task) {
      const Error& e = task.error();
      return fail(Error(ErrorKind::kIo,
                        "task " + lossy(names[i]) + " could not be read: " + e.display(), e.code(),
                        e.os_errno()));
    }
    tasks.push_back(std::move(*task));
    if (options.stamps) options.stamps->push_back(stamps[i]);
    known += from_known[i];
  }
  if (options.from_known) *options.from_known = known;
  return tasks;
}

}  // namespace taskmill::store
