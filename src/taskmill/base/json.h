// JSON values. Objects keep their members sorted by key in byte order (std::map with
// std::string keys), so every object we write has sorted keys. Records with declared fields
// are written by hand in their declared order (see the writers in mill/).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "taskmill/base/result.h"

namespace taskmill {

using Json = nlohmann::json;

// Two-space pretty printing, no trailing newline. Invalid UTF-8 in strings is replaced by
// U+FFFD rather than failing, so printing never fails.
std::string to_pretty(const Json& value);
// Compact form: no spaces at all.
std::string to_compact(const Json& value);
// A JSON string literal for text (quotes and escapes).
std::string quote_json(std::string_view text);

// Values nested deeper than this are refused: printing, comparing and converting values
// recurse, so depth from outside input is bounded where it enters. Every way a value enters
// (parsed text, host values) uses this one bound.
inline constexpr std::size_t kMaxJsonDepth = 256;
// The records written to disk wrap values in a few levels of their own (a task's content,
// a tool input inside a reply, a result inside an event); their readers allow that much more,
// so any value that was accepted can always be read back.
inline constexpr std::size_t kMaxRecordDepth = kMaxJsonDepth + 8;
// Whether arrays and objects in `text` nest at most `limit` levels (a scan, no parse).
bool json_nests_within(std::string_view text, std::size_t limit);

// Parses one JSON document. Errors are kJson with the parser's message, which gives the
// line and column, or "JSON nested more than 256 levels deep" (the `limit`).
Result<Json> parse_json(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Texts of the reading errors, shared by every record reader so they read alike.
std::string missing_field(std::string_view field);
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
std::string invalid_type(std::string_view got_kind, std::string_view expected);
// How a JSON value is named in invalid_type messages ("a string", "an integer", ...).
std::string json_kind(const Json& value);

// Field readers used by the record readers. Each names the field in its error.
Result<std::string> read_string(const Json& object, std::string_view field);
Result<std::uint64_t> read_u64(const Json& object, std::string_view field);
Result<bool> read_bool(const Json& object, std::string_view field);
// Present-and-not-null as a string; absent or null is none.
Result<std::optional<std::string>> read_optional_string(const Json& object, std::string_view field);
Result<std::optional<std::uint64_t>> read_optional_u64(const Json& object, std::string_view field);

}  // namespace taskmill
