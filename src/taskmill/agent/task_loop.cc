#include "taskmill/agent/task_loop.h"

#include <algorithm>
#include <chrono>

#include "taskmill/agent/compaction.h"
#include "taskmill/base/clock.h"
#include "taskmill/base/runtime.h"
#include "taskmill/mill/prompt_context.h"
#include "taskmill/prompts/builtin.h"
#include "taskmill/providers/price.h"

namespace taskmill::agent {

namespace {

// Idle agents wake when something claimable changes (a task added, relabelled, or answered or
// edited for an interactive agent); this is only the safety net for a change made without a
// notice, and rare enough that a thousand idle agents cost next to nothing. The run's own
// check ends it on limits and drains, waking them by the stop token.
constexpr auto kIdleFallback = std::chrono::seconds(10);

// Opens the knowledge index in a system prompt (without the blank line when the role is empty).
constexpr std::string_view kKnowledgeHeading = "\n\n## Knowledge\n\n";

Event agent_event(std::string_view name, const Agent& agent, std::string_view task_id,
                  Json data = Json::object()) {
  Event e{std::string(name)};
  e.agent_id = agent.id();
  e.task_id = std::string(task_id);
  e.data = std::move(data);
  return e;
}

}  // namespace

std::uint64_t estimate_tokens(const providers::ModelRequest& req) {
  std::uint64_t bytes = req.system.size();
  for (const auto& message : req.messages) {
    for (const auto& block : message.content) {
      std::visit(
          [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, providers::TextBlock>) bytes += b.text.size();
            if constexpr (std::is_same_v<T, providers::ToolResultBlock>) bytes += b.content.size();
            if constexpr (std::is_same_v<T, providers::ToolUseBlock>)
              bytes += b.name.size() + to_compact(b.input).size();
            if constexpr (std::is_same_v<T, providers::ThinkingBlock>) bytes += b.thinking.size();
          },
          block);
    }
  }
  for (const auto& tool : req.tools)
    bytes +=
        tool.name.size() + tool.description.value_or("").size() + to_compact(tool.schema).size();
  return bytes / 4 + 1;
}

std::string render_builtin(const MillRef& mill, std::string_view key,
                           const prompts::TemplateValues& values) {
  return mill->prompt().render(prompts::builtin(key), values);
}

