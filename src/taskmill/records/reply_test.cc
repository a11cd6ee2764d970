/*
 * Pins the exact JSON text of replies and checks that it reads back to an equal Reply, including
 * every block kind and approvals. Also checks the error messages for malformed input, that output
 * paths come from the map and are dropped toward the provider, and that system replies yield no
 * provider message.
 */
#include "taskmill/records/reply.h"

#include <gtest/gtest.h>

namespace taskmill {
namespace {

TEST(ReplyJson, EveryBlockKindWritesTagFirstAndRoundTrips) {
  // Two tool results are included, one without a path and one with, so the test covers both the
  // omitted and the written "path" key.
  Reply r{{content::Text{"hi"}, content::ToolUse{"c1", "grep", Json{{"pattern", "x"}, {"b", 1}}},
           content::ToolResult{"c1", "out", false, std::nullopt},
           content::ToolResult{"c2", "big", true, "tasks/t-1/outputs/c2.txt"},
           content::Thinking{"hmm", "sig"}, content::RedactedThinking{"opaque"}},
          42,
          Author::kAssistant};
  std::string line = r.to_json_line();
  // The expected text fixes key order: "type" first, then each variant's keys, with "path" only on
  // the second result. The input object's keys appear as "b" before "pattern", not in the order
  // they were given.
  EXPECT_EQ(line, R"({"author":"assistant","content":[{"type":"text","text":"hi"},)"
                  R"({"type":"tool_use","id":"c1","name":"grep","input":{"b":1,"pattern":"x"}},)"
                  R"({"type":"tool_result","tool_use_id":"c1","content":"out","succeeded":false},)"
                  R"({"type":"tool_result","tool_use_id":"c2","content":"big","succeeded":true,)"
                  R"("path":"tasks/t-1/outputs/c2.txt"},)"
                  R"({"type":"thinking","thinking":"hmm","signature":"sig"},)"
                  R"({"type":"redacted_thinking","data":"opaque"}],"created_at":42})");
  // Reading the written line back must give a Reply equal in every field, created_at included.
  auto back = Reply::from_json(*parse_json(line));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, r);
}

TEST(ReplyJson, ApprovalsRoundTripAndBadStatesAreRefused) {
  // The denied approval sets every field, while the pending one sets only state and requested_at.
  // The two show the fullest and the sparsest form of an approval.
  Approval denied{Approval::State::kDenied, 5, 9, "ops", "not on Fridays"};
  Approval waiting{Approval::State::kPending, 5, std::nullopt, std::nullopt, std::nullopt};
  Reply r{{content::ToolResult{"c1", "", false, std::nullopt, waiting},
           content::ToolResult{"c2", "refused", false, std::nullopt, denied}},
          7,
          Author::kUser};
  std::string line = r.to_json_line();
  EXPECT_EQ(line,
            R"({"author":"user","content":[{"type":"tool_result","tool_use_id":"c1",)"
            R"("content":"","succeeded":false,"approval":{"state":"pending","requested_at":5}},)"
            R"({"type":"tool_result","tool_use_id":"c2","content":"refused","succeeded":false,)"
            R"("approval":{"state":"denied","requested_at":5,"decided_at":9,"by":"ops",)"
            R"("reason":"not on Fridays"}}],"created_at":7})");
  auto back = Reply::from_json(*parse_json(line));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, r);
  // An unknown approval state fails the whole reply, and its error comes from
  // parse_approval_state.
  auto bad = Reply::from_json(*parse_json(
      R"({"author":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"",)"
      R"("succeeded":false,"approval":{"state":"maybe","requested_at":1}}],"created_at":1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "unknown variant `maybe`, expected one of `pending`, `granted`, `started`, `done`, "
            "`denied`");
}

// Each case breaks one thing in a reply, and the expected message shows which check fires first. A
// block without "type" fails on the tag before any of its other keys are read.
TEST(ReplyJson, ReadErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"content":[],"created_at":1})", "missing field `author`"},
      {R"({"author":"user","created_at":1})", "missing field `content`"},
      {R"({"author":"user","content":[]})", "missing field `created_at`"},
      {R"({"author":"robot","content":[],"created_at":1})",
       "unknown variant `robot`, expected one of `system`, `user`, `assistant`"},
      {R"({"author":"user","content":[{"type":"image"}],"created_at":1})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `tool_result`, "
       "`thinking`, `redacted_thinking`"},
      {R"({"author":"user","content":[{"type":"tool_use","id":"a","name":"b"}],"created_at":1})",
       "missing field `input`"},
      {R"({"author":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"b"}],"created_at":1})",
       "missing field `succeeded`"},
      {R"({"author":"user","content":[{"text":"x"}],"created_at":1})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto r = Reply::from_json(*parse_json(c.json));
    // ASSERT_FALSE ends the test at the first input that wrongly parses.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().display(), c.error) << c.json;
  }
}

TEST(Reply, ToolResultPathsComeFromTheMapAndAreDroppedOnTheWayOut) {
  OutputPaths paths{{"c1", "tasks/t-1/outputs/c1.txt"}};
  // Only c1 is in the map, so only that result gets a path.
  auto with = from_block(providers::ToolResultBlock{"c1", "x", true}, paths);
  auto without = from_block(providers::ToolResultBlock{"c2", "y", false}, paths);
  EXPECT_EQ(std::get<content::ToolResult>(with).path, "tasks/t-1/outputs/c1.txt");
  EXPECT_EQ(std::get<content::ToolResult>(without).path, std::nullopt);
  // Equality with a plain provider block shows that to_block drops the path.
  EXPECT_EQ(to_block(with), providers::ContentBlock(providers::ToolResultBlock{"c1", "x", true}));
}

TEST(Reply, SystemRepliesAreNeverSentToAModel) {
  // A system reply yields no message, while user and assistant replies convert.
  EXPECT_FALSE(Reply::system_text("you are").as_message());
  auto user = Reply::user_text("hi").as_message();
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, providers::Message::user("hi"));
  auto assistant = Reply::assistant(
      {providers::TextBlock{"ok"}, providers::ToolUseBlock{"1", "f", Json::object()}});
  // Greater than zero only because make stamps the current time in milliseconds.
  EXPECT_GT(assistant.created_at, 0u);
  auto m = assistant.as_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, providers::Role::kAssistant);
  // Both blocks survive conversion in order, with no system filtering inside a reply.
  EXPECT_EQ(m->content.size(), 2u);
}

}  // namespace
}  // namespace taskmill
