// The timing helper the benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>

namespace taskmill::bench {

// The best wall time of `repeats` runs of `f`, in milliseconds: the least disturbed figure
// on a shared machine.
template <class F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace taskmill::bench
