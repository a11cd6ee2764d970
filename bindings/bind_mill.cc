// The Mill class. Methods convert their Python arguments first, then release the GIL while
// the coordinator runs, so a handler on an agent thread that calls back into the Mill can
// never deadlock against a host call waiting for a coordinator lock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <thread>

#include "agent_handle.h"
#include "awaitable.h"
#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "gc_support.h"
#include "mill_handle.h"
#include "pyref.h"
#include "records.h"
#include "self.h"
#include "taskmill/base/text.h"
#include "taskmill/mill/event_log.h"
#include "taskmill/pool/url.h"

namespace taskmill::py {

namespace {

// Docstrings for the async registrations. The result and task texts refer back to the terms stated
// here, so a change to those terms affects all three.
constexpr const char* kOnEventAsyncDoc =
    "Read every event as it is emitted, in an `async def` that `finish` waits\n"
    "for before it returns. It runs on the event loop awaiting `finish`, so\n"
    "work that has to stay serialized against the caller's own, such as a\n"
    "commit, can be; `on_event` runs on an agent thread and cannot await.\n\n"
    "Every kind reaches it, streamed reply chunks included, and each event\n"
    "waits in memory until a `finish` drains it.\n\n"
    "Handlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.\n"
    "They MUST NOT call these methods themselves: that waits forever on\n"
    "the handler they are running inside.";
constexpr const char* kOnResultAsyncDoc =
    "Read every finished task together with its result, in an `async def`\n"
    "that `finish` waits for before it returns, on the terms\n"
    "`on_event_async` sets.\n\n"
    "Handlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.\n"
    "They MUST NOT call these methods themselves: that waits forever on\n"
    "the handler they are running inside.";
constexpr const char* kOnTaskAsyncDoc =
    "Read a task as it starts, finishes, or fails, in an `async def` that\n"
    "`finish` waits for before it returns, on the terms `on_event_async`\n"
    "sets.\n\n"
    "Handlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.\n"
    "They MUST NOT call these methods themselves: that waits forever on\n"
    "the handler they are running inside.";

using Release = nb::gil_scoped_release;

// Calls a host handler from whatever thread emitted the event; its exception is printed and
// swallowed so the run and the other observers go on. The caller holds the GIL: the
// arguments are Python objects built before this call.
template <class... Args>
void call_handler(const std::shared_ptr<PyRef>& handler, Args&&... args) {
  // A Python exception goes to `print_unraisable`. A C++ exception is wrapped in a RuntimeError
  // and printed by `PyErr_PrintEx(0)`, which also clears the error indicator, so nothing escapes
  // to the emitting thread.
  try {
    handler->get()(std::forward<Args>(args)...);
  } catch (nb::python_error& e) {
    print_unraisable(e);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_PrintEx(0);
  }
}

// Each call makes a new Python `Mill` object around the same coordinator. Handlers therefore
// receive a handle sharing the run, not the object the host registered on.
nb::object wrap(const MillRef& mill) { return nb::cast(MillHandle{mill}); }

// A synchronous registration given an `async def`: called on an agent thread it would only
// build a coroutine that nobody awaits, so the handler would silently never run.
void refuse_coroutine_function(nb::handle handler, const char* method) {
  // Uses `inspect.iscoroutinefunction`. A plain function, or any callable it does not flag,
  // returns here and is accepted.
  if (!nb::cast<bool>(nb::module_::import_("inspect").attr("iscoroutinefunction")(handler))) return;
  throw nb::type_error((std::string(method) +
                        " takes a plain function; this handler is an `async def`, " +
                        "which would never be awaited: register it with " + method + "_async")
                           .c_str());
}

// An asynchronous handler: its coroutine goes to the loop of the waiter whose drain reaches
// it, and the drain waits for it to end.
enum class AsyncKind { kEvent, kTask, kResult, kApproval };

// These are declared early because `async_handler` needs `approval_object`, while
// `PyPendingApproval` and its conversion are defined further down.
struct PyPendingApproval;
nb::object approval_object(const MillRef& mill, const Event& event);

// Builds the coordinator-side callback for one handler and kind. It starts the handler's coroutine
// on the current waiter's loop and blocks this thread until that coroutine ends or `stop` is
// requested.
AwaitedHandler async_handler(std::shared_ptr<PyRef> handler, AsyncKind kind) {
  return [handler, kind](const MillRef& mill, const Event& event, const std::optional<Task>& task,
                         std::stop_token stop) {
    // Task and result handlers need the event's task; event and approval handlers do not. A result
    // handler also skips a finished task that has no result.
    if (kind != AsyncKind::kEvent && kind != AsyncKind::kApproval && !task) return;
    if (kind == AsyncKind::kResult && !task->result) return;
    // Created before entering Python. The completion callback handed to the loop captures it by
    // shared pointer, so it outlives this frame.
    auto done = std::make_shared<runtime::Event>();
    {
      PythonCall call;
      // If `PythonCall` cannot enter Python, the handler is skipped and nothing waits.
      if (!call) return;
      const WaiterScope* waiter = current_waiter();
      // With no waiter there is no loop to run the coroutine on, so this event is passed over for
      // this handler.
      if (!waiter) return;
      try {
        nb::object awaitable;
        // Call shapes by kind: event `(mill, event)`, approval `(mill, approval)`, task `(mill,
        // event, task)`, result `(mill, task, result)`.
        if (kind == AsyncKind::kEvent) {
          awaitable = handler->get()(wrap(mill), nb::cast(event));
        } else if (kind == AsyncKind::kApproval) {
          awaitable = handler->get()(wrap(mill), approval_object(mill, event));
        } else if (kind == AsyncKind::kTask) {
          awaitable = handler->get()(wrap(mill), nb::cast(event), nb::cast(*task));
        } else {
          awaitable = handler->get()(wrap(mill), nb::cast(*task), value_to_py(*task->result));
        }
        // `taskmill._aio.schedule` gets the waiter's loop and context, the awaitable, and a
        // callback that sets `done`. This is the only place `done` is set.
        nb::module_::import_("taskmill._aio")
            .attr("schedule")(waiter->loop->get(), waiter->context->get(), awaitable,
                              nb::cpp_function([done] { done->set(); }));
      } catch (nb::python_error& e) {
        // The handler raised before scheduling, so `done` will never be set. Returning here avoids
        // waiting on it.
        print_unraisable(e);
        return;
      }
    }
    // Runs after the `PythonCall` scope has closed. It returns when the coroutine's callback
    // fires, or early when `stop` is requested.
    done->wait(stop);
  };
}

}  // namespace

namespace {

// The collector's view of a Mill: the handlers its coordinator holds (see gc_support.h).
int mill_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type's instances must visit their type in `tp_traverse`.
  Py_VISIT(Py_TYPE(self));
  // Before construction completes or after destruction there is no valid `MillHandle`, so there is
  // nothing to visit.
  if (!nb::inst_ready(self)) return 0;
  // Reports the handlers registered through `track_callable`, which is how cycles through a Mill's
  // own handlers become visible to the collector.
  return visit_callables(nb::inst_ptr<MillHandle>(self)->core, visit, arg);
}

// Only ever called on a Mill in an unreachable cycle: dropping its coordinator (of which it
// is the only owner, or it would not have been traversed into the cycle) releases the
// handlers and with them the cycle.
int mill_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  MillRef& core = nb::inst_ptr<MillHandle>(self)->core;
  // Any other holder of the coordinator raises the count above one, and then nothing is dropped:
  // another `Mill` object from `wrap`, or a `PendingApproval`.
  if (core && core.use_count() == 1) {
    // An empty coordinator on the same directory takes its place, so that a finalizer that
    // still reaches this object finds a working one.
    MillRef dropped = std::exchange(core, Mill::create(core->dir()));
  }
  return 0;
}

