// The Task record: one unit of work with its status and timestamps, and the in-memory parts
// (result, replies, errors, cancellation) the Mill keeps beside it.
//
// JSON form (tasks/<id>/task.json): keys in declared order task, label, schema, id, status,
// reporter, assignee, created_at, started_at, finished_at, failed_at. label, schema and
// assignee are omitted when none; the three optional timestamps are written as null.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"
#include "taskmill/providers/types.h"
#include "taskmill/records/event.h"
#include "taskmill/records/reply.h"
#include "taskmill/schema/schema.h"

namespace taskmill {

enum class Status { kTodo, kInProgress, kFinished, kFailed };
// "todo", "in_progress", "finished", "failed".
std::string_view to_string(Status status);
// Also accepts "Todo", "InProgress", "Finished", "Failed".
Result<Status> parse_status(std::string_view text);

struct Task {
  Json task;                         // the work: a string for a text task, any JSON otherwise
  std::optional<std::string> label;  // routes the task to agents with this label
  schema::SchemaRef schema;          // constrains the result; shared, never copied
  std::string id;                    // "t-N", assigned by the Mill
  Status status = Status::kTodo;
  std::string reporter;
  std::optional<std::string> assignee;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::optional<std::uint64_t> failed_at;

  // In memory only; never part of task.json.
  std::optional<Json> result;
  std::vector<Reply> replies;
  std::vector<Event> errors;
  bool cancelled = false;
  // The conversation was left in replies.jsonl when the task was loaded (a finished or
  // failed task's is read only when asked for): `replies` is empty and says nothing.
  bool replies_on_disk = false;

  static Task create(Json content) {
    Task t;
    t.task = std::move(content);
    return t;
  }

  bool is_todo() const { return status == Status::kTodo; }
  bool is_in_progress() const { return status == Status::kInProgress; }
  bool is_finished() const { return status == Status::kFinished; }
  bool is_failed() const { return status == Status::kFailed; }
  // todo or in progress, and not cancelled.
  bool is_pending() const { return (is_todo() || is_in_progress()) && !cancelled; }

  // A copy of the persisted fields only (what task.json holds): no result, replies, errors
  // or cancelled mark, which can be large or are the run's own.
  Task record() const;
  nlohmann::ordered_json to_json() const;
  // Two-space pretty JSON, no trailing newline.
  std::string to_pretty_json() const;
  // Reads the persisted fields; the in-memory ones start empty. Errors are kJson (or
  // kSchemaParse for a schema that does not compile) with a message naming the problem.
  static Result<Task> from_json(const Json& value);

  // The first user message of the task's conversation.
  providers::Message as_user_message() const;

  bool operator==(const Task& other) const;
};

struct TaskResult {
  std::string id;
  std::optional<Json> result;
  bool operator==(const TaskResult&) const = default;
};

// A tool call of a task's last model reply whose approval is asked for or decided.
struct ApprovalCall {
  std::string call_id;
  std::string tool;
  Json arguments;
  Approval approval;
};

// The calls of the task's last exchange (the assistant's tool calls and the user reply that
// answers them) that needed approval, in call order; none when that exchange had none.
std::vector<ApprovalCall> approval_calls(const Task& task);
// Whether the task waits for a person: a call of its last exchange is still pending.
bool awaits_approval(const Task& task);

// What numeric_id gives for an id without a number; no task is ever given it.
inline constexpr std::uint32_t kNoTaskNumber = std::numeric_limits<std::uint32_t>::max();

// The number in a task id ("t-12" -> 12), or kNoTaskNumber when it has none.
std::uint32_t numeric_id(std::string_view id);

}  // namespace taskmill
