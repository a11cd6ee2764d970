// The one reader of the event log, events.jsonl (one compact event per line, appended by the
// Mill that holds the directory; see store.h). Queries, opening, the statistics, the index
// and the Python side all read the log through here.
//
// Reading streams the file in bounded pieces (a line longer than kMaxLineBytes is skipped,
// nothing else is held), may start at any line's byte offset and may stop early. What a
// crash or a hand can leave behind is passed over: a line that does not read as an event is
// skipped, and an unterminated last line counts only when it parses whole (a line whose
// newline alone was lost; anything else is an append cut short, never acknowledged).
//
// Thread contract: a Reader or an EventsAt is used by one thread at a time; the free
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "taskmill/base/result.h"
#include "taskmill/records/event.h"

namespace taskmill::event_log {

inline constexpr std::string_view kFileName = "events.jsonl";
// No event comes near this; only a damaged file has a longer line, and it is skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

std::filesystem::path path_in(const std::filesystem::path& dir);

// One line of the log, without its "\n" (and a "\r" before it).
struct Line {
  std::uint64_t offset = 0;  // where the line starts
  std::uint64_t next = 0;    // where the line after it starts
  std::string_view text;
  bool terminated = false;  // ended by "\n"; only the file's last line can lack one
};

// Streams the lines of one file from a byte offset, in pieces of at most a megabyte (more
// only for a line longer than that). A missing file reads as empty.
class Reader {
 public:
  // Errors: kIo for a file that exists but cannot be opened.
  static Result<Reader> open(const std::filesystem::path& file, std::uint64_t from = 0);
  // Reads only up to byte `end` (a snapshot of the file's size): what is appended while
  // reading is left for the next reader.
  static Result<Reader> open(const std::filesystem::path& file, std::uint64_t from,
                             std::uint64_t end);
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  ~Reader();

  // The next line, or none at the end. The text stays valid until the next call. An overlong
  // line is skipped whole. A read error ends the reading like the end of the file.
  std::optional<Line> next();
  // Just past the last terminated line given: where a reader resumes.
  std::uint64_t resume_offset() const { return resume_; }

 private:
  Reader(int fd, std::uint64_t from, std::uint64_t end);
  bool fill();

  int fd_ = -1;
  std::uint64_t end_ = 0;   // bytes past this are not read
  std::uint64_t file_ = 0;  // file offset of buf_[0]
  std::uint64_t resume_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;  // next unread byte in buf_
  std::size_t len_ = 0;  // valid bytes in buf_
  bool eof_ = false;
};

// The event a line holds, or none for a line that is not one.
std::optional<Event> parse_line(std::string_view line);

// The two keys the index files a line under. For a line in the writer's own form they are
// read from the line's end without parsing it (the keys are sorted, so "name" and "task_id"
// come last); any other line is parsed. None for a line that is not an event.
// The strings are assigned, not made afresh, so a reader reusing one Keys allocates nothing
// per line.
struct Keys {
  std::string name;
  std::string task_id;
};
bool keys_of(std::string_view line, Keys& out);

// Every event from byte `from` on, in file order, with the offset of its line; the visitor
// returns false to stop. Returns the resume offset (just past the last terminated line read).
using EventVisitor = std::function<bool(Event&&, std::uint64_t offset)>;
std::uint64_t for_each_event(const std::filesystem::path& file, std::uint64_t from,
                             const EventVisitor& visit);

// Reads the events whose lines start at given offsets, ascending, through one window of the
// file, so that hits close together cost one read.
class EventsAt {
 public:
  explicit EventsAt(const std::filesystem::path& file);
  EventsAt(const EventsAt&) = delete;
  EventsAt& operator=(const EventsAt&) = delete;
  ~EventsAt();

  // The event of the line starting at `offset`, or none for a line that is not an event (a
  // reading of the whole log skips it too). kDataLoss when no line starts there (the byte
  // before is not a newline, or the file is shorter): a caller holding an offset from an
  // index takes that as a sign the index no longer fits the log.
  Result<std::optional<Event>> at(std::uint64_t offset);

 private:
  // Makes [offset, offset + want) available in the window, as far as the file allows.
  std::string_view window(std::uint64_t offset, std::size_t want);

  int fd_ = -1;
  std::string buf_;
  std::uint64_t start_ = 0;  // file offset of buf_[0]
  std::size_t len_ = 0;
};

// The file's last line when it lacks its newline (its offset and bytes), or none when the
// file is missing, empty or ends with a newline. Reads the file from its end.
struct Tail {
  std::uint64_t offset = 0;
  std::string text;
};
std::optional<Tail> unterminated_tail(const std::filesystem::path& file);

// 64-bit FNV-1a of bytes: the checks of the caches kept beside the log.
std::uint64_t fingerprint(std::string_view bytes, std::uint64_t seed = 14695981039346656037ull);

// The fingerprint of the log bytes [max(0, end - 4096), end), which a cache covering the log
// up to `end` keeps to see that the log it covered is still there; none when the file is
// shorter than `end` or cannot be read.
std::optional<std::uint64_t> tail_fingerprint(const std::filesystem::path& file, std::uint64_t end);

}  // namespace taskmill::event_log
