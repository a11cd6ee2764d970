/*
 * Tests the template values (their order, budgets held at zero, the lines of the context block),
 * the Mill's query template functions over a few dispatched tasks, and overrides of built-in
 * templates.
 */
#include "taskmill/mill/prompt_context.h"

#include <gtest/gtest.h>

#include "taskmill/base/clock.h"
#include "taskmill/mill/mill.h"
#include "taskmill/prompts/builtin.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::prompts {
namespace {

// Returns "<missing>" for an absent name so that a missing value cannot pass as an empty one.
std::string value_of(const TemplateValues& values, std::string_view name) {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return "<missing>";
}

TEST(ContextValues, RemainingBudgetsAndTheContextBlock) {
  Stats stats;
  Policy policy;
  auto plain = context_values("/srv/project", policy, stats, "t-4");
  ASSERT_EQ(plain.size(), 10u);
  EXPECT_EQ(plain[0], (std::pair<std::string, std::string>{"task_id", "t-4"}));
  EXPECT_EQ(value_of(plain, "platform"), "linux");
  EXPECT_EQ(value_of(plain, "turns_remaining"), "");
  EXPECT_EQ(value_of(plain, "date").size(), 10u);
  std::string context = value_of(plain, "context");
  // No limits set: task, date, directory and platform lines only.
  EXPECT_EQ(std::count(context.begin(), context.end(), '\n'), 3);
  EXPECT_TRUE(context.starts_with("- Task: t-4\n- Date: "));
  EXPECT_NE(context.find("- Working directory: /srv/project\n- Platform: linux "),
            std::string::npos);

  policy.max_turns = 10;
  policy.max_input_tokens = 100;
  policy.max_time = std::chrono::seconds(100);
  // Twelve turns against a limit of 10: the remaining turns are held at "0" rather than going
  // negative.
  for (int i = 0; i < 12; ++i) {
    Event e("turn_started");
    stats.record(e);
  }
  Event usage("request_finished");
  usage.data = {{"usage", {{"input_tokens", 30}, {"output_tokens", 1}}}};
  stats.record(usage);
  Event started("task_started");
  // Started 5.5 s ago under a 100 s limit: 94.5 s rounds down to 94, or to 93 if a second ticks
  // over while the test runs.
  started.created_at = now_millis() - 5'500;
  stats.record(started);
  auto limited = context_values(".", policy, stats, "t-1");
  EXPECT_EQ(value_of(limited, "turns_remaining"), "0");
  EXPECT_EQ(value_of(limited, "input_tokens_remaining"), "70");
  // No output-token limit is set, so the value is empty.
  EXPECT_EQ(value_of(limited, "output_tokens_remaining"), "");
  std::string time = value_of(limited, "time_remaining");
  EXPECT_TRUE(time == "94s" || time == "93s") << time;
  EXPECT_NE(value_of(limited, "context").find("- Turns remaining: 0"), std::string::npos);
}

TEST(TemplateFunctions, ReadTheMill) {
  testing::TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  Task docs = Task::create("write");
  docs.label = "docs";
  ASSERT_TRUE(mill->dispatch(docs));
  ASSERT_TRUE(mill->dispatch(Task::create("other")));
  ASSERT_TRUE(mill->set_task_finished("t-1", Json{{"n", 1}}));
  struct Case {
    std::string text, out;
  } cases[] = {
      {R"({{ find_task(task.label = "docs").id }})", "t-1"},
      {R"({{ find_tasks(task.status = todo)[*].id }})", R"(["t-2"])"},
      {R"({{ find_tasks(task.label = "none") }})", ""},
      {R"({{ find_result(docs) }})", R"({"n":1})"},
      {R"({{ find_results(docs)[0].n }})", "1"},
      {R"({{ find_event(event.name = task_finished).task_id }})", "t-1"},
      {R"({{ find_tasks(task.status = sleeping) }})",
       R"({{ find_tasks(task.status = sleeping) }})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mill->prompt().render(c.text, {}), c.out) << c.text;
}

TEST(BuiltinTemplates, HostOverridesReplaceBuiltinTexts) {
  auto mill = Mill::create("unused");
  auto timed_out = builtin("tool_timed_out");
  EXPECT_EQ(mill->prompt().render(timed_out, {{"tool", "grep"}, {"milliseconds", "1500"}}),
            "Tool `grep` timed out after 1500ms.");
  // A template the host sets replaces the built-in text of the same name.
  mill->set_template("no_tool_called", "Use a tool.");
  EXPECT_EQ(mill->prompt().render(builtin("no_tool_called"), {}), "Use a tool.");
  EXPECT_EQ(builtin_templates().size(), 98u);
}

}  // namespace
}  // namespace taskmill::prompts
