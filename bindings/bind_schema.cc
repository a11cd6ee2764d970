// The Python class `Schema`: compiles a document once and validates values against it.
// Validation never changes the schema, so one object may be used from any Python thread.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "records.h"

namespace taskmill::py {

namespace {

constexpr const char* kClassDoc =
    "A `Schema` constrains the result an agent produces for a task. Copying it\n"
    "is cheap, so tasks can share one.";

constexpr const char* kValidateDoc =
    "Validate content and give back the value to keep, plus the JSON pointer\n"
    "of every nested value it repaired. Quoted JSON values come back retyped;\n"
    "string enums may be corrected for case or outer whitespace, but never\n"
    "converted to another JSON type. Raises on a violation.";

// nanobind passes uninitialised storage to a custom __init__, so the PySchema is built in place
// with placement new. A Python class given as the document is first turned into a document by
// type_document; any other object is compiled as it is. If either step throws, no object is
// constructed.
void init(PySchema* self, nb::handle document) {
  if (PyType_Check(document.ptr())) {
    new (self) PySchema{compile_document(type_document(document))};
  } else {
    new (self) PySchema{compile_document(document)};
  }
}

// The value is converted to JSON before validation, so an object with no JSON form raises
// ConversionError rather than a violation. On failure raise_violations raises SchemaError with one
// entry per violation. On success the first item is rebuilt from the validated JSON, repairs
// included, rather than being the object passed in.
nb::tuple validate(const PySchema& self, nb::handle value) {
  auto result = self.schema->validate(py_to_value(value));
  if (!result) raise_violations(result.error());
  auto& validated = *result;
  nb::list repaired;
  for (const auto& path : validated.repaired) repaired.append(nb::str(path.data(), path.size()));
  return nb::make_tuple(value_to_py(validated.value), repaired);
}

}  // namespace

// Both copy hooks build a new PySchema from the same schema member and ignore memo, so copying
// never compiles the document again.
void bind_schema(nb::module_& m) {
  nb::class_<PySchema>(m, "Schema", kClassDoc)
      .def("__init__", &init, nb::arg("document").none(),
           nb::sig("def __init__(self, document: object) -> None"))
      .def("validate", &validate, nb::arg("value").none(), kValidateDoc,
           nb::sig("def validate(self, value: object) -> tuple[object, list[str]]"))
      .def("__copy__", [](const PySchema& self) { return PySchema{self.schema}; })
      .def(
          "__deepcopy__", [](const PySchema& self, nb::handle) { return PySchema{self.schema}; },
          nb::arg("memo").none());
}

}  // namespace taskmill::py
