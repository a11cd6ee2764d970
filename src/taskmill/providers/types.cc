/*
 * Converts provider values to JSON and to fixed text names, and reads reasoning effort back from
 * text. Each switch covers every enumerator. The return after it is reached only by a value
 * outside them, which maps to the first or default name.
 */
#include "taskmill/providers/types.h"

namespace taskmill::providers {

Json to_json(const TokenUsage& usage) {
  // Only the input and output counts are written; the cache read and write counts are left out.
  return Json{{"input_tokens", usage.input_tokens}, {"output_tokens", usage.output_tokens}};
}

std::string_view to_string(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::kOff:
      return "off";
    case ReasoningEffort::kLow:
      return "low";
    case ReasoningEffort::kMedium:
      return "medium";
    case ReasoningEffort::kHigh:
      return "high";
  }
  return "off";
}

std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view text) {
  // Parsing goes through to_string, so only the exact lower-case names match: "low" gives kLow,
  // while "Low" or "" gives none.
  for (auto effort : {ReasoningEffort::kOff, ReasoningEffort::kLow, ReasoningEffort::kMedium,
                      ReasoningEffort::kHigh}) {
    if (to_string(effort) == text) return effort;
  }
  return std::nullopt;
}

std::string_view to_string(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::kEndTurn:
      return "EndTurn";
    case ResponseStatus::kStopSequence:
      return "StopSequence";
    case ResponseStatus::kToolUse:
      return "ToolUse";
    case ResponseStatus::kOutputTruncated:
      return "OutputTruncated";
    case ResponseStatus::kRefused:
      return "Refused";
    case ResponseStatus::kPauseTurn:
      return "PauseTurn";
  }
  // Fallback for a value outside the enumerators, the same name as the default status.
  return "EndTurn";
}

std::string_view to_string(ToolDeclineKind kind) {
  switch (kind) {
    case ToolDeclineKind::kOutputTruncated:
      return "output_truncated";
    case ToolDeclineKind::kNotFinished:
      return "not_finished";
    case ToolDeclineKind::kAlreadyDelivered:
      return "already_delivered";
  }
  // Fallback matches the default kind of stream::ToolCallDeclined.
  return "not_finished";
}

}  // namespace taskmill::providers