// Installed through `nb::type_slots` on the `Mill` class; the list ends with the `{0, nullptr}`
// sentinel.
PyType_Slot mill_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(mill_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(mill_clear)},
    {0, nullptr},
};

// A call waiting for approval, as Python sees it: what the call is, and the Mill to decide
// it on.
struct PyPendingApproval {
  // Keeps the coordinator alive for as long as the Python object lives, so `approve`/`deny` act on
  // the Mill the approval came from.
  MillRef mill;
  Mill::PendingApproval item;
};

// Reads `call_id`, `tool_name` and `input` from the event's data. Missing keys give empty strings,
// and data that is not an object leaves the call id, tool and arguments at their defaults.
PyPendingApproval approval_of(const MillRef& mill, const Event& event) {
  Mill::PendingApproval item;
  item.task_id = event.task_id;
  if (event.data.is_object()) {
    item.call_id = event.data.value("call_id", "");
    item.tool = event.data.value("tool_name", "");
    if (auto it = event.data.find("input"); it != event.data.end()) item.arguments = *it;
  }
  item.requested_at = event.created_at;
  return {mill, std::move(item)};
}

// Raises through `unwrap` only after the guard has returned the GIL. The decision braces used at
// the call sites are approved flag, `by`, `reason`.
void decide(const MillRef& mill, const std::string& task_id, const std::string& call_id,
            Mill::Decision decision) {
  Result<void> done = [&] {
    Release release;
    return mill->decide(task_id, call_id, decision);
  }();
  unwrap(std::move(done));
}

// Definition of the forward declaration used by `async_handler` for approval kinds.
nb::object approval_object(const MillRef& mill, const Event& event) {
  return nb::cast(approval_of(mill, event));
}

constexpr const char* kApproveDoc =
    "Approve a call waiting for approval: the task's agent runs it once and\nthe model reads "
    "its result. `by` names who decided (in the\n`approval_granted` event and the report). "
    "Raises `TaskNotFoundError` for\nan unknown task and `TaskError` for a call that is not "
    "waiting\n(unknown, already decided, or its task is over); nothing is changed then.";
constexpr const char* kDenyDoc =
    "Deny a call waiting for approval: it does not run, and the model reads\na refusal with "
    "`reason` as the call's result. Errors as `approve`.";

}  // namespace

