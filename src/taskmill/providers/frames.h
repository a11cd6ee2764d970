// Tool-call frame recovery. Models served over the OpenAI Chat format sometimes write a tool
// call as tagged text instead of (or besides) a native call:
//
//   <tool_call>
//   <function=read_file>
//   <parameter=path>
//   src/main.rs
//   </parameter>
//   </function>
//   </tool_call>
//
// FrameRecovery finds such frames in the text and thinking blocks of an assembled response
// and, by the response's stop status and the native calls it already holds, turns each into a
// new ToolUse block, fills a native call that came without arguments, drops it as a duplicate
// or declines it, reporting ToolCallRepaired / ToolCallDeclined. It never fails: a frame it
// cannot read stays in the text as written.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/providers/types.h"

namespace taskmill::providers {

// Resolves a called tool name among tools: an exact match after trimming, else the one tool
// whose normalised name (lower case, "-" as "_", a trailing "_tool" dropped) equals the
// normalised called name. None when nothing or more than one matches.
std::optional<std::size_t> find_tool(std::span<const ToolSpec> tools, std::string_view called);

struct FramedCall {
  enum class Source { kText, kThinking };
  Source source = Source::kText;
  std::size_t block_index = 0;
  std::string name;                                             // as written
  std::vector<std::pair<std::string, std::string>> parameters;  // in written order
  std::size_t start = 0;  // offset of "<tool_call>" in the block's text
  std::size_t end = 0;    // just past "</tool_call>"
  bool operator==(const FramedCall&) const = default;
};

// Every well-formed frame of one text, in order (source and block index left for the caller).
std::vector<FramedCall> scan_frames(std::string_view text);

class FrameRecovery {
 public:
  // The response is changed in place by recover_response(); request and on_event are only
  // read. All three must outlive the recovery.
  FrameRecovery(const ModelRequest& request, ModelResponse& response, const OnEvent& on_event)
      : request_(request), response_(response), on_event_(on_event) {}

  // Runs the whole recovery; reports events synchronously before returning.
  void recover_response();

 private:
  const ModelRequest& request_;
  ModelResponse& response_;
  const OnEvent& on_event_;
};

}  // namespace taskmill::providers
