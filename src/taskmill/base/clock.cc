/*
 * Converts the system clock's time since the epoch to whole milliseconds, truncating, with
 * negatives clamped to 0.
 */
#include "taskmill/base/clock.h"

#include <chrono>

namespace taskmill {

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace taskmill
