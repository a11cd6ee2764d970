// Checking values against compiled schemas, and the repairs tried before a value is
// rejected. Recursion follows the schema, whose depth the compiler bounds, never the value.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>

#include "taskmill/base/text.h"
#include "taskmill/schema/node.h"
#include "taskmill/schema/schema.h"

namespace taskmill::schema {

namespace {

using Violations = std::vector<SchemaViolation>;
using Values = std::vector<std::pair<std::string, std::string>>;

// Shortest decimal form that reads back as the same number, never with an exponent.
std::string format_number(double x) {
  // NaN and the infinities have no fixed-notation form, so they get fixed words. With a format and
  // no precision, to_chars writes the shortest round-tripping digits. The longest such fixed
  // texts, near the largest and smallest magnitudes, run to a few hundred characters, so the
  // buffer holds them. to_string is kept as a fallback for a conversion error.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(x);
  return std::string(buffer, end);
}

bool is_integral(const Json& value) {
  // A float with no fractional part also counts as an integer: 3.0 passes, while 3.5, NaN and
  // infinity do not.
  if (value.is_number_integer()) return true;  // signed or unsigned storage
  if (!value.is_number_float()) return false;
  double x = value.get<double>();
  return std::isfinite(x) && std::trunc(x) == x;
}

// kNumber accepts both integer and float storage, while kInteger also accepts whole-valued floats.
// The trailing false covers a JsonType value outside the listed cases.
bool matches(const Json& value, JsonType type) {
  switch (type) {
    case JsonType::kObject:
      return value.is_object();
    case JsonType::kArray:
      return value.is_array();
    case JsonType::kString:
      return value.is_string();
    case JsonType::kNumber:
      return value.is_number();
    case JsonType::kInteger:
      return is_integral(value);
    case JsonType::kBoolean:
      return value.is_boolean();
    case JsonType::kNull:
      return value.is_null();
  }
  return false;
}

bool matches_any(const Json& value, const std::vector<JsonType>& types) {
  return std::any_of(types.begin(), types.end(), [&](JsonType t) { return matches(value, t); });
}

bool contains(const std::vector<JsonType>& types, JsonType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// With types A, B and C, the loop yields "A, B or C"; with two types it yields "A or B". The hints
// are tested in order, so a string offered to a schema that accepts both a number and an object
// gets kUnquote, not kJson.
SchemaViolation type_mismatch(const std::vector<JsonType>& types, const Json& value,
                              const std::string& path) {
  std::string expected;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) expected += i + 1 == types.size() ? " or " : ", ";
    expected += type_name(types[i]);
  }
  TypeHint hint = TypeHint::kNone;
  if (value.is_string() &&
      (contains(types, JsonType::kNumber) || contains(types, JsonType::kInteger) ||
       contains(types, JsonType::kBoolean))) {
    hint = TypeHint::kUnquote;
  } else if (value.is_string() &&
             (contains(types, JsonType::kObject) || contains(types, JsonType::kArray))) {
    hint = TypeHint::kJson;
  } else if ((value.is_boolean() || value.is_number()) && contains(types, JsonType::kString)) {
    hint = TypeHint::kQuote;
  }
  return {path,
          ViolationKind::kTypeMismatched,
          {{"expected", expected}, {"got", std::string(value_type_name(value))}},
          hint};
}

const Node* find_property(const Node& node, const std::string& name) {
  // This binary search relies on node.properties being sorted by name. A missing name returns
  // nullptr.
  auto it =
      std::lower_bound(node.properties.begin(), node.properties.end(), name,
                       [](const Property& entry, const std::string& n) { return entry.name < n; });
  return it != node.properties.end() && it->name == name ? &it->node : nullptr;
}

// Paths are built pointer-style, one "/" segment per level, from the root path "" that
// Schema::check passes in.
std::string child_path(const std::string& path, std::string_view name) {
  return path + "/" + escape_pointer(name);
}
std::string child_path(const std::string& path, std::size_t index) {
  return path + "/" + std::to_string(index);
}

void check(const Node& node, const Json& value, const std::string& path, Violations& out);

// Runs the full check into a throwaway list and keeps only whether it stayed empty. The
// combinators below use this to learn pass or fail without copying a member's violations.
bool passes(const Node& node, const Json& value, const std::string& path) {
  Violations scratch;
  check(node, value, path, scratch);
  return scratch.empty();
}

void check(const Node& node, const Json& value, const std::string& path, Violations& out) {
  auto add = [&](ViolationKind kind, Values values = {}) {
    out.push_back({path, kind, std::move(values), TypeHint::kNone});
  };
  // An empty type list acts as a schema that rejects every value. A type mismatch returns at once,
  // so const, enum, combinators and the keyword checks never report on a value of the wrong type.
  if (node.types) {
    if (node.types->empty()) {
      add(ViolationKind::kFalseRejected);
      return;
    }
    if (!matches_any(value, *node.types)) {
      out.push_back(type_mismatch(*node.types, value, path));
      return;
    }
  }
  if (node.constant && value != *node.constant) {
    add(ViolationKind::kConstMismatched, {{"expected", to_compact(*node.constant)}});
  }
  if (node.enumeration && std::find(node.enumeration->begin(), node.enumeration->end(), value) ==
                              node.enumeration->end()) {
    add(ViolationKind::kEnumMismatched);
  }
  // Each all_of member adds its own violations at the same path. any_of and one_of report only a
  // single summary violation each.
  for (const Node& member : node.all_of) check(member, value, path, out);
  if (!node.any_of.empty() &&
      std::none_of(node.any_of.begin(), node.any_of.end(),
                   [&](const Node& member) { return passes(member, value, path); })) {
    add(ViolationKind::kAnyOfUnmatched);
  }
  if (!node.one_of.empty()) {
    auto count = std::count_if(node.one_of.begin(), node.one_of.end(),
                               [&](const Node& member) { return passes(member, value, path); });
    // Zero matches and two or more matches both land here; the count value tells them apart.
    if (count != 1) add(ViolationKind::kOneOfAmbiguous, {{"count", std::to_string(count)}});
  }
  if (node.not_schema && passes(*node.not_schema, value, path)) {
    add(ViolationKind::kNotMatched);
  }
  if (node.if_schema) {
    // The if schema only chooses a branch, and its own violations are never reported. A missing
    // then or else branch checks nothing.
    const Node* branch =
        passes(*node.if_schema, value, path) ? node.then_schema.get() : node.else_schema.get();
    if (branch) check(*branch, value, path, out);
  }

  if (value.is_number()) {
    double x = value.get<double>();
    if (node.minimum && x < *node.minimum) {
      add(ViolationKind::kNumberTooSmall,
          {{"value", format_number(x)}, {"min", format_number(*node.minimum)}});
    }
    if (node.maximum && x > *node.maximum) {
      add(ViolationKind::kNumberTooLarge,
          {{"value", format_number(x)}, {"max", format_number(*node.maximum)}});
    }
  } else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Lengths are counted in characters, not bytes, so a two-byte character counts once against
    // min_length and max_length.
    std::uint64_t length = text::char_count(s);
    if (node.min_length && length < *node.min_length) {
      add(ViolationKind::kStringTooShort,
          {{"length", std::to_string(length)}, {"min", std::to_string(*node.min_length)}});
    }
    if (node.max_length && length > *node.max_length) {
      add(ViolationKind::kStringTooLong,
          {{"length", std::to_string(length)}, {"max", std::to_string(*node.max_length)}});
    }
    if (node.pattern && !node.pattern->is_match(s)) {
      // The source text is kept next to the compiled pattern because only the source can be shown
      // in the message.
      add(ViolationKind::kPatternUnmatched, {{"pattern", *node.pattern_source}});
    }
  } else if (value.is_array()) {
    std::uint64_t n = value.size();
    if (node.min_items && n < *node.min_items) {
      add(ViolationKind::kArrayTooShort,
          {{"count", std::to_string(n)}, {"min", std::to_string(*node.min_items)}});
    }
    if (node.max_items && n > *node.max_items) {
      add(ViolationKind::kArrayTooLong,
          {{"count", std::to_string(n)}, {"max", std::to_string(*node.max_items)}});
    }
    // items applies only past the prefix_items positions. Prefix entries beyond the array's end
    // are skipped, so a short array is not an error here. For example, with 2 prefix schemas and 5
    // elements, indexes 0 and 1 use the prefix schemas and 2 to 4 use items.
    std::size_t positional = node.prefix_items.size();
    if (node.items) {
      for (std::size_t i = positional; i < value.size(); ++i) {
        check(*node.items, value[i], child_path(path, i), out);
      }
    }
    for (std::size_t i = 0; i < positional && i < value.size(); ++i) {
      check(node.prefix_items[i], value[i], child_path(path, i), out);
    }
  } else if (value.is_object()) {
    // Required names are checked for presence only. A declared property is checked only when the
    // value has it, and undeclared names are flagged only when additional properties are
    // forbidden.
    for (const auto& name : node.required) {
      if (!value.contains(name)) add(ViolationKind::kPropertyMissing, {{"name", name}});
    }
    for (const auto& [name, sub] : node.properties) {
      if (auto it = value.find(name); it != value.end()) {
        check(sub, *it, child_path(path, name), out);
      }
    }
    if (node.no_additional_properties) {
      for (const auto& [name, _] : value.items()) {
        if (!find_property(node, name)) {
          add(ViolationKind::kPropertyUnexpected, {{"name", name}});
        }
      }
    }
  }
}

