#include "taskmill/records/stats.h"

#include "taskmill/base/clock.h"
#include "taskmill/base/fs.h"

namespace taskmill {

namespace {
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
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
  if (event.name == event_names::kTaskStarted) {
    std::uint64_t unset = 0;
    started_at_.compare_exchange_strong(unset, event.created_at);
  } else if (event.name == event_names::kRunFinished) {
    finished_at_ = event.created_at;
  } else if (event.name == event_names::kRequestFinished) {
    record_cost(event.data);
    if (!event.data.is_object()) return;
    auto usage = event.data.find("usage");
    if (usage == event.data.end() || !usage->is_object()) return;
    auto in = unsigned_member(*usage, "input_tokens");
    auto out = unsigned_member(*usage, "output_tokens");
    if (!in || !out) return;
    input_tokens_ += *in;
    output_tokens_ += *out;
    MutexLock lock(usage_mutex_);
    usage_[event.task_id].emplace_back(*in, *out);
  }
}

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
  if (requests_ == 0 || priced_ != requests_) return std::nullopt;
  return cost_;
}

std::uint64_t Stats::event_count(std::string_view name) const {
  MutexLock lock(counts_mutex_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<TokenPair> Stats::usage_for_task(std::string_view task_id) const {
  MutexLock lock(usage_mutex_);
  auto it = usage_.find(task_id);
  return it == usage_.end() ? std::vector<TokenPair>{} : it->second;
}

void Stats::reset_usage(std::string_view task_id) {
  MutexLock lock(usage_mutex_);
  if (auto it = usage_.find(task_id); it != usage_.end()) usage_.erase(it);
}

void Stats::restart_clock() {
  started_at_ = 0;
  finished_at_ = 0;
}

std::optional<std::uint64_t> Stats::duration_millis() const {
  std::uint64_t start = started_at_.load();
  if (start == 0) return std::nullopt;
  std::uint64_t end = finished_at_.load();
  if (end >= start) return end - start;
  std::uint64_t now = now_millis();
  return now >= start ? now - start : 0;
}

void Stats::for_each_event(const std::filesystem::path& dir,
                           const std::function<void(Event&&)>& visitor) {
  auto text = fs::read_file(dir / "events.jsonl");
  if (!text) return;
  fs::for_each_line(*text, [&](std::string_view line) {
    if (line.empty()) return;
    auto json = parse_json(line, kMaxRecordDepth);
    if (!json) return;
    auto event = Event::from_json(*json);
    if (event) visitor(std::move(*event));
  });
}

}  // namespace taskmill
