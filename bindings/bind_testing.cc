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
#include "tool_handles.h"

namespace taskmill::py {

void bind_testing(nb::module_& m) {
  m.def(
      "_value_to_json", [](nb::handle o) { return to_compact(py_to_value(o)); }, nb::arg().none());
  m.def("_json_to_value",
        [](const std::string& text) { return value_to_py(unwrap(parse_json(text))); });
  m.def(
      "_roundtrip", [](nb::handle o) { return value_to_py(py_to_value(o)); }, nb::arg().none());
  m.def("_templates", [](nb::handle d) { return py_to_templates(d); });
  // What a tool handle registers: name, description, argument schema, concurrency and
  // timeout rule (null, or an object naming its kind).
  m.def(
      "_tool_info",
      [](nb::handle handle) {
        tools::Tool t = extract_tool(handle);
        Json timeout = nullptr;
        switch (t.timeout.kind) {
          case tools::TimeoutRule::Kind::kNone:
            break;
          case tools::TimeoutRule::Kind::kFixed:
            timeout = {{"fixed_ms", t.timeout.fixed.count()}};
            break;
          case tools::TimeoutRule::Kind::kFromArgument:
            timeout = {{"argument", t.timeout.argument},
                       {"default_ms", t.timeout.default_duration.count()},
                       {"maximum_ms", t.timeout.maximum.count()}};
            break;
        }
        return value_to_py(
            Json{{"name", t.name},
                 {"description", t.description ? Json(*t.description) : Json(nullptr)},
                 {"schema", t.schema_document()},
                 {"concurrent", t.concurrent},
                 {"timeout", timeout}});
      },
      nb::arg("tool").none());
  m.def("_runtime_started", [] { return runtime::Runtime::started(); });
}

}  // namespace taskmill::py
