#include "taskmill/mill/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "taskmill/base/fs.h"
#include "taskmill/base/mutex.h"

namespace taskmill {

namespace {

struct Held {
  int fd = -1;
  int shares = 0;
};

// Process-wide: a second flock on a fresh descriptor would conflict with our own lock, so
// every Mill of the process on one directory shares one descriptor.
Mutex g_mutex;
std::map<std::string, Held>& registry() REQUIRES(g_mutex) {
  static auto* held = new std::map<std::string, Held>();  // never destroyed: used at exit
  return *held;
}

std::string key_of(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  return (ec ? std::filesystem::absolute(dir, ec) : canonical).string();
}

std::string holder_of(const std::filesystem::path& lock_file) {
  auto text = fs::read_file(lock_file);
  std::string pid;
  if (text) {
    for (char c : *text) {
      if (c < '0' || c > '9') break;
      pid += c;
    }
  }
  return pid.empty() ? "unknown" : pid;
}

}  // namespace

Result<DirLock> DirLock::acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value()).with_path(dir.string()));
  std::string key = key_of(dir);
  MutexLock lock(g_mutex);
  auto& held = registry();
  if (auto it = held.find(key); it != held.end()) {
    ++it->second.shares;
    return DirLock(key);
  }
  auto file = dir / "lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::from_errno(errno).with_path(file.string()));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      // Unavailable: the holder may let go; a caller that can leave its change for the
      // holder (a decision on a waiting call) tells this case apart by the code.
      return fail(Error(ErrorKind::kIo,
                        "Mill directory " + dir.string() + " is in use by another process (pid " +
                            holder_of(file) + ")",
                        ErrorCode::kUnavailable));
    }
    return fail(Error::from_errno(err).with_path(file.string()));
  }
  // The pid is for the error message of the next process only; a failed write loses nothing.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  held.emplace(key, Held{fd, 1});
  return DirLock(key);
}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void DirLock::release() {
  if (key_.empty()) return;
  MutexLock lock(g_mutex);
  auto& held = registry();
  if (auto it = held.find(key_); it != held.end() && --it->second.shares == 0) {
    // Closing the descriptor drops the flock; the pid text stays as a harmless leftover.
    ::close(it->second.fd);
    held.erase(it);
  }
  key_.clear();
}

int DirLock::shares(const std::filesystem::path& dir) {
  std::string key = key_of(dir);
  MutexLock lock(g_mutex);
  auto it = registry().find(key);
  return it == registry().end() ? 0 : it->second.shares;
}

}  // namespace taskmill
