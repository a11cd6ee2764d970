#include "taskmill/providers/anthropic.h"

#include <algorithm>
#include <array>

#include "taskmill/providers/sse.h"

namespace taskmill::providers {

namespace {

std::string_view role_name(Role role) { return role == Role::kAssistant ? "assistant" : "user"; }

// The block's wire object, or none for a block that is not sent.
std::optional<Json> block_json(const ContentBlock& block) {
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    return Json{{"type", "text"}, {"text", text->text}};
  }
  if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
    return Json{{"type", "tool_use"},
                {"id", use->id},
                {"name", use->name},
                {"input", use->input.is_object() ? use->input : Json::object()}};
  }
  if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
    return Json{{"type", "tool_result"},
                {"tool_use_id", result->tool_use_id},
                {"content", result->content},
                {"is_error", !result->succeeded}};
  }
  if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
    // The API rejects reasoning it cannot verify, so unsigned thinking stays home.
    if (thinking->signature.empty()) return std::nullopt;
    return Json{
        {"type", "thinking"}, {"thinking", thinking->thinking}, {"signature", thinking->signature}};
  }
  const auto& redacted = std::get<RedactedThinkingBlock>(block);
  return Json{{"type", "redacted_thinking"}, {"data", redacted.data}};
}

// The API allows four breakpoints; marked blocks end the prefixes the next request may read.
const Json& cache_mark() {
  static const Json kMark = {{"type", "ephemeral"}};
  return kMark;
}

// Marks the last block of a serialised message that the API lets carry a breakpoint (not
// reasoning, not empty text); false when there is none.
bool mark_message_end(Json& message) {
  Json& content = message["content"];
  for (auto it = content.rbegin(); it != content.rend(); ++it) {
    const std::string type = (*it)["type"].get<std::string>();
    if (type == "thinking" || type == "redacted_thinking") continue;
    if (type == "text" && (*it)["text"].get_ref<const std::string&>().empty()) continue;
    (*it)["cache_control"] = cache_mark();
    return true;
  }
  return false;
}

// The system prompt as text blocks: the part every task of the agent shares, marked, then the
// part particular to this task. Empty parts are left out (the API refuses empty text blocks).
Json system_blocks(const ModelRequest& request) {
  std::string_view system = request.system;
  const std::size_t split = std::min(request.system_shared_bytes, system.size());
  Json blocks = Json::array();
  if (split > 0) {
    blocks.push_back(Json{{"type", "text"},
                          {"text", std::string(system.substr(0, split))},
                          {"cache_control", cache_mark()}});
  }
  if (split < system.size()) {
    blocks.push_back(Json{{"type", "text"}, {"text", std::string(system.substr(split))}});
  }
  return blocks;
}

// Breakpoints after the tools, the shared system prompt, the message the previous request
// ended with (so what that request wrote is read back exactly, however many blocks the turn
// added since) and the last message (written for the next request).
void place_breakpoints(Json& body) {
  if (auto tools = body.find("tools"); tools != body.end() && !tools->empty()) {
    tools->back()["cache_control"] = cache_mark();
  }
  Json& messages = body["messages"];
  if (messages.empty()) return;
  mark_message_end(messages.back());
  for (std::size_t i = messages.size() - 1; i-- > 1;) {
    if (messages[i]["role"] == "assistant") {
      mark_message_end(messages[i - 1]);
      break;
    }
  }
}

// Anthropic counts cached input apart from input_tokens; the usage reported upwards counts
// all of it, as the OpenAI protocol does.
void read_input_usage(const Json& usage, TokenUsage& out) {
  auto count = [&](std::string_view key) { return json_u64(usage, key).value_or(0); };
  out.cache_read_tokens = count("cache_read_input_tokens");
  out.cache_write_tokens = count("cache_creation_input_tokens");
  out.input_tokens = count("input_tokens") + out.cache_read_tokens + out.cache_write_tokens;
}

std::string_view string_or_empty(const Json& object, std::string_view key) {
  return json_string(object, key).value_or("");
}

ResponseStatus stop_status(std::string_view reason, ResponseStatus current, bool& overflow) {
  if (reason == "end_turn") return ResponseStatus::kEndTurn;
  if (reason == "stop_sequence") return ResponseStatus::kStopSequence;
  if (reason == "tool_use") return ResponseStatus::kToolUse;
  if (reason == "max_tokens") return ResponseStatus::kOutputTruncated;
  if (reason == "refusal") return ResponseStatus::kRefused;
  if (reason == "pause_turn") return ResponseStatus::kPauseTurn;
  if (reason == "model_context_window_exceeded") {
    overflow = true;
    return current;
  }
  return ResponseStatus::kEndTurn;
}

// The HTTP status each of the API's error types is answered with outside a stream.
std::uint16_t status_of_error_type(std::string_view type) {
  struct Entry {
    std::string_view type;
    std::uint16_t status;
  };
  static constexpr Entry kStatuses[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401},
      {"billing_error", 402},         {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},
      {"timeout_error", 504},         {"overloaded_error", 529},
  };
  for (const auto& entry : kStatuses) {
    if (entry.type == type) return entry.status;
  }
  return 500;  // an unknown failure on the provider's side
}

// An "error" event is the provider giving up mid-answer; it is read exactly as the same error
// returned as an HTTP response would be, so overloaded and api errors are retried.
ProviderError in_stream_error(const Json& event) {
  const Json* error = json_member(event, "error");
  const std::uint16_t status =
      status_of_error_type(error ? json_string(*error, "type").value_or("") : "");
  return Endpoint::classify(status, to_compact(event), std::nullopt,
                            [](std::uint16_t code, std::string_view body) {
                              return AnthropicMessages::instance().classify_error(code, body);
                            });
}

}  // namespace

