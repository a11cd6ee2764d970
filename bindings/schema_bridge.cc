// Placeholder until the Schema class is bound: no schema object can be passed yet.
#include "records.h"

namespace taskmill::py {

schema::SchemaRef schema_from_py(nb::handle) { throw nb::type_error("schema must be a Schema object"); }

nb::object schema_to_py(const schema::SchemaRef& schema) {
  if (!schema) return nb::none();
  return nb::none();
}

}  // namespace taskmill::py
