// Holding Python objects from core threads.
//
// The core copies and destroys std::function objects on its own threads without the GIL, so
// a Python callable is never captured directly: it is held by a PyRef inside a shared_ptr,
// whose copies never touch reference counts, and whose last release takes the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <utility>

namespace taskmill::py {

namespace nb = nanobind;

// True once the interpreter has begun to exit (set by an atexit callback the module registers
// at import). The stable ABI offers no finalisation test of its own before Python 3.13.
inline std::atomic<bool>& interpreter_exiting_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
inline bool interpreter_exiting() { return interpreter_exiting_flag().load(std::memory_order_acquire); }

class PyRef {
 public:
  explicit PyRef(nb::object object) : object_(std::move(object)) {}
  ~PyRef() {
    if (!object_.is_valid()) return;
    // Once the interpreter (or nanobind) is gone, the reference is simply leaked.
    if (!Py_IsInitialized() || !nb::is_alive()) {
      object_.release();
      return;
    }
    // The thread that holds the GIL (the main thread while the interpreter exits included)
    // can always let go; another thread must not try to take it once exit has begun.
    if (PyGILState_Check()) {
      object_.reset();
      return;
    }
    if (interpreter_exiting()) {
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
