// Non-negative decimal amounts, such as the cost of a model request in US dollars: parsed from
// and written as plain decimal text ("0.0008925"), summed exactly to 18 decimal places.
//
// A price table multiplies per-token prices by token counts, which never needs more than 18
// decimals; digits past the 18th are dropped, never rounded up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "taskmill/base/json.h"

namespace taskmill {

class Decimal {
 public:
  static constexpr int kScale = 18;
  // The longest text read: far past any real amount, short enough to bound what a price
  // source or a log line can hand in.
  static constexpr std::size_t kMaxText = 64;

  Decimal() = default;

  // "12", "0.5", ".5", "3." and the like: digits with at most one point. None for anything
  // else: a sign, an exponent, white space, no digit at all, more than 18 digits before the
  // point, or longer than kMaxText.
  static std::optional<Decimal> parse(std::string_view text);
  // A JSON string in parse's form, or a non-negative finite JSON number (hand-written logs).
  static std::optional<Decimal> from_json(const Json& value);

  // The shortest plain form: no exponent, no trailing zeros, "0" for zero.
  std::string to_string() const;

  // Saturates at the largest amount rather than wrapping.
  Decimal& operator+=(const Decimal& other);
  friend Decimal operator+(Decimal a, const Decimal& b) { return a += b; }
  bool operator==(const Decimal&) const = default;
  auto operator<=>(const Decimal&) const = default;

 private:
  std::uint64_t units_ = 0;     // the whole part
  std::uint64_t fraction_ = 0;  // in units of 10^-18
};

}  // namespace taskmill
