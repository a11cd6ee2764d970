/*
 * Tests for OpenAiChat: request bodies compared byte for byte with their compact JSON, the prompt
 * cache key on each of the two shared instances, decoding of streamed event sequences into a
 * ResponseBuilder, and the error classifier's table. The helpers P and body go through instance(),
 * so bodies built with them never carry a prompt cache key. decode_all feeds every event to one
 * builder in order and then finishes it, as a complete stream would.
 */
#include "taskmill/providers/openai.h"

#include <gtest/gtest.h>

namespace taskmill::providers {
namespace {

const OpenAiChat& P() { return OpenAiChat::instance(); }

// On a serialisation failure the expectation records the error's text and the empty string
// returned makes the caller's comparison fail as well.
std::string body(const ModelRequest& request) {
  auto json = P().serialize(request);
  EXPECT_TRUE(json) << json.error().display();
  return json ? to_compact(*json) : "";
}

// Every expected body lists object keys in alphabetical order, e.g. "max_tokens" before "messages"
// and "content" before "role".
TEST(OpenAiSerialize, BodiesByteForByte) {
  struct Case {
    std::string what;
    ModelRequest request;
    std::string want;
  };
  std::vector<Case> cases;
  {
    ModelRequest r;
    r.model = "gpt-4o";
    r.messages.push_back(Message::user("hi"));
    cases.push_back(
        {"empty system prompt sends no system message; effort off sends no key", r,
         R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,)"
         R"("stream_options":{"include_usage":true}})"});
  }
  {
    // Traced from the expected body: r.system "sys" becomes the only system message and the
    // kSystem message "dropped" vanishes; a user message's tool results go out first as "tool"
    // messages, then its texts joined by "\n" ("a\nb"); thinking and redacted thinking are
    // dropped; an assistant turn with no text sends content null; a tool input that is a JSON
    // string is itself encoded, so "{bad" becomes "\"{bad\"".
    ModelRequest r;
    r.model = "o3";
    r.system = "sys";
    r.max_tokens = 50;
    r.reasoning_effort = ReasoningEffort::kLow;
    r.messages = {
        Message{Role::kSystem, {TextBlock{"dropped"}}},
        Message{Role::kUser,
                {TextBlock{"a"}, ToolResultBlock{"c1", "r1", true}, TextBlock{"b"},
                 ToolResultBlock{"c2", "r2", false}, ThinkingBlock{"x", "y"}}},
        Message{Role::kAssistant,
                {ThinkingBlock{"t", "s"}, ToolUseBlock{"c3", "f", Json{{"k", "v"}}},
                 ToolUseBlock{"c4", "g", Json("{bad")}}},
        Message{Role::kAssistant, {TextBlock{"one"}, RedactedThinkingBlock{"z"}, TextBlock{"two"}}},
        Message{Role::kAssistant, {TextBlock{""}}},
        Message{Role::kUser, {ToolResultBlock{"c5", "only", true}}},
    };
    r.tools.push_back(ToolSpec{"read_file", "Reads.", Json{{"type", "object"}}});
    cases.push_back(
        {"every message shape", r,
         R"({"max_tokens":50,"messages":[{"content":"sys","role":"system"},)"
         R"({"content":"r1","role":"tool","tool_call_id":"c1"},)"
         R"({"content":"r2","role":"tool","tool_call_id":"c2"},)"
         R"({"content":"a\nb","role":"user"},)"
         R"({"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{\"k\":\"v\"}","name":"f"},"id":"c3","type":"function"},)"
         R"({"function":{"arguments":"\"{bad\"","name":"g"},"id":"c4","type":"function"}]},)"
         R"({"content":"one\ntwo","role":"assistant"},)"
         R"({"content":null,"role":"assistant"},)"
         R"({"content":"only","role":"tool","tool_call_id":"c5"}],)"
         R"("model":"o3","reasoning_effort":"low","stream":true,"stream_options":{"include_usage":true},)"
         R"("tools":[{"function":{"description":"Reads.","name":"read_file","parameters":{"type":"object"}},)"
         R"("type":"function"}]})"});
  }
  for (const auto& c : cases) EXPECT_EQ(body(c.request), c.want) << c.what;

  // A default request whose only tool lacks a description fails with the text of
  // description_required("t").
  ModelRequest r;
  r.tools.push_back(ToolSpec{"t", std::nullopt, Json::object()});
  ASSERT_FALSE(P().serialize(r));
  EXPECT_EQ(P().serialize(r).error().display(),
            "description required for tool `t`: call Tool::description(..)");
}

