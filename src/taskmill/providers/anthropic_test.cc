/*
 * Checks AnthropicMessages through its public surface. serialize is compared byte for byte with
 * compact JSON text, and separately for where it places cache_control marks. decode is fed parsed
 * stream events through a ResponseBuilder, and classify_error and reasoning_enabled are checked
 * against tables. The helpers share one request shape, a single user message "hi", so every
 * expected body begins with that message. Each table loop attaches the case's label or input to a
 * failing expectation, so one run reports every case that does not match.
 */
#include "taskmill/providers/anthropic.h"

#include <gtest/gtest.h>

#include <functional>

namespace taskmill::providers {
namespace {

const AnthropicMessages& P() { return AnthropicMessages::instance(); }

// Tests change this request in place; its one user message serializes as a single text block.
ModelRequest base_request(std::string model = "claude-x") {
  ModelRequest r;
  r.model = std::move(model);
  r.messages.push_back(Message::user("hi"));
  return r;
}

// A failed serialize is reported with its error text and becomes an empty string, so the byte
// comparison that follows also fails instead of reading a missing value.
std::string body(const ModelRequest& request) {
  auto json = P().serialize(request);
  EXPECT_TRUE(json) << json.error().display();
  return json ? to_compact(*json) : "";
}

TEST(AnthropicSerialize, BodiesByteForByte) {
  struct Case {
    std::string what;
    ModelRequest request;
    std::string want;
  };
  std::vector<Case> cases;

  // With nothing set, system is still sent as an empty string, while max_tokens and tools are left
  // out. The expected strings list keys alphabetically to match to_compact's output.
  cases.push_back({"minimal: empty system still sent, no max_tokens, no tools", base_request(),
                   R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                   R"("model":"claude-x","stream":true,"system":""})"});

  {
    // An opus-4-7 model with kHigh effort adds output_config.effort and an adaptive, summarized
    // thinking object. The tool's schema goes out as input_schema.
    ModelRequest r = base_request("claude-opus-4-7-20260101");
    r.system = "be brief";
    r.max_tokens = 1024;
    r.reasoning_effort = ReasoningEffort::kHigh;
    r.tools.push_back(
        ToolSpec{"read_file", "Reads a file.",
                 Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}});
    cases.push_back(
        {"everything, thinking model", r,
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
         R"("model":"claude-opus-4-7-20260101","output_config":{"effort":"high"},"stream":true,)"
         R"("system":"be brief","thinking":{"display":"summarized","type":"adaptive"},)"
         R"("tools":[{"description":"Reads a file.","input_schema":{"properties":{"path":)"
         R"({"type":"string"}},"type":"object"},"name":"read_file"}]})"});
  }
  {
    // For this haiku model a high effort leaves no trace: neither output_config nor thinking
    // appears.
    ModelRequest r = base_request("claude-haiku-4");
    r.reasoning_effort = ReasoningEffort::kHigh;
    cases.push_back({"effort dropped for a model without adaptive thinking", r,
                     R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                     R"("model":"claude-haiku-4","stream":true,"system":""})"});
  }
  {
    // kOff wins even on a model that thinks, so the body matches the minimal one apart from the
    // model name.
    ModelRequest r = base_request("claude-sonnet-4-6");
    r.reasoning_effort = ReasoningEffort::kOff;
    cases.push_back({"effort off never thinks", r,
                     R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                     R"("model":"claude-sonnet-4-6","stream":true,"system":""})"});
  }
  {
    // The system-role message vanishes from messages, the unsigned thinking block is left out
    // while the signed one keeps its signature, and a tool input that is not a JSON object goes
    // out as {}. A third ToolResultBlock field of true serializes as is_error false. An assistant
    // message holding only unsigned thinking is kept, with empty content.
    ModelRequest r;
    r.model = "m";
    r.messages = {
        Message{Role::kSystem, {TextBlock{"dropped"}}},
        Message{Role::kAssistant,
                {ThinkingBlock{"hmm", ""}, ThinkingBlock{"ok", "sig"}, RedactedThinkingBlock{"xx"},
                 TextBlock{"t"}, ToolUseBlock{"c1", "f", Json{{"a", 1}}},
                 ToolUseBlock{"c2", "g", Json("{bad")}}},
        Message{Role::kUser,
                {ToolResultBlock{"c1", "out", true}, ToolResultBlock{"c2", "boom", false}}},
        Message{Role::kAssistant, {ThinkingBlock{"unsigned only", ""}}},
    };
    cases.push_back(
        {"every block kind", r,
         R"({"messages":[{"content":[{"signature":"sig","thinking":"ok","type":"thinking"},)"
         R"({"data":"xx","type":"redacted_thinking"},{"text":"t","type":"text"},)"
         R"({"id":"c1","input":{"a":1},"name":"f","type":"tool_use"},)"
         R"({"id":"c2","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
         R"({"content":[{"content":"out","is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
         R"({"content":"boom","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"},)"
         R"({"content":[],"role":"assistant"}],"model":"m","stream":true,"system":""})"});
  }
  for (const auto& c : cases) EXPECT_EQ(body(c.request), c.want) << c.what;
}

// Where the cache breakpoints land: the paths of the blocks marked with cache_control.
std::vector<std::string> breakpoints(const ModelRequest& request) {
  auto json = P().serialize(request);
  EXPECT_TRUE(json);
  std::vector<std::string> out;
  if (!json) return out;
  // Tools are listed by index; with the two tools the cache test installs, the mark lands on
  // tools/1, the last one.
  if (json->contains("tools")) {
    const Json& tools = (*json)["tools"];
    for (std::size_t i = 0; i < tools.size(); ++i)
      if (tools[i].contains("cache_control")) out.push_back("tools/" + std::to_string(i));
  }
  // System text is listed only when serialized as an array of blocks. Unmarked blocks are listed
  // too, with their text, so a case pins down how the system prompt was split as well as which
  // part is marked.
  if ((*json)["system"].is_array()) {
    const Json& system = (*json)["system"];
    for (std::size_t i = 0; i < system.size(); ++i) {
      std::string where =
          "system/" + std::to_string(i) + ":" + system[i]["text"].get<std::string>();
      if (system[i].contains("cache_control"))
        out.push_back(where);
      else
        out.push_back(where + " (unmarked)");
    }
  }
  const Json& messages = (*json)["messages"];
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const Json& content = messages[m]["content"];
    for (std::size_t b = 0; b < content.size(); ++b) {
      if (content[b].contains("cache_control"))
        out.push_back("messages/" + std::to_string(m) + "/" + std::to_string(b));
    }
  }
  return out;
}

