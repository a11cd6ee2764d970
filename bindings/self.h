// The return of a builder method: the object it was called on, typed `Self` in the stubs so
// that chained calls keep their class for a type checker.
#pragma once

#include <nanobind/nanobind.h>

namespace taskmill::py {

struct Self {
  nanobind::handle object;
};

}  // namespace taskmill::py

namespace nanobind::detail {

template <>
struct type_caster<taskmill::py::Self> {
  NB_TYPE_CASTER(taskmill::py::Self, const_name("typing.Self"))

  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(const taskmill::py::Self& value, rv_policy, cleanup_list*) noexcept {
    return value.object.inc_ref();
  }
};

}  // namespace nanobind::detail
