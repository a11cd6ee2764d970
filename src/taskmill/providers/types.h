// The vocabulary in which an agent talks to a language model, independent of any wire
// protocol: messages and their content blocks. Plain values, freely copied.
#pragma once

#include <cstdint>
#include <string>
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

  static Message user(std::string text) { return Message{Role::kUser, {TextBlock{std::move(text)}}}; }
  bool operator==(const Message&) const = default;
};

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

}  // namespace taskmill::providers
