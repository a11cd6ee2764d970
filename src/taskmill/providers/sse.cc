#include "taskmill/providers/sse.h"

#include <cstring>

#include "taskmill/base/text.h"

namespace taskmill::providers {

namespace {

// Depth of the deepest nesting of arrays and objects, stopping early past `limit`. Brackets
// inside strings do not count; malformed text is left for the parser to reject.
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_char(bytes, pos);
    // A real U+FFFD takes three bytes; a replacement for a bad byte advances by one.
    if (cp == 0xFFFD && pos - start != 3) {
      text::append_utf8(out, cp);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::optional<Json> parse_wire_json(std::string_view text) {
  if (!json_nests_within(text, kMaxWireJsonDepth)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> read_data_line(std::string_view line) {
  std::string decoded = lossy_utf8(line);
  std::string_view text = text::trim(decoded);
  if (!text.starts_with("data:")) return std::nullopt;
  text.remove_prefix(5);
  text = text::trim(text);  // the end is trimmed already; this removes the leading blanks
  if (text == "[DONE]") return std::nullopt;
  return parse_wire_json(text);
}

void SseReader::feed(std::string_view bytes, const OnValue& on_value) {
  std::size_t pos = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes[0] == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      buffer_.append(bytes.substr(pos));
      return;
    }
    std::optional<Json> value;
    if (buffer_.empty()) {
      value = read_data_line(bytes.substr(pos, end - pos));
    } else {
      buffer_.append(bytes.substr(pos, end - pos));
      value = read_data_line(buffer_);
      buffer_.clear();
    }
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[end + 1] == '\n') {
        ++end;
      }
    }
    pos = end + 1;
    if (value) on_value(std::move(*value));
  }
}

void SseReader::finish() {
  buffer_.clear();
  after_cr_ = false;
}

}  // namespace taskmill::providers
