// Tool dispatch: the tool calls of one model reply, resolved, announced, run (consecutive
// concurrent calls in parallel, at most 10 at a time; the others one by one), capped, and
// answered with one user reply of tool results.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "taskmill/agent/task_loop.h"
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
  // 2. Announce every call before the first runs.
  for (const auto& c : calls) {
    emit(event_names::kToolCallStarted,
         {{"tool_name", c.block.name}, {"call_id", c.block.id}, {"input", c.block.input}});
  }
  // 3. Run.
  std::vector<std::optional<Event>> slots(calls.size());
  for (std::size_t i = 0; i < calls.size();) {
    bool concurrent = calls[i].tool && calls[i].tool->concurrent;
    std::size_t end = i + 1;
    if (concurrent) {
      while (end < calls.size() && calls[end].tool && calls[end].tool->concurrent) ++end;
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
  for (std::size_t i = 0; i < calls.size(); ++i) {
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
  std::vector<ReplyContent> results;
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
    results.push_back(content::ToolResult{id, text, succeeded, output_path});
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
  // 10. The corrective budget.
  if (correctives < max) return true;
  emit(event_names::kPolicyViolated, {{"policy", "max_schema_retries"}, {"limit", max}});
  // The worker claimed the task, so it exists; a task already ended stays as it ended.
  ignore_error(mill->set_final_status(task_id, Status::kFailed, agent.id()));
  return false;
}

}  // namespace taskmill::agent
