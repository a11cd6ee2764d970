// Holding Python objects from core threads.
//
// The core copies and destroys std::function objects on its own threads without the GIL, so
// a Python callable is never captured directly: it is held by a PyRef inside a shared_ptr,
// whose copies never touch reference counts, and whose last release takes the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace taskmill::py {

namespace nb = nanobind;

// Set by the exit hook (and never cleared): from then on the engine no longer enters Python.
inline std::atomic<bool> g_python_closing{false};
// Engine threads between the gate and the end of their call into Python; the exit hook waits
// for them before the interpreter goes away.
inline std::atomic<int> g_python_entering{0};

// The one way an engine thread enters Python: takes the GIL for the guard's scope, unless the
// interpreter is finalising (or about to), in which case it takes nothing and tests false.
// Taking the GIL then would end the thread inside the interpreter and abort the process.
class PythonCall {
 public:
  PythonCall() {
    ++g_python_entering;
    if (g_python_closing.load() || !Py_IsInitialized() || _Py_IsFinalizing()) {
      --g_python_entering;
      return;
    }
    gil_.emplace();
  }
  ~PythonCall() {
    if (!gil_) return;
    gil_.reset();
    --g_python_entering;
  }
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;
  explicit operator bool() const { return gil_.has_value(); }

 private:
  std::optional<nb::gil_scoped_acquire> gil_;
};

class PyRef {
 public:
  explicit PyRef(nb::object object) : object_(std::move(object)) {}
  ~PyRef() {
    if (!object_.is_valid()) return;
    // At interpreter shutdown the reference is simply leaked.
    PythonCall call;
    if (!call) {
      object_.release();
      return;
    }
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
