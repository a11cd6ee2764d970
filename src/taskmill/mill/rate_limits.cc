/*
 * Keeps per-endpoint and per-model token buckets that refill over time for requests, tokens and
 * requests in flight. acquire loops on try_acquire and then, when shared budgets are involved,
 * asks the shared store. It waits on a condition variable woken by a generation counter that is
 * raised by set, release and pause. Each permit must pass through settle, which corrects the
 * shared store and then releases the local buckets. One mutex guards all state, and it is let go
 * around every call to the shared store.
 */
#include "taskmill/mill/rate_limits.h"

#include <algorithm>
#include <chrono>

namespace taskmill {

namespace {

using Seconds = std::chrono::duration<double>;

// The wait until `have` grows to `need` at `per_minute` a minute.
RateLimits::Clock::duration until_refilled(double have, double need, double per_minute) {
  // The shortfall in minutes' worth of refill. For example, with 0.25 requests left, 1 needed and
  // a limit of 30 a minute, the wait is 0.75 × 60 / 30 = 1.5 s. The extra millisecond ensures the
  // bucket has truly refilled when it is checked again.
  const double seconds = (need - have) * 60.0 / per_minute;
  return std::chrono::duration_cast<RateLimits::Clock::duration>(Seconds(seconds)) +
         std::chrono::milliseconds(1);
}

}  // namespace

void RateLimits::set(std::string endpoint, std::string model, RateLimit limit, bool shared) {
  MutexLock lock(mutex_);
  auto key = std::make_pair(std::move(endpoint), std::move(model));
  // A limit with nothing set compares equal to RateLimit{} and removes the bucket.
  if (limit == RateLimit{}) {
    buckets_.erase(key);
  } else {
    // A changed limit starts full; the requests in flight stay counted.
    Bucket& bucket = buckets_[std::move(key)];
    bucket.limit = limit;
    bucket.shared = shared;
    bucket.fresh = true;
  }
  // Raising the generation wakes waiters in acquire so that they try again under the new limit.
  ++generation_;
  released_.notify_all();
}

void RateLimits::share_with(std::shared_ptr<SharedBudgets> shared) {
  MutexLock lock(mutex_);
  shared_ = std::move(shared);
}

bool RateLimits::can_share() const {
  MutexLock lock(mutex_);
  return shared_ != nullptr;
}

std::optional<RateLimit> RateLimits::get(std::string_view endpoint, std::string_view model) const {
  MutexLock lock(mutex_);
  auto it = buckets_.find(std::make_pair(std::string(endpoint), std::string(model)));
  if (it == buckets_.end()) return std::nullopt;
  return it->second.limit;
}

void RateLimits::refill(Bucket& bucket, Clock::time_point now) {
  const auto& limit = bucket.limit;
  // The first use of a new or changed bucket fills it to its caps; no time has yet passed to
  // refill from.
  if (bucket.fresh) {
    bucket.requests = limit.requests_per_minute.value_or(0);
    bucket.tokens = static_cast<double>(limit.tokens_per_minute.value_or(0));
    bucket.refilled = now;
    bucket.fresh = false;
    return;
  }
  // Elapsed minutes, held at zero. `refilled` never moves backwards, so a `now` earlier than the
  // last refill adds nothing. For example, a cap of 60 a minute, 0.5 requests left and 30 s
  // elapsed gives 0.5 + 0.5 × 60 = 30.5.
  const double minutes = std::max(0.0, Seconds(now - bucket.refilled).count() / 60.0);
  bucket.refilled = std::max(bucket.refilled, now);
  if (limit.requests_per_minute) {
    const double cap = *limit.requests_per_minute;
    bucket.requests = std::min(cap, bucket.requests + minutes * cap);
  }
  if (limit.tokens_per_minute) {
    const double cap = static_cast<double>(*limit.tokens_per_minute);
    bucket.tokens = std::min(cap, bucket.tokens + minutes * cap);
  }
}

std::vector<RateLimits::Bucket*> RateLimits::buckets_for(std::string_view endpoint,
                                                         std::string_view model) {
  std::vector<Bucket*> out;
  // The model's own bucket first, then the endpoint-wide one (""). When the model is "", the break
  // stops the same bucket from being found twice.
  for (std::string_view m : {model, std::string_view()}) {
    auto it = buckets_.find(std::make_pair(std::string(endpoint), std::string(m)));
    if (it != buckets_.end()) out.push_back(&it->second);
    if (model.empty()) break;
  }
  return out;
}

std::variant<RateLimits::Permit, std::optional<RateLimits::Clock::duration>>
RateLimits::try_acquire(std::string_view endpoint, std::string_view model, std::uint64_t tokens,
                        Clock::time_point now) {
  MutexLock lock(mutex_);
  std::optional<Clock::duration> wait;
  bool full = false;  // a limit on requests in flight is reached
  auto longer = [&](Clock::duration d) { wait = wait ? std::max(*wait, d) : d; };
  // A pause still running lengthens the wait. One that has passed is erased.
  if (auto it = paused_.find(endpoint); it != paused_.end()) {
    if (it->second > now) {
      longer(it->second - now);
    } else {
      paused_.erase(it);
    }
  }
  std::vector<Bucket*> buckets = buckets_for(endpoint, model);
  for (Bucket* bucket : buckets) {
    refill(*bucket, now);
    const RateLimit& limit = bucket->limit;
    // Reaching the in-flight cap means no duration can help: the caller must wait for a release.
    if (limit.concurrent_requests && bucket->in_flight >= *limit.concurrent_requests) full = true;
    if (bucket->shared && shared_) continue;  // its rates are charged in the shared store
    if (limit.requests_per_minute && bucket->requests < 1.0) {
      longer(until_refilled(bucket->requests, 1.0, *limit.requests_per_minute));
    }
    if (limit.tokens_per_minute) {
      const double cap = static_cast<double>(*limit.tokens_per_minute);
      // The need is capped at the budget. A request larger than the cap waits only for a full
      // bucket, and then takes all of its tokens, so the balance may go negative and later
      // requests wait for the refill.
      const double need = std::min(cap, static_cast<double>(tokens));
      if (bucket->tokens < need) longer(until_refilled(bucket->tokens, need, cap));
    }
  }
  // A full bucket takes precedence over any timed wait, because the request must wait for a
  // release regardless.
  if (full) return std::optional<Clock::duration>();
  if (wait) return wait;
  // From here the request fits: it takes a place in flight in every bucket and pays the local
  // rates.
  Permit permit{std::string(endpoint), std::string(model), tokens, {}};
  for (Bucket* bucket : buckets) {
    ++bucket->in_flight;
    if (bucket->shared && shared_) continue;
    if (bucket->limit.requests_per_minute) bucket->requests -= 1.0;
    if (bucket->limit.tokens_per_minute) bucket->tokens -= static_cast<double>(tokens);
  }
  if (shared_) {
    for (std::string_view m : {model, std::string_view()}) {
      auto it = buckets_.find(std::make_pair(std::string(endpoint), std::string(m)));
      // A shared bucket goes to the store only when it has a rate. One with only a limit on
      // requests in flight is counted locally.
      if (it != buckets_.end() && it->second.shared &&
          (it->second.limit.requests_per_minute || it->second.limit.tokens_per_minute)) {
        permit.shared.push_back({std::string(m), it->second.limit});
      }
      if (model.empty()) break;
    }
  }
  return permit;
}

std::optional<RateLimits::Permit> RateLimits::acquire(std::string_view endpoint,
                                                      std::string_view model, std::uint64_t tokens,
                                                      std::stop_token stop) {
  for (;;) {
    std::uint64_t seen;
    {
      MutexLock lock(mutex_);
      // `seen` is read before the attempt, so a release that lands between the attempt and the
      // wait still wakes this caller.
      seen = generation_;
    }
    auto tried = try_acquire(endpoint, model, tokens, Clock::now());
    std::optional<Clock::duration> wait;
    if (auto* permit = std::get_if<Permit>(&tried)) {
      if (permit->shared.empty()) return std::move(*permit);
      std::shared_ptr<SharedBudgets> shared;
      {
        MutexLock lock(mutex_);
        shared = shared_;
      }
      auto charged = shared->charge(endpoint, permit->shared, tokens);
      // A store that cannot be asked holds nothing back.
      if (!charged || !*charged) {
        if (!charged) permit->shared.clear();
        return std::move(*permit);
      }
      // No room in the shared budgets: the place taken here is given back meanwhile.
      Permit taken = std::move(*permit);
      // With `shared` cleared and `tokens` at 0, release only gives up the places in flight; it
      // changes no token balance.
      taken.shared.clear();
      taken.tokens = 0;
      release(taken);
      {
        // Its own release is no reason to try again before the store's wait is over.
        MutexLock lock(mutex_);
        seen = generation_;
      }
      // The store's wait, capped at 60 s.
      wait = std::min<Clock::duration>(**charged, std::chrono::seconds(60));
    } else {
      wait = std::get<std::optional<Clock::duration>>(tried);
    }
    // Wake when the wait is over, or when a request in flight ends or a limit changes.
    const auto deadline = Clock::now() + wait.value_or(std::chrono::seconds(60));
    MutexLock lock(mutex_);
    runtime::wait_until(released_, mutex_, stop, deadline, [&] {
      mutex_.assert_held();
      return generation_ != seen;
    });
    // Checked after waking, so a stop returns nullopt. Any other wake goes round the loop and
    // tries again.
    if (stop.stop_requested()) return std::nullopt;
  }
}

void RateLimits::settle(const Permit& permit, std::uint64_t used) {
  if (!permit.shared.empty()) {
    std::shared_ptr<SharedBudgets> shared;
    {
      MutexLock lock(mutex_);
      shared = shared_;
    }
    // Charged minus used: a positive value gives tokens back, a negative one charges the
    // shortfall. Nothing is sent when the estimate was exact.
    const double refund = static_cast<double>(permit.tokens) - static_cast<double>(used);
    if (shared && refund != 0) shared->refund(permit.endpoint, permit.shared, refund);
  }
  release(permit, used);
}

void RateLimits::release(const Permit& permit, std::uint64_t used) {
  MutexLock lock(mutex_);
  for (Bucket* bucket : buckets_for(permit.endpoint, permit.model)) {
    // Guarded so that a bucket replaced by set, or a release without a matching permit, cannot
    // wrap in_flight below zero.
    if (bucket->in_flight) --bucket->in_flight;
    if (bucket->shared && shared_) continue;
    if (bucket->limit.tokens_per_minute) {
      // Corrects the estimate, capped at the budget. For example, 500 charged but 800 used lowers
      // the balance by 300.
      bucket->tokens =
          std::min(static_cast<double>(*bucket->limit.tokens_per_minute),
                   bucket->tokens + static_cast<double>(permit.tokens) - static_cast<double>(used));
    }
  }
  ++generation_;
  released_.notify_all();
}

void RateLimits::pause(std::string_view endpoint, Clock::time_point until) {
  std::shared_ptr<SharedBudgets> shared;
  {
    MutexLock lock(mutex_);
    bool any_shared = false;
    for (const auto& [key, bucket] : buckets_) {
      // The shared store hears about the pause only when some limit on this endpoint is shared.
      if (key.first == endpoint && bucket.shared) any_shared = true;
    }
    if (any_shared) shared = shared_;
  }
  // Every process charging the endpoint's shared budgets waits too.
  if (shared) {
    shared->pause(endpoint, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(until - Clock::now(), Clock::duration::zero())));
  }
  MutexLock lock(mutex_);
  auto it = paused_.find(endpoint);
  if (it == paused_.end()) {
    paused_.emplace(std::string(endpoint), until);
  } else {
    // A later pause extends the current one; an earlier one changes nothing.
    it->second = std::max(it->second, until);
  }
  // Wakes the waiters so that they try again and find the new pause.
  ++generation_;
  released_.notify_all();
}

}  // namespace taskmill
