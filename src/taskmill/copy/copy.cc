#include "taskmill/copy/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "taskmill/base/fs.h"
#include "taskmill/mill/dir_lock.h"
#include "taskmill/mill/event_log.h"
#include "taskmill/pool/pool_store.h"
#include "taskmill/pool/url.h"

namespace taskmill::copy {

namespace {

namespace stdfs = std::filesystem;

// Batches: tasks per transaction (fewer when their conversations are long), events per
// transaction, and the log bytes written at a time.
constexpr std::size_t kTaskBatch = 200;
constexpr std::size_t kReplyBatch = 5000;
constexpr std::size_t kEventBatch = 1000;
constexpr std::size_t kLogChunkBytes = std::size_t{1} << 20;

Error usage(std::string text, ErrorCode code) {
  return Error(ErrorKind::kMessage, std::move(text), code);
}

// The same failure with more said before it.
Error prefixed(const Error& e, const std::string& before) {
  return Error(e.kind(), before + e.display(), e.code(), e.os_errno());
}

// The Mill directory to read, or why it is not one (the command's own wording).
Result<void> check_source_dir(const stdfs::path& dir) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) {
    return fail(Error::io(dir.string() + ": no such directory", ErrorCode::kNotFound));
  }
  if (!stdfs::exists(dir / "tasks", ec) && !stdfs::exists(event_log::path_in(dir), ec)) {
    return fail(
        Error::io(dir.string() + ": not a Mill directory (it has no tasks/ or events.jsonl)",
                  ErrorCode::kNotFound));
  }
  return {};
}

// Files under a task's outputs/: what the pool has no place for.
std::int64_t count_outputs(const stdfs::path& dir, std::string_view id) {
  std::error_code ec;
  std::int64_t n = 0;
  stdfs::directory_iterator it(store::task_dir(dir, id) / "outputs", ec);
  if (ec) return 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

// The task's number when its id is "t-N" as the pool writes ids back, else none.
std::optional<std::uint32_t> pool_number(std::string_view id) {
  std::uint32_t n = numeric_id(id);
  if (n == kNoTaskNumber || n == 0 || id != "t-" + std::to_string(n)) return std::nullopt;
  return n;
}

// An append-only file written in large pieces (synced with the rest of the copy).
class LogWriter {
 public:
  ~LogWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> open(const stdfs::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(Error::from_errno(errno).with_path(path.string()));
    return {};
  }
  Result<void> add(std::string_view line) {
    buffer_ += line;
    buffer_ += '\n';
    if (buffer_.size() >= kLogChunkBytes) return flush();
    return {};
  }
  Result<void> flush() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(failure(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
  }

 private:
  Error failure(int err) const {
    Error e = Error::from_errno(err);
    return Error(e.kind(), path_.string() + ": " + e.display(), e.code(), e.os_errno());
  }

  int fd_ = -1;
  stdfs::path path_;
  std::string buffer_;
};

// Everything written under `folder` made durable at once: one sync of its file system, where
// a sync per file would cost most of the copy's time.
Result<void> sync_all(const stdfs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).with_path(folder.string()));
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::from_errno(err).with_path(folder.string()));
  return {};
}

