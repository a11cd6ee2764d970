/*
 * Tests for the Event record: its compact log line and lenient reading, the name sets, and the
 * default standard-error line that `default_log_line` builds from each event. Each test builds
 * events with `make`, renders or parses them, and compares against exact expected strings, so a
 * change to key order, spacing, symbols, cut lengths or error wording in the event code must be
 * matched here. The colour test forces colour on, and the NO_COLOR test changes the process
 * environment and puts it back.
 */
#include "taskmill/records/event.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace taskmill {
namespace {

// Sets only name, agent, task and data, so `label` stays unset and `created_at` stays 0 in every
// event these tests build.
Event make(std::string name, std::string agent, std::string task, Json data = Json::object()) {
  Event e(std::move(name));
  e.agent_id = std::move(agent);
  e.task_id = std::move(task);
  e.data = std::move(data);
  return e;
}

// Keys come out in sorted order at both levels: data given as b then a is written `{"a":2,"b":1}`,
// and the top-level keys run agent_id, created_at, data, name, task_id.
TEST(EventJson, WritesSortedCompactLineWithLabelOnlyWhenSet) {
  Event e = make("task_started", "writer-1", "t-3", Json{{"b", 1}, {"a", 2}});
  e.created_at = 9;
  EXPECT_EQ(
      e.to_json_line(),
      R"({"agent_id":"writer-1","created_at":9,"data":{"a":2,"b":1},"name":"task_started","task_id":"t-3"})");
  // Once set, "label" is written between "data" and "name", keeping the sorted order.
  e.label = "docs";
  EXPECT_EQ(
      e.to_json_line(),
      R"({"agent_id":"writer-1","created_at":9,"data":{"a":2,"b":1},"label":"docs","name":"task_started","task_id":"t-3"})");
  // The round trip through parse_json and from_json must give back an Event equal under the
  // defaulted `==`, including label and created_at.
  auto back = Event::from_json(*parse_json(e.to_json_line()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

// Expected results show two reading styles. Lines keyed "event" gather any keys they do not know
// into data, except "template" and "directive", which are dropped; a non-object "data" is gathered
// too, as `{"data":5,"other":1}`. Lines keyed "name" keep only the known fields, take a non-object
// data such as `[1]` as it is, and read a null label as unset.
TEST(EventJson, LenientReadingOfOlderLines) {
  struct Case {
    const char* line;
    const char* name;
    const char* data;
    std::uint64_t created_at;
  } cases[] = {
      {R"({"event":"tool_call_failed","message":"x"})", "tool_call_failed", R"({"message":"x"})",
       0},
      {R"({"event":"e","data":{"k":1}})", "e", R"({"k":1})", 0},
      {R"({"event":"e","data":5,"other":1})", "e", R"({"data":5,"other":1})", 0},
      {R"({"event":"e","template":"t","directive":"d","created_at":4})", "e", "{}", 4},
      {R"({"name":"n","extra":1})", "n", "{}", 0},
      {R"({"name":"n","data":[1],"label":null})", "n", "[1]", 0},
  };
  // Every case must also leave agent_id empty and label unset, since none of these lines carries
  // them.
  for (const auto& c : cases) {
    auto e = Event::from_json(*parse_json(c.line));
    ASSERT_TRUE(e) << c.line << ": " << e.error().display();
    EXPECT_EQ(e->name, c.name) << c.line;
    EXPECT_EQ(to_compact(e->data), c.data) << c.line;
    EXPECT_EQ(e->created_at, c.created_at) << c.line;
    EXPECT_EQ(e->agent_id, "");
    EXPECT_EQ(e->label, std::nullopt);
  }
}

// A line with neither "name" nor "event" reports the older key, `event`, as missing. created_at
// must be an unsigned integer, and agent_id and label must be strings. The error text is compared
// exactly.
TEST(EventJson, ReadErrors) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"data":{}})", "missing field `event`"},
      {R"({"name":"n","created_at":"soon"})", "invalid type: string \"soon\", expected u64"},
      {R"({"name":"n","agent_id":3})", "invalid type: integer `3`, expected a string"},
      {R"({"name":"n","label":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto e = Event::from_json(*parse_json(c.line));
    ASSERT_FALSE(e) << c.line;
    EXPECT_EQ(e.error().display(), c.error) << c.line;
  }
}

// Only the three task lifecycle events count as task events, so task_created does not. task_failed
// is not a recorded failure even though its name ends in "_failed".
TEST(EventNames, Sets) {
  for (auto name : {"task_started", "task_finished", "task_failed"})
    EXPECT_TRUE(is_task_event(name));
  EXPECT_FALSE(is_task_event("task_created"));
  for (auto name : {"request_failed", "tool_call_failed", "knowledge_failed", "compaction_failed",
                    "prompt_render_failed"}) {
    EXPECT_TRUE(is_recorded_failure(name));
  }
  EXPECT_FALSE(is_recorded_failure("task_failed"));
  EXPECT_EQ(event_names::all().size(), 33u);
  // The factory writes exactly the two keys kind and message, with kind fixed to
  // "execution_failed".
  auto tool_failure = Event::tool_call_failed("boom");
  EXPECT_EQ(to_compact(tool_failure.data), R"({"kind":"execution_failed","message":"boom"})");
}

// Line layout: a symbol, then the subject, then the text. The subject is "agent / task", or only
// the one that is set; it is followed by two spaces. With neither set, the subject is "run"
// followed by one space.
TEST(DefaultLog, Lines) {
  // run_finished reads its outcome three ways. A known string such as "drained" prints as is. An
  // object such as `{policy_violated: "turns"}` or `{write_failed: path}` prints as "stopped: …".
  // Any other string prints as "finished: odd".
  struct Case {
    // request_retried shows its wait in tenths below ten seconds and whole seconds above: 549 ms
    // gives "0.5s" and 32400 ms gives "32s". A negative wait is left out, and so are a missing
    // kind and a missing message.
    Event event;
    // Fields of the wrong type print as "?" or are dropped: a non-numeric attempt gives "?/?", and
    // a numeric kind is omitted. policy_violated adds "ms" to a time limit and "USD" to a cost
    // limit. In tasks_unclaimable, one id takes "waits" and several take "wait". A null label
    // reads "without a label", and an empty served list reads "no agent is bound". Names with no
    // line, including unknown ones, give nullopt. In the last case, a newline and a tab in the ids
    // turn into single spaces, so an event can't break the line.
    std::optional<std::string> line;
  } cases[] = {
      {make("task_started", "writer", "t-3"), "\u2192 writer / t-3  started\n"},
      {make("run_started", "", ""), "\u00b7 run started\n"},
      {make("task_created", "", "t-1"), "\u00b7 t-1  created\n"},
      {make("task_finished", "a-1", ""), "\u2713 a-1  finished\n"},
      {make("task_failed", "a", "t-1", {{"kind", "k"}, {"message", "m"}}),
       "\u2717 a / t-1  failed (k): m\n"},
      {make("run_finished", "", "", {{"outcome", "drained"}}), "\u00b7 run drained\n"},
      {make("run_finished", "", "", {{"outcome", "cancelled"}}), "\u00b7 run cancelled\n"},
      {make("run_finished", "", "", {{"outcome", {{"policy_violated", "turns"}}}}),
       "\u2717 run stopped: turns limit exceeded\n"},
      {make("run_finished", "", "", {{"outcome", "odd"}}), "\u00b7 run finished: odd\n"},
      {make("run_finished", "", "", {{"outcome", {{"write_failed", "/m/tasks/t-2/x: full"}}}}),
       "\u2717 run stopped: could not write /m/tasks/t-2/x: full\n"},
      {make("write_failed", "a", "t-2",
            {{"change", "result"}, {"path", "/m/tasks/t-2/result.json"}, {"message", "full"}}),
       "\u2717 a / t-2  could not write /m/tasks/t-2/result.json (result): full\n"},
      {make("task_damaged", "", "t-3",
            {{"folder", "tasks/t-3"}, {"message", "task.json is missing; result.json remains"}}),
       "! t-3  tasks/t-3: task.json is missing; result.json remains\n"},
      {make("conditions_stopped", "", "",
            {{"event", "task_created"}, {"depth", 1000}, {"applied", 1000}, {"dropped", 1}}),
       "! run conditions stopped after 1000 actions started by task_created (1 not taken)\n"},
      {make("request_retried", "a", "t-1",
            {{"attempt", 2}, {"max_attempts", 5}, {"kind", "rate_limited"}, {"message", "slow"}}),
       "\u21bb a / t-1  request retry 2/5 (rate_limited): slow\n"},
      // The wait before the next attempt, in tenths below ten seconds, whole seconds above.
      {make("request_retried", "a", "t-1",
            {{"attempt", 1}, {"max_attempts", 10}, {"wait_ms", 549}, {"kind", "k"}}),
       "\u21bb a / t-1  request retry 1/10 in 0.5s (k)\n"},
      {make("request_retried", "a", "t-1",
            {{"attempt", 9}, {"max_attempts", 10}, {"wait_ms", 32400}}),
       "\u21bb a / t-1  request retry 9/10 in 32s\n"},
      {make("request_retried", "a", "t-1", {{"attempt", 1}, {"max_attempts", 1}, {"wait_ms", -5}}),
       "\u21bb a / t-1  request retry 1/1\n"},
      {make(
           "request_fell_back", "a", "t-1",
           {{"model", "m1"}, {"fallback_model", "m2"}, {"kind", "rate_limited"}, {"message", "x"}}),
       "\u21bb a / t-1  request falls back from m1 to m2 (rate_limited): x\n"},
      {make("schema_retried", "a", "t-1", {{"attempt", "x"}}),
       "\u21bb a / t-1  schema retry ?/?\n"},
      {make("policy_violated", "a", "", {{"policy", "time"}, {"limit", 500}}),
       "\u2717 a  time limit exceeded: 500ms\n"},
      {make("policy_violated", "a", "", {{"policy", "turns"}, {"limit", 3}}),
       "\u2717 a  turns limit exceeded: 3\n"},
      {make("policy_violated", "", "", {{"policy", "cost"}, {"limit", 0.5}, {"kind", "cost"}}),
       "\u2717 run cost limit exceeded: 0.5 USD (cost)\n"},
      {make("tasks_unclaimable", "", "",
            {{"label", "wrtier"}, {"task_ids", {"t-3", "t-4"}}, {"served", {"writer", nullptr}}}),
       "! run t-3, t-4 wait for an agent labelled \"wrtier\"; bound agents serve: \"writer\", no "
       "label\n"},
      {make("tasks_unclaimable", "", "",
            {{"label", nullptr}, {"task_ids", {"t-1"}}, {"served", Json::array()}}),
       "! run t-1 waits for an agent without a label; no agent is bound\n"},
      {make("tool_call_failed", "a", "t-1", {{"tool_name", "grep"}, {"kind", "timeout"}}),
       "! a / t-1  grep failed (timeout)\n"},
      {make("approval_requested", "a", "t-1", {{"tool_name", "deploy"}, {"call_id", "c1"}}),
       "! a / t-1  deploy waits for approval (call c1)\n"},
      {make("approval_granted", "a", "t-1", {{"tool_name", "deploy"}, {"by", "ops"}}),
       "\u2713 a / t-1  deploy approved by ops\n"},
      {make("approval_denied", "a", "t-1", {{"tool_name", "deploy"}, {"reason", "no"}}),
       "\u2717 a / t-1  deploy denied: no\n"},
      {make("knowledge_failed", "a", "", {{"action", "read"}, {"slug", "x"}, {"message", "gone"}}),
       "! a  knowledge read x failed: gone\n"},
      {make("compaction_started", "a", "t-1", {{"trigger", "reactive"}, {"total", 3}}),
       "\u00b7 a / t-1  compacting context (reactive): 3 chunks\n"},
      {make("compaction_progress", "a", "t-1",
            {{"trigger", "proactive"}, {"completed", 1}, {"total", 3}}),
       "\u00b7 a / t-1  compacting context (proactive): 1/3 chunks\n"},
      {make("compaction_finished", "a", "t-1", {{"trigger", "reactive"}}),
       "\u00b7 a / t-1  context compacted (reactive)\n"},
      {make("compaction_failed", "a", "t-1", {{"trigger", "reactive"}, {"message", "no"}}),
       "\u2717 a / t-1  compaction failed (reactive): no\n"},
      {make("prompt_render_failed", "", "", {{"message", "bad"}}),
       "\u2717 run prompt render failed: bad\n"},
      {make("request_failed", "a", "t-1", {{"kind", 3}}), "\u2717 a / t-1  request failed\n"},
      {make("turn_started", "a", "t-1"), std::nullopt},
      {make("text_chunk_received", "a", "t-1"), std::nullopt},
      {make("request_finished", "a", "t-1"), std::nullopt},
      {make("knowledge_read", "a", "t-1"), std::nullopt},
      {make("something_else", "a", "t-1"), std::nullopt},
      {make("task_started", "writer\n one", "t-\t3"), "\u2192 writer one / t- 3  started\n"},
  };
  // Colour is off here; the streamed message shows the event name and its compact data when a case
  // fails.
  for (const auto& c : cases) {
    EXPECT_EQ(default_log_line(c.event, false), c.line)
        << c.event.name << " " << to_compact(c.event.data);
  }
}

// Each tool gets its own summary. glob and grep quote and escape the pattern and default the path
// to ".". grep writes its flags in a fixed order whatever the input order. read_file prints offset
// 10 with limit 5 as "10–14" (10+5−1). A zero limit, a negative offset, or an end that overflows
// from UINT64_MAX prints "?". event naming a built-in event and finish print nothing. task
// defaults to "current" or "all". An unknown tool prints its input as compact JSON with sorted
// keys.
TEST(DefaultLog, ToolCallSummaries) {
  struct Case {
    Json input;
    const char* tool;
    std::optional<std::string> message;
  } cases[] = {
      {{{"pattern", "*.rs"}}, "glob", R"(glob "*.rs" in .)"},
      {{{"pattern", "a\"b"}, {"path", "src"}}, "glob", R"(glob "a\"b" in src)"},
      {{{"pattern", "fn"},
        {"glob", "*.rs"},
        {"output_mode", "count"},
        {"syntax", "code"},
        {"type", "rust"}},
       "grep",
       R"(grep "fn" in . glob="*.rs" type="rust" mode="count" syntax="code")"},
      {{{"path", "a.txt"}}, "read_file", "read_file a.txt"},
      {{{"path", "a.txt"}, {"offset", 10}, {"limit", 5}},
       "read_file",
       "read_file a.txt:10\u201314"},
      {{{"path", "a.txt"}, {"offset", 10}}, "read_file", "read_file a.txt:10\u2013"},
      {{{"path", "a.txt"}, {"offset", 10}, {"limit", 0}}, "read_file", "read_file a.txt:10\u2013?"},
      {{{"path", "a.txt"}, {"offset", -1}, {"limit", 2}}, "read_file", "read_file a.txt:?\u2013?"},
      {{{"path", "a.txt"}, {"offset", UINT64_MAX}, {"limit", 2}},
       "read_file",
       "read_file a.txt:18446744073709551615\u2013?"},
      {{{"path", "a.txt"}, {"column", 3}, {"length", "x"}},
       "read_file",
       "read_file a.txt column=3 length=?"},
      {{{"path", "a.txt"}}, "write_file", "write_file a.txt"},
      {{{"path", "a.txt"}, {"replace_all", true}},
       "edit_file",
       "edit_file a.txt (all occurrences)"},
      {Json::object(), "list_directory", "list_directory ."},
      {{{"path", "d"}, {"recursive", true}}, "list_directory", "list_directory d (recursive)"},
      {{{"url", "https://x.org"}}, "fetch", "fetch https://x.org"},
      {{{"name", "deployed"}}, "event", "event deployed"},
      {{{"name", "task_finished"}}, "event", std::nullopt},
      {{{"result", 1}}, "finish", std::nullopt},
      {{{"action", "list"}}, "knowledge", "knowledge list"},
      {{{"action", "read"}, {"slug", "style"}}, "knowledge", "knowledge read style"},
      {{{"action", "task"}}, "task", "task task current"},
      {{{"action", "result"}, {"id", "t-2"}}, "task", "task result t-2"},
      {{{"action", "edit"}, {"id", "t-2"}, {"label", "x"}}, "task", R"(task edit t-2 label="x")"},
      {{{"action", "list"}}, "task", "task list all"},
      {{{"action", "list"}, {"mql", "status = todo"}}, "task", "task list status = todo"},
      {{{"action", "create"}, {"label", "w"}}, "task", R"(task create label="w")"},
      {{{"action", "create"}}, "task", "task create"},
      {{{"command", "cargo test"}}, "cargo", "cargo $ cargo test"},
      {{{"z", 1}, {"a", "b"}}, "mytool", R"(mytool {"a":"b","z":1})"},
  };
  for (const auto& c : cases) {
    // tool_call_started carries the call's arguments under "input"; the summary is built from
    // tool_name and input alone.
    auto e = make("tool_call_started", "a", "",
                  {{"tool_name", c.tool}, {"call_id", "1"}, {"input", c.input}});
    auto line = default_log_line(e, false);
    std::optional<std::string> want;
    // The expected line has an empty symbol slot ("  ") before the agent, then the usual two
    // spaces.
    if (c.message) want = "  a  " + *c.message + "\n";
    EXPECT_EQ(line, want) << c.tool << " " << to_compact(c.input);
  }
}

// Messages are cut by characters, not bytes, and an ellipsis is added after the cut.
TEST(DefaultLog, CutsLongMessagesByCharacters) {
  std::string long_message(300, 'x');
  auto failed = default_log_line(make("task_failed", "a", "", {{"message", long_message}}), false);
  // "failed: " is 8 characters, so 232 x's remain within 240.
  EXPECT_EQ(*failed, "\u2717 a  failed: " + std::string(232, 'x') + "\u2026\n");

  // Each "é" is two bytes in UTF-8. The expected 114 of them, with "fetch ", make 120 characters,
  // and the cut falls between characters, never inside one.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  auto started = default_log_line(
      make("tool_call_started", "a", "", {{"tool_name", "fetch"}, {"input", {{"url", wide}}}}),
      false);
  EXPECT_EQ(*started, "  a  fetch " + wide.substr(0, 114 * 2) + "\u2026\n");

