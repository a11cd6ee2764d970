/*
 * Maps each PolicyViolation to and from its text name, and checks a Policy's run-wide limits
 * against a run's Stats. parse_policy_violation inverts to_string by trying every enumerator
 * through it, so a name changed in to_string is read back the same way. policy_violated tests
 * turns, input tokens, output tokens and elapsed time in that order and reports the first limit
 * reached, with the limit itself. max_schema_retries is not checked here.
 */
#include "taskmill/records/policy.h"

#include <chrono>

namespace taskmill {

std::string_view to_string(PolicyViolation violation) {
  switch (violation) {
    case PolicyViolation::kTurns:
      return "turns";
    case PolicyViolation::kInputTokens:
      return "input_tokens";
    case PolicyViolation::kOutputTokens:
      return "output_tokens";
    case PolicyViolation::kSchemaRetries:
      return "max_schema_retries";
    case PolicyViolation::kTime:
      return "time";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to the enum.
  return "turns";
}

std::optional<PolicyViolation> parse_policy_violation(std::string_view text) {
  for (auto v :
       {PolicyViolation::kTurns, PolicyViolation::kInputTokens, PolicyViolation::kOutputTokens,
        PolicyViolation::kSchemaRetries, PolicyViolation::kTime}) {
    if (to_string(v) == text) return v;
  }
  return std::nullopt;
}

std::optional<std::pair<PolicyViolation, std::uint64_t>> policy_violated(const Policy& policy,
                                                                         const Stats& stats) {
  // Reaching a limit counts as a breach: with max_turns 3 and three turn-started events this
  // returns {kTurns, 3}.
  if (policy.max_turns && stats.event_count(event_names::kTurnStarted) >= *policy.max_turns) {
    return std::pair{PolicyViolation::kTurns, std::uint64_t{*policy.max_turns}};
  }
  if (policy.max_input_tokens && stats.input_tokens() >= *policy.max_input_tokens) {
    return std::pair{PolicyViolation::kInputTokens, *policy.max_input_tokens};
  }
  if (policy.max_output_tokens && stats.output_tokens() >= *policy.max_output_tokens) {
    return std::pair{PolicyViolation::kOutputTokens, *policy.max_output_tokens};
  }
  // Time is judged only once the run has a nonzero start stamp.
  if (policy.max_time && stats.started_at() != 0) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (now_ms < 0) return std::nullopt;  // a clock before the epoch never breaches
    std::uint64_t start = stats.started_at();
    std::uint64_t finished = stats.finished_at();
    // A finished run is measured to its finish. A finish stamp earlier than the start is ignored,
    // and the clock's current time is used instead.
    std::uint64_t end =
        finished != 0 && finished >= start ? finished : static_cast<std::uint64_t>(now_ms);
    // Clamped to zero when the end precedes the start. Example: start 1000, no finish, now 4000
    // gives 3000; a max_time of 2 s gives a limit of 2000, so {kTime, 2000}.
    std::uint64_t elapsed = end >= start ? end - start : 0;
    // duration_cast truncates, so a limit of 1.5 ms becomes 1.
    auto limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*policy.max_time).count());
    if (elapsed >= limit) return std::pair{PolicyViolation::kTime, limit};
  }
  return std::nullopt;
}

}  // namespace taskmill