TEST(AnthropicSerialize, CacheBreakpoints) {
  auto assistant = [](std::vector<ContentBlock> blocks) {
    return Message{Role::kAssistant, std::move(blocks)};
  };
  // Builds one user message of n tool results with ids c0 upward, for a turn that adds many blocks
  // at once.
  auto results = [](int n) {
    Message m{Role::kUser, {}};
    for (int i = 0; i < n; ++i)
      m.content.push_back(ToolResultBlock{"c" + std::to_string(i), "ok", true});
    return m;
  };
  struct Case {
    std::string what;
    std::function<void(ModelRequest&)> shape;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"first request: tools, role, the task",
       [](ModelRequest& r) { r.system = "role"; },
       {"tools/1", "system/0:role", "messages/0/0"}},
      {"the role and the knowledge index apart; only the role is marked",
       [](ModelRequest& r) {
         // Four shared bytes split the text after "role": that part is a marked block, and the
         // rest, starting at the blank line, is an unmarked one.
         r.system = "role\n\n## Knowledge\n\nindex";
         r.system_shared_bytes = 4;
       },
       {"tools/1", "system/0:role", "system/1:\n\n## Knowledge\n\nindex (unmarked)",
        "messages/0/0"}},
      {"no role: the index alone, unmarked",
       [](ModelRequest& r) {
         // With zero shared bytes there is no leading part to mark, so the whole text is one
         // unmarked block.
         r.system = "## Knowledge\n\nindex";
         r.system_shared_bytes = 0;
       },
       {"tools/1", "system/0:## Knowledge\n\nindex (unmarked)", "messages/0/0"}},
      {"later request: where the one before ended, and the end (past 20 new blocks)",
       [&](ModelRequest& r) {
         // This gives 26 new blocks after messages/0/0, where the first request ended and which
         // keeps its mark. The last of the 25 results, messages/2/24, carries the other mark.
         r.system = "role";
         r.messages.push_back(assistant({ToolUseBlock{"c0", "note", Json::object()}}));
         r.messages.push_back(results(25));
       },
       {"tools/1", "system/0:role", "messages/0/0", "messages/2/24"}},
      {"an empty text block never carries a mark",
       [&](ModelRequest& r) {
         // The last user message ends in an empty text block, so the mark moves back to
         // messages/2/0 ("y"). No system entry appears because system is empty and breakpoints
         // lists only a system serialized as an array.
         r.messages.push_back(assistant({TextBlock{"z"}, ThinkingBlock{"t", "sig"}}));
         r.messages.push_back(Message{Role::kUser, {TextBlock{"y"}, TextBlock{""}}});
       },
       {"tools/1", "messages/0/0", "messages/2/0"}},
  };
  for (const auto& c : cases) {
    ModelRequest r = base_request();
    r.prompt_cache = PromptCache::kOn;
    r.tools = {ToolSpec{"a", "A.", Json::object()}, ToolSpec{"b", "B.", Json::object()}};
    c.shape(r);
    EXPECT_EQ(breakpoints(r), c.want) << c.what;
    // The expected lists, unmarked system entries included, stay within four entries.
    EXPECT_LE(c.want.size(), 4u) << c.what;
  }
}

