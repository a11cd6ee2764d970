// Tools: what the model may call by name with a JSON object of arguments. A Tool is an
// immutable value once built (name, description, argument schema, timeout rule, concurrency
// flag, handler); the handler is shared between copies.
//
// A handler runs on a runtime pool thread, blocking, and reports its outcome as one Event:
// "tool_call_finished" with a string `output`, or "tool_call_failed" with a string `message`
// and a failure `kind`. It must watch ToolContext::stop for the end of the run (or the end of
// its time budget) where it may block for long.
//
// Thread contract: Tool and ToolContext are immutable and may be shared across threads;
// handlers of concurrent tools run at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"
#include "taskmill/records/event.h"
#include "taskmill/schema/schema.h"

namespace taskmill {
class Mill;
}

namespace taskmill::tools {

// Where the file tools (read, write, edit, list, glob, grep) may reach.
enum class FileAccess {
  kAnywhere,          // wherever the process may reach; `..` and absolute paths included
  kWorkingDirectory,  // only inside the working directory, symbolic links resolved
};

struct ToolContext {
  std::filesystem::path dir;            // relative paths in arguments resolve against it
  std::optional<std::string> agent_id;  // the calling agent
  std::optional<std::string> task_id;   // the task the call belongs to
  std::shared_ptr<Mill> mill;
  std::stop_token stop;  // the end of the run, or of this call's time budget
  FileAccess file_access = FileAccess::kAnywhere;
};

using ToolHandler = std::function<Event(const Json& arguments, const ToolContext& context)>;

// Whether a call with these (validated) arguments needs a person's approval before it runs.
// A rule that cannot answer (a host predicate that raised) answers true: the call waits.
using ApprovalRule = std::function<bool(const Json& arguments)>;

// How long one call may take.
struct TimeoutRule {
  enum class Kind { kNone, kFixed, kFromArgument };
  Kind kind = Kind::kNone;
  std::chrono::milliseconds fixed{0};
  std::string argument;  // kFromArgument: an integer argument in milliseconds
  std::chrono::milliseconds default_duration{0};
  std::chrono::milliseconds maximum{0};

  static TimeoutRule none() { return {}; }
  static TimeoutRule fixed_for(std::chrono::milliseconds d) {
    TimeoutRule r;
    r.kind = Kind::kFixed;
    r.fixed = d;
    return r;
  }
  static TimeoutRule from_argument(std::string name, std::chrono::milliseconds default_duration,
                                   std::chrono::milliseconds maximum) {
    TimeoutRule r;
    r.kind = Kind::kFromArgument;
    r.argument = std::move(name);
    r.default_duration = default_duration;
    r.maximum = maximum;
    return r;
  }
  // The bound for a call with these arguments; none means no bound (zero counts as none).
  std::optional<std::chrono::milliseconds> effective(const Json& arguments) const;
};

struct Tool {
  std::string name;
  std::optional<std::string> description;  // trimmed
  schema::SchemaRef schema;                // default: {"type":"object","properties":{}}
  TimeoutRule timeout;
  std::shared_ptr<const ToolHandler> handler;
  bool concurrent = false;
  // The handler returns promptly and never waits on a model, a program or the host: without
  // a time budget it runs on the calling agent's thread, sparing two thread hand-offs.
  bool runs_inline = false;
  // Set when calls may need approval (see ApprovalRule); none: they never do.
  std::shared_ptr<const ApprovalRule> approval;

  // A tool with that name and the defaults.
  static Tool named(std::string name);
  Tool& with_description(std::string_view text);
  // Compiles the argument schema; an error is the programming-error text
  // "tool `NAME` declares a schema that does not compile: ...".
  Result<void> with_schema(const Json& document);
  Tool& with_handler(ToolHandler handler);
  Tool& with_concurrent(bool value) {
    concurrent = value;
    return *this;
  }
  Tool& with_timeout(TimeoutRule rule) {
    timeout = std::move(rule);
    return *this;
  }
  // Every call needs approval (no rule given), or those the rule picks.
  Tool& with_approval(ApprovalRule rule = nullptr) {
    if (!rule) rule = [](const Json&) { return true; };
    approval = std::make_shared<const ApprovalRule>(std::move(rule));
    return *this;
  }

