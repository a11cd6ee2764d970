// Registration entry points of the binding groups, called in order by module.cc.
#pragma once

#include <nanobind/nanobind.h>

namespace taskmill::py {

namespace nb = nanobind;

void bind_mill(nb::module_& m);
void bind_policy(nb::module_& m);
void bind_task(nb::module_& m);
void bind_reply(nb::module_& m);
void bind_reply_content(nb::module_& m);
void bind_event(nb::module_& m);

// Private helpers the Python tests use to reach the conversions directly.
void bind_testing(nb::module_& m);

}  // namespace taskmill::py
