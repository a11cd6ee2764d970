// The FetchTool class: the fetch tool's configuration as Python holds it. Registering an
// instance on an agent copies its current configuration into a tool.
#include <nanobind/nanobind.h>

#include "self.h"
#include "taskmill/tools/fetch.h"
#include "tool_handles.h"

namespace taskmill::py {

namespace {

// Wraps the configuration alone, and the default constructor starts it at the configuration's own
// defaults.
struct PyFetchTool {
  tools::FetchTool config;
};

}  // namespace

void bind_fetch_tool(nb::module_& m) {
  nb::class_<PyFetchTool>(
      m, "FetchTool",
      "Fetch a URL and read its body, passed to `Agent.tool(...)`. Requests carry\n"
      "taskmill's own user agent until `impersonate()` changes that.")
      .def(nb::init<>())
      .def(
          "timeout",
          [](nb::handle self, double seconds) {
            auto duration = timeout_duration(seconds);  // raises before any change
            // Only the latest timeout is kept, so a later call overwrites an earlier one.
            nb::cast<PyFetchTool&>(self).config.timeout = duration;
            return Self{self};
          },
          nb::arg("seconds"), "Limit one invocation in seconds. Zero means no limit.")
      .def(
          "impersonate",
          [](nb::handle self) {
            // The switch only turns on: no method shown here sets it back to false.
            nb::cast<PyFetchTool&>(self).config.impersonate = true;
            return Self{self};
          },
          "Send the headers and HTTP/2 settings a browser sends, reaching a site\n"
          "that refuses a client it cannot recognize as one. The TLS handshake is\n"
          "unchanged, so a site reading the ClientHello rather than the headers\n"
          "refuses the request either way.")
      .def(
          "allow_private_addresses",
          [](nb::handle self) {
            // Like `impersonate`, this only turns the setting on and offers no way to turn it back
            // off.
            nb::cast<PyFetchTool&>(self).config.allow_private_addresses = true;
            return Self{self};
          },
          "Let the tool reach loopback, private, link-local and unique-local\n"
          "addresses, for an intranet or a test server. Off by default, so the model\n"
          "cannot reach the host's own network. Once allowed, a host name without a\n"
          "dot (`localhost`, an intranet name) is accepted, and plain http stays plain\n"
          "to a host whose addresses are all private (elsewhere it is upgraded to\n"
          "https as by default). Unspecified, multicast and reserved addresses stay\n"
          "refused.");

  // Registers a reader for FetchTool objects that returns nullopt for anything else. The Tool is
  // built from the configuration as it stands when read.
  add_handle_reader([](nb::handle object) -> std::optional<tools::Tool> {
    if (!nb::isinstance<PyFetchTool>(object)) return std::nullopt;
    return nb::cast<const PyFetchTool&>(object).config.tool();
  });
}

}  // namespace taskmill::py
