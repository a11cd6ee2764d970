/*
 * Converts events to and from JSON and renders one event as a short log line. from_json accepts
 * two layouts: a `name` with a separate `data` member, or an `event` key whose leftover members
 * form the payload. default_log_line asks choose for a symbol and message keyed by event name. For
 * names choose does not handle it returns none. Otherwise it prefixes the subject built from the
 * agent and task ids, truncates the message, and optionally colours the symbol.
 */
#include "taskmill/records/event.h"

#include <unistd.h>

#include <cstdlib>

#include "taskmill/base/text.h"

namespace taskmill {

namespace event_names {
// Pairs each known event name with its list of payload member names. The table is built once, on
// the first call.
const std::vector<NameInfo>& all() {
  static const std::vector<NameInfo> table = {
      {kRunStarted, {}},
      {kRunFinished, {"outcome"}},
      {kTaskCreated, {}},
      {kTaskStarted, {}},
      {kTaskFinished, {}},
      {kTaskFailed, {}},
      {kTurnStarted, {}},
      {kRequestStarted, {"model"}},
      {kRequestFinished, {"model", "usage"}},
      {kRequestFailed, {"model", "kind", "message"}},
      {kRequestRetried, {"model", "attempt", "max_attempts", "kind", "message"}},
      {kRequestFellBack, {"model", "fallback_model", "kind", "message"}},
      {kTextChunkReceived, {"content"}},
      {kToolCallStarted, {"tool_name", "call_id", "input"}},
      {kToolCallFinished, {"output"}},
      {kToolCallFailed, {"kind", "message"}},
      {kToolCallDeclined, {"tool_name", "kind"}},
      {kToolCallRepaired, {"tool_name", "call_id", "kind", "message"}},
      {kSchemaRetried, {"attempt", "max_attempts", "kind", "message"}},
      {kPolicyViolated, {"policy", "limit"}},
      {kCompactionStarted, {"trigger", "total"}},
      {kCompactionProgress, {"trigger", "completed", "total"}},
      {kCompactionFinished, {"trigger"}},
      {kCompactionFailed, {"trigger", "kind", "message"}},
      {kKnowledgeRead, {"slug"}},
      {kKnowledgeWritten, {"slug"}},
      {kKnowledgeRemoved, {"slug"}},
      {kKnowledgeListed, {}},
      {kKnowledgeFailed, {"action", "slug", "kind", "message"}},
      {kPromptRenderFailed, {"expression", "message"}},
      {kApprovalRequested, {"tool_name", "call_id", "input"}},
      {kApprovalGranted, {"tool_name", "call_id"}},
      {kApprovalDenied, {"tool_name", "call_id", "reason"}},
  };
  return table;
}
}  // namespace event_names

// Covers only started, finished and failed; task_created does not count.
bool is_task_event(std::string_view name) {
  using namespace event_names;
  return name == kTaskStarted || name == kTaskFinished || name == kTaskFailed;
}

bool is_recorded_failure(std::string_view name) {
  using namespace event_names;
  return name == kRequestFailed || name == kToolCallFailed || name == kKnowledgeFailed ||
         name == kCompactionFailed || name == kPromptRenderFailed || name == kMcpServerFailed;
}

// Sets only the name and a payload whose kind is always "execution_failed"; ids, label and time
// keep their defaults.
Event Event::tool_call_failed(std::string message) {
  Event e{std::string(event_names::kToolCallFailed)};
  e.data = Json{{"kind", "execution_failed"}, {"message", std::move(message)}};
  return e;
}

Json Event::to_json() const {
  Json j = Json::object();
  j["agent_id"] = agent_id;
  j["created_at"] = created_at;
  j["data"] = data;
  // The label is written only when set, so a missing label reads back as unset.
  if (label) j["label"] = *label;
  j["name"] = name;
  j["task_id"] = task_id;
  return j;
}

std::string Event::to_json_line() const { return to_compact(to_json()); }

Result<Event> Event::from_json(const Json& value) {
  // Copies the value and hands it to the rvalue overload, which consumes it.
  Json copy = value;
  return from_json(std::move(copy));
}

Result<Event> Event::from_json(Json&& value) {
  if (!value.is_object()) {
    return fail(ErrorKind::kJson, invalid_type(json_kind(value), "struct Event"));
  }
  Event event;
  Json rest = std::move(value);
  // These two members are dropped first, so in the older layout they never become part of the
  // payload.
  rest.erase("template");
  rest.erase("directive");

  // Each member that is read is erased from rest, so in the `event` layout whatever remains is
  // exactly the payload. A created_at that is present but not readable as u64 fails the whole
  // parse.
  if (auto it = rest.find("created_at"); it != rest.end()) {
    auto n = read_u64(rest, "created_at");
    if (!n) return fail(n.error());
    event.created_at = *n;
    rest.erase(it);
  }
  // The two plain string fields share the same read, assign and erase steps through a pointer to
  // each member.
  for (auto [key, field] :
       {std::pair{"agent_id", &event.agent_id}, std::pair{"task_id", &event.task_id}}) {
    if (auto it = rest.find(key); it != rest.end()) {
      auto s = read_string(rest, key);
      if (!s) return fail(s.error());
      *field = std::move(*s);
      rest.erase(it);
    }
  }
  if (auto it = rest.find("label"); it != rest.end()) {
    auto s = read_optional_string(rest, "label");
    if (!s) return fail(s.error());
    event.label = std::move(*s);
    rest.erase(it);
  }

  // In the current layout, data is taken as it is, or an empty object when absent; other leftover
  // members are ignored.
  if (rest.contains("name")) {
    auto name = read_string(rest, "name");
    if (!name) return fail(name.error());
    event.name = std::move(*name);
    auto it = rest.find("data");
    event.data = it == rest.end() ? Json::object() : std::move(*it);
    return event;
  }
  // A record with neither `name` nor `event` is rejected.
  if (!rest.contains("event")) return fail(ErrorKind::kJson, missing_field("event"));
  auto name = read_string(rest, "event");
  if (!name) return fail(name.error());
  event.name = std::move(*name);
  rest.erase("event");
  // Older logs kept the payload's members at the top level.
  if (auto it = rest.find("data"); it != rest.end() && rest.size() == 1) {
    event.data = std::move(*it);
  } else {
    event.data = std::move(rest);
  }
  return event;
}

// ---------------------------------------------------------------------------------------
// Default log line

namespace {

// Every log line starts with one of these symbols; color_code and the loud test in
// default_log_line both key off them.
constexpr std::string_view kBang = "!";
constexpr std::string_view kDot = "\u00b7";
constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kRetry = "\u21bb";
constexpr std::string_view kCheck = "\u2713";
constexpr std::string_view kCross = "\u2717";
constexpr std::string_view kBlank = " ";

// Returns null both for a non-object and for a missing key, so callers can probe any payload
// without checking its type first.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Prints "?" when the member is missing or not a string, so a malformed payload still yields a
// line.
std::string text_of(const Json& data, std::string_view key) {
  const Json* v = member(data, key);
  return v && v->is_string() ? v->get<std::string>() : "?";
}

// Accepts unsigned integers and non-negative signed ones; negatives, floats and every other type
// give none.
std::optional<std::uint64_t> u64_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return std::nullopt;
}

std::string count_of(const Json& data, std::string_view key) {
  auto n = u64_of(member(data, key));
  return n ? std::to_string(*n) : "?";
}

// " in 4.2s" when the payload says how long until the next attempt, so a reader knows the
// run is waiting, not stuck.
std::string wait_text(const Json& data) {
  const auto wait = u64_of(member(data, "wait_ms"));
  if (!wait) return "";
  const std::uint64_t ms = *wait;
  // From ten seconds up, whole seconds rounded half up: 12,600 ms gives " in 13s".
  if (ms >= 10'000) return " in " + std::to_string((ms + 500) / 1000) + "s";
  // Below ten seconds, tenths rounded half up: 4,249 ms gives 42 tenths, " in 4.2s"; 9,960 ms
  // gives 100 tenths, " in 10.0s".
  const std::uint64_t tenths = (ms + 50) / 100;
  return " in " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

// " (kind): message", each part only when it is a string.
std::string suffix(const Json& data) {
  std::string out;
  if (const Json* k = member(data, "kind"); k && k->is_string()) {
    out += " (" + k->get<std::string>() + ")";
  }
  if (const Json* m = member(data, "message"); m && m->is_string()) {
    out += ": " + m->get<std::string>();
  }
  return out;
}

// A string literal with quotes and escapes, the way the log has always quoted values.
std::string quoted(const Json* v) {
  if (!v) return "?";
  // A value that is not a string prints as compact JSON, without quotes.
  if (!v->is_string()) return to_compact(*v);
  return text::debug_quote(v->get_ref<const std::string&>());
}

// `absent` is used only when the member is missing; a value that is not a string prints as compact
// JSON.
std::string plain(const Json* v, std::string_view absent) {
  if (!v) return std::string(absent);
  return v->is_string() ? v->get<std::string>() : to_compact(*v);
}

// Only a JSON boolean true counts; the string "true" or the number 1 do not.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// Prints "read_file path:start–end" with an inclusive end: offset 10 and limit 5 give ":10–14".
// With an offset but no limit, the range stays open after the dash.
std::string read_file_summary(const Json& input) {
  std::string out = "read_file " + plain(member(input, "path"), "?");
  if (const Json* offset = member(input, "offset")) {
    auto start = u64_of(offset);
    out += ":" + (start ? std::to_string(*start) : std::string("?")) + "\u2013";
    if (const Json* limit = member(input, "limit")) {
      auto count = u64_of(limit);
      // A zero or unreadable limit, an unreadable start, or a sum past UINT64_MAX prints "?" for
      // the end.
      if (start && count && *count != 0 && *start <= UINT64_MAX - *count) {
        out += std::to_string(*start + *count - 1);
      } else {
        out += "?";
      }
    }
  }
  // column and length are appended only when present, and each prints "?" if it is not a
  // non-negative integer.
  for (std::string_view key : {"column", "length"}) {
    if (member(input, key)) out += " " + std::string(key) + "=" + count_of(input, key);
  }
  return out;
}

// The summary of a tool call, or none when the call prints nothing.
std::optional<std::string> tool_summary(const Json& data) {
  // Chooses a format by tool name. Unknown tools print their string `command` after " $ ", or else
  // their whole input as compact JSON.
  std::string tool = text_of(data, "tool_name");
  // A missing input is replaced by this empty object, so `input` always binds and every member
  // lookup simply finds nothing.
  static const Json kEmpty = Json::object();
  const Json* in = member(data, "input");
  const Json& input = in ? *in : kEmpty;
  auto path_or_dot = [&] { return plain(member(input, "path"), "."); };

  if (tool == "glob") {
    return "glob " + quoted(member(input, "pattern")) + " in " + path_or_dot();
  }
  if (tool == "grep") {
    std::string out = "grep " + quoted(member(input, "pattern")) + " in " + path_or_dot();
    for (std::string_view key : {"glob", "type", "output_mode", "syntax"}) {
      if (const Json* v = member(input, key)) {
        // output_mode prints under the shorter key "mode"; the other keys keep their names.
        out += " " + std::string(key == "output_mode" ? "mode" : key) + "=" + quoted(v);
      }
    }
    return out;
  }
  if (tool == "read_file") return read_file_summary(input);
  if (tool == "write_file") return "write_file " + plain(member(input, "path"), "?");
  if (tool == "edit_file") {
    return "edit_file " + plain(member(input, "path"), "?") +
           (is_true(member(input, "replace_all")) ? " (all occurrences)" : "");
  }
  if (tool == "list_directory") {
    return "list_directory " + path_or_dot() +
           (is_true(member(input, "recursive")) ? " (recursive)" : "");
  }
  if (tool == "fetch") return "fetch " + plain(member(input, "url"), "?");
  if (tool == "event") {
    std::string name = plain(member(input, "name"), "?");
    // An event tool call naming task_finished, and any finish call, print no line.
    if (name == event_names::kTaskFinished) return std::nullopt;
    return "event " + name;
  }
  if (tool == "finish") return std::nullopt;
  if (tool == "knowledge") {
    std::string action = text_of(input, "action");
    if (action == "list") return std::string("knowledge list");
    return "knowledge " + action + " " + plain(member(input, "slug"), "?");
  }
  if (tool == "task") {
    std::string action = text_of(input, "action");
    std::string out;
    if (action == "task" || action == "edit" || action == "result") {
      // The id defaults to "current" when omitted; a list shows its mql text or "all".
      out = "task " + action + " " + plain(member(input, "id"), "current");
    } else if (action == "list") {
      out = "task list " + plain(member(input, "mql"), "all");
    } else {
      out = "task " + action;
    }
    if (action == "edit" || action == "create") {
      if (const Json* label = member(input, "label")) out += " label=" + quoted(label);
    }
    return out;
  }
  if (const Json* command = member(input, "command"); command && command->is_string()) {
    return tool + " $ " + command->get<std::string>();
  }
  return tool + " " + to_compact(input);
}

// "t-3, t-4 wait for an agent labelled "x"; bound agents serve: "y", no label".
std::string unclaimable_message(const Json& d) {
  // Served labels print as quoted JSON strings, and an entry that is not a string prints "no
  // label".
  auto label_text = [](const Json& label) {
    return label.is_string() ? to_compact(label) : std::string("no label");
  };
  std::string ids;
  std::size_t count = 0;
  if (const Json* list = member(d, "task_ids"); list && list->is_array()) {
    count = list->size();
    // At most ten ids are listed: twelve print the first ten followed by " and 2 more".
    for (std::size_t i = 0; i < list->size() && i < 10; ++i) {
      ids += (i ? ", " : "") + plain(&(*list)[i], "?");
    }
    if (list->size() > 10) ids += " and " + std::to_string(list->size() - 10) + " more";
  }
  const Json* label = member(d, "label");
  // Exactly one id takes "waits"; any other count, zero included, takes "wait".
  std::string out =
      ids + (count == 1 ? " waits" : " wait") + " for an agent " +
      (label && label->is_string() ? "labelled " + to_compact(*label) : "without a label");
  const Json* served = member(d, "served");
  // A missing, non-array or empty served list ends the message with "; no agent is bound".
  if (!served || !served->is_array() || served->empty()) return out + "; no agent is bound";
  out += "; bound agents serve: ";
  for (std::size_t i = 0; i < served->size(); ++i)
    out += (i ? ", " : "") + label_text((*served)[i]);
  return out;
}

// A symbol and an untruncated message; default_log_line adds the subject and applies the length
// limit.
struct Line {
  std::string_view symbol;
  std::string message;
};

// Maps each printed event name to its symbol and message; none means the event prints no line.
std::optional<Line> choose(const Event& event) {
  using namespace event_names;
  const Json& d = event.data;
  const std::string& n = event.name;
  if (n == kRunStarted) return Line{kDot, "started"};
  if (n == kRunFinished) {
    const Json* outcome = member(d, "outcome");
    // Only these two string outcomes print bare.
    if (outcome && outcome->is_string() && (*outcome == "drained" || *outcome == "cancelled")) {
      return Line{kDot, outcome->get<std::string>()};
    }
    // A single-member object with a known key gives a stop line. Any other outcome falls through
    // to "finished: " plus text_of, which prints "?" when the outcome is not a string.
    if (outcome && outcome->is_object() && outcome->size() == 1) {
      if (const Json* limit = member(*outcome, "policy_violated"); limit && limit->is_string()) {
        return Line{kCross, "stopped: " + limit->get<std::string>() + " limit exceeded"};
      }
      if (const Json* what = member(*outcome, "write_failed"); what && what->is_string()) {
        return Line{kCross, "stopped: could not write " + what->get<std::string>()};
      }
    }
    return Line{kDot, "finished: " + text_of(d, "outcome")};
  }
  if (n == kTaskCreated) return Line{kDot, "created"};
  if (n == kTaskStarted) return Line{kArrow, "started"};
  if (n == kTaskFinished) return Line{kCheck, "finished"};
  if (n == kTaskFailed) return Line{kCross, "failed" + suffix(d)};
  if (n == kRequestFailed) return Line{kCross, "request failed" + suffix(d)};
  if (n == kRequestRetried || n == kSchemaRetried) {
    // Both names share one format, for example "request retry 2/5 in 1.5s (rate_limit): slow
    // down".
    std::string what = n == kRequestRetried ? "request retry " : "schema retry ";
    return Line{kRetry, what + count_of(d, "attempt") + "/" + count_of(d, "max_attempts") +
                            wait_text(d) + suffix(d)};
  }
  if (n == kRequestFellBack) {
    return Line{kRetry, "request falls back from " + text_of(d, "model") + " to " +
                            text_of(d, "fallback_model") + suffix(d)};
  }
  if (n == kPolicyViolated) {
    std::string policy = text_of(d, "policy");
    // A cost limit is an amount of money, not a count.
    const Json* limit = member(d, "limit");
    // A cost limit prints as a JSON number followed by " USD". Other policies print a count, and
    // time adds "ms": a time limit of 60000 gives "time limit exceeded: 60000ms".
    std::string amount = policy == "cost" && limit && limit->is_number()
                             ? to_compact(*limit) + " USD"
                             : count_of(d, "limit");
    return Line{kCross,
                policy + " limit exceeded: " + amount + (policy == "time" ? "ms" : "") + suffix(d)};
  }
  if (n == kToolCallFailed) return Line{kBang, text_of(d, "tool_name") + " failed" + suffix(d)};
  if (n == kKnowledgeFailed) {
    return Line{kBang, "knowledge " + text_of(d, "action") + " " + text_of(d, "slug") + " failed" +
                           suffix(d)};
  }
  if (n == kCompactionStarted) {
    return Line{kDot, "compacting context (" + text_of(d, "trigger") +
                          "): " + count_of(d, "total") + " chunks"};
  }
  if (n == kCompactionProgress) {
    return Line{kDot, "compacting context (" + text_of(d, "trigger") + "): " +
                          count_of(d, "completed") + "/" + count_of(d, "total") + " chunks"};
  }
  if (n == kCompactionFinished)
    return Line{kDot, "context compacted (" + text_of(d, "trigger") + ")"};
  if (n == kCompactionFailed) {
    return Line{kCross, "compaction failed (" + text_of(d, "trigger") + ")" + suffix(d)};
  }
  if (n == kPromptRenderFailed) return Line{kCross, "prompt render failed" + suffix(d)};
  if (n == kTasksUnclaimable) return Line{kBang, unclaimable_message(d)};
  if (n == kWriteFailed) {
    return Line{kCross, "could not write " + text_of(d, "path") + " (" + text_of(d, "change") +
                            "): " + text_of(d, "message")};
  }
  if (n == kTaskDamaged) return Line{kBang, text_of(d, "folder") + ": " + text_of(d, "message")};
  if (n == kLeaseLost) return Line{kBang, "lease lost: " + text_of(d, "message")};
  if (n == kApprovalRequested) {
    return Line{kBang, text_of(d, "tool_name") + " waits for approval (call " +
                           text_of(d, "call_id") + ")"};
  }
  if (n == kApprovalGranted || n == kApprovalDenied) {
    std::string line = text_of(d, "tool_name") + (n == kApprovalGranted ? " approved" : " denied");
    if (const Json* by = member(d, "by"); by && by->is_string())
      line += " by " + by->get<std::string>();
    // The reason goes through suffix as a message. Since text_of always returns a string, a
    // missing reason prints ": ?".
    if (n == kApprovalDenied) line += suffix(Json{{"message", text_of(d, "reason")}});
    return Line{n == kApprovalGranted ? kCheck : kCross, line};
  }
  if (n == kConditionsStopped) {
    return Line{kBang, "conditions stopped after " + count_of(d, "applied") +
                           " actions started by " + text_of(d, "event") + " (" +
                           count_of(d, "dropped") + " not taken)"};
  }
  if (n == kMcpServerStarted) {
    return Line{kDot, "tool server " + text_of(d, "server") + " started: " + count_of(d, "tools") +
                          " tools"};
  }
  if (n == kMcpServerRestarted) {
    return Line{kBang, "tool server " + text_of(d, "server") + " restarted" + suffix(d)};
  }
  if (n == kMcpServerFailed)
    return Line{kCross, "tool server " + text_of(d, "server") + " failed" + suffix(d)};
  if (n == kMcpToolSkipped) {
    return Line{kBang, "tool server " + text_of(d, "server") + ": " + text_of(d, "tool_name") +
                           " skipped" + suffix(d)};
  }
  // Tool calls print under the blank symbol; a none summary suppresses the whole line.
  if (n == kToolCallStarted) {
    auto summary = tool_summary(d);
    if (!summary) return std::nullopt;
    return Line{kBlank, std::move(*summary)};
  }
  // Names not handled above, text chunks and request starts among them, print nothing.
  return std::nullopt;
}

// Returns the terminal SGR colour parameter for a symbol; the blank symbol gets none, so it is
// never wrapped in escape codes.
std::string_view color_code(std::string_view symbol) {
  if (symbol == kBang || symbol == kRetry) return "33";
  if (symbol == kArrow) return "36";
  if (symbol == kCheck) return "32";
  if (symbol == kCross) return "31";
  if (symbol == kDot) return "90";
  return {};
}

}  // namespace

std::optional<std::string> default_log_line(const Event& event, bool color) {
  auto line = choose(event);
  if (!line) return std::nullopt;

  std::string subject;
  // The subject is "agent / task" when both ids are set, whichever id is set otherwise, and "run"
  // when neither is.
  if (!event.agent_id.empty() && !event.task_id.empty()) {
    subject = event.agent_id + " / " + event.task_id;
  } else if (!event.agent_id.empty()) {
    subject = event.agent_id;
  } else if (!event.task_id.empty()) {
    subject = event.task_id;
  } else {
    subject = "run";
  }
  subject = text::compact_whitespace(subject);

  // Warning, failure and retry lines may run to 240 characters; all others are cut at 120.
  bool loud = line->symbol == kBang || line->symbol == kCross || line->symbol == kRetry;
  std::string message =
      text::truncate_chars(text::compact_whitespace(line->message), loud ? 240 : 120);

  std::string out;
  auto code = color_code(line->symbol);
  if (color && !code.empty()) {
    out += "\x1b[" + std::string(code) + "m" + std::string(line->symbol) + "\x1b[0m";
  } else {
    out += line->symbol;
  }
  // A "run" subject is followed by one space and every other subject by two.
  out += " " + subject + (subject == "run" ? " " : "  ") + message + "\n";
  return out;
}

// Colour is used only when stderr is a terminal and NO_COLOR is unset; any value of NO_COLOR, even
// an empty one, turns it off.
bool stderr_wants_color() { return isatty(STDERR_FILENO) && std::getenv("NO_COLOR") == nullptr; }

}  // namespace taskmill
