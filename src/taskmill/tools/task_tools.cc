/*
 * Builds the three tools that act on the Mill: `task`, whose handler dispatches on `action` to
 * read, list, create or edit tasks through `ctx.mill`; `finish`; and `event`. Both `finish` and
 * `event` go through dispatch_event. For any name but task_finished it publishes an event. For
 * task_finished it stores the result through set_result, where a result the schema rejects comes
 * back as a `schema_failed` corrective, and then marks the task finished. A missing id falls back
 * to the context's task, or else to the in-progress task assigned to the calling agent. Every
 * outcome is returned as a finished or failed event, with failure text rendered from built-in
 * prompt keys.
 */
#include "taskmill/tools/task_tools.h"

#include "taskmill/base/text.h"
#include "taskmill/mill/mill.h"
#include "taskmill/mill/store.h"
#include "taskmill/prompts/template.h"

namespace taskmill::tools {

namespace {

constexpr std::string_view kTaskDescription =
    R"(Read and write tasks in the Mill. One `action` per call.

- `task` answers with a markdown task block.
- `result` answers with a finished task's result and the file holding it: how you pick up what another agent produced.
- `list` answers with a bullet summary, capped at 50 tasks. Narrow the `mql` or order it with `ORDER BY` rather than re-running it.
- `create` opens a task and stamps you as its `reporter`. `edit` replaces the task or label of one that exists.
- This tool cannot transition status: finish with `finish` (`failed` is reserved for system outcomes like an exhausted schema-retry budget or a breached limit).
- ALWAYS finish your current task with `finish` before the response ends, or it stays `in_progress` and the loop re-picks it.

## When NOT to use

- Finish your current task: call `finish`.
- Find code or files: use `grep` / `glob`.)";

// The `allOf` branch makes `task` required only when `action` is `create`; every other action
// needs only `action`.
constexpr std::string_view kTaskSchema = R"({
  "type": "object",
  "description": "Read or write tasks through one action.",
  "properties": {
    "action": {
      "type": "string",
      "enum": ["task", "result", "list", "create", "edit"],
      "description": "Read: `task`, `result`, `list`. Write: `create`, `edit`."
    },
    "id": {
      "type": "string",
      "description": "Task ID (e.g. `t-3`). Used by `task`, `result`, `edit`. Defaults to the agent's current task. Ignored by `create`, `list`."
    },
    "mql": {
      "type": "string",
      "description": "For `list`: which tasks to answer with, in MQL. Task fields are `task.id`, `task.label`, `task.status`, `task.pending`, `task.cancelled`, `task.assignee`, `task.content`, `task.result`, `task.errors`, `task.created`, `task.started`, `task.finished`, `task.failed`, `task.awaiting_approval`. Event fields are `event.name`, `event.agent_id`, `event.task_id`, `event.label`, `event.created`, `event.data`. A query combining both selects task-event pairs linked by `event.task_id`, then returns each referenced task once. Operators are `=`, `!=`, `IN (a, b)`, `NOT IN (a, b)`, `IS EMPTY`, `IS NOT EMPTY`; text fields take case-insensitive `~` and `!~`; time fields take `>`, `>=`, `<`, `<=` against a date like `2026-08-24` or an offset like `-30m`, `-2h`, `-7d`, `-1w`. Combine terms with `AND`, `OR`, `NOT`, and parentheses. Close with `ORDER BY <field> ASC|DESC`. A lone value selects `task.label`; quote it when it contains spaces or query words. A lone `t-N` selects `task.id` instead. Status is `todo`, `in_progress`, `finished`, or `failed`. Leave out to answer with every task."
    },
    "label": {
      "type": "string",
      "description": "For `create` or `edit` (optional): the task's label scope, which decides who picks it up: every agent serving that label may claim it. A task carries at most one label, and on `edit` the new one replaces the current one."
    },
    "task": {
      "type": ["string", "object", "array", "number", "boolean"],
      "description": "For `create` (required) or `edit` (optional): the task body, any JSON value (string, object, array, scalar)."
    }
  },
  "required": ["action"],
  "allOf": [
    {
      "if": {
        "required": ["action"],
        "properties": { "action": { "const": "create" } }
      },
      "then": { "required": ["task"] }
    }
  ],
  "examples": [
    { "action": "task" },
    { "action": "result", "id": "t-3" },
    { "action": "list" },
    { "action": "list", "mql": "review AND task.status = todo" },
    { "action": "list", "mql": "task.content ~ \"retry budget\" AND task.assignee IS EMPTY" },
    { "action": "list", "mql": "task.status = finished ORDER BY task.finished DESC" },
    { "action": "list", "mql": "task.finished IS EMPTY ORDER BY task.created" },
    { "action": "list", "mql": "task.failed > -1h ORDER BY task.failed DESC" },
    {
      "action": "create",
      "task": "Check the retry budget on the upload path.",
      "label": "review"
    },
    { "action": "edit", "id": "t-3", "label": "review" }
  ]
})";

