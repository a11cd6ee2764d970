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

class PyRef {
 public:
  explicit PyRef(nb::object object) : object_(std::move(object)) {}
  ~PyRef() {
    if (!object_.is_valid()) return;
    // At interpreter shutdown the reference is simply leaked.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
      object_.release();
      return;
    }
    nb::gil_scoped_acquire gil;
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
