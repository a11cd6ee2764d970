// Context compaction: when a task's conversation outgrows the model's context window, the
// agent replaces it with a summary the same model writes. Two triggers: proactive (before a
// request whose estimated size reaches the policy's share of the window) and reactive (after
// a request failed with context_window_exceeded).
//
// Sizes are estimates: UTF-8 byte lengths at four bytes per token, corrected by the input
// tokens the provider reported for the task's recent requests. Nothing is tokenised.
//
// A conversation too large for one summary request is cut into chunks, each summarised by a
// request of its own, one after another; the summaries joined by blank lines become a single
// user reply placed after the task's system replies.
//
// Thread contract: the pure functions may be called from any thread. compact runs on the
// agent's worker thread inside the agent's turn, while none of the turn's requests is in
// flight; it takes no Mill lock of its own beyond what the Mill's operations take.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/agent/agent.h"
#include "taskmill/mill/mill.h"
#include "taskmill/providers/error.h"
#include "taskmill/providers/provider.h"
#include "taskmill/providers/types.h"
#include "taskmill/records/reply.h"
#include "taskmill/records/stats.h"
#include "taskmill/tools/tool.h"

namespace taskmill::agent {

enum class CompactionTrigger { kProactive, kReactive };
// "proactive", "reactive": the `trigger` member of every compaction event.
std::string_view to_string(CompactionTrigger trigger);

// A run of messages summarised by one request; a list of chunks is never empty.
using Chunk = std::vector<providers::Message>;

// The bytes a message contributes to a size estimate: texts, tool names with their input as
// compact JSON, tool-result contents, thinking with its signature, redacted data. Call ids
// are not counted.
std::uint64_t message_bytes(const providers::Message& message);

// Whether the next request is estimated to reach `threshold` (default 0.85) of the window.
// False without a window or before any usage was reported for the task. The estimate is
// bytes ÷ 4 over the system prompt, the messages and the tools (name, description, schema
// as compact JSON), plus the last reported input tokens, plus their growth since the record
// before it.
bool should_compact_proactively(std::optional<std::uint64_t> context_window,
                                std::optional<double> threshold,
                                const std::vector<TokenPair>& usage,
                                const std::vector<providers::Message>& messages,
                                std::string_view system_prompt,
                                const std::vector<providers::ToolSpec>& tools);

// should_compact_proactively with the inputs gathered from the agent (model window), the
// policy, the Mill's usage records for the task, the task's replies and the turn's tools.
bool needs_compaction(const MillRef& mill, const Agent& agent, const Task& task,
                      std::string_view system_prompt, const Policy& policy,
                      const std::vector<tools::Tool>& tools);

// The chunks of a conversation for a window: chunks_within 70% of it, or one chunk holding
// everything when the window is unknown.
std::vector<Chunk> chunks_for_window(const std::vector<providers::Message>& messages,
                                     std::optional<std::uint64_t> context_window);

// Cuts a conversation into chunks whose estimate fits `budget` tokens by halving its largest
// message (a user message of one non-empty text block), preferably after a line feed. Every
// other message is kept in the chunks of both halves. When the largest message cannot be
// split, the result is one chunk with everything, over budget.
std::vector<Chunk> chunks_within(const std::vector<providers::Message>& messages,
                                 std::uint64_t budget);

// The summariser of one compaction.
struct Compaction {
  std::optional<std::uint64_t> context_window;
  std::string model;
  std::string instruction;  // the rendered summary_requested text, sent as system prompt
  std::shared_ptr<const providers::ProviderLike> provider;
  // Called after each chunk with (completed, total).
  std::function<void(std::uint32_t, std::uint32_t)> progress;
  std::stop_token stop;  // the end of the run abandons a summary request
  // Around each summary request (when set): `before` waits for the Mill's shared limits
  // (false: the run ended meanwhile); `after` settles them with what the request used.
  std::function<bool(const providers::ModelRequest&)> before;
  std::function<void(const providers::ModelRequest&, const providers::ModelResponse*)> after;
};

using SummaryResult = std::expected<std::string, providers::ProviderError>;
using RepliesResult = std::expected<std::vector<Reply>, providers::ProviderError>;

// One summary request for a chunk: no tools, no output cap, reasoning off, stream events
// dropped, no retry. The text of the response's first text block; a response without text is
// response_malformed "compaction reply contained no text (...)".
SummaryResult summarize(const Compaction& compaction, const Chunk& chunk);

// The replies that replace `replies`: the system replies unchanged, then one user reply with
// the chunk summaries joined by "\n\n". A conversation of fewer than two messages that fits
// in one chunk comes back unchanged without any request. The first failing summary ends it.
RepliesResult summarize_replies(const Compaction& compaction, const std::vector<Reply>& replies);

// Compacts a task's conversation for this agent, reporting compaction_started, _progress,
// _finished or _failed. True when the task loop may go on; false when the task was failed
// here (a summary failed, or a reactive compaction could not shorten anything), no longer
// exists, or the run ended during a summary (the task is then left as it was).
bool compact(const MillRef& mill, const Agent& agent, std::string_view task_id,
             CompactionTrigger trigger, std::stop_token stop);

}  // namespace taskmill::agent
