// The Python `FetchTool`: a mutable configuration whose methods change it in place and return
// the same object. Registering it on an agent copies the configuration into a tool.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "taskmill/tools/fetch.h"
#include "taskmill/tools/tool.h"

namespace taskmill::py {

namespace nb = nanobind;

struct PyFetchTool {
  tools::FetchTool config;
};

// Registers the class `FetchTool`.
void bind_fetch(nb::module_& m);

// The tool a `FetchTool` object stands for, with its current configuration; none for any
// other object.
std::optional<tools::Tool> fetch_tool_from(nb::handle object);

}  // namespace taskmill::py
