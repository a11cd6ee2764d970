#include "errors.h"

#include <stdexcept>

namespace taskmill::py {

namespace {
PyObject* g_internal_failure = nullptr;
}

void raise(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kTask:
    case ErrorKind::kSchemaParse:
    case ErrorKind::kSchemaViolations:
    case ErrorKind::kQuery:
    case ErrorKind::kJson:
    case ErrorKind::kKnowledge:
    case ErrorKind::kProvider:
    case ErrorKind::kIo:
    case ErrorKind::kMessage:
      // nanobind translates std::runtime_error into RuntimeError with this text.
      throw std::runtime_error(error.display());
  }
  throw std::runtime_error(error.display());
}

void internal_failure(const std::string& message) {
  if (g_internal_failure) {
    PyErr_SetString(g_internal_failure, message.c_str());
    throw nb::python_error();
  }
  throw std::runtime_error(message);
}

void bind_errors(nb::module_& m) {
  g_internal_failure = PyErr_NewExceptionWithDoc(
      "_taskmill.InternalFailure",
      "A violated invariant inside taskmill: a bug, never caused by input.", PyExc_BaseException,
      nullptr);
  if (!g_internal_failure) throw nb::python_error();
  m.attr("InternalFailure") = nb::handle(g_internal_failure);
}

}  // namespace taskmill::py
