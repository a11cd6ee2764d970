#include "taskmill/base/text.h"

#include <gtest/gtest.h>

namespace taskmill::text {
namespace {

TEST(Text, CompactWhitespace) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  a \t\n b  ", "a b"},
      {"a\u00a0\u2003b", "a b"},        // Unicode white space
      {"a\x01\x1f" "b", "a b"},         // control characters
      {"a\u0085\u009fb", "a b"},        // C1 controls
      {"a\x7f" "b", "a b"},
      {"", ""},
      {"\n\n", ""},
      {"\xff x", "\xff x"},             // invalid bytes are kept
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

}  // namespace
}  // namespace taskmill::text
