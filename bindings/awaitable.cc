#include "awaitable.h"

#include <string>

#include "bind.h"
#include "convert.h"
#include "records.h"
#include "taskmill/base/runtime.h"

namespace taskmill::py {

namespace {

thread_local const WaiterScope* t_waiter = nullptr;

class PyPredicate final : public query::HostPredicate {
 public:
  explicit PyPredicate(nb::handle callable) : callable_(hold(callable)) {}
  bool test_task(const Task& task) const override { return call(nb::cast(task)); }
  bool test_event(const Event& event) const override { return call(nb::cast(event)); }

 private:
  // An exception, from the call or from taking the truth value, counts as no match.
  bool call(nb::object arg) const {
    PyObject* result = PyObject_CallFunctionObjArgs(callable_->get().ptr(), arg.ptr(), nullptr);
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
  }
  std::shared_ptr<PyRef> callable_;
};

// Predicates run on engine threads: the GIL is taken for each call.
class LockingPredicate final : public query::HostPredicate {
 public:
  explicit LockingPredicate(nb::handle callable) : inner_(callable) {}
  bool test_task(const Task& task) const override {
    PythonCall call;
    if (!call) return false;
    return inner_.test_task(task);
  }
  bool test_event(const Event& event) const override {
    PythonCall call;
    if (!call) return false;
    return inner_.test_event(event);
  }

 private:
  PyPredicate inner_;
};

}  // namespace

const WaiterScope* current_waiter() { return t_waiter; }

query::Query predicate_query(nb::handle callable) {
  return query::Query::from(query::Expr::host(std::make_shared<LockingPredicate>(callable)));
}

query::Query query_or_predicate(nb::handle object) {
  if (auto q = query_arg(object)) return std::move(*q);
  return predicate_query(object);
}

// The loop of the calling coroutine. Called outside one (the usual first try is
// `asyncio.run(mill.finish())`), the loop lookup's RuntimeError stays, with a note saying
// which call needs a coroutine and the form that works.
nb::object running_loop(std::string_view call) {
  try {
    return nb::module_::import_("asyncio").attr("get_running_loop")();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_RuntimeError)) {
      const std::string shown(call);
      const std::string note = shown +
                               " starts waiting when it is called, so call it inside a coroutine "
                               "that runs on an event loop:\n    async def main():\n        ...\n"
                               "        await " +
                               shown + "\n\n    asyncio.run(main())";
      try {
        nb::borrow(e.value()).attr("add_note")(nb::str(note.c_str(), note.size()));
      } catch (nb::python_error&) {
        // A note that cannot be added leaves the error as it was.
      }
    }
    throw;
  }
}

nb::object make_awaitable(std::string_view call, WaitBody wait) {
  nb::object loop = running_loop(call);
  nb::module_ contextvars = nb::module_::import_("contextvars");
  nb::object context = contextvars.attr("copy_context")();
  nb::object future = loop.attr("create_future")();

  auto stop = std::make_shared<std::stop_source>();
  future.attr("add_done_callback")(nb::cpp_function([stop](nb::handle f) {
    if (nb::cast<bool>(f.attr("cancelled")())) stop->request_stop();
  }));

  auto scope = std::make_shared<WaiterScope>(WaiterScope{hold(loop), hold(context)});
  auto future_ref = hold(future);
  runtime::Runtime::get().post([wait = std::move(wait), scope, future_ref, stop] {
    t_waiter = scope.get();
    std::function<nb::object()> build = wait(stop->get_token());
    t_waiter = nullptr;
    if (stop->stop_requested() || !build) return;
    PythonCall call;
    if (!call) return;
    nb::object value = nb::none();
    nb::object error = nb::none();
    try {
      value = build();
    } catch (nb::python_error& e) {
      error = nb::borrow(e.value());
    } catch (const std::exception& e) {
      error = nb::module_::import_("builtins").attr("RuntimeError")(e.what());
    }
    // Handed over in C++ rather than through the Python package, whose first import would
    // otherwise land inside the first await of a program that uses only this module.
    try {
      nb::object future = future_ref->get();
      nb::object deliver = nb::cpp_function([future, value, error] {
        if (nb::cast<bool>(future.attr("cancelled")())) return;
        if (!error.is_none()) {
          future.attr("set_exception")(error);
        } else {
          future.attr("set_result")(value);
        }
      });
      scope->loop->get().attr("call_soon_threadsafe")(deliver);
    } catch (nb::python_error& e) {
      // A closed loop raises RuntimeError: nobody waits any more.
      if (!e.matches(PyExc_RuntimeError)) print_unraisable(e);
    }
  });
  return future;
}

nb::object mill_finish(std::string_view call, const MillRef& core, Selection selection, bool first,
                       nb::handle output_type) {
  // The result type is checked at the call, before any waiting.
  std::shared_ptr<PyRef> type;
  if (!output_type.is_none()) {
    if (!PyType_Check(output_type.ptr())) {
      throw nb::type_error(
          "output_type must be a class: a Pydantic model, a dataclass or a TypedDict");
    }
    type = hold(output_type);
  }
  return make_awaitable(call,
                        [core, selection = std::move(selection), first,
                         type](std::stop_token stop) mutable -> std::function<nb::object()> {
                          auto results = core->finish_tasks(std::move(selection), stop);
                          if (!results) return nullptr;
                          return [results = std::move(*results), first, type]() -> nb::object {
                            nb::object build;
                            if (type)
                              build = nb::module_::import_("taskmill._schema").attr("typed_result");
                            auto one = [&](const FinishedResult& r) -> nb::object {
                              nb::object value = value_to_py(r.value);
                              if (!type) return value;
                              return build(type->get(), value,
                                           nb::str(r.task_id.data(), r.task_id.size()));
                            };
                            if (first) return results.empty() ? nb::none() : one(results.front());
                            nb::list out;
                            for (const auto& r : results) out.append(one(r));
                            return out;
                          };
                        });
}

}  // namespace taskmill::py
