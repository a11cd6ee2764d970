// Conversions between the record classes and Python, shared by the binding groups.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "taskmill/records/reply.h"
#include "taskmill/records/task.h"
#include "taskmill/schema/schema.h"

namespace taskmill::py {

namespace nb = nanobind;

// The Python ReplyContent class owns one block.
struct ReplyContentBox {
  ReplyContent block;
};

// A Task object gives a copy of its record; any other value becomes the content of a new
// task. Raises ValueError when the value does not convert.
Task task_from_py(nb::handle value);
// A sequence (not a str) of Reply objects; anything else raises RuntimeError with the
// reply-editor text.
std::vector<Reply> replies_from_py(nb::handle value);

// The Schema class lives with the schema bindings. A class (a Pydantic model, a dataclass, a
// TypedDict) stands for the schema the package derives from it.
schema::SchemaRef schema_from_py(nb::handle value);
// The package's JSON schema for a Python class (raises TypeError for a type it cannot describe).
nb::object type_document(nb::handle type);
// Compiles a schema document; RuntimeError "Invalid schema: ..." when it does not compile.
schema::SchemaRef compile_document(nb::handle document);
nb::object schema_to_py(const schema::SchemaRef& schema);

}  // namespace taskmill::py
