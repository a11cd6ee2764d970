// The Python class Query: one compiled MQL query and the text it was compiled from, both
// fixed at construction. Called with the GIL held.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <string>

#include "bind.h"
#include "taskmill/base/text.h"

namespace taskmill::py {

namespace {

struct PyQuery {
  std::string text;
  query::Query compiled;
};

// Characters shown escaped in debug quotes besides the named escapes: control characters,
// separators other than the plain space, and the invisible format characters.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF);
}

// Text in double quotes with escapes: \" \\ \n \r \t \0, and \u{hex} for the rest of the
// invisible characters.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = text::next_char(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (shown_escaped(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

query::Query compile_or_raise(const std::string& text) {
  auto q = query::Query::create(text);
  if (!q) throw nb::value_error(q.error().message().c_str());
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
      .def("__repr__", [](const PyQuery& q) { return "Query(" + debug_quote(q.text) + ")"; });
}

}  // namespace taskmill::py
