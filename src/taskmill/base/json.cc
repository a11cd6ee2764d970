/*
 * Turns JSON values into text and back, and reads typed fields out of parsed objects. parse_json
 * checks nesting depth with json_nests_within before it parses, so the recursive parser never sees
 * input nested deeper than the limit. The field readers share one lookup that treats a non-object
 * like an absent field. They build their error texts from missing_field, invalid_type and
 * json_kind, so every record reader reports the same problem in the same words.
 */
#include "taskmill/base/json.h"

#include <optional>

namespace taskmill {

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const Json& value) {
  // An indent of -1 tells dump to write no newlines and no indentation.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text becomes a JSON string value, so its quoting and escaping are the library's, and invalid
// UTF-8 is replaced as in to_compact.
std::string quote_json(std::string_view text) { return to_compact(Json(std::string(text))); }

// Example with limit 1: in "[[1]]" the second `[` raises depth to 2, which is above 1, so the
// result is false. Brackets inside strings never count.
bool json_nests_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so `\"` does not end the string and `\\` does not escape
        // the next quote.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth 0 is ignored rather than going below zero; the parse that follows
      // reports the imbalance.
      --depth;
    }
  }
  return true;
}

Result<Json> parse_json(std::string_view text, std::size_t limit) {
  if (!json_nests_within(text, limit)) {
    return fail(ErrorKind::kJson,
                "JSON nested more than " + std::to_string(limit) + " levels deep");
  }
  // With exceptions off, a parse error gives a discarded value instead of throwing.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  // Parse again with exceptions only to obtain the message with its position; this path is
  // the rare one.
  try {
    // Parsing the same text again raises the same error, now with its position. If it somehow
    // succeeds, the generic "invalid JSON" below is returned.
    Json ignored = Json::parse(text);
    (void)ignored;
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] ");
        what.starts_with("[json.exception.") && pos != std::string::npos) {
      what.erase(0, pos + 2);
    }
    return fail(ErrorKind::kJson, what);
  }
  return fail(ErrorKind::kJson, "invalid JSON");
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string unknown_variant(std::string_view got,
                            std::initializer_list<std::string_view> expected) {
  // Example: got "x" with {"a", "b"} gives "unknown variant `x`, expected one of `a`, `b`". A
  // single name drops the "one of".
  std::string text = "unknown variant `" + std::string(got) + "`, expected ";
  if (expected.size() == 1) {
    text += "`" + std::string(*expected.begin()) + "`";
    return text;
  }
  text += "one of ";
  bool first = true;
  for (auto name : expected) {
    if (!first) text += ", ";
    first = false;
    text += "`" + std::string(name) + "`";
  }
  return text;
}

// Signed and unsigned numbers both read "integer `5`". Strings come out quoted and escaped, for
// example: string "a\"b".
std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + quote_json(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(std::string_view got_kind, std::string_view expected) {
  return "invalid type: " + std::string(got_kind) + ", expected " + std::string(expected);
}

namespace {
const Json* find(const Json& object, std::string_view field) {
  // A non-object yields nullptr, so every reader reports a non-object as a missing field rather
  // than as a wrong type.
  if (!object.is_object()) return nullptr;
  auto it = object.find(field);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

Result<std::string> read_string(const Json& object, std::string_view field) {
  const Json* v = find(object, field);
  if (!v) return fail(ErrorKind::kJson, missing_field(field));
  if (!v->is_string()) return fail(ErrorKind::kJson, invalid_type(json_kind(*v), "a string"));
  return v->get<std::string>();
}

Result<std::uint64_t> read_u64(const Json& object, std::string_view field) {
  const Json* v = find(object, field);
  if (!v) return fail(ErrorKind::kJson, missing_field(field));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Signed values are accepted only when they are non-negative, so -1 gives "invalid type: integer
  // `-1`, expected u64". Floats such as 3.0 are refused as well.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return fail(ErrorKind::kJson, invalid_type(json_kind(*v), "u64"));
}

Result<bool> read_bool(const Json& object, std::string_view field) {
  const Json* v = find(object, field);
  if (!v) return fail(ErrorKind::kJson, missing_field(field));
  if (!v->is_boolean()) return fail(ErrorKind::kJson, invalid_type(json_kind(*v), "a boolean"));
  return v->get<bool>();
}

Result<std::optional<std::string>> read_optional_string(const Json& object,
                                                        std::string_view field) {
  const Json* v = find(object, field);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(ErrorKind::kJson, invalid_type(json_kind(*v), "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>> read_optional_u64(const Json& object, std::string_view field) {
  const Json* v = find(object, field);
  // Only absence and null are none. Anything else goes through read_u64, which looks the field up
  // again and supplies the error text.
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  auto n = read_u64(object, field);
  if (!n) return fail(n.error());
  return std::optional<std::uint64_t>(*n);
}

}  // namespace taskmill
