#include "taskmill/base/host_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "taskmill/base/runtime.h"

namespace taskmill::runtime {
namespace {

// Host calls that never return, once abandoned, hold up neither the blocking pool nor later
// host calls; when the lane is full of them it refuses, and it recovers as they return.
TEST(HostLane, AbandonedHostCallsDoNotStarveLaterWork) {
  // What the lane's threads touch is shared with them: they may still be leaving a call
  // after the test has returned.
  auto& lane = HostLane::get();
  auto release = std::make_shared<Event>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::vector<HostCall> stuck;
  for (std::size_t i = 0; i < HostLane::kMaxAbandoned; ++i) {
    auto call = lane.post([release, ran] {
      ++*ran;
      release->wait();
    });
    ASSERT_TRUE(call) << i;
    stuck.push_back(*call);
  }
  // Each is abandoned once running (a queued one abandoned would simply never run).
  while (ran->load() < static_cast<int>(HostLane::kMaxThreads)) std::this_thread::yield();
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    while (ran->load() <= static_cast<int>(i)) std::this_thread::yield();
    stuck[i].abandon();
  }
  EXPECT_EQ(lane.abandoned(), HostLane::kMaxAbandoned);

  // The blocking pool is untouched.
  EXPECT_EQ(Runtime::get().submit([] { return 7; }).get(), 7);
  // The lane is full of abandoned calls: a new one is refused, saying how many.
  auto refused = lane.post([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().abandoned, HostLane::kMaxAbandoned);

  release->set();
  while (lane.abandoned() > 0) std::this_thread::yield();
  auto done = std::make_shared<Event>();
  ASSERT_TRUE(lane.post([done] { done->set(); }));
  EXPECT_TRUE(done->wait());
  EXPECT_LE(lane.threads(), HostLane::kMaxThreads);
}

// A call abandoned while queued never runs.
TEST(HostLane, AHostCallAbandonedBeforeItBeginsNeverRuns) {
  auto& lane = HostLane::get();
  auto release = std::make_shared<Event>();
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<HostCall> busy;
  for (std::size_t i = 0; i < HostLane::kMaxThreads; ++i) {
    busy.push_back(*lane.post([release, started] {
      ++*started;
      release->wait();
    }));
  }
  while (started->load() < static_cast<int>(HostLane::kMaxThreads)) std::this_thread::yield();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto queued = lane.post([ran] { *ran = true; });
  ASSERT_TRUE(queued);
  queued->abandon();
  auto after = std::make_shared<Event>();
  ASSERT_TRUE(lane.post([after] { after->set(); }));
  release->set();
  EXPECT_TRUE(after->wait());
  EXPECT_FALSE(ran->load());
}

}  // namespace
}  // namespace taskmill::runtime
