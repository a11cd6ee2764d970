// The run's warning about tasks no bound agent can claim (a label with a typo, an agent never
// added): such tasks keep `finish` waiting for ever without a word, so the run announces
// them with a "tasks_unclaimable" event once they have stayed unclaimable for a grace period.
//
// Thread contract: an UnclaimableWatch belongs to the one run loop that owns it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "taskmill/mill/mill.h"

namespace taskmill {

class UnclaimableWatch {
 public:
  // Long enough for a host that starts the run before adding its agents; short enough that
  // the warning arrives while someone is still looking.
  static constexpr auto kGrace = std::chrono::seconds(1);
  static constexpr auto kInterval = std::chrono::milliseconds(250);

  // Looks at the Mill at most every kInterval and emits one event per label that has been
  // unclaimable for kGrace, once per run.
  void check(Mill& mill);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_check_{};
  std::map<std::optional<std::string>, Clock::time_point> first_seen_;
  std::set<std::optional<std::string>> announced_;
};

}  // namespace taskmill
