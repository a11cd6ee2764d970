#include "taskmill/mill/unclaimable.h"

#include <algorithm>

namespace taskmill {

std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>
Mill::unclaimable_tasks() const {
  // Taken first and released: no two Mill locks are ever held together.
  auto served = served_labels();
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> out;
  tasks_.read([&](const auto& tasks) {
    std::vector<const Task*> waiting;
    for (const auto& [id, t] : tasks) {
      if (t.status != Status::kTodo || t.cancelled) continue;
      // Compares whole optionals, so an unlabelled task counts as served only when the served list
      // contains nullopt.
      if (std::find(served.begin(), served.end(), t.label) != served.end()) continue;
      waiting.push_back(&t);
    }
    std::stable_sort(waiting.begin(), waiting.end(), [](const Task* a, const Task* b) {
      return std::pair(a->created_at, numeric_id(a->id)) <
             std::pair(b->created_at, numeric_id(b->id));
    });
    for (const Task* t : waiting) {
      // Finds the group by linear search over the labels seen so far. A new label is appended, so
      // the groups follow the order in which their first tasks were created.
      auto it =
          std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.first == t->label; });
      if (it == out.end()) {
        out.emplace_back(t->label, std::vector<std::string>{});
        it = out.end() - 1;
      }
      it->second.push_back(t->id);
    }
  });
  return out;
}

void UnclaimableWatch::check(Mill& mill) {
  const auto now = Clock::now();
  // Checks more often than kInterval return at once, with nothing changed.
  if (now - last_check_ < kInterval) return;
  last_check_ = now;
  auto groups = mill.unclaimable_tasks();
  // A label that became claimable (an agent was added) starts its grace afresh if it
  // is ever stranded again.
  std::erase_if(first_seen_, [&](const auto& seen) {
    return std::none_of(groups.begin(), groups.end(),
                        [&](const auto& g) { return g.first == seen.first; });
  });
  for (const auto& [label, ids] : groups) {
    auto [it, fresh] = first_seen_.try_emplace(label, now);
    // A label seen for the first time on this check is only recorded. For example, first seen at
    // 10.00 s, a check at 10.75 s is inside the grace and one at 11.00 s announces.
    if (fresh || now - it->second < kGrace || announced_.contains(label)) continue;
    announced_.insert(label);
    Json served = Json::array();
    // Asks for the served labels again so the event carries the current list, with null standing
    // for unlabelled.
    for (const auto& l : mill.served_labels()) served.push_back(l ? Json(*l) : Json(nullptr));
    mill.emit(Event(std::string(event_names::kTasksUnclaimable))
                  .with_data(Json{{"label", label ? Json(*label) : Json(nullptr)},
                                  {"served", std::move(served)},
                                  {"task_ids", ids}}));
  }
}

}  // namespace taskmill
