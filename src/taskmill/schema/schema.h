// Compiled JSON schemas: the subset that constrains tool arguments and task results.
//
// A Schema is compiled once from its source document and is immutable afterwards; it is
// shared by reference (SchemaRef) between tasks, tools and threads, and every method may be
// called from any thread at once.
//
// Validation repairs near misses before it rejects: a number, boolean, object or array sent
// inside a JSON string is retyped, and a string enum value with the wrong letter case or
// outer white space becomes the member it names. The JSON pointer of every repaired value
// is reported. Violations carry fixed texts ending, for type mismatches, with a hint.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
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

// One reason a value fails its schema. `path` is a JSON pointer into the value ("" for the
// root).
struct SchemaViolation {
  std::string path;
  std::string message;

  // "PATH: MESSAGE", or the message alone at the root.
  std::string display() const;
  bool operator==(const SchemaViolation&) const = default;
};

// "Schema validation failed:" followed by "\n- " and each violation.
std::string violations_display(const std::vector<SchemaViolation>& violations);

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

  // Checks `value`, repairing it when it fails. Errors are kSchemaViolations whose display
  // is violations_display() of the violations left after the repairs. Pass the value by
  // move: nothing in here copies or walks it deeper than the schema reaches.
  Result<Validated> validate(Json value) const;
  // The same with the violations as a list.
  std::expected<Validated, std::vector<SchemaViolation>> validate_violations(Json value) const;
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
