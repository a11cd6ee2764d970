// Server-sent events, reduced to what the providers use: the JSON values of "data:" lines.
//
// Bytes arrive in pieces split anywhere; a line ends at "\n", "\r\n" or a lone "\r" (also when
// the "\r" and the "\n" arrive in different pieces). Each complete line is read on its own:
// event names, ids, comments, blank lines, "data: [DONE]" and data that is not JSON are
// skipped silently. Bytes after the last line end when the body ends are discarded: a line
// cut short by a closed connection could still parse, with wrong values.
//
// Thread contract: an SseReader belongs to one reader at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "taskmill/base/json.h"

namespace taskmill::providers {

// Nesting deeper than this in data from a server or a model is refused as unreadable, so that
// printing, comparing and destroying a value never recurse without bound.
inline constexpr std::size_t kMaxWireJsonDepth = 256;

// Parses JSON coming from outside (a stream, a model's arguments). None when it does not parse
// or nests deeper than kMaxWireJsonDepth. Never throws.
std::optional<Json> parse_wire_json(std::string_view text);

// One line (without its line end): the JSON value of a "data:" line, or none.
std::optional<Json> read_data_line(std::string_view line);

class SseReader {
 public:
  using OnValue = std::function<void(Json&&)>;

  // Consumes one piece of the body and calls on_value, in order, for the value of every data
  // line the piece completes.
  void feed(std::string_view bytes, const OnValue& on_value);
  // The body ended: whatever follows the last line end is dropped.
  void finish();

  // Bytes held for an incomplete line.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool after_cr_ = false;  // the last byte consumed was "\r": a "\n" next belongs to it
};

}  // namespace taskmill::providers