void bind_mill(nb::module_& m) {
  nb::class_<PyPendingApproval>(
      m, "PendingApproval",
      "A tool call waiting for a person's approval: from `Mill.pending_approvals()`\nor an "
      "`on_approval` handler.")
      .def_prop_ro(
          "task_id", [](const PyPendingApproval& self) { return self.item.task_id; },
          "The task whose call it is.")
      .def_prop_ro(
          "call_id", [](const PyPendingApproval& self) { return self.item.call_id; },
          "The call's id, as the model gave it.")
      .def_prop_ro(
          "tool", [](const PyPendingApproval& self) { return self.item.tool; },
          "The name of the tool called.")
      .def_prop_ro(
          "arguments",
          [](const PyPendingApproval& self) { return value_to_py(self.item.arguments); },
          "The call's arguments, as the model gave them.")
      .def_prop_ro(
          "requested_at", [](const PyPendingApproval& self) { return self.item.requested_at; },
          "When the call started waiting, in milliseconds since the epoch.")
      .def(
          "approve",
          [](const PyPendingApproval& self, std::optional<std::string> by) {
            // Approval carries no reason, hence the `nullopt` in the reason slot.
            decide(self.mill, self.item.task_id, self.item.call_id,
                   {true, std::move(by), std::nullopt});
          },
          nb::kw_only(), nb::arg("by").none() = nb::none(), "`Mill.approve` for this call.")
      .def(
          "deny",
          [](const PyPendingApproval& self, std::optional<std::string> reason,
             std::optional<std::string> by) {
            // Python takes `reason` before `by`, but the decision takes `by` before `reason`. Keep
            // the order of this brace list when changing either side.
            decide(self.mill, self.item.task_id, self.item.call_id,
                   {false, std::move(by), std::move(reason)});
          },
          nb::kw_only(), nb::arg("reason").none() = nb::none(), nb::arg("by").none() = nb::none(),
          "`Mill.deny` for this call.")
      .def("__repr__", [](const PyPendingApproval& self) {
        // Leaves out the arguments, which can be large.
        return "PendingApproval(task_id=" + text::debug_quote(self.item.task_id) +
               ", call_id=" + text::debug_quote(self.item.call_id) +
               ", tool=" + text::debug_quote(self.item.tool) + ")";
      });

  nb::class_<MillHandle>(
      m, "Mill", nb::type_slots(mill_slots),
      "The core data structure of taskmill, coordinating complex work across\nagents.")
      .def(
          "__init__",
          [](MillHandle* self, std::optional<std::string> mill_dir,
             std::optional<double> lease_timeout) {
            MillRef core;
            // Pool or directory is decided from the string's form. `lease_timeout` is refused for
            // anything that is not a pool before anything is opened.
            bool pool = mill_dir && pool::is_pool_url(*mill_dir);
            if (lease_timeout && !pool) {
              unwrap(Result<void>(fail(Error(ErrorKind::kMessage,
                                             "lease_timeout applies to a postgresql:// pool only",
                                             ErrorCode::kInvalidArgument))));
            }
            if (!mill_dir) {
              // No directory gives a Mill from `Mill::create()` with no arguments, with no open
              // attempted.
              core = Mill::create();
            } else {
              PoolOptions options;
              if (lease_timeout) {
                // Written as a negated range test so NaN fails too: every comparison with NaN is
                // false.
                if (!(*lease_timeout >= 0.1 && *lease_timeout <= 86400.0)) {
                  unwrap(Result<void>(fail(Error(
                      ErrorKind::kMessage, "lease_timeout must be between 0.1 and 86400 seconds",
                      ErrorCode::kInvalidArgument))));
                }
                // Seconds become whole milliseconds by truncation: 0.1 gives 100 ms, 1.2345 gives
                // 1234 ms.
                options.lease =
                    std::chrono::milliseconds(static_cast<std::int64_t>(*lease_timeout * 1000.0));
              }
              Result<MillRef> opened = [&] {
                Release release;
                // A pool URL goes to `open_pool` with the options; a directory goes to `open`,
                // which takes no options.
                return pool ? Mill::open_pool(*mill_dir, options) : Mill::open(*mill_dir);
              }();
              core = unwrap(std::move(opened));
            }
            // Reached only when every check and the open succeeded; any failure has already raised
            // through `unwrap`.
            new (self) MillHandle{std::move(core)};
          },
          nb::arg("mill_dir").none() = nb::none(), nb::kw_only(),
          nb::arg("lease_timeout").none() = nb::none(),
          "Open the Mill directory `mill_dir` (`.taskmill` when None, read when\nthe first task is "
          "added). One process at a time writes a directory:\nanother process gets a RuntimeError "
          "naming the holder's pid, while\nMill objects of the same process share it. `close()` "
          "gives it back.\n\nA `postgresql://` URL (with `pool=NAME`) opens a pool that any number "
          "of\n"
          "processes share instead. A claimed task is held under a lease of\n`lease_timeout` "
          "seconds (default 30), renewed while the process lives;\na process that dies loses its "
          "claims that long after, and any worker\nof the pool takes them up.")
      .def_static(
          "open_readonly",
          [](std::string mill_dir) {
            Result<MillRef> opened = [&] {
              Release release;
              return Mill::open_readonly(mill_dir);
            }();
            // Same GIL pattern as `__init__`: the open runs without the GIL, and the error is
            // raised after it is back.
            return MillHandle{unwrap(std::move(opened))};
          },
          nb::arg("mill_dir"),
          "Read a Mill directory without taking it: no lock, nothing written, so\nit works while "
          "another process runs it. The tasks, results and events\nare those on disk at the call. "
          "Adding, finishing and running raise.")
      .def(
          "close",
          [](MillHandle& self) {
            // Copies the reference so the coordinator stays alive through `close` even if
            // `self.core` is replaced meanwhile, which `mill_clear` can do.
            MillRef core = self.core;
            Release release;
            core->close();
          },
          "End a running run (its requests cancelled, its threads joined), then give\nthe "
          "directory back to other processes. Reading stays possible; adding,\nfinishing and "
          "running raise. Calling it again does nothing.")
      .def("__enter__", [](nb::handle self) { return Self{self}; })
      .def("__exit__",
           [](MillHandle& self, nb::args) {
             MillRef core = self.core;
             Release release;
             core->close();
             // False lets any exception from the `with` body propagate.
             return false;
           })
      .def("__aenter__",
           [](nb::handle self) {
             // Holds a reference to this object so the awaitable resolves to the same `Mill` the
             // `async with` entered.
             auto ref = hold(self);
             return make_awaitable("mill.__aenter__()",
                                   [ref](std::stop_token) -> std::function<nb::object()> {
                                     return [ref] { return ref->get(); };
                                   });
           })
      .def("__aexit__",
           [](MillHandle& self, nb::args) {
             // The closure captures its own reference, so the coordinator lives until the pooled
             // `close` finishes.
             MillRef core = self.core;
             // Ending the run waits for its threads: done off the loop, on the pool.
             return make_awaitable("mill.__aexit__()",
                                   [core](std::stop_token) -> std::function<nb::object()> {
                                     core->close();
                                     // Resolves to False, like `__exit__`, so exceptions
                                     // propagate.
                                     return [] { return nb::object(nb::bool_(false)); };
                                   });
           })
      .def(
          "add_task",
          [](MillHandle& self, nb::handle task) {
            // The task is converted while the GIL is held; the coordinator sees only the C++
            // `Task`. Methods that change the Mill reach the coordinator through `writer()`,
            // readers through `get()`.
            Task t = task_from_py(task);
            Result<std::string> id = [&] {
              const MillRef& mill_ref = self.writer();
              Release release;
              return mill_ref->dispatch(t);
            }();
            return unwrap(std::move(id));
          },
          nb::arg("task").none(),
          "Submit a task and return its task ID.\n\nA string is the task itself. A `Task` carries "
          "a custom label or schema.")
      .def(
          "add_reply",
          [](nb::handle self, std::string id, std::string content) {
            // Takes a `MillRef` copy before releasing the GIL. Returning `Self` lets calls chain.
            MillRef core = nb::cast<MillHandle&>(self).writer();
            {
              Release release;
              core->append_reply(id, Reply::user_text(std::move(content)));
            }
            return Self{self};
          },
          nb::arg("id"), nb::arg("content"), "Add a reply to a task and start its next turn.")
      .def(
          "emit_event",
          [](MillHandle& self, const Event& event) {
            // Copied while the GIL is held, because `emit` takes the event by value and the
            // original belongs to Python.
            Event copy = event;
            const MillRef& mill_ref = self.writer();
            Release release;
            return mill_ref->emit(std::move(copy));
          },
          nb::arg("event"), "Publish an event and return what every observer saw.")
      .def(
          "set_task_finished",
          [](MillHandle& self, std::string id, nb::handle result) {
            // Converted with the GIL held. Whether the value fits the task's schema is checked by
            // `set_task_finished`, whose failure raises through `unwrap`.
            Json value = py_to_value(result);
            Result<void> done = [&] {
              const MillRef& mill_ref = self.writer();
              Release release;
              return mill_ref->set_task_finished(id, std::move(value));
            }();
            unwrap(std::move(done));
          },
          nb::arg("id"), nb::arg("result").none(),
          "Finish a task with a result, from outside the execution.\n\nWithout a schema, `result` "
          "may be any JSON-compatible value. Raises\nwhen the ID is unknown, or when the result "
          "misses the task's schema.")
      .def(
          "set_task_failed",
          [](MillHandle& self, std::string id) {
            Result<void> done = [&] {
              const MillRef& mill_ref = self.writer();
              Release release;
              return mill_ref->set_task_failed(id);
            }();
            unwrap(std::move(done));
          },
          nb::arg("id"), "Fail a task, from outside the execution. Raises when the ID is unknown.")
      .def(
          "set_policy",
          [](nb::handle self, const Policy& policy) {
            MillRef core = nb::cast<MillHandle&>(self).writer();
            {
              Release release;
              core->set_policy(policy);
            }
            return Self{self};
          },
          nb::arg("policy"), "Set execution limits and retry settings.")
      .def(
          "limit",
          [](nb::handle self, const PyProvider& provider, std::optional<std::string> model,
             std::optional<std::uint32_t> requests_per_minute,
             std::optional<std::uint64_t> tokens_per_minute,
             std::optional<std::uint32_t> concurrent_requests, bool shared) {
            // An optional compares equal to `0u` only when it holds 0. `None` passes, while
            // `tokens_per_minute=0` with the rest `None` raises.
            if (requests_per_minute == 0u || tokens_per_minute == 0u || concurrent_requests == 0u)
              throw nb::value_error("a limit of 0 would hold every request for ever");
            // Uses `get()`, not `writer()`. The limit is set with the GIL held, since `set` is not
            // wrapped in a release.
            MillRef core = nb::cast<MillHandle&>(self).get();
            // `can_share()` decides whether `shared=True` is allowed; a Mill that cannot share
            // raises before any limit is set.
            if (shared && !core->rate_limits().can_share()) {
              unwrap(Result<void>(fail(Error(
                  ErrorKind::kMessage,
                  "shared=True shares a limit among the processes of a postgresql:// pool; "
                  "this Mill is on a directory, whose limits every agent of it shares already",
                  ErrorCode::kInvalidArgument))));
            }
            // Keyed by the provider's limit name and the model. `None` for the model is passed on
            // as an empty model name.
            core->rate_limits().set(
                provider.provider->limit_name(), model.value_or(""),
                RateLimit{requests_per_minute, tokens_per_minute, concurrent_requests}, shared);
            return Self{self};
          },
          nb::arg("provider"), nb::arg("model").none() = nb::none(), nb::kw_only(),
          nb::arg("requests_per_minute").none() = nb::none(),
          nb::arg("tokens_per_minute").none() = nb::none(),
          nb::arg("concurrent_requests").none() = nb::none(), nb::arg("shared") = false,
          "Share a request budget among the Mill's agents.\n\nRequests to `provider`'s "
          "endpoint (its base URL and key), for `model` or\nfor every model when it is None, "
          "wait until they fit: at most\n`requests_per_minute` started, `tokens_per_minute` "
          "sent (estimated,\nthen settled with the provider's count) and `concurrent_requests` "
          "in\nflight. Calling it again replaces that limit; no budgets removes it.\nA 429 "
          "with retry-after pauses every agent on the endpoint, limit or not.\n\nOn a "
          "postgresql:// pool, `shared=True` charges the per-minute\nbudgets and the "
          "endpoint's pauses in the pool, so that every process\nthat sets the same limit "
          "shares them; requests in flight stay counted\nper process.")
      .def(
          "get_policy",
          [](MillHandle& self) {
            const MillRef& mill_ref = self.get();
            Release release;
            return mill_ref->get_policy();
          },
          "Get the execution limits and retry settings in force.")
      .def(
          "get_dir", [](MillHandle& self) { return self.get()->dir().string(); },
          "Get the session directory.")
      .def(
          "get_location", [](MillHandle& self) { return self.get()->location(); },
          "Get where the Mill keeps its state, as it may be shown: its directory,\nor its pool's "
          "URL with the password replaced by `***`.")
      .def(
          "read_pool_events",
          [](MillHandle& self, std::int64_t after, int limit) {
            // Checked before any read: `after=-1`, `limit=0` and `limit=100001` all raise.
            if (after < 0 || limit < 1 || limit > 100000) {
              unwrap(Result<void>(fail(Error(ErrorKind::kMessage,
                                             "after must be 0 or more and limit between 1 and "
                                             "100000",
                                             ErrorCode::kInvalidArgument))));
            }
            const MillRef& mill_ref = self.get();
            Result<std::pair<std::vector<Event>, std::int64_t>> read = [&] {
              Release release;
              return mill_ref->read_pool_log(after, limit);
            }();
            // Returns the events with the number to pass as `after` on the next call.
            auto [events, last] = unwrap(std::move(read));
            return nb::make_tuple(nb::cast(std::move(events)), last);
          },
          nb::arg("after") = 0, nb::arg("limit") = 4096,
          nb::sig("def read_pool_events(self, after: int = 0, limit: int = 4096) -> "
                  "tuple[list[Event], int]"),
          "Read a pool's event log after the event numbered `after` (0: from the\nstart), at "
          "most `limit` events, in the log's order: gives the events\nand the number to read on "
          "from. Going on from that number never\nskips an event that committed late. Raises "
          "UsageError on a Mill\ndirectory.")
      .def(
          "get_damaged_tasks",
          [](MillHandle& self) {
            nb::list out;
            for (const auto& folder : self.get()->damaged_tasks()) {
              nb::dict item;
              // Folder names come bare from the core and get the `tasks/` prefix here, so `t-3` is
              // shown as `tasks/t-3`.
              item["folder"] = "tasks/" + folder.name;
              item["message"] = folder.message;
              out.append(item);
            }
            return out;
          },
          "Get the task folders opening left out: each a dict with `folder`\n(\"tasks/t-3\") "
          "and `message` (\"task.json is missing; replies.jsonl,\nresult.json remain\"). "
          "Opening also emits a `task_damaged` warning for\neach.",
          nb::sig("def get_damaged_tasks(self) -> list[dict[str, str]]"))
      .def(
          "on_event",
          [](nb::handle self, nb::handle handler) {
            refuse_coroutine_function(handler, "on_event");
            // `hold` keeps the handler referenced, and `track_callable` records it against the
            // coordinator so `mill_traverse` can report it to the collector.
            auto ref = hold(handler);
            MillRef core = nb::cast<MillHandle&>(self).get();
            track_callable(core, ref);
            core->on_event([ref](const MillRef& mill, const Event& event) {
              // Runs on whatever thread emits the event. When `PythonCall` cannot enter Python the
              // event is dropped for this handler.
              PythonCall call;
              if (!call) return;
              call_handler(ref, wrap(mill), nb::cast(event));
            });
            return Self{self};
          },
          nb::arg("handler"),
          "Read every event as it is emitted. It replaces the handler that prints "
          "to\nstderr.\n\nThe Mill arrives first, so a handler files follow-up work "
          "with\n`mill.add_task(..)` and selects tasks and results with `mill.find_*`.")
      .def(
          "on_result",
          [](nb::handle self, nb::handle handler) {
            refuse_coroutine_function(handler, "on_result");
            auto ref = hold(handler);
            MillRef core = nb::cast<MillHandle&>(self).get();
            track_callable(core, ref);
            // Filtered to task-finished events. A finished task with no result is skipped before
            // Python is entered.
            core->on_task_event(
                [](std::string_view name) { return name == event_names::kTaskFinished; },
                [ref](const MillRef& mill, const Event&, const Task& task) {
                  if (!task.result) return;
                  PythonCall call;
                  if (!call) return;
                  nb::object result;
                  // Converting the result can raise. It is printed, and this handler skips the
                  // task rather than being called with a partial value.
                  try {
                    result = value_to_py(*task.result);
                  } catch (nb::python_error& e) {
                    print_unraisable(e);
                    return;
                  }
                  call_handler(ref, wrap(mill), nb::cast(task), result);
                });
            return Self{self};
          },
          nb::arg("handler"),
          "Read every finished task together with its result, already validated\nagainst the "
          "task's schema.")
      .def(
          "get_task",
          [](MillHandle& self, std::string id) {
            const MillRef& mill_ref = self.get();
            Release release;
            return mill_ref->get_task(id);
          },
          nb::arg("id"), "Get one task by ID.")
      .def(
          "get_tasks",
          [](MillHandle& self) {
            const MillRef& mill_ref = self.get();
            Release release;
            return mill_ref->get_tasks();
          },
          "Get every task in creation order.")
      .def(
          "on_task",
          [](nb::handle self, nb::handle handler) {
            refuse_coroutine_function(handler, "on_task");
            auto ref = hold(handler);
            MillRef core = nb::cast<MillHandle&>(self).get();
            track_callable(core, ref);
            // `is_task_event` narrows the events to those of a task's lifecycle; the handler gets
            // the event together with its task.
            core->on_task_event(is_task_event,
                                [ref](const MillRef& mill, const Event& event, const Task& task) {
                                  PythonCall call;
                                  if (!call) return;
                                  call_handler(ref, wrap(mill), nb::cast(event), nb::cast(task));
                                });
            return Self{self};
          },
          nb::arg("handler"), "Read a task as it starts, finishes, or fails.")
      .def(
          "edit_replies",
          [](nb::handle self, std::string id, nb::handle editor) {
            MillRef core = nb::cast<MillHandle&>(self).writer();
            // The editor runs with the task table locked; the GIL is released while the lock is
            // taken and re-acquired only for the call.
            std::optional<nb::python_error> raised;
            // The editor's failures are stored rather than thrown, because it runs inside the
            // core's call. They are rethrown here once the GIL is back.
            std::optional<std::string> refused;
            auto call =
                [&](std::vector<Reply> current) -> Result<std::optional<std::vector<Reply>>> {
              PythonCall python;
              // If Python cannot be entered, the edit fails with a message instead of calling the
              // editor.
              if (!python) return fail(Error::message("the interpreter is exiting"));
              try {
                nb::list arg;
                for (auto& r : current) arg.append(nb::cast(std::move(r)));
                // The editor receives a fresh list of converted `Reply` objects, not the core's
                // own storage.
                nb::object out = nb::borrow<nb::object>(editor)(arg);
                // `None` becomes an empty optional, which the core reads as leaving the replies
                // unchanged.
                if (out.is_none()) return std::nullopt;
                return replies_from_py(out);
              } catch (nb::python_error& e) {
                raised.emplace(std::move(e));
              } catch (const std::exception& e) {
                refused = e.what();
              }
              // Reached only after a caught exception. The core reports "editor failed", but the
              // stored exception is what Python sees.
              return fail(Error::message("editor failed"));
            };
            Result<void> done = [&] {
              Release release;
              return core->edit_replies(id, call);
            }();
            // Precedence: the editor's Python exception first, then a C++ refusal as a usage
            // error, then any error the core itself returned. An editor raising ValueError
            // surfaces as that ValueError.
            if (raised) throw std::move(*raised);
            if (refused) raise_usage(*refused);
            unwrap(std::move(done));
            return Self{self};
          },
          nb::arg("id"), nb::arg("editor"),
          "Rewrite one task's replies now, without sending a request.\n\nYour function receives "
          "the current replies and returns the new ones, or\n`None` to change nothing. A task that "
          "does not exist changes nothing.\nRaising, or returning anything but a list of `Reply`, "
          "raises here: this\ncall has a Python frame to unwind into, so it does not guess.\n\nThe "
          "editor runs while the task table is locked, so it must not call the\nMill (`get_task`, "
          "`add_task`, ...): such a call raises RuntimeError.")
      .def(
          "cancel",
          [](nb::handle self) {
            MillRef core = nb::cast<MillHandle&>(self).writer();
            {
              Release release;
              core->cancel();
            }
            return Self{self};
          },
          "Take every task off the Mill, which ends the run.")
      .def(
          "add_agent",
          [](nb::handle self, PyAgent& agent) {
            agent.check_ready();
            MillRef core = nb::cast<MillHandle&>(self).writer();
            Agent copy = agent.agent;
            (void)copy.id();
            Result<void> bound = [&] {
              Release release;
              // An agent whose id is already added is a no-op success, so adding the same agent
              // twice binds it once.
              return core->has_agent(copy.id()) ? Result<void>()
                                                : taskmill::agent::bind_agent(core, copy);
            }();
            unwrap(std::move(bound));
            return Self{self};
          },
          nb::arg("agent"),
          "Add an agent to this Mill, moving any tasks it queued on its\nown across first.")
      .def(
          "add_condition",
          [](MillHandle& self, const PyCondition& condition) {
            // The agents were checked when they joined the condition, so registering cannot
            // be refused; the Mill keeps its own copy.
            Condition copy = condition.condition;
            Release release;
            // Reaches the coordinator through `self.core` directly, not through `get()` or
            // `writer()`.
            return self.core->add_condition(std::move(copy));
          },
          nb::arg("condition"), "Add a runtime MQL condition and return its assigned ID.")
      .def(
          "set_template",
          [](nb::handle self, std::string key, std::string value) {
            // Kept under the GIL because only a template is stored. Returns `Self` for chaining.
            nb::cast<MillHandle&>(self).get()->set_template(std::move(key), std::move(value));
            return Self{self};
          },
          nb::arg("key"), nb::arg("value"),
          "Insert or replace a shared prompt, corrective, or custom event template.")
      .def(
          "set_templates",
          [](nb::handle self, nb::dict variables) {
            // All pairs are converted before any is set, so a bad entry raises with nothing
            // changed.
            auto pairs = py_to_templates(variables);
            nb::cast<MillHandle&>(self).get()->set_templates(pairs);
            return Self{self};
          },
          nb::arg("variables"), "Insert or replace multiple shared templates together.")
      .def(
          "get_model_for_agent",
          [](MillHandle& self, std::string agent_id) {
            return self.get()->model_for_agent(agent_id);
          },
          nb::arg("agent_id"),
          "Get the model that agent runs, or `None` when no agent of that name is\nadded.")
      .def(
          "find_tasks",
          [](MillHandle& self, nb::handle query, bool replies) {
            // `query_or_predicate` accepts a Query or a callable. `replies=False` asks the core
            // for `kLeftOnDisk`.
            query::Query q = query_or_predicate(query);
            const MillRef& mill_ref = self.get();
            Release release;
            return mill_ref->find_tasks(
                q, replies ? Mill::Replies::kRead : Mill::Replies::kLeftOnDisk);
          },
          nb::arg("query").none(), nb::kw_only(), nb::arg("replies") = true,
          "Get tasks selected directly, through events, or through joined rows.\nA callable always "
          "receives a task.\n\nWith `replies=False`, finished and failed tasks loaded from the "
          "directory come\nwithout their conversations (their replies read empty), which "
          "spares reading a\nfile per task when you only list them.")
      .def(
          "find_task",
          [](MillHandle& self, nb::handle query) {
            query::Query q = query_or_predicate(query);
            const MillRef& mill_ref = self.get();
            Release release;
            return mill_ref->find_task(q);
          },
          nb::arg("query").none(),
          "Get the first task selected directly or through a matching event.\nA callable always "
          "receives a task.")
      .def(
          "find_events",
          [](MillHandle& self, nb::handle query) {
            query::Query q = query_or_predicate(query);
            const MillRef& mill_ref = self.get();
            Release release;
            return mill_ref->find_events(q);
          },
          nb::arg("query").none(),
          "Get events selected directly, through tasks, or through joined rows.\nA callable always "
          "receives an event.")
      .def(
          "visit_events",
          [](MillHandle& self, nb::handle query, nb::handle visitor) {
            query::Query q = query_or_predicate(query);
            const MillRef& mill_ref = self.get();
            std::optional<nb::python_error> raised;
            {
              Release release;
              // The GIL stays released for the scan and is reacquired once per event, only around
              // the visitor call.
              mill_ref->visit_events(q, [&](Event&& e) {
                nb::gil_scoped_acquire gil;
                try {
                  nb::object answer = visitor(nb::cast(std::move(e)));
                  // Only the object False stops the reading: a visitor returning `None`, 0 or an
                  // empty list goes on.
                  return !(answer.is(nb::handle(Py_False)));
                } catch (nb::python_error& err) {
                  // The exception is kept and the scan stopped. It is rethrown at the end, after
                  // the GIL is back and the scan has returned.
                  raised.emplace(std::move(err));
                  return false;
                }
              });
            }
            if (raised) throw std::move(*raised);
          },
          nb::arg("query").none(), nb::arg("visitor"),
          "Call `visitor` with each event find_events would give, in the same order,\nwithout "
          "holding them all: a query without ORDER BY is read from the log as it\ngoes. The "
          "visitor stops the reading by returning False.")
      .def(
          "find_event",
          [](MillHandle& self, nb::handle query) {
            query::Query q = query_or_predicate(query);
            const MillRef& mill_ref = self.get();
            Release release;
            return mill_ref->find_event(q);
          },
          nb::arg("query").none(),
          "Get the first event selected directly or through a matching task.\nA callable always "
          "receives an event.")
      .def(
          "get_results",
          [](MillHandle& self) {
            std::vector<Json> results;
            {
              const MillRef& mill_ref = self.get();
              Release release;
              // JSON is gathered with the GIL released and converted to Python objects only after
              // the guard's scope ends.
              results = mill_ref->get_results();
            }
            nb::list out;
            for (const auto& r : results) out.append(value_to_py(r));
            return out;
          },
          "Get the result of every finished task, in creation order.")
      .def(
          "find_results",
          [](MillHandle& self, nb::handle query) {
            query::Query q = query_or_predicate(query);
            std::vector<Json> results;
            {
              const MillRef& mill_ref = self.get();
              Release release;
              results = mill_ref->find_results(q);
            }
            nb::list out;
            for (const auto& r : results) out.append(value_to_py(r));
            return out;
          },
          nb::arg("query").none(),
          "Get results selected through matching tasks, events, or joined rows, in\nsource-query "
          "order. A callable receives a task. Status defaults to\n`\"finished\"` unless the query "
          "names one.")
      .def(
          "find_result",
          [](MillHandle& self, nb::handle query) -> nb::object {
            query::Query q = query_or_predicate(query);
            std::optional<Json> result;
            {
              const MillRef& mill_ref = self.get();
              Release release;
              result = mill_ref->find_result(q);
            }
            // No matching result gives `None`. A result that is itself null also converts to
            // `None`, so the two are indistinguishable here.
            return result ? value_to_py(*result) : nb::none();
          },
          nb::arg("query").none(),
          "Get the first result selected through a matching task or event.")
      .def(
          "cancel_tasks",
          [](nb::handle self, nb::handle query) {
            query::Query q = query_or_predicate(query);
            MillRef core = nb::cast<MillHandle&>(self).writer();
            {
              Release release;
              // The query is built under the GIL; the cancel itself runs without it.
              core->cancel_tasks(q);
            }
            return Self{self};
          },
          nb::arg("query").none(),
          "Take every matching task off the Mill. Accepts a Query or callable.")
      .def(
          "start",
          [](nb::handle self) {
            MillRef core = nb::cast<MillHandle&>(self).writer();
            {
              Release release;
              // Returns once `start` returns; the run goes on in the background, per the
              // docstring.
              core->start();
            }
            return Self{self};
          },
          "Begin processing tasks, on a background task. An empty Mill keeps the\nrun alive; "
          "calling this while one is under way does nothing.")
      .def(
          "get_finish_reason",
          [](MillHandle& self) -> std::optional<std::string> {
            auto reason = self.get()->finish_reason();
            if (!reason) return std::nullopt;
            // A `None` reason means a run is still going; otherwise the reason's text form is
            // returned.
            return reason->to_string();
          },
          "Get why the last run ended, or `None` while one is still going.")
      .def(
          "finish_tasks",
          [](MillHandle& self, nb::handle query, nb::handle output_type) {
            // The bool picks the first result only: false here, true in `finish_task`. `finish`
            // selects with `Query::all()`.
            return mill_finish("mill.finish_tasks(...)", self.writer(),
                               Selection{query_or_predicate(query), {}}, false, output_type);
          },
          nb::arg("query").none(), nb::kw_only(), nb::arg("output_type").none() = nb::none(),
          "Wait for the matching tasks to be done, then give back their results\nin query order. "
          "Accepts a Query or callable. Awaitable.\n\n" TASKMILL_OUTPUT_TYPE_DOC)
      .def(
          "finish",
          [](MillHandle& self) {
            return mill_finish("mill.finish()", self.writer(), Selection{query::Query::all(), {}},
                               false);
          },
          "Wait for every task to be done, then give back every result in\ncreation order. "
          "Awaitable.")
      .def(
          "finish_task",
          [](MillHandle& self, nb::handle query, nb::handle output_type) {
            return mill_finish("mill.finish_task(...)", self.writer(),
                               Selection{query_or_predicate(query), {}}, true, output_type);
          },
          nb::arg("query").none(), nb::kw_only(), nb::arg("output_type").none() = nb::none(),
          "Wait for the matching tasks to be done, then give back the first result\nin query "
          "order. `None` means no matching task finished with a "
          "result.\nAwaitable.\n\n" TASKMILL_OUTPUT_TYPE_DOC)
      .def(
          "pending_approvals",
          [](MillHandle& self) {
            MillRef mill = self.get();
            std::vector<Mill::PendingApproval> items;
            {
              Release release;
              // Read with the GIL released. Each item is then wrapped with this Mill, so its
              // `approve`/`deny` go to the same coordinator.
              items = mill->pending_approvals();
            }
            nb::list out;
            for (auto& item : items) out.append(nb::cast(PyPendingApproval{mill, std::move(item)}));
            return out;
          },
          "Get every tool call waiting for a person's approval, by task in creation\norder, "
          "then in call order.",
          nb::sig("def pending_approvals(self) -> list[PendingApproval]"))
      .def(
          "approve",
          [](MillHandle& self, std::string task_id, std::string call_id,
             std::optional<std::string> by) {
            // Reaches the same `decide` as `PendingApproval.approve`, with the ids given
            // explicitly.
            decide(self.get(), task_id, call_id, {true, std::move(by), std::nullopt});
          },
          nb::arg("task_id"), nb::arg("call_id"), nb::kw_only(), nb::arg("by").none() = nb::none(),
          kApproveDoc)
      .def(
          "deny",
          [](MillHandle& self, std::string task_id, std::string call_id,
             std::optional<std::string> reason, std::optional<std::string> by) {
            decide(self.get(), task_id, call_id, {false, std::move(by), std::move(reason)});
          },
          nb::arg("task_id"), nb::arg("call_id"), nb::kw_only(),
          nb::arg("reason").none() = nb::none(), nb::arg("by").none() = nb::none(), kDenyDoc)
      .def(
          "on_approval",
          [](nb::handle self, nb::handle handler) {
            refuse_coroutine_function(handler, "on_approval");
            auto ref = hold(handler);
            MillRef core = nb::cast<MillHandle&>(self).get();
            track_callable(core, ref);
            // Registered for every event and filtered inside the handler, before `PythonCall`, so
            // other events never enter Python.
            core->on_event([ref](const MillRef& mill, const Event& event) {
              if (event.name != event_names::kApprovalRequested) return;
              PythonCall call;
              if (!call) return;
              call_handler(ref, wrap(mill), nb::cast(approval_of(mill, event)));
            });
            return Self{self};
          },
          nb::arg("handler"),
          "Read each tool call as it starts waiting for approval, with the Mill:\n"
          "`handler(mill, approval)`. The handler may decide it at once with\n"
          "`approval.approve()` or `approval.deny(reason=...)`, or leave it waiting.")
      .def(
          "on_approval_async",
          [](nb::handle self, nb::handle handler) {
            // No coroutine check here. Whatever the handler returns is given to `schedule` as the
            // awaitable.
            MillRef core = nb::cast<MillHandle&>(self).get();
            auto ref = hold(handler);
            track_callable(core, ref);
            core->on_awaited(
                [](const Event& e) { return e.name == event_names::kApprovalRequested; },
                async_handler(ref, AsyncKind::kApproval));
            return Self{self};
          },
          nb::arg("handler"),
          "Read each tool call as it starts waiting for approval, in an `async def`\n"
          "that `finish` waits for before it returns, on the terms `on_event_async`\nsets: "
          "`await handler(mill, approval)`.")
      .def(
          "on_event_async",
          [](nb::handle self, nb::handle handler) {
            MillRef core = nb::cast<MillHandle&>(self).get();
            auto ref = hold(handler);
            track_callable(core, ref);
            // The predicate accepts every event, so every event waits for a drain.
            core->on_awaited([](const Event&) { return true; },
                             async_handler(ref, AsyncKind::kEvent));
            return Self{self};
          },
          nb::arg("handler"), kOnEventAsyncDoc)
      .def(
          "on_result_async",
          [](nb::handle self, nb::handle handler) {
            MillRef core = nb::cast<MillHandle&>(self).get();
            auto ref = hold(handler);
            track_callable(core, ref);
            // The filter selects finished tasks; `async_handler` further skips those without a
            // result.
            core->on_awaited([](const Event& e) { return e.name == event_names::kTaskFinished; },
                             async_handler(ref, AsyncKind::kResult));
            return Self{self};
          },
          nb::arg("handler"), kOnResultAsyncDoc)
      .def(
          "on_task_async",
          [](nb::handle self, nb::handle handler) {
            MillRef core = nb::cast<MillHandle&>(self).get();
            auto ref = hold(handler);
            track_callable(core, ref);
            core->on_awaited([](const Event& e) { return is_task_event(e.name); },
                             async_handler(ref, AsyncKind::kTask));
            return Self{self};
          },
          nb::arg("handler"), kOnTaskAsyncDoc)
      .def(
          "get_input_tokens", [](MillHandle& self) { return self.get()->stats().input_tokens(); },
          "Get the input tokens across the run's finished requests.")
      .def(
          "get_output_tokens", [](MillHandle& self) { return self.get()->stats().output_tokens(); },
          "Get the output tokens across the run's finished requests.")
      .def(
          "get_cost",
          [](MillHandle& self) -> nb::object {
            auto cost = self.get()->stats().cost();
            if (!cost) return nb::none();
            // Built from the cost's text so the Decimal keeps its digits exactly instead of
            // passing through a float.
            return nb::module_::import_("decimal").attr("Decimal")(cost->to_string());
          },
          "Get the cost in US dollars (a Decimal) of the run's finished requests, summed from\n"
          "their `request_finished` events, or `None` before the first request or when one\n"
          "of them has no price (see `set_price_source`).")
      .def(
          "get_duration",
          [](MillHandle& self) -> std::optional<double> {
            auto ms = self.get()->stats().duration_millis();
            if (!ms) return std::nullopt;
            // Milliseconds to seconds: 1500 gives 1.5.
            return static_cast<double>(*ms) / 1000.0;
          },
          "Get the elapsed execution duration in seconds, or `None` before the\nfirst task "
          "starts.")
      .def(
          "get_event_counts",
          [](MillHandle& self) {
            const MillRef& mill_ref = self.get();
            std::vector<std::pair<std::string, std::uint64_t>> counts;
            {
              Release release;
              counts = mill_ref->logged_event_counts();
            }
            nb::dict out;
            // A Python dict keeps insertion order, so the names keep the order the core returns
            // them in.
            for (const auto& [name, n] : counts) out[nb::str(name.c_str())] = n;
            return out;
          },
          "Get how many events of each name the event log holds, by name, in the\norder the "
          "names first appear in the log.");

  m.def(
      "read_event_log",
      [](std::string mill_dir, std::uint64_t offset, std::size_t limit) {
        std::vector<Event> events;
        // Starts at `offset` so a read that finds no whole line returns the offset unchanged, and
        // `limit=0` returns it without reading.
        std::uint64_t next = offset;
        Result<event_log::Reader> reader = [&] {
          Release release;
          return event_log::Reader::open(event_log::path_in(mill_dir), offset);
        }();
        auto opened = unwrap(std::move(reader));
        {
          Release release;
          while (events.size() < limit) {
            auto line = opened.next();
            // A line still being written is left for the next call.
            if (!line || !line->terminated) break;
            // `next` advances past every whole line, parsed or not. Lines event, junk, event with
            // limit 2 give two events and an offset after the third line.
            next = line->next;
            if (auto event = event_log::parse_line(line->text)) events.push_back(std::move(*event));
          }
        }
        return nb::make_tuple(nb::cast(std::move(events)), next);
      },
      nb::arg("mill_dir"), nb::arg("offset") = 0, nb::arg("limit") = 4096,
      "Read the events of a Mill directory's log from byte `offset`, at most\n`limit` of them, "
      "streaming: gives the events and the offset to read on\nfrom. Only whole lines count (a "
      "line still being written is read next\ntime); lines that are not events are passed over.");

  m.def(
      "redact_url", [](const std::string& url) { return pool::redact_url(url); }, nb::arg("url"),
      "The pool URL or connection string with its password replaced by `***`,\nas it may be "
      "shown; other text unchanged.");

  // Needs only the directory, not a `Mill` object, so it works from a process that does not hold
  // the directory.
  m.def(
      "_post_decision",
      [](std::string mill_dir, std::string task_id, std::string call_id, bool approve,
         std::optional<std::string> reason, std::optional<std::string> by) {
        Result<void> posted = [&] {
          Release release;
          return Mill::post_decision(mill_dir, task_id, call_id,
                                     {approve, std::move(by), std::move(reason)});
        }();
        unwrap(std::move(posted));
      },
      nb::arg("mill_dir"), nb::arg("task_id"), nb::arg("call_id"), nb::arg("approve"),
      nb::arg("reason").none() = nb::none(), nb::arg("by").none() = nb::none(),
      "Leave a decision on a waiting call for the process that holds the Mill\ndirectory, "
      "which applies it within about a second while it runs (the\ncommand line's `approve` "
      "and `deny` use it when the directory is held).");

  m.def(
      "_shutdown",
      [] {
        // From here on no engine thread enters Python: the interpreter is about to finalise,
        // and a thread that takes the GIL then is ended inside it, aborting the process.
        InterpreterExit::get().mark();
        Release release;
        Mill::shutdown_all();
        // Threads that passed the gate before it closed finish their call now that the GIL
        // is free. A handler that never returns is not waited for past the bound.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls the count of threads still inside Python every millisecond, giving up after 10
        // seconds.
        while (g_python_entering.load() > 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      "Called once at interpreter exit (registered by the package): ends every run and joins\n"
      "its threads, and stops the engine from calling into Python.");
}

}  // namespace taskmill::py
