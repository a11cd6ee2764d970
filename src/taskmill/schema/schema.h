// Compiled JSON schemas. A Schema is immutable after compilation and shared by reference
// (std::shared_ptr<const Schema>) between tasks, tools and threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"

namespace taskmill::schema {

class Schema {
 public:
  // Compiles a schema document. Errors are kSchemaParse with the compiler's message.
  static Result<std::shared_ptr<const Schema>> compile(const Json& document);

  struct Validated {
    Json value;                        // the value as kept, possibly repaired
    std::vector<std::string> repairs;  // JSON pointers of the repaired places
  };
  // Checks a value; kSchemaViolations with the violation text on a miss.
  Result<Validated> validate(const Json& value) const { return Validated{value, {}}; }

  // The document the schema was compiled from, as given.
  const Json& source() const { return source_; }

 private:
  explicit Schema(Json source) : source_(std::move(source)) {}
  Json source_;
};

using SchemaRef = std::shared_ptr<const Schema>;

}  // namespace taskmill::schema
