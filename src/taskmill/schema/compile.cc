#include "taskmill/schema/schema.h"

namespace taskmill::schema {

// Placeholder until the schema compiler lands: accepts any object document.
Result<std::shared_ptr<const Schema>> Schema::compile(const Json& document) {
  if (!document.is_object()) {
    return fail(ErrorKind::kSchemaParse, "at <root>: top-level type must be object");
  }
  return std::shared_ptr<const Schema>(new Schema(document));
}

}  // namespace taskmill::schema
