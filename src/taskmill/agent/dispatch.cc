// Tool dispatch: the tool calls of one model reply, resolved, announced, run (consecutive
// concurrent calls in parallel, at most 10 at a time; the others one by one), capped, and
// answered with one user reply of tool results.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "taskmill/agent/task_loop.h"
#include "taskmill/base/clock.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/runtime.h"
#include "taskmill/mill/violation_text.h"
#include "taskmill/prompts/builtin.h"
#include "taskmill/tools/task_tools.h"

namespace taskmill::agent {

namespace {

constexpr std::ptrdiff_t kMaxParallelCalls = 10;
constexpr auto kStopGrace = std::chrono::seconds(1);

struct Prepared {
  providers::ToolUseBlock block;
  const tools::Tool* tool = nullptr;  // none when the name does not resolve
};

// Runs one call to its event; never throws. The handler runs on a pool thread so a time
// budget can end the wait even when the handler does not return; a prompt built-in one
// without a budget runs here.
Event execute(const MillRef& mill, const Agent& agent, const std::string& task_id,
              const Prepared& call, const std::vector<std::string>& names, std::stop_token stop) {
  tools::ToolContext context{agent.dir(), agent.id(), task_id, mill, stop, agent.file_access()};
  if (!call.tool) {
    if (names.empty()) {
      return tools::failed(render_builtin(mill, "no_tools_registered", {{"name", call.block.name}}),
                           "not_found");
    }
    std::string available;
    for (const auto& n : names) available += (available.empty() ? "" : ", ") + n;
    return tools::failed(render_builtin(mill, "tool_not_found",
                                        {{"name", call.block.name}, {"available", available}}),
                         "not_found");
  }
  const tools::Tool& tool = *call.tool;
  Json arguments = call.block.input;
  std::vector<std::string> repairs;
  if (tool.schema) {
    auto checked = tool.schema->validate(std::move(arguments));
    if (!checked) {
      const Json& schema = tool.schema_document();
      return tools::failed(tools::arguments_retry_detail(
                               context, tool.name, violations_display(checked.error()), &schema),
                           "schema_failed");
    }
    arguments = std::move(checked->value);
    repairs = std::move(checked->repaired);
  }
  if (!tool.handler)
    return tools::failed("handler required for tool `" + tool.name + "`: call Tool::handler(..)");

  // The call's own stop: the run's end, or its time budget.
  std::stop_source call_stop;
  std::stop_callback forward(stop, [&] { call_stop.request_stop(); });
  context.stop = call_stop.get_token();
  struct Slot {
    Mutex mutex;
    std::optional<Event> event GUARDED_BY(mutex);
    bool abnormal GUARDED_BY(mutex) = false;
    runtime::Event done;
  };
  auto bound = tool.timeout.effective(arguments);
  auto slot = std::make_shared<Slot>();
  auto handler = tool.handler;
  auto run = [slot, handler, arguments, context] {
    std::optional<Event> event;
    bool abnormal = false;
    try {
      event = (*handler)(arguments, context);
    } catch (...) {
      abnormal = true;
    }
    {
      MutexLock lock(slot->mutex);
      slot->event = std::move(event);
      slot->abnormal = abnormal;
    }
    slot->done.set();
  };
  if (tool.runs_inline && !bound) {
    run();
  } else {
    runtime::Runtime::get().post(std::move(run));
  }
  bool done = bound ? slot->done.wait_for(stop, *bound) : slot->done.wait(stop);
  if (!done && stop.stop_requested()) {
    // The run is ending, often because this very call finished the last task: a handler
    // that is about to return (every built-in one watches the stop) keeps its outcome.
    done = slot->done.wait_for({}, kStopGrace);
    if (!done) return tools::failed("tool call cancelled");
  }
  if (!done) {
    call_stop.request_stop();
    return tools::failed(
        render_builtin(mill, "tool_timed_out",
                       {{"tool", tool.name}, {"milliseconds", std::to_string(bound->count())}}));
  }
  MutexLock lock(slot->mutex);
  if (slot->abnormal || !slot->event) {
    return tools::failed(render_builtin(mill, "tool_panicked", {{"tool", call.block.name}}));
  }
  Event event = tools::validate_tool_event(std::move(*slot->event), tool.name);
  if (!repairs.empty()) {
    Json all = Json::array();
    for (auto& r : repairs) all.push_back(r);
    if (event.data.is_object() && event.data.contains("repairs")) {
      for (const auto& r : event.data["repairs"]) all.push_back(r);
    }
    event.data["repairs"] = std::move(all);
  }
  return event;
}

// Whether the call waits for a person before it runs: its tool has an approval rule and its
// arguments are valid (an invalid call fails as usual; asking a person about it would be
// asking about a call that cannot run).
bool needs_approval(const Agent& agent, const Prepared& call) {
  if (!call.tool) return false;
  auto rule = agent.approval_rule(*call.tool);
  if (!rule || !*rule) return false;
  Json arguments = call.block.input;
  if (call.tool->schema) {
    auto checked = call.tool->schema->validate(std::move(arguments));
    if (!checked) return false;
    arguments = std::move(checked->value);
  }
  try {
    return (*rule)(arguments);
  } catch (...) {
    return true;  // a rule that cannot answer errs on the side of asking
  }
}

// The text a finished or failed call's event gives the model, and whether it succeeded.
std::pair<std::string, bool> result_text(const Event& e) {
  const bool succeeded = e.name == event_names::kToolCallFinished;
  const char* key = succeeded ? "output" : "message";
  if (e.data.is_object() && e.data.contains(key) && e.data[key].is_string())
    return {e.data[key].get<std::string>(), succeeded};
  return {std::string(), succeeded};
}

}  // namespace

bool call_tools(const MillRef& mill, const Agent& agent, const std::string& task_id,
                std::vector<providers::ToolUseBlock> blocks, const std::vector<tools::Tool>& tools,
                const Policy& policy, std::uint32_t& correctives, std::stop_token stop) {
  // The reply asking for these calls was refused: the task is another worker's, who runs
  // its own calls.
  if (!mill->holds_claim(task_id)) return false;
  auto emit = [&](std::string_view name, Json data) {
    Event e{std::string(name)};
    e.agent_id = agent.id();
    e.task_id = task_id;
    e.data = std::move(data);
    mill->emit(std::move(e));
  };

  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  std::sort(names.begin(), names.end());

  // 1. Name repair.
  std::vector<Prepared> calls;
  for (auto& block : blocks) {
    Prepared p{block, nullptr};
    if (auto i = tools::find_tool(tools, block.name)) {
      p.tool = &tools[*i];
      if (p.tool->name != block.name) {
        emit(event_names::kToolCallRepaired, {{"tool_name", p.tool->name},
                                              {"call_id", block.id},
                                              {"kind", "call_malformed"},
                                              {"message", "resolved from `" + block.name + "`"}});
        p.block.name = p.tool->name;
      }
    }
    calls.push_back(std::move(p));
  }
  // 1b. The calls that wait for a person's approval: they neither start nor run now.
  std::vector<char> waits(calls.size(), 0);
  for (std::size_t i = 0; i < calls.size(); ++i) waits[i] = needs_approval(agent, calls[i]);
  // 2. Announce every call before the first runs.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (waits[i]) continue;
    const auto& c = calls[i];
    emit(event_names::kToolCallStarted,
         {{"tool_name", c.block.name}, {"call_id", c.block.id}, {"input", c.block.input}});
  }
  // 3. Run.
  std::vector<std::optional<Event>> slots(calls.size());
  for (std::size_t i = 0; i < calls.size();) {
    if (waits[i]) {
      ++i;
      continue;
    }
    bool concurrent = calls[i].tool && calls[i].tool->concurrent;
    std::size_t end = i + 1;
    if (concurrent) {
      while (end < calls.size() && !waits[end] && calls[end].tool && calls[end].tool->concurrent)
        ++end;
    }
    if (end - i == 1) {
      slots[i] = execute(mill, agent, task_id, calls[i], names, stop);
    } else {
      // At most kMaxParallelCalls threads of this dispatch's own (the agent's among them) take
      // the calls in turn and wait on them. The handlers run on the shared pool, whose
      // threads then never wait on work queued behind them: a reply of many concurrent calls,
      // or many agents at once, cannot take every pool thread and leave the handlers queued.
      std::atomic<std::size_t> next{i};
      auto work = [&] {
        for (std::size_t j; (j = next.fetch_add(1)) < end;) {
          try {
            slots[j] = execute(mill, agent, task_id, calls[j], names, stop);
          } catch (...) {
            // An abnormal end leaves the slot empty.
          }
        }
      };
      const std::size_t workers =
          std::min<std::size_t>(end - i, static_cast<std::size_t>(kMaxParallelCalls));
      std::vector<std::jthread> helpers;
      helpers.reserve(workers - 1);
      for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
      work();
      helpers.clear();  // joins them
    }
    i = end;
  }
  // 4. Empty slots.
  std::vector<Event> events;
  std::vector<std::string> call_names, call_ids;
  std::vector<std::size_t> ran;  // the index in `calls` of each of `events`
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (waits[i]) continue;
    ran.push_back(i);
    if (!slots[i])
      slots[i] =
          tools::failed(render_builtin(mill, "tool_panicked", {{"tool", calls[i].block.name}}));
    events.push_back(std::move(*slots[i]));
    call_names.push_back(calls[i].block.name);
    call_ids.push_back(calls[i].block.id);
  }
  // 5. Cap.
  tools::ToolContext context{agent.dir(), agent.id(), task_id, mill, stop, agent.file_access()};
  tools::cap_results(events, call_names, call_ids, context);

  // 6. Outcomes.
  std::uint32_t max = policy.schema_retry_limit();
  std::vector<Event> to_emit;
  std::vector<std::optional<ReplyContent>> ordered(calls.size());
  std::optional<std::string> schema_failure;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    const std::string& name = call_names[i];
    const std::string& id = call_ids[i];
    auto with_ids = [&](Event ev) {
      ev.agent_id = agent.id();
      ev.task_id = task_id;
      return ev;
    };
    if (e.data.is_object() && e.data.contains("repairs") && e.data["repairs"].is_array()) {
      for (const auto& r : e.data["repairs"]) {
        if (!r.is_string()) continue;
        Event repaired{std::string(event_names::kToolCallRepaired)};
        repaired.data = {
            {"tool_name", name}, {"call_id", id}, {"kind", "value_mistyped"}, {"message", r}};
        to_emit.push_back(with_ids(std::move(repaired)));
      }
    }
    std::string text;
    bool succeeded;
    // Set by an offload, of a finished output or of a failed call's long message.
    std::optional<std::string> output_path;
    if (e.data.is_object() && e.data.contains("output_path") && e.data["output_path"].is_string())
      output_path = e.data["output_path"].get<std::string>();
    if (e.name == event_names::kToolCallFinished) {
      succeeded = true;
      if (e.data.is_object() && e.data.contains("output") && e.data["output"].is_string()) {
        text = e.data["output"].get<std::string>();
      }
      if (e.data.is_object()) {
        e.data["tool_name"] = name;
        e.data["call_id"] = id;
      }
    } else {
      succeeded = false;
      if (e.data.is_object() && e.data.contains("message") && e.data["message"].is_string()) {
        text = e.data["message"].get<std::string>();
      }
      if (correctives != UINT32_MAX) ++correctives;
      std::string kind = "execution_failed";
      if (e.data.is_object() && e.data.contains("kind") && e.data["kind"].is_string()) {
        kind = e.data["kind"].get<std::string>();
      }
      if (kind == "schema_failed" && !schema_failure) schema_failure = text;
      if (e.data.is_object()) {
        e.data["tool_name"] = name;
        e.data["call_id"] = id;
        e.data["kind"] = kind;
      }
    }
    to_emit.push_back(with_ids(std::move(e)));
    ordered[ran[i]] = content::ToolResult{id, text, succeeded, output_path, std::nullopt};
  }
  const std::uint64_t asked_at = now_millis();
  std::vector<ReplyContent> results;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (ordered[i]) {
      results.push_back(std::move(*ordered[i]));
      continue;
    }
    Approval pending;
    pending.requested_at = asked_at;
    results.push_back(content::ToolResult{calls[i].block.id, "", false, std::nullopt, pending});
  }
  if (schema_failure) {
    Event retried{std::string(event_names::kSchemaRetried)};
    retried.data = {{"attempt", correctives},
                    {"max_attempts", max},
                    {"kind", "schema_failed"},
                    {"message", *schema_failure}};
    retried.agent_id = agent.id();
    retried.task_id = task_id;
    to_emit.push_back(std::move(retried));
  }
  // 8. One user reply with every result, then 9. the events.
  mill->append_reply(task_id, Reply::make(Author::kUser, std::move(results)));
  for (auto& e : to_emit) mill->emit(std::move(e));
  // The waiting is stored (the reply above): now it is announced.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!waits[i]) continue;
    emit(event_names::kApprovalRequested, {{"tool_name", calls[i].block.name},
                                           {"call_id", calls[i].block.id},
                                           {"input", calls[i].block.input}});
  }
  // 10. The corrective budget.
  if (correctives < max) return true;
  emit(event_names::kPolicyViolated, {{"policy", "max_schema_retries"}, {"limit", max}});
  // The worker claimed the task, so it exists; a task already ended stays as it ended.
  ignore_error(mill->set_final_status(task_id, Status::kFailed, agent.id()));
  return false;
}

