// Task, Reply, ReplyContent and Event: Python objects that each own a copy of a record.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "records.h"
#include "self.h"
#include "taskmill/base/text.h"
#include "taskmill/records/event.h"
#include "taskmill/records/reply.h"
#include "taskmill/records/task.h"
#include "taskmill/tools/tool.h"

namespace taskmill::py {

namespace {

// Passes a timestamp optional through unchanged; the started, finished and failed getters all
// return through it.
std::optional<std::uint64_t> stamp(const std::optional<std::uint64_t>& t) { return t; }

// Builds a new Python list on each call by casting every Reply in order, so an empty vector gives
// [].
nb::list replies_to_py(const std::vector<Reply>& replies) {
  nb::list out;
  for (const auto& r : replies) out.append(nb::cast(r));
  return out;
}

}  // namespace

// An existing Task is returned as a copy. Any other value is taken as the task payload and goes
// through py_to_value and Task::create, with no label or schema.
Task task_from_py(nb::handle value) {
  if (nb::isinstance<Task>(value)) return nb::cast<const Task&>(value);
  return Task::create(py_to_value(value));
}

// Turns an editor's return value into replies. Any non-string sequence of Reply objects is
// accepted, and each element is copied out.
std::vector<Reply> replies_from_py(nb::handle value) {
  static constexpr const char* kMessage =
      "a reply editor must return a list of Reply objects, or None to keep the current ones";
  // str and bytes pass PySequence_Check, so they are excluded explicitly. Otherwise a string would
  // be walked one character at a time and fail with a less direct error.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      !PySequence_Check(value.ptr())) {
    raise_usage(kMessage);
  }
  std::vector<Reply> out;
  // PySequence_Fast returns a new reference (or null), which steal takes over without adding
  // another reference.
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), kMessage));
  // A failed conversion has set a Python error; clearing it lets the usage error be raised in its
  // place.
  if (!seq.is_valid()) {
    PyErr_Clear();
    raise_usage(kMessage);
  }
  // The length is read once from the fast sequence, which does not change while the loop runs.
  Py_ssize_t n = PySequence_Size(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference. On failure the pending Python error is raised as
    // it stands.
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    // A single element that is not a Reply rejects the whole value, and the partly filled vector
    // is discarded.
    if (!nb::isinstance<Reply>(item)) raise_usage(kMessage);
    out.push_back(nb::cast<const Reply&>(item));
  }
  return out;
}

