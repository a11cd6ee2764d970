#include "taskmill/base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace taskmill::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnedWorkerStopsWhenAskedAndHandleReportsIt) {
  auto& rt = Runtime::get();
  EXPECT_TRUE(Runtime::started());
  std::atomic<bool> saw_stop{false};
  auto handle = rt.spawn("test-worker", [&](std::stop_token st) {
    // A long sleep that must end as soon as the stop is requested.
    saw_stop = !sleep_for(st, 1h);
  });
  EXPECT_FALSE(handle.wait_for(20ms));
  handle.request_stop();
  EXPECT_TRUE(handle.wait_for(10s));
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(handle.finished());
}

TEST(Runtime, WaitsRaceTheStopSignal) {
  std::stop_source run;
  Event never;
  std::atomic<bool> returned{false};
  auto waiter = Runtime::get().spawn(
      "waiter", [&](std::stop_token) { returned = !never.wait(run.get_token()); });
  run.request_stop();
  EXPECT_TRUE(waiter.wait_for(10s));
  EXPECT_TRUE(returned);

  // A stop requested before the wait starts ends it at once.
  EXPECT_FALSE(sleep_for(run.get_token(), 1h));
  EXPECT_FALSE(never.wait_for(run.get_token(), 1h));

  Event set;
  set.set();
  EXPECT_TRUE(set.wait(run.get_token()));
}

TEST(Runtime, PoolRunsBlockingWorkConcurrently) {
  auto& rt = Runtime::get();
  constexpr int kJobs = 12;
  std::latch all_running(kJobs);
  std::vector<std::future<int>> results;
  // Each job waits for every other: this only completes if the pool grows to run them all.
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(rt.submit([&, i] {
      all_running.count_down();
      all_running.wait();
      return i * i;
    }));
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_GE(rt.pool_threads(), static_cast<std::size_t>(kJobs));
}

TEST(Runtime, TimersFireInDeadlineOrderAndCanBeCancelled) {
  auto& rt = Runtime::get();
  std::mutex m;
  std::vector<int> fired;
  Event done;
  rt.after(60ms, [&] {
    std::lock_guard l(m);
    fired.push_back(3);
    done.set();
  });
  auto cancelled = rt.after(30ms, [&] {
    std::lock_guard l(m);
    fired.push_back(2);
  });
  rt.after(10ms, [&] {
    std::lock_guard l(m);
    fired.push_back(1);
  });
  EXPECT_TRUE(rt.cancel(cancelled));
  EXPECT_FALSE(rt.cancel(cancelled));
  ASSERT_TRUE(done.wait_for({}, 10s));
  std::lock_guard l(m);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(Runtime, HandleDestroyedOnItsOwnThreadDoesNotDeadlock) {
  auto holder = std::make_shared<JoinHandle>();
  Event released;
  *holder = Runtime::get().spawn(
      "self", [holder, &released](std::stop_token) { released.wait_for({}, 10s); });
  // The worker now holds the last reference to its own handle.
  auto weak = std::weak_ptr<JoinHandle>(holder);
  holder.reset();
  released.set();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace taskmill::runtime