namespace {

bool run_is_over(const MillRef& mill, const Agent& agent) {
  if (mill->run_is_ending()) return true;
  if (auto breach = policy_violated(mill->get_policy(), mill->stats())) {
    mill->emit(agent_event(
        event_names::kPolicyViolated, agent, "",
        {{"policy", std::string(to_string(breach->first))}, {"limit", breach->second}}));
    return true;
  }
  return false;
}

std::uint32_t saturating_increment(std::uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
  return counter;
}

void fail_request(const MillRef& mill, const Agent& agent, const std::string& task_id,
                  std::string_view model, const providers::ProviderError& error) {
  mill->emit(agent_event(event_names::kRequestFailed, agent, task_id,
                         {{"model", model},
                          {"kind", std::string(providers::to_string(error.kind))},
                          {"message", error.display()}}));
  // The worker claimed the task, so it exists; a task already ended stays as it ended.
  ignore_error(mill->set_final_status(task_id, Status::kFailed, agent.id()));
}

// Whether another provider may answer what this one gave up on: its limits, its load, its
// servers and the way to them are its own. A bad key, a conversation too long for the model
// or a refused request would fail anywhere.
bool falls_back(const providers::ProviderError& error) {
  switch (error.kind) {
    case providers::RequestErrorKind::kRateLimited:
    case providers::RequestErrorKind::kConnectionFailed:
    case providers::RequestErrorKind::kStreamInterrupted:
      return true;
    case providers::RequestErrorKind::kStatusUnclassified:
      return error.retryable || error.status >= 500;
    default:
      return false;
  }
}

// The provider and model a request went to.
struct Target {
  const providers::ProviderLike* provider = nullptr;
  std::string model;
  providers::ReasoningEffort reasoning_effort = providers::ReasoningEffort::kOff;
  std::string limit_name;  // the provider's, for the shared limits
};

// Every provider and model the agent may send a request to, the agent's own first.
std::vector<Target> targets_of(const Agent& agent) {
  const providers::Model& own = *agent.model();
  std::vector<Target> out{
      {agent.provider().get(), own.name, own.reasoning_effort, agent.provider()->limit_name()}};
  for (const auto& fallback : agent.fallbacks()) {
    const providers::Model& model = fallback.model ? *fallback.model : own;
    out.push_back({fallback.provider.get(), model.name, model.reasoning_effort,
                   fallback.provider->limit_name()});
  }
  return out;
}

struct Answered {
  providers::ModelResponse response;
  const Target* target;
};

// One model request with its retries, on the agent's provider and then on each fallback (the
// request's model and reasoning are set for each). An error comes back only for a context overflow
// (the caller compacts); none means the request was given up (the task failed) or the run ended.
std::optional<std::expected<Answered, providers::ProviderError>> request(
    const MillRef& mill, const Agent& agent, const std::string& task_id,
    const std::vector<Target>& targets, providers::ModelRequest& req, const Policy& policy,
    std::stop_token stop) {
  providers::OnEvent on_event = [&](const providers::StreamEvent& event) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, providers::stream::TextChunk>) {
            mill->emit(agent_event(event_names::kTextChunkReceived, agent, task_id,
                                   {{"content", e.text}}));
          } else if constexpr (std::is_same_v<T, providers::stream::ToolCallRepaired>) {
            mill->emit(agent_event(event_names::kToolCallRepaired, agent, task_id,
                                   {{"tool_name", e.tool_name},
                                    {"call_id", e.call_id},
                                    {"kind", "call_malformed"},
                                    {"message", "rebuilt from text"}}));
          } else {
            mill->emit(agent_event(
                event_names::kToolCallDeclined, agent, task_id,
                {{"tool_name", e.tool_name}, {"kind", std::string(providers::to_string(e.kind))}}));
          }
        },
        event);
  };
  RateLimits& limits = mill->rate_limits();
  const std::uint64_t estimate = estimate_tokens(req);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const Target& target = targets[t];
    req.model = target.model;
    req.reasoning_effort = target.reasoning_effort;
    std::uint32_t retries = 0;
    for (;;) {
      // Shared limits first: waiting here spends none of the request's retries.
      std::optional<RateLimits::Permit> permit;
      if (!target.limit_name.empty()) {
        permit = limits.acquire(target.limit_name, target.model, estimate, stop);
        if (!permit) return std::nullopt;
      }
      // Asked before every piece: an observer or condition added meanwhile brings the rest of
      // the stream back to this thread, where the host's code expects to run.
      auto result =
          target.provider->respond(req, on_event, stop, [&mill] { return mill->emits_quietly(); });
      if (permit) {
        limits.settle(*permit,
                      result ? result->usage.input_tokens + result->usage.output_tokens : 0);
      }
      if (stop.stop_requested()) return std::nullopt;
      if (result) return Answered{std::move(*result), &target};
      const providers::ProviderError& error = result.error();
      if (error.kind == providers::RequestErrorKind::kContextWindowExceeded)
        return std::unexpected(error);
      const bool retried_kind =
          error.retry_after && (error.kind == providers::RequestErrorKind::kRateLimited ||
                                error.kind == providers::RequestErrorKind::kStatusUnclassified);
      // The provider asked every client to wait: every agent of the Mill on that endpoint
      // does, not only this one.
      if (retried_kind && error.kind == providers::RequestErrorKind::kRateLimited &&
          !target.limit_name.empty()) {
        limits.pause(target.limit_name, runtime::Clock::now() + *error.retry_wait());
      }
      if (!error.is_retried() || retries >= policy.max_request_retries) {
        if (t + 1 < targets.size() && falls_back(error)) {
          mill->emit(agent_event(event_names::kRequestFellBack, agent, task_id,
                                 {{"model", target.model},
                                  {"fallback_model", targets[t + 1].model},
                                  {"kind", std::string(providers::to_string(error.kind))},
                                  {"message", error.display()}}));
          break;
        }
        fail_request(mill, agent, task_id, target.model, error);
        return std::nullopt;
      }
      std::uint32_t n = retries++;
      std::chrono::milliseconds wait =
          retried_kind ? *error.retry_wait() : backoff(policy.request_retry_delay, n);
      const auto next = std::chrono::system_clock::now() + wait;
      mill->emit(agent_event(event_names::kRequestRetried, agent, task_id,
                             {{"model", req.model},
                              {"attempt", retries},
                              {"max_attempts", policy.max_request_retries},
                              {"kind", std::string(providers::to_string(error.kind))},
                              {"message", error.display()},
                              {"wait_ms", static_cast<std::uint64_t>(wait.count())},
                              {"retry_at", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               next.time_since_epoch())
                                               .count()}}));
      if (!runtime::sleep_for(stop, wait)) return std::nullopt;
    }
  }
  return std::nullopt;  // not reached: the last target fails the request
}