// Registers the TaskStatus enum before Task, because the `status` property captures the enum
// object.
void bind_task(nb::module_& m) {
  // The statuses as a StrEnum: members equal the plain strings the files and queries use.
  nb::list members;
  // Each member's name is its string value in upper case, so "in_progress" becomes IN_PROGRESS.
  // Each member is passed to the functional StrEnum API as a (name, value) pair.
  for (Status status : {Status::kTodo, Status::kInProgress, Status::kFinished, Status::kFailed}) {
    std::string value(to_string(status));
    std::string name = value;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    members.append(nb::make_tuple(name, value));
  }
  // Passing module= sets the enum's __module__ to this extension module, so repr and pickling
  // locate it here.
  nb::object task_status = nb::module_::import_("enum").attr("StrEnum")(
      "TaskStatus", members, nb::arg("module") = m.attr("__name__"));
  task_status.attr("__doc__") =
      "A task's status. Each member is the `str` the task's files, queries and `get_status()`\n"
      "use, and compares equal to it.";
  m.attr("TaskStatus") = task_status;

  // Task wraps the record by value; every getter reads fields of that copy.
  nb::class_<Task>(m, "Task", "A `Task` is a task plus what assigns and validates it.")
      .def(
          "__init__",
          [](Task* self, nb::handle task, std::optional<std::string> label, nb::handle schema) {
            // The payload is converted first. A None label is stored as absent, and the schema is
            // converted only when one is given, otherwise Task::create's own schema stays.
            Task t = Task::create(py_to_value(task));
            t.label = std::move(label);
            if (!schema.is_none()) t.schema = schema_from_py(schema);
            // Placement-constructs only after all conversions, so a failed conversion leaves self
            // unbuilt.
            new (self) Task(std::move(t));
          },
          nb::arg("task").none(), nb::kw_only(), nb::arg("label").none() = nb::none(),
          nb::arg("schema").none() = nb::none())
      .def("is_todo", &Task::is_todo, "Check whether the task is waiting to be claimed.")
      .def("is_finished", &Task::is_finished, "Check whether the task finished.")
      .def("is_failed", &Task::is_failed, "Check whether the task failed.")
      .def("is_in_progress", &Task::is_in_progress,
           "Check whether an agent is working on the task.")
      .def("is_pending", &Task::is_pending,
           "Check whether the task still has work for an agent in this run.")
      .def(
          "is_cancelled", [](const Task& t) { return t.cancelled; },
          "Check whether this run has excluded the task from scheduling.")
      .def("get_id", [](const Task& t) { return t.id; })
      .def(
          "get_status", [](const Task& t) { return std::string(to_string(t.status)); },
          nb::sig("def get_status(self) -> typing.Literal['todo', 'in_progress', 'finished', "
                  "'failed']"),
          "`\"todo\"`, `\"in_progress\"`, `\"finished\"`, or `\"failed\"`.")
      .def_prop_ro(
          "status",
          [task_status](const Task& t) { return task_status(std::string(to_string(t.status))); },
          nb::for_getter(nb::sig("def status(self) -> TaskStatus")),
          "The task's status, a `TaskStatus` (equal to the `str` of `get_status()`).")
      .def("get_task", [](const Task& t) { return value_to_py(t.task); })
      .def("get_result",
           [](const Task& t) -> nb::object {
             return t.result ? value_to_py(*t.result) : nb::none();
           })
      .def("get_label", [](const Task& t) { return t.label; })
      .def(
          "get_schema", [](const Task& t) -> nb::object { return schema_to_py(t.schema); },
          "Optional schema the result must satisfy.")
      .def(
          "get_reporter", [](const Task& t) { return t.reporter; },
          "Name of the agent that created the task.")
      .def(
          "get_assignee", [](const Task& t) { return t.assignee; },
          "Name of the agent that claimed the task.")
      .def("get_created_at", [](const Task& t) { return t.created_at; })
      .def("get_started_at", [](const Task& t) { return stamp(t.started_at); })
      .def("get_finished_at", [](const Task& t) { return stamp(t.finished_at); })
      .def("get_failed_at", [](const Task& t) { return stamp(t.failed_at); })
      .def(
          "get_replies", [](const Task& t) { return replies_to_py(t.replies); },
          "The messages exchanged with the model, built on access so a handler that\n"
          "never asks never pays for them.")
      .def(
          "get_errors", [](const Task& t) { return t.errors; },
          "The failures recorded against the task, as events, in the order they\n"
          "happened. A failed tool call or request does not fail the task, so a\n"
          "finished task can carry some.")
      .def("__repr__", [](const Task& t) {
        // The repr shows only the id and status, both quoted by debug_quote.
        return "Task(id=" + text::debug_quote(t.id) +
               ", status=" + text::debug_quote(to_string(t.status)) + ")";
      });
}

// Registers Reply, which has a single factory and read-only getters.
void bind_reply(nb::module_& m) {
  nb::class_<Reply>(m, "Reply", "One entry in a task's replies, which an editor hands back.")
      .def_static(
          "user_text",
          [](std::string text) {
            // Builds a user reply holding one Text block. created_at is 0 until the reply is
            // stored, as the getter's docstring says.
            return Reply{{content::Text{std::move(text)}}, 0, Author::kUser};
          },
          nb::arg("text"), "A reply carrying one block of text.")
      .def(
          "get_author", [](const Reply& r) { return std::string(to_string(r.author)); },
          nb::sig("def get_author(self) -> typing.Literal['system', 'user', 'assistant']"),
          "`\"system\"`, `\"user\"`, or `\"assistant\"`.")
      .def("get_content",
           [](const Reply& r) {
             // Wraps each content block in its own ReplyContentBox, and the vector is converted to
             // a Python list. The reserve avoids regrowth for multi-block replies.
             std::vector<ReplyContentBox> out;
             out.reserve(r.content.size());
             for (const auto& b : r.content) out.push_back(ReplyContentBox{b});
             return out;
           })
      .def(
          "get_created_at", [](const Reply& r) { return r.created_at; },
          "Milliseconds since the epoch, zero on a reply built here until it is\nstored.")
      .def("__repr__", [](const Reply& r) {
        // The repr reports how many blocks the reply has, not their text.
        return "Reply(author=" + text::debug_quote(to_string(r.author)) +
               ", content=" + std::to_string(r.content.size()) + ")";
      });
}

