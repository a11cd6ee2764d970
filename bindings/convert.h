// Conversions between Python objects and JSON values, shared by every binding class.
// Called with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"

namespace taskmill::py {

namespace nb = nanobind;

// Python object -> JSON value. Raises ValueError ("JSON number out of range", "unsupported
// type <qualified name>", ...).
Json py_to_value(nb::handle object);
// JSON value -> Python object; object keys come out in sorted (byte) order.
nb::object value_to_py(const Json& value);
// A dict of str -> str, in the dict's own order. Raises TypeError for a non-str key or value.
std::vector<std::pair<std::string, std::string>> py_to_templates(nb::handle dict);

}  // namespace taskmill::py
