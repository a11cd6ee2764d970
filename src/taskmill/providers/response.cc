/*
 * Implements ResponseBuilder's accumulation and the tolerant JSON readers the protocols decode
 * with. Each add_* method first passes the piece's length to admit, which charges it against one
 * byte budget shared by all content kinds. Once a piece is refused, exceeded_ stays set and every
 * later piece is dropped as well. Text, thinking and signature pieces extend the last block when
 * it has the same kind, so blocks keep arrival order and a change of kind starts a new block. Tool
 * calls stay ToolCall blocks, found by key, until into_response, which consumes the builder,
 * parses each call's argument text and moves every block into the ModelResponse.
 */
#include "taskmill/providers/response.h"

#include "taskmill/base/text.h"
#include "taskmill/providers/sse.h"

namespace taskmill::providers {

// The bound is compared as bytes > max_bytes_ - bytes_, so the sum cannot overflow and bytes_
// never passes max_bytes_. Example: max 10, 8 used, a piece of 3 gives 3 > 2, so it is refused and
// exceeded_ is set; a later 1-byte piece is refused too.
bool ResponseBuilder::admit(std::size_t bytes) {
  if (exceeded_ || bytes > max_bytes_ - bytes_) {
    exceeded_ = true;
    return false;
  }
  bytes_ += bytes;
  return true;
}

void ResponseBuilder::add_text(std::string_view text) {
  // Empty text returns before admit, so it uses no budget, makes no block and sends no event.
  // Refused text is not reported either; only stored text reaches the callback.
  if (text.empty() || !admit(text.size())) return;
  if (!blocks_.empty()) {
    if (auto* last = std::get_if<TextBlock>(&blocks_.back())) {
      last->text.append(text);
    } else {
      blocks_.emplace_back(TextBlock{std::string(text)});
    }
  } else {
    blocks_.emplace_back(TextBlock{std::string(text)});
  }
  if (on_event_) on_event_(stream::TextChunk{std::string(text)});
}

ThinkingBlock& ResponseBuilder::thinking_block() {
  // Thinking after a text or tool block opens a new block. A signature arriving after such a block
  // therefore lands in a new thinking block with empty reasoning.
  if (blocks_.empty() || !std::holds_alternative<ThinkingBlock>(blocks_.back())) {
    blocks_.emplace_back(ThinkingBlock{});
  }
  return std::get<ThinkingBlock>(blocks_.back());
}

void ResponseBuilder::add_thinking(std::string_view text) {
  if (text.empty() || !admit(text.size())) return;
  thinking_block().thinking.append(text);
}

void ResponseBuilder::add_signature(std::string_view text) {
  if (text.empty() || !admit(text.size())) return;
  thinking_block().signature.append(text);
}

void ResponseBuilder::add_redacted_thinking(std::string_view data) {
  // There is no empty check, so even empty data adds a block once admitted. Refused data adds
  // none.
  if (!admit(data.size())) return;
  blocks_.emplace_back(RedactedThinkingBlock{std::string(data)});
}

ResponseBuilder::ToolCall* ResponseBuilder::find_call(ToolCallKey key) {
  for (auto& block : blocks_) {
    if (auto* call = std::get_if<ToolCall>(&block); call && call->key == key) return call;
  }
  return nullptr;
}

bool ResponseBuilder::has_tool_call(ToolCallKey key) const {
  // The const_cast lets the const query reuse find_call, which only searches.
  return const_cast<ResponseBuilder*>(this)->find_call(key) != nullptr;
}

ResponseBuilder::ToolCall& ResponseBuilder::call_for(ToolCallKey key) {
  if (auto* call = find_call(key)) return *call;
  // An unknown key gets a call with empty id, name and arguments at the end of the blocks.
  blocks_.emplace_back(ToolCall{key, "", "", ""});
  return std::get<ToolCall>(blocks_.back());
}

// There are three cases. With an index, the key is that index. With neither index nor id, the
// piece goes to the latest existing call, or ordinal 0 when there is none. With only an id, it
// goes to the call holding that id, or else to a new ordinal equal to the number of calls so far.
ToolCallKey ResponseBuilder::open_tool_call(std::optional<std::uint64_t> index, std::string_view id,
                                            std::string_view name) {
  ToolCallKey key;
  if (index) {
    key = ToolCallKey::index(*index);
  } else if (id.empty()) {
    // A continuation without index or id belongs to the latest call.
    key = ToolCallKey::ordinal(0);
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      if (auto* call = std::get_if<ToolCall>(&*it)) {
        key = call->key;
        break;
      }
    }
  } else {
    std::uint64_t calls = 0;
    const ToolCall* same = nullptr;
    for (const auto& block : blocks_) {
      if (const auto* call = std::get_if<ToolCall>(&block)) {
        if (call->id == id) {
          same = call;
          break;
        }
        ++calls;
      }
    }
    // calls counts every ToolCall block, whatever its key form. Example: with calls "a" and "b"
    // present, a new id "c" gets ordinal 2.
    key = same ? same->key : ToolCallKey::ordinal(calls);
  }
  ToolCall& call = call_for(key);
  // An empty id or name leaves the stored one in place, so a continuation with an empty name keeps
  // the call's name.
  if (!id.empty()) call.id = std::string(id);
  if (!name.empty()) call.name = std::string(name);
  return key;
}

