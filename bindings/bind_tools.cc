// The tool hook: the `Tool` handle, the built-in tool functions, and Python functions marked
// as tools (their attributes, their calls on the blocking pool, their results).
#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "pyref.h"
#include "self.h"
#include "taskmill/base/text.h"
#include "taskmill/knowledge/tool.h"
#include "taskmill/tools/file_tools.h"
#include "taskmill/tools/grep.h"
#include "taskmill/tools/task_tools.h"
#include "tool_handles.h"

namespace taskmill::py {

namespace {

// Far beyond any useful limit, yet small enough that a deadline computed from it on the
// steady clock never overflows: longer limits are stored as this.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

std::vector<HandleReader>& handle_readers() {
  static std::vector<HandleReader> readers;
  return readers;
}

std::string builtin_type_name(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::stop_iteration:
      return "StopIteration";
    case nb::exception_type::index_error:
      return "IndexError";
    case nb::exception_type::key_error:
      return "KeyError";
    case nb::exception_type::value_error:
      return "ValueError";
    case nb::exception_type::buffer_error:
      return "BufferError";
    case nb::exception_type::import_error:
      return "ImportError";
    case nb::exception_type::attribute_error:
      return "AttributeError";
    default:
      return "TypeError";
  }
}

// An exception as Python prints its last line: "TypeName: text". GIL held.
std::string exception_display(const nb::python_error& error) {
  std::string name = "Exception";
  std::string text;
  try {
    nb::handle type = error.type();
    // The engine's own exceptions read as the built-in type they extend (a failed conversion
    // is a ValueError to the model), not as the binding's subclass.
    nb::object engine_error = nb::module_::import_("_taskmill").attr("Error");
    if (PyObject_IsSubclass(type.ptr(), engine_error.ptr()) == 1) {
      for (nb::handle cls : nb::borrow<nb::tuple>(type.attr("__mro__"))) {
        if (nb::cast<std::string>(nb::str(cls.attr("__module__"))) == "builtins") {
          type = cls;
          break;
        }
      }
    }
    name = nb::cast<std::string>(nb::str(type.attr("__name__")));
  } catch (const nb::python_error&) {
  } catch (const nb::cast_error&) {
  }
  try {
    text = nb::cast<std::string>(nb::str(error.value()));
  } catch (const nb::python_error&) {
    text = "<exception str() failed>";
  } catch (const nb::cast_error&) {
    text = "<exception str() failed>";
  }
  return name + ": " + text;
}

Event execution_failed(std::string message) {
  return tools::failed(std::move(message), "execution_failed");
}

// One call of a Python-defined tool, GIL held. Python failures become the call's failure.
Event invoke_python(nb::handle function, const Json& arguments) {
  try {
    nb::object args = value_to_py(arguments);
    PyObject* raw = nullptr;
    if (PyDict_Check(args.ptr())) {
      nb::object none_positional = nb::steal(PyTuple_New(0));
      raw = PyObject_Call(function.ptr(), none_positional.ptr(), args.ptr());
    } else {
      raw = PyObject_CallFunctionObjArgs(function.ptr(), args.ptr(), nullptr);
    }
    if (!raw) throw nb::python_error();
    nb::object result = nb::steal(raw);
    // An `async def` tool (or a function returning a coroutine) runs to completion on a
    // fresh event loop in this thread: the host's loop belongs to another thread.
    if (nb::bool_(nb::module_::import_("inspect").attr("iscoroutine")(result))) {
      result = nb::module_::import_("asyncio").attr("run")(result);
    }
    if (result.is_none()) return tools::finished("");
    if (nb::isinstance<Event>(result)) return nb::cast<Event>(result);
    Json value = py_to_value(result);
    if (value.is_string()) return tools::finished(value.get<std::string>());
    return tools::finished(to_compact(value));
  } catch (const nb::python_error& e) {
    return execution_failed(exception_display(e));
  } catch (const nb::builtin_exception& e) {
    return execution_failed(builtin_type_name(e.type()) + ": " + e.what());
  }
}

std::string str_attribute(nb::handle object, const char* name) {
  nb::object value = nb::getattr(object, name);
  if (!PyUnicode_Check(value.ptr())) {
    throw nb::type_error(("`" + std::string(name) + "` must be a str").c_str());
  }
  return nb::cast<std::string>(value);
}

// Step 4 of extract_tool: the attributes of a marked function, read in a fixed order; the
// first error propagates as it is.
tools::Tool python_tool(nb::handle object) {
  std::string name = str_attribute(object, "_taskmill_name");
  std::string description = str_attribute(object, "_taskmill_description");
  nb::object concurrent = nb::getattr(object, "_taskmill_concurrent");
  if (!PyBool_Check(concurrent.ptr()))
    throw nb::type_error("`_taskmill_concurrent` must be a bool");
  Json schema = py_to_value(nb::getattr(object, "_taskmill_schema"));

  // Checked before the tool is built: a bad schema is the caller's error here, not ours.
  auto compiled = schema::Schema::compile(schema);
  if (!compiled) {
    throw nb::value_error(("tool `" + name + "` declares a schema that does not compile: " +
                           std::string(schema::kInvalidSchema) + compiled.error().display())
                              .c_str());
  }
  tools::Tool tool = tools::Tool::named(name);
  tool.schema = std::move(*compiled);
  tool.with_description(description);
  std::shared_ptr<PyRef> function = hold(object);
  tool.with_handler(tools::racing_handler(
      [function](const Json& arguments) -> Event {
        try {
          PythonCall call;
          if (!call) return tools::failed("tool call cancelled");
          return invoke_python(function->get(), arguments);
        } catch (const std::exception& e) {
          return execution_failed(std::string("tool thread panicked: ") + e.what());
        }
      },
      name));
  tool.with_concurrent(concurrent.ptr() == Py_True);

  if (nb::hasattr(object, "_taskmill_requires_approval")) {
    nb::object when = nb::getattr(object, "_taskmill_requires_approval");
    if (PyBool_Check(when.ptr())) {
      if (when.ptr() == Py_True) tool.with_approval();
    } else {
      tool.with_approval(approval_rule(when));
    }
  }
  if (nb::hasattr(object, "_taskmill_timeout")) {
    nb::object timeout = nb::getattr(object, "_taskmill_timeout");
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
    tool.with_timeout(timeout_rule(seconds));
  }
  return tool;
}

}  // namespace

