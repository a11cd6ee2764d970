#include "taskmill/providers/frames.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "taskmill/base/text.h"
#include "taskmill/providers/sse.h"

namespace taskmill::providers {

namespace {

constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";
constexpr std::string_view kFunction = "<function=";
constexpr std::string_view kFunctionEnd = "</function>";
constexpr std::string_view kParameter = "<parameter=";
constexpr std::string_view kParameterEnd = "</parameter>";

bool is_tool_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// One line break removed from each end, if present.
std::string_view trim_one_line_break(std::string_view value) {
  // Only one break is removed at each end, so deliberate blank lines in a value survive. Example:
  // "\n\nx\n" becomes "\nx".
  if (value.starts_with("\r\n")) {
    value.remove_prefix(2);
  } else if (value.starts_with("\n")) {
    value.remove_prefix(1);
  }
  if (value.ends_with("\r\n")) {
    value.remove_suffix(2);
  } else if (value.ends_with("\n")) {
    value.remove_suffix(1);
  }
  return value;
}

// The body between "<tool_call>" and "</tool_call>" as one call, or none when it breaks a rule.
std::optional<FramedCall> parse_frame(std::string_view body) {
  body = text::trim_start(body);
  if (!body.starts_with(kFunction)) return std::nullopt;
  body.remove_prefix(kFunction.size());
  std::size_t gt = body.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  FramedCall call;
  call.name = std::string(body.substr(0, gt));
  body.remove_prefix(gt + 1);
  std::size_t fn_end = body.find(kFunctionEnd);
  if (fn_end == std::string_view::npos) return std::nullopt;
  // After </function> only whitespace may follow within the frame; any other text rejects the
  // whole frame.
  if (!text::trim(body.substr(fn_end + kFunctionEnd.size())).empty()) return std::nullopt;
  if (!is_tool_name(call.name)) return std::nullopt;

  std::string_view params = text::trim_start(body.substr(0, fn_end));
  while (!params.empty()) {
    if (!params.starts_with(kParameter)) return std::nullopt;
    params.remove_prefix(kParameter.size());
    std::size_t key_end = params.find('>');
    // An empty key, or a key with no closing '>', rejects the frame.
    if (key_end == std::string_view::npos || key_end == 0) return std::nullopt;
    std::string_view key = params.substr(0, key_end);
    // A repeated key rejects the whole frame instead of letting one value replace the other.
    for (const auto& [seen, _] : call.parameters) {
      if (seen == key) return std::nullopt;
    }
    params.remove_prefix(key_end + 1);
    std::size_t value_end = params.find(kParameterEnd);
    if (value_end == std::string_view::npos) return std::nullopt;
    call.parameters.emplace_back(std::string(key),
                                 std::string(trim_one_line_break(params.substr(0, value_end))));
    params = text::trim_start(params.substr(value_end + kParameterEnd.size()));
  }
  return call;
}

// Every value becomes a JSON string; no typing is inferred here.
Json frame_arguments(const FramedCall& call) {
  Json arguments = Json::object();
  for (const auto& [key, value] : call.parameters) arguments[key] = value;
  return arguments;
}

// Whether a native call's input says what the frame says.
bool same_arguments(const Json& input, const FramedCall& call) {
  // The key counts must be equal. A native string is compared as raw text, and any other native
  // value is compared with the frame text parsed as JSON. Example: the frame value "3" matches
  // both a native 3 and a native "3".
  if (!input.is_object() || input.size() != call.parameters.size()) return false;
  for (const auto& [key, value] : call.parameters) {
    auto it = input.find(key);
    if (it == input.end()) return false;
    if (it->is_string()) {
      if (it->get_ref<const std::string&>() != value) return false;
    } else {
      auto parsed = parse_wire_json(value);
      if (!parsed || *parsed != *it) return false;
    }
  }
  return true;
}

// One native tool-use block of the response, with its name resolved against the request's tools
// and its position in the response content.
struct NativeCall {
  std::string id;
  std::string resolved_name;
  Json input;
  std::size_t block_index = 0;
};

}  // namespace

// The index of the request tool that `called` resolves to through text::resolve_tool_name, or none
// when no tool matches.
std::optional<std::size_t> find_tool(std::span<const ToolSpec> tools, std::string_view called) {
  return text::resolve_tool_name(
      tools.size(), [&](std::size_t i) -> const std::string& { return tools[i].name; }, called);
}

// Scans left to right. An opening tag with no later close ends the scan, and a body that fails
// parse_frame is skipped but its text is still consumed. start and end are byte offsets that cover
// both tags.
std::vector<FramedCall> scan_frames(std::string_view text) {
  std::vector<FramedCall> calls;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    // A later opening before the close abandons this one: the frame is the innermost.
    for (std::size_t later = text.find(kOpen, open + kOpen.size());
         later != std::string_view::npos && later < close;
         later = text.find(kOpen, open + kOpen.size())) {
      // Example: in "<tool_call>a<tool_call>B</tool_call>", only the frame holding B is parsed,
      // and the scan resumes after its close.
      open = later;
    }
    pos = close + kClose.size();
    std::string_view body = text.substr(open + kOpen.size(), close - open - kOpen.size());
    if (auto call = parse_frame(body)) {
      call->start = open;
      call->end = pos;
      calls.push_back(std::move(*call));
    }
  }
  return calls;
}

