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

// A store of shared budgets that records what it was asked and answers as told.
class FakeShared : public SharedBudgets {
 public:
  std::vector<std::string> calls;
  std::vector<Result<std::optional<milliseconds>>> answers;  // taken in order; then charged

  Result<std::optional<milliseconds>> charge(std::string_view endpoint,
                                             const std::vector<Budget>& budgets,
                                             std::uint64_t tokens) override {
    std::string models;
    for (const Budget& b : budgets) models += "[" + b.model + "]";
    calls.push_back("charge " + std::string(endpoint) + " " + models + " " +
                    std::to_string(tokens));
    if (answers.empty()) return std::optional<milliseconds>();
    auto answer = std::move(answers.front());
    answers.erase(answers.begin());
    return answer;
  }
  void refund(std::string_view endpoint, const std::vector<Budget>& budgets,
              double tokens) override {
    calls.push_back("refund " + std::string(endpoint) + " " + std::to_string(budgets.size()) + " " +
                    std::to_string(static_cast<long>(tokens)));
  }
  void pause(std::string_view endpoint, milliseconds) override {
    calls.push_back("pause " + std::string(endpoint));
  }
};

// Shared limits are charged in the store, not here; what the store cannot be asked about
// holds nothing back; the pause of a shared endpoint reaches the store.
TEST(RateLimits, SharedBudgetsAreChargedInTheStore) {
  auto shared = std::make_shared<FakeShared>();
  RateLimits limits;
  limits.share_with(shared);
  limits.set("e", "m", RateLimit{1, 1000, 2}, /*shared=*/true);
  limits.set("e", "", tpm(5000), /*shared=*/true);
  limits.set("local", "", rpm(1));
  std::stop_source stop;

  // The local rate of 1 a minute would refuse the second; the store is asked instead.
  auto a = limits.acquire("e", "m", 100, stop.get_token());
  auto b = limits.acquire("e", "m", 100, stop.get_token());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->shared.size(), 2u);
  // Requests in flight stay local: a third waits for one of the two.
  EXPECT_EQ(attempt(limits, "e", "m", 1, Clock::now()), "full");
  limits.settle(*a, 40);   // 60 charged and not used go back
  limits.settle(*b, 100);  // nothing to give back
  EXPECT_EQ(shared->calls, (std::vector<std::string>{"charge e [m][] 100", "charge e [m][] 100",
                                                     "refund e 2 60"}));

  // A store that says wait: the place here is given back while it waits.
  shared->calls.clear();
  shared->answers.push_back(std::optional<milliseconds>(milliseconds(30)));
  auto asked = Clock::now();
  auto c = limits.acquire("e", "m", 10, stop.get_token());
  ASSERT_TRUE(c);
  EXPECT_EQ(shared->calls.size(), 2u);
  EXPECT_GE(Clock::now() - asked, milliseconds(30));
  // A store that cannot be reached: the request goes, and nothing is refunded later.
  shared->calls.clear();
  shared->answers.push_back(fail(Error::io("down", ErrorCode::kUnavailable)));
  limits.settle(*c, 10);
  auto d = limits.acquire("e", "m", 10, stop.get_token());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->shared.empty());
  limits.settle(*d, 0);
  EXPECT_EQ(shared->calls, std::vector<std::string>{"charge e [m][] 10"});

  // Local limits keep their own arithmetic; a 429 on a shared endpoint pauses the store's.
  shared->calls.clear();
  EXPECT_EQ(attempt(limits, "local", "", 1, Clock::now()), "ok");
  limits.pause("e", Clock::now() + milliseconds(10));
  limits.pause("local", Clock::now() + milliseconds(10));
  EXPECT_EQ(shared->calls, std::vector<std::string>{"pause e"});
}

}  // namespace
}  // namespace taskmill
