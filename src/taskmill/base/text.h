// UTF-8 text helpers. Lengths are in bytes unless a name says characters; "characters" are
// Unicode scalar values. Invalid UTF-8 bytes count as one character each and are never lost.
#pragma once

#include <cstddef>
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

// Number of characters in s.
std::size_t char_count(std::string_view s);

// The first `max_chars` characters of s, with "…" appended when anything was cut.
std::string truncate_chars(std::string_view s, std::size_t max_chars);

// Every run of white space, control characters (U+0000..U+0020) and U+007F..U+009F becomes
// one space; leading and trailing runs are dropped.
std::string compact_whitespace(std::string_view s);

// A double-quoted literal with escapes: \" \\ \n \r \t \0, other control characters as
// \u{hex}, as are separators and invisible format characters. The form used wherever the system shows a string inside a line (reprs, logs).
std::string debug_quote(std::string_view s);

}  // namespace taskmill::text
