// The McpServer class: a Model Context Protocol server whose tools an agent takes, with the
// host's choice of which of them and under which names. Filtering gives a new handle on the
// same server, so every agent of a Mill shares one session with it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "errors.h"
#include "taskmill/base/text.h"
#include "taskmill/tools/mcp.h"
#include "tool_handles.h"

namespace taskmill::py {

namespace {

// `server` is shared and const, while `filter` belongs to this handle. `only`, `exclude` and
// `prefix` copy the struct, so the copy points at the same server but carries its own filter.
struct PyMcpServer {
  std::shared_ptr<const tools::McpServer> server;
  tools::McpToolFilter filter;
};

// Rejects a duration whose count is zero with a ValueError naming the argument. Otherwise it
// rounds up to whole milliseconds, so a positive duration below one millisecond becomes 1 ms
// rather than 0.
std::chrono::milliseconds timeout_ms(const char* what, double seconds) {
  auto d = timeout_duration(seconds);
  if (d.count() == 0)
    throw nb::value_error((std::string(what) + " must be more than zero seconds").c_str());
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// None gives no pairs. Anything that is a dict or has `items()` is walked in its `items()` order.
// A key or value that is not a `str` raises TypeError naming `what` ("env" or "headers").
std::vector<std::pair<std::string, std::string>> pairs_of(nb::handle mapping, const char* what) {
  std::vector<std::pair<std::string, std::string>> out;
  if (mapping.is_none()) return out;
  if (!nb::isinstance<nb::dict>(mapping) && !nb::hasattr(mapping, "items"))
    throw nb::type_error((std::string(what) + " must be a mapping of str to str").c_str());
  for (nb::handle item : nb::iter(mapping.attr("items")())) {
    nb::handle key = item[0], value = item[1];
    if (!nb::isinstance<nb::str>(key) || !nb::isinstance<nb::str>(value))
      throw nb::type_error((std::string(what) + " must be a mapping of str to str").c_str());
    out.emplace_back(nb::cast<std::string>(key), nb::cast<std::string>(value));
  }
  return out;
}

// Both timeouts are validated before the server is created, so a bad timeout raises before
// anything starts. A failed create becomes a ValueError with the error's display text. The new
// handle starts with an empty filter.
PyMcpServer make(tools::McpServerSettings settings, double start_timeout, double call_timeout) {
  settings.start_timeout = timeout_ms("start_timeout", start_timeout);
  settings.call_timeout = timeout_ms("call_timeout", call_timeout);
  auto created = tools::McpServer::create(std::move(settings));
  if (!created) throw nb::value_error(created.error().display().c_str());
  return PyMcpServer{std::move(*created), {}};
}

// Takes the positional arguments of `only`/`exclude`. Any non-`str` raises TypeError; no arguments
// at all gives an empty list.
std::vector<std::string> names_of(nb::args names) {
  std::vector<std::string> out;
  for (nb::handle n : names) {
    if (!nb::isinstance<nb::str>(n)) throw nb::type_error("tool names must be str");
    out.push_back(nb::cast<std::string>(n));
  }
  return out;
}

}  // namespace

// Returns null for any object that is not an `McpServer`, so callers can test other kinds.
// Otherwise it pairs the shared server with this handle's own filter.
std::shared_ptr<const tools::ToolSource> tool_source_of(nb::handle object) {
  if (!nb::isinstance<PyMcpServer>(object)) return nullptr;
  const PyMcpServer& s = nb::cast<const PyMcpServer&>(object);
  return tools::mcp_tool_source(s.server, s.filter);
}

void bind_mcp_server(nb::module_& m) {
  nb::class_<PyMcpServer>(
      m, "McpServer",
      "A Model Context Protocol server whose tools an agent takes, passed to\n"
      "`Agent.tool(...)` or `Agent.tools(...)`. Each of its tools keeps its own\n"
      "name unless `prefix()` is given. One session per server and Mill, shared\n"
      "by the Mill's agents: opened when first needed in a run, closed when the\n"
      "run ends or the Mill closes.")
      .def_static(
          "stdio",
          [](std::string command, std::vector<std::string> args, nb::handle env,
             std::optional<std::string> name, double start_timeout, double call_timeout) {
            // The transport field chooses which of `command`/`arguments`/`environment` or
            // `url`/`headers` apply. The name keeps its default unless one is given.
            tools::McpServerSettings s;
            s.transport = tools::McpServerSettings::Transport::kStdio;
            s.command = std::move(command);
            s.arguments = std::move(args);
            s.environment = pairs_of(env, "env");
            if (name) s.name = *name;
            return make(std::move(s), start_timeout, call_timeout);
          },
          nb::arg("command"), nb::arg("args") = std::vector<std::string>{}, nb::kw_only(),
          nb::arg("env").none() = nb::none(), nb::arg("name").none() = nb::none(),
          nb::arg("start_timeout") = 60.0, nb::arg("call_timeout") = 120.0,
          "A server run as a child process and spoken to over its standard\n"
          "streams: `command` (no shell) with `args`, in a process group of its own,\n"
          "with the host's environment minus the provider keys, plus `env`.\n"
          "`start_timeout` bounds its start and handshake, `call_timeout` each\n"
          "tool call (seconds).")
      .def_static(
          "http",
          [](std::string url, nb::handle headers, std::optional<std::string> name,
             double start_timeout, double call_timeout) {
            // Same construction as `stdio`, but for HTTP. Headers go through `pairs_of`, so a
            // non-`str` value raises before any server is created.
            tools::McpServerSettings s;
            s.transport = tools::McpServerSettings::Transport::kHttp;
            s.url = std::move(url);
            s.headers = pairs_of(headers, "headers");
            if (name) s.name = *name;
            return make(std::move(s), start_timeout, call_timeout);
          },
          nb::arg("url"), nb::kw_only(), nb::arg("headers").none() = nb::none(),
          nb::arg("name").none() = nb::none(), nb::arg("start_timeout") = 60.0,
          nb::arg("call_timeout") = 120.0,
          "A server spoken to over streamable HTTP at `url`, sending `headers`\n"
          "(an authorization, say) with every request. Headers never appear in\n"
          "events, logs or errors.")
      .def(
          "only",
          [](const PyMcpServer& self, nb::args names) {
            // Replaces any earlier `only` list rather than adding to it: `s.only("a").only("b")`
            // offers just "b".
            PyMcpServer copy = self;
            copy.filter.only = names_of(names);
            return copy;
          },
          "The same server, offering only the tools with these names.")
      .def(
          "exclude",
          [](const PyMcpServer& self, nb::args names) {
            // Appends to the exclusions already in the filter: `s.exclude("a").exclude("b")`
            // leaves out both.
            PyMcpServer copy = self;
            for (auto& n : names_of(names)) copy.filter.exclude.push_back(std::move(n));
            return copy;
          },
          "The same server, without the tools with these names.")
      .def(
          "prefix",
          [](const PyMcpServer& self, std::string prefix) {
            // Replaces any earlier prefix: `s.prefix("x_").prefix("y_")` shows tools as "y_" +
            // name.
            PyMcpServer copy = self;
            copy.filter.prefix = std::move(prefix);
            return copy;
          },
          nb::arg("prefix"),
          "The same server, its tools shown to the model as `prefix` + name.\n"
          "`only` and `exclude` still take the server's own names.")
      .def(
          "get_name", [](const PyMcpServer& self) { return self.server->name(); },
          "How events and errors name the server: the program's file name or the\n"
          "address without user-info and query, unless `name` was given.")
      .def(
          "stderr", [](const PyMcpServer& self) { return self.server->stderr_text(); },
          "The last 64 KiB the server's processes wrote on standard error, across\n"
          "restarts and runs (empty for an HTTP server).")
      .def("__repr__", [](const PyMcpServer& self) {
        // Shows only the server's display name; transport, filter and settings are not shown.
        return "McpServer(name=" + text::debug_quote(self.server->name()) + ")";
      });
}

}  // namespace taskmill::py
