// The FetchTool class: the fetch tool's configuration as Python holds it, turned into a tool
// when an agent registers it.
#include <nanobind/nanobind.h>

#include <cmath>
#include <limits>

#include "bind_fetch.h"

namespace taskmill::py {

namespace {

// Seconds as Python gives them to a duration of whole nanoseconds, rounded to the nearest.
std::chrono::nanoseconds fetch_timeout_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw nb::value_error("timeout must be a finite, non-negative number of seconds");
  }
  if (seconds >= 18446744073709551616.0) {
    throw nb::value_error("timeout is too large to represent as a duration");
  }
  const double ns = std::round(seconds * 1e9);
  // Beyond what a duration here holds (about 292 years) is no bound in practice.
  if (ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

std::optional<tools::Tool> fetch_tool_from(nb::handle object) {
  if (!nb::isinstance<PyFetchTool>(object)) return std::nullopt;
  return nb::cast<const PyFetchTool&>(object).config.tool();
}

void bind_fetch(nb::module_& m) {
  nb::class_<PyFetchTool>(m, "FetchTool",
                          "Fetch a URL and read its body, passed to `Agent.tool(...)`. Requests carry\n"
                          "taskmill's own user agent until `impersonate()` changes that.")
      .def(nb::init<>())
      .def(
          "timeout",
          [](nb::handle self, double seconds) {
            nb::cast<PyFetchTool&>(self).config.timeout = fetch_timeout_duration(seconds);
            return nb::borrow(self);
          },
          nb::arg("seconds"), "Limit one invocation in seconds. Zero means no limit.",
          nb::sig("def timeout(self, seconds: float) -> FetchTool"))
      .def(
          "impersonate",
          [](nb::handle self) {
            nb::cast<PyFetchTool&>(self).config.impersonate = true;
            return nb::borrow(self);
          },
          "Send the headers and HTTP/2 settings a browser sends, reaching a site\n"
          "that refuses a client it cannot recognize as one. The TLS handshake is\n"
          "unchanged, so a site reading the ClientHello rather than the headers\n"
          "refuses the request either way.",
          nb::sig("def impersonate(self) -> FetchTool"))
      .def(
          "allow_private_addresses",
          [](nb::handle self) {
            nb::cast<PyFetchTool&>(self).config.allow_private_addresses = true;
            return nb::borrow(self);
          },
          "Let the tool reach loopback, private, link-local and unique-local\n"
          "addresses, for an intranet or a test server. Off by default: the model\n"
          "cannot reach the host's own network. Unspecified, multicast and reserved\n"
          "addresses stay refused.",
          nb::sig("def allow_private_addresses(self) -> FetchTool"));
}

}  // namespace taskmill::py
