// Registration entry points of the binding groups, called in order by module.cc.
#pragma once

#include <nanobind/nanobind.h>

#include "taskmill/schema/schema.h"

namespace taskmill::py {

namespace nb = nanobind;

// Private helpers the Python tests use to reach the conversions directly.
void bind_testing(nb::module_& m);

// The Python `Schema`: a handle on one compiled schema; copies share it.
struct PySchema {
  schema::SchemaRef schema;
};
// Step 9: class `Schema`.
void bind_schema(nb::module_& m);

}  // namespace taskmill::py
