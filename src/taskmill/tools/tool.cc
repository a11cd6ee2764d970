/*
 * Builds Tool values, each with a compiled schema and a handler shared through a shared_ptr. Runs
 * blocking functions on the host lane while a waiter honours the stop signal. Also resolves called
 * names, checks the events handlers return, and keeps result text within a per-call and a
 * per-batch byte cap by writing overlong text to files under the Mill directory.
 * validate_tool_event removes `output_path`, which only write_out sets, so events must pass
 * validation before cap_results offloads them.
 */
#include "taskmill/tools/tool.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "taskmill/base/host_lane.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/runtime.h"
#include "taskmill/base/text.h"
#include "taskmill/mill/mill.h"
#include "taskmill/mill/store.h"
#include "taskmill/prompts/builtin.h"
#include "taskmill/prompts/template.h"

namespace taskmill::tools {

namespace {

// Compiled once, on first use: an object schema with no declared properties.
const schema::SchemaRef& default_schema() {
  static const schema::SchemaRef schema =
      *schema::Schema::compile(Json{{"type", "object"}, {"properties", Json::object()}});
  return schema;
}

bool is_string_array(const Json& v) {
  return v.is_array() &&
         std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

Event invalid(std::string_view tool_name, std::string_view what) {
  Event e = failed("tool `" + std::string(tool_name) + "` returned " + std::string(what));
  return e;
}

}  // namespace

// For kFromArgument the argument is read as milliseconds. Unsigned values are clamped to
// INT64_MAX, while negative or non-integer values keep the default. The result is then capped at
// `maximum`, and zero means no timeout: with a maximum of 120000, 500000 gives 120000, -5 gives
// the default, and 0 gives none.
std::optional<std::chrono::milliseconds> TimeoutRule::effective(const Json& arguments) const {
  switch (kind) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kFixed:
      return fixed;
    case Kind::kFromArgument: {
      std::chrono::milliseconds d = default_duration;
      if (arguments.is_object()) {
        auto it = arguments.find(argument);
        if (it != arguments.end()) {
          if (it->is_number_unsigned()) {
            d = std::chrono::milliseconds(
                std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
          } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            d = std::chrono::milliseconds(it->get<std::int64_t>());
          }
        }
      }
      d = std::min(d, maximum);
      if (d.count() == 0) return std::nullopt;
      return d;
    }
  }
  // Reached only for a kind value outside the enumerators.
  return std::nullopt;
}

// Starts with the default schema, so a tool never given with_schema still has one.
Tool Tool::named(std::string name) {
  Tool t;
  t.name = std::move(name);
  t.schema = default_schema();
  return t;
}

Tool& Tool::with_description(std::string_view text) {
  description = std::string(text::trim(text));
  return *this;
}

// On a compile failure the previous schema stays in place and the error names the tool.
Result<void> Tool::with_schema(const Json& document) {
  auto compiled = schema::Schema::compile(document);
  if (!compiled) {
    return fail(Error::message("tool `" + name + "` declares a schema that does not compile: " +
                               compiled.error().display()));
  }
  schema = std::move(*compiled);
  return {};
}

Tool& Tool::with_handler(ToolHandler h) {
  // Held behind a shared_ptr, so copies of a Tool share one handler.
  handler = std::make_shared<const ToolHandler>(std::move(h));
  return *this;
}

const Json& Tool::schema_document() const { return (schema ? schema : default_schema())->source(); }

// Runs `function` on the host lane and waits until it is done or the stop fires. The Slot is
// shared with the posted job, so the job can still write its result after a cancelled waiter has
// returned.
ToolHandler racing_handler(std::function<Event(const Json&)> function, std::string tool_name) {
  auto shared = std::make_shared<std::function<Event(const Json&)>>(std::move(function));
  return [shared, tool_name](const Json& arguments, const ToolContext& context) -> Event {
    struct Slot {
      Mutex mutex;
      std::optional<Event> event GUARDED_BY(mutex);
      runtime::Event done;
    };
    auto slot = std::make_shared<Slot>();
    auto call = runtime::HostLane::get().post([shared, slot, arguments] {
      Event e = (*shared)(arguments);
      {
        MutexLock lock(slot->mutex);
        slot->event = std::move(e);
      }
      slot->done.set();
    });
    // No lane thread was available: a warning event carrying the abandoned count goes to the Mill
    // when there is one, and the call fails with the rendered notice.
    if (!call) {
      std::vector<std::pair<std::string, std::string>> values = {
          {"tool", tool_name},
          {"abandoned", std::to_string(call.error().abandoned)},
      };
      if (context.mill) {
        Event warning{std::string(kToolThreadsExhausted)};
        warning.agent_id = context.agent_id.value_or("");
        warning.task_id = context.task_id.value_or("");
        warning.data = {{"tool_name", tool_name}, {"abandoned", call.error().abandoned}};
        context.mill->emit(std::move(warning));
      }
      return failed(render(context, "tool_threads_exhausted", values));
    }
    if (!slot->done.wait(context.stop)) {
      // A function that does not watch the stop may run on; its thread is given up on.
      call->abandon();
      return failed("tool call cancelled");
    }
    // The wait succeeded, so `done` was set after the event was stored under this mutex.
    MutexLock lock(slot->mutex);
    return std::move(*slot->event);
  };
}

std::optional<std::size_t> find_tool(const std::vector<Tool>& tools, std::string_view called) {
  return text::resolve_tool_name(
      tools.size(), [&](std::size_t i) -> const std::string& { return tools[i].name; }, called);
}

// Accepts tool_call_finished with a string output (plus an optional string output_path and
// string-array repairs), or tool_call_failed with a string message and no `reason`. Anything else
// becomes a failure naming the tool.
Event validate_tool_event(Event event, std::string_view tool_name) {
  const Json& d = event.data;
  auto has = [&](std::string_view key) { return d.is_object() && d.contains(key); };
  auto repairs_ok = [&] { return !has("repairs") || is_string_array(d.at("repairs")); };
  bool finished_ok = event.name == event_names::kToolCallFinished && has("output") &&
                     d.at("output").is_string() &&
                     (!has("output_path") || d.at("output_path").is_string()) && repairs_ok();
  bool failed_ok = event.name == event_names::kToolCallFailed && has("message") &&
                   d.at("message").is_string() && !has("reason") && repairs_ok();
  if (!finished_ok && !failed_ok) {
    return invalid(tool_name,
                   "an invalid event; expected tool_call_finished with string output or "
                   "tool_call_failed with string message");
  }
  event.data.erase("output_path");  // only an offload (cap_results) sets it
  if (finished_ok) {
    if (has("repairs") && d.at("repairs").empty()) event.data.erase("repairs");
    return event;
  }
  // A failure without a kind becomes execution_failed; a given kind must be one of the three
  // strings listed.
  if (!has("kind")) {
    event.data["kind"] = "execution_failed";
  } else {
    const Json& kind = d.at("kind");
    if (!kind.is_string() ||
        (kind != "execution_failed" && kind != "schema_failed" && kind != "not_found")) {
      return invalid(tool_name, "an invalid failure kind");
    }
  }
  return event;
}

// For example 1023 gives "1023 B", 1536 gives "1.5 KB", and 1048576 gives "1.0 MB".
std::string format_size(std::size_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%zu B", bytes);
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return buf;
}

// Fills the built-in prompt for `key`, through the Mill's prompt renderer when a Mill is present
// and the plain template renderer otherwise.
std::string render(const ToolContext& context, std::string_view key,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string_view text = prompts::builtin(key);
  if (context.mill) return context.mill->prompt().render(text, values);
  return prompts::render_template_values(text, values);
}

namespace {

// The text a result carries to the model: a finished call's output, a failed call's message.
const char* text_key(const Event& e) {
  // Any event not named tool_call_finished is read through its `message`.
  return e.name == event_names::kToolCallFinished ? "output" : "message";
}

bool has_text(const Event& e) {
  const char* key = text_key(e);
  return e.data.is_object() && e.data.contains(key) && e.data.at(key).is_string();
}

const std::string& text_of(const Event& e) {
  return e.data.at(text_key(e)).get_ref<const std::string&>();
}

// At most `limit` bytes of `text`, never splitting a character.
std::string_view head(std::string_view text, std::size_t limit) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx). For "abé" (bytes a, b, 0xC3, 0xA9) with a
  // limit of 3, byte 3 is a continuation, so the result is "ab".
  std::size_t end = std::min(text.size(), limit);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace

// Needs a task id, a Mill and a string text. It writes the full text to a file and replaces it
// with a notice wrapped in the persisted markers, plus output_path. On false the event is left
// unchanged.
bool write_out(Event& event, std::string_view call_id, const ToolContext& context) {
  if (!context.task_id || !context.mill || !has_text(event)) return false;
  const std::string& output = text_of(event);
  auto relative = store::write_tool_output(context.mill->dir(), *context.task_id, call_id, output);
  if (!relative) return false;

  // Preview: at most 2,000 bytes, never splitting a character, cut after the last newline.
  std::string_view preview = head(output, kPreviewBytes);
  // Cut back to the last newline only when the preview is shorter than the output; a preview with
  // no newline keeps its byte cut.
  if (preview.size() < output.size()) {
    if (auto nl = preview.rfind('\n'); nl != std::string_view::npos)
      preview = preview.substr(0, nl + 1);
  }

  std::string notice = render(context, "tool_output_offloaded",
                              {{"size", format_size(output.size())},
                               {"path", (context.mill->dir() / *relative).string()},
                               {"preview_size", format_size(preview.size())},
                               {"preview", std::string(preview)}});
  event.data[text_key(event)] =
      std::string(kPersistedOpen) + notice + "\n" + std::string(kPersistedClose);
  event.data["output_path"] = *relative;
  return true;
}

// `names` and `call_ids` run parallel to `events`. The first pass handles each event alone; the
// second offloads finished outputs until the whole batch fits.
void cap_results(std::vector<Event>& events, const std::vector<std::string>& names,
                 const std::vector<std::string>& call_ids, const ToolContext& context) {
  auto is_finished = [](const Event& e) { return e.name == event_names::kToolCallFinished; };
  // A failed call's text is capped as a finished one's is (a failing build can print
  // megabytes); when it cannot be saved it is cut, with a note that says so.
  auto offload = [&](std::size_t i) {
    Event& e = events[i];
    if (write_out(e, call_ids[i], context)) return true;
    // A finished output that could not be saved stays whole, and false stops the batch loop.
    if (is_finished(e)) return false;
    const std::string& text = text_of(e);
    std::string_view kept = head(text, kMaxOutputBytes);
    e.data["message"] = std::string(kept) + render(context, "tool_output_cut",
                                                   {{"size", format_size(text.size())},
                                                    {"shown", format_size(kept.size())}});
    return true;
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    if (!has_text(e)) continue;
    // An empty finished output is replaced by a notice naming the tool.
    if (is_finished(e) && text_of(e).empty()) {
      e.data["output"] = render(context, "tool_output_empty", {{"tool", names[i]}});
    } else if (text_of(e).size() > kMaxOutputBytes) {
      offload(i);
    }
  }
  auto total = [&] {
    std::size_t sum = 0;
    for (const auto& e : events) {
      if (has_text(e)) sum += text_of(e).size();
    }
    return sum;
  };
  while (total() > kMaxBatchBytes) {
    std::optional<std::size_t> longest;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (!has_text(e) || text_of(e).starts_with(kPersistedOpen)) continue;
      // A failed call's text within the single-call cap is a message, not output to move.
      if (!is_finished(e)) continue;
      // Takes the longest finished text not yet offloaded; with `>=`, ties go to the later event.
      if (!longest || text_of(e).size() >= text_of(events[*longest]).size()) longest = i;
    }
    // Ends when nothing is left to move or the chosen text could not be saved, so the batch may
    // still exceed the cap.
    if (!longest || !offload(*longest)) break;
  }
}

Event finished(std::string output) {
  Event e{std::string(event_names::kToolCallFinished)};
  e.data = Json{{"output", std::move(output)}};
  return e;
}

Event failed(std::string message) {
  Event e{std::string(event_names::kToolCallFailed)};
  e.data = Json{{"message", std::move(message)}};
  return e;
}

// The kind must be execution_failed, schema_failed or not_found, or validate_tool_event rejects
// the event.
Event failed(std::string message, std::string_view kind) {
  Event e = failed(std::move(message));
  e.data["kind"] = std::string(kind);
  return e;
}

}  // namespace taskmill::tools
