// The execution policy of a Mill: run-wide limits (turns, input and output tokens, time), the
// corrective-retry bound of one task, request retries and the compaction threshold. A plain
// value: the Mill holds one and agents read copies of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "taskmill/base/result.h"
#include "taskmill/records/stats.h"

namespace taskmill {

enum class PolicyViolation { kTurns, kInputTokens, kOutputTokens, kSchemaRetries, kTime };
// "turns", "input_tokens", "output_tokens", "max_schema_retries", "time".
std::string_view to_string(PolicyViolation violation);
std::optional<PolicyViolation> parse_policy_violation(std::string_view text);

struct Policy {
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> compaction_threshold;  // fraction of the context window; 0.85 when none
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint32_t> max_request_tokens;
  std::optional<std::uint32_t> max_schema_retries = 10;  // none means kUnlimitedRetries
  std::chrono::nanoseconds request_retry_delay{std::chrono::milliseconds(500)};
  std::optional<std::chrono::nanoseconds> max_time;
  std::uint32_t max_request_retries = 10;

  static constexpr double kDefaultCompactionThreshold = 0.85;
  // A retry budget that never runs out in practice: the counters saturate at it.
  static constexpr std::uint32_t kUnlimitedRetries = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t schema_retry_limit() const {
    return max_schema_retries.value_or(kUnlimitedRetries);
  }
  double compaction_threshold_or_default() const {
    return compaction_threshold.value_or(kDefaultCompactionThreshold);
  }

  bool operator==(const Policy&) const = default;
};

// The first run-wide limit the statistics have reached, with the limit as a number (time in
// whole milliseconds), in the order turns, input tokens, output tokens, time.
std::optional<std::pair<PolicyViolation, std::uint64_t>> policy_violated(const Policy& policy,
                                                                         const Stats& stats);

}  // namespace taskmill
