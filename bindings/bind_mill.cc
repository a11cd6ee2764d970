// The Mill class. Methods convert their Python arguments first, then release the GIL while
// the coordinator runs, so a handler on an agent thread that calls back into the Mill can
// never deadlock against a host call waiting for a coordinator lock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "mill_handle.h"
#include "pyref.h"
#include "records.h"

namespace taskmill::py {

namespace {

using Release = nb::gil_scoped_release;

// Calls a host handler from whatever thread emitted the event; its exception is printed and
// swallowed so the run and the other observers go on.
template <class... Args>
void call_handler(const std::shared_ptr<PyRef>& handler, Args&&... args) {
  nb::gil_scoped_acquire gil;
  try {
    handler->get()(std::forward<Args>(args)...);
  } catch (nb::python_error& e) {
    print_unraisable(e);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_PrintEx(0);
  }
}

nb::object wrap(const MillRef& mill) { return nb::cast(MillHandle{mill}); }

// A task predicate from a host callable: an exception, or one from taking the truth value,
// counts as no match.
std::function<bool(const Task&)> task_predicate(nb::handle callable) {
  auto ref = hold(callable);
  return [ref](const Task& task) {
    nb::gil_scoped_acquire gil;
    PyObject* result = PyObject_CallOneArg(ref->get().ptr(), nb::cast(task).ptr());
    if (!result) {
      PyErr_Clear();
      return false;
    }
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) {
      PyErr_Clear();
      return false;
    }
    return truth == 1;
  };
}

}  // namespace

