// Run statistics: the Mill's running tally of what its events report (counts by name, token
// totals, cost and per-task usage from "request_finished", and the run's start and end times).
// Every emitted event passes through record(); a reopened Mill rebuilds the tally from a
// checkpoint and the part of its event log past it.
//
// Thread contract: every member may be called from any thread. The counts and the per-task
// usage each have their own mutex; totals and times are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taskmill/base/decimal.h"
#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/records/event.h"

namespace taskmill {

using TokenPair = std::pair<std::uint64_t, std::uint64_t>;  // (input, output)

class Stats {
 public:
  void record(const Event& event);

  std::uint64_t event_count(std::string_view name) const;
  std::vector<TokenPair> usage_for_task(std::string_view task_id) const;
  void reset_usage(std::string_view task_id);
  // Sets the start and end times back to 0; counts and totals are kept.
  void restart_clock();

  std::uint64_t input_tokens() const { return input_tokens_.load(); }
  std::uint64_t output_tokens() const { return output_tokens_.load(); }
  // The summed `cost` of the recorded "request_finished" events when every one of them
  // carried one; none before the first, or once one came without a price.
  std::optional<Decimal> cost() const;
  std::uint64_t started_at() const { return started_at_.load(); }
  std::uint64_t finished_at() const { return finished_at_.load(); }
  // Milliseconds of the run so far: none before the first "task_started"; fixed once
  // "run_finished" is recorded after it.
  std::optional<std::uint64_t> duration_millis() const;

  // The counts, token totals, cost total and per-task usage as one JSON object, and back: a reopen
  // starts from a checkpoint of them instead of replaying the whole log. restore() replaces
  // them (the times are left alone) and is false, changing nothing, for a value that is not
  // one.
  Json to_json() const;
  bool restore(const Json& value);

 private:
  void record_cost(const Json& data);

  mutable Mutex counts_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_ GUARDED_BY(counts_mutex_);
  mutable Mutex usage_mutex_;
  std::map<std::string, std::vector<TokenPair>, std::less<>> usage_ GUARDED_BY(usage_mutex_);
  mutable Mutex cost_mutex_;
  Decimal cost_ GUARDED_BY(cost_mutex_);
  std::uint64_t requests_ GUARDED_BY(cost_mutex_) = 0;
  std::uint64_t priced_ GUARDED_BY(cost_mutex_) = 0;
  std::atomic<std::uint64_t> input_tokens_{0};
  std::atomic<std::uint64_t> output_tokens_{0};
  std::atomic<std::uint64_t> started_at_{0};
  std::atomic<std::uint64_t> finished_at_{0};
};

}  // namespace taskmill
