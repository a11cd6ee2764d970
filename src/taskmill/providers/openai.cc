#include "taskmill/providers/openai.h"

#include "taskmill/providers/sse.h"

namespace taskmill::providers {

namespace {

std::string joined_text(const Message& message) {
  std::string text;
  bool first = true;
  for (const auto& block : message.content) {
    if (const auto* piece = std::get_if<TextBlock>(&block)) {
      if (!first) text += '\n';
      text += piece->text;
      first = false;
    }
  }
  return text;
}

bool has_text(const Message& message) {
  for (const auto& block : message.content) {
    if (std::holds_alternative<TextBlock>(block)) return true;
  }
  return false;
}

void append_user(const Message& message, Json& out) {
  for (const auto& block : message.content) {
    if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
      out.push_back(Json{
          {"role", "tool"}, {"tool_call_id", result->tool_use_id}, {"content", result->content}});
    }
  }
  if (has_text(message)) out.push_back(Json{{"role", "user"}, {"content", joined_text(message)}});
}

void append_assistant(const Message& message, Json& out) {
  bool any_text = false;
  for (const auto& block : message.content) {
    if (const auto* piece = std::get_if<TextBlock>(&block))
      any_text = any_text || !piece->text.empty();
  }
  Json entry = {{"role", "assistant"},
                {"content", any_text ? Json(joined_text(message)) : Json(nullptr)}};
  Json calls = Json::array();
  for (const auto& block : message.content) {
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      calls.push_back(
          Json{{"id", use->id},
               {"type", "function"},
               {"function", {{"name", use->name}, {"arguments", to_compact(use->input)}}}});
    }
  }
  if (!calls.empty()) entry["tool_calls"] = std::move(calls);
  out.push_back(std::move(entry));
}

// The choice this response is assembled from. Only one is ever requested, but a server that
// streams several (n > 1) tags each chunk's choice with its "index": pieces of other choices
// must not be mixed in.
const Json* first_choice(const Json& event) {
  const Json* choices = json_member(event, "choices");
  if (!choices || !choices->is_array()) return nullptr;
  for (const auto& choice : *choices) {
    const Json* index = json_member(choice, "index");
    if (!index || json_as_u64(*index) == 0u) return &choice;
  }
  return nullptr;
}

// Content given as an array of typed parts (Mistral's reasoning models): text parts are
// text, thinking parts (a string, or an array of text parts) are reasoning.
void add_content_parts(const Json& parts, ResponseBuilder& builder) {
  for (const auto& part : parts) {
    auto type = json_string(part, "type");
    if (type == "text") {
      builder.add_text(json_string(part, "text").value_or(""));
    } else if (type == "thinking") {
      const Json* thinking = json_member(part, "thinking");
      if (!thinking) continue;
      if (thinking->is_string()) {
        builder.add_thinking(thinking->get_ref<const std::string&>());
      } else if (thinking->is_array()) {
        for (const auto& inner : *thinking) {
          if (json_string(inner, "type") == "text") {
            builder.add_thinking(json_string(inner, "text").value_or(""));
          }
        }
      }
    }
  }
}

ResponseStatus finish_status(std::string_view reason) {
  if (reason == "tool_calls") return ResponseStatus::kToolUse;
  if (reason == "length") return ResponseStatus::kOutputTruncated;
  if (reason == "content_filter") return ResponseStatus::kRefused;
  return ResponseStatus::kEndTurn;
}

// Servers of this family that fail mid-answer send {"error": {...}} as a chunk, some with the
// HTTP status as its code. It is read as that status's error response would be.
ProviderError in_stream_error(const Json& event, const Json& error) {
  std::uint16_t status = 500;
  if (auto code = json_u64(error, "code"); code && *code >= 400 && *code <= 599) {
    status = static_cast<std::uint16_t>(*code);
  }
  return Endpoint::classify(status, to_compact(event), std::nullopt,
                            [](std::uint16_t code, std::string_view body) {
                              return OpenAiChat::instance().classify_error(code, body);
                            });
}

}  // namespace

const OpenAiChat& OpenAiChat::instance() {
  static const OpenAiChat protocol(false);
  return protocol;
}

const OpenAiChat& OpenAiChat::with_cache_key() {
  static const OpenAiChat protocol(true);
  return protocol;
}