// ReplyContent wraps one block variant. Each static factory builds one alternative, and the
// getters read it back by tag.
void bind_reply_content(nb::module_& m) {
  nb::class_<ReplyContentBox>(
      m, "ReplyContent",
      "One block inside a reply: text, a tool call, a tool result, or the model's\nreasoning.")
      .def_static(
          "text", [](std::string text) { return ReplyContentBox{content::Text{std::move(text)}}; },
          nb::arg("text"))
      .def_static(
          "tool_use",
          [](std::string id, std::string name, nb::handle input) {
            // input may be None or any value py_to_value accepts. It becomes the tool call's
            // structured input.
            return ReplyContentBox{
                content::ToolUse{std::move(id), std::move(name), py_to_value(input)}};
          },
          nb::arg("id"), nb::arg("name"), nb::arg("input").none())
      .def_static(
          "tool_result",
          [](std::string tool_use_id, std::string content, bool succeeded,
             std::optional<std::string> path) {
            // succeeded defaults to true and path to absent, so tool_result(id, text) records a
            // successful result with no path.
            return ReplyContentBox{content::ToolResult{std::move(tool_use_id), std::move(content),
                                                       succeeded, std::move(path)}};
          },
          nb::arg("tool_use_id"), nb::arg("content"), nb::arg("succeeded") = true,
          nb::arg("path").none() = nb::none())
      .def_static(
          "thinking",
          [](std::string thinking, std::string signature) {
            // Both the reasoning text and its signature are required.
            return ReplyContentBox{content::Thinking{std::move(thinking), std::move(signature)}};
          },
          nb::arg("thinking"), nb::arg("signature"))
      .def_static(
          "redacted_thinking",
          [](std::string data) {
            // The redacted data string is stored as given.
            return ReplyContentBox{content::RedactedThinking{std::move(data)}};
          },
          nb::arg("data"))
      .def(
          "get_kind", [](const ReplyContentBox& b) { return std::string(content_type(b.block)); },
          "The block's tag: `\"text\"`, `\"tool_use\"`, `\"tool_result\"`,\n`\"thinking\"`, or "
          "`\"redacted_thinking\"`.")
      .def(
          "get_data",
          [](const ReplyContentBox& b) {
            // Serialises the block to JSON, which carries a "type" tag, and then erases that tag
            // because get_kind already reports it.
            Json data = Json(content_to_json(b.block));
            data.erase("type");
            return value_to_py(data);
          },
          "The block's fields as a dict, without `kind`.")
      .def("__repr__", [](const ReplyContentBox& b) {
        // The repr shows only the block's tag.
        return "ReplyContent(kind=" + text::debug_quote(content_type(b.block)) + ")";
      });
}

namespace {

// Integer arguments of the per-kind constructors: unsigned, within their width.
template <class T>
T unsigned_arg(nb::handle value, const char* name) {
  // bool is a subclass of int in Python, so it is rejected explicitly; otherwise True would pass
  // as 1.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw nb::type_error((std::string("'") + name + "' must be an int").c_str());
  }
  // For a negative int or one above 2**64 - 1, this returns (unsigned long long)-1 with an
  // OverflowError set.
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  // Both overflow cases raise one OverflowError naming the argument. For example, attempt=-1 fails
  // the C conversion, and attempt=2**32 for a uint32 field fails the max check.
  if (PyErr_Occurred() || v > std::numeric_limits<T>::max()) {
    // The C-level error is cleared so that the named message replaces it.
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, (std::string("'") + name + "' is out of range").c_str());
    throw nb::python_error();
  }
  return static_cast<T>(v);
}