std::chrono::nanoseconds timeout_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw nb::value_error("timeout must be a finite, non-negative number of seconds");
  }
  if (seconds >= 18446744073709551616.0) {  // 2**64
    throw nb::value_error("timeout is too large to represent as a duration");
  }
  long double nanos = std::roundl(static_cast<long double>(seconds) * 1e9L);
  // Whatever the core cannot hold is longer than any limit it will ever wait for.
  if (nanos >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

tools::TimeoutRule timeout_rule(double seconds) {
  std::chrono::nanoseconds d = timeout_duration(seconds);
  if (d.count() == 0) return tools::TimeoutRule::none();
  // Limits are kept in whole milliseconds; rounding up keeps a tiny limit from becoming zero,
  // which would mean none.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return tools::TimeoutRule::fixed_for(std::min(ms, kLongestLimit));
}

tools::ApprovalRule approval_rule(nb::handle when) {
  if (when.is_none()) return [](const Json&) { return true; };
  if (!PyCallable_Check(when.ptr()))
    throw nb::type_error("requires_approval takes True, False or a function of the arguments");
  std::shared_ptr<PyRef> predicate = hold(when);
  return [predicate](const Json& arguments) -> bool {
    PythonCall call;
    if (!call) return true;
    try {
      return nb::cast<bool>(nb::bool_(predicate->get()(value_to_py(arguments))));
    } catch (nb::python_error& e) {
      print_unraisable(e);
      return true;
    } catch (const std::exception&) {
      return true;
    }
  };
}

void add_handle_reader(HandleReader reader) { handle_readers().push_back(std::move(reader)); }

tools::Tool extract_tool(nb::handle object) {
  if (nb::isinstance<PyTool>(object)) return nb::cast<const PyTool&>(object).tool;
  for (const HandleReader& read : handle_readers()) {
    if (std::optional<tools::Tool> tool = read(object)) return std::move(*tool);
  }
  if (nb::hasattr(object, "_taskmill_tool")) return python_tool(object);
  throw nb::type_error(
      "expected a tool: a built-in tool handle (e.g. ReadFileTool()) or a @tool-decorated "
      "function");
}

void def_tool_function(nb::module_& m, const char* name, std::function<tools::Tool()> make,
                       const char* doc) {
  if (doc) {
    m.def(
        name, [make] { return PyTool{make()}; }, doc);
  } else {
    m.def(name, [make] { return PyTool{make()}; });
  }
}

void bind_tools(nb::module_& m) {
  nb::class_<PyTool>(
      m, "Tool", "A tool handle Python passes to `Agent.tool(...)`. Every built-in returns\none.")
      .def(
          "timeout",
          [](nb::handle self, double seconds) {
            tools::TimeoutRule rule = timeout_rule(seconds);  // raises before any change
            nb::cast<PyTool&>(self).tool.with_timeout(std::move(rule));
            return Self{self};
          },
          nb::arg("seconds"), "Limit one invocation in seconds. Zero means no limit.")
      .def(
          "requires_approval",
          [](nb::handle self, nb::handle when) {
            tools::ApprovalRule rule = approval_rule(when);  // raises before any change
            nb::cast<PyTool&>(self).tool.with_approval(std::move(rule));
            return Self{self};
          },
          nb::arg("when").none() = nb::none(),
          "Make every call wait for a person's approval, or only the calls for\nwhich "
          "`when(arguments)` is true. See `Mill.pending_approvals`.")
      .def("__repr__", [](const PyTool& self) {
        return "Tool(name=" + text::debug_quote(self.tool.name) + ")";
      });

  // Configurable handle classes, in this order:
  bind_command_tool(m);
  bind_fetch_tool(m);
  bind_mcp_server(m);

  // The built-in tool functions, in this order.
  def_tool_function(m, "ReadFileTool", [] { return tools::read_file_tool(); });
  def_tool_function(m, "WriteFileTool", [] { return tools::write_file_tool(); });
  def_tool_function(m, "EditFileTool", [] { return tools::edit_file_tool(); });
  def_tool_function(
      m, "GrepTool", [] { return tools::grep_tool(); },
      "Search file contents by regular expression, or by code shape with\n`syntax=\"code\"`.");
  def_tool_function(m, "GlobTool", [] { return tools::glob_tool(); });
  def_tool_function(m, "ListDirectoryTool", [] { return tools::list_directory_tool(); });
  m.def(
      "KnowledgeTool",
      [](const PyKnowledge& store) { return PyTool{knowledge::knowledge_tool(store.store)}; },
      nb::arg("store"),
      "Point the knowledge tool at `store` without making it the agent's "
      "own.\n\n`Agent.knowledge(store)` is "
      "the usual entry point, and also shows the store's index\nin the prompt.");
  def_tool_function(
      m, "EventTool", [] { return tools::event_tool(nullptr); },
      "Publish an event for the current task and agent. Registered explicitly.");
  def_tool_function(
      m, "FinishTool", [] { return tools::finish_tool(nullptr); },
      "Write the result for the current task and mark it finished. Registered on\nevery agent.");
  def_tool_function(m, "TaskTool", [] { return tools::task_tool(); });
}

}  // namespace taskmill::py
