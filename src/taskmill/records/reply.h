// A task's conversation: Reply records made of ReplyContent blocks, and their JSON forms.
//
// JSON form of a reply: {"author": ..., "content": [...], "created_at": N}; each block is an
// object tagged by "type", the tag first, then the variant's keys in declared order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"
#include "taskmill/providers/types.h"

namespace taskmill {

enum class Author { kSystem, kUser, kAssistant };
std::string_view to_string(Author author);
Result<Author> parse_author(std::string_view text);

// A person's decision on a tool call that needs one before it runs. The call's result block
// holds it: "pending" (no content yet; the task waits), "granted" (approved, not started),
// "started" (running, or cut short by a crash: it is never started twice), "done" (ran; the
// content is its result) or "denied" (the content is the refusal the model reads).
struct Approval {
  enum class State { kPending, kGranted, kStarted, kDone, kDenied };
  State state = State::kPending;
  std::uint64_t requested_at = 0;
  std::optional<std::uint64_t> decided_at;
  std::optional<std::string> by;      // who decided, when the host said
  std::optional<std::string> reason;  // a denial's
  bool operator==(const Approval&) const = default;
};
std::string_view to_string(Approval::State state);
Result<Approval::State> parse_approval_state(std::string_view text);

namespace content {
using Text = providers::TextBlock;
using ToolUse = providers::ToolUseBlock;
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool succeeded = true;
  // Where the full output was written, relative to the Mill directory, when it was.
  std::optional<std::string> path;
  // Set for a call that needed approval.
  std::optional<Approval> approval = std::nullopt;
  // Whether the model may read it: a call still waiting, or approved but not run, has no
  // result yet.
  bool answered() const {
    return !approval || approval->state == Approval::State::kDone ||
           approval->state == Approval::State::kDenied;
  }
  bool operator==(const ToolResult&) const = default;
};
using Thinking = providers::ThinkingBlock;
using RedactedThinking = providers::RedactedThinkingBlock;
}  // namespace content

using ReplyContent = std::variant<content::Text, content::ToolUse, content::ToolResult,
                                  content::Thinking, content::RedactedThinking>;

// The tag of a block: "text", "tool_use", "tool_result", "thinking", "redacted_thinking".
std::string_view content_type(const ReplyContent& block);

// Output paths of tool calls, keyed by tool-use id.
using OutputPaths = std::map<std::string, std::string, std::less<>>;

ReplyContent from_block(const providers::ContentBlock& block, const OutputPaths& paths);
providers::ContentBlock to_block(const ReplyContent& block);

nlohmann::ordered_json content_to_json(const ReplyContent& block);
Result<ReplyContent> content_from_json(const Json& value);

struct Reply {
  std::vector<ReplyContent> content;
  std::uint64_t created_at = 0;
  Author author = Author::kUser;

  // Each stamps created_at with now_millis.
  static Reply make(Author author, std::vector<ReplyContent> blocks);
  static Reply user_text(std::string text);
  static Reply system_text(std::string text);
  static Reply assistant(const std::vector<providers::ContentBlock>& blocks);

  // The provider message of this reply; none for a system reply, which is kept in the
  // conversation but never sent to a model.
  std::optional<providers::Message> as_message() const;

  nlohmann::ordered_json to_json() const;
  std::string to_json_line() const;
  static Result<Reply> from_json(const Json& value);

  bool operator==(const Reply&) const = default;
};

struct Replies {
  std::string id;
  std::vector<Reply> replies;
  bool operator==(const Replies&) const = default;
};

}  // namespace taskmill
