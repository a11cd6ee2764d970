// The file and search tool functions: ReadFileTool, WriteFileTool, EditFileTool, GrepTool,
// GlobTool and ListDirectoryTool. Each returns a `Tool` handle holding the built-in tool.
//
// The handle class lives with the tool hook; `bind_file_tools` takes the function that
// wraps a core tool in that handle, so this file does not depend on how the handle is laid
// out. The hook calls it at its place in the registration order.
#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>

#include <functional>

#include "taskmill/tools/file_tools.h"
#include "taskmill/tools/grep.h"

namespace taskmill::py {

namespace nb = nanobind;

void bind_file_tools(nb::module_& m, const std::function<nb::object(tools::Tool)>& wrap) {
  struct Entry {
    const char* name;
    tools::Tool (*make)();
    const char* doc;
  };
  // Registration order: ReadFileTool, WriteFileTool, EditFileTool, GrepTool, GlobTool,
  // ListDirectoryTool.
  static const Entry entries[] = {
      {"ReadFileTool", tools::read_file_tool, nullptr},
      {"WriteFileTool", tools::write_file_tool, nullptr},
      {"EditFileTool", tools::edit_file_tool, nullptr},
      {"GrepTool", tools::grep_tool,
       "Search file contents by regular expression, or by code shape with\n`syntax=\"code\"`."},
      {"GlobTool", tools::glob_tool, nullptr},
      {"ListDirectoryTool", tools::list_directory_tool, nullptr},
  };
  for (const Entry& e : entries) {
    auto make = e.make;
    if (e.doc) {
      m.def(e.name, [wrap, make] { return wrap(make()); }, e.doc);
    } else {
      m.def(e.name, [wrap, make] { return wrap(make()); });
    }
  }
}

}  // namespace taskmill::py
