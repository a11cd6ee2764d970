/*
 * Converts Task records and their statuses to and from JSON, builds the task's opening user
 * message, and reads approval state from the last exchange of its replies. to_json() writes
 * task.json's keys in a fixed order through ordered_json. from_json() reads the fields one by one
 * and returns the first error. record() copies only what task.json holds, and numeric_id takes the
 * number after the last dash of an id.
 */
#include "taskmill/records/task.h"

#include "taskmill/prompts/template.h"

namespace taskmill {

std::string_view to_string(Status status) {
  switch (status) {
    case Status::kTodo:
      return "todo";
    case Status::kInProgress:
      return "in_progress";
    case Status::kFinished:
      return "finished";
    case Status::kFailed:
      return "failed";
  }
  // Reached only for a value outside the four enumerators.
  return "todo";
}

Result<Status> parse_status(std::string_view text) {
  // Both the snake-case and the capitalised spellings are accepted on read, though to_string only
  // writes snake case.
  if (text == "todo" || text == "Todo") return Status::kTodo;
  if (text == "in_progress" || text == "InProgress") return Status::kInProgress;
  if (text == "finished" || text == "Finished") return Status::kFinished;
  if (text == "failed" || text == "Failed") return Status::kFailed;
  // The error lists all eight accepted spellings, snake case first.
  return fail(ErrorKind::kJson,
              unknown_variant(text, {"todo", "in_progress", "finished", "failed", "Todo",
                                     "InProgress", "Finished", "Failed"}));
}

nlohmann::ordered_json Task::to_json() const {
  using OJ = nlohmann::ordered_json;
  // ordered_json keeps insertion order, so task.json's key order is the order of the assignments
  // below.
  OJ j;
  j["task"] = task;
  // Absent label, schema and assignee are left out entirely rather than written as null.
  if (label) j["label"] = *label;
  if (schema) j["schema"] = schema->source();
  j["id"] = id;
  j["status"] = to_string(status);
  j["reporter"] = reporter;
  if (assignee) j["assignee"] = *assignee;
  j["created_at"] = created_at;
  // The three optional timestamps are always present, as a number or as null.
  auto optional = [](const std::optional<std::uint64_t>& t) { return t ? OJ(*t) : OJ(nullptr); };
  j["started_at"] = optional(started_at);
  j["finished_at"] = optional(finished_at);
  j["failed_at"] = optional(failed_at);
  return j;
}

// result, replies, errors, cancelled and replies_on_disk keep their defaults in the copy.
Task Task::record() const {
  Task r;
  r.task = task;
  r.label = label;
  r.schema = schema;
  r.id = id;
  r.status = status;
  r.reporter = reporter;
  r.assignee = assignee;
  r.created_at = created_at;
  r.started_at = started_at;
  r.finished_at = finished_at;
  r.failed_at = failed_at;
  return r;
}

std::string Task::to_pretty_json() const {
  // Two-space indent without forcing ASCII. Invalid UTF-8 in a string is replaced instead of
  // making dump throw.
  return to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Task> Task::from_json(const Json& value) {
  if (!value.is_object())
    return fail(ErrorKind::kJson, invalid_type(json_kind(value), "struct Task"));
  Task t;
  auto content = value.find("task");
  if (content == value.end()) return fail(ErrorKind::kJson, missing_field("task"));
  // Any JSON value is taken as the task's content, with no type check.
  t.task = *content;

  auto label = read_optional_string(value, "label");
  if (!label) return fail(label.error());
  t.label = std::move(*label);

  // A schema of null reads as no schema, the same as a missing key.
  if (auto it = value.find("schema"); it != value.end() && !it->is_null()) {
    auto compiled = schema::Schema::compile(*it);
    if (!compiled) return fail(compiled.error());
    t.schema = std::move(*compiled);
  }

  auto id = read_string(value, "id");
  if (!id) return fail(id.error());
  t.id = std::move(*id);

  auto status_text = read_string(value, "status");
  if (!status_text) return fail(status_text.error());
  auto status = parse_status(*status_text);
  if (!status) return fail(status.error());
  t.status = *status;

  auto reporter = read_string(value, "reporter");
  if (!reporter) return fail(reporter.error());
  t.reporter = std::move(*reporter);

  auto assignee = read_optional_string(value, "assignee");
  if (!assignee) return fail(assignee.error());
  t.assignee = std::move(*assignee);

  auto created = read_u64(value, "created_at");
  if (!created) return fail(created.error());
  t.created_at = *created;

  // The three optional stamps share one read. Each entry pairs a key with the field it fills, and
  // the first failing key ends the read.
  for (auto [key, field] :
       {std::pair{"started_at", &t.started_at}, std::pair{"finished_at", &t.finished_at},
        std::pair{"failed_at", &t.failed_at}}) {
    auto stamp = read_optional_u64(value, key);
    if (!stamp) return fail(stamp.error());
    *field = *stamp;
  }
  return t;
}

providers::Message Task::as_user_message() const {
  // A text task is used as is. Any other JSON is pretty-printed, so {"a":1} becomes a
  // two-space-indented object.
  std::string text = task.is_string() ? task.get<std::string>() : to_pretty(task);
  if (schema) {
    // With a schema, the instruction naming `finish` and the schema's pretty source follow the
    // text after a blank line.
    std::string instruction = prompts::render_template_values(
        "Call `finish` with a JSON object matching this schema:\n{{ schema }}",
        {{"schema", to_pretty(schema->source())}});
    text += "\n\n" + instruction;
  }
  return providers::Message::user(std::move(text));
}

// replies_on_disk is left out of the comparison.
bool Task::operator==(const Task& o) const {
  // Schemas match when they are the same pointer (including both empty) or both present with equal
  // source, so a recompiled copy compares equal.
  auto same_schema = [](const schema::SchemaRef& a, const schema::SchemaRef& b) {
    if (a == b) return true;
    return a && b && a->source() == b->source();
  };
  return task == o.task && label == o.label && same_schema(schema, o.schema) && id == o.id &&
         status == o.status && reporter == o.reporter && assignee == o.assignee &&
         created_at == o.created_at && started_at == o.started_at && finished_at == o.finished_at &&
         failed_at == o.failed_at && result == o.result && replies == o.replies &&
         errors == o.errors && cancelled == o.cancelled;
}

// Only the part after the last dash is read, so "t--3" and "a-b-3" both give 3, and an id with no
// dash is read whole.
std::uint32_t numeric_id(std::string_view id) {
  constexpr std::uint32_t kNone = kNoTaskNumber;
  auto dash = id.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? id : id.substr(dash + 1);
  // One leading '+' is allowed, so "t-+7" is 7, while "t-+" is left empty and has no number.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kNone;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kNone;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checking inside the loop keeps n far below the uint64 range. "t-4294967296" gives kNone, and
    // "t-4294967295" yields the same value as an id with no number.
    if (n > kNone) return kNone;
  }
  return static_cast<std::uint32_t>(n);
}

std::vector<ApprovalCall> approval_calls(const Task& task) {
  std::vector<ApprovalCall> out;
  const auto& replies = task.replies;
  // Approvals are only read while the last reply is the user's, the answer to a round of tool
  // calls.
  if (replies.empty() || replies.back().author != Author::kUser) return out;
  const Reply* asked = nullptr;
  // Searches backwards from the reply before the last for the nearest assistant reply, which holds
  // the calls being answered.
  for (auto it = replies.rbegin() + 1; it != replies.rend(); ++it) {
    if (it->author == Author::kAssistant) {
      asked = &*it;
      break;
    }
  }
  for (const auto& block : replies.back().content) {
    const auto* result = std::get_if<content::ToolResult>(&block);
    if (!result || !result->approval) continue;
    // Tool and arguments stay empty unless a tool use with the same id is found in that assistant
    // reply.
    ApprovalCall call{result->tool_use_id, "", Json::object(), *result->approval};
    if (asked) {
      for (const auto& b : asked->content) {
        const auto* use = std::get_if<content::ToolUse>(&b);
        if (use && use->id == result->tool_use_id) {
          call.tool = use->name;
          call.arguments = use->input;
          break;
        }
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

bool awaits_approval(const Task& task) {
  if (task.replies.empty() || task.replies.back().author != Author::kUser) return false;
  for (const auto& block : task.replies.back().content) {
    const auto* result = std::get_if<content::ToolResult>(&block);
    // One pending approval among the last reply's results is enough, whatever the other results
    // hold.
    if (result && result->approval && result->approval->state == Approval::State::kPending)
      return true;
  }
  return false;
}

}  // namespace taskmill