// Builds an Event holding only a name and data, which defaults to an empty JSON object. The task
// id, agent id and label keep their defaults.
Event kind(std::string_view name, Json data = Json::object()) {
  Event e{std::string(name)};
  e.data = std::move(data);
  return e;
}

// ASCII upper-casing, used to turn each event name into its class-constant name.
std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Registers Event with a mutable builder interface, read-only getters, class constants for every
// event name, and per-kind static constructors.
void bind_event(nb::module_& m) {
  using namespace event_names;
  auto cls =
      nb::class_<Event>(m, "Event", "An `Event` reports one thing that happened as agents work.");
  cls.def(nb::init<std::string>(), nb::arg("name"))
      .def(
          "data",
          [](nb::handle self, nb::handle data) {
            // Each builder mutates the Event behind self in place and returns the same Python
            // object wrapped in Self, so calls chain, as in Event(name).data(d).task_id(t).
            nb::cast<Event&>(self).data = py_to_value(data);
            return Self{self};
          },
          nb::arg("data").none())
      .def(
          "task_id",
          [](nb::handle self, std::string id) {
            nb::cast<Event&>(self).task_id = std::move(id);
            return Self{self};
          },
          nb::arg("task_id"))
      .def(
          "agent_id",
          [](nb::handle self, std::string id) {
            nb::cast<Event&>(self).agent_id = std::move(id);
            return Self{self};
          },
          nb::arg("agent_id"))
      .def("get_name", [](const Event& e) { return e.name; })
      .def("get_data", [](const Event& e) { return value_to_py(e.data); })
      .def("get_task_id", [](const Event& e) { return e.task_id; })
      .def("get_agent_id", [](const Event& e) { return e.agent_id; })
      .def("get_label", [](const Event& e) { return e.label; })
      .def("get_created_at", [](const Event& e) { return e.created_at; })
      .def(
          "log_line",
          [](const Event& e, bool color) -> std::optional<std::string> {
            // default_log_line gives no value for an event the log does not print. A single
            // trailing newline is dropped; an empty line stays empty.
            auto line = default_log_line(e, color);
            if (line && !line->empty() && line->back() == '\n') line->pop_back();
            return line;
          },
          nb::arg("color") = false,
          "The line the default log prints for this event, without its newline, or\n`None` "
          "for an event it does not print. `color` adds the terminal colour codes.")
      .def("__repr__", [](const Event& e) {
        // The repr always shows the name and task_id.
        std::string out =
            "Event(name=" + text::debug_quote(e.name) + ", task_id=" + text::debug_quote(e.task_id);
        // A failure says what went wrong where its data carries it as text.
        for (const char* field : {"kind", "message"}) {
          // When data is not a JSON object, neither field is appended.
          if (!e.data.is_object()) break;
          auto it = e.data.find(field);
          // Only string values are shown; a kind or message of any other JSON type is skipped.
          if (it != e.data.end() && it->is_string()) {
            out += std::string(", ") + field + "=" +
                   text::debug_quote(it->get_ref<const std::string&>());
          }
        }
        return out + ")";
      });

  // The constants, in the class's documented order.
  for (std::string_view name : {kRunStarted,         kRunFinished,
                                kTaskCreated,        kTaskStarted,
                                kTaskFinished,       kTaskFailed,
                                kTurnStarted,        kRequestStarted,
                                kRequestFinished,    kPromptRenderFailed,
                                kRequestFailed,      kRequestRetried,
                                kTextChunkReceived,  kToolCallRepaired,
                                kToolCallDeclined,   kToolCallStarted,
                                kToolCallFinished,   kToolCallFailed,
                                kKnowledgeWritten,   kKnowledgeRead,
                                kKnowledgeRemoved,   kKnowledgeListed,
                                kKnowledgeFailed,    kPolicyViolated,
                                kSchemaRetried,      kCompactionStarted,
                                kCompactionProgress, kCompactionFinished,
                                kCompactionFailed,   kTasksUnclaimable,
                                kWriteFailed,        kTaskDamaged,
                                kConditionsStopped,  tools::kToolThreadsExhausted,
                                kMcpServerStarted,   kMcpServerRestarted,
                                kMcpServerFailed,    kMcpToolSkipped,
                                kRequestFellBack,    kLeaseLost,
                                kApprovalRequested,  kApprovalGranted,
                                kApprovalDenied}) {
    // Each constant is a class attribute whose name is the upper-cased event name and whose value
    // is that name as a str.
    cls.attr(upper(name).c_str()) = nb::str(name.data(), name.size());
  }

  // These events carry no data, so each gets a zero-argument static constructor named after the
  // event itself.
  for (std::string_view name : {kRunStarted, kTaskCreated, kTaskStarted, kTaskFinished, kTaskFailed,
                                kTurnStarted, kKnowledgeListed}) {
    cls.def_static(std::string(name).c_str(), [name] { return kind(name); });
  }
  cls.def_static(
      "run_finished",
      [](nb::handle outcome) {
        // outcome may be any value py_to_value accepts, including None.
        return kind(kRunFinished, {{"outcome", py_to_value(outcome)}});
      },
      nb::arg("outcome").none());
  cls.def_static(
      "request_started",
      [](std::string model) {
        return kind(kRequestStarted, {{"model", model}});
      },
      nb::arg("model"));
  cls.def_static(
      "request_finished",
      [](std::string model, nb::handle usage) {
        // usage is converted as given, with no check of its shape.
        return kind(kRequestFinished, {{"model", model}, {"usage", py_to_value(usage)}});
      },
      nb::arg("model"), nb::arg("usage").none());
  cls.def_static(
      "request_failed",
      [](std::string model, std::string k, std::string message) {
        return kind(kRequestFailed, {{"model", model}, {"kind", k}, {"message", message}});
      },
      nb::arg("model"), nb::arg("kind"), nb::arg("message"));
  cls.def_static(
      "request_retried",
      [](std::string model, nb::handle attempt, nb::handle max_attempts, std::string k,
         std::string message) {
        // Both counters go through unsigned_arg, so a non-int raises TypeError and a negative or
        // too-large value raises OverflowError before the event exists.
        return kind(kRequestRetried,
                    {{"model", model},
                     {"attempt", unsigned_arg<std::uint32_t>(attempt, "attempt")},
                     {"max_attempts", unsigned_arg<std::uint32_t>(max_attempts, "max_attempts")},
                     {"kind", k},
                     {"message", message}});
      },
      nb::arg("model"), nb::arg("attempt"), nb::arg("max_attempts"), nb::arg("kind"),
      nb::arg("message"));
  cls.def_static(
      "prompt_render_failed",
      [](std::string expression, std::string message) {
        return kind(kPromptRenderFailed, {{"expression", expression}, {"message", message}});
      },
      nb::arg("expression"), nb::arg("message"));
  cls.def_static(
      "text_chunk_received",
      [](std::string content) {
        return kind(kTextChunkReceived, {{"content", content}});
      },
      nb::arg("content"));
  cls.def_static(
      "tool_call_repaired",
      [](std::string tool_name, std::string call_id, std::string k, std::string message) {
        return kind(
            kToolCallRepaired,
            {{"tool_name", tool_name}, {"call_id", call_id}, {"kind", k}, {"message", message}});
      },
      nb::arg("tool_name"), nb::arg("call_id"), nb::arg("kind"), nb::arg("message"));
  cls.def_static(
      "tool_call_declined",
      [](std::string tool_name, std::string k) {
        return kind(kToolCallDeclined, {{"tool_name", tool_name}, {"kind", k}});
      },
      nb::arg("tool_name"), nb::arg("kind"));
  cls.def_static(
      "tool_call_started",
      [](std::string tool_name, std::string call_id, nb::handle input) {
        return kind(
            kToolCallStarted,
            {{"tool_name", tool_name}, {"call_id", call_id}, {"input", py_to_value(input)}});
      },
      nb::arg("tool_name"), nb::arg("call_id"), nb::arg("input").none());
  cls.def_static(
      "tool_call_finished",
      [](std::string output) {
        return kind(kToolCallFinished, {{"output", output}});
      },
      nb::arg("output"));
  // Delegates to Event::tool_call_failed instead of kind(), so that method defines this event's
  // data layout.
  cls.def_static(
      "tool_call_failed", [](std::string message) { return Event::tool_call_failed(message); },
      nb::arg("message"));
  // The three knowledge events share one data shape, a single slug, and so share one constructor
  // body.
  for (std::string_view name : {kKnowledgeWritten, kKnowledgeRead, kKnowledgeRemoved}) {
    cls.def_static(
        std::string(name).c_str(),
        [name](std::string slug) {
          return kind(name, {{"slug", slug}});
        },
        nb::arg("slug"));
  }
  cls.def_static(
      "knowledge_failed",
      [](std::string action, std::string slug, std::string k, std::string message) {
        return kind(kKnowledgeFailed,
                    {{"action", action}, {"slug", slug}, {"kind", k}, {"message", message}});
      },
      nb::arg("action"), nb::arg("slug"), nb::arg("kind"), nb::arg("message"));
  cls.def_static(
      "policy_violated",
      [](std::string policy, nb::handle limit) {
        // limit accepts the full 64-bit unsigned range, unlike the 32-bit attempt and count
        // arguments.
        return kind(kPolicyViolated,
                    {{"policy", policy}, {"limit", unsigned_arg<std::uint64_t>(limit, "limit")}});
      },
      nb::arg("policy"), nb::arg("limit"));
  cls.def_static(
      "schema_retried",
      [](nb::handle attempt, nb::handle max_attempts, std::string k, std::string message) {
        // The same checks as for request_retried apply to attempt and max_attempts.
        return kind(kSchemaRetried,
                    {{"attempt", unsigned_arg<std::uint32_t>(attempt, "attempt")},
                     {"max_attempts", unsigned_arg<std::uint32_t>(max_attempts, "max_attempts")},
                     {"kind", k},
                     {"message", message}});
      },
      nb::arg("attempt"), nb::arg("max_attempts"), nb::arg("kind"), nb::arg("message"));
  cls.def_static(
      "compaction_started",
      [](std::string trigger, nb::handle total) {
        // total must fit in 32 bits unsigned; trigger is stored as given.
        return kind(kCompactionStarted,
                    {{"trigger", trigger}, {"total", unsigned_arg<std::uint32_t>(total, "total")}});
      },
      nb::arg("trigger"), nb::arg("total"));
  cls.def_static(
      "compaction_progress",
      [](std::string trigger, nb::handle completed, nb::handle total) {
        // completed and total are each checked for type and 32-bit range separately, with no check
        // that completed stays at or below total.
        return kind(kCompactionProgress,
                    {{"trigger", trigger},
                     {"completed", unsigned_arg<std::uint32_t>(completed, "completed")},
                     {"total", unsigned_arg<std::uint32_t>(total, "total")}});
      },
      nb::arg("trigger"), nb::arg("completed"), nb::arg("total"));
  cls.def_static(
      "compaction_finished",
      [](std::string trigger) {
        return kind(kCompactionFinished, {{"trigger", trigger}});
      },
      nb::arg("trigger"));
  cls.def_static(
      "compaction_failed",
      [](std::string trigger, std::string k, std::string message) {
        // Failure data follows the same kind and message pairing that Event's repr picks up.
        return kind(kCompactionFailed, {{"trigger", trigger}, {"kind", k}, {"message", message}});
      },
      nb::arg("trigger"), nb::arg("kind"), nb::arg("message"));
}

}  // namespace taskmill::py
