#include "taskmill/tools/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "taskmill/base/host_lane.h"
#include "taskmill/base/runtime.h"
#include "taskmill/mill/mill.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::tools {
namespace {

namespace fs = std::filesystem;

std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failing program's output is as large as a succeeding one's: both leave the model a
// preview and the path, and the whole text goes to outputs/.
TEST(CapResults, LongOutputsAndFailuresAreOffloaded) {
  testing::TempDir tmp;
  MillRef mill = Mill::create(tmp.path() / "mill");
  ToolContext ctx;
  ctx.dir = tmp.path();
  ctx.task_id = "t-1";
  ctx.mill = mill;
  std::string big(60'000, 'x');
  big.replace(100, 1, "\n");
  std::vector<Event> events{finished(big), failed(big), failed("short"), finished("")};
  cap_results(events, {"a", "b", "c", "d"}, {"c1", "c2", "c3", "c4"}, ctx);

  std::string notice = "Output too large (58.6 KB). Full output saved to: " +
                       (mill->dir() / "tasks/t-1/outputs/c2.txt").string() +
                       "\nPreview (first 101 B):\n" + big.substr(0, 101);
  EXPECT_EQ(events[1].name, "tool_call_failed");
  EXPECT_EQ(events[1].data["message"], "<persisted-output>" + notice + "\n</persisted-output>");
  EXPECT_EQ(events[1].data["output_path"], "tasks/t-1/outputs/c2.txt");
  EXPECT_EQ(get(mill->dir() / "tasks/t-1/outputs/c2.txt"), big);
  EXPECT_EQ(events[0].data["output_path"], "tasks/t-1/outputs/c1.txt");
  EXPECT_EQ(get(mill->dir() / "tasks/t-1/outputs/c1.txt"), big);
  EXPECT_EQ(events[2].data, (Json{{"message", "short"}}));
  EXPECT_EQ(events[3].data["output"], "(d completed with no output)");
}

// Without a place to save it (no task, or the write failed), a failure's text is cut, and
// says so, rather than sent whole.
TEST(CapResults, AFailureThatCannotBeSavedIsCut) {
  std::string big = std::string(49'999, 'y') + "\u00e9" + std::string(20'000, 'z');
  std::vector<Event> events{failed(big, "execution_failed")};
  cap_results(events, {"sh"}, {"c1"}, ToolContext{});
  EXPECT_EQ(
      events[0].data["message"],
      std::string(49'999, 'y') + "\n[output cut: 68.4 KB in all, only the first 48.8 KB shown]");
  EXPECT_FALSE(events[0].data.contains("output_path"));
  EXPECT_EQ(events[0].data["kind"], "execution_failed");
}

// Python tool calls abandoned at their time-out leave the lane for host code; once it is
// full of them a new call fails at once, naming the cause, and a warning event says so.
TEST(RacingHandler, ALaneFullOfAbandonedCallsFailsTheCallAndSaysWhy) {
  auto& lane = runtime::HostLane::get();
  runtime::Event release;
  std::atomic<std::size_t> started{0};
  std::vector<runtime::HostCall> stuck;
  for (std::size_t i = 0; i < runtime::HostLane::kMaxAbandoned; ++i) {
    stuck.push_back(*lane.post([&] {
      ++started;
      release.wait();
    }));
    while (started.load() <= i) std::this_thread::yield();
    stuck.back().abandon();
  }
  testing::TempDir tmp;
  MillRef mill = Mill::create(tmp.path() / "mill");
  std::vector<Event> events;
  mill->on_event([&](const MillRef&, const Event& e) { events.push_back(e); });
  ToolContext ctx;
  ctx.dir = tmp.path();
  ctx.agent_id = "a-1";
  ctx.task_id = "t-1";
  ctx.mill = mill;
  ToolHandler handler = racing_handler([](const Json&) { return finished("ran"); }, "lookup");
  Event e = handler(Json::object(), ctx);
  EXPECT_EQ(e.name, "tool_call_failed");
  EXPECT_EQ(e.data["message"],
            "Tool `lookup` could not run: 256 earlier calls of Python tools were abandoned at "
            "their time-out and still hold their threads, so no more can start. Use another tool, "
            "or finish without this one.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tool_threads_exhausted");
  EXPECT_EQ(events[0].data, (Json{{"tool_name", "lookup"}, {"abandoned", 256}}));
  EXPECT_EQ(events[0].task_id, "t-1");

  release.set();
  while (lane.abandoned() > 0) std::this_thread::yield();
  EXPECT_EQ(handler(Json::object(), ctx).data["output"], "ran");
}

}  // namespace
}  // namespace taskmill::tools
