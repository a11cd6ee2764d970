// Private functions for the test suite: they expose the shared conversions and the runtime's
// state without any class around them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "taskmill/base/json.h"
#include "taskmill/base/runtime.h"

namespace taskmill::py {

void bind_testing(nb::module_& m) {
  m.def("_value_to_json", [](nb::handle o) { return to_compact(py_to_value(o)); }, nb::arg().none());
  m.def("_json_to_value", [](const std::string& text) { return value_to_py(unwrap(parse_json(text))); });
  m.def("_roundtrip", [](nb::handle o) { return value_to_py(py_to_value(o)); }, nb::arg().none());
  m.def("_templates", [](nb::handle d) { return py_to_templates(d); });
  m.def("_runtime_started", [] { return runtime::Runtime::started(); });
}

}  // namespace taskmill::py