constexpr std::string_view kFinishDescription =
    R"(Finish the current task with a structured final result.

- Pass one JSON object using the fields shown for the task.
- NEVER encode the object as a string, because the call will be rejected.)";

// Used when the task has no result schema: it asks for an object and declares no properties.
constexpr std::string_view kFinishDefaultSchema = R"({
  "type": "object",
  "description": "Final result fields for the current task.",
  "examples": [
    {}
  ]
})";

constexpr std::string_view kEventDescription = R"(Report an event about the current task.

- To complete the task, call `event({"name":"task_finished","data":{...}})`, replacing `...` with the final result fields.
- To report an event without completing the task, set `name` to that event's name and put any event details in `data`. `task_failed` reports a failure without completing the task.)";

// The empty `data` under `then` is a placeholder: event_tool overwrites it with the finish schema,
// so task_finished data is held to the same rules as `finish` arguments.
constexpr std::string_view kEventSchema = R"({
  "type": "object",
  "properties": {
    "name": {
      "type": "string",
      "description": "Event identifier. Lowercase snake case is conventional; every custom or built-in name is accepted."
    },
    "data": {
      "description": "Details reported with the event. Omit it for an empty object. When `name` is `task_finished`, put the completion arguments shown for this call inside `data`."
    }
  },
  "required": ["name"],
  "allOf": [
    {
      "if": {
        "required": ["name"],
        "properties": { "name": { "const": "task_finished" } }
      },
      "then": {
        "required": ["data"],
        "properties": {
          "data": {}
        }
      }
    }
  ],
  "examples": [
    {
      "name": "...",
      "data": {}
    },
    {
      "name": "task_finished",
      "data": {}
    }
  ]
})";

// The built-in schema texts are ours: failing to parse them is a programming error.
Json builtin_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) std::abort();
  return std::move(*parsed);
}

// Description text is trimmed by with_description. A schema that does not compile aborts, as
// builtin_json does for text that does not parse.
Tool make(std::string name, std::string_view description, const Json& schema, ToolHandler handler) {
  Tool t = Tool::named(std::move(name));
  t.with_description(description);
  if (!t.with_schema(schema)) std::abort();
  t.with_handler(std::move(handler));
  return t;
}

// The task's own result schema document when there is one, else the default object schema.
Json finish_schema(const schema::SchemaRef& result_schema) {
  return result_schema ? result_schema->source() : builtin_json(kFinishDefaultSchema);
}