// --- Repairs -------------------------------------------------------------------------------

std::size_t depth_of(const Json& value) {
  // Walks with an explicit stack so a deeply nested value cannot exhaust the call stack. A scalar
  // gives 0, {} and [] give 1, and [[1]] gives 2.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack = {{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::optional<Json> parse_quiet(std::string_view text) {
  // With exceptions off, a parse failure comes back as a discarded value, which is turned into
  // nullopt here.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> as_integer(std::string_view t) {
  std::string_view digits = t;
  // from_chars rejects a leading '+', so the sign is stripped before the all-digit test and again
  // before parsing. A signed value that overflows int64 is retried as uint64 when it is not
  // negative: "18446744073709551615" becomes an unsigned Json.
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) {
    std::string_view signed_text = t.starts_with('+') ? t.substr(1) : t;
    std::int64_t i = 0;
    auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), i);
    if (r.ec == std::errc() && r.ptr == signed_text.data() + signed_text.size()) return Json(i);
    if (!t.starts_with('-')) {
      std::uint64_t u = 0;
      auto ru = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ru.ec == std::errc() && ru.ptr == digits.data() + digits.size()) return Json(u);
    }
  }
  // Anything else, such as "1e3" or "4.0", is read as a double and kept only if it is finite,
  // whole and within the fixed magnitude bound. So "1e3" becomes 1000, while "2.5", "inf" and
  // "+-1" give nullopt, because the '+' is kept before '-' and the parse then fails.
  std::string_view f = t.starts_with('+') && !t.substr(1).starts_with('-') ? t.substr(1) : t;
  double x = 0;
  auto r = std::from_chars(f.data(), f.data() + f.size(), x);
  if (f.empty() || r.ec != std::errc() || r.ptr != f.data() + f.size()) return std::nullopt;
  if (!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) > 9007199254740992.0) {
    return std::nullopt;
  }
  return Json(static_cast<std::int64_t>(x));
}