// If the builder cannot produce a response the expectation records it and an empty ModelResponse
// is compared instead.
ModelResponse decode_all(const std::vector<std::string>& events) {
  ResponseBuilder b;
  for (const auto& e : events) P().decode(Json::parse(e), b);
  auto r = std::move(b).into_response();
  EXPECT_TRUE(r);
  return r ? *r : ModelResponse{};
}

// The key goes only to OpenAI's own API, and only with caching on; the rest of the body is the
// same either way, so the automatic prefix cache sees the same bytes.
TEST(OpenAiSerialize, PromptCacheKey) {
  ModelRequest r;
  r.model = "gpt-4o";
  r.messages.push_back(Message::user("hi"));
  r.cache_key = "agent-1/t-1";
  const std::string plain =
      R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,)"
      R"("stream_options":{"include_usage":true}})";
  struct Case {
    const OpenAiChat* protocol;
    PromptCache cache;
    std::string want;
  };
  // Only with_cache_key() with caching on adds "prompt_cache_key"; the other two cases must equal
  // `plain` exactly, so the key is the sole difference.
  const std::vector<Case> cases = {
      {&OpenAiChat::with_cache_key(), PromptCache::kOn,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o",)"
       R"("prompt_cache_key":"agent-1/t-1","stream":true,"stream_options":{"include_usage":true}})"},
      {&OpenAiChat::with_cache_key(), PromptCache::kOff, plain},
      {&OpenAiChat::instance(), PromptCache::kOn, plain},
  };
  // The same request is reused; only its prompt_cache changes from case to case.
  for (const auto& c : cases) {
    r.prompt_cache = c.cache;
    auto json = c.protocol->serialize(r);
    ASSERT_TRUE(json);
    EXPECT_EQ(to_compact(*json), c.want);
  }
}

