/*
 * Checks the size estimate and the chunking with tables of cases, then drives summarize and
 * summarize_replies against a scripted provider. ScriptedProvider hands out queued answers in
 * order and records every request, so tests can assert on what was sent, how many requests went
 * out, and that sending stops at the first failure. text_response fixes the model "m" and the
 * usage 5/7 that the malformed-error texts quote. compaction_with sets the model, instruction and
 * optional window; progress, before and after stay unset unless a test assigns them.
 */
#include "taskmill/agent/compaction.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace taskmill::agent {
namespace {

using providers::ContentBlock;
using providers::Message;
using providers::Role;

Message user(std::string text) { return Message::user(std::move(text)); }
Message assistant(std::string text) {
  return Message{Role::kAssistant, {providers::TextBlock{std::move(text)}}};
}
// Builds messages the text helpers cannot: several blocks, tool blocks, the system role, or no
// blocks at all.
Message with_blocks(Role role, std::vector<ContentBlock> blocks) {
  return Message{role, std::move(blocks)};
}

TEST(Compaction, MessageBytes) {
  struct Case {
    const char* name;
    Message message;
    std::uint64_t bytes;
  };
  // The tool-use case counts "read" as 4 bytes and the input as {"a":"x","b":1}, which is 15 bytes
  // with its keys sorted; the utf-8 case counts each é as two bytes, so 2+1+2 = 5.
  const std::vector<Case> cases = {
      {"system text", with_blocks(Role::kSystem, {providers::TextBlock{"abc"}}), 3},
      {"user text", user("hello"), 5},
      {"utf-8 counts bytes", user("\xC3\xA9t\xC3\xA9"), 5},
      {"tool use: name and sorted compact input, not the id",
       with_blocks(Role::kAssistant,
                   {providers::ToolUseBlock{"call_123", "read", Json{{"b", 1}, {"a", "x"}}}}),
       4 + 15},
      {"tool result: content, not the id",
       with_blocks(Role::kUser, {providers::ToolResultBlock{"call_123", "out", false}}), 3},
      {"thinking and signature",
       with_blocks(Role::kAssistant, {providers::ThinkingBlock{"hm", "sig"}}), 5},
      {"redacted thinking", with_blocks(Role::kAssistant, {providers::RedactedThinkingBlock{"zz"}}),
       2},
      {"blocks add up",
       with_blocks(Role::kUser,
                   {providers::TextBlock{"ab"}, providers::ToolResultBlock{"i", "cd", true}}),
       4},
      {"no blocks", with_blocks(Role::kAssistant, {}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(message_bytes(c.message), c.bytes) << c.name;
}

TEST(Compaction, ShouldCompactProactively) {
  // Used by the last two cases to show the limit and the estimate saturating instead of wrapping
  // around.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> window;
    std::optional<double> threshold;
    std::vector<TokenPair> usage;
    std::size_t text_bytes;  // one user message of that many bytes
    bool expected;
  };
  // Only the first member of each TokenPair changes the outcome here; it is the reported input
  // tokens. Bytes become tokens by dividing by four and rounding down. So 4 000 bytes give 1 000
  // tokens, and 1 000 + 99 000 reaches 0.5 × 200 000, while 3 999 bytes give 999 tokens and fall
  // one short. A drop from 130 000 to 99 999 adds no negative growth.
  const std::vector<Case> cases = {
      {"no window", std::nullopt, 0.0, {{1'000'000, 0}}, 1'000'000, false},
      {"no usage record, however long", 1000, 0.0, {}, 1'000'000, false},
      // 40 000 + 120 000 + the growth 20 000 = 180 000 >= 170 000 (the default 0.85).
      {"default threshold with growth",
       200'000,
       std::nullopt,
       {{100'000, 1}, {120'000, 1}},
       160'000,
       true},
      {"default threshold without the growth",
       200'000,
       std::nullopt,
       {{120'000, 1}},
       160'000,
       false},
      {"exactly at the limit", 200'000, 0.5, {{99'000, 0}}, 4'000, true},
      {"one token below the limit", 200'000, 0.5, {{99'000, 0}}, 3'999, false},
      {"a shrinking conversation adds no growth",
       200'000,
       0.5,
       {{130'000, 0}, {99'999, 0}},
       0,
       false},
      {"growth is measured over the last two records",
       200'000,
       0.5,
       {{0, 0}, {99'000, 0}, {99'000, 0}},
       0,
       false},
      {"threshold 0 always compacts", 1000, 0.0, {{0, 0}}, 0, true},
      {"NaN threshold gives limit 0", 1000, std::nan(""), {{0, 0}}, 0, true},
      {"negative threshold gives limit 0", 1000, -1.0, {{0, 0}}, 0, true},
      {"huge threshold saturates the limit", 1000, 1e30, {{kMax - 1, 0}}, 0, false},
      {"saturated estimate reaches a saturated limit", 1000, 1e30, {{0, 0}, {kMax, 0}}, 0, true},
  };
  for (const auto& c : cases) {
    std::vector<Message> messages;
    // A zero byte count means no message at all, not an empty text message.
    if (c.text_bytes > 0) messages.push_back(user(std::string(c.text_bytes, 'x')));
    // The empty prompt and the empty tool list leave only the messages and the usage in the
    // estimate.
    EXPECT_EQ(should_compact_proactively(c.window, c.threshold, c.usage, messages, "", {}),
              c.expected)
        << c.name;
  }
}

TEST(Compaction, EstimateCountsSystemPromptAndTools) {
  // 400 bytes of prompt + "grep" + "find" + {"type":"object"} (17) = 425 bytes: 106 tokens.
  std::string prompt(400, 'p');
  std::vector<providers::ToolSpec> tools = {{"grep", "find", Json{{"type", "object"}}}};
  std::vector<TokenPair> usage = {{0, 0}};
  // A window of 212 at 0.5 gives a limit of 106, which the 106 tokens reach. At 214 the limit is
  // 107. Without the tools, the 400 prompt bytes give only 100 tokens.
  EXPECT_TRUE(should_compact_proactively(212, 0.5, usage, {}, prompt, tools));
  EXPECT_FALSE(should_compact_proactively(214, 0.5, usage, {}, prompt, tools));
  EXPECT_FALSE(should_compact_proactively(212, 0.5, usage, {}, prompt, {}));
}

// A chunk as the texts of its messages; a message that is not a single text block shows as
// "<role:blocks>".
std::vector<std::vector<std::string>> texts(const std::vector<Chunk>& chunks) {
  std::vector<std::vector<std::string>> out;
  for (const auto& chunk : chunks) {
    auto& row = out.emplace_back();
    for (const auto& m : chunk) {
      const auto* t =
          m.content.size() == 1 ? std::get_if<providers::TextBlock>(&m.content[0]) : nullptr;
      std::string role = m.role == Role::kUser        ? "user"
                         : m.role == Role::kAssistant ? "assistant"
                                                      : "system";
      // User texts appear bare and other roles carry a prefix, so the tables can tell a split user
      // message from other messages.
      row.push_back(t ? (m.role == Role::kUser ? t->text : role + ":" + t->text)
                      : "<" + role + ":" + std::to_string(m.content.size()) + ">");
    }
  }
  return out;
}

TEST(Compaction, ChunksWithin) {
  using Texts = std::vector<std::vector<std::string>>;
  const std::string a100(100, 'a'), b100(100, 'b'), b50(50, 'b'), q(250, 'q');
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::uint64_t budget;
    Texts expected;
  };
  // The budget is in tokens of four bytes. In the quarters case, 1000 bytes halve to 500 (125
  // tokens, over 100) and then to 250 (62 tokens, within budget). In the equal-messages case, b100
  // halves to 50, and a100 plus b50 is 150 bytes, 37 tokens ≤ 40. The emoji's middle byte lies
  // inside its only character, so no split point exists.
  const std::vector<Case> cases = {
      {"no messages: one empty chunk", {}, 0, {{}}},
      {"total within budget: one chunk",
       {user(std::string(400, 'x')), assistant("y")},
       100,
       {{std::string(400, 'x'), "assistant:y"}}},
      {"1000 bytes without line feed, budget 100: four quarters",
       {user(std::string(1000, 'q'))},
       100,
       {{q}, {q}, {q}, {q}}},
      {"splits just after the last line feed before the middle",
       {user("aaaa\nbbbbbbbbbbbbbbbbbbbb")},
       5,
       {{"aaaa\n"}, {"bbbbbbbbbbbbbbbbbbbb"}}},
      {"without line feed at the middle", {user("abcdefghij")}, 1, {{"abcde"}, {"fghij"}}},
      {"middle inside a two-byte character moves back to its start",
       {user("abcd\xC3\xA9"
             "fghi")},
       1,
       {{"abcd"},
        {"\xC3\xA9"
         "fghi"}}},
      {"a line feed at the start gives a one-byte first half",
       {user("\naaaaaaaaaaa")},
       1,
       {{"\n"}, {"aaaaa"}, {"aaaaaa"}}},
      {"the later of two equal messages is split; the other is in every chunk",
       {user(a100), user(b100)},
       40,
       {{a100, b50}, {a100, b50}}},
      {"largest is an assistant message: one chunk over budget",
       {user("short"), assistant(std::string(1000, 'x'))},
       10,
       {{"short", "assistant:" + std::string(1000, 'x')}}},
      {"largest is a user message of two blocks: one chunk over budget",
       {with_blocks(Role::kUser,
                    {providers::TextBlock{std::string(500, 'x')}, providers::TextBlock{"y"}})},
       10,
       {{"<user:2>"}}},
      {"largest is a tool result: one chunk over budget",
       {with_blocks(Role::kUser, {providers::ToolResultBlock{"c", std::string(500, 'x'), true}})},
       10,
       {{"<user:1>"}}},
      {"no character boundary before the middle: one chunk",
       {user("\xF0\x9F\x98\x80")},
       0,
       {{"\xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(chunks_within(c.messages, c.budget)), c.expected) << c.name;
}

TEST(Compaction, ChunksForWindow) {
  // 70% of a 200 000 window is 140 000 tokens, which is exactly 560 000 bytes. Four more bytes
  // make 140 001 tokens, so the message is halved into two chunks.
  std::vector<Message> fits = {user(std::string(560'000, 'x'))};  // 140 000 tokens
  std::vector<Message> over = {user(std::string(560'004, 'x'))};
  EXPECT_EQ(chunks_for_window(fits, 200'000).size(), 1u);
  EXPECT_EQ(chunks_for_window(over, 200'000).size(), 2u);
  EXPECT_EQ(chunks_for_window(over, std::nullopt), std::vector<Chunk>{over});
  // Even the largest window still yields a budget that one chunk fits.
  EXPECT_EQ(chunks_for_window(over, std::numeric_limits<std::uint64_t>::max()).size(), 1u);
  // An empty conversation still yields one chunk, an empty one, matching the rule that a chunk
  // list is never empty.
  EXPECT_EQ(chunks_for_window({}, 10), std::vector<Chunk>{Chunk{}});
}

// A provider that answers from a script and keeps the requests it was sent.
class ScriptedProvider : public providers::ProviderLike {
 public:
  explicit ScriptedProvider(std::deque<providers::RespondResult> answers)
      : answers_(std::move(answers)) {}
  providers::RespondResult respond(const providers::ModelRequest& request,
                                   const providers::OnEvent&, std::stop_token,
                                   const providers::OffThreadCheck&) const override {
    // respond is const, so the script and the log are mutable and the lock guards them.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Once the script runs out, a further request fails with connection_failed. That makes any
    // unexpected request visible as an error.
    if (answers_.empty()) {
      return std::unexpected(providers::ProviderError::of(
          providers::RequestErrorKind::kConnectionFailed, "unscripted"));
    }
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  // Returns a copy taken under the lock.
  std::vector<providers::ModelRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<providers::RespondResult> answers_;
  mutable std::vector<providers::ModelRequest> requests_;
};

// Default status is left as the response type sets it; the malformed cases override it.
providers::ModelResponse text_response(std::vector<ContentBlock> content) {
  providers::ModelResponse r;
  r.content = std::move(content);
  r.model = "m";
  r.usage = {5, 7};
  return r;
}

Compaction compaction_with(std::shared_ptr<ScriptedProvider> provider,
                           std::optional<std::uint64_t> window = std::nullopt) {
  Compaction c;
  c.context_window = window;
  c.model = "claude-test";
  c.instruction = "Summarize.";
  c.provider = std::move(provider);
  return c;
}

// The first text block wins even after a thinking block and before a second text block. The
// request carries only the chunk, with the instruction as its system prompt.
TEST(Compaction, SummarizeSendsTheChunkAloneAndTakesTheFirstText) {
  auto provider = std::make_shared<ScriptedProvider>(std::deque<providers::RespondResult>{
      text_response({providers::ThinkingBlock{"t", "s"}, providers::TextBlock{"first"},
                     providers::TextBlock{"second"}})});
  Chunk chunk = {user("hello"), assistant("hi")};
  auto summary = summarize(compaction_with(provider), chunk);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, "first");
  ASSERT_EQ(provider->requests().size(), 1u);
  providers::ModelRequest request = provider->requests()[0];
  EXPECT_EQ(request.model, "claude-test");
  EXPECT_EQ(request.system, "Summarize.");
  EXPECT_EQ(request.messages, chunk);
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.max_tokens, std::nullopt);
  EXPECT_EQ(request.reasoning_effort, providers::ReasoningEffort::kOff);
}

TEST(Compaction, SummaryWithoutTextIsMalformed) {
  struct Case {
    std::vector<ContentBlock> content;
    providers::ResponseStatus status;
    std::string message;
  };
  // The error text lists status, model, block count, block kinds and usage. The third case shows
  // an empty content list is reported the same way.
  const std::vector<Case> cases = {
      {{providers::ToolUseBlock{"c1", "finish", Json::object()}},
       providers::ResponseStatus::kToolUse,
       "Response malformed: compaction reply contained no text (status=ToolUse, model=m, blocks=1, "
       "kinds=[tool_use], usage=TokenUsage { input_tokens: 5, output_tokens: 7 })"},
      {{providers::ThinkingBlock{"t", "s"}, providers::RedactedThinkingBlock{"d"}},
       providers::ResponseStatus::kEndTurn,
       "Response malformed: compaction reply contained no text (status=EndTurn, model=m, blocks=2, "
       "kinds=[thinking, redacted_thinking], usage=TokenUsage { input_tokens: 5, output_tokens: 7 "
       "})"},
      {{},
       providers::ResponseStatus::kOutputTruncated,
       "Response malformed: compaction reply contained no text (status=OutputTruncated, model=m, "
       "blocks=0, kinds=[], usage=TokenUsage { input_tokens: 5, output_tokens: 7 })"},
  };
  for (const auto& c : cases) {
    auto response = text_response(c.content);
    response.status = c.status;
    auto provider =
        std::make_shared<ScriptedProvider>(std::deque<providers::RespondResult>{response});
    auto summary = summarize(compaction_with(provider), {user("x")});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind, providers::RequestErrorKind::kResponseMalformed);
    EXPECT_EQ(summary.error().display(), c.message);
  }
}

TEST(Compaction, SummarizeRepliesJoinsChunkSummariesAfterTheSystemReplies) {
  // One 501-byte message under a 100-token window (budget 70): "a"*100 + "\n" fits, the 400
  // b's split in two, so three chunks.
  std::string text = std::string(100, 'a') + "\n" + std::string(400, 'b');
  std::vector<Reply> old = {Reply::system_text("role"), Reply::user_text(text),
                            Reply::system_text("later")};
  // One answer per chunk, used in chunk order, so s1 to s3 appear joined in that order.
  auto provider = std::make_shared<ScriptedProvider>(std::deque<providers::RespondResult>{
      text_response({providers::TextBlock{"s1"}}), text_response({providers::TextBlock{"s2"}}),
      text_response({providers::TextBlock{"s3"}})});
  auto compaction = compaction_with(provider, 100);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  compaction.progress = [&](std::uint32_t done, std::uint32_t total) {
    progress.emplace_back(done, total);
  };
  auto replies = summarize_replies(compaction, old);
  ASSERT_TRUE(replies) << replies.error().display();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0], old[0]);
  // The system reply "later" followed the user text, yet it comes before the summary: every system
  // reply is kept, in order, ahead of the single user reply.
  EXPECT_EQ((*replies)[1], old[2]);
  EXPECT_EQ((*replies)[2].author, Author::kUser);
  EXPECT_EQ((*replies)[2].content, std::vector<ReplyContent>{content::Text{"s1\n\ns2\n\ns3"}});
  // Progress is reported after each chunk, with the count done and the total of three.
  EXPECT_EQ(progress,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first chunk ends just after the line feed at byte 100, which is the last one before the
  // middle of the 501 bytes. The remaining 400 b's, 100 tokens over the budget of 70, are halved
  // into 200 each.
  EXPECT_EQ(requests[0].messages, Chunk{user(std::string(100, 'a') + "\n")});
  EXPECT_EQ(requests[2].messages, Chunk{user(std::string(200, 'b'))});
}

TEST(Compaction, SummarizeRepliesStopsAtTheFirstError) {
  std::vector<Reply> old = {Reply::user_text(std::string(1000, 'q'))};
  auto provider = std::make_shared<ScriptedProvider>(
      std::deque<providers::RespondResult>{text_response({providers::TextBlock{"s1"}}),
                                           std::unexpected(providers::ProviderError::rate_limited(
                                               429, "slow down", std::chrono::seconds(1))),
                                           text_response({providers::TextBlock{"s3"}})});
  // The 1000 bytes halve twice to four chunks of 250 bytes, 62 tokens each.
  auto compaction = compaction_with(provider, 100);  // budget 70: four chunks
  int calls = 0;
  compaction.progress = [&](std::uint32_t, std::uint32_t) { ++calls; };
  auto replies = summarize_replies(compaction, old);
  ASSERT_FALSE(replies);
  EXPECT_EQ(replies.error().display(), "Rate limited (status 429): slow down");
  // The third scripted answer is never requested. Progress ran only for the first chunk, which
  // completed before the failure.
  EXPECT_EQ(provider->requests().size(), 2u);
  EXPECT_EQ(calls, 1);
}

TEST(Compaction, SummarizeRepliesLeavesASingleFittingMessageAlone) {
  // With an empty script, any request would fail, so the unchanged result shows no request was
  // made.
  auto provider = std::make_shared<ScriptedProvider>(std::deque<providers::RespondResult>{});
  // The system reply is not counted as a message, so this conversation holds one message and is
  // left alone.
  std::vector<Reply> one = {Reply::system_text("role"), Reply::user_text("task")};
  EXPECT_EQ(summarize_replies(compaction_with(provider, 100), one), one);
  EXPECT_EQ(summarize_replies(compaction_with(provider), one), one);
  EXPECT_TRUE(provider->requests().empty());
  // Two messages are summarised even when they fit.
  provider = std::make_shared<ScriptedProvider>(
      std::deque<providers::RespondResult>{text_response({providers::TextBlock{"s"}})});
  // Without a window, both messages share one chunk, giving one request and one summary reply in
  // place of the two.
  std::vector<Reply> two = {Reply::user_text("task"), Reply::user_text("more")};
  auto replies = summarize_replies(compaction_with(provider), two);
  ASSERT_TRUE(replies);
  EXPECT_EQ(replies->size(), 1u);
  EXPECT_EQ(provider->requests().size(), 1u);
}

}  // namespace
}  // namespace taskmill::agent
