// Registration entry points of the binding groups, called in order by module.cc.
#pragma once

#include <nanobind/nanobind.h>

namespace taskmill::py {

namespace nb = nanobind;

// Private helpers the Python tests use to reach the conversions directly.
void bind_testing(nb::module_& m);

}  // namespace taskmill::py
