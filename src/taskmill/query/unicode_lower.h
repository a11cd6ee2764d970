// Full Unicode lower-casing of UTF-8 text, as MQL's `~` and `!~` need it: the one-to-one
// mappings, the one-to-many mapping of U+0130, and the final-sigma rule (a capital sigma at
// the end of a word becomes U+03C2). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taskmill::query {

// Appends the lower-cased text to `out`. Bytes that are not valid UTF-8 are copied as they
// are, so nothing is lost.
void append_lower(std::string& out, std::string_view text);
std::string to_lower(std::string_view text);

namespace detail {
// Every `stride`-th code point from `first` to `last` lower-cases to itself plus `delta`.
struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::int32_t stride;
};
// 1: case-ignorable; 2: cased and not case-ignorable.
struct SigmaRange {
  char32_t first;
  char32_t last;
  std::int32_t kind;
};
extern const LowerRange kLowerRanges[];
extern const std::size_t kLowerRangeCount;
extern const SigmaRange kSigmaRanges[];
extern const std::size_t kSigmaRangeCount;
}  // namespace detail

}  // namespace taskmill::query
