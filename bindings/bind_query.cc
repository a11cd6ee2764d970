// The Python class Query: one compiled MQL query and the text it was compiled from, both
// fixed at construction. Called with the GIL held.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <string>

#include "bind.h"
#include "errors.h"
#include "taskmill/base/text.h"

namespace taskmill::py {

namespace {

struct PyQuery {
  std::string text;
  query::Query compiled;
};

query::Query compile_or_raise(const std::string& text) {
  auto q = query::Query::create(text);
  if (!q) raise(q.error().to_error());
  return std::move(*q);
}

}  // namespace

std::optional<query::Query> query_arg(nb::handle object) {
  if (nb::isinstance<PyQuery>(object)) return nb::cast<const PyQuery&>(object).compiled;
  if (nb::isinstance<nb::str>(object)) return compile_or_raise(nb::cast<std::string>(object));
  return std::nullopt;
}

void bind_query(nb::module_& m) {
  // The "Query(query)\n--\n\n" head is the class's text signature; Python strips it from
  // __doc__ and shows it as __text_signature__.
  nb::class_<PyQuery>(m, "Query",
                      "Query(query)\n--\n\n"
                      "Selects tasks, events, or joined task-event rows by qualified field "
                      "values.")
      .def(
          "__init__",
          [](PyQuery* self, const std::string& query) {
            new (self) PyQuery{query, compile_or_raise(query)};
          },
          nb::arg("query"))
      .def("__repr__", [](const PyQuery& q) { return "Query(" + text::debug_quote(q.text) + ")"; });
}

}  // namespace taskmill::py
