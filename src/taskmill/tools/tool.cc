#include "taskmill/tools/tool.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "taskmill/base/mutex.h"
#include "taskmill/base/runtime.h"
#include "taskmill/base/text.h"
#include "taskmill/mill/mill.h"
#include "taskmill/mill/store.h"
#include "taskmill/prompts/builtin.h"
#include "taskmill/prompts/template.h"

namespace taskmill::tools {

namespace {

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
  return std::nullopt;
}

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
  handler = std::make_shared<const ToolHandler>(std::move(h));
  return *this;
}

const Json& Tool::schema_document() const { return (schema ? schema : default_schema())->source(); }

ToolHandler racing_handler(std::function<Event(const Json&)> function) {
  auto shared = std::make_shared<std::function<Event(const Json&)>>(std::move(function));
  return [shared](const Json& arguments, const ToolContext& context) -> Event {
    struct Slot {
      Mutex mutex;
      std::optional<Event> event GUARDED_BY(mutex);
      runtime::Event done;
    };
    auto slot = std::make_shared<Slot>();
    runtime::Runtime::get().post([shared, slot, arguments] {
      Event e = (*shared)(arguments);
      {
        MutexLock lock(slot->mutex);
        slot->event = std::move(e);
      }
      slot->done.set();
    });
    if (!slot->done.wait(context.stop)) return failed("tool call cancelled");
    MutexLock lock(slot->mutex);
    return std::move(*slot->event);
  };
}

std::optional<std::size_t> find_tool(const std::vector<Tool>& tools, std::string_view called) {
  return text::resolve_tool_name(
      tools.size(), [&](std::size_t i) -> const std::string& { return tools[i].name; }, called);
}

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
  if (finished_ok) {
    event.data.erase("output_path");
    if (has("repairs") && d.at("repairs").empty()) event.data.erase("repairs");
    return event;
  }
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

std::string render(const ToolContext& context, std::string_view key,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string_view text = prompts::builtin(key);
  if (context.mill) return context.mill->prompt().render(text, values);
  return prompts::render_template_values(text, values);
}

bool write_out(Event& event, std::string_view call_id, const ToolContext& context) {
  if (!context.task_id || !context.mill) return false;
  const std::string& output = event.data.at("output").get_ref<const std::string&>();
  auto relative = store::write_tool_output(context.mill->dir(), *context.task_id, call_id, output);
  if (!relative) return false;

  // Preview: at most 2,000 bytes, never splitting a character, cut after the last newline.
  std::size_t end = std::min(output.size(), kPreviewBytes);
  while (end > 0 && end < output.size() &&
         (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80) {
    --end;
  }
  std::string_view preview(output.data(), end);
  if (auto nl = preview.rfind('\n'); nl != std::string_view::npos)
    preview = preview.substr(0, nl + 1);

  std::string notice = render(context, "tool_output_offloaded",
                              {{"size", format_size(output.size())},
                               {"path", (context.mill->dir() / *relative).string()},
                               {"preview_size", format_size(preview.size())},
                               {"preview", std::string(preview)}});
  event.data["output"] = std::string(kPersistedOpen) + notice + "\n" + std::string(kPersistedClose);
  event.data["output_path"] = *relative;
  return true;
}

void cap_results(std::vector<Event>& events, const std::vector<std::string>& names,
                 const std::vector<std::string>& call_ids, const ToolContext& context) {
  auto is_finished = [](const Event& e) { return e.name == event_names::kToolCallFinished; };
  auto output_of = [](const Event& e) -> const std::string& {
    return e.data.at("output").get_ref<const std::string&>();
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    if (!is_finished(e)) continue;
    if (output_of(e).empty()) {
      e.data["output"] = render(context, "tool_output_empty", {{"tool", names[i]}});
    } else if (output_of(e).size() > kMaxOutputBytes) {
      write_out(e, call_ids[i], context);
    }
  }
  auto total = [&] {
    std::size_t sum = 0;
    for (const auto& e : events) {
      auto key = is_finished(e) ? "output" : "message";
      if (e.data.is_object() && e.data.contains(key) && e.data.at(key).is_string()) {
        sum += e.data.at(key).get_ref<const std::string&>().size();
      }
    }
    return sum;
  };
  while (total() > kMaxBatchBytes) {
    std::optional<std::size_t> longest;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!is_finished(events[i]) || output_of(events[i]).starts_with(kPersistedOpen)) continue;
      if (!longest || output_of(events[i]).size() >= output_of(events[*longest]).size())
        longest = i;
    }
    if (!longest || !write_out(events[*longest], call_ids[*longest], context)) break;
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

Event failed(std::string message, std::string_view kind) {
  Event e = failed(std::move(message));
  e.data["kind"] = std::string(kind);
  return e;
}

}  // namespace taskmill::tools
