// Tool-call frame recovery on arbitrary response content.
//
// Input: byte 0 picks the response status (mod 6); the rest is split into blocks at 0x1E. A
// block starting with 0x1F is thinking, one starting with 0x1D is a native call
// "<name>[0x1D<input JSON>]", any other a text block.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "taskmill/providers/frames.h"
#include "taskmill/providers/sse.h"

using namespace taskmill;
using namespace taskmill::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ModelResponse response;
  response.status = static_cast<ResponseStatus>(data[0] % 6);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (true) {
    std::size_t cut = rest.find('\x1e');
    std::string_view block = rest.substr(0, cut);
    if (block.starts_with('\x1f')) {
      response.content.emplace_back(ThinkingBlock{std::string(block.substr(1)), "s"});
    } else if (block.starts_with('\x1d')) {
      block.remove_prefix(1);
      std::size_t sep = block.find('\x1d');
      Json input = Json::object();
      if (sep != std::string_view::npos) {
        if (auto parsed = parse_wire_json(block.substr(sep + 1))) input = std::move(*parsed);
      }
      response.content.emplace_back(ToolUseBlock{"n" + std::to_string(response.content.size()),
                                                 std::string(block.substr(0, sep)), input});
    } else {
      response.content.emplace_back(TextBlock{std::string(block)});
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  ModelRequest request;
  request.tools.push_back(ToolSpec{"read_file", "Reads.", Json::object()});
  request.tools.push_back(ToolSpec{"grep", "Searches.", Json::object()});
  request.tools.push_back(ToolSpec{"read-file_tool", "Twin.", Json::object()});
  request.messages.push_back(
      Message{Role::kAssistant, {ToolUseBlock{"repaired_0", "grep", Json::object()}}});

  const ModelResponse before = response;
  std::size_t repaired = 0;
  FrameRecovery(request, response, [&](const StreamEvent& e) {
    if (std::holds_alternative<stream::ToolCallRepaired>(e)) ++repaired;
  }).recover_response();

  // Recovery never adds text and never loses a native call.
  std::size_t calls_before = 0, calls_after = 0;
  for (const auto& b : before.content) calls_before += std::holds_alternative<ToolUseBlock>(b);
  for (const auto& b : response.content) {
    calls_after += std::holds_alternative<ToolUseBlock>(b);
    if (const auto* use = std::get_if<ToolUseBlock>(&b); use && use->id == "repaired_0") {
      __builtin_trap();  // known ids are never reused
    }
  }
  if (calls_after < calls_before || calls_after > calls_before + repaired) __builtin_trap();
  return 0;
}