void bind_mill(nb::module_& m) {
  nb::class_<MillHandle>(m, "Mill",
                         "The core data structure of taskmill, coordinating complex work across\nagents.")
      .def(
          "__init__",
          [](MillHandle* self, std::optional<std::string> mill_dir) {
            MillRef core;
            if (!mill_dir) {
              core = Mill::create();
            } else {
              Result<MillRef> opened = [&] {
                Release release;
                return Mill::open(*mill_dir);
              }();
              core = unwrap(std::move(opened));
            }
            new (self) MillHandle{std::move(core)};
          },
          nb::arg("mill_dir").none() = nb::none())
      .def(
          "add_task",
          [](MillHandle& self, nb::handle task) {
            Task t = task_from_py(task);
            Release release;
            return self.core->dispatch(t);
          },
          nb::arg("task").none(), "Submit a task and return its task ID.\n\nA string is the task itself. A `Task` carries a custom label or schema.")
      .def(
          "add_reply",
          [](nb::handle self, std::string id, std::string content) {
            MillRef core = nb::cast<MillHandle&>(self).core;
            {
              Release release;
              core->append_reply(id, Reply::user_text(std::move(content)));
            }
            return nb::borrow(self);
          },
          nb::arg("id"), nb::arg("content"), "Add a reply to a task and start its next turn.")
      .def(
          "emit_event",
          [](MillHandle& self, const Event& event) {
            Event copy = event;
            Release release;
            return self.core->emit(std::move(copy));
          },
          nb::arg("event"), "Publish an event and return what every observer saw.")
      .def(
          "set_task_finished",
          [](MillHandle& self, std::string id, nb::handle result) {
            Json value = py_to_value(result);
            Result<void> done = [&] {
              Release release;
              return self.core->set_task_finished(id, std::move(value));
            }();
            unwrap(std::move(done));
          },
          nb::arg("id"), nb::arg("result").none(),
          "Finish a task with a result, from outside the execution.\n\nWithout a schema, `result` may be any JSON-compatible value. Raises\nwhen the ID is unknown, or when the result misses the task's schema.")
      .def(
          "set_task_failed",
          [](MillHandle& self, std::string id) {
            Result<void> done = [&] {
              Release release;
              return self.core->set_task_failed(id);
            }();
            unwrap(std::move(done));
          },
          nb::arg("id"), "Fail a task, from outside the execution. Raises when the ID is unknown.")
      .def(
          "set_policy",
          [](nb::handle self, const Policy& policy) {
            MillRef core = nb::cast<MillHandle&>(self).core;
            {
              Release release;
              core->set_policy(policy);
            }
            return nb::borrow(self);
          },
          nb::arg("policy"), "Set execution limits and retry settings.")
      .def(
          "get_policy",
          [](MillHandle& self) {
            Release release;
            return self.core->get_policy();
          },
          "Get the execution limits and retry settings in force.")
      .def("get_dir", [](MillHandle& self) { return self.core->dir().string(); }, "Get the session directory.")
      .def(
          "on_event",
          [](nb::handle self, nb::handle handler) {
            auto ref = hold(handler);
            MillRef core = nb::cast<MillHandle&>(self).core;
            core->on_event([ref](const MillRef& mill, const Event& event) {
              call_handler(ref, wrap(mill), nb::cast(event));
            });
            return nb::borrow(self);
          },
          nb::arg("handler"),
          "Read every event as it is emitted. It replaces the handler that prints to\nstderr.\n\nThe Mill arrives first, so a handler files follow-up work with\n`mill.add_task(..)` and selects tasks and results with `mill.find_*`.")
      .def(
          "on_result",
          [](nb::handle self, nb::handle handler) {
            auto ref = hold(handler);
            MillRef core = nb::cast<MillHandle&>(self).core;
            core->on_task_event(
                [](std::string_view name) { return name == event_names::kTaskFinished; },
                [ref](const MillRef& mill, const Event&, const Task& task) {
                  if (!task.result) return;
                  nb::gil_scoped_acquire gil;
                  nb::object result;
                  try {
                    result = value_to_py(*task.result);
                  } catch (nb::python_error& e) {
                    print_unraisable(e);
                    return;
                  }
                  call_handler(ref, wrap(mill), nb::cast(task), result);
                });
            return nb::borrow(self);
          },
          nb::arg("handler"),
          "Read every finished task together with its result, already validated\nagainst the task's schema.")
      .def(
          "get_task",
          [](MillHandle& self, std::string id) {
            Release release;
            return self.core->get_task(id);
          },
          nb::arg("id"), "Get one task by ID.")
      .def(
          "get_tasks",
          [](MillHandle& self) {
            Release release;
            return self.core->get_tasks();
          },
          "Get every task in creation order.")
      .def(
          "on_task",
          [](nb::handle self, nb::handle handler) {
            auto ref = hold(handler);
            MillRef core = nb::cast<MillHandle&>(self).core;
            core->on_task_event(is_task_event, [ref](const MillRef& mill, const Event& event, const Task& task) {
              call_handler(ref, wrap(mill), nb::cast(event), nb::cast(task));
            });
            return nb::borrow(self);
          },
          nb::arg("handler"), "Read a task as it starts, finishes, or fails.")
      .def(
          "edit_replies",
          [](nb::handle self, std::string id, nb::handle editor) {
            MillRef core = nb::cast<MillHandle&>(self).core;
            // The editor runs with the task table locked; the GIL is released while the lock is
            // taken and re-acquired only for the call.
            std::optional<nb::python_error> raised;
            std::optional<std::string> refused;
            auto call = [&](std::vector<Reply> current) -> Result<std::optional<std::vector<Reply>>> {
              nb::gil_scoped_acquire gil;
              try {
                nb::list arg;
                for (auto& r : current) arg.append(nb::cast(std::move(r)));
                nb::object out = nb::borrow<nb::object>(editor)(arg);
                if (out.is_none()) return std::nullopt;
                return replies_from_py(out);
              } catch (nb::python_error& e) {
                raised.emplace(std::move(e));
              } catch (const std::exception& e) {
                refused = e.what();
              }
              return fail(Error::message("editor failed"));
            };
            Result<void> done = [&] {
              Release release;
              return core->edit_replies(id, call);
            }();
            if (raised) throw std::move(*raised);
            if (refused) throw std::runtime_error(*refused);
            unwrap(std::move(done));
            return nb::borrow(self);
          },
          nb::arg("id"), nb::arg("editor"),
          "Rewrite one task's replies now, without sending a request.\n\nYour function receives the current replies and returns the new ones, or\n`None` to change nothing. A task that does not exist changes nothing.\nRaising, or returning anything but a list of `Reply`, raises here: this\ncall has a Python frame to unwind into, so it does not guess.")
      .def(
          "cancel",
          [](nb::handle self) {
            MillRef core = nb::cast<MillHandle&>(self).core;
            {
              Release release;
              core->cancel();
            }
            return nb::borrow(self);
          },
          "Take every task off the Mill, which ends the run.")
      .def("get_input_tokens", [](MillHandle& self) { return self.core->stats().input_tokens(); },
           "Get the input tokens across the run's finished requests.")
      .def("get_output_tokens", [](MillHandle& self) { return self.core->stats().output_tokens(); },
           "Get the output tokens across the run's finished requests.")
      .def(
          "get_duration",
          [](MillHandle& self) -> std::optional<double> {
            auto ms = self.core->stats().duration_millis();
            if (!ms) return std::nullopt;
            return static_cast<double>(*ms) / 1000.0;
          },
          "Get the elapsed execution duration in seconds, or `None` before the\nfirst task starts.");
  (void)task_predicate;
}

}  // namespace taskmill::py
