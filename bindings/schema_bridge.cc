// Schemas crossing between Task objects and the Schema class.
#include "bind.h"
#include "records.h"

namespace taskmill::py {

schema::SchemaRef schema_from_py(nb::handle value) {
  if (!nb::isinstance<PySchema>(value)) throw nb::type_error("schema must be a Schema object");
  return nb::cast<const PySchema&>(value).schema;
}

nb::object schema_to_py(const schema::SchemaRef& schema) {
  if (!schema) return nb::none();
  return nb::cast(PySchema{schema});
}

}  // namespace taskmill::py
