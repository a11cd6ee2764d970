// The lock that makes one process the only writer of a Mill directory.
//
// The file "lock" in the Mill directory carries an advisory lock (flock) and the holder's
// process id as text. The lock belongs to the process, not to one object: every DirLock on
// the same directory within a process shares it, and the last one released unlocks. The OS
// drops it when the process dies, so a crash never leaves a directory locked.
//
// Thread contract: acquire and release may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "taskmill/base/result.h"

namespace taskmill {

class DirLock {
 public:
  // Takes (or shares) the lock of `dir`, creating the directory when missing. Fails with
  // kIo "Mill directory <dir> is in use by another process (pid N)" when another process
  // holds it, or with the OS error when the lock file cannot be opened.
  static Result<DirLock> acquire(const std::filesystem::path& dir);

  DirLock() = default;
  DirLock(DirLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock() { release(); }

  bool held() const { return !key_.empty(); }
  // Gives this share back; idempotent.
  void release();

  // How many shares this process holds on `dir` (for tests).
  static int shares(const std::filesystem::path& dir);

 private:
  explicit DirLock(std::string key) : key_(std::move(key)) {}
  std::string key_;  // the canonical directory; empty when not held
};

}  // namespace taskmill
