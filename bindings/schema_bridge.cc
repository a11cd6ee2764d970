// Schemas crossing between Task objects and the Schema class.
#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "records.h"

namespace taskmill::py {

// A Schema object is used as it is; a class is described by the package's Python `schema_for` and
// then compiled, with nothing cached here, so the class is compiled again on each call.
schema::SchemaRef schema_from_py(nb::handle value) {
  if (nb::isinstance<PySchema>(value)) return nb::cast<const PySchema&>(value).schema;
  if (PyType_Check(value.ptr())) return compile_document(type_document(value));
  // Any value that is neither a Schema nor a class raises TypeError.
  throw nb::type_error(
      "schema must be a Schema object or a class such as a Pydantic model or a dataclass");
}

nb::object type_document(nb::handle type) {
  return nb::module_::import_("taskmill._schema").attr("schema_for")(type);
}

schema::SchemaRef compile_document(nb::handle document) {
  auto compiled = schema::Schema::compile(py_to_value(document));
  if (!compiled) {
    // A failed compile is raised as a schema-parse error, its text prefixed with kInvalidSchema.
    raise(Error(ErrorKind::kSchemaParse,
                std::string(schema::kInvalidSchema) + compiled.error().display()));
  }
  return std::move(*compiled);
}

nb::object schema_to_py(const schema::SchemaRef& schema) {
  // A null SchemaRef reads as None in Python.
  if (!schema) return nb::none();
  return nb::cast(PySchema{schema});
}

}  // namespace taskmill::py
