#include "taskmill/base/text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

namespace taskmill::text {
namespace {

TEST(Text, CompactWhitespace) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  a \t\n b  ", "a b"},
      {"a\u00a0\u2003b", "a b"},  // Unicode white space
      {"a\x01\x1f"
       "b",
       "a b"},                    // control characters
      {"a\u0085\u009fb", "a b"},  // C1 controls
      {"a\x7f"
       "b",
       "a b"},
      {"", ""},
      {"\n\n", ""},
      {"\xff x", "\xff x"},  // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(compact_whitespace(c.in), c.out) << c.in;
}

TEST(Text, TrimAndTruncate) {
  EXPECT_EQ(trim("\u3000 hi there \n"), "hi there");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(truncate_chars("h\u00e9llo", 2), "h\u00e9\u2026");
  EXPECT_EQ(truncate_chars("hello", 5), "hello");
  EXPECT_EQ(char_count("h\u00e9\U0001F600"), 3u);
  EXPECT_EQ(char_count("\xe2\x82"), 2u);  // a truncated sequence counts byte by byte
}

// trim finds the end from the back; a forward scan is the definition it must agree with,
// also on invalid bytes next to blanks.
TEST(Text, TrimFromTheBackAgreesWithAForwardScan) {
  auto forward_trim = [](std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
      std::size_t next = begin;
      if (!is_unicode_whitespace(next_char(s, next))) break;
      begin = next;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();) {
      if (!is_unicode_whitespace(next_char(s, pos))) end = pos;
    }
    return s.substr(begin, end - begin);
  };
  const std::string_view pieces[] = {
      " ",          "\n",   "\t",   "a",    "\u3000",   "\u00a0",   "\u0085",       "\u2029",
      "\U0001F600", "\xe3", "\x80", "\xc2", "\xf0\x9f", "\xe3\x80", "\xed\xa0\x80", "\xff"};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = random() % 7; n > 0; --n) s += pieces[random() % std::size(pieces)];
    ASSERT_EQ(trim(s), forward_trim(s)) << debug_quote(s);
  }
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view in;
    std::size_t bad;  // first invalid byte, or npos
    std::string_view repaired;
  } cases[] = {
      {"plain", std::string_view::npos, "plain"},
      {"h\u00e9\uFFFD\U0001F600", std::string_view::npos, "h\u00e9\uFFFD\U0001F600"},
      {"a\xff"
       "b",
       1, "a\uFFFDb"},
      {"\xc0\xaf", 0, "\uFFFD\uFFFD"},                      // overlong "/"
      {"x\xed\xa0\x80", 1, "x\uFFFD\uFFFD\uFFFD"},          // a surrogate
      {"\xf4\x90\x80\x80", 0, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"ok\xe2\x82", 2, "ok\uFFFD"},                        // a truncated sequence is one subpart
      {"\xe2\x82"
       "a",
       0,
       "\uFFFD"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_utf8_at(c.in), c.bad) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.bad == std::string_view::npos) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
  }
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("\u00c9", "\u00e9"));  // only ASCII letters fold
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

}  // namespace
}  // namespace taskmill::text