void FrameRecovery::recover_response() {
  // With no callback set, events are dropped.
  auto report = [&](StreamEvent event) {
    if (on_event_) on_event_(event);
  };

  // 1. Finding frames.
  std::vector<FramedCall> frames;
  for (std::size_t i = 0; i < response_.content.size(); ++i) {
    const auto& block = response_.content[i];
    std::string_view text;
    FramedCall::Source source;
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      text = t->text;
      source = FramedCall::Source::kText;
    } else if (const auto* t = std::get_if<ThinkingBlock>(&block)) {
      text = t->thinking;
      source = FramedCall::Source::kThinking;
    } else {
      continue;
    }
    // Blocks without an opening tag skip the full scan.
    if (text.find(kOpen) == std::string_view::npos) continue;
    for (auto& call : scan_frames(text)) {
      call.source = source;
      call.block_index = i;
      frames.push_back(std::move(call));
    }
  }
  if (frames.empty()) return;

  // 2. A response that did not finish normally keeps its frames.
  if (response_.status != ResponseStatus::kEndTurn &&
      response_.status != ResponseStatus::kToolUse) {
    auto kind = response_.status == ResponseStatus::kOutputTruncated
                    ? ToolDeclineKind::kOutputTruncated
                    : ToolDeclineKind::kNotFinished;
    // Nothing is cut or added on this path, so the frames stay in the text as written.
    for (const auto& frame : frames) report(stream::ToolCallDeclined{frame.name, kind});
    return;
  }

  // A name resolves to the request's declared tool name when one matches, so a frame and a native
  // call that spell the same tool differently still pair; otherwise the raw name is kept.
  auto resolve = [&](std::string_view name) {
    auto found = find_tool(request_.tools, name);
    return found ? request_.tools[*found].name : std::string(name);
  };

  // 3. Indexing.
  std::vector<NativeCall> natives;
  std::unordered_map<std::string, std::vector<std::size_t>> natives_by_name;
  std::unordered_set<std::string> known_ids;
  // Ids from the conversation and from this response are collected so that a new id never collides
  // with one.
  for (const auto& message : request_.messages) {
    if (message.role == Role::kSystem) continue;
    for (const auto& block : message.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) known_ids.insert(use->id);
      if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
        known_ids.insert(result->tool_use_id);
      }
    }
  }
  for (std::size_t i = 0; i < response_.content.size(); ++i) {
    if (const auto* use = std::get_if<ToolUseBlock>(&response_.content[i])) {
      // For each resolved name, indexes into natives are kept in response order, so the k-th frame
      // of a name pairs with the k-th native call of that name.
      natives_by_name[resolve(use->name)].push_back(natives.size());
      natives.push_back(NativeCall{use->id, resolve(use->name), use->input, i});
      known_ids.insert(use->id);
    }
  }

  // 4. Matching.
  std::vector<std::pair<std::size_t, Json>> fills;
  std::vector<ToolUseBlock> appended;
  std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> cuts;
  std::unordered_map<std::string, std::size_t> seen_per_name;
  std::uint64_t counter = 0;
  // Only text blocks are cut. Frames found in thinking are matched and reported, but their text
  // stays.
  auto cut = [&](const FramedCall& frame) {
    if (frame.source == FramedCall::Source::kText) {
      cuts[frame.block_index].emplace_back(frame.start, frame.end);
    }
  };
  for (const auto& frame : frames) {
    std::string resolved = resolve(frame.name);
    // Example: two frames named read and one native read call. The first frame (k 0) pairs with
    // the native call; the second (k 1) finds a group of size 1 and is declined as already
    // delivered.
    std::size_t k = seen_per_name[resolved]++;
    auto group = natives_by_name.find(resolved);
    if (group != natives_by_name.end()) {
      if (group->second.size() < k + 1) {
        report(stream::ToolCallDeclined{frame.name, ToolDeclineKind::kAlreadyDelivered});
        continue;
      }
      const NativeCall& native = natives[group->second[k]];
      // A native call whose input is an empty object takes the frame's arguments. An equal input
      // only needs the duplicate text removed. A different input leaves the frame in place and
      // declines it.
      if (native.input.is_object() && native.input.empty()) {
        fills.emplace_back(native.block_index, frame_arguments(frame));
        report(stream::ToolCallRepaired{frame.name, native.id});
        cut(frame);
      } else if (same_arguments(native.input, frame)) {
        cut(frame);
      } else {
        report(stream::ToolCallDeclined{frame.name, ToolDeclineKind::kAlreadyDelivered});
      }
      continue;
    }
    std::string id;
    // Ids count up from repaired_0 and skip any already known. Example: if the conversation
    // already used repaired_0, the first new call gets repaired_1.
    do {
      id = "repaired_" + std::to_string(counter++);
    } while (known_ids.contains(id));
    known_ids.insert(id);
    appended.push_back(ToolUseBlock{id, frame.name, frame_arguments(frame)});
    report(stream::ToolCallRepaired{frame.name, id});
    cut(frame);
  }

  // 5. Applying: fills while block indexes still name their native calls, then cuts, then
  // empty text blocks go, then new calls come last.
  for (auto& [index, input] : fills) {
    std::get<ToolUseBlock>(response_.content[index]).input = std::move(input);
  }
  for (auto& [index, ranges] : cuts) {
    auto& text = std::get<TextBlock>(response_.content[index]).text;
    // Ranges within one block never overlap, because the scan resumes after each close. Sorting
    // puts them in offset order so the text is rebuilt front to back.
    std::sort(ranges.begin(), ranges.end());
    std::string rebuilt;
    std::size_t from = 0;
    for (const auto& [start, end] : ranges) {
      rebuilt.append(text, from, start - from);
      from = end;
    }
    rebuilt.append(text, from);
    text = std::move(rebuilt);
  }
  // Both text blocks emptied by cuts and text blocks that arrived empty are removed.
  std::erase_if(response_.content, [](const ContentBlock& block) {
    const auto* text = std::get_if<TextBlock>(&block);
    return text && text->text.empty();
  });
  if (!appended.empty()) {
    for (auto& block : appended) response_.content.emplace_back(std::move(block));
    // Appended calls make the response a tool-use turn, even if it had ended with kEndTurn.
    response_.status = ResponseStatus::kToolUse;
  }
}

}  // namespace taskmill::providers
