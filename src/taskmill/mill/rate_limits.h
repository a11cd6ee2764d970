// RateLimits: the request budgets a Mill's agents share per provider endpoint and model
// (requests per minute, tokens per minute, requests in flight), and the pauses a provider
// asks for with a 429's retry-after, which hold every agent on that endpoint.
//
// An endpoint is the text a provider names itself by for limits (its base URL and a digest
// of its key); a model is a model name, or "" for every model on the endpoint. A request is
// held by every limit that names its endpoint and model and by the endpoint's own ("").
// Rates refill continuously: a limit of N per minute lets N go at once, then one every
// 60/N seconds. Token counts are estimated before a request and settled with what the
// provider reported afterwards, so an underestimate is paid for by the requests after it.
//
// A limit set as shared (on a Mill of a pool) keeps its rates and the endpoint's pauses in a
// store other processes use too (SharedBudgets): every process charges the same budgets. Its
// requests in flight are still counted per process. A store that cannot be reached holds
// nothing back: the provider's own limits still answer for it.
//
// Thread contract: every member may be called from any thread. acquire blocks the caller
// (never while it holds a lock), racing the stop token.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/base/runtime.h"

namespace taskmill {

struct RateLimit {
  std::optional<std::uint32_t> requests_per_minute;
  std::optional<std::uint64_t> tokens_per_minute;
  std::optional<std::uint32_t> concurrent_requests;
  bool operator==(const RateLimit&) const = default;
};

// Budgets kept where several processes charge them (a pool's database).
class SharedBudgets {
 public:
  virtual ~SharedBudgets() = default;
  struct Budget {
    std::string model;
    RateLimit limit;
  };
  // Charges a request of `tokens` to every budget, all or none; none when charged, else the
  // wait before trying again. An error when the store cannot be asked.
  virtual Result<std::optional<std::chrono::milliseconds>> charge(
      std::string_view endpoint, const std::vector<Budget>& budgets, std::uint64_t tokens) = 0;
  // Corrects the tokens charged by `tokens` (given back when positive).
  virtual void refund(std::string_view endpoint, const std::vector<Budget>& budgets,
                      double tokens) = 0;
  virtual void pause(std::string_view endpoint, std::chrono::milliseconds wait) = 0;
};

class RateLimits {
 public:
  using Clock = runtime::Clock;

  // What one request holds until it is settled: its place among the requests in flight and
  // the tokens it was charged.
  struct Permit {
    std::string endpoint;
    std::string model;
    std::uint64_t tokens = 0;
    std::vector<SharedBudgets::Budget> shared;  // charged in the shared store
  };

  // Sets (replaces) the limit of an endpoint's model, or of the whole endpoint for model "".
  // A limit with nothing set removes it.
  // With `shared`, the rates are charged in the shared store (share_with) instead of here.
  void set(std::string endpoint, std::string model, RateLimit limit, bool shared = false);
  // The store of shared budgets; none until a Mill on a pool gives one.
  void share_with(std::shared_ptr<SharedBudgets> shared);
  bool can_share() const;
  std::optional<RateLimit> get(std::string_view endpoint, std::string_view model) const;

  // Waits until a request of about `tokens` tokens may go to the endpoint's model, then
  // charges it; none when `stop` fired first. A request larger than a token budget waits for
  // the whole budget, never for ever. Every permit must be settled.
  std::optional<Permit> acquire(std::string_view endpoint, std::string_view model,
                                std::uint64_t tokens, std::stop_token stop);
  // The request is over: it leaves the requests in flight, and the tokens it was charged are
  // corrected to `used` (0 for a request that failed before the provider counted any).
  void settle(const Permit& permit, std::uint64_t used);

  // Holds every request to the endpoint until `until` (a later pause extends, an earlier one
  // changes nothing).
  void pause(std::string_view endpoint, Clock::time_point until);

  // One attempt of acquire at `now`: the permit, or how long to wait before trying again
  // (none: until a request in flight ends). For acquire and for tests.
  std::variant<Permit, std::optional<Clock::duration>> try_acquire(std::string_view endpoint,
                                                                   std::string_view model,
                                                                   std::uint64_t tokens,
                                                                   Clock::time_point now);

 private:
  struct Bucket {
    RateLimit limit;
    bool shared = false;
    double requests = 0;  // requests that may start now (refilled over time)
    double tokens = 0;
    std::uint32_t in_flight = 0;
    Clock::time_point refilled{};
    bool fresh = true;  // full until first used
  };
  void refill(Bucket& bucket, Clock::time_point now);
  // settle's part here: leaves the requests in flight and corrects the tokens charged here.
  void release(const Permit& permit, std::uint64_t used = 0);
  std::vector<Bucket*> buckets_for(std::string_view endpoint, std::string_view model)
      REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable_any released_;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // raised when a request in flight ends
  std::map<std::pair<std::string, std::string>, Bucket, std::less<>> buckets_ GUARDED_BY(mutex_);
  std::map<std::string, Clock::time_point, std::less<>> paused_ GUARDED_BY(mutex_);
  std::shared_ptr<SharedBudgets> shared_ GUARDED_BY(mutex_);
};

}  // namespace taskmill
