/*
 * Checks Decimal through tables of cases: text parsed and written back in its shortest form, JSON
 * values of each kind read or refused, and sums that carry from the fraction into the whole part
 * or saturate. A case with no expected output must be refused.
 */
#include "taskmill/base/decimal.h"

#include <gtest/gtest.h>

namespace taskmill {
namespace {

TEST(Decimal, ParsesPlainDecimalTextAndWritesItsShortestForm) {
  struct Case {
    std::string in;
    std::optional<std::string_view> out;  // none: refused
  } cases[] = {
      {"0.0008925", "0.0008925"},
      {"12", "12"},
      {"0", "0"},
      {"0.000", "0"},
      {"007.50", "7.5"},
      {".5", "0.5"},
      {"3.", "3"},
      {"999999999999999999.999999999999999999", "999999999999999999.999999999999999999"},
      // Past the 18th decimal: dropped, not rounded.
      {"0.0000000000000000019", "0.000000000000000001"},
      {"0.0000000000000000009", "0"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e-7", std::nullopt},
      {" 1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"NaN", std::nullopt},
      {"1234567890123456789", std::nullopt},  // 19 whole digits
      {"0." + std::string(70, '1'), std::nullopt},
  };
  // Refused cases check only that parsing failed; accepted ones compare the round trip through
  // to_string, so "007.50" tests the leading-zero parse and the trailing-zero trim together.
  for (const auto& c : cases) {
    auto parsed = Decimal::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(parsed) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(parsed->to_string(), *c.out) << c.in;
  }
}

TEST(Decimal, ReadsJsonStringsAndNonNegativeNumbers) {
  struct Case {
    Json in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"0.25", "0.25"},
      {0.25, "0.25"},
      {1e-7, "0.0000001"},
      {3, "3"},
      {-1, std::nullopt},
      {-0.5, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = Decimal::from_json(c.in);
    // Both sides become optional strings, so one comparison covers refused and accepted cases
    // alike.
    EXPECT_EQ(read ? std::optional<std::string>(read->to_string()) : std::nullopt, c.out)
        << c.in.dump();
  }
}

TEST(Decimal, SumsExactlyCarryingAndSaturating) {
  auto d = [](std::string_view s) { return *Decimal::parse(s); };
  // 0.1 + 0.2 is 0.3 here, as money should be.
  EXPECT_EQ((d("0.1") + d("0.2")).to_string(), "0.3");
  // The fractions sum to exactly 10^18, which carries one into the whole part and leaves fraction
  // 0.
  EXPECT_EQ((d("0.999999999999999999") + d("0.000000000000000001")).to_string(), "1");
  EXPECT_EQ((d("1.75") + d("2.5")).to_string(), "4.25");
  Decimal big = d("999999999999999999.9");
  // Forty additions of nearly 10^18 pass the uint64 maximum, so the sum pins there with eighteen
  // nines after the point.
  for (int i = 0; i < 40; ++i) big += d("999999999999999999");
  EXPECT_EQ(big.to_string(), "18446744073709551615.999999999999999999");
  EXPECT_LT(d("0.5"), d("0.75"));
}

}  // namespace
}  // namespace taskmill
