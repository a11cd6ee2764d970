// Tool handles: what Python passes to `Agent.tool(...)` and `Agent.tools(...)`, and how each
// becomes a core tools::Tool.
//
// Accepted, in this order (`extract_tool`):
//   1. a `Tool` (PyTool): every built-in function (ReadFileTool(), FinishTool(), ...) returns
//      one; a copy of its tool is taken;
//   2. an instance of a configurable handle class (CommandTool, FetchTool), read by the
//      handle reader its bind function registered with `add_handle_reader`;
//   3. any object carrying `_taskmill_tool`: a Python function marked by `@tool`, called on
//      the runtime's blocking pool with the GIL taken for the call only;
//   4. anything else: TypeError.
// Extraction copies the handle's current state: changing a handle afterwards does not change
// a registered tool.
//
// Adding a built-in tool handle:
//   - A tool without settings (ReadFileTool, GrepTool, ...): in bind_tools.cc, replace its
//     placeholder comment in `bind_tools` with
//       def_tool_function(m, "ReadFileTool", [] { return tools::read_file_tool(); }, doc);
//     The registration order there is the module's; keep it.
//   - A configurable class (CommandTool, FetchTool): write bind_<name>.cc with a
//     `void bind_<name>_tool(nb::module_& m)` declared below; it binds the class (every
//     setter returns `self`; timeouts go through `timeout_duration`/`timeout_rule`) and calls
//     `add_handle_reader` with a function that turns an instance into a tools::Tool and
//     returns nullopt for any other object. Then call it from `bind_tools` at its placeholder.
//
// Thread contract: everything here runs with the GIL held, on the calling Python thread,
// except the handlers of Python-defined tools, which take the GIL themselves.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "taskmill/tools/tool.h"

namespace taskmill::py {

namespace nb = nanobind;

// The Python `Tool`: one complete tool value. No constructor of its own.
struct PyTool {
  tools::Tool tool;
};

// Seconds from Python as a duration: finite and not negative ("timeout must be a finite,
// non-negative number of seconds"), below 2**64 ("timeout is too large to represent as a
// duration"); rounded to whole nanoseconds. Raises ValueError.
std::chrono::nanoseconds timeout_duration(double seconds);
// The timeout rule for those seconds: zero (or anything that rounds to zero) is no timeout,
// anything else a fixed limit. Raises ValueError like timeout_duration.
tools::TimeoutRule timeout_rule(double seconds);

// The approval rule `when` stands for: every call when None, else a Python callable given the
// call's arguments as a dict (a true result: the call waits; one that raises: it waits too,
// after the exception is printed). Raises TypeError for anything else.
tools::ApprovalRule approval_rule(nb::handle when);

// Reads one configurable handle class: the tool for an instance of that class, nullopt for
// any other object. May raise.
using HandleReader = std::function<std::optional<tools::Tool>(nb::handle object)>;
// Called once from the class's bind function; readers are tried in registration order.
void add_handle_reader(HandleReader reader);

// Turns any accepted object into a tool (see the list above), or raises.
tools::Tool extract_tool(nb::handle object);

// Defines a module function returning a fresh `Tool` from `make`, with that docstring.
void def_tool_function(nb::module_& m, const char* name, std::function<tools::Tool()> make,
                       const char* doc = nullptr);

// Class CommandTool (bind_command.cc).
void bind_command_tool(nb::module_& m);
// Class `FetchTool` (bind_fetch.cc).
void bind_fetch_tool(nb::module_& m);
// Class `McpServer` (bind_mcp.cc).
void bind_mcp_server(nb::module_& m);
// The tool source an McpServer handle stands for; null for any other object.
std::shared_ptr<const tools::ToolSource> tool_source_of(nb::handle object);

// The tool hook: classes Tool, CommandTool, FetchTool, then the functions
// ReadFileTool, WriteFileTool, EditFileTool, GrepTool, GlobTool, ListDirectoryTool,
// KnowledgeTool, EventTool, FinishTool, TaskTool, in that order.
void bind_tools(nb::module_& m);

}  // namespace taskmill::py
