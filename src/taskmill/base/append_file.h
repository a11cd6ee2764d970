// An append-only log kept open between appends: a busy log gains nothing from an open and a
// close per line, which cost more than the write itself.
//
// Each append is one write(2) of the line and its newline on a descriptor opened with
// O_APPEND, so appenders in other processes never interleave inside a line, and a line that
// returned is in the kernel's hands (it survives the process, not a power loss: logs are not
// synced). Not thread-safe: the owner serialises appends.
#pragma once

#include <filesystem>
#include <string_view>

#include "taskmill/base/result.h"

namespace taskmill::fs {

// Removes the last `written` bytes of the file open on `fd`: the part of a line whose append
// failed. Best effort; the owner must be the file's only appender.
void drop_partial_line(int fd, std::size_t written);

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `line` and "\n" to `path`, opening it (and creating it with its parents) on first
  // use, when `path` differs from the file held, or when the file held was removed. A failed
  // write removes the part of the line it wrote and closes the file, so the next append
  // opens it afresh. Errors are kIo with the OS description.
  Result<void> append_line(const std::filesystem::path& path, std::string_view line);

  // Closes the file; the next append opens it again.
  void close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace taskmill::fs