// A prefix other than claude- is accepted (x-opus-4-8), but the capitalised Claude-Opus-4-6 is
// rejected, so the match is case-sensitive. opus-4-5 and a dated sonnet-4 never think, even at
// kHigh.
TEST(AnthropicSerialize, ReasoningModels) {
  for (auto model : {"claude-opus-4-6", "claude-opus-4-7", "x-opus-4-8", "claude-sonnet-4-6",
                     "claude-sonnet-5", "claude-fable", "mythos"}) {
    EXPECT_TRUE(AnthropicMessages::reasoning_enabled(model, ReasoningEffort::kLow)) << model;
    EXPECT_FALSE(AnthropicMessages::reasoning_enabled(model, ReasoningEffort::kOff)) << model;
  }
  for (auto model : {"claude-opus-4-5", "claude-sonnet-4-20250514", "Claude-Opus-4-6"}) {
    EXPECT_FALSE(AnthropicMessages::reasoning_enabled(model, ReasoningEffort::kHigh)) << model;
  }
}

// A tool whose description is nullopt fails serialize with an error that names the tool, instead
// of going out without one.
TEST(AnthropicSerialize, ToolWithoutDescriptionIsAProgrammingError) {
  ModelRequest r = base_request();
  r.tools.push_back(ToolSpec{"grep", std::nullopt, Json::object()});
  auto json = P().serialize(r);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().display(),
            "description required for tool `grep`: call Tool::description(..)");
}

// Runs the events in order through one builder and copies every StreamEvent it emits into seen
// when seen is given. into_response consumes the builder; a failed response is reported and
// replaced by a default ModelResponse.
ModelResponse decode_all(const std::vector<std::string>& events,
                         std::vector<StreamEvent>* seen = nullptr) {
  ResponseBuilder b([&](const StreamEvent& e) {
    if (seen) seen->push_back(e);
  });
  for (const auto& e : events) P().decode(Json::parse(e), b);
  auto r = std::move(b).into_response();
  EXPECT_TRUE(r);
  return r ? *r : ModelResponse{};
}

// The two partial_json fragments at index 1 join into one JSON text that becomes the input object.
// Usage takes input_tokens from message_start and output_tokens from message_delta, giving {12,
// 30}.
TEST(AnthropicDecode, ToolUseSequence) {
  auto r = decode_all({
      R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":12}}})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"c1","name":"read_file"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a\"}"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30}})",
      R"({"type":"message_stop"})",
  });
  EXPECT_EQ(r.content,
            (std::vector<ContentBlock>{ToolUseBlock{"c1", "read_file", Json{{"path", "a"}}}}));
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.usage, (TokenUsage{12, 30}));
  EXPECT_EQ(r.status, ResponseStatus::kToolUse);
}

