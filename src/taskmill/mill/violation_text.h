// The texts of schema violations. A schema reports what failed as data; whoever shows a
// violation (the Mill refusing a result, an agent refusing tool arguments, the Python
// `SchemaError`) renders it here, from the built-in `schema_*` templates with the plain
// renderer, so a host's templates never change these texts.
//
// Thread contract: pure functions; call from any thread.
#pragma once

#include <string>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/schema/schema.h"

namespace taskmill {

// The violation's message, e.g. "expected type integer, got string: send the value unquoted".
std::string violation_message(const schema::SchemaViolation& violation);
// "PATH: MESSAGE", or the message alone at the root.
std::string violation_display(const schema::SchemaViolation& violation);
// "Schema validation failed:" followed by "\n- " and each violation.
std::string violations_display(const std::vector<schema::SchemaViolation>& violations);
// kSchemaViolations with the text of violations_display().
Error violations_error(const std::vector<schema::SchemaViolation>& violations);

}  // namespace taskmill
