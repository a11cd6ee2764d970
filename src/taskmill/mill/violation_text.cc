/*
 * Turns structured schema violations into text. Each violation kind picks a built-in template,
 * filled with the violation's values, and a type hint adds a second built-in text after a colon. A
 * non-empty path goes in front of each message. A list of violations becomes one header line
 * followed by one bullet line each, and that text can be wrapped in a kSchemaViolations error.
 */
#include "taskmill/mill/violation_text.h"

#include <string_view>

#include "taskmill/prompts/builtin.h"
#include "taskmill/prompts/template.h"

namespace taskmill {

namespace {

using schema::TypeHint;
using schema::ViolationKind;

// Each key names a built-in `schema_*` template. Only the built-in texts are ever used.
std::string_view template_key(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::kFalseRejected:
      return "schema_false_rejected";
    case ViolationKind::kTypeMismatched:
      return "schema_type_mismatched";
    case ViolationKind::kConstMismatched:
      return "schema_const_mismatched";
    case ViolationKind::kEnumMismatched:
      return "schema_enum_mismatched";
    case ViolationKind::kAnyOfUnmatched:
      return "schema_any_of_unmatched";
    case ViolationKind::kOneOfAmbiguous:
      return "schema_one_of_ambiguous";
    case ViolationKind::kNotMatched:
      return "schema_not_matched";
    case ViolationKind::kPropertyMissing:
      return "schema_property_missing";
    case ViolationKind::kPropertyUnexpected:
      return "schema_property_unexpected";
    case ViolationKind::kArrayTooShort:
      return "schema_array_too_short";
    case ViolationKind::kArrayTooLong:
      return "schema_array_too_long";
    case ViolationKind::kStringTooShort:
      return "schema_string_too_short";
    case ViolationKind::kStringTooLong:
      return "schema_string_too_long";
    case ViolationKind::kPatternUnmatched:
      return "schema_pattern_unmatched";
    case ViolationKind::kNumberTooSmall:
      return "schema_number_too_small";
    case ViolationKind::kNumberTooLarge:
      return "schema_number_too_large";
  }
  // Reached only for a value outside the listed enumerators, which then renders as the
  // false-rejected text.
  return "schema_false_rejected";
}

std::string_view hint_key(TypeHint hint) {
  switch (hint) {
    case TypeHint::kUnquote:
      return "schema_hint_unquote";
    case TypeHint::kJson:
      return "schema_hint_json";
    case TypeHint::kQuote:
      return "schema_hint_quote";
    case TypeHint::kNone:
      break;
  }
  // kNone gives an empty view, which violation_message takes to mean "add no hint".
  return {};
}

}  // namespace

std::string violation_message(const schema::SchemaViolation& violation) {
  // The template's placeholders are filled from the violation's own values.
  std::string text = prompts::render_template_values(prompts::builtin(template_key(violation.kind)),
                                                     violation.values);
  if (std::string_view hint = hint_key(violation.hint); !hint.empty()) {
    // Hint templates are rendered with no values and joined after ": ".
    text += ": " + prompts::render_template_values(prompts::builtin(hint), {});
  }
  return text;
}

std::string violation_display(const schema::SchemaViolation& violation) {
  std::string message = violation_message(violation);
  // Root violations have an empty path and show the message alone; others read like "items/0:
  // <message>".
  return violation.path.empty() ? message : violation.path + ": " + message;
}

std::string violations_display(const std::vector<schema::SchemaViolation>& violations) {
  std::string text = "Schema validation failed:";
  // Each violation adds "\n- " and its text. An empty list yields the header line alone.
  for (const auto& v : violations) text += "\n- " + violation_display(v);
  return text;
}

Error violations_error(const std::vector<schema::SchemaViolation>& violations) {
  return Error(ErrorKind::kSchemaViolations, violations_display(violations));
}

}  // namespace taskmill
