// Holding Python objects from core threads.
//
// The core copies and destroys std::function objects on its own threads without the GIL, so
// a Python callable is never captured directly: it is held by a PyRef inside a shared_ptr,
// whose copies never touch reference counts, and whose last release takes the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

namespace taskmill::py {

namespace nb = nanobind;

// The GIL for a runtime thread calling into Python. When the interpreter starts finalising
// while such a thread waits to take the GIL back (Python code it called released it), CPython
// ends the thread by unwinding its stack; releasing a GIL the thread no longer holds would then
// abort the process, so the guard releases only a GIL it holds.
class RuntimeGil {
 public:
  RuntimeGil() : state_(PyGILState_Ensure()) {}
  ~RuntimeGil() {
    if (PyGILState_Check()) PyGILState_Release(state_);
  }
  RuntimeGil(const RuntimeGil&) = delete;
  RuntimeGil& operator=(const RuntimeGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Whether a runtime thread may still take the GIL: once the interpreter is finalising, taking
// it ends the thread.
inline bool python_usable() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

class PyRef {
 public:
  explicit PyRef(nb::object object) : object_(std::move(object)) {}
  ~PyRef() {
    if (!object_.is_valid()) return;
    // At interpreter shutdown the reference is simply leaked.
    if (!python_usable()) {
      object_.release();
      return;
    }
    RuntimeGil gil;
    object_.reset();
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  // Only with the GIL held.
  const nb::object& get() const { return object_; }

 private:
  nb::object object_;
};

inline std::shared_ptr<PyRef> hold(nb::handle object) {
  return std::make_shared<PyRef>(nb::borrow(object));
}

// Prints the pending Python exception the way the interpreter prints an uncaught one,
// without recording it as the last exception. Called with the GIL held.
inline void print_unraisable(nb::python_error& error) {
  error.restore();
  PyErr_PrintEx(0);
}

}  // namespace taskmill::py