std::optional<Json> retype(const std::string& s, JsonType type) {
  // Objects and arrays must parse as that exact kind and stay within kMaxRetypedDepth. Numbers use
  // the JSON number grammar, so "+5" fails for kNumber even though as_integer accepts it. Booleans
  // are matched case-blind in ASCII only, so " TRUE " works but "yes" does not. Strings and null
  // are never produced.
  std::string_view trimmed = text::trim(s);
  switch (type) {
    case JsonType::kObject:
    case JsonType::kArray: {
      auto parsed = parse_quiet(s);
      bool kind = parsed && (type == JsonType::kObject ? parsed->is_object() : parsed->is_array());
      if (kind && depth_of(*parsed) <= kMaxRetypedDepth) return parsed;
      return std::nullopt;
    }
    case JsonType::kNumber: {
      auto parsed = parse_quiet(trimmed);
      if (parsed && parsed->is_number()) return parsed;
      return std::nullopt;
    }
    case JsonType::kInteger:
      return as_integer(trimmed);
    case JsonType::kBoolean: {
      std::string lower(trimmed);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == "true") return Json(true);
      if (lower == "false") return Json(false);
      return std::nullopt;
    }
    case JsonType::kString:
    case JsonType::kNull:
      return std::nullopt;
  }
  return std::nullopt;
}