// Flushes `path`'s directory entry changes (a rename into it) to disk; best effort.
void sync_directory(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<Summary> directory_to_pool(const stdfs::path& dir, std::string_view url) {
  if (auto ok = check_source_dir(dir); !ok) return fail(ok.error());
  // No run may write the directory while it is copied: the copy would miss its later work
  // and could catch a task between two of its files. A directory this process cannot lock
  // (read-only, say) is one no run of this user writes either.
  std::optional<DirLock> lock;
  if (auto locked = DirLock::acquire(dir)) {
    lock.emplace(std::move(*locked));
  } else if (int err = locked.error().os_errno(); err != EACCES && err != EPERM && err != EROFS) {
    const Error& e = locked.error();
    return fail(
        Error(e.kind(), e.display() + "; copy it once its run has ended", e.code(), e.os_errno()));
  }

  std::vector<store::DamagedFolder> damaged;
  auto loaded = store::load_all_tasks(dir, store::OpenMode::kReadOnly, &damaged,
                                      {.final_replies_on_disk = true});
  if (!loaded) return fail(loaded.error());
  std::vector<Task> tasks = std::move(*loaded);

  auto opened = pool::PoolStore::open(url);
  if (!opened) return fail(opened.error());
  pool::PoolStore& pool = **opened;
  Summary summary;
  summary.source = dir.string();
  summary.target = pool.display_url();
  summary.left_out = std::move(damaged);

  auto contents = pool.contents();
  if (!contents) return fail(contents.error());
  if (contents->tasks || contents->events) {
    std::string what = contents->tasks && contents->events ? "tasks and events"
                       : contents->tasks                   ? "tasks"
                                                           : "events";
    return fail(usage("the pool " + quote_json(pool.pool_name()) + " already holds " + what +
                          "; a Mill is copied into an empty pool (name a new one with pool=NAME "
                          "in the URL)",
                      ErrorCode::kAlreadyExists));
  }

  // In id order, so the pool's tasks come back as the directory numbered them.
  std::erase_if(tasks, [&](const Task& t) {
    if (pool_number(t.id)) return false;
    summary.left_out.push_back(
        {t.id, "its id is not of the form t-N, which a pool needs; the task was not copied"});
    return true;
  });
  std::ranges::sort(tasks, {}, [](const Task& t) { return numeric_id(t.id); });

  std::int64_t total = static_cast<std::int64_t>(tasks.size());
  auto stopped = [&](const Error& e) {
    return prefixed(e, "copying into " + pool.display_url() + " stopped after " +
                           std::to_string(summary.tasks) + " of " + std::to_string(total) +
                           " tasks (the pool holds those; copy again into a new pool): ");
  };
  std::vector<Task> batch;
  std::size_t batch_replies = 0;
  auto flush = [&]() -> Result<void> {
    if (batch.empty()) return {};
    if (auto stored = pool.import_tasks(batch); !stored) return fail(stopped(stored.error()));
    for (const Task& t : batch) {
      ++summary.tasks;
      summary.replies += static_cast<std::int64_t>(t.replies.size());
      summary.results += t.result ? 1 : 0;
    }
    batch.clear();
    batch_replies = 0;
    return {};
  };
  for (Task& task : tasks) {
    if (task.replies_on_disk) {
      task.replies_on_disk = false;
      if (auto replies = store::load_replies(dir, task.id)) {
        task.replies = std::move(*replies);
      } else {
        summary.left_out.push_back(
            {task.id, replies.error().display() + "; the task was copied without its replies"});
      }
    }
    summary.outputs_not_copied += count_outputs(dir, task.id);
    batch_replies += task.replies.size();
    batch.push_back(std::move(task));
    task = Task();  // its replies are the batch's now; nothing of it is needed again
    if (batch.size() >= kTaskBatch || batch_replies >= kReplyBatch) {
      if (auto flushed = flush(); !flushed) return fail(flushed.error());
    }
  }
  if (auto flushed = flush(); !flushed) return fail(flushed.error());
  tasks = {};

  std::vector<Event> events;
  std::optional<Error> failed;
  auto append = [&]() -> bool {
    if (events.empty()) return true;
    if (auto appended = pool.append_events(events); !appended) {
      failed = prefixed(appended.error(),
                        "copying the event log into " + pool.display_url() + " stopped after " +
                            std::to_string(summary.events) +
                            " events (the pool holds those and every task; copy again into a "
                            "new pool): ");
      return false;
    }
    summary.events += static_cast<std::int64_t>(events.size());
    events.clear();
    return true;
  };
  event_log::for_each_event(event_log::path_in(dir), 0, [&](Event&& e, std::uint64_t) {
    events.push_back(std::move(e));
    return events.size() < kEventBatch || append();
  });
  if (!failed) append();
  if (failed) return fail(*failed);
  return summary;
}

Result<Summary> pool_to_directory(std::string_view url, const stdfs::path& dir) {
  if (dir.empty()) {
    return fail(usage("the target directory is an empty path", ErrorCode::kInvalidArgument));
  }
  stdfs::path target = stdfs::absolute(dir).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  std::error_code ec;
  auto status = stdfs::status(target, ec);
  bool exists = stdfs::exists(status);
  if (exists && !stdfs::is_directory(status)) {
    return fail(usage(dir.string() + " exists and is not a directory; copy into a new or empty "
                                     "directory",
                      ErrorCode::kAlreadyExists));
  }
  if (exists && !stdfs::is_empty(target, ec)) {
    return fail(usage(dir.string() + " is not empty; copy into a new or empty directory",
                      ErrorCode::kAlreadyExists));
  }

  auto opened = pool::PoolStore::open_existing(url);
  if (!opened) return fail(opened.error());
  pool::PoolStore& pool = **opened;
  Summary summary;
  summary.source = pool.display_url();
  summary.target = dir.string();

  // Everything is written into a hidden folder beside the target and moved into place at the
  // end: a failure or a crash leaves no partial Mill where the target was asked for.
  stdfs::path parent = target.parent_path();
  stdfs::create_directories(parent, ec);
  if (ec) return fail(Error::from_errno(ec.value()).with_path(parent.string()));
  stdfs::path building =
      parent / ("." + target.filename().string() + ".copying-" + std::to_string(::getpid()));
  stdfs::remove_all(building, ec);  // a leftover of an earlier copy by a process of this id
  stdfs::create_directories(building / "tasks", ec);
  if (ec) return fail(Error::from_errno(ec.value()).with_path(building.string()));
  struct Cleanup {
    stdfs::path path;
    ~Cleanup() {
      std::error_code ignored;
      if (!path.empty()) stdfs::remove_all(path, ignored);
    }
  } cleanup{building};

  std::optional<Error> failed;
  auto write_task = [&](Task&& task) -> bool {
    auto replies = pool.get_replies(task.id);
    if (!replies) {
      failed = replies.error();
      return false;
    }
    // Nothing under `building` is visible before the whole of it is synced and moved.
    constexpr auto kUnsynced = fs::Durability::kProcessCrash;
    Result<void> written = store::save_task(building, task, kUnsynced);
    if (written && !replies->empty()) {
      written = store::save_replies(building, task.id, *replies, kUnsynced);
    }
    if (written) written = store::save_result(building, task.id, task.result, kUnsynced);
    if (!written) {
      failed = written.error();
      return false;
    }
    ++summary.tasks;
    summary.replies += static_cast<std::int64_t>(replies->size());
    summary.results += task.result ? 1 : 0;
    return true;
  };
  if (auto listed = pool.for_each_task({}, write_task, pool::PoolStore::WithResult::kYes);
      !listed) {
    failed = listed.error();
  }
  if (failed) return fail(prefixed(*failed, "copying " + pool.display_url() + " failed: "));

  LogWriter log;
  if (auto made = log.open(event_log::path_in(building)); !made) return fail(made.error());
  auto events = pool.for_each_event(0, [&](pool::StoredEvent&& stored) {
    if (auto added = log.add(stored.event.to_json_line()); !added) {
      failed = added.error();
      return false;
    }
    ++summary.events;
    return true;
  });
  if (!events) failed = events.error();
  if (!failed) {
    if (auto done = log.flush(); !done) failed = done.error();
  }
  if (!failed) {
    if (auto synced = sync_all(building); !synced) failed = synced.error();
  }
  if (failed) return fail(prefixed(*failed, "copying " + pool.display_url() + " failed: "));

  // Into place: the whole folder when the target is new; its two entries when the target is
  // an empty directory already (which may be someone's working directory, kept as it is).
  auto move = [&](const stdfs::path& from, const stdfs::path& to) -> Result<void> {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      if (err == ENOTEMPTY || err == EEXIST) {
        return fail(usage(dir.string() + " was written to while the copy ran; copy into a new "
                                         "or empty directory",
                          ErrorCode::kAlreadyExists));
      }
      return fail(Error::from_errno(err).with_path(to.string()));
    }
    return {};
  };
  if (!stdfs::exists(target, ec)) {
    if (auto moved = move(building, target); !moved) return fail(moved.error());
    cleanup.path.clear();
  } else {
    for (std::string_view entry : {"tasks", "events.jsonl"}) {
      if (auto moved = move(building / entry, target / entry); !moved) return fail(moved.error());
    }
  }
  sync_directory(parent);
  sync_directory(target);
  return summary;
}

Result<Summary> copy_mill(std::string_view source, std::string_view target) {
  bool from_pool = pool::is_pool_url(source);
  bool to_pool = pool::is_pool_url(target);
  if (from_pool == to_pool) {
    return fail(usage(std::string("a copy goes between a Mill directory and a pool URL "
                                  "(postgresql://...), one of each; ") +
                          (from_pool ? "both are pool URLs (copy one pool into a directory, "
                                       "then the directory into the other)"
                                     : "both are directories"),
                      ErrorCode::kInvalidArgument));
  }
  if (to_pool) return directory_to_pool(stdfs::path(source), target);
  return pool_to_directory(source, stdfs::path(target));
}

}  // namespace taskmill::copy
