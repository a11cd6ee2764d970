/*
 * Tests how ResponseBuilder turns streamed pieces into a ModelResponse. Consecutive text or
 * thinking pieces join into one block until a block of another kind opens. Tool-call pieces are
 * matched to calls by index, by id or by order, and their argument text is parsed only when
 * into_response runs. A context-overflow flag turns the whole result into an error. The tests also
 * check the json_string and json_u64 readers.
 */
#include "taskmill/providers/response.h"

#include <gtest/gtest.h>

namespace taskmill::providers {
namespace {

TEST(ResponseBuilder, TextPiecesJoinAndAreReportedInOrder) {
  std::vector<StreamEvent> events;
  // Only non-empty text pieces reach the callback, in arrival order. The three chunks expected
  // below show that neither "" nor the tool call produces an event.
  ResponseBuilder b([&](const StreamEvent& e) { events.push_back(e); });
  b.add_text("Hel");
  b.add_text("");
  b.add_text("lo");
  // Opening a tool call closes the current text block, so "after" starts a second TextBlock rather
  // than joining "Hello".
  auto key = b.open_tool_call(0, "c1", "read_file");
  b.add_arguments(key, "{}");
  b.add_text("after");
  // into_response consumes the builder and returns either a response or an error, which the
  // overflow test reads with error().
  auto r = std::move(b).into_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, (std::vector<ContentBlock>{TextBlock{"Hello"},
                                                   ToolUseBlock{"c1", "read_file", Json::object()},
                                                   TextBlock{"after"}}));
  EXPECT_EQ(events, (std::vector<StreamEvent>{stream::TextChunk{"Hel"}, stream::TextChunk{"lo"},
                                              stream::TextChunk{"after"}}));
  // Nothing set these three fields, so they keep the ModelResponse and TokenUsage defaults.
  EXPECT_EQ(r->model, "unknown");
  EXPECT_EQ(r->status, ResponseStatus::kEndTurn);
  EXPECT_EQ(r->usage, TokenUsage{});
}

TEST(ResponseBuilder, ThinkingSignatureAndRedacted) {
  ResponseBuilder b;
  b.add_thinking("a");
  b.add_thinking("");
  b.add_thinking("b");
  b.add_signature("sig");
  // An empty redacted piece still makes its own block, with empty data.
  b.add_redacted_thinking("");
  b.add_signature("s2");  // after another block: a new thinking block
  b.add_text("t");
  // Thinking that follows a text block opens a new ThinkingBlock with an empty signature.
  b.add_thinking("c");
  auto r = std::move(b).into_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, (std::vector<ContentBlock>{
                            ThinkingBlock{"ab", "sig"}, RedactedThinkingBlock{""},
                            ThinkingBlock{"", "s2"}, TextBlock{"t"}, ThinkingBlock{"c", ""}}));
}

// (index, id, name, arguments) pieces and the calls they assemble into.
TEST(ResponseBuilder, ToolCallKeysTable) {
  struct Piece {
    std::optional<std::uint64_t> index;
    std::string id, name, arguments;
  };
  struct Case {
    std::string what;
    std::vector<Piece> pieces;
    std::vector<ContentBlock> want;
  };
  // Reading of the "cumulative resend" case: "{\"a\"" followed by "{\"a\":1}" gives {"a":1}. A
  // piece that repeats the whole earlier text plus more replaces that text instead of being
  // appended to it.
  const Case cases[] = {
      {"indexed pieces",
       {{0, "a", "f", "{\"x\""}, {1, "b", "g", "{}"}, {0, "", "", ":1}"}},
       {ToolUseBlock{"a", "f", Json{{"x", 1}}}, ToolUseBlock{"b", "g", Json::object()}}},
      {"no index, no id: the last call",
       {{std::nullopt, "a", "f", "{\"x\""}, {std::nullopt, "", "", ":1}"}},
       {ToolUseBlock{"a", "f", Json{{"x", 1}}}}},
      {"no index, no id, no call yet: ordinal 0",
       {{std::nullopt, "", "", "{\"x\":1}"}, {std::nullopt, "", "f", ""}},
       {ToolUseBlock{"", "f", Json{{"x", 1}}}}},
      {"no index, known id: the same call; new id: a new ordinal",
       {{std::nullopt, "a", "f", "{\"x\""},
        {std::nullopt, "b", "g", "{}"},
        {std::nullopt, "a", "", ":1}"}},
       {ToolUseBlock{"a", "f", Json{{"x", 1}}}, ToolUseBlock{"b", "g", Json::object()}}},
      {"empty name or id never erases",
       {{0, "a", "f", ""}, {0, "", "", "{}"}},
       {ToolUseBlock{"a", "f", Json::object()}}},
      {"cumulative resend",
       {{0, "a", "f", "{\"a\""}, {0, "", "", "{\"a\":1}"}},
       {ToolUseBlock{"a", "f", Json{{"a", 1}}}}},
      {"blank arguments give {}",
       {{0, "a", "f", " \n "}},
       {ToolUseBlock{"a", "f", Json::object()}}},
      {"unparsable arguments stay text",
       {{0, "a", "f", "{bad"}},
       {ToolUseBlock{"a", "f", Json("{bad")}}},
      {"a scalar that parses", {{0, "a", "f", "5"}}, {ToolUseBlock{"a", "f", Json(5)}}},
  };
  for (const auto& c : cases) {
    ResponseBuilder b;
    for (const auto& p : c.pieces) {
      // Each piece passes its own key to add_arguments. The key returned for a piece with no index
      // and no id is the one the earlier pieces of the same call received.
      auto key = b.open_tool_call(p.index, p.id, p.name);
      b.add_arguments(key, p.arguments);
    }
    auto r = std::move(b).into_response();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->content, c.want) << c.what;
  }
}

TEST(ResponseBuilder, ContextOverflowDropsEverything) {
  ResponseBuilder b;
  b.add_text("x");
  // Set after text was added, to show that content already gathered does not rescue the result.
  b.context_exceeded = true;
  auto r = std::move(b).into_response();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RequestErrorKind::kContextWindowExceeded);
  EXPECT_EQ(r.error().message, "the model reported the request exceeds its context window");
}

// json_string yields only a string member and json_u64 only a non-negative integer member. A
// missing key, any other type, or a receiver that is not an object gives none.
TEST(JsonReaders, TolerateEveryShape) {
  Json v = Json::parse(R"({"s":"x","n":5,"neg":-1,"f":1.5,"b":true,"o":{}})");
  EXPECT_EQ(json_string(v, "s"), "x");
  EXPECT_EQ(json_string(v, "n"), std::nullopt);
  EXPECT_EQ(json_string(v, "missing"), std::nullopt);
  EXPECT_EQ(json_string(Json::array(), "s"), std::nullopt);
  EXPECT_EQ(json_u64(v, "n"), 5u);
  EXPECT_EQ(json_u64(v, "neg"), std::nullopt);
  EXPECT_EQ(json_u64(v, "f"), std::nullopt);
  EXPECT_EQ(json_u64(v, "b"), std::nullopt);
  EXPECT_EQ(json_u64(Json("x"), "n"), std::nullopt);
}

}  // namespace
}  // namespace taskmill::providers
