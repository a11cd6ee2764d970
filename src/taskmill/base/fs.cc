/*
 * Implements the file primitives over POSIX calls. Each public function runs an unnamed worker and
 * passes its result through naming, which attaches the path to any error. write_atomic writes a
 * temporary beside the target, syncs it when asked, then renames it over the target; append_line
 * opens, writes the line with its newline, and closes on each call. Both open through
 * open_creating_parents, which creates missing folders only after a first ENOENT. The durability
 * setting and the temporary-name counter are process-wide atomics.
 */
#include "taskmill/base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "taskmill/base/append_file.h"

namespace taskmill::fs {

namespace {

// Paired with the pid in temporary names, so concurrent writers in this process or another never
// pick the same name.
std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<Durability> g_durability{Durability::kPowerLoss};

Result<void> create_parents(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return {};
}

// Loops because write may take fewer bytes than asked. `written` accumulates the bytes that did
// land, so the caller must start it at 0; append_line_unnamed needs it to trim a partial line.
Result<void> write_all(int fd, std::string_view bytes, std::size_t* written = nullptr) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (written) *written += static_cast<std::size_t>(n);
  }
  return {};
}

// Opens with `flags`, creating the parent directories only when the first try finds them
// missing: a folder that exists costs nothing, where creating it up front costs a stat per
// path component on every write.
int open_creating_parents(const std::filesystem::path& path, int flags, Result<void>& error) {
  int fd = ::open(path.c_str(), flags, 0666);
  // Any failure other than a missing path component is reported as it is; only ENOENT leads to
  // folder creation and a second open.
  if (fd >= 0 || errno != ENOENT) {
    if (fd < 0) error = fail(Error::from_errno(errno));
    return fd;
  }
  if (auto r = create_parents(path); !r) {
    error = r;
    return -1;
  }
  fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) error = fail(Error::from_errno(errno));
  return fd;
}

}  // namespace

void set_durability(Durability durability) { g_durability.store(durability); }

Durability durability() { return g_durability.load(); }

static Result<void> write_atomic_unnamed(const std::filesystem::path& path, std::string_view bytes,
                                         Durability durability) {
  std::string name = path.filename().string();
  // A path with an empty file name, such as one ending in a separator, still gets a usable
  // temporary name.
  if (name.empty()) name = "out";
  std::string temp_name = "." + name + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(g_temp_counter.fetch_add(1));
  std::filesystem::path temp = path.parent_path() / temp_name;

  Result<void> opened;
  // O_EXCL makes the open fail rather than reuse a leftover file of the same name.
  int fd = open_creating_parents(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opened);
  if (fd < 0) return opened;
  auto result = write_all(fd, bytes);
  if (result && durability == Durability::kPowerLoss && ::fsync(fd) != 0) {
    result = fail(Error::from_errno(errno));
  }
  // A close failure counts only if every earlier step succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && result) result = fail(Error::from_errno(errno));
  // The rename is the single step that makes the new content visible: a reader sees either the old
  // file or the whole new one.
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = fail(Error::from_errno(errno));
  // On any failure the temporary is unlinked, so a failed write leaves the target unchanged and no
  // stray file behind.
  if (!result) ::unlink(temp.c_str());
  return result;
}

static Result<void> append_line_unnamed(const std::filesystem::path& path, std::string_view bytes) {
  Result<void> opened;
  int fd = open_creating_parents(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, opened);
  if (fd < 0) return opened;
  // One write for the line and its newline, so concurrent appenders from other processes
  // never interleave inside a line.
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  std::size_t written = 0;
  auto result = write_all(fd, line, &written);
  // `written` holds only this call's bytes, so drop_partial_line trims just this line's fragment.
  if (!result) drop_partial_line(fd, written);
  if (::close(fd) != 0 && result) result = fail(Error::from_errno(errno));
  return result;
}

static Result<std::string> read_file_unnamed(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string out;
  // Reads in 64 KiB chunks until read returns 0, retrying on EINTR; an error closes the descriptor
  // before it is returned.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Each failure names the file it concerns, for callers that show it (an exception's filename).
template <class T>
Result<T> naming(const std::filesystem::path& path, Result<T> result) {
  if (!result) return fail(std::move(result.error()).with_path(path.string()));
  return result;
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return naming(path, write_atomic_unnamed(path, bytes, durability()));
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          Durability durability) {
  return naming(path, write_atomic_unnamed(path, bytes, durability));
}

Result<void> append_line(const std::filesystem::path& path, std::string_view bytes) {
  return naming(path, append_line_unnamed(path, bytes));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return naming(path, read_file_unnamed(path));
}

}  // namespace taskmill::fs
