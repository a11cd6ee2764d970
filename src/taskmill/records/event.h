// The Event record: one thing that happened while agents worked. Events are built by whoever
// has something to report and handed to the Mill's emit path, which stamps, logs and
// delivers them. This header fixes the record, its log-line JSON form, the event names and
// the default standard-error log line.
//
// Log form (events.jsonl, one line each): a compact JSON object with the keys agent_id,
// created_at, data, label (only when set), name, task_id. Reading is lenient so that older
// logs still load (see Event::from_json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"

namespace taskmill {

namespace event_names {
inline constexpr std::string_view kRunStarted = "run_started";
inline constexpr std::string_view kRunFinished = "run_finished";
inline constexpr std::string_view kTaskCreated = "task_created";
inline constexpr std::string_view kTaskStarted = "task_started";
inline constexpr std::string_view kTaskFinished = "task_finished";
inline constexpr std::string_view kTaskFailed = "task_failed";
inline constexpr std::string_view kTurnStarted = "turn_started";
inline constexpr std::string_view kRequestStarted = "request_started";
inline constexpr std::string_view kRequestFinished = "request_finished";
inline constexpr std::string_view kRequestFailed = "request_failed";
inline constexpr std::string_view kRequestRetried = "request_retried";
// A request given up on one model goes to the agent's next fallback.
inline constexpr std::string_view kRequestFellBack = "request_fell_back";
inline constexpr std::string_view kTextChunkReceived = "text_chunk_received";
inline constexpr std::string_view kToolCallStarted = "tool_call_started";
inline constexpr std::string_view kToolCallFinished = "tool_call_finished";
inline constexpr std::string_view kToolCallFailed = "tool_call_failed";
inline constexpr std::string_view kToolCallDeclined = "tool_call_declined";
inline constexpr std::string_view kToolCallRepaired = "tool_call_repaired";
inline constexpr std::string_view kSchemaRetried = "schema_retried";
inline constexpr std::string_view kPolicyViolated = "policy_violated";
inline constexpr std::string_view kCompactionStarted = "compaction_started";
inline constexpr std::string_view kCompactionProgress = "compaction_progress";
inline constexpr std::string_view kCompactionFinished = "compaction_finished";
inline constexpr std::string_view kCompactionFailed = "compaction_failed";
inline constexpr std::string_view kKnowledgeRead = "knowledge_read";
inline constexpr std::string_view kKnowledgeWritten = "knowledge_written";
inline constexpr std::string_view kKnowledgeRemoved = "knowledge_removed";
inline constexpr std::string_view kKnowledgeListed = "knowledge_listed";
inline constexpr std::string_view kKnowledgeFailed = "knowledge_failed";
inline constexpr std::string_view kPromptRenderFailed = "prompt_render_failed";
// A warning of the run: todo tasks whose label no bound agent serves. Data: `label` (null
// for tasks without one), `task_ids`, and `served`, the labels the bound agents serve (null
// for an agent without one).
inline constexpr std::string_view kTasksUnclaimable = "tasks_unclaimable";
// A change of a task that could not be written to the directory, so it was not made (a new
// task is not added, a claim or a final status is undone, a result is not kept) or, for
// replies, is kept in memory and written whole by the task's next write. A run under way
// stops with reason write_failed. Data: `change` (what was being saved: "task_created",
// "task_started", "task_finished", "task_failed", "result", "replies"), `path` (the file)
// and `message` (the OS error).
inline constexpr std::string_view kWriteFailed = "write_failed";
// A warning of opening: a task folder whose task.json is missing (or is not a file) while
// other records of the task remain; the task is not loaded. Data: `folder` ("tasks/<name>"),
// `message`.
inline constexpr std::string_view kTaskDamaged = "task_damaged";
// Runtime conditions that kept firing each other inside one emitted event were stopped at
// the bound on actions per event. Data: `event` (the name of the event that started the
// chain), `depth` (the deepest nesting reached), `applied` (actions taken) and `dropped`
// (actions released but not taken).
inline constexpr std::string_view kConditionsStopped = "conditions_stopped";
// A tool server's session opened: the first time in a run. Data: `server` (the name it is
// shown by: the program's name or the address without user-info and query), `tools` (how
// many tools it offers the agents), `protocol_version` (the version agreed on).
inline constexpr std::string_view kMcpServerStarted = "mcp_server_started";
// A tool server's session opened again after it broke (a process that exited, a connection
// lost): at most once per run. Data: `server`, `tools`, `protocol_version`, `message` (why
// the first one ended).
inline constexpr std::string_view kMcpServerRestarted = "mcp_server_restarted";
// A tool server could not be used: it failed to start or answer in time, or broke again
// after its restart; its tools fail for the rest of the run. Emitted for each task it
// fails. Data: `server`, `message` (with the end of what the server wrote on standard error,
// when it did).
inline constexpr std::string_view kMcpServerFailed = "mcp_server_failed";
// A tool a server offers was left out: its input schema does not compile, or its name is
// taken by a tool of the agent or of another server. Once per tool and session. Data:
// `server`, `tool_name`, `message`.
inline constexpr std::string_view kMcpToolSkipped = "mcp_tool_skipped";
// A task this process worked on in a shared pool was claimed by another worker after this
// one's lease ran out (the process stalled, or could not reach the database); its writes of
// the task are refused and it drops the task, which the other worker carries on. Data:
// `message`.
inline constexpr std::string_view kLeaseLost = "lease_lost";
// A tool call that needs a person's approval is waiting: its task waits until every such call
// of the reply is decided. Emitted once the waiting is stored. Data: `tool_name`, `call_id`,
// `input` (the call's arguments).
inline constexpr std::string_view kApprovalRequested = "approval_requested";
// A waiting call was approved (it runs next) or denied (the model reads the refusal). Emitted
// once the decision is stored. Data: `tool_name`, `call_id`, `by` (who decided, when the host
// said), and for a denial `reason`.
inline constexpr std::string_view kApprovalGranted = "approval_granted";
inline constexpr std::string_view kApprovalDenied = "approval_denied";

// Every name above with the payload keys its emitters and the Python constructors use, in
// table order.
struct NameInfo {
  std::string_view name;
  std::vector<std::string_view> payload_keys;
};
const std::vector<NameInfo>& all();
}  // namespace event_names

// "task_started", "task_finished", "task_failed".
bool is_task_event(std::string_view name);
// Failures recorded on the task they name: request, tool call, knowledge, compaction,
// prompt-render and tool-server failures.
bool is_recorded_failure(std::string_view name);

struct Event {
  std::string name;
  std::string task_id;               // empty when none
  std::string agent_id;              // empty when none
  std::optional<std::string> label;  // set by emit from the task
  Json data = Json::object();
  std::uint64_t created_at = 0;  // set by emit

