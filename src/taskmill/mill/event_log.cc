#include "taskmill/mill/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace taskmill::event_log {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

// pread until `size` bytes or the end of the file; -1 on an error.
ssize_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The JSON string literal that ends at text[end - 1] (its closing quote), as its content, when
// it holds no escape; none otherwise. `start` receives the opening quote's position.
std::optional<std::string_view> plain_string_before(std::string_view text, std::size_t end,
                                                    std::size_t* start) {
  if (end < 2 || text[end - 1] != '"') return std::nullopt;
  std::size_t open = text.rfind('"', end - 2);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view content = text.substr(open + 1, end - 2 - open);
  // A backslash anywhere means an escape the plain reading cannot undo; the caller parses.
  if (content.find('\\') != std::string_view::npos) return std::nullopt;
  if (open > 0 && text[open - 1] == '\\') return std::nullopt;
  *start = open;
  return content;
}

}  // namespace

std::filesystem::path path_in(const std::filesystem::path& dir) { return dir / kFileName; }

// ---------------------------------------------------------------------------------------
// Reader

Result<Reader> Reader::open(const std::filesystem::path& file, std::uint64_t from) {
  return open(file, from, std::numeric_limits<std::uint64_t>::max());
}

Result<Reader> Reader::open(const std::filesystem::path& file, std::uint64_t from,
                            std::uint64_t end) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Reader(-1, from, from);
    return fail(Error::from_errno(errno));
  }
  return Reader(fd, from, end);
}

Reader::Reader(int fd, std::uint64_t from, std::uint64_t end)
    : fd_(fd), end_(end), file_(from), resume_(from), eof_(fd < 0) {}

Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      end_(other.end_),
      file_(other.file_),
      resume_(other.resume_),
      buf_(std::move(other.buf_)),
      pos_(other.pos_),
      len_(other.len_),
      eof_(other.eof_) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    end_ = other.end_;
    file_ = other.file_;
    resume_ = other.resume_;
    buf_ = std::move(other.buf_);
    pos_ = other.pos_;
    len_ = other.len_;
    eof_ = other.eof_;
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

// Moves the unread bytes to the front and reads more after them; false when nothing more
// came.
bool Reader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    file_ += pos_;
    len_ -= pos_;
    pos_ = 0;
  }
  // Grows for a line longer than a piece, up to the bound (the caller skips past it).
  std::size_t want = std::max(kPiece, len_ * 2);
  if (buf_.size() < want) buf_.resize(want);
  std::uint64_t at = file_ + len_;
  if (at >= end_) {
    eof_ = true;
    return false;
  }
  std::size_t room = std::min<std::uint64_t>(buf_.size() - len_, end_ - at);
  ssize_t n = read_at(fd_, buf_.data() + len_, room, at);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  len_ += static_cast<std::size_t>(n);
  return true;
}

