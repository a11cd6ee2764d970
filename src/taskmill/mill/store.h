// The Mill directory on disk.
//
//   tasks/<id>/task.json         the task record, pretty JSON (two-space indent, no final
//                                newline), replaced atomically after every change
//   tasks/<id>/replies.jsonl     one compact reply per line; appended, or replaced whole
//                                when the replies are edited
//   tasks/<id>/result.json       the result value alone, pretty JSON, replaced atomically
//   tasks/<id>/outputs/<call>.txt  the full output of one offloaded tool call
//   events.jsonl                 the event log, one compact event per line, appended
//                                (read through event_log.h)
//   cache/                       caches of the log, each rebuilt when missing, stale or
//                                damaged, never needed to read the rest: events.index
//                                (event_index.h) and stats.json (stats_checkpoint.h)
//
// Writes never leave a torn file: replaces go through a synced temporary file and a rename,
// and a reader drops an unterminated last line of a log that does not parse (the trace of an
// append cut short by a crash). Every function here is synchronous and may be called from
// any thread; callers never hold a Mill lock while calling them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/fs.h"
#include "taskmill/base/result.h"
#include "taskmill/records/reply.h"
#include "taskmill/records/task.h"

namespace taskmill::store {

namespace stdfs = std::filesystem;

stdfs::path task_dir(const stdfs::path& dir, std::string_view id);
stdfs::path result_path(const stdfs::path& dir, std::string_view id);
// "tasks/<task id>/outputs/<call id>.txt", relative to the Mill directory.
std::string output_path(std::string_view task_id, std::string_view call_id);
// Writes a tool's full output; the relative path, or none when the write failed or the ids
// are not plain file names.
std::optional<std::string> write_tool_output(const stdfs::path& dir, std::string_view task_id,
                                             std::string_view call_id, std::string_view bytes);

// Whether `name` can name a file directly inside a directory: not empty, not "." or "..",
// no "/" and no NUL. Ids from files and models are checked with it before they become paths.
bool is_plain_file_name(std::string_view name);

// task.json only.
Result<void> save_task(const stdfs::path& dir, const Task& task);
// The whole replies file, replaced.
Result<void> save_replies(const stdfs::path& dir, std::string_view id,
                          const std::vector<Reply>& replies);
// One reply appended.
Result<void> append_reply(const stdfs::path& dir, std::string_view id, const Reply& reply);
// result.json; nothing is written without a result.
Result<void> save_result(const stdfs::path& dir, std::string_view id,
                         const std::optional<Json>& result);

// The three writers above made to last as far as `durability` says, whatever the process-wide
// setting (fs.h): for a Mill written aside and synced once before it is moved into place.
Result<void> save_task(const stdfs::path& dir, const Task& task, fs::Durability durability);
Result<void> save_replies(const stdfs::path& dir, std::string_view id,
                          const std::vector<Reply>& replies, fs::Durability durability);
Result<void> save_result(const stdfs::path& dir, std::string_view id,
                         const std::optional<Json>& result, fs::Durability durability);

// task.json, then its replies and result. Errors are kIo naming the file (and the line of
// replies.jsonl): "tasks/<id>/<file>[ line N]: <reason>". A task.json whose id is not its
// folder's name is refused. With `final_replies_on_disk`, a finished or failed task's
// replies are not read (Task::replies_on_disk).
Result<Task> load_task(const stdfs::path& dir, std::string_view id,
                       bool final_replies_on_disk = false);
// No file gives no replies; blank lines are skipped; one bad line fails the load.
Result<std::vector<Reply>> load_replies(const stdfs::path& dir, std::string_view id);
// No file gives no result.
Result<std::optional<Json>> load_result(const stdfs::path& dir, std::string_view id);

// The largest task number among the entries of tasks/ (files count too), or 0.
std::uint32_t max_existing_task_id(const stdfs::path& dir);

enum class OpenMode {
  kWrite,     // creates tasks/, removes temporaries left by writers that died, seals logs
  kReadOnly,  // touches nothing
};

// A task folder that holds records of a task (replies.jsonl, result.json, outputs/) but no
// task.json file to load it from.
struct DamagedFolder {
  std::string name;     // the folder's name under tasks/
  std::string message;  // "task.json is missing; replies.jsonl, result.json remain"
  bool operator==(const DamagedFolder&) const = default;
};

// One state of a file or folder as stat(2) tells it: a replace, an edit in place or a touch
// changes at least one field. All zero for a path that does not exist.
struct FileStamp {
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A task folder's state when its records were read: the folder (files added, removed or
// renamed into it, temporaries included), task.json, and result.json. Taken before reading,
// so a change made during the read shows as a change next time.
struct TaskStamps {
  FileStamp folder;
  FileStamp record;
  FileStamp result;
  bool operator==(const TaskStamps&) const = default;
};

// What a cache remembers of task folders (task_index.h keeps one).
class KnownTasks {
 public:
  virtual ~KnownTasks() = default;
  // The stamps the folder `name` had when it was remembered, or none.
  virtual const TaskStamps* stamps(std::string_view name) const = 0;
  // The remembered record and result, without replies; none when the entry does not read.
  virtual std::optional<Task> task(std::string_view name) const = 0;
};

struct LoadOptions {
  // Finished and failed tasks leave their replies on disk (Task::replies_on_disk).
  bool final_replies_on_disk = false;
  // A folder whose stamps still match what this remembers is taken from it, unread.
  const KnownTasks* known = nullptr;
  // Filled with the stamps each returned task was read with, in the same order.
  std::vector<TaskStamps>* stamps = nullptr;
  // Set to how many of the returned tasks came from `known`.
  std::size_t* from_known = nullptr;
};

// Every task under tasks/ that has a task.json, in no particular order. Errors: kIo with
// "task <name> could not be read: <file>[ line N]: <reason>". Damaged folders are skipped
// and, when `damaged` is given, listed there by name; a folder holding nothing but
// temporaries (a crash during a task's first write) or nothing at all is not damaged.
Result<std::vector<Task>> load_all_tasks(const stdfs::path& dir, OpenMode mode = OpenMode::kWrite,
                                         std::vector<DamagedFolder>* damaged = nullptr,
                                         const LoadOptions& options = {});

// Makes an append-only log end with a whole line, so the next append cannot run on from a
// line a crash cut short: a cut line is removed (its record was never acknowledged), a whole
// line that only lacks its newline gets one. Nothing happens to a missing file.
void seal_log_tail(const stdfs::path& path);

// Removes the temporaries of atomic writes in a task's folder (and its outputs/) whose
// writing process no longer exists.
void remove_stale_temporaries(const stdfs::path& dir, std::string_view id);
// The same in one folder. A file whose writer is still alive (this process, or another one
// writing right now) is left alone.
void remove_stale_temporaries_in(const stdfs::path& folder);

}  // namespace taskmill::store