  explicit Event(std::string event_name = {}) : name(std::move(event_name)) {}

  Event& with_task(std::string id) & {
    task_id = std::move(id);
    return *this;
  }
  Event& with_agent(std::string id) & {
    agent_id = std::move(id);
    return *this;
  }
  Event& with_data(Json payload) & {
    data = std::move(payload);
    return *this;
  }
  Event&& with_task(std::string id) && {
    task_id = std::move(id);
    return std::move(*this);
  }
  Event&& with_agent(std::string id) && {
    agent_id = std::move(id);
    return std::move(*this);
  }
  Event&& with_data(Json payload) && {
    data = std::move(payload);
    return std::move(*this);
  }

  // A tool-call failure from a plain message: data {kind: "execution_failed", message}.
  static Event tool_call_failed(std::string message);

  Json to_json() const;
  // The compact line written to the event log (no trailing newline).
  std::string to_json_line() const;
  // Lenient reading of a log line's object; errors are kJson with the missing-field or
  // invalid-type message.
  static Result<Event> from_json(const Json& value);
  // The same, taking the value apart instead of copying it (reading a log line).
  static Result<Event> from_json(Json&& value);

  bool operator==(const Event&) const = default;
};

// The default standard-error line for an event (with its trailing newline), or none when the
// event prints nothing. `color` wraps the symbol in ANSI colour codes.
std::optional<std::string> default_log_line(const Event& event, bool color);
// True when standard error is a terminal and NO_COLOR is not set to any value.
bool stderr_wants_color();

}  // namespace taskmill