std::optional<Line> Reader::next() {
  for (;;) {
    std::string_view rest(buf_.data() + pos_, len_ - pos_);
    std::size_t nl = rest.find('\n');
    if (nl != std::string_view::npos) {
      Line line{file_ + pos_, file_ + pos_ + nl + 1, strip_cr(rest.substr(0, nl)), true};
      pos_ += nl + 1;
      resume_ = line.next;
      return line;
    }
    if (rest.size() > kMaxLineBytes) {
      // An overlong line: drop what is held and everything up to its newline.
      for (;;) {
        file_ += len_;
        pos_ = len_ = 0;
        if (!fill()) return std::nullopt;
        std::string_view more(buf_.data(), len_);
        std::size_t end = more.find('\n');
        if (end != std::string_view::npos) {
          pos_ = end + 1;
          resume_ = file_ + pos_;
          break;
        }
      }
      continue;
    }
    if (!fill()) {
      if (rest.empty()) return std::nullopt;
      // The file ends inside a line: an append in progress or cut short.
      Line line{file_ + pos_, file_ + len_, strip_cr(rest), false};
      pos_ = len_;
      return line;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Lines as events

std::optional<Event> parse_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto json = parse_json(line, kMaxRecordDepth);
  if (!json) return std::nullopt;
  auto event = Event::from_json(std::move(*json));
  if (!event) return std::nullopt;
  return std::move(*event);
}

bool keys_of(std::string_view line, Keys& out) {
  // The writer's form ends with ,"name":"<name>","task_id":"<id>"}.
  constexpr std::string_view kTask = ",\"task_id\":";
  constexpr std::string_view kName = ",\"name\":";
  if (line.size() > 2 && line.front() == '{' && line.back() == '}') {
    std::size_t start = 0;
    auto task = plain_string_before(line, line.size() - 1, &start);
    if (task && start >= kTask.size() && line.substr(start - kTask.size(), kTask.size()) == kTask) {
      std::size_t name_end = start - kTask.size();
      std::size_t name_start = 0;
      auto name = plain_string_before(line, name_end, &name_start);
      if (name && name_start >= kName.size() &&
          line.substr(name_start - kName.size(), kName.size()) == kName) {
        out.name.assign(*name);
        out.task_id.assign(*task);
        return true;
      }
    }
  }
  auto event = parse_line(line);
  if (!event) return false;
  out.name = std::move(event->name);
  out.task_id = std::move(event->task_id);
  return true;
}

std::uint64_t for_each_event(const std::filesystem::path& file, std::uint64_t from,
                             const EventVisitor& visit) {
  auto reader = Reader::open(file, from);
  if (!reader) return from;
  while (auto line = reader->next()) {
    auto event = parse_line(line->text);
    if (!event) continue;
    if (!visit(std::move(*event), line->offset)) break;
  }
  return reader->resume_offset();
}

// ---------------------------------------------------------------------------------------
// EventsAt

EventsAt::EventsAt(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}

EventsAt::~EventsAt() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view EventsAt::window(std::uint64_t offset, std::size_t want) {
  if (offset >= start_ && offset + want <= start_ + len_) {
    return std::string_view(buf_).substr(offset - start_, want);
  }
  std::size_t size = std::max(want, std::size_t{256} << 10);
  if (buf_.size() < size) buf_.resize(size);
  ssize_t n = read_at(fd_, buf_.data(), size, offset);
  start_ = offset;
  len_ = n < 0 ? 0 : static_cast<std::size_t>(n);
  return std::string_view(buf_.data(), std::min(len_, want));
}

Result<std::optional<Event>> EventsAt::at(std::uint64_t offset) {
  auto no_line = [&] {
    return fail(Error::io("no line of the event log starts at byte " + std::to_string(offset),
                          ErrorCode::kDataLoss));
  };
  if (fd_ < 0) return no_line();
  if (offset > 0 && window(offset - 1, 1) != "\n") return no_line();
  // Lines are short; a long one is read again with room for it.
  for (std::size_t want = 4096;; want = std::min(want * 4, kMaxLineBytes + 2)) {
    std::string_view text = window(offset, want);
    if (text.empty()) return no_line();
    std::size_t nl = text.find('\n');
    if (nl != std::string_view::npos) return parse_line(strip_cr(text.substr(0, nl)));
    if (text.size() < want || want >= kMaxLineBytes + 2) return parse_line(strip_cr(text));
  }
}

std::optional<Tail> unterminated_tail(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string text;
  std::uint64_t start = size;
  std::optional<Tail> out;
  // Backwards a piece at a time until a newline shows where the last line starts.
  for (std::size_t piece = 4096;; piece = std::min(piece * 4, kPiece * 16)) {
    std::uint64_t from = start > piece ? start - piece : 0;
    std::string more(start - from, '\0');
    if (read_at(fd, more.data(), more.size(), from) != static_cast<ssize_t>(more.size())) break;
    text.insert(0, more);
    start = from;
    std::size_t nl = text.rfind('\n');
    if (nl != std::string::npos) {
      if (nl + 1 == text.size()) break;  // ends with a newline: nothing to seal
      out = Tail{start + nl + 1, text.substr(nl + 1)};
      break;
    }
    if (start == 0) {
      out = Tail{0, std::move(text)};
      break;
    }
  }
  ::close(fd);
  return out;
}

// ---------------------------------------------------------------------------------------
// Fingerprints

std::uint64_t fingerprint(std::string_view bytes, std::uint64_t seed) {
  // FNV-1a over 8-byte words, then the remaining bytes: damage to a cache or a changed log
  // shows up; no adversary is assumed (a cache is only ever trusted as far as it checks out).
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t h = seed;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * kPrime;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * kPrime;
  return h ^ (bytes.size() * 0x9E3779B97F4A7C15ull);
}

std::optional<std::uint64_t> tail_fingerprint(const std::filesystem::path& file,
                                              std::uint64_t end) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::uint64_t start = end > 4096 ? end - 4096 : 0;
  std::string bytes(end - start, '\0');
  ssize_t n = read_at(fd, bytes.data(), bytes.size(), start);
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) return std::nullopt;
  return fingerprint(bytes);
}

}  // namespace taskmill::event_log
