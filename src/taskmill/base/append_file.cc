#include "taskmill/base/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace taskmill::fs {

void drop_partial_line(int fd, std::size_t written) {
  // A full disk can take part of a line before it refuses the rest; a later line appended
  // after that part would be read as one garbled line with it.
  if (written == 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(written)) return;
  if (::ftruncate(fd, st.st_size - static_cast<off_t>(written)) != 0) {
    // The cut line stays; a reader drops a last line that does not parse, and opening for
    // writing seals the tail.
  }
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

Result<void> AppendFile::append_line(const std::filesystem::path& path, std::string_view line) {
  // A log removed behind our back would swallow every later line: write to the file the path
  // names now.
  struct stat st;
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_nlink == 0)) close();
  if (fd_ < 0 || path != path_) {
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return fail(Error::from_errno(ec.value()));
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    if (fd < 0) return fail(Error::from_errno(errno));
    fd_ = fd;
    path_ = path;
  }
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::string_view rest = buffer;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      drop_partial_line(fd_, buffer.size() - rest.size());
      close();
      return fail(Error::from_errno(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace taskmill::fs
