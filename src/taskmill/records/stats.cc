/*
 * Keeps the run's tally of what its events report. record() first counts every event by name under
 * counts_mutex_. It then acts on the name: it sets the start time (only the first task_started),
 * the end time, or, for request_finished, the cost, token totals and per-task pairs. Each reader
 * takes only the one lock or atomic it needs, so to_json() gathers counts, usage and cost one
 * after another rather than as a single picture. restore() checks a whole checkpoint into locals
 * before it swaps any field in.
 */
#include "taskmill/records/stats.h"

#include "taskmill/base/clock.h"

namespace taskmill {

namespace {
// Reads a non-negative integer member. A missing key, a float such as 1.5, a negative integer such
// as -5 or any non-number gives none.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A value held as a signed integer is accepted when it is 0 or more, so a checkpoint or event
  // that stored it signed still reads.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}
}  // namespace

void Stats::record(const Event& event) {
  {
    MutexLock lock(counts_mutex_);
    auto it = counts_.find(event.name);
    if (it == counts_.end()) {
      counts_.emplace(event.name, 1);
    } else {
      ++it->second;
    }
  }
  // Counting is already done before this dispatch, so every event, recognised or not, shows up in
  // event_count.
  if (event.name == event_names::kTaskStarted) {
    std::uint64_t unset = 0;
    // The exchange only succeeds while started_at_ is still 0, so the first task_started wins and
    // a later one is ignored. A created_at of 0 leaves the start unset.
    started_at_.compare_exchange_strong(unset, event.created_at);
  } else if (event.name == event_names::kRunFinished) {
    // Each run_finished overwrites the end time, so the last one recorded wins.
    finished_at_ = event.created_at;
  } else if (event.name == event_names::kRequestFinished) {
    // Cost is recorded before the usage checks below, so a request with missing or malformed usage
    // still counts toward requests_ and can turn cost() to none.
    record_cost(event.data);
    if (!event.data.is_object()) return;
    auto usage = event.data.find("usage");
    if (usage == event.data.end() || !usage->is_object()) return;
    auto in = unsigned_member(*usage, "input_tokens");
    auto out = unsigned_member(*usage, "output_tokens");
    // Both token fields must be valid. One bad field drops the whole pair, which keeps the totals
    // and the per-task pairs in step.
    if (!in || !out) return;
    input_tokens_ += *in;
    output_tokens_ += *out;
    MutexLock lock(usage_mutex_);
    // Pairs accumulate per task id in arrival order. An empty task_id is a key like any other.
    usage_[event.task_id].emplace_back(*in, *out);
  }
}

// Every call counts one request, whatever data holds. Only a cost that Decimal::from_json accepts
// counts as priced and is added to the sum.
void Stats::record_cost(const Json& data) {
  std::optional<Decimal> cost;
  if (data.is_object()) {
    if (auto it = data.find("cost"); it != data.end()) cost = Decimal::from_json(*it);
  }
  MutexLock lock(cost_mutex_);
  ++requests_;
  if (!cost) return;
  ++priced_;
  cost_ += *cost;
}

std::optional<Decimal> Stats::cost() const {
  MutexLock lock(cost_mutex_);
  // For example, three priced requests and then one unpriced one give requests_ 4 and priced_ 3,
  // hence none. Once that happens it stays none, because priced_ can never catch up.
  if (requests_ == 0 || priced_ != requests_) return std::nullopt;
  return cost_;
}

std::uint64_t Stats::event_count(std::string_view name) const {
  MutexLock lock(counts_mutex_);
  auto it = counts_.find(name);
  // A name never recorded counts 0.
  return it == counts_.end() ? 0 : it->second;
}

std::vector<TokenPair> Stats::usage_for_task(std::string_view task_id) const {
  MutexLock lock(usage_mutex_);
  auto it = usage_.find(task_id);
  // The list is returned by value, so later records do not change what the caller holds.
  return it == usage_.end() ? std::vector<TokenPair>{} : it->second;
}

void Stats::reset_usage(std::string_view task_id) {
  MutexLock lock(usage_mutex_);
  // Only the per-task pairs are dropped. input_tokens_ and output_tokens_ keep the tokens that
  // were removed here.
  if (auto it = usage_.find(task_id); it != usage_.end()) usage_.erase(it);
}

void Stats::restart_clock() {
  // With the start back at 0, the next task_started sets a new start through the compare-exchange
  // in record().
  started_at_ = 0;
  finished_at_ = 0;
}

std::optional<std::uint64_t> Stats::duration_millis() const {
  std::uint64_t start = started_at_.load();
  if (start == 0) return std::nullopt;
  std::uint64_t end = finished_at_.load();
  // A finish at or after the start freezes the duration: a start of now-1000 and a finish of
  // now-400 give 600. No finish (0) or one before the start falls through to the running clock.
  if (end >= start) return end - start;
  std::uint64_t now = now_millis();
  // Clamped to 0 if the clock reads earlier than the recorded start.
  return now >= start ? now - start : 0;
}

Json Stats::to_json() const {
  Json counts = Json::object();
  {
    MutexLock lock(counts_mutex_);
    for (const auto& [name, n] : counts_) counts[name] = n;
  }
  Json usage = Json::object();
  {
    MutexLock lock(usage_mutex_);
    for (const auto& [task, pairs] : usage_) {
      Json list = Json::array();
      // Each pair becomes the two-element array [input, output], which is the only shape restore()
      // accepts.
      for (const auto& [in, out] : pairs) list.push_back(Json::array({in, out}));
      usage[task] = std::move(list);
    }
  }
  Json cost;
  {
    MutexLock lock(cost_mutex_);
    // The sum is written in its string form, so the decimal round-trips exactly. requests and
    // priced go with it so that restore() brings back cost()'s verdict as well as the sum.
    cost = Json{{"sum", cost_.to_string()}, {"requests", requests_}, {"priced", priced_}};
  }
  return Json{{"counts", std::move(counts)},
              {"input_tokens", input_tokens_.load()},
              {"output_tokens", output_tokens_.load()},
              {"usage", std::move(usage)},
              {"cost", std::move(cost)}};
}

// Everything is parsed into locals first, and the first problem returns false. A refused value
// therefore leaves this Stats as it was, and only after every check passes are the fields
// replaced.
bool Stats::restore(const Json& value) {
  if (!value.is_object()) return false;
  auto counts_it = value.find("counts");
  auto usage_it = value.find("usage");
  auto in = unsigned_member(value, "input_tokens");
  auto out = unsigned_member(value, "output_tokens");
  auto cost_it = value.find("cost");
  if (counts_it == value.end() || !counts_it->is_object() || usage_it == value.end() ||
      !usage_it->is_object() || !in || !out || cost_it == value.end() || !cost_it->is_object()) {
    return false;
  }
  auto cost_sum = cost_it->find("sum");
  std::optional<Decimal> sum =
      cost_sum == cost_it->end() ? std::nullopt : Decimal::from_json(*cost_sum);
  auto requests = unsigned_member(*cost_it, "requests");
  auto priced = unsigned_member(*cost_it, "priced");
  // record_cost never makes priced exceed requests, so a checkpoint claiming that (priced 2 of
  // requests 1) is refused.
  if (!sum || !requests || !priced || *priced > *requests) return false;
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const auto& [name, n] : counts_it->items()) {
    // Stricter than unsigned_member: only a value stored as unsigned is taken, so a count of -1
    // fails the whole restore.
    if (!n.is_number_unsigned()) return false;
    counts.emplace(name, n.get<std::uint64_t>());
  }
  std::map<std::string, std::vector<TokenPair>, std::less<>> usage;
  for (const auto& [task, list] : usage_it->items()) {
    if (!list.is_array()) return false;
    // The entry is created before its pairs are checked, so an empty array restores a task with an
    // empty list.
    auto& pairs = usage[task];
    for (const auto& pair : list) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
          !pair[1].is_number_unsigned()) {
        return false;
      }
      pairs.emplace_back(pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>());
    }
  }
  {
    MutexLock lock(counts_mutex_);
    counts_ = std::move(counts);
  }
  {
    MutexLock lock(usage_mutex_);
    usage_ = std::move(usage);
  }
  {
    MutexLock lock(cost_mutex_);
    cost_ = *sum;
    requests_ = *requests;
    priced_ = *priced;
  }
  // The start and end times are not part of a checkpoint and keep their current values.
  input_tokens_ = *in;
  output_tokens_ = *out;
  return true;
}

}  // namespace taskmill