// Null for non-object arguments or a missing key; otherwise a pointer into `args`, valid only
// while `args` lives.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A present but non-string value counts as absent, so `"id": 3` falls back to the current task.
std::optional<std::string> string_member(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A string as its text and a newline; any other value as an indented JSON block.
std::string block(const Json& value) {
  // For example "hi" becomes "hi\n", while {"a":1} becomes a fenced json block holding the
  // pretty-printed object.
  if (value.is_string()) return value.get<std::string>() + "\n";
  return "```json\n" + to_pretty(value) + "\n```\n";
}

// The task an action refers to when no id is given.
Result<std::string> resolve_current_id(const ToolContext& ctx) {
  // An explicit task in the context wins. Without one an agent id is needed, and the first
  // in-progress task assigned to that agent, in get_tasks order, is taken.
  if (ctx.task_id) return *ctx.task_id;
  if (!ctx.agent_id) return fail(Error::message(render(ctx, "task_id_missing", {})));
  for (const Task& t : ctx.mill->get_tasks()) {
    if (t.is_in_progress() && t.assignee == ctx.agent_id) return t.id;
  }
  return fail(Error::message(render(ctx, "task_not_assigned", {})));
}

Result<std::string> resolve_id(const Json& args, const ToolContext& ctx) {
  if (auto id = string_member(args, "id")) return *id;
  return resolve_current_id(ctx);
}

std::string transition_rejected(const ToolContext& ctx, const std::string& error) {
  return render(ctx, "task_transition_rejected", {{"error", error}});
}

// Answers with a markdown block: the id as heading, then status, reporter and label ("(none)" when
// unset), the body, and a Result section or "(no result)".
Event action_task(const Json& args, const ToolContext& ctx) {
  auto id = resolve_id(args, ctx);
  if (!id) return failed(id.error().display());
  auto task = ctx.mill->get_task(*id);
  if (!task) return failed(render(ctx, "task_not_found", {{"id", *id}}));
  std::string out = "# " + task->id + "\n";
  out += "- status: " + std::string(to_string(task->status)) + "\n";
  out += "- reporter: " + task->reporter + "\n";
  out += "- label: " + (task->label ? *task->label : std::string("(none)")) + "\n";
  out += "\n" + block(task->task);
  out += "\n## Result\n";
  out += task->result ? block(*task->result) : std::string("(no result)\n");
  return finished(std::move(out));
}

// Unlike action_task, a task with no result fails here, and the message carries the task's current
// status. The file line comes from store::result_path under the Mill directory.
Event action_result(const Json& args, const ToolContext& ctx) {
  auto id = resolve_id(args, ctx);
  if (!id) return failed(id.error().display());
  auto task = ctx.mill->get_task(*id);
  if (!task) return failed(render(ctx, "task_not_found", {{"id", *id}}));
  if (!task->result) {
    return failed(render(ctx, "task_result_missing",
                         {{"id", *id}, {"status", std::string(to_string(task->status))}}));
  }
  std::string out = "# " + task->id + " result\n";
  out += "- file: " + store::result_path(ctx.mill->dir(), task->id).string() + "\n";
  out += "\n" + block(*task->result);
  return finished(std::move(out));
}

// Non-string content is compacted to JSON first. Only the first line is kept and cut to 80
// characters, so "Fix upload\nDetails" becomes "Fix upload".
std::string summary_of(const Json& content) {
  std::string text = content.is_string() ? content.get<std::string>() : to_compact(content);
  std::string_view first = text;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  return text::truncate_chars(first, 80);
}

Event action_list(const Json& args, const ToolContext& ctx) {
  std::vector<Task> tasks;
  auto mql = string_member(args, "mql");
  if (!mql) {
    tasks = ctx.mill->get_tasks();
  } else {
    auto q = query::Query::create(*mql);
    // A blank query is treated as no `mql` at all and answers with every task. Any other parse
    // error fails with the query's message.
    if (!q && q.error().kind() == query::QueryError::Kind::kBlank) {
      tasks = ctx.mill->get_tasks();
    } else if (!q) {
      return failed(render(ctx, "task_query_invalid", {{"error", q.error().message()}}));
    } else {
      tasks = ctx.mill->find_tasks(*q);
    }
  }
  if (tasks.empty()) return finished("(no matching tasks)");
  std::string out;
  std::size_t n = 0;
  for (const Task& t : tasks) {
    // The 51st task stops the loop, so 60 matches list the first 50 in the order returned and add
    // no note about the rest.
    if (n++ == 50) break;
    out += "- " + t.id + " [" + std::string(to_string(t.status)) + "] ";
    if (t.label) out += "[" + *t.label + "] ";
    out += summary_of(t.task) + "\n";
  }
  return finished(std::move(out));
}

Event action_create(const Json& args, const ToolContext& ctx) {
  // Without a `task` member the body is a default-constructed Json, since the handler does not
  // enforce the schema's `create` requirement itself.
  Task task = Task::create(args.is_object() && args.contains("task") ? args.at("task") : Json());
  task.label = string_member(args, "label");
  // The creating agent becomes the reporter, or the empty string when the context has no agent.
  auto id = ctx.mill->insert(task, ctx.agent_id.value_or(""));
  if (!id) return failed(id.error().display());
  return finished("Created task " + *id);
}

Event action_edit(const Json& args, const ToolContext& ctx) {
  auto id = resolve_id(args, ctx);
  if (!id) return failed(id.error().display());
  const Json* content = member(args, "task");
  auto label = string_member(args, "label");
  // At least one of `task` or `label` must be given.
  if (!content && !label) return failed(render(ctx, "task_edit_incomplete", {}));
  // Outer empty means keep the label; a filled outer holds the new label. It is filled only when a
  // string label is given, so this call never clears a label.
  std::optional<std::optional<std::string>> new_label;
  if (label) new_label = label;
  auto done =
      ctx.mill->edit(*id, content ? std::optional<Json>(*content) : std::nullopt, new_label);
  if (!done) return failed(transition_rejected(ctx, done.error().display()));
  return finished("Edited task " + *id);
}

Event task_handler(const Json& args, const ToolContext& ctx) {
  // A missing or non-string action becomes "" and ends in the unknown-action failure.
  std::string action = string_member(args, "action").value_or("");
  if (action == "task") return action_task(args, ctx);
  if (action == "result") return action_result(args, ctx);
  if (action == "list") return action_list(args, ctx);
  if (action == "create") return action_create(args, ctx);
  if (action == "edit") return action_edit(args, ctx);
  return failed("unknown action `" + action + "`");
}

std::string value_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : to_compact(v);
}

