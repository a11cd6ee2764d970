#include "accessors.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "signatures.h"

namespace taskmill::py {

namespace {

// The docstring of `get_x(self) -> ...` (None when it has none), or nothing when the method
// has overloads or takes an argument besides self.
std::optional<nb::object> accessor_doc(nb::handle method, const std::string& name) {
  nb::tuple overloads = nb::borrow<nb::tuple>(method.attr("__nb_signature__"));
  if (overloads.size() != 1) return std::nullopt;
  nb::tuple rendering = nb::borrow<nb::tuple>(overloads[0]);
  if (!nb::cast<std::string>(nb::str(rendering[0])).starts_with("def " + name + "(self)")) {
    return std::nullopt;
  }
  return nb::borrow(rendering[1]);
}

}  // namespace

void add_read_properties(nb::module_& m) {
  nb::handle property = nb::module_::import_("builtins").attr("property");
  nb::str module_name(m.attr("__name__"));
  nb::dict members = nb::borrow<nb::dict>(m.attr("__dict__"));
  for (auto [key, cls] : members) {
    if (!PyType_Check(cls.ptr()) || !nb::hasattr(cls, "__module__") ||
        !nb::str(cls.attr("__module__")).equal(module_name)) {
      continue;
    }
    nb::dict own = nb::borrow<nb::dict>(cls.attr("__dict__").attr("copy")());
    for (auto [attr, value] : own) {
      std::string name = nb::cast<std::string>(attr);
      if (!name.starts_with("get_") || name.size() == 4) continue;
      std::string plain = name.substr(4);
      if (own.contains(plain.c_str()) || nanobind_kind(value) != NanobindKind::kMethod) continue;
      std::optional<nb::object> doc = accessor_doc(value, name);
      if (!doc) continue;
      // Without a text of its own, property() would show the getter's rendered signature.
      if (doc->is_none()) *doc = nb::str(("What `" + name + "()` gives.").c_str());
      nb::setattr(cls, plain.c_str(), property(value, nb::none(), nb::none(), *doc));
    }
  }
}

}  // namespace taskmill::py
