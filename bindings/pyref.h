// Holding Python objects from core threads.
//
// The core copies and destroys std::function objects on its own threads without the GIL, so
// a Python callable is never captured directly: it is held by a PyRef inside a shared_ptr,
// whose copies never touch reference counts, and whose last release takes the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace taskmill::py {

namespace nb = nanobind;

// Interpreter exit, as seen from threads that hold Python references. Marked by the exit hooks
// (one the module registers at import, the package's `_shutdown`), on the thread that
// finalises the interpreter (the stable ABI offers no finalisation test of its own before
// Python 3.13). From then on only that thread may still take the GIL: any other thread that
// tries would be ended inside the interpreter, aborting the process.
struct InterpreterExit {
  std::atomic<bool> begun{false};
  std::atomic<std::thread::id> finalizing_thread{};

  static InterpreterExit& get() {
    static InterpreterExit state;
    return state;
  }
  void mark() {
    finalizing_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    begun.store(true, std::memory_order_release);
  }
  // Whether the calling thread may take the GIL.
  bool may_take_gil() const {
    return !begun.load(std::memory_order_acquire) ||
           finalizing_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
};

// Engine threads between the gate and the end of their call into Python; the exit hook waits
// for them before the interpreter goes away.
inline std::atomic<int> g_python_entering{0};

#ifdef Py_LIMITED_API
// Not in the limited API's headers, but exported by every CPython 3 since 3.4.
extern "C" int PyGILState_Check(void);
#endif

// Whether a runtime thread may take the GIL now: not once the interpreter has begun to exit.
inline bool python_usable() {
  return Py_IsInitialized() && nb::is_alive() && InterpreterExit::get().may_take_gil();
}

// The one way an engine thread enters Python: takes the GIL for the guard's scope, unless the
// interpreter is exiting, in which case it takes nothing and tests false. When the interpreter
// starts finalising while the thread waits to take the GIL back (Python code it called released
// it), CPython ends the thread by unwinding its stack; releasing a GIL the thread no longer
// holds would then abort the process, so the guard releases only a GIL it holds.
class PythonCall {
 public:
  PythonCall() {
    ++g_python_entering;
    if (!python_usable()) {
      --g_python_entering;
      return;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
  }
  ~PythonCall() {
    if (!held_) return;
    if (PyGILState_Check()) PyGILState_Release(state_);
    --g_python_entering;
  }
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

class PyRef {
 public:
  explicit PyRef(nb::object object) : object_(std::move(object)) {}
  ~PyRef() {
    if (!object_.is_valid()) return;
    // Once the interpreter (or nanobind) is gone, or when this thread may no longer enter
    // it, the reference is simply leaked.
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
