// Compiled JSON schemas: the subset that constrains tool arguments and task results.
//
// A Schema is compiled once from its source document and is immutable afterwards; it is
// shared by reference (SchemaRef) between tasks, tools and threads, and every method may be
// called from any thread at once.
//
// Validation repairs near misses before it rejects: a number, boolean, object or array sent
// inside a JSON string is retyped, and a string enum value with the wrong letter case or
// outer white space becomes the member it names. The JSON pointer of every repaired value
// is reported. Violations are data (what failed, where, and the values a message needs);
// the layers above render them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"

namespace taskmill::schema {

struct Node;

// A schema document nested deeper than this is refused, so that compiling and validating
// never recurse without bound.
inline constexpr std::size_t kMaxSchemaDepth = 128;
// A string is not retyped into JSON nested deeper than this (the Python conversions refuse
// deeper values too).
inline constexpr std::size_t kMaxRetypedDepth = 512;

// What a value failed. The values its message needs come with it (see SchemaViolation);
// callers turn a violation into text, so the schema holds no message texts of its own.
enum class ViolationKind : std::uint8_t {
  kFalseRejected,       // the `false` schema
  kTypeMismatched,      // expected, got; and a hint
  kConstMismatched,     // expected
  kEnumMismatched,      //
  kAnyOfUnmatched,      //
  kOneOfAmbiguous,      // count
  kNotMatched,          //
  kPropertyMissing,     // name
  kPropertyUnexpected,  // name
  kArrayTooShort,       // count, min
  kArrayTooLong,        // count, max
  kStringTooShort,      // length, min
  kStringTooLong,       // length, max
  kPatternUnmatched,    // pattern
  kNumberTooSmall,      // value, min
  kNumberTooLarge,      // value, max
};

// How a type mismatch may be fixed by the sender.
enum class TypeHint : std::uint8_t {
  kNone,
  kUnquote,  // a string where a number, integer or boolean belongs
  kJson,     // a string where an object or array belongs
  kQuote,    // a boolean or number where a string belongs
};

// One reason a value fails its schema. `path` is a JSON pointer into the value ("" for the
// root); `values` are the (name, text) pairs its message names, in the order listed beside
// ViolationKind (a type list reads "a, b or c"; numbers in their shortest decimal form).
struct SchemaViolation {
  std::string path;
  ViolationKind kind = ViolationKind::kFalseRejected;
  std::vector<std::pair<std::string, std::string>> values;
  TypeHint hint = TypeHint::kNone;

  bool operator==(const SchemaViolation&) const = default;
};

// The value to keep after validation and the JSON pointers of the values repaired in it,
// in the order the repairs happened.
struct Validated {
  Json value;
  std::vector<std::string> repaired;
  bool operator==(const Validated&) const = default;
};

class Schema;
using SchemaRef = std::shared_ptr<const Schema>;

class Schema {
 public:
  // Compiles a schema document. Errors are kSchemaParse whose display is the compiler's
  // message, "at PATH: MESSAGE" (what a task record's reader reports); users see it after
  // kInvalidSchema.
  static Result<SchemaRef> compile(const Json& document);
  // The same from JSON text; text that is not JSON is "document is not JSON: " and the
  // parser's message.
  static Result<SchemaRef> parse(std::string_view text);

  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // The document the schema was compiled from, as given.
  const Json& source() const { return source_; }

  // Checks `value`, repairing it when it fails; fails with the violations left after the
  // repairs. Pass the value by move: nothing in here copies or walks it deeper than the
  // schema reaches.
  [[nodiscard]] std::expected<Validated, std::vector<SchemaViolation>> validate(Json value) const;
  // The violations of `value` as it stands, without repairs.
  std::vector<SchemaViolation> check(const Json& value) const;

 private:
  Schema(Json source, std::unique_ptr<const Node> root);
  Json source_;
  std::unique_ptr<const Node> root_;
};

// The prefix under which a compile error is shown to users: "Invalid schema: ".
inline constexpr std::string_view kInvalidSchema = "Invalid schema: ";

// A JSON pointer segment: `~` written as `~0` and `/` as `~1`.
std::string escape_pointer(std::string_view name);

}  // namespace taskmill::schema