bool run_approved_calls(const MillRef& mill, const Agent& agent, const std::string& task_id,
                        const std::vector<tools::Tool>& tools, std::stop_token stop) {
  auto task = mill->get_task(task_id);
  if (!task) return false;
  std::vector<ApprovalCall> granted;
  std::map<std::string, std::string, std::less<>> interrupted;  // call id -> its text
  for (auto& call : approval_calls(*task)) {
    if (call.approval.state == Approval::State::kGranted) {
      granted.push_back(std::move(call));
    } else if (call.approval.state == Approval::State::kStarted) {
      interrupted[call.call_id] =
          render_builtin(mill, "tool_call_interrupted", {{"tool", call.tool}});
    }
  }
  if (granted.empty() && interrupted.empty()) return true;
  // Each approved call is marked started, and that is stored, before any of them runs: a
  // process that dies from here on leaves them started, and they never run a second time.
  auto marked = mill->edit_replies(
      task_id, [&](std::vector<Reply> replies) -> Result<std::optional<std::vector<Reply>>> {
        if (replies.empty()) return std::nullopt;
        for (auto& block : replies.back().content) {
          auto* r = std::get_if<content::ToolResult>(&block);
          if (!r || !r->approval) continue;
          if (r->approval->state == Approval::State::kGranted) {
            r->approval->state = Approval::State::kStarted;
          } else if (auto it = interrupted.find(r->tool_use_id); it != interrupted.end()) {
            r->approval->state = Approval::State::kDone;
            r->content = it->second;
            r->succeeded = false;
          }
        }
        return std::optional<std::vector<Reply>>(std::move(replies));
      });
  if (!marked) return false;

  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  std::vector<Event> events;
  std::vector<std::string> call_names, call_ids;
  for (const auto& call : granted) {
    Prepared p{providers::ToolUseBlock{call.call_id, call.tool, call.arguments}, nullptr};
    if (auto i = tools::find_tool(tools, call.tool)) p.tool = &tools[*i];
    Event started{std::string(event_names::kToolCallStarted)};
    started.agent_id = agent.id();
    started.task_id = task_id;
    started.data = {{"tool_name", call.tool}, {"call_id", call.call_id}, {"input", call.arguments}};
    mill->emit(std::move(started));
    events.push_back(execute(mill, agent, task_id, p, names, stop));
    call_names.push_back(call.tool);
    call_ids.push_back(call.call_id);
  }
  tools::ToolContext context{agent.dir(), agent.id(), task_id, mill, stop, agent.file_access()};
  tools::cap_results(events, call_names, call_ids, context);

  std::map<std::string, content::ToolResult, std::less<>> done;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    auto [text, succeeded] = result_text(e);
    std::optional<std::string> path;
    if (e.data.is_object() && e.data.contains("output_path") && e.data["output_path"].is_string())
      path = e.data["output_path"].get<std::string>();
    done[call_ids[i]] =
        content::ToolResult{call_ids[i], std::move(text), succeeded, path, std::nullopt};
  }
  auto stored = mill->edit_replies(
      task_id, [&](std::vector<Reply> replies) -> Result<std::optional<std::vector<Reply>>> {
        if (replies.empty()) return std::nullopt;
        for (auto& block : replies.back().content) {
          auto* r = std::get_if<content::ToolResult>(&block);
          if (!r || !r->approval) continue;
          auto it = done.find(r->tool_use_id);
          if (it == done.end()) continue;
          r->content = it->second.content;
          r->succeeded = it->second.succeeded;
          r->path = it->second.path;
          r->approval->state = Approval::State::kDone;
        }
        return std::optional<std::vector<Reply>>(std::move(replies));
      });
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    if (e.data.is_object()) {
      e.data["tool_name"] = call_names[i];
      e.data["call_id"] = call_ids[i];
      if (e.name != event_names::kToolCallFinished && !e.data.contains("kind"))
        e.data["kind"] = "execution_failed";
    }
    e.agent_id = agent.id();
    e.task_id = task_id;
    mill->emit(std::move(e));
  }
  return static_cast<bool>(stored);
}

}  // namespace taskmill::agent
