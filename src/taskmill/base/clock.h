// Wall-clock time in milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace taskmill {

// 0 when the clock reads earlier than the epoch.
std::uint64_t now_millis();

}  // namespace taskmill