void ResponseBuilder::add_arguments(ToolCallKey key, std::string_view fragment) {
  ToolCall& call = call_for(key);
  // Some providers resend the whole argument text so far with every piece.
  if (!call.arguments.empty() && fragment.starts_with(call.arguments)) {
    // Example: with "{\"a\":" stored, the fragment "{\"a\":1}" appends only "1}".
    fragment.remove_prefix(call.arguments.size());
  }
  if (!admit(fragment.size())) return;
  call.arguments.append(fragment);
}

std::expected<ModelResponse, ProviderError> ResponseBuilder::into_response() && {
  // Checked first, so this error wins over any content already assembled.
  if (context_exceeded) {
    return std::unexpected(
        ProviderError::of(RequestErrorKind::kContextWindowExceeded,
                          "the model reported the request exceeds its context window"));
  }
  ModelResponse response;
  response.content.reserve(blocks_.size());
  for (auto& block : blocks_) {
    if (auto* text = std::get_if<TextBlock>(&block)) {
      response.content.emplace_back(std::move(*text));
    } else if (auto* thinking = std::get_if<ThinkingBlock>(&block)) {
      response.content.emplace_back(std::move(*thinking));
    } else if (auto* redacted = std::get_if<RedactedThinkingBlock>(&block)) {
      response.content.emplace_back(std::move(*redacted));
    } else {
      auto& call = std::get<ToolCall>(block);
      Json input;
      // Blank or whitespace-only arguments become an empty object. Text that parse_wire_json
      // rejects, such as the arguments of a call cut off mid-stream, is kept as a JSON string.
      if (text::trim(call.arguments).empty()) {
        input = Json::object();
      } else if (auto parsed = parse_wire_json(call.arguments)) {
        input = std::move(*parsed);
      } else {
        input = Json(std::move(call.arguments));
      }
      response.content.emplace_back(
          ToolUseBlock{std::move(call.id), std::move(call.name), std::move(input)});
    }
  }
  // The fields can be moved out because into_response runs on an rvalue builder.
  response.model = model.empty() ? "unknown" : std::move(model);
  response.usage = usage;
  response.status = status;
  return response;
}

// The returned pointer points into object and stays valid only while object lives unchanged.
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string_view> json_string(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  // The view refers to the string stored inside the Json, so it shares that lifetime.
  return std::string_view(member->get_ref<const std::string&>());
}

// Unsigned values are taken as they are. A signed value is taken only when it is not negative, so
// 7 gives 7 and -1 gives none; any other value type also gives none.
std::optional<std::uint64_t> json_as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member ? json_as_u64(*member) : std::nullopt;
}

}  // namespace taskmill::providers
