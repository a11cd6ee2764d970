#include "taskmill/agent/compaction.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "taskmill/agent/task_loop.h"
#include "taskmill/base/json.h"
#include "taskmill/prompts/builtin.h"

namespace taskmill::agent {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBytesPerToken = 4;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxU64 / a) return kMaxU64;
  return a * b;
}

// threshold × window in double precision, truncated; NaN and negatives give 0, anything at
// or above 2^64 the largest value.
std::uint64_t compaction_limit(std::uint64_t window, double threshold) {
  double product = threshold * static_cast<double>(window);
  if (std::isnan(product) || product <= 0) return 0;
  if (product >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(product);
}

std::uint64_t total_bytes(const std::vector<providers::Message>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total = saturating_add(total, message_bytes(m));
  return total;
}

// The largest position in 1..h that starts a character (or ends the text), 0 when none.
std::size_t boundary_at_or_before(std::string_view text, std::size_t h) {
  for (std::size_t p = h; p >= 1; --p) {
    if (p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80) return p;
  }
  return 0;
}

// Where a text of the largest message is cut: after the last line feed before the middle,
// else at the middle itself (moved back to a character boundary).
std::size_t split_point(std::string_view text) {
  std::size_t position = boundary_at_or_before(text, text.size() / 2);
  if (position == 0) return 0;
  std::size_t feed = text.rfind('\n', position - 1);
  return feed == std::string_view::npos ? position : feed + 1;
}

std::string_view block_kind(const providers::ContentBlock& block) {
  switch (block.index()) {
    case 0:
      return "text";
    case 1:
      return "tool_use";
    case 2:
      return "tool_result";
    case 3:
      return "thinking";
    default:
      return "redacted_thinking";
  }
}

std::vector<providers::Message> messages_of(const std::vector<Reply>& replies) {
  std::vector<providers::Message> out;
  out.reserve(replies.size());
  for (const auto& r : replies) {
    if (auto m = r.as_message()) out.push_back(std::move(*m));
  }
  return out;
}

Event compaction_event(std::string_view name, const Agent& agent, std::string_view task_id,
                       Json data) {
  Event e{std::string(name)};
  e.agent_id = agent.id();
  e.task_id = std::string(task_id);
  e.data = std::move(data);
  return e;
}

std::uint32_t clamp_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

std::string_view to_string(CompactionTrigger trigger) {
  return trigger == CompactionTrigger::kProactive ? "proactive" : "reactive";
}

std::uint64_t message_bytes(const providers::Message& message) {
  std::uint64_t bytes = 0;
  for (const auto& block : message.content) {
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, providers::TextBlock>) {
            bytes = saturating_add(bytes, b.text.size());
          } else if constexpr (std::is_same_v<T, providers::ToolUseBlock>) {
            bytes = saturating_add(bytes, b.name.size() + to_compact(b.input).size());
          } else if constexpr (std::is_same_v<T, providers::ToolResultBlock>) {
            bytes = saturating_add(bytes, b.content.size());
          } else if constexpr (std::is_same_v<T, providers::ThinkingBlock>) {
            bytes = saturating_add(bytes, b.thinking.size() + b.signature.size());
          } else {
            bytes = saturating_add(bytes, b.data.size());
          }
        },
        block);
  }
  return bytes;
}

bool should_compact_proactively(std::optional<std::uint64_t> context_window,
                                std::optional<double> threshold,
                                const std::vector<TokenPair>& usage,
                                const std::vector<providers::Message>& messages,
                                std::string_view system_prompt,
                                const std::vector<providers::ToolSpec>& tools) {
  if (!context_window) return false;
  std::uint64_t limit =
      compaction_limit(*context_window, threshold.value_or(Policy::kDefaultCompactionThreshold));
  // Until the provider has reported a size for this conversation there is nothing to
  // correct the byte estimate with.
  if (usage.empty()) return false;
  std::uint64_t bytes = saturating_add(system_prompt.size(), total_bytes(messages));
  for (const auto& tool : tools) {
    // A tool without a description cannot be sent at all; the request reports that.
    std::uint64_t description = tool.description ? tool.description->size() : 0;
    bytes = saturating_add(bytes, tool.name.size() + description + to_compact(tool.schema).size());
  }
  std::uint64_t last = usage.back().first;
  std::uint64_t estimate = saturating_add(bytes / kBytesPerToken, last);
  if (usage.size() >= 2) {
    // The conversation grows by about as much again as it grew over the last request.
    std::uint64_t previous = usage[usage.size() - 2].first;
    if (last > previous) estimate = saturating_add(estimate, last - previous);
  }
  return estimate >= limit;
}

