// The Policy class: execution limits, request retries and the compaction threshold.
#include <nanobind/nanobind.h>
#include <nanobind/operators.h>
#include <nanobind/stl/optional.h>

#include <cmath>
#include <limits>

#include "bind.h"
#include "taskmill/records/policy.h"

namespace taskmill::py {

namespace {

// Seconds as a float to a duration; negative or non-finite values are refused.
std::chrono::nanoseconds seconds_arg(double seconds, const char* name) {
  // Refuses NaN, infinities and negatives, and any value whose nanosecond count would not fit in
  // an int64. The upper bound is INT64_MAX / 1e9, roughly 9.22e9 seconds.
  if (!std::isfinite(seconds) || seconds < 0 ||
      seconds > static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9) {
    // The argument's name goes into the message, so a bad `max_time` raises a Python ValueError
    // that names `max_time`.
    throw nb::value_error(
        (std::string("`") + name + "` must be a finite, non-negative number of seconds").c_str());
  }
  // Rounds to the nearest nanosecond instead of truncating. For example, 0.25 becomes 250000000
  // ns, and 1.5e-9 becomes llround(1.5) = 2 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// Reverses seconds_arg for the read-only properties. It converts whole seconds and the sub-second
// remainder separately, so large durations keep their nanosecond part instead of losing it in a
// single division.
double to_seconds(std::chrono::nanoseconds d) {
  // duration_cast truncates toward zero. For 1500000000 ns this gives s = 1, so the remainder is
  // 500000000 ns and the result is 1.0 + 0.5 = 1.5.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

}  // namespace

// Registers Policy as an immutable value type: it has keyword-only construction, read-only
// properties and equality.
void bind_policy(nb::module_& m) {
  nb::class_<Policy>(m, "Policy", "Set execution limits, request retries, and compaction behavior.")
      .def(
          "__init__",
          [](Policy* self, std::optional<std::uint32_t> max_turns,
             std::optional<std::uint64_t> max_input_tokens,
             std::optional<std::uint64_t> max_output_tokens,
             std::optional<std::uint32_t> max_request_tokens,
             std::optional<std::uint32_t> max_schema_retries,
             std::optional<std::uint32_t> max_request_retries,
             std::optional<double> request_retry_delay, std::optional<double> max_time,
             std::optional<double> compaction_threshold) {
            // Starts from a default-constructed Policy, so any retry limit or duration passed as
            // None keeps its default. The docstrings give 10 for both retry limits.
            Policy p;
            // The four limits, and compaction_threshold below, are copied as optionals, so None
            // stores "no limit" or "built-in default" rather than leaving the default in place.
            p.max_turns = max_turns;
            p.max_input_tokens = max_input_tokens;
            p.max_output_tokens = max_output_tokens;
            p.max_request_tokens = max_request_tokens;
            // Only a value that was actually given replaces the default retry limit.
            if (max_schema_retries) p.max_schema_retries = max_schema_retries;
            if (max_request_retries) p.max_request_retries = *max_request_retries;
            // Both durations go through seconds_arg, so a bad value raises ValueError before any
            // Policy is constructed in self.
            if (request_retry_delay) {
              p.request_retry_delay = seconds_arg(*request_retry_delay, "request_retry_delay");
            }
            if (max_time) p.max_time = seconds_arg(*max_time, "max_time");
            p.compaction_threshold = compaction_threshold;
            // Placement-constructs into nanobind's uninitialised storage only after every
            // conversion has succeeded, so an exception leaves self unbuilt.
            new (self) Policy(p);
          },
          nb::kw_only(), nb::arg("max_turns").none() = nb::none(),
          nb::arg("max_input_tokens").none() = nb::none(),
          nb::arg("max_output_tokens").none() = nb::none(),
          nb::arg("max_request_tokens").none() = nb::none(),
          nb::arg("max_schema_retries").none() = nb::none(),
          nb::arg("max_request_retries").none() = nb::none(),
          nb::arg("request_retry_delay").none() = nb::none(),
          nb::arg("max_time").none() = nb::none(),
          nb::arg("compaction_threshold").none() = nb::none())
      .def_prop_ro(
          "max_turns", [](const Policy& p) { return p.max_turns; },
          "Get the turn limit, or `None` when there is none.")
      .def_prop_ro(
          "max_input_tokens", [](const Policy& p) { return p.max_input_tokens; },
          "Get the input-token limit, or `None` when there is none.")
      .def_prop_ro(
          "max_output_tokens", [](const Policy& p) { return p.max_output_tokens; },
          "Get the output-token limit, or `None` when there is none.")
      .def_prop_ro(
          "max_request_tokens", [](const Policy& p) { return p.max_request_tokens; },
          "Get the per-request output-token limit, or `None` when there is none.")
      .def_prop_ro(
          "max_schema_retries", [](const Policy& p) { return p.max_schema_retries; },
          "Get the schema-retry limit, 10 until it is changed.")
      .def_prop_ro(
          "max_request_retries", [](const Policy& p) { return p.max_request_retries; },
          "Get the request-retry limit, 10 until it is changed.")
      .def_prop_ro(
          "request_retry_delay", [](const Policy& p) { return to_seconds(p.request_retry_delay); },
          "Get the delay between retries, in seconds.")
      .def_prop_ro(
          "max_time",
          [](const Policy& p) -> std::optional<double> {
            // An unset elapsed-time limit reads as None; a set one reads as float seconds via
            // to_seconds.
            if (!p.max_time) return std::nullopt;
            return to_seconds(*p.max_time);
          },
          "Get the elapsed-duration limit in seconds, or `None` when there is none.")
      .def_prop_ro(
          "compaction_threshold", [](const Policy& p) { return p.compaction_threshold; },
          "Get how full the context window may get before compaction fires, or\n`None` when the "
          "built-in default applies.")
      // A value: two policies with the same limits are equal (and so unhashable).
      .def(nb::self == nb::self, nb::sig("def __eq__(self, other: object, /) -> bool"))
      .def(nb::self != nb::self, nb::sig("def __ne__(self, other: object, /) -> bool"));
}

}  // namespace taskmill::py
