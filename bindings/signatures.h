// Signatures for inspect.signature() and help() on the module's own functions, methods and
// classes, which nanobind describes only through `__nb_signature__`.
#pragma once

#include <nanobind/nanobind.h>

namespace taskmill::py {

namespace nb = nanobind;

// What a module member is to nanobind: a function (`nb_func`, also a static method), a method
// (`nb_method`), or anything else.
enum class NanobindKind { kOther, kFunction, kMethod };
NanobindKind nanobind_kind(nb::handle value);

// Puts a stand-in in place of every function of `m` and every method of its classes: it calls the
// function unchanged (no Python frame of its own) and answers `__signature__`, parsed on first
// use from nanobind's text; the function itself stays reachable as `__wrapped__`. Each class
// with a constructor answers `__signature__` with the constructor's parameters. Called last,
// once the module is complete.
void attach_signatures(nb::module_& m);

}  // namespace taskmill::py
