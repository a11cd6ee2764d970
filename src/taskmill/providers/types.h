// The vocabulary in which an agent talks to a language model, independent of any wire
// protocol: messages and their content blocks, the request handed to a provider, the response
// it gives back and the events it reports while a response streams in. Plain values, freely
// copied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taskmill/base/json.h"

namespace taskmill::providers {

enum class Role { kSystem, kUser, kAssistant };

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  Json input;  // normally an object; a string holding the raw text when it did not parse
  bool operator==(const ToolUseBlock&) const = default;
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool succeeded = true;
  bool operator==(const ToolResultBlock&) const = default;
};
struct ThinkingBlock {
  std::string thinking;
  std::string signature;
  bool operator==(const ThinkingBlock&) const = default;
};
struct RedactedThinkingBlock {
  std::string data;
  bool operator==(const RedactedThinkingBlock&) const = default;
};

using ContentBlock =
    std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock, RedactedThinkingBlock>;

struct Message {
  Role role = Role::kUser;
  std::vector<ContentBlock> content;

  static Message user(std::string text) {
    return Message{Role::kUser, {TextBlock{std::move(text)}}};
  }
  bool operator==(const Message&) const = default;
};

// Something that opens a conversation with one user message (a task does).
class AsUserMessage {
 public:
  virtual ~AsUserMessage() = default;
  virtual Message as_user_message() const = 0;
};

// input_tokens counts every input token, cached ones included; the cache counts are the
// parts of it read from or written to the provider's prompt cache, which are priced apart.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};
// {"input_tokens": N, "output_tokens": M}
Json to_json(const TokenUsage& usage);

// Declared from least to most reasoning.
enum class ReasoningEffort { kOff, kLow, kMedium, kHigh };
// "off", "low", "medium", "high".
std::string_view to_string(ReasoningEffort effort);
std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view text);

// Why the model stopped.
enum class ResponseStatus {
  kEndTurn,
  kStopSequence,
  kToolUse,
  kOutputTruncated,
  kRefused,
  kPauseTurn
};
// "EndTurn", "StopSequence", "ToolUse", "OutputTruncated", "Refused", "PauseTurn".
std::string_view to_string(ResponseStatus status);

// What a protocol reads of a tool offered to the model. The tool framework builds these from
// its registered tools; a missing description is a programming error that registration
// prevents, and serialising reports it.
struct ToolSpec {
  std::string name;
  std::optional<std::string> description;
  Json schema = Json::object();  // the argument schema document, exactly as given
  bool operator==(const ToolSpec&) const = default;
};

// Whether a request is shaped for the provider's prompt cache: breakpoints where the protocol
// places them explicitly (Anthropic), a routing key where the API takes one (OpenAI).
enum class PromptCache { kOff, kOn };

struct ModelRequest {
  std::string model;
  std::string system;
  std::vector<Message> messages;  // oldest first
  std::vector<ToolSpec> tools;
  std::optional<std::uint32_t> max_tokens;  // none: no output cap is sent
  ReasoningEffort reasoning_effort = ReasoningEffort::kOff;
  PromptCache prompt_cache = PromptCache::kOff;
  // How many leading bytes of `system` every task of the agent shares (its role); the rest
  // (the knowledge index) may change from one task to the next, so a cache breakpoint goes
  // between the two. Past the end: all of it is shared.
  std::size_t system_shared_bytes = std::string::npos;
  // Requests with the same key share a conversation's prefix; empty: none is sent.
  std::string cache_key;
};

struct ModelResponse {
  std::vector<ContentBlock> content;
  std::string model = "unknown";
  TokenUsage usage;
  ResponseStatus status = ResponseStatus::kEndTurn;
  bool operator==(const ModelResponse&) const = default;
};

enum class ToolDeclineKind { kOutputTruncated, kNotFinished, kAlreadyDelivered };
// "output_truncated", "not_finished", "already_delivered".
std::string_view to_string(ToolDeclineKind kind);

namespace stream {
// A non-empty piece of assistant text, in arrival order.
struct TextChunk {
  std::string text;
  bool operator==(const TextChunk&) const = default;
};
// A tool call was rebuilt from text the model wrote instead of a native call.
struct ToolCallRepaired {
  std::string tool_name;
  std::string call_id;
  bool operator==(const ToolCallRepaired&) const = default;
};
// A tool call written as text was not turned into a call.
struct ToolCallDeclined {
  std::string tool_name;
  ToolDeclineKind kind = ToolDeclineKind::kNotFinished;
  bool operator==(const ToolCallDeclined&) const = default;
};
}  // namespace stream

using StreamEvent =
    std::variant<stream::TextChunk, stream::ToolCallRepaired, stream::ToolCallDeclined>;

// Receives the events of one respond call, on the thread that runs it; never called after
// respond returned. An empty function ignores every event.
using OnEvent = std::function<void(const StreamEvent&)>;

}  // namespace taskmill::providers
