#include "taskmill/mill/rate_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace taskmill {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = RateLimits::Clock;

RateLimit rpm(std::uint32_t n) { return RateLimit{n, std::nullopt, std::nullopt}; }
RateLimit tpm(std::uint64_t n) { return RateLimit{std::nullopt, n, std::nullopt}; }
RateLimit in_flight(std::uint32_t n) { return RateLimit{std::nullopt, std::nullopt, n}; }

// What one attempt gives: "ok", "full" (wait for a request in flight) or the wait in whole
// milliseconds.
std::string attempt(RateLimits& limits, std::string_view endpoint, std::string_view model,
                    std::uint64_t tokens, Clock::time_point now,
                    std::vector<RateLimits::Permit>* held = nullptr) {
  auto tried = limits.try_acquire(endpoint, model, tokens, now);
  if (auto* permit = std::get_if<RateLimits::Permit>(&tried)) {
    if (held) held->push_back(*permit);
    return "ok";
  }
  auto wait = std::get<std::optional<Clock::duration>>(tried);
  if (!wait) return "full";
  return std::to_string(std::chrono::duration_cast<milliseconds>(*wait).count()) + "ms";
}

TEST(RateLimits, Budgets) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    std::string what;
    std::function<std::vector<std::string>(RateLimits&)> run;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"requests per minute: a minute's worth at once, then one every 60/N s",
       [&](RateLimits& l) {
         l.set("e", "m", rpm(2));
         return std::vector<std::string>{attempt(l, "e", "m", 1, t0), attempt(l, "e", "m", 1, t0),
                                         attempt(l, "e", "m", 1, t0),
                                         attempt(l, "e", "m", 1, t0 + seconds(30))};
       },
       {"ok", "ok", "30001ms", "ok"}},
      {"tokens per minute: an estimate past the budget waits for the budget, not for ever",
       [&](RateLimits& l) {
         l.set("e", "m", tpm(600));
         return std::vector<std::string>{attempt(l, "e", "m", 400, t0),
                                         attempt(l, "e", "m", 400, t0),
                                         attempt(l, "e", "m", 5000, t0 + seconds(30)),
                                         attempt(l, "e", "m", 5000, t0 + seconds(40))};
       },
       {"ok", "20001ms", "10001ms", "ok"}},
      {"settling charges what the provider counted, not the estimate",
       [&](RateLimits& l) {
         l.set("e", "m", tpm(600));
         std::vector<RateLimits::Permit> held;
         std::vector<std::string> out{attempt(l, "e", "m", 100, t0, &held)};
         l.settle(held[0], 700);  // 600 more than estimated: the budget is in debt
         out.push_back(attempt(l, "e", "m", 100, t0));
         return out;
       },
       {"ok", "20001ms"}},
      {"requests in flight: full until one settles",
       [&](RateLimits& l) {
         l.set("e", "m", in_flight(1));
         std::vector<RateLimits::Permit> held;
         std::vector<std::string> out{attempt(l, "e", "m", 1, t0, &held),
                                      attempt(l, "e", "m", 1, t0)};
         l.settle(held[0], 1);
         out.push_back(attempt(l, "e", "m", 1, t0));
         return out;
       },
       {"ok", "full", "ok"}},
      {"an endpoint's own limit holds every model; a model's holds only that model",
       [&](RateLimits& l) {
         l.set("e", "", rpm(1));
         l.set("e", "a", in_flight(5));
         return std::vector<std::string>{attempt(l, "e", "a", 1, t0), attempt(l, "e", "b", 1, t0),
                                         attempt(l, "other", "a", 1, t0)};
       },
       {"ok", "60001ms", "ok"}},
      {"a pause holds every model of the endpoint until it ends; a shorter one changes nothing",
       [&](RateLimits& l) {
         l.pause("e", t0 + seconds(7));
         l.pause("e", t0 + seconds(2));
         return std::vector<std::string>{attempt(l, "e", "a", 1, t0), attempt(l, "e", "b", 1, t0),
                                         attempt(l, "f", "a", 1, t0),
                                         attempt(l, "e", "a", 1, t0 + seconds(7))};
       },
       {"7000ms", "7000ms", "ok", "ok"}},
      {"no budgets removes a limit",
       [&](RateLimits& l) {
         l.set("e", "m", rpm(1));
         l.set("e", "m", {});
         return std::vector<std::string>{attempt(l, "e", "m", 1, t0), attempt(l, "e", "m", 1, t0)};
       },
       {"ok", "ok"}},
  };
  for (const auto& c : cases) {
    RateLimits limits;
    EXPECT_EQ(c.run(limits), c.want) << c.what;
  }
}

TEST(RateLimits, AcquireWaitsForARequestInFlightAndRacesTheStop) {
  RateLimits limits;
  limits.set("e", "m", in_flight(1));
  auto first = limits.acquire("e", "m", 1, {});
  ASSERT_TRUE(first);
  std::jthread settler([&] { limits.settle(*first, 1); });
  // Returns once the first request is over.
  EXPECT_TRUE(limits.acquire("e", "m", 1, {}));

  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(limits.acquire("e", "m", 1, stop.get_token()));
}

}  // namespace
}  // namespace taskmill
