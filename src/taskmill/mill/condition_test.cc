#include "taskmill/mill/condition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "taskmill/mill/mill.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill {
namespace {

using testing::TempDir;

query::Query mql(std::string_view text) {
  auto q = query::Query::create(text);
  EXPECT_TRUE(q.has_value()) << text;
  return std::move(*q);
}

Task labelled(std::string content, std::optional<std::string> label) {
  Task t = Task::create(std::move(content));
  t.label = std::move(label);
  return t;
}

Event event(std::string name, std::string task_id = {}) {
  return Event(std::move(name)).with_task(std::move(task_id));
}

// How many of `events` fire the condition, and how many activations are then left.
TEST(Condition, AllowanceCountsActivationsPerRun) {
  struct Case {
    std::optional<std::size_t> times;  // none: the default of a new condition
    bool call_times;
    std::size_t fired_of_five;
    std::optional<std::size_t> left;
  };
  const Case cases[] = {
      {std::nullopt, false, 1, 0},  // a new condition fires once
      {std::nullopt, true, 5, std::nullopt},
      {0, true, 5, std::nullopt},
      {3, true, 3, 0},
      {10, true, 5, 5},
  };
  for (const auto& c : cases) {
    Condition condition(mql("event.name = ping"));
    condition.task(Task::create("t"));
    if (c.call_times) condition.times(c.times);
    std::size_t fired = 0;
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(condition.fire(event("pong"), nullptr)) << "a non-matching event fired";
      if (auto released = condition.fire(event("ping"), nullptr)) {
        ++fired;
        ASSERT_EQ(released->tasks.size(), 1u);
      }
    }
    SCOPED_TRACE(c.times ? std::to_string(*c.times) : "none");
    EXPECT_EQ(fired, c.fired_of_five);
    EXPECT_EQ(condition.remaining(), c.left);
    condition.reset();
    EXPECT_EQ(condition.remaining(), condition.allowance());
    EXPECT_EQ(condition.fire(event("ping"), nullptr).has_value(), true) << "reset restores it";
  }
}

TEST(Condition, TheQueryOriginDecidesTheRow) {
  Task task = labelled("draft", "review");
  task.id = "t-1";
  struct Case {
    const char* query;
    const char* event_name;
    bool with_task;
    bool fires;
  };
  const Case cases[] = {
      {"task.label = review", "task_created", true, true},
      // An origin-task condition has no row for an event that names no task.
      {"task.label IS EMPTY", "run_started", false, false},
      {"task.status != failed", "run_started", false, false},
      {"event.task_id = t-1", "run_started", false, true},  // event rows need no task
      {"event.name = task_created AND task.label = review", "task_created", true, true},
      {"event.name = task_created AND task.label = review", "task_created", false, false},
      {"event.name = task_created AND task.label = other", "task_created", true, false},
      {"event.label IS EMPTY", "task_created", true, true},  // the event carries no label here
  };
  for (const auto& c : cases) {
    Condition condition(mql(c.query));
    condition.times(std::nullopt);
    auto released = condition.fire(event(c.event_name, "t-1"), c.with_task ? &task : nullptr);
    EXPECT_EQ(released.has_value(), c.fires) << c.query << " on " << c.event_name;
  }
}

