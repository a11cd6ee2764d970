// ResponseBuilder assembles the values a protocol decodes from a streamed answer into a
// ModelResponse, and reports every piece of assistant text as it arrives. It is protocol
// neutral: text, reasoning, redacted reasoning and tool calls whose id, name and argument text
// arrive in pieces. Also the tolerant JSON field readers the protocols decode with.
//
// Bounds: text, reasoning, signatures, redacted data and tool arguments together may hold at
// most `max_bytes`; content past that is dropped and exceeded() turns true, which the reader
// of the stream reports as an error (a stream that never ends cannot exhaust memory).
//
// Thread contract: a builder lives for one respond call and is used by one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/providers/error.h"
#include "taskmill/providers/types.h"

namespace taskmill::providers {

// Tells the pieces of one tool call apart: the position number the provider attaches to
// them (Index), or one the builder assigns when the provider gives none (Ordinal).
struct ToolCallKey {
  enum class Form { kIndex, kOrdinal };
  Form form = Form::kIndex;
  std::uint64_t number = 0;

  static ToolCallKey index(std::uint64_t n) { return {Form::kIndex, n}; }
  static ToolCallKey ordinal(std::uint64_t n) { return {Form::kOrdinal, n}; }
  bool operator==(const ToolCallKey&) const = default;
};

class ResponseBuilder {
 public:
  struct ToolCall {
    ToolCallKey key;
    std::string id;
    std::string name;
    std::string arguments;  // raw JSON text as accumulated
    bool operator==(const ToolCall&) const = default;
  };
  using Block = std::variant<TextBlock, ThinkingBlock, RedactedThinkingBlock, ToolCall>;

  // Far above any real model's output (a few MB at most).
  static constexpr std::uint64_t kMaxResponseBytes = std::uint64_t{64} << 20;

  explicit ResponseBuilder(OnEvent on_event = {}, std::uint64_t max_bytes = kMaxResponseBytes)
      : on_event_(std::move(on_event)), max_bytes_(max_bytes) {}

  // Appends to the last block when it is text, else starts a text block; then reports the
  // piece as a TextChunk. Empty text does nothing.
  void add_text(std::string_view text);
  // Append to the last block when it is a thinking block, else to a new one. Empty does
  // nothing; nothing is reported.
  void add_thinking(std::string_view text);
  void add_signature(std::string_view text);
  // Always a new block, also for empty data.
  void add_redacted_thinking(std::string_view data);
  // The thinking block reasoning goes to: the last block when it is one, else a new one.
  ThinkingBlock& thinking_block();

  // Finds or makes the tool call the piece belongs to, sets its id and name when given
  // non-empty, and returns its key.
  ToolCallKey open_tool_call(std::optional<std::uint64_t> index, std::string_view id,
                             std::string_view name);
  // Adds argument text to the call with that key (made when missing). A fragment that repeats
  // everything accumulated so far adds only its new tail.
  void add_arguments(ToolCallKey key, std::string_view fragment);
  bool has_tool_call(ToolCallKey key) const;

  const std::vector<Block>& blocks() const { return blocks_; }

  // Whether content was dropped for passing the bound.
  bool exceeded() const { return exceeded_; }
  std::uint64_t max_bytes() const { return max_bytes_; }

  // The context-overflow error, or the assembled response (model "unknown" when none was
  // reported; argument text that is blank gives {}, text that does not parse a JSON string).
  std::expected<ModelResponse, ProviderError> into_response() &&;

  // Plain fields the protocols write.
  std::string model;
  TokenUsage usage;
  ResponseStatus status = ResponseStatus::kEndTurn;
  bool context_exceeded = false;
  // The protocol's terminal event arrived: the answer is whole.
  bool finished = false;
  // An error the provider reported inside the stream; it ends reading and is the result.
  std::optional<ProviderError> stream_error;

 private:
  ToolCall* find_call(ToolCallKey key);
  ToolCall& call_for(ToolCallKey key);
  // Counts `bytes` more content; false (and exceeded) when that passes the bound.
  bool admit(std::size_t bytes);

  std::vector<Block> blocks_;
  OnEvent on_event_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  bool exceeded_ = false;
};

// Tolerant readers for decoding: none whenever the value is not an object, the member is
// absent or it has another type. They never throw.
const Json* json_member(const Json& object, std::string_view key);
std::optional<std::string_view> json_string(const Json& object, std::string_view key);
// A non-negative integer member.
std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key);
// A non-negative integer value.
std::optional<std::uint64_t> json_as_u64(const Json& value);

}  // namespace taskmill::providers