bool silence_retry(const MillRef& mill, const Agent& agent, const std::string& task_id,
                   const Policy& policy, std::uint32_t& correctives) {
  std::uint32_t max = policy.schema_retry_limit();
  std::uint32_t c = saturating_increment(correctives);
  if (c >= max) {
    mill->emit(agent_event(event_names::kPolicyViolated, agent, task_id,
                           {{"policy", "max_schema_retries"}, {"limit", max}}));
    // The worker claimed the task, so it exists; a task already ended stays as it ended.
    ignore_error(mill->set_final_status(task_id, Status::kFailed, agent.id()));
    return false;
  }
  std::string detail = render_builtin(mill, "no_tool_called", {});
  mill->emit(agent_event(
      event_names::kSchemaRetried, agent, task_id,
      {{"attempt", c}, {"max_attempts", max}, {"kind", "tool_not_called"}, {"message", detail}}));
  std::string text = render_builtin(mill, "reply_rejected",
                                    {{"detail", detail},
                                     {"attempt", std::to_string(c)},
                                     {"max_attempts", std::to_string(max)},
                                     {"task_id", task_id},
                                     {"agent", agent.id()}});
  mill->append_reply(task_id, Reply::user_text(std::move(text)));
  return true;
}

std::vector<providers::ToolSpec> specs_of(const std::vector<tools::Tool>& tools) {
  std::vector<providers::ToolSpec> out;
  out.reserve(tools.size());
  for (const auto& t : tools)
    out.push_back(providers::ToolSpec{t.name, t.description, t.schema_document()});
  return out;
}

// The task's tools with those its agent's sources offer now, or none when a source cannot be
// used: the task is then failed here, after an event that says why.
std::optional<std::vector<tools::Tool>> with_source_tools(const MillRef& mill, const Agent& agent,
                                                          const std::string& task_id,
                                                          std::vector<tools::Tool> tools,
                                                          std::stop_token stop) {
  if (agent.tool_sources().empty()) return tools;
  tools::ToolContext context{agent.dir(), agent.id(), task_id, mill, stop, agent.file_access()};
  std::vector<std::string> taken;
  for (const auto& t : tools) taken.push_back(t.name);
  for (const auto& source : agent.tool_sources()) {
    auto offered = source->tools(context, taken);
    if (stop.stop_requested()) return std::nullopt;
    if (!offered) {
      mill->emit(agent_event(
          event_names::kMcpServerFailed, agent, task_id,
          {{"server", source->display_name()}, {"message", offered.error().display()}}));
      // The worker claimed the task, so it exists; a task already ended stays as it ended.
      ignore_error(mill->set_final_status(task_id, Status::kFailed, agent.id()));
      return std::nullopt;
    }
    for (auto& t : *offered) {
      taken.push_back(t.name);
      tools.push_back(std::move(t));
    }
  }
  // `finish` and `event` stay last, where tools_for put them.
  std::stable_partition(tools.begin(), tools.end(), [](const tools::Tool& t) {
    return t.name != "finish" && t.name != "event";
  });
  return tools;
}

// Where the knowledge index starts in a system prompt; the role before it is what every task
// of the agent shares. The last heading is taken: a role may quote one, the index comes last.
std::size_t shared_system_bytes(std::string_view prompt) {
  if (auto at = prompt.rfind(kKnowledgeHeading); at != std::string_view::npos) return at;
  if (prompt.starts_with(kKnowledgeHeading.substr(2))) return 0;
  return prompt.size();
}

// A prompt cache key names one conversation; the API takes at most 64 bytes.
std::string cache_key(const Agent& agent, const std::string& task_id) {
  std::string key = agent.id() + "/" + task_id;
  if (key.size() > 64) key = task_id.substr(0, 64);
  return key;
}

