// The Python `CommandTool`: a command tool's configuration and an optional timeout that,
// once set, replaces the model's `timeout_ms`. Every method changes the handle in place and
// returns it; an agent takes a copy when the handle is registered.
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <optional>

#include "errors.h"
#include "self.h"
#include "taskmill/base/text.h"
#include "taskmill/tools/command.h"
#include "tool_handles.h"

namespace taskmill::py {

namespace {

// Holds the command's configuration together with two host-side rules kept apart from it. The
// rules are attached only when the handle is read into a Tool.
struct PyCommandTool {
  explicit PyCommandTool(std::string name) : config(std::move(name)) {}
  tools::CommandTool config;
  std::optional<tools::TimeoutRule> timeout;
  tools::ApprovalRule approval;  // none: calls never wait
};

// Gives a reference to the C++ object inside the Python object, so every builder edits the handle
// in place.
PyCommandTool& handle(nb::handle self) { return nb::cast<PyCommandTool&>(self); }

}  // namespace

void bind_command_tool(nb::module_& m) {
  nb::class_<PyCommandTool>(
      m, "CommandTool",
      "Run a command the model calls by `name`, passed to `Agent.tool(...)`.\n"
      "Until an `allow` pattern widens it, only the bare `name` runs.")
      .def(nb::init<std::string>(), nb::arg("name"))
      .def(
          "allow",
          [](nb::handle self, std::string_view pattern) {
            // The pattern is forwarded to the configuration. The docstring describes how the first
            // `allow` replaces the bare-name default.
            handle(self).config.allow(pattern);
            return Self{self};
          },
          nb::arg("pattern"),
          "Permit commands matching `pattern`. The first call replaces the\n"
          "bare-name default, so what is listed is what runs.")
      .def(
          "deny",
          [](nb::handle self, std::string_view pattern) {
            handle(self).config.deny(pattern);
            return Self{self};
          },
          nb::arg("pattern"),
          "Refuse commands matching `pattern`, even when an allowed pattern\n"
          "matches them too.")
      .def(
          "allow_flag",
          [](nb::handle self, std::string_view flag) {
            // A text that names no flag is the host's programming error; the rules stay as
            // they were.
            if (auto r = handle(self).config.allow_flag(flag); !r)
              internal_failure(r.error().display());
            return Self{self};
          },
          nb::arg("flag"),
          "Permit `flag` and, from the first call on, refuse every command\n"
          "carrying a flag no rule names. A rule reaches the spelling it names and\n"
          "no other, so `-n` leaves `-n5` and `-rf` refused.")
      .def(
          "deny_flag",
          [](nb::handle self, std::string_view flag) {
            // A rejected flag is reported through internal_failure with the error's display text,
            // just as `allow_flag` reports one.
            if (auto r = handle(self).config.deny_flag(flag); !r)
              internal_failure(r.error().display());
            return Self{self};
          },
          nb::arg("flag"),
          "Refuse commands carrying `flag`, even when an allowed pattern matches\n"
          "them. `--force` also catches `--force=x`, and `-f` also catches `-rf`.")
      .def(
          "timeout",
          [](nb::handle self, double seconds) {
            tools::TimeoutRule rule = timeout_rule(seconds);  // raises before any change
            // A later `timeout` call replaces the earlier rule, because only one optional rule is
            // kept.
            handle(self).timeout = std::move(rule);
            return Self{self};
          },
          nb::arg("seconds"), "Limit one invocation in seconds. Zero means no limit.")
      .def(
          "concurrent",
          [](nb::handle self, bool concurrent) {
            // Only the configuration's concurrent setting changes. The host-side timeout and
            // approval rules are untouched.
            handle(self).config.concurrent(concurrent);
            return Self{self};
          },
          nb::arg("concurrent"),
          "Run this tool in parallel with the turn's other concurrent calls. Set it\n"
          "for a tool with no side effects.")
      .def(
          "description",
          [](nb::handle self, std::string_view description) {
            handle(self).config.description(description);
            return Self{self};
          },
          nb::arg("description"),
          "Override the auto-generated description.\n\nThe description shown to the model.")
      .def(
          "requires_approval",
          [](nb::handle self, nb::handle when) {
            tools::ApprovalRule rule = approval_rule(when);  // raises before any change
            // A later call replaces the earlier approval rule rather than combining with it.
            handle(self).approval = std::move(rule);
            return Self{self};
          },
          nb::arg("when").none() = nb::none(),
          "Make every invocation wait for a person's approval, or only those for\nwhich "
          "`when(arguments)` is true. See `Mill.pending_approvals`.")
      .def("__repr__", [](const PyCommandTool& self) {
        // The name is passed through debug_quote, so quotes or control characters in it cannot
        // break the repr.
        return "CommandTool(name=" + text::debug_quote(self.config.name()) + ")";
      });

  // Registers a reader that turns a CommandTool object into a Tool and returns nullopt for any
  // other object.
  add_handle_reader([](nb::handle object) -> std::optional<tools::Tool> {
    if (!nb::isinstance<PyCommandTool>(object)) return std::nullopt;
    const PyCommandTool& self = nb::cast<const PyCommandTool&>(object);
    // Each read builds a fresh Tool from the configuration as it stands at that moment.
    tools::Tool tool = self.config.to_tool();
    // A host's limit replaces the one the model asks for with `timeout_ms`.
    if (self.timeout) tool.with_timeout(*self.timeout);
    // The approval rule is attached only when it has been set. An empty rule leaves calls free to
    // run without waiting.
    if (self.approval) tool.with_approval(self.approval);
    return tool;
  });
}

}  // namespace taskmill::py