// Odd events are absorbed without failing into_response. A non-string model gives "unknown", and a
// negative input count or a string output count leaves usage at zero. Text on content_block_start
// is ignored in favour of deltas, and non-string redacted data becomes "". A non-string text
// delta, a citations delta, server_tool_use, error, ping, untyped events and arrays add nothing. A
// tool_use at a non-integer index still yields an empty block. Only the text delta reaches the
// callback.
TEST(AnthropicDecode, EventKindsAndOddShapes) {
  std::vector<StreamEvent> seen;
  auto r = decode_all(
      {
          R"({"type":"message_start","message":{"model":7,"usage":{"input_tokens":-3}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"ignored"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"th"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sg"}})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":5}})",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":"ignored"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"hi"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":5}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"citations_delta","citation":{}}})",
          R"({"type":"content_block_start","index":"x","content_block":{"type":"tool_use","id":5}})",
          R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})",
          R"({"type":"content_block_start","index":4,"content_block":{"type":"server_tool_use","id":"s","name":"web_search"}})",
          R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{\"q\":1}"}})",
          R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
          R"({"type":"ping"})",
          R"({"no_type":true})",
          R"([1,2])",
          R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":"9"}})",
      },
      &seen);
  EXPECT_EQ(r.content,
            (std::vector<ContentBlock>{ThinkingBlock{"th", "sg"}, RedactedThinkingBlock{""},
                                       TextBlock{"hi"}, ToolUseBlock{"", "", Json::object()}}));
  EXPECT_EQ(r.model, "unknown");
  EXPECT_EQ(r.usage, TokenUsage{});
  EXPECT_EQ(r.status, ResponseStatus::kEndTurn);
  EXPECT_EQ(seen, std::vector<StreamEvent>{stream::TextChunk{"hi"}});
}

TEST(AnthropicDecode, StopReasons) {
  const std::pair<std::string, ResponseStatus> cases[] = {
      {"end_turn", ResponseStatus::kEndTurn},      {"stop_sequence", ResponseStatus::kStopSequence},
      {"tool_use", ResponseStatus::kToolUse},      {"max_tokens", ResponseStatus::kOutputTruncated},
      {"refusal", ResponseStatus::kRefused},       {"pause_turn", ResponseStatus::kPauseTurn},
      {"something_new", ResponseStatus::kEndTurn},
  };
  for (const auto& [reason, status] : cases) {
    ResponseBuilder b;
    // Starting at kPauseTurn proves that each reason overwrote the status; an unrecognised reason
    // falls back to kEndTurn.
    b.status = ResponseStatus::kPauseTurn;
    P().decode(Json{{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}}, b);
    EXPECT_EQ(b.status, status) << reason;
    EXPECT_FALSE(b.context_exceeded);
  }
  ResponseBuilder b;
  b.status = ResponseStatus::kToolUse;
  P().decode(Json{{"type", "message_delta"},
                  {"delta", {{"stop_reason", "model_context_window_exceeded"}}}},
             b);
  // Unlike the reasons above, model_context_window_exceeded only raises context_exceeded and
  // leaves the status as it was, here kToolUse.
  EXPECT_TRUE(b.context_exceeded);
  EXPECT_EQ(b.status, ResponseStatus::kToolUse);
}

TEST(AnthropicClassify, Table) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<ProviderError> want;
  };
  // Only status 400 with an error object of type not_found_error maps to kModelNotFound; the
  // message is copied when it is a string and is empty otherwise. The same body at 404 gives none
  // here; Endpoint::classify maps 404 by status after this classifier declines.
  const Case cases[] = {
      {400, R"({"error":{"type":"not_found_error","message":"model: x"}})",
       ProviderError::of(RequestErrorKind::kModelNotFound, "model: x")},
      {400, R"({"error":{"type":"not_found_error","message":5}})",
       ProviderError::of(RequestErrorKind::kModelNotFound, "")},
      {400, R"({"error":{"type":"invalid_request_error","message":"model: x"}})", std::nullopt},
      {404, R"({"error":{"type":"not_found_error","message":"model: x"}})", std::nullopt},
      {400, "not json", std::nullopt},
      {400, R"({"error":"not_found_error"})", std::nullopt},
      {400, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(P().classify_error(c.status, c.body), c.want) << c.body;
  EXPECT_EQ(P().classify_error(400, R"({"error":{"type":"not_found_error","message":"model: x"}})")
                ->display(),
            "Model not found: model: x");
}

}  // namespace
}  // namespace taskmill::providers