  // The argument schema's source document (for requests and correctives).
  const Json& schema_document() const;
};

// Tools known only inside a run, once asked (the tools of a tool server). Before each
// request to the model the agent asks each of its sources for its tools as they are now.
//
// Thread contract: tools() is called by every agent that holds the source, at the same time.
class ToolSource {
 public:
  virtual ~ToolSource() = default;
  // The source's tools for an agent whose other tools take the names in `taken` (a tool of
  // the source may not take one of those; it is left out, with a warning). An error means
  // the source cannot be used now: the task fails with it.
  virtual Result<std::vector<Tool>> tools(const ToolContext& context,
                                          const std::vector<std::string>& taken) const = 0;
  // How events and errors name the source (never a secret).
  virtual std::string display_name() const = 0;
};

// A handler from a function of the arguments alone that may not watch the run itself (a
// Python-defined tool): the call races the function against the context's stop, and a stop
// first ends it as tool_call_failed "tool call cancelled" and abandons the function. The
// function runs on the runtime's host-code lane, so abandoned ones never hold up the
// blocking pool; when that lane is full of abandoned calls the call fails at once, naming
// the cause, and a "tool_threads_exhausted" warning is emitted.
ToolHandler racing_handler(std::function<Event(const Json& arguments)> function,
                           std::string tool_name = "");

// A warning of the run, emitted by racing_handler: a Python tool call could not start
// because calls of Python tools abandoned at their time-out still run on every thread the
// host's code may have. Data: `tool_name`, `abandoned` (how many still run).
inline constexpr std::string_view kToolThreadsExhausted = "tool_threads_exhausted";

// Resolves a called name among tools: exact match on the trimmed name first, then a unique
// match of normalised names (lower case, '-' as '_', a trailing "_tool" dropped on names
// longer than five characters). Returns the index.
std::optional<std::size_t> find_tool(const std::vector<Tool>& tools, std::string_view called);

// Checks and normalises the event a handler returned (see tool.cc for the rules).
Event validate_tool_event(Event event, std::string_view tool_name);

// Replaces empty outputs and offloads outputs too large for the model (one over 50,000
// bytes, then the largest while the batch exceeds 200,000 bytes) to
// tasks/<task>/outputs/<call id>.txt. A failed call's message over 50,000 bytes is offloaded
// the same way, and cut to 50,000 bytes with a note saying so when it cannot be saved.
// `names[i]` and `call_ids[i]` belong to `events[i]`.
void cap_results(std::vector<Event>& events, const std::vector<std::string>& names,
                 const std::vector<std::string>& call_ids, const ToolContext& context);

// Offloads one finished output or failed message, setting `output_path`; false when nothing
// was written.
bool write_out(Event& event, std::string_view call_id, const ToolContext& context);

// "50.0 KB" and the like.
std::string format_size(std::size_t bytes);

inline constexpr std::size_t kMaxOutputBytes = 50'000;
inline constexpr std::size_t kMaxBatchBytes = 200'000;
inline constexpr std::size_t kPreviewBytes = 2'000;
inline constexpr std::string_view kPersistedOpen = "<persisted-output>";
inline constexpr std::string_view kPersistedClose = "</persisted-output>";

// Renders a built-in template through the context's Mill (host overrides apply).
std::string render(const ToolContext& context, std::string_view key,
                   const std::vector<std::pair<std::string, std::string>>& values);

// Shorthands for handler outcomes.
Event finished(std::string output);
Event failed(std::string message);
Event failed(std::string message, std::string_view kind);

}  // namespace taskmill::tools