  // Exactly at the limit: nothing is cut.
  auto exact =
      default_log_line(make("task_failed", "a", "", {{"message", std::string(232, 'y')}}), false);
  EXPECT_EQ(*exact, "\u2717 a  failed: " + std::string(232, 'y') + "\n");
}

// Only the symbol is wrapped, in a colour code and a reset: cyan for started, green for finished,
// red for failures, bright black for the dot, and yellow for "!" and the retry arrow.
// tool_call_started has no symbol, so it gets no codes even with colour on.
TEST(DefaultLog, Colours) {
  struct Case {
    Event event;
    std::string line;
  } cases[] = {
      {make("task_started", "w", "t-1"), "\x1b[36m\u2192\x1b[0m w / t-1  started\n"},
      {make("task_finished", "w", "t-1"), "\x1b[32m\u2713\x1b[0m w / t-1  finished\n"},
      {make("task_failed", "w", "t-1"), "\x1b[31m\u2717\x1b[0m w / t-1  failed\n"},
      {make("run_started", "", ""), "\x1b[90m\u00b7\x1b[0m run started\n"},
      {make("tool_call_failed", "w", "", {{"tool_name", "x"}}), "\x1b[33m!\x1b[0m w  x failed\n"},
      {make("request_retried", "w", "", {{"attempt", 1}, {"max_attempts", 2}}),
       "\x1b[33m\u21bb\x1b[0m w  request retry 1/2\n"},
      {make("tool_call_started", "w", "", {{"tool_name", "fetch"}, {"input", {{"url", "u"}}}}),
       "  w  fetch u\n"},
  };
  // Passing `true` forces colour, so this test does not depend on whether standard error is a
  // terminal.
  for (const auto& c : cases) EXPECT_EQ(default_log_line(c.event, true), c.line) << c.event.name;
}

TEST(DefaultLog, NoColorSetToAnythingDisablesColour) {
  // Save the caller's value, so the process environment is the same for later tests.
  const char* old = std::getenv("NO_COLOR");
  std::string saved = old ? old : "";
  // An empty value still counts as set, and setting it must turn colour off even when standard
  // error is a terminal.
  setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(stderr_wants_color());
  // Restore the earlier value, or remove the variable if it was not set.
  if (old)
    setenv("NO_COLOR", saved.c_str(), 1);
  else
    unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace taskmill
