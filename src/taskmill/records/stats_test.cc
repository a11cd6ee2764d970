/*
 * Tests Stats through record() with hand-built events. The cases cover tokens taken only from
 * well-formed usage, cost as an exact decimal sum that becomes none after one unpriced request,
 * and a duration clock that freezes at run end. They also check that checkpoints round-trip while
 * malformed ones are refused whole, and how policy_violated reads a Stats.
 */
#include "taskmill/records/stats.h"

#include <gtest/gtest.h>

#include "taskmill/base/clock.h"
#include "taskmill/base/fs.h"
#include "taskmill/records/policy.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill {
namespace {

// Builds an event with a chosen created_at so times are deterministic. Data defaults to an empty
// object and the task id to the empty string.
Event at(std::string name, std::uint64_t created_at, Json data = Json::object(),
         std::string task = "") {
  Event e(std::move(name));
  e.created_at = created_at;
  e.data = std::move(data);
  e.task_id = std::move(task);
  return e;
}

// Takes Json rather than integers so that tests can pass values Stats must refuse, such as -5 or
// 1.5.
Json usage(Json in, Json out) {
  return {{"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
}

TEST(Stats, TokensCountOnlyFromWellFormedUsage) {
  Stats s;
  s.record(at("request_finished", 1, usage(10, 1), "t-1"));
  s.record(at("request_finished", 1, usage(20, 2), "t-1"));
  // -5 is negative and 1.5 is not an integer, so neither pair reaches t-2, yet both events are
  // still counted.
  s.record(at("request_finished", 1, usage(-5, 1), "t-2"));
  s.record(at("request_finished", 1, usage(1.5, 1), "t-2"));
  s.record(at("request_finished", 1, Json::object(), "t-2"));
  EXPECT_EQ(s.input_tokens(), 30u);
  EXPECT_EQ(s.output_tokens(), 3u);
  // All five events count, including the three whose usage was dropped.
  EXPECT_EQ(s.event_count("request_finished"), 5u);
  EXPECT_EQ(s.usage_for_task("t-1"), (std::vector<TokenPair>{{10, 1}, {20, 2}}));
  EXPECT_TRUE(s.usage_for_task("t-2").empty());
  // Dropping t-1's pairs must leave the 30 input tokens already totalled.
  s.reset_usage("t-1");
  EXPECT_TRUE(s.usage_for_task("t-1").empty());
  EXPECT_EQ(s.input_tokens(), 30u);
}

TEST(Stats, CostIsTheExactSumWhileEveryRequestCarriesOne) {
  auto priced = [](Json cost) {
    Json data = usage(10, 1);
    data["cost"] = std::move(cost);
    return data;
  };
  Stats s;
  EXPECT_EQ(s.cost(), std::nullopt);  // nothing to price yet
  s.record(at("request_finished", 1, priced("0.1"), "t-1"));
  s.record(at("request_finished", 1, priced("0.2"), "t-2"));
  // A plain JSON number is also taken as a cost: 0.1 + 0.2 + 0.25 must read exactly "0.55".
  s.record(at("request_finished", 1, priced(0.25), "t-2"));  // a hand-written log's number
  ASSERT_TRUE(s.cost());
  EXPECT_EQ(s.cost()->to_string(), "0.55");
  // One request without a price (an unknown model, an unreadable figure) leaves the total
  // unknown: a partial sum would read as the whole.
  s.record(at("request_finished", 1, priced("-1"), "t-3"));
  // The "-1" cost is not accepted as a price, so requests becomes 4 against 3 priced and the total
  // is unknown.
  EXPECT_EQ(s.cost(), std::nullopt);
  // Tokens still add on the unpriced request: four requests of 10 input tokens give 40.
  EXPECT_EQ(s.input_tokens(), 40u);
}

TEST(Stats, DurationStartsAtFirstTaskAndFreezesAtRunEnd) {
  Stats s;
  EXPECT_EQ(s.duration_millis(), std::nullopt);
  std::uint64_t now = now_millis();
  s.record(at("task_started", now - 1000));
  // Recorded later but with a later time, this start must not replace the one at now - 1000.
  s.record(at("task_started", now - 10));  // the first one wins
  // The clock is still running here, so only a lower bound can be checked.
  EXPECT_GE(*s.duration_millis(), 1000u);
  s.record(at("run_finished", now - 400));
  // (now - 400) - (now - 1000) = 600, fixed from here on.
  EXPECT_EQ(s.duration_millis(), 600u);
  s.restart_clock();
  EXPECT_EQ(s.duration_millis(), std::nullopt);
  // Clearing the clock keeps the event counts.
  EXPECT_EQ(s.event_count("task_started"), 2u);
}

// A checkpoint gives back the counts, totals and usage it was made from; anything else is
// refused whole.
TEST(Stats, CheckpointRoundTripsAndRefusesWhatIsNotOne) {
  // Builds a source with two priced requests and one other event to checkpoint.
  Stats s;
  Json priced = usage(10, 2);
  priced["cost"] = "0.25";
  s.record(at("request_finished", 1, priced, "t-1"));
  Json also = usage(20, 4);
  also["cost"] = "0.5";
  s.record(at("request_finished", 2, also, "t-1"));
  s.record(at("turn_started", 3));
  Stats back;
  ASSERT_TRUE(back.restore(s.to_json()));
  // Restoring and writing back must give the identical checkpoint.
  EXPECT_EQ(back.to_json(), s.to_json());
  EXPECT_EQ(back.usage_for_task("t-1"), (std::vector<TokenPair>{{10, 2}, {20, 4}}));
  EXPECT_EQ(back.event_count("turn_started"), 1u);
  EXPECT_EQ(back.input_tokens(), 30u);
  // The cost a reopen starts from is the one the checkpoint covered, unpriced requests too.
  ASSERT_TRUE(back.cost());
  // 0.25 + 0.5 carried over in the checkpoint's sum.
  EXPECT_EQ(back.cost()->to_string(), "0.75");
  back.record(at("request_finished", 4, usage(1, 1), "t-1"));
  // The restored requests 2 and priced 2 become 3 and 2, so cost turns to none just as it would
  // without the reopen.
  EXPECT_EQ(back.cost(), std::nullopt);

  // In order: not an object, members missing, a negative count, a one-element pair, no cost
  // object, and priced above requests.
  for (const char* bad : {R"([])", R"({"counts":{}})",
                          R"({"counts":{"a":-1},"usage":{},"input_tokens":0,"output_tokens":0})",
                          R"({"counts":{},"usage":{"t":[[1]]},"input_tokens":0,"output_tokens":0})",
                          R"({"counts":{},"usage":{},"input_tokens":0,"output_tokens":0})",
                          R"({"counts":{},"usage":{},"input_tokens":0,"output_tokens":0,)"
                          R"("cost":{"sum":"1","requests":1,"priced":2}})"}) {
    Stats kept;
    // A fresh Stats is filled from the good checkpoint for each case, so any partial change from
    // the bad one would show.
    ASSERT_TRUE(kept.restore(s.to_json()));
    EXPECT_FALSE(kept.restore(*parse_json(bad))) << bad;
    // The refused restore must leave every part of the earlier state in place.
    EXPECT_EQ(kept.to_json(), s.to_json()) << bad;
  }
}

// The tests rely on the order shown. 150 input tokens against a limit of 100 report the token
// breach. Once a turn_started reaches max_turns 1, the turns breach is reported instead.
TEST(Policy, ChecksInOrderAndFirstBreachWins) {
  Stats s;
  Policy p;
  EXPECT_EQ(policy_violated(p, s), std::nullopt);
  p.max_turns = 1;
  p.max_input_tokens = 100;
  EXPECT_EQ(policy_violated(p, s), std::nullopt);
  s.record(at("request_finished", 1, usage(150, 0)));
  EXPECT_EQ(policy_violated(p, s), (std::pair{PolicyViolation::kInputTokens, std::uint64_t{100}}));
  s.record(at("turn_started", 1));
  EXPECT_EQ(policy_violated(p, s), (std::pair{PolicyViolation::kTurns, std::uint64_t{1}}));

  Stats timed;
  Policy t;
  t.max_time = std::chrono::milliseconds(500);
  // With no task_started recorded there is no duration, so max_time cannot be breached.
  EXPECT_EQ(policy_violated(t, timed), std::nullopt);  // no start time yet
  timed.record(at("task_started", now_millis() - 1000));
  // A start 1000 ms ago is past the 500 ms limit, and the limit comes back as the reported value.
  EXPECT_EQ(policy_violated(t, timed), (std::pair{PolicyViolation::kTime, std::uint64_t{500}}));

  EXPECT_EQ(to_string(PolicyViolation::kSchemaRetries), "max_schema_retries");
  EXPECT_EQ(parse_policy_violation("output_tokens"), PolicyViolation::kOutputTokens);
  EXPECT_EQ(Policy{}.schema_retry_limit(), 10u);
  Policy unbounded;
  unbounded.max_schema_retries.reset();
  // Clearing max_schema_retries makes the limit the largest 32-bit value rather than the default
  // 10.
  EXPECT_EQ(unbounded.schema_retry_limit(), 4294967295u);
}

}  // namespace
}  // namespace taskmill
