// The table of built-in templates, in stored order, and lookups by key and by text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace taskmill::prompts {

struct BuiltinTemplate {
  std::string_view key;
  std::string_view text;
};

const std::vector<BuiltinTemplate>& builtin_templates();
// The built-in text under `key`, if it is a built-in key.
std::optional<std::string_view> builtin_text(std::string_view key);
// The key whose built-in text is exactly `text` (how host overrides are found).
std::optional<std::string_view> builtin_key(std::string_view text);
// The built-in text under a key the caller knows exists; empty for an unknown key.
std::string_view builtin(std::string_view key);

// The context block of the system prompt; a fixed text, not replaceable by a host.
inline constexpr std::string_view kContextBlock =
    "- Task: {{ task_id }}\n"
    "- Date: {{ date }}\n"
    "- Working directory: {{ dir }}\n"
    "- Platform: {{ platform }} {{ os_version }}\n"
    "- Turns remaining: {{ turns_remaining }}\n"
    "- Input tokens remaining: {{ input_tokens_remaining }}\n"
    "- Output tokens remaining: {{ output_tokens_remaining }}\n"
    "- Time remaining: {{ time_remaining }}";

}  // namespace taskmill::prompts
