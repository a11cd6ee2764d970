// Server-sent events through the SSE reader and a protocol's decode, then the assembled
// response through frame recovery and back through both serialisers.
//
// Input: byte 0 picks the protocol (bit 0: Anthropic or OpenAI) and the piece size the body is
// fed in (bits 1..7, plus 1); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "taskmill/providers/anthropic.h"
#include "taskmill/providers/frames.h"
#include "taskmill/providers/openai.h"
#include "taskmill/providers/sse.h"

using namespace taskmill;
using namespace taskmill::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Protocol& protocol = (data[0] & 1) ? static_cast<const Protocol&>(OpenAiChat::instance())
                                           : AnthropicMessages::instance();
  std::size_t step = (data[0] >> 1) + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t text_bytes = 0;
  ResponseBuilder builder([&](const StreamEvent& e) {
    if (const auto* chunk = std::get_if<stream::TextChunk>(&e)) {
      if (chunk->text.empty()) __builtin_trap();
      text_bytes += chunk->text.size();
    }
  });
  SseReader reader;
  const SseReader::OnValue decode = [&](Json&& value) { protocol.decode(value, builder); };
  for (std::size_t i = 0; i < body.size(); i += step) reader.feed(body.substr(i, step), decode);
  reader.finish();
  auto response = std::move(builder).into_response();
  if (!response) return 0;

  ModelRequest request;
  request.model = response->model;
  request.tools.push_back(ToolSpec{"read_file", "Reads.", Json::object()});
  request.tools.push_back(ToolSpec{"grep", "Searches.", Json::object()});
  FrameRecovery(request, *response, OnEvent{}).recover_response();

  request.messages.push_back(Message{Role::kAssistant, response->content});
  for (const Protocol* p : {static_cast<const Protocol*>(&AnthropicMessages::instance()),
                            static_cast<const Protocol*>(&OpenAiChat::instance())}) {
    auto json = p->serialize(request);
    if (!json) __builtin_trap();
    (void)to_compact(*json);
  }
  return 0;
}
