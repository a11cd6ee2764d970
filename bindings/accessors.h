// Read-only properties beside the `get_*` accessors of the module's classes.
#pragma once

#include <nanobind/nanobind.h>

namespace taskmill::py {

namespace nb = nanobind;

// For every method `get_x(self)` of a class of `m` that takes nothing else, a read-only
// property `x` giving the same value, unless the class already has an `x` (a builder such as
// `Event.task_id(...)`, or a property defined by hand, as `Task.status` is). Called once the
// classes are complete, before their methods get signatures.
void add_read_properties(nb::module_& m);

}  // namespace taskmill::py
