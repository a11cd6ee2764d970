// An agent's working life inside a run: claim a task, converse with the model until the task
// is finished or failed (or left waiting), dispatching the tool calls of each reply.
//
// Thread contract: run_agent runs on the agent's own worker thread; every wait inside it
// (the idle pause, retry backoff, a request in flight, a tool call) ends as soon as `stop`
// fires.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "taskmill/agent/agent.h"
#include "taskmill/mill/mill.h"
#include "taskmill/providers/provider.h"

namespace taskmill::agent {

// The built-in template `key` rendered with the Mill's templates and functions.
std::string render_builtin(const MillRef& mill, std::string_view key,
                           const prompts::TemplateValues& values);

// The run loop of one agent: until the run ends or a policy limit is reached.
void run_agent(const MillRef& mill, const std::shared_ptr<const Agent>& agent,
               std::stop_token stop);

// One turn on a claimed task.
void run_task(const MillRef& mill, const Agent& agent, const Task& task, std::stop_token stop);

// The system prompt for a task (role rendered with the prompt context, knowledge index), also
// stored as the task's first replies.
std::string create_system_prompt(const MillRef& mill, const Agent& agent, const Task& task,
                                 const Policy& policy);

// Retry wait after `attempt_before` earlier retries (n), for an error without retry-after.
std::chrono::milliseconds backoff(std::chrono::nanoseconds base, std::uint32_t n);

// About how many tokens a request sends (a quarter of its text), for the token budgets
// before the provider's own count is known.
std::uint64_t estimate_tokens(const providers::ModelRequest& req);

// Why the model stopped, in the event payload's snake case ("end_turn", "tool_use", ...).
std::string_view finish_reason_name(providers::ResponseStatus status);

// The concatenated text of an end-of-turn response that holds text; none otherwise.
std::optional<std::string> plain_text_result(const providers::ModelResponse& response);

// Runs the tool calls of one reply; false when the task was failed here.
bool call_tools(const MillRef& mill, const Agent& agent, const std::string& task_id,
                std::vector<providers::ToolUseBlock> blocks, const std::vector<tools::Tool>& tools,
                const Policy& policy, std::uint32_t& correctives, std::stop_token stop);

// Runs the calls of the task's last reply that a person approved (each once: marked started
// and stored first) and stores their results; a call found started, cut short by a process
// that died, gets a result saying so and is not run again. False when the task cannot go on.
bool run_approved_calls(const MillRef& mill, const Agent& agent, const std::string& task_id,
                        const std::vector<tools::Tool>& tools, std::stop_token stop);

}  // namespace taskmill::agent