TEST(OpenAiDecode, Sequences) {
  struct Case {
    std::string what;
    std::vector<std::string> events;
    std::vector<ContentBlock> content;
    ResponseStatus status;
    TokenUsage usage;
    std::string model;
  };
  // Traces from these cases: a non-empty reasoning_content wins over reasoning, while an empty one
  // falls back to reasoning, so "a" then "b" gives "ab". Tool-call argument fragments with the
  // same index are joined, "{\"x\"" + ":2}", and parsed to {"x":2}. A later finish_reason replaces
  // an earlier one ("eos" after "tool_calls" ends as kEndTurn). Choices other than index 0 are
  // ignored, including their finish_reason. Nested thinking parts flatten, "hm" + "m" = "hmm", and
  // an image part adds nothing. Usage counts that are negative or strings read as 0, and the model
  // defaults to "unknown".
  const Case cases[] = {
      {"text, finish, usage chunk with empty choices",
       {R"({"model":"g","choices":[{"index":0,"delta":{"role":"assistant","content":"He"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"y"},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"},
       {TextBlock{"Hey"}},
       ResponseStatus::kEndTurn,
       {3, 4},
       "g"},
      {"reasoning_content first, reasoning as fallback, then tools",
       {R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"ignored"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"b"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"x\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":2}"}}]},"finish_reason":"tool_calls"}]})",
        R"({"usage":null})"},
       {ThinkingBlock{"ab", ""}, ToolUseBlock{"c", "f", Json{{"x", 2}}}},
       ResponseStatus::kToolUse,
       {0, 0},
       "unknown"},
      {"finish reasons",
       {R"({"choices":[{"finish_reason":"length"}]})"},
       {},
       ResponseStatus::kOutputTruncated,
       {},
       "unknown"},
      {"content filter",
       {R"({"choices":[{"finish_reason":"content_filter"}]})"},
       {},
       ResponseStatus::kRefused,
       {},
       "unknown"},
      {"unknown finish reason",
       {R"({"choices":[{"finish_reason":"tool_calls"}]})",
        R"({"choices":[{"finish_reason":"eos"}]})"},
       {},
       ResponseStatus::kEndTurn,
       {},
       "unknown"},
      {"usage fields that are not counts give 0",
       {R"({"usage":{"prompt_tokens":-1,"completion_tokens":"2"}})"},
       {},
       ResponseStatus::kEndTurn,
       {0, 0},
       "unknown"},
      {"only choice 0 is assembled",
       {R"({"choices":[{"index":1,"delta":{"content":"B"}},{"index":0,"delta":{"content":"A"}}]})",
        R"({"choices":[{"index":2,"delta":{"content":"C"},"finish_reason":"length"}]})"},
       {TextBlock{"A"}},
       ResponseStatus::kEndTurn,
       {},
       "unknown"},
      {"content as typed parts",
       {R"({"choices":[{"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"hm"}]}]}}]})",
        R"({"choices":[{"delta":{"content":[{"type":"thinking","thinking":"m"},{"type":"text","text":"ok"},{"type":"image"}]}}]})"},
       {ThinkingBlock{"hmm", ""}, TextBlock{"ok"}},
       ResponseStatus::kEndTurn,
       {},
       "unknown"},
      {"odd shapes change nothing",
       {R"({"model":null,"choices":null})", R"({"choices":[5]})", R"({"choices":[{"delta":[]}]})",
        R"({"choices":[{"delta":{"content":5,"tool_calls":{"index":0}}}]})", R"("text")", R"([])"},
       {},
       ResponseStatus::kEndTurn,
       {},
       "unknown"},
  };
  // Each case decodes its own events into a fresh builder, so nothing carries over between cases.
  for (const auto& c : cases) {
    auto r = decode_all(c.events);
    EXPECT_EQ(r.content, c.content) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.usage, c.usage) << c.what;
    EXPECT_EQ(r.model, c.model) << c.what;
  }
}

// Only status 400 with a string error.code of "model_not_found" or "content_filter" is classified;
// a missing message gives an empty one. A numeric code, another status, a top-level code or a body
// that is not JSON all give nullopt, leaving the response to the generic rules.
TEST(OpenAiClassify, Table) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<ProviderError> want;
  };
  const Case cases[] = {
      {400, R"({"error":{"code":"model_not_found","message":"no such model"}})",
       ProviderError::of(RequestErrorKind::kModelNotFound, "no such model")},
      {400, R"({"error":{"code":"content_filter","message":"flagged"}})",
       ProviderError::of(RequestErrorKind::kSafetyFilterTriggered, "flagged")},
      {400, R"({"error":{"code":"content_filter"}})",
       ProviderError::of(RequestErrorKind::kSafetyFilterTriggered, "")},
      {400, R"({"error":{"code":"context_length_exceeded","message":"x"}})", std::nullopt},
      {400, R"({"error":{"code":400,"message":"x"}})", std::nullopt},
      {404, R"({"error":{"code":"model_not_found","message":"x"}})", std::nullopt},
      {400, R"({"code":"model_not_found"})", std::nullopt},
      {400, "<html>", std::nullopt},
  };
  // The body is streamed as the failure label because it is what tells the cases apart.
  for (const auto& c : cases) EXPECT_EQ(P().classify_error(c.status, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace taskmill::providers
