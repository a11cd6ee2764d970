// Server-sent events, reduced to what the providers use: the JSON values of "data:" lines.
//
// Bytes arrive in pieces split anywhere; a line ends at "\n", "\r\n" or a lone "\r" (also when
// the "\r" and the "\n" arrive in different pieces). Each complete line is read on its own:
// event names, ids, comments and blank lines are skipped, "data: [DONE]" is noted as the end
// marker, and every other data line must hold JSON. Bytes after the last line end when the
// body ends are discarded (a line cut short by a closed connection could still parse, with
// wrong values), except a bare "data: [DONE]".
//
// Bounds: one line may hold at most `max_line_bytes`; a longer one fails the stream at once,
// before it is buffered whole, so a server that never ends a line cannot exhaust memory.
//
// Thread contract: an SseReader belongs to one reader at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/json.h"

namespace taskmill::providers {

// Nesting deeper than this in data from a server or a model is refused as unreadable, so that
// printing, comparing and destroying a value never recurse without bound.
inline constexpr std::size_t kMaxWireJsonDepth = 256;

// Far above any real event (the largest are a few hundred KB of tool arguments).
inline constexpr std::size_t kMaxSseLineBytes = std::size_t{16} << 20;

// Parses JSON coming from outside (a stream, a model's arguments). None when it does not parse
// or nests deeper than kMaxWireJsonDepth. Never throws.
std::optional<Json> parse_wire_json(std::string_view text);

// One line (without its line end): the JSON value of a "data:" line, or none.
std::optional<Json> read_data_line(std::string_view line);

struct SseError {
  enum class Kind {
    kLineTooLong,  // the server sent a line longer than the bound
    kNotJson,      // a data line that is neither JSON nor the end marker
  };
  Kind kind = Kind::kNotJson;
  std::string message;
  bool operator==(const SseError&) const = default;
};

class SseReader {
 public:
  using OnValue = std::function<void(Json&&)>;

  // `skipped_events`: event names (the "event:" field) whose data is not read at all, for
  // protocols that declare some events content-free.
  explicit SseReader(std::size_t max_line_bytes = kMaxSseLineBytes,
                     std::vector<std::string> skipped_events = {})
      : max_line_(max_line_bytes), skipped_events_(std::move(skipped_events)) {}

  // Consumes one piece of the body and calls on_value, in order, for the value of every data
  // line the piece completes. The first error ends reading: this call and every later one
  // return it, and no further value is delivered.
  std::expected<void, SseError> feed(std::string_view bytes, const OnValue& on_value);
  // The body ended: whatever follows the last line end is dropped (a bare end marker counts).
  void finish();

  // Bytes held for an incomplete line.
  std::size_t pending() const { return buffer_.size(); }
  // Whether a "data: [DONE]" line was read.
  bool done_seen() const { return done_seen_; }
  // Whether any data line (JSON or end marker) was read.
  bool data_seen() const { return data_seen_; }

 private:
  std::expected<void, SseError> line(std::string_view text, const OnValue& on_value);

  std::size_t max_line_;
  std::vector<std::string> skipped_events_;
  std::string buffer_;
  std::string event_;      // the "event:" field of the event being read
  bool after_cr_ = false;  // the last byte consumed was "\r": a "\n" next belongs to it
  bool done_seen_ = false;
  bool data_seen_ = false;
  std::optional<SseError> error_;
};

}  // namespace taskmill::providers