Result<Json> OpenAiChat::serialize_tool(const ToolSpec& tool) {
  if (!tool.description) return fail(ErrorKind::kMessage, description_required(tool.name));
  return Json{
      {"type", "function"},
      {"function",
       {{"name", tool.name}, {"description", *tool.description}, {"parameters", tool.schema}}}};
}

Result<Json> OpenAiChat::serialize(const ModelRequest& request) const {
  Json messages = Json::array();
  if (!request.system.empty()) {
    messages.push_back(Json{{"role", "system"}, {"content", request.system}});
  }
  for (const auto& message : request.messages) {
    switch (message.role) {
      case Role::kSystem:
        break;
      case Role::kUser:
        append_user(message, messages);
        break;
      case Role::kAssistant:
        append_assistant(message, messages);
        break;
    }
  }
  Json body = {{"model", request.model},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}},
               {"messages", std::move(messages)}};
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      auto entry = serialize_tool(tool);
      if (!entry) return fail(entry.error());
      tools.push_back(std::move(*entry));
    }
    body["tools"] = std::move(tools);
  }
  if (request.reasoning_effort != ReasoningEffort::kOff) {
    body["reasoning_effort"] = to_string(request.reasoning_effort);
  }
  // The prefix needs nothing more: it is serialised the same way every turn, which is all
  // the API's automatic caching asks for.
  if (sends_cache_key_ && request.prompt_cache == PromptCache::kOn && !request.cache_key.empty())
    body["prompt_cache_key"] = request.cache_key;
  return body;
}

void OpenAiChat::decode(const Json& event, ResponseBuilder& builder) const {
  if (const Json* error = json_member(event, "error"); error && error->is_object()) {
    builder.stream_error = in_stream_error(event, *error);
    return;
  }
  if (auto model = json_string(event, "model")) builder.model = std::string(*model);
  if (const Json* choice = first_choice(event)) {
    if (const Json* delta = json_member(*choice, "delta")) {
      auto reasoning = json_string(*delta, "reasoning_content");
      if (!reasoning || reasoning->empty()) reasoning = json_string(*delta, "reasoning");
      if (reasoning && !reasoning->empty()) builder.add_thinking(*reasoning);

      if (const Json* content = json_member(*delta, "content")) {
        if (content->is_string()) {
          builder.add_text(content->get_ref<const std::string&>());
        } else if (content->is_array()) {
          add_content_parts(*content, builder);
        }
      }

      const Json* calls = json_member(*delta, "tool_calls");
      if (calls && calls->is_array()) {
        for (const auto& call : *calls) {
          static const Json kEmpty = Json::object();
          const Json* function = json_member(call, "function");
          const Json& f = function ? *function : kEmpty;
          auto key =
              builder.open_tool_call(json_u64(call, "index"), json_string(call, "id").value_or(""),
                                     json_string(f, "name").value_or(""));
          builder.add_arguments(key, json_string(f, "arguments").value_or(""));
        }
      }
    }
    if (auto reason = json_string(*choice, "finish_reason")) {
      builder.status = finish_status(*reason);
      builder.finished = true;
    }
  }
  const Json* usage = json_member(event, "usage");
  if (usage && !usage->is_null()) {
    builder.usage.input_tokens = json_u64(*usage, "prompt_tokens").value_or(0);
    builder.usage.output_tokens = json_u64(*usage, "completion_tokens").value_or(0);
    if (const Json* details = json_member(*usage, "prompt_tokens_details")) {
      builder.usage.cache_read_tokens = json_u64(*details, "cached_tokens").value_or(0);
    }
  }
}

std::optional<ProviderError> OpenAiChat::classify_error(std::uint16_t status,
                                                        std::string_view body) const {
  if (status != 400) return std::nullopt;
  auto parsed = parse_wire_json(body);
  if (!parsed) return std::nullopt;
  const Json* error = json_member(*parsed, "error");
  if (!error) return std::nullopt;
  auto code = json_string(*error, "code");
  RequestErrorKind kind;
  if (code == "content_filter") {
    kind = RequestErrorKind::kSafetyFilterTriggered;
  } else if (code == "model_not_found") {
    kind = RequestErrorKind::kModelNotFound;
  } else {
    return std::nullopt;
  }
  return ProviderError::of(kind, std::string(json_string(*error, "message").value_or("")));
}

Headers OpenAiChat::auth_headers(std::string_view api_key) const {
  return {{"Authorization", "Bearer " + std::string(api_key)}};
}

}  // namespace taskmill::providers
