#include "taskmill/providers/sse.h"

#include <algorithm>

#include "taskmill/base/text.h"

namespace taskmill::providers {

namespace {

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

// The payload of a "data:" line, or none for any other line.
std::optional<std::string_view> data_payload(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  line.remove_prefix(5);
  return text::trim(line);  // the end is trimmed already; this removes the leading blanks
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
  auto payload = data_payload(text::trim(decoded));
  if (!payload || *payload == "[DONE]") return std::nullopt;
  return parse_wire_json(*payload);
}

std::expected<void, SseError> SseReader::line(std::string_view raw, const OnValue& on_value) {
  // Nearly every line is valid already; only a broken one is copied to be repaired.
  std::string decoded;
  if (!text::valid_utf8(raw)) decoded = lossy_utf8(raw);
  std::string_view line = text::trim(decoded.empty() ? raw : std::string_view(decoded));
  if (line.empty()) {
    event_.clear();  // a blank line ends the event
    return {};
  }
  if (line.starts_with("event:")) {
    event_ = std::string(text::trim(line.substr(6)));
    return {};
  }
  auto payload = data_payload(line);
  if (!payload || payload->empty()) return {};
  data_seen_ = true;
  if (*payload == "[DONE]") {
    done_seen_ = true;
    return {};
  }
  if (std::find(skipped_events_.begin(), skipped_events_.end(), event_) != skipped_events_.end()) {
    return {};
  }
  auto value = parse_wire_json(*payload);
  if (!value) {
    // Dropping the line would store an answer with a hole in it.
    return std::unexpected(
        SseError{SseError::Kind::kNotJson,
                 "a data line is not valid JSON: " + text::truncate_chars(*payload, 200)});
  }
  on_value(std::move(*value));
  return {};
}

std::expected<void, SseError> SseReader::feed(std::string_view bytes, const OnValue& on_value) {
  if (error_) return std::unexpected(*error_);
  auto fail = [&](SseError error) {
    error_ = error;
    buffer_.clear();
    return std::unexpected(std::move(error));
  };
  auto too_long = [&] {
    return fail(SseError{SseError::Kind::kLineTooLong, "a line of the event stream exceeds " +
                                                           std::to_string(max_line_) + " bytes"});
  };
  std::size_t pos = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes[0] == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", pos);
    const std::size_t piece = (end == std::string_view::npos ? bytes.size() : end) - pos;
    if (buffer_.size() + piece > max_line_) return too_long();
    if (end == std::string_view::npos) {
      buffer_.append(bytes.substr(pos));
      return {};
    }
    std::expected<void, SseError> read;
    if (buffer_.empty()) {
      read = line(bytes.substr(pos, piece), on_value);
    } else {
      buffer_.append(bytes.substr(pos, piece));
      read = line(buffer_, on_value);
      buffer_.clear();
    }
    if (!read) return fail(std::move(read.error()));
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[end + 1] == '\n') {
        ++end;
      }
    }
    pos = end + 1;
  }
  return {};
}

void SseReader::finish() {
  // Servers that close right after the end marker sometimes leave off its line end; the
  // marker cannot be mistaken for a cut-off value.
  if (!error_ && data_payload(text::trim(buffer_)) == "[DONE]") {
    data_seen_ = true;
    done_seen_ = true;
  }
  buffer_.clear();
  after_cr_ = false;
}

}  // namespace taskmill::providers
