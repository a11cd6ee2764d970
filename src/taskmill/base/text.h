// UTF-8 text helpers. Lengths are in bytes unless a name says characters; "characters" are
// Unicode scalar values. Invalid UTF-8 bytes count as one character each and are never lost.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace taskmill::text {

// Decodes one character at `pos`; returns the code point and advances `pos`. An invalid or
// truncated sequence yields U+FFFD and advances one byte.
char32_t next_char(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

bool is_unicode_whitespace(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// Removes leading Unicode white space only.
std::string_view trim_start(std::string_view s);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);
// The offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s);
// s with each maximal invalid subpart replaced by one U+FFFD, as browsers and HTTP
// libraries decode bytes that claim to be UTF-8.
std::string to_valid_utf8(std::string_view s);

// Number of characters in s.
std::size_t char_count(std::string_view s);

// The first `max_chars` characters of s, with "…" appended when anything was cut.
std::string truncate_chars(std::string_view s, std::size_t max_chars);

// Every run of white space, control characters (U+0000..U+0020) and U+007F..U+009F becomes
// one space; leading and trailing runs are dropped.
std::string compact_whitespace(std::string_view s);

// A double-quoted literal with escapes: \" \\ \n \r \t \0, other control characters as
// \u{hex}, as are separators and invisible format characters. The form used wherever the system
// shows a string inside a line (reprs, logs).
std::string debug_quote(std::string_view s);

// ASCII letters lowered, every other byte kept: for protocol words and names, never for
// user text.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// The form in which a tool name written by a model is compared: trimmed, ASCII lower case,
// "-" as "_", and a trailing "_tool" dropped ("Read-File_Tool" -> "read_file").
std::string normalise_tool_name(std::string_view name);

// Which of `count` names (`name_at(i)`) a model meant by `called`: the one equal to it after
// trimming, else the only one equal after normalise_tool_name; none when no name or more
// than one matches.
template <class NameAt>
std::optional<std::size_t> resolve_tool_name(std::size_t count, NameAt&& name_at,
                                             std::string_view called) {
  std::string_view trimmed = trim(called);
  for (std::size_t i = 0; i < count; ++i) {
    if (std::string_view(name_at(i)) == trimmed) return i;
  }
  std::string wanted = normalise_tool_name(trimmed);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < count; ++i) {
    if (normalise_tool_name(name_at(i)) != wanted) continue;
    if (found) return std::nullopt;  // ambiguous
    found = i;
  }
  return found;
}

}  // namespace taskmill::text