const AnthropicMessages& AnthropicMessages::instance() {
  static const AnthropicMessages protocol;
  return protocol;
}

bool AnthropicMessages::reasoning_enabled(std::string_view model, ReasoningEffort effort) {
  if (effort == ReasoningEffort::kOff) return false;
  static constexpr std::array<std::string_view, 7> kThinkingModels = {
      "opus-4-6", "opus-4-7", "opus-4-8", "sonnet-4-6", "sonnet-5", "fable", "mythos"};
  for (auto marker : kThinkingModels) {
    if (model.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

Result<Json> AnthropicMessages::serialize(const ModelRequest& request) const {
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    if (message.role == Role::kSystem) continue;
    Json content = Json::array();
    for (const auto& block : message.content) {
      if (auto object = block_json(block)) content.push_back(std::move(*object));
    }
    messages.push_back(Json{{"role", role_name(message.role)}, {"content", std::move(content)}});
  }
  const bool cached = request.prompt_cache == PromptCache::kOn;
  Json body = {{"messages", std::move(messages)},
               {"model", request.model},
               {"stream", true},
               {"system",
                cached && !request.system.empty() ? system_blocks(request) : Json(request.system)}};
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (reasoning_enabled(request.model, request.reasoning_effort)) {
    body["thinking"] = Json{{"type", "adaptive"}, {"display", "summarized"}};
    body["output_config"] = Json{{"effort", to_string(request.reasoning_effort)}};
  }
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      if (!tool.description) return fail(ErrorKind::kMessage, description_required(tool.name));
      tools.push_back(Json{
          {"name", tool.name}, {"description", *tool.description}, {"input_schema", tool.schema}});
    }
    body["tools"] = std::move(tools);
  }
  if (cached) place_breakpoints(body);
  return body;
}

void AnthropicMessages::decode(const Json& event, ResponseBuilder& builder) const {
  auto type = json_string(event, "type");
  if (!type) return;
  if (*type == "message_start") {
    static const Json kEmpty = Json::object();
    const Json* message = json_member(event, "message");
    const Json& m = message ? *message : kEmpty;
    builder.model = std::string(json_string(m, "model").value_or("unknown"));
    if (const Json* usage = json_member(m, "usage")) read_input_usage(*usage, builder.usage);
  } else if (*type == "content_block_start") {
    const Json* block = json_member(event, "content_block");
    if (!block) return;
    auto block_type = json_string(*block, "type");
    if (block_type == "redacted_thinking") {
      builder.add_redacted_thinking(string_or_empty(*block, "data"));
    } else if (block_type == "tool_use") {
      builder.open_tool_call(json_u64(event, "index").value_or(0), string_or_empty(*block, "id"),
                             string_or_empty(*block, "name"));
    }
  } else if (*type == "content_block_delta") {
    const Json* delta = json_member(event, "delta");
    if (!delta) return;
    auto delta_type = json_string(*delta, "type");
    if (delta_type == "text_delta") {
      builder.add_text(string_or_empty(*delta, "text"));
    } else if (delta_type == "thinking_delta") {
      builder.add_thinking(string_or_empty(*delta, "thinking"));
    } else if (delta_type == "signature_delta") {
      builder.add_signature(string_or_empty(*delta, "signature"));
    } else if (delta_type == "input_json_delta") {
      // Only blocks opened as tool_use collect arguments: the input of a server-side tool
      // (web search, code execution) is the provider's business, and a call without id or
      // name could be neither dispatched nor sent back.
      auto key = ToolCallKey::index(json_u64(event, "index").value_or(0));
      if (builder.has_tool_call(key)) {
        builder.add_arguments(key, string_or_empty(*delta, "partial_json"));
      }
    }
  } else if (*type == "message_delta") {
    const Json* delta = json_member(event, "delta");
    std::string_view reason =
        delta ? json_string(*delta, "stop_reason").value_or("end_turn") : "end_turn";
    builder.status = stop_status(reason, builder.status, builder.context_exceeded);
    const Json* usage = json_member(event, "usage");
    builder.usage.output_tokens = usage ? json_u64(*usage, "output_tokens").value_or(0) : 0;
    // The API now repeats the input counts here, final; older streams give them only at the
    // start.
    if (usage && json_member(*usage, "input_tokens")) read_input_usage(*usage, builder.usage);
  } else if (*type == "message_stop") {
    builder.finished = true;
  } else if (*type == "error") {
    builder.stream_error = in_stream_error(event);
  }
}

std::optional<ProviderError> AnthropicMessages::classify_error(std::uint16_t status,
                                                               std::string_view body) const {
  if (status != 400) return std::nullopt;
  auto parsed = parse_wire_json(body);
  if (!parsed) return std::nullopt;
  const Json* error = json_member(*parsed, "error");
  if (!error || json_string(*error, "type") != "not_found_error") return std::nullopt;
  return ProviderError::of(RequestErrorKind::kModelNotFound,
                           std::string(string_or_empty(*error, "message")));
}

Headers AnthropicMessages::auth_headers(std::string_view api_key) const {
  return {{"x-api-key", std::string(api_key)}, {"anthropic-version", std::string(kVersion)}};
}

}  // namespace taskmill::providers