bool needs_compaction(const MillRef& mill, const Agent& agent, const Task& task,
                      std::string_view system_prompt, const Policy& policy,
                      const std::vector<tools::Tool>& tools) {
  if (!agent.model()) return false;
  std::vector<TokenPair> usage = mill->stats().usage_for_task(task.id);
  if (!agent.model()->context_window || usage.empty()) return false;
  std::vector<providers::ToolSpec> specs;
  specs.reserve(tools.size());
  for (const auto& t : tools) specs.push_back({t.name, t.description, t.schema_document()});
  return should_compact_proactively(agent.model()->context_window, policy.compaction_threshold,
                                    usage, messages_of(task.replies), system_prompt, specs);
}

std::vector<Chunk> chunks_for_window(const std::vector<providers::Message>& messages,
                                     std::optional<std::uint64_t> context_window) {
  if (!context_window) return {messages};
  return chunks_within(messages, saturating_mul(*context_window, 7) / 10);
}

std::vector<Chunk> chunks_within(const std::vector<providers::Message>& messages,
                                 std::uint64_t budget) {
  if (messages.empty()) return {Chunk{}};
  if (budget >= total_bytes(messages) / kBytesPerToken) return {messages};
  std::size_t largest = 0;
  std::uint64_t largest_bytes = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::uint64_t b = message_bytes(messages[i]);
    if (b >= largest_bytes) {  // a later message wins a tie
      largest = i;
      largest_bytes = b;
    }
  }
  const providers::Message& big = messages[largest];
  const auto* text =
      big.content.size() == 1 ? std::get_if<providers::TextBlock>(&big.content[0]) : nullptr;
  if (big.role != providers::Role::kUser || !text || text->text.empty()) return {messages};
  std::size_t at = split_point(text->text);
  if (at == 0) return {messages};
  // Both halves are shorter than the whole, so the recursion ends; each level at least
  // roughly halves the text, so its depth stays logarithmic.
  std::vector<Chunk> out;
  for (std::string half : {text->text.substr(0, at), text->text.substr(at)}) {
    std::vector<providers::Message> copy = messages;
    copy[largest] = providers::Message::user(std::move(half));
    for (auto& chunk : chunks_within(copy, budget)) out.push_back(std::move(chunk));
  }
  return out;
}

SummaryResult summarize(const Compaction& compaction, const Chunk& chunk) {
  providers::ModelRequest request;
  request.model = compaction.model;
  request.system = compaction.instruction;
  request.messages = chunk;
  request.reasoning_effort = providers::ReasoningEffort::kOff;
  if (compaction.before && !compaction.before(request)) {
    return std::unexpected(providers::ProviderError::of(
        providers::RequestErrorKind::kConnectionFailed, "the run ended before the request"));
  }
  // No events: nothing keeps the reading on this thread.
  auto response = compaction.provider->respond(request, providers::OnEvent{}, compaction.stop,
                                               [] { return true; });
  if (compaction.after) compaction.after(request, response ? &*response : nullptr);
  if (!response) return std::unexpected(response.error());
  for (const auto& block : response->content) {
    if (auto* t = std::get_if<providers::TextBlock>(&block)) return t->text;
  }
  std::string kinds;
  for (const auto& block : response->content) {
    if (!kinds.empty()) kinds += ", ";
    kinds += block_kind(block);
  }
  return std::unexpected(providers::ProviderError::of(
      providers::RequestErrorKind::kResponseMalformed,
      "compaction reply contained no text (status=" +
          std::string(providers::to_string(response->status)) + ", model=" + response->model +
          ", blocks=" + std::to_string(response->content.size()) + ", kinds=[" + kinds +
          "], usage=TokenUsage { input_tokens: " + std::to_string(response->usage.input_tokens) +
          ", output_tokens: " + std::to_string(response->usage.output_tokens) + " })"));
}

