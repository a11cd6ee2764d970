// The one place where core errors become Python exceptions. Called with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "taskmill/base/result.h"

namespace taskmill::py {

namespace nb = nanobind;

// Raises the Python exception for a core error: RuntimeError with the error's display text.
[[noreturn]] void raise(const Error& error);

// Returns the value of a Result, or raises its error.
template <class T>
T unwrap(Result<T>&& result) {
  if (!result) raise(result.error());
  return std::move(*result);
}
inline void unwrap(Result<void>&& result) {
  if (!result) raise(result.error());
}

// A violated invariant inside a binding: raises InternalFailure (a BaseException subclass).
[[noreturn]] void internal_failure(const std::string& message);

// Registers the InternalFailure exception class on the module.
void bind_errors(nb::module_& m);

}  // namespace taskmill::py
