/*
 * Parses decimal text into a whole part and a fraction counted in units of 10^-18, and writes and
 * sums those two parts. from_json turns each JSON kind it accepts into text and hands that to
 * parse, so a single set of rules decides what is refused. to_string and operator+= both depend on
 * fraction_ staying below 10^18; parse's digit weights and the carry in operator+= keep it there.
 */
#include "taskmill/base/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace taskmill {

namespace {
constexpr std::uint64_t kOne = 1'000'000'000'000'000'000ULL;  // 10^18
constexpr std::size_t kMaxUnitDigits = 18;
}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxText) return std::nullopt;
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // At most 18 whole digits means units_ is at most eighteen nines, so the loop below cannot
  // overflow a uint64.
  if (whole.size() > kMaxUnitDigits) return std::nullopt;
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  Decimal out;
  for (char c : whole) out.units_ = out.units_ * 10 + static_cast<std::uint64_t>(c - '0');
  std::uint64_t scale = kOne;
  // Each digit weighs a tenth of the one before, starting at 10^17: "0.5" adds 5 × 10^17. After 18
  // digits scale reaches 0, so later digits are dropped rather than rounded.
  for (char c : fraction) {
    scale /= 10;
    if (scale == 0) break;  // past the 18th decimal
    out.fraction_ += scale * static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

std::optional<Decimal> Decimal::from_json(const Json& value) {
  if (value.is_string()) return parse(value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) return parse(std::to_string(value.get<std::uint64_t>()));
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return parse(std::to_string(n));
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    // The shortest text that reads back as the same double, the way it was written.
    char buffer[kMaxText];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    // A fixed form longer than kMaxText, as for a very large double, fails to fit here and is
    // refused.
    if (error != std::errc()) return std::nullopt;
    return parse(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  }
  return std::nullopt;
}

std::string Decimal::to_string() const {
  std::string out = std::to_string(units_);
  if (fraction_ == 0) return out;
  std::string digits = std::to_string(fraction_);
  // Left-pads to 18 digits so the fraction's leading zeros survive: 0.0008925 is fraction_
  // 892500000000000, padded to "000892500000000000", then trimmed to "0008925".
  digits.insert(0, static_cast<std::size_t>(kScale) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

Decimal& Decimal::operator+=(const Decimal& other) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t fraction = fraction_ + other.fraction_;  // both below 10^18: no overflow
  std::uint64_t carry = fraction >= kOne ? 1 : 0;
  if (carry) fraction -= kOne;
  // The first test catches the two whole parts overflowing, the second the carry on top of their
  // sum; either way the result pins at the uint64 maximum with the largest fraction.
  if (units_ > kMax - other.units_ || units_ + other.units_ > kMax - carry) {
    units_ = kMax;
    fraction_ = kOne - 1;
    return *this;
  }
  units_ += other.units_ + carry;
  fraction_ = fraction;
  return *this;
}

}  // namespace taskmill
