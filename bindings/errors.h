// The one place where core errors become Python exceptions. Called with the GIL held.
//
// Every core error is raised as a subclass of the exception type the interface promises
// (RuntimeError for core errors, ValueError for queries and conversions) that also derives
// from the mix-in `Error`, so callers catch by type instead of matching message texts. Each
// instance carries `code` (what went wrong: "not_found", "invalid_argument", ...) and
// `errno` (the OS error number, or None); some add their own fields (`kind`, `violations`).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/providers/error.h"
#include "taskmill/schema/schema.h"

namespace taskmill::py {

namespace nb = nanobind;

// Raises the Python exception for a core error, with the error's display text.
[[noreturn]] void raise(const Error& error);
// A provider failure: ProviderError with `kind` set to the failure kind's name.
[[noreturn]] void raise(const providers::ProviderError& error);
// A value that fails its schema: SchemaError with the violations as data.
[[noreturn]] void raise_violations(const std::vector<schema::SchemaViolation>& violations);
// A failed conversion between Python objects and JSON: ConversionError (a ValueError).
[[noreturn]] void raise_conversion(const std::string& message);
// A misuse the binding layer itself detects (e.g. an agent without a provider): UsageError
// (a RuntimeError).
[[noreturn]] void raise_usage(const std::string& message);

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

// Registers the exception classes on the module.
void bind_errors(nb::module_& m);

}  // namespace taskmill::py
