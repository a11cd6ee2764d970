// Server-sent events through the SSE reader and a protocol's decode, then the assembled
// response through frame recovery and back through both serialisers.
//
// Input: byte 0 picks the protocol (bit 0: Anthropic or OpenAI), tight bounds (bit 1: lines of
// at most 64 bytes and answers of at most 256 bytes, so that the bound checks run often) and
// the piece size the body is fed in (bits 2..7, plus 1); the rest is the body.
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
  const bool tight = (data[0] & 2) != 0;
  const std::size_t max_line = tight ? 64 : kMaxSseLineBytes;
  const std::uint64_t max_answer = tight ? 256 : ResponseBuilder::kMaxResponseBytes;
  std::size_t step = (data[0] >> 2) + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::uint64_t text_bytes = 0;
  ResponseBuilder builder(
      [&](const StreamEvent& e) {
        if (const auto* chunk = std::get_if<stream::TextChunk>(&e)) {
          if (chunk->text.empty()) __builtin_trap();
          text_bytes += chunk->text.size();
        }
      },
      max_answer);
  SseReader reader(max_line, protocol.skipped_events());
  const SseReader::OnValue decode = [&](Json&& value) {
    if (!builder.stream_error && !builder.exceeded()) protocol.decode(value, builder);
  };
  for (std::size_t i = 0; i < body.size(); i += step) {
    auto fed = reader.feed(body.substr(i, step), decode);
    // A line past the bound is never buffered beyond it.
    if (reader.pending() > max_line) __builtin_trap();
    if (!fed || builder.stream_error || builder.exceeded()) return 0;
  }
  if (text_bytes > max_answer) __builtin_trap();
  reader.finish();
  if (!protocol.stream_complete(builder, reader.done_seen())) return 0;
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