std::optional<std::string> cached_system_prompt(const Task& task) {
  for (const auto& r : task.replies) {
    if (r.author != Author::kSystem) continue;
    for (const auto& b : r.content) {
      if (auto* text = std::get_if<content::Text>(&b)) return text->text;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds backoff(std::chrono::nanoseconds base_delay, std::uint32_t n) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(base_delay);
  std::uint64_t base = static_cast<std::uint64_t>(seconds.count()) * 1000 +
                       static_cast<std::uint64_t>((base_delay - seconds).count()) / 1'000'000;
  unsigned shift = std::min<std::uint32_t>(n, 31);
  std::uint64_t d = base > (UINT64_MAX >> shift) ? UINT64_MAX : base << shift;
  d = std::min<std::uint64_t>(d, 32'000);
  if (d / 4 >= 1) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns =
        since.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    d += static_cast<std::uint64_t>(ns) % (d / 4);
  }
  return std::chrono::milliseconds(d);
}

// Readers such as tracing map it to their own vocabulary.
std::string_view finish_reason_name(providers::ResponseStatus status) {
  switch (status) {
    case providers::ResponseStatus::kEndTurn:
      return "end_turn";
    case providers::ResponseStatus::kStopSequence:
      return "stop_sequence";
    case providers::ResponseStatus::kToolUse:
      return "tool_use";
    case providers::ResponseStatus::kOutputTruncated:
      return "output_truncated";
    case providers::ResponseStatus::kRefused:
      return "refused";
    case providers::ResponseStatus::kPauseTurn:
      return "pause_turn";
  }
  return "end_turn";
}

std::optional<std::string> plain_text_result(const providers::ModelResponse& response) {
  if (response.status != providers::ResponseStatus::kEndTurn) return std::nullopt;
  std::string text;
  bool any = false;
  for (const auto& b : response.content) {
    if (auto* t = std::get_if<providers::TextBlock>(&b)) {
      text += t->text;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return text;
}

std::string create_system_prompt(const MillRef& mill, const Agent& agent, const Task& task,
                                 const Policy& policy) {
  auto values = prompts::context_values(agent.dir(), policy, mill->stats(), task.id);
  std::string prompt = mill->prompt().render(agent.role(), values);
  std::string full_index = agent.knowledge_index();
  std::string_view index = full_index;
  while (index.starts_with('\n')) index.remove_prefix(1);
  while (index.ends_with('\n')) index.remove_suffix(1);
  if (!index.empty()) {
    prompt += prompt.empty() ? kKnowledgeHeading.substr(2) : kKnowledgeHeading;
    prompt += index;
  }
  bool had_replies = !task.replies.empty();
  mill->append_reply(task.id, Reply::system_text(prompt));
  if (!had_replies) {
    Task first = task;
    if (first.task.is_string())
      first.task = mill->prompt().render(first.task.get<std::string>(), values);
    providers::Message message = first.as_user_message();
    std::vector<ReplyContent> blocks;
    for (const auto& b : message.content) blocks.push_back(from_block(b, {}));
    mill->append_reply(task.id, Reply::make(Author::kUser, std::move(blocks)));
  }
  return prompt;
}

void run_task(const MillRef& mill, const Agent& agent, const Task& claimed, std::stop_token stop) {
  const std::string& task_id = claimed.id;
  const std::vector<tools::Tool> own_tools = agent.tools_for(claimed);
  std::vector<tools::Tool> tools = own_tools;
  const std::vector<Target> targets = targets_of(agent);
  Policy policy = mill->get_policy();
  std::optional<std::string> system_prompt = cached_system_prompt(claimed);
  std::uint32_t correctives = 0;
  // Until the turn ends its task is not left waiting on the user, whatever its replies say.
  mill->begin_turn(task_id);
  struct TurnEnd {
    const MillRef& mill;
    const std::string& task_id;
    ~TurnEnd() { mill->end_turn(task_id); }
  } turn_end{mill, task_id};
  mill->emit(agent_event(event_names::kTurnStarted, agent, task_id));

  for (;;) {
    if (mill->run_is_ending() || stop.stop_requested()) return;
    // A task whose lease this process lost is another worker's now.
    if (!mill->holds_claim(task_id)) return;
    if (policy_violated(mill->get_policy(), mill->stats())) return;
    auto task = mill->get_task(task_id);
    if (!task || task->cancelled || task->is_finished() || task->is_failed()) return;
    // A call waits for a person: the turn ends here and the agent is free for other tasks;
    // a decision makes the task claimable again.
    if (awaits_approval(*task)) return;
    if (!task->replies.empty() && task->replies.back().author == Author::kAssistant) {
      if (agent.interactive()) return;
      if (!silence_retry(mill, agent, task_id, policy, correctives)) return;
      continue;
    }
    if (!agent.tool_sources().empty()) {
      auto current = with_source_tools(mill, agent, task_id, own_tools, stop);
      if (!current) return;
      tools = std::move(*current);
    }
    // Calls a person approved run before the model hears of them.
    if (std::ranges::any_of(approval_calls(*task), [](const ApprovalCall& c) {
          return c.approval.state == Approval::State::kGranted ||
                 c.approval.state == Approval::State::kStarted;
        })) {
      if (!run_approved_calls(mill, agent, task_id, tools, stop)) return;
      continue;
    }
    if (!system_prompt) system_prompt = create_system_prompt(mill, agent, *task, policy);
    task = mill->get_task(task_id);
    if (!task) return;
    if (needs_compaction(mill, agent, *task, *system_prompt, policy, tools)) {
      if (!compact(mill, agent, task_id, CompactionTrigger::kProactive, stop)) return;
      task = mill->get_task(task_id);
      if (!task) return;
    }
    mill->emit(agent_event(event_names::kRequestStarted, agent, task_id,
                           {{"model", agent.model()->name}}));
    providers::ModelRequest req;
    req.model = agent.model()->name;
    req.system = *system_prompt;
    for (const auto& r : task->replies) {
      if (auto m = r.as_message()) req.messages.push_back(std::move(*m));
    }
    req.tools = specs_of(tools);
    req.max_tokens = policy.max_request_tokens;
    req.reasoning_effort = agent.model()->reasoning_effort;
    req.prompt_cache = agent.prompt_cache();
    req.system_shared_bytes = shared_system_bytes(req.system);
    req.cache_key = cache_key(agent, task_id);

    auto outcome = request(mill, agent, task_id, targets, req, policy, stop);
    if (!outcome) return;
    if (!*outcome) {
      // A context overflow: the conversation is summarised and the request sent again.
      if (!compact(mill, agent, task_id, CompactionTrigger::kReactive, stop)) return;
      continue;
    }
    const providers::ModelResponse& response = (*outcome)->response;
    const Target& answered = *(*outcome)->target;
    mill->append_reply(task_id, Reply::assistant(response.content));
    Json usage = {{"input_tokens", response.usage.input_tokens},
                  {"output_tokens", response.usage.output_tokens}};
    // Cache counts only when the provider reported any, so that uncached usage keeps its form.
    if (response.usage.cache_read_tokens)
      usage["cache_read_tokens"] = response.usage.cache_read_tokens;
    if (response.usage.cache_write_tokens)
      usage["cache_write_tokens"] = response.usage.cache_write_tokens;
    Json finished = {{"model", response.model},
                     {"usage", std::move(usage)},
                     {"finish_reason", finish_reason_name(response.status)}};
    // Priced once, here, so that every reader of the log (statistics, usage, the command
    // line, the report, traces) shows the same figure, whatever prices it knows itself.
    // A fallback that answered says so, and is priced as its own provider's.
    if (&answered != &targets.front()) finished["fallback"] = answered.model;
    const std::string& priced_model = response.model.empty() ? answered.model : response.model;
    if (auto cost =
            providers::price({answered.provider->price_name(), priced_model, response.usage}))
      finished["cost"] = cost->to_string();
    mill->emit(agent_event(event_names::kRequestFinished, agent, task_id, std::move(finished)));
    std::vector<providers::ToolUseBlock> calls;
    for (const auto& b : response.content) {
      if (auto* use = std::get_if<providers::ToolUseBlock>(&b)) calls.push_back(*use);
    }
    if (!calls.empty()) {
      if (!call_tools(mill, agent, task_id, std::move(calls), tools, policy, correctives, stop))
        return;
      continue;
    }
    // An interactive agent's turn ends with its answer, here and not after another look at
    // the task: a reply the host adds meanwhile (from a handler of this very event, say)
    // must start a turn of its own, whenever it arrives.
    if (agent.interactive()) return;
    if (!task->schema) {
      if (auto text = plain_text_result(response)) {
        // No schema can refuse the text and the claimed task exists; one cancelled or ended
        // meanwhile keeps its state, which is what both calls then leave alone. A result the
        // disk refused is not kept, and the run is ending: the task stays unfinished.
        if (!mill->set_result(task_id, Json(*text))) return;
        ignore_error(mill->set_final_status(task_id, Status::kFinished, agent.id()));
        return;
      }
    }
  }
}

void run_agent(const MillRef& mill, const std::shared_ptr<const Agent>& agent,
               std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (run_is_over(mill, *agent)) return;
    // Read before claiming, so that work added between the claim and the wait is not slept
    // through.
    std::uint64_t seen = mill->claimable().generation();
    auto task = mill->claim(agent->id(), agent->label(), agent->interactive());
    if (!task) {
      mill->claimable().wait_change(seen, stop, runtime::Clock::now() + kIdleFallback);
      if (stop.stop_requested()) return;
      continue;
    }
    run_task(mill, *agent, *task, stop);
  }
}

}  // namespace taskmill::agent
