#include "taskmill/mill/store.h"

#include "taskmill/base/fs.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace taskmill::store {

namespace {

// A JSON problem met while loading becomes an I/O error carrying its message.
// A file that does not parse is data loss, not bad input from the caller.
Error as_io(const Error& e) {
  if (e.kind() == ErrorKind::kIo) return e;
  return Error(ErrorKind::kIo, e.display(), ErrorCode::kDataLoss);
}

bool is_missing(const Error& e) { return e.code() == ErrorCode::kNotFound; }

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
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
  if (!is_plain_file_name(task.id)) return fail(Error::io("invalid task id " + task.id));
  return fs::write_atomic(task_dir(dir, task.id) / "task.json", task.to_pretty_json());
}

Result<void> save_replies(const stdfs::path& dir, std::string_view id,
                          const std::vector<Reply>& replies) {
  if (!is_plain_file_name(id)) return fail(Error::io("invalid task id " + std::string(id)));
  std::string text;
  for (const auto& r : replies) {
    text += r.to_json_line();
    text += '\n';
  }
  return fs::write_atomic(task_dir(dir, id) / "replies.jsonl", text);
}

Result<void> append_reply(const stdfs::path& dir, std::string_view id, const Reply& reply) {
  if (!is_plain_file_name(id)) return fail(Error::io("invalid task id " + std::string(id)));
  return fs::append_line(task_dir(dir, id) / "replies.jsonl", reply.to_json_line());
}

Result<void> save_result(const stdfs::path& dir, std::string_view id,
                         const std::optional<Json>& result) {
  if (!result) return {};
  if (!is_plain_file_name(id)) return fail(Error::io("invalid task id " + std::string(id)));
  return fs::write_atomic(result_path(dir, id), to_pretty(*result));
}

Result<std::vector<Reply>> load_replies(const stdfs::path& dir, std::string_view id) {
  auto text = fs::read_file(task_dir(dir, id) / "replies.jsonl");
  if (!text) {
    if (is_missing(text.error())) return std::vector<Reply>{};
    return fail(text.error());
  }
  std::vector<Reply> replies;
  std::optional<Error> error;
  bool unterminated_tail = !text->empty() && text->back() != '\n';
  std::size_t remaining = text->size();
  fs::for_each_line(*text, [&](std::string_view line) {
    remaining -= std::min(remaining, line.size() + 1);
    if (error || line.empty()) return;
    auto json = parse_json(line);
    Result<Reply> reply = json ? Reply::from_json(*json) : Result<Reply>(fail(json.error()));
    if (reply) {
      replies.push_back(std::move(*reply));
    } else if (!(unterminated_tail && remaining == 0)) {
      error = as_io(reply.error());
    }
    // An unterminated last line that does not read is an append cut short by a crash: the
    // reply it held was never acknowledged, so it is dropped rather than failing the open.
  });
  if (error) return fail(*error);
  return replies;
}

Result<std::optional<Json>> load_result(const stdfs::path& dir, std::string_view id) {
  auto text = fs::read_file(result_path(dir, id));
  if (!text) {
    if (is_missing(text.error())) return std::optional<Json>();
    return fail(text.error());
  }
  auto value = parse_json(*text);
  if (!value) return fail(as_io(value.error()));
  return std::optional<Json>(std::move(*value));
}

Result<Task> load_task(const stdfs::path& dir, std::string_view id) {
  auto text = fs::read_file(task_dir(dir, id) / "task.json");
  if (!text) return fail(text.error());
  auto json = parse_json(*text);
  if (!json) return fail(as_io(json.error()));
  auto task = Task::from_json(*json);
  if (!task) return fail(as_io(task.error()));
  // The id decides where later writes go: it must name a file inside tasks/.
  if (!is_plain_file_name(task->id)) {
    return fail(Error::io("invalid task id " + quote_json(task->id)));
  }
  auto replies = load_replies(dir, id);
  if (!replies) return fail(replies.error());
  task->replies = std::move(*replies);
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

Result<std::vector<Task>> load_all_tasks(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir / "tasks", ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  std::vector<std::string> names;
  stdfs::directory_iterator it(dir / "tasks", ec);
  if (ec) return std::vector<Task>{};
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    if (!stdfs::is_regular_file(it->path() / "task.json", entry_ec)) continue;
    names.push_back(it->path().filename().string());
  }

  // Reading and parsing dominate a reopen, and folders are independent: a few threads share
  // them. The first failure in listing order is the one reported.
  std::vector<std::optional<Result<Task>>> loaded(names.size());
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::min(threads, std::max<std::size_t>(1, names.size() / 256));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) loaded[i] = load_task(dir, names[i]);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  std::vector<Task> tasks;
  tasks.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Result<Task>& task = *loaded[i];
    if (!task) {
      const Error& e = task.error();
      return fail(Error(ErrorKind::kIo, "task " + names[i] + " could not be read: " + e.display(),
                        e.code(), e.os_errno()));
    }
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

}  // namespace taskmill::store