RepliesResult summarize_replies(const Compaction& compaction, const std::vector<Reply>& replies) {
  std::vector<providers::Message> messages = messages_of(replies);
  std::vector<Chunk> chunks = chunks_for_window(messages, compaction.context_window);
  if (messages.size() < 2 && chunks.size() < 2) return replies;
  std::uint32_t total = clamp_u32(chunks.size());
  std::string summary;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto part = summarize(compaction, chunks[i]);
    if (!part) return std::unexpected(part.error());
    if (i > 0) summary += "\n\n";
    summary += *part;
    if (compaction.progress) compaction.progress(clamp_u32(i + 1), total);
  }
  std::vector<Reply> out;
  for (const auto& r : replies) {
    if (r.author == Author::kSystem) out.push_back(r);
  }
  out.push_back(Reply::user_text(std::move(summary)));
  return out;
}

bool compact(const MillRef& mill, const Agent& agent, std::string_view task_id,
             CompactionTrigger trigger, std::stop_token stop) {
  // Binding refuses an agent without either; a worker never gets one.
  if (!agent.model() || !agent.provider()) return false;
  auto task = mill->get_task(task_id);
  if (!task) return false;
  const std::string trigger_name(to_string(trigger));
  const std::optional<std::uint64_t> window = agent.model()->context_window;

  std::uint32_t total = clamp_u32(chunks_for_window(messages_of(task->replies), window).size());
  mill->emit(compaction_event(event_names::kCompactionStarted, agent, task_id,
                              {{"trigger", trigger_name}, {"total", total}}));

  Compaction compaction;
  compaction.context_window = window;
  compaction.model = agent.model()->name;
  compaction.instruction = mill->prompt().render(prompts::builtin("summary_requested"), {});
  compaction.provider = agent.provider();
  compaction.progress = [&](std::uint32_t completed, std::uint32_t of) {
    mill->emit(
        compaction_event(event_names::kCompactionProgress, agent, task_id,
                         {{"trigger", trigger_name}, {"completed", completed}, {"total", of}}));
  };
  compaction.stop = stop;
  // Summary requests wait for the Mill's shared limits like the task's own requests. They
  // stay outside the task's request handling otherwise: no request events, no usage records.
  const std::string limit_name = agent.provider()->limit_name();
  std::optional<RateLimits::Permit> permit;
  if (!limit_name.empty()) {
    compaction.before = [&](const providers::ModelRequest& request) {
      permit =
          mill->rate_limits().acquire(limit_name, request.model, estimate_tokens(request), stop);
      return permit.has_value();
    };
    compaction.after = [&](const providers::ModelRequest&,
                           const providers::ModelResponse* response) {
      if (!permit) return;
      mill->rate_limits().settle(
          *permit, response ? response->usage.input_tokens + response->usage.output_tokens : 0);
      permit.reset();
    };
  }

  auto fail_task = [&](std::string_view kind, std::string message) {
    mill->emit(compaction_event(
        event_names::kCompactionFailed, agent, task_id,
        {{"trigger", trigger_name}, {"kind", kind}, {"message", std::move(message)}}));
    // The worker claimed the task, so it exists; a task already ended stays as it ended.
    ignore_error(mill->set_final_status(task_id, Status::kFailed, agent.id()));
    return false;
  };

  task = mill->get_task(task_id);
  if (!task) return false;
  const std::vector<Reply> old = task->replies;
  auto result = summarize_replies(compaction, old);
  // A run that ends during a summary abandons the compaction; the task stays as it was, to
  // be picked up again, rather than failing for a summary that was never answered.
  if (stop.stop_requested()) return false;
  if (!result) return fail_task("summarization_failed", result.error().display());

  if (*result == old) {
    if (trigger == CompactionTrigger::kReactive) {
      return fail_task("context_still_exceeded", "context still exceeds window after compaction");
    }
  } else {
    std::vector<Reply> replacement = std::move(*result);
    // The editor below never fails, and edit_replies fails only through its editor.
    ignore_error(mill->edit_replies(
        task_id, [&](std::vector<Reply> current) -> Result<std::optional<std::vector<Reply>>> {
          // Replies appended while the summaries were written (a host answering an interactive
          // task) are kept after the summary instead of being lost.
          std::vector<Reply> next = replacement;
          if (current.size() > old.size() && std::equal(old.begin(), old.end(), current.begin())) {
            next.insert(next.end(), current.begin() + static_cast<std::ptrdiff_t>(old.size()),
                        current.end());
          }
          return next;
        }));
    mill->stats().reset_usage(task_id);
  }
  mill->emit(compaction_event(event_names::kCompactionFinished, agent, task_id,
                              {{"trigger", trigger_name}}));
  return true;
}

}  // namespace taskmill::agent