// Publishes an event for the current task; "task_finished" finishes the task.
Event dispatch_event(const std::string& name, const Json& data, const ToolContext& ctx,
                     const Json& schema_for_correctives) {
  // For names other than task_finished, the prompt template named after the event renders the
  // answer. It gets `data` as text plus one value per top-level key of object data; for example
  // {"n":2} gives data={"n":2} and n=2. Without a template the answer is "Event <name> published".
  if (name != event_names::kTaskFinished) {
    auto text = ctx.mill->prompt().template_text(name);
    Event e(name);
    e.data = data;
    // Task and agent ids are set only when the context has them.
    if (ctx.task_id) e.task_id = *ctx.task_id;
    if (ctx.agent_id) e.agent_id = *ctx.agent_id;
    std::string output;
    if (text) {
      prompts::TemplateValues values{{"data", value_text(data)}};
      if (data.is_object()) {
        for (const auto& [k, v] : data.items()) values.emplace_back(k, value_text(v));
      }
      output = ctx.mill->prompt().render(*text, values);
    } else {
      output = "Event " + name + " published";
    }
    // The event is published only after its answer text is rendered, because `e` is moved away
    // here.
    ctx.mill->emit(std::move(e));
    return finished(std::move(output));
  }

  // Finishing always targets the current task; no `id` argument is read on this path.
  auto id = resolve_current_id(ctx);
  if (!id) return failed(id.error().display());
  // A final task takes no new result: say so rather than report a finish that did nothing.
  if (auto task = ctx.mill->get_task(*id); task && (task->is_finished() || task->is_failed())) {
    return failed(transition_rejected(
        ctx, "Task " + *id + " is already " + std::string(to_string(task->status))));
  }
  // set_result checks the data against the task's result schema; its repairs list is read after
  // the status change below.
  auto kept = ctx.mill->set_result(*id, data);
  // A result the disk refused is no fault of the model's arguments.
  if (!kept && kept.error().kind() == ErrorKind::kIo) return failed(kept.error().display());
  // Any non-IO rejection is reported as `schema_failed`, with the violations and the expected
  // schema, so the caller can retry with corrected arguments.
  if (!kept) {
    return failed(
        arguments_retry_detail(ctx, "event", kept.error().display(), &schema_for_correctives),
        "schema_failed");
  }
  // The status changes only after the result has been stored.
  auto done = ctx.mill->set_final_status(*id, Status::kFinished, ctx.agent_id.value_or(""));
  if (!done) return failed(transition_rejected(ctx, done.error().display()));
  Event e = finished("Task " + *id + " marked finished");
  // validate_tool_event accepts repairs only as an array of strings, and it drops an empty one
  // from finished events.
  if (!kept->repairs.empty()) e.data["repairs"] = kept->repairs;
  return e;
}

}  // namespace

// The rejection text, then a blank line and the pretty-printed schema when `schema` is non-null.
std::string arguments_retry_detail(const ToolContext& context, std::string_view tool,
                                   std::string_view violations, const Json* schema) {
  std::string text = render(context, "arguments_rejected",
                            {{"tool", std::string(tool)}, {"violations", std::string(violations)}});
  if (!schema) return text;
  return text + "\n\n" +
         render(context, "arguments_expected",
                {{"tool", std::string(tool)}, {"schema", to_pretty(*schema)}});
}

Tool task_tool() { return make("task", kTaskDescription, builtin_json(kTaskSchema), task_handler); }

namespace {

// The lambda captures the schema by value, so dispatch_event can quote it in a schema_failed
// corrective after this function returns.
Tool make_finish_tool(const schema::SchemaRef& result_schema) {
  Json schema = finish_schema(result_schema);
  Tool t = make("finish", kFinishDescription, schema,
                [schema](const Json& args, const ToolContext& ctx) {
                  return dispatch_event(std::string(event_names::kTaskFinished), args, ctx, schema);
                });
  t.runs_inline = true;
  return t;
}

}  // namespace

Tool finish_tool(const schema::SchemaRef& result_schema) {
  // Most tasks have no schema: their finish tool is built (and its schema compiled) once.
  if (!result_schema) {
    // Built on first use and never rebuilt. Each call returns a copy whose handler is shared
    // through its shared_ptr.
    static const Tool shared = make_finish_tool(nullptr);
    return shared;
  }
  return make_finish_tool(result_schema);
}

// The data branch reuses the finish schema, so `event` with task_finished and `finish` accept the
// same result; data for other names is not constrained.
Tool event_tool(const schema::SchemaRef& result_schema) {
  Json finish = finish_schema(result_schema);
  Json schema = builtin_json(kEventSchema);
  schema["allOf"][0]["then"]["properties"]["data"] = finish;
  return make("event", kEventDescription, schema,
              [finish](const Json& args, const ToolContext& ctx) {
                const Json* name = member(args, "name");
                std::string n = name && name->is_string() ? name->get<std::string>() : "";
                const Json* data = member(args, "data");
                // A missing `data` becomes an empty object, and a missing or non-string name
                // becomes "".
                return dispatch_event(n, data ? *data : Json::object(), ctx, finish);
              });
}

}  // namespace taskmill::tools