// Lower case through the C library's Unicode tables, in a locale object of our own so the
// process locale is never touched.
std::string lower_case(std::string_view s) {
  // The locale is created once, on the first call. If neither locale name can be loaded, utf8
  // stays null and only ASCII letters are lowered.
  static const locale_t utf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = text::next_char(s, i);
    if (utf8) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    }
    text::append_utf8(out, c);
  }
  return out;
}

void coerce(const Node& node, Json& value, const std::string& path,
            std::vector<std::string>& repaired) {
  // Only a string that fails its type list is retyped. The declared types are tried in order and
  // the first success wins: with types [integer, boolean], "true" fails integer and becomes true.
  if (node.types && value.is_string() && !matches_any(value, *node.types)) {
    for (JsonType type : *node.types) {
      if (auto retyped = retype(value.get_ref<const std::string&>(), type)) {
        value = std::move(*retyped);
        repaired.push_back(path);
        break;
      }
    }
  }
  if (node.enumeration && value.is_string() &&
      std::find(node.enumeration->begin(), node.enumeration->end(), value) ==
          node.enumeration->end()) {
    // Enum repair compares trimmed, lower-cased text and applies only when exactly one string
    // member matches. With members "Red" and "red", the value "RED" matches twice and is left
    // alone. On a single match, the value takes the member's exact spelling.
    std::string wanted = lower_case(text::trim(value.get_ref<const std::string&>()));
    const Json* found = nullptr;
    int count = 0;
    for (const Json& member : *node.enumeration) {
      if (member.is_string() &&
          lower_case(text::trim(member.get_ref<const std::string&>())) == wanted) {
        found = &member;
        ++count;
      }
    }
    if (count == 1) {
      value = *found;
      repaired.push_back(path);
    }
  }
  // Children are repaired after the node's own repair, so a string just turned into an array or
  // object has its elements coerced too.
  if (value.is_array()) {
    std::size_t positional = node.prefix_items.size();
    for (std::size_t i = 0; i < positional && i < value.size(); ++i) {
      coerce(node.prefix_items[i], value[i], child_path(path, i), repaired);
    }
    if (node.items) {
      for (std::size_t i = positional; i < value.size(); ++i) {
        coerce(*node.items, value[i], child_path(path, i), repaired);
      }
    }
  } else if (value.is_object()) {
    for (const auto& [name, sub] : node.properties) {
      if (auto it = value.find(name); it != value.end()) {
        coerce(sub, *it, child_path(path, name), repaired);
      }
    }
  }
  // The branch is chosen by testing the value as repaired so far. any_of, one_of and not are never
  // used for repairs.
  for (const Node& member : node.all_of) coerce(member, value, path, repaired);
  if (node.if_schema) {
    const Node* branch =
        passes(*node.if_schema, value, path) ? node.then_schema.get() : node.else_schema.get();
    if (branch) coerce(*branch, value, path, repaired);
  }
}

}  // namespace

std::vector<SchemaViolation> Schema::check(const Json& value) const {
  Violations out;
  schema::check(*root_, value, "", out);
  return out;
}

std::expected<Validated, std::vector<SchemaViolation>> Schema::validate(Json value) const {
  // A value that is already valid is returned with an empty repair list. Otherwise the by-value
  // copy is repaired and checked again, and any violations reported describe the repaired value,
  // not the input.
  if (check(value).empty()) return Validated{std::move(value), {}};
  std::vector<std::string> repaired;
  coerce(*root_, value, "", repaired);
  auto violations = check(value);
  if (violations.empty()) return Validated{std::move(value), std::move(repaired)};
  return std::unexpected(std::move(violations));
}

}  // namespace taskmill::schema