TEST(ConditionRegistry, IdsOrderAndReset) {
  ConditionRegistry registry;
  EXPECT_TRUE(registry.empty());
  Condition first(mql("event.name = ping"));
  first.task(Task::create("a")).task(Task::create("b"));
  Condition second(mql("event.name IN (ping, pong)"));
  second.times(2).task(Task::create("c"));
  EXPECT_EQ(registry.add(first), "condition-1");
  EXPECT_EQ(registry.add(second), "condition-2");
  EXPECT_FALSE(registry.reads_task());

  auto contents = [](const ConditionRelease& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tasks) out.push_back(t.task.get<std::string>());
    return out;
  };
  // Both fire for one event, in registration order; each counts down on its own.
  EXPECT_EQ(contents(registry.decide(event("ping"), nullptr)),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(contents(registry.decide(event("ping"), nullptr)), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(registry.decide(event("pong"), nullptr).empty());
  registry.reset_all();
  EXPECT_EQ(contents(registry.decide(event("pong"), nullptr)), (std::vector<std::string>{"c"}));

  // Changing the host's condition after registering it changes nothing registered.
  first.times(std::nullopt);
  registry.reset_all();
  registry.decide(event("ping"), nullptr);
  EXPECT_EQ(contents(registry.decide(event("ping"), nullptr)), (std::vector<std::string>{"c"}));
}

// A bound-agent stand-in: binds a worker that never runs and counts the bindings.
ConditionAgent counting_agent(std::string id, std::shared_ptr<int> binds) {
  return ConditionAgent{
      id, [id, binds](const MillRef& mill) {
        ++*binds;
        mill->bind_agent(
            BoundAgent{id, false, "m", [](const MillRef&, std::stop_token) {}, std::nullopt});
      }};
}

TEST(MillConditions, FiringBindsAgentsOnceAndFilesFreshTasksEachTime) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  std::vector<std::string> names;
  std::vector<bool> bound_at_ping;
  mill->on_event([&](const MillRef& m, const Event& e) {
    // Observers see the event before the condition's effects.
    if (e.name == "ping") bound_at_ping.push_back(m->has_agent("reviewer-1"));
    names.push_back(e.name + (e.task_id.empty() ? "" : " " + e.task_id));
  });
  auto binds = std::make_shared<int>(0);
  Task review = labelled("review it", "review");
  review.assignee = "someone";  // only content, label and schema carry over
  Condition condition(mql("event.name = ping"));
  condition.times(std::nullopt).agent(counting_agent("reviewer-1", binds)).task(review);
  EXPECT_EQ(mill->add_condition(condition), "condition-1");

  mill->emit(event("ping"));
  mill->emit(event("ping"));
  EXPECT_EQ(*binds, 1);
  EXPECT_EQ(bound_at_ping, (std::vector<bool>{false, true}));
  EXPECT_TRUE(mill->has_agent("reviewer-1"));
  auto tasks = mill->get_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.label, std::optional<std::string>("review"));
    EXPECT_EQ(t.reporter, "user");
    EXPECT_FALSE(t.assignee.has_value());
    EXPECT_EQ(t.status, Status::kTodo);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"ping", "task_created t-1", "ping", "task_created t-2"}));
}

TEST(MillConditions, EffectsOfNestedFiringsComeFirstInOrder) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  Condition outer(mql("event.name = go"));
  outer.task(Task::create("a")).task(Task::create("b"));
  // Fires on the creation of "a", while the outer firing still has "b" to file.
  Condition inner(mql("event.name = task_created AND task.content ~ a"));
  inner.task(Task::create("c"));
  mill->add_condition(outer);
  mill->add_condition(inner);
  mill->emit(event("go"));
  std::vector<std::string> contents;
  for (const auto& t : mill->get_tasks()) contents.push_back(t.task.get<std::string>());
  EXPECT_EQ(contents, (std::vector<std::string>{"a", "c", "b"}));
}

// A condition that matches the events of its own tasks goes round through the queue of
// pending effects: the stack stays as deep as for one firing, however long the chain.
TEST(MillConditions, ASelfFeedingChainDoesNotDeepenTheStack) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  std::uintptr_t lowest = UINTPTR_MAX, highest = 0;
  std::size_t created = 0;
  mill->on_event([&](const MillRef&, const Event& e) {
    if (e.name != "task_created") return;
    int marker = 0;
    auto at = reinterpret_cast<std::uintptr_t>(&marker);
    lowest = std::min(lowest, at);
    highest = std::max(highest, at);
    ++created;
  });
  constexpr std::size_t kRounds = 1000;
  Condition chain(mql("event.name = task_created"));
  chain.times(kRounds).task(Task::create("again"));
  mill->add_condition(chain);
  ASSERT_TRUE(mill->dispatch(Task::create("seed")));
  EXPECT_EQ(created, kRounds + 1);
  EXPECT_EQ(mill->last_task_number(), kRounds + 1);
  // Nested emits would put each round's frames below the last (far more than 64 KiB over a
  // thousand rounds).
  EXPECT_LT(highest - lowest, 64u * 1024u);
  EXPECT_EQ(mill->finalisations(), 0u);
}

TEST(MillConditions, ARunStartRestoresTheAllowance) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});
  Condition condition(mql("event.name = ping"));
  condition.task(Task::create("pong"));
  mill->add_condition(condition);
  mill->emit(event("ping"));
  mill->emit(event("ping"));
  EXPECT_EQ(mill->get_tasks().size(), 1u);
  mill->start();
  mill->emit(event("ping"));
  EXPECT_EQ(mill->get_tasks().size(), 2u);
  // End the run: nothing can claim the tasks, so take them off and drain.
  mill->cancel();
  std::stop_source never;
  EXPECT_TRUE(mill->finish_tasks(Selection{}, never.get_token()).has_value());
  EXPECT_EQ(mill->phase(), RunPhase::kFinished);
}

}  // namespace
}  // namespace taskmill
