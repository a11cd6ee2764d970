/*
 * Tests the Regex front end and RE2 back end through a table of patterns, each compiled with its
 * options and searched once. Further tests cover find_all, captures, group lookup, a start offset,
 * sharing one Regex across threads and the word-character predicate. Expected offsets are byte
 * offsets into UTF-8 text.
 */
#include "taskmill/base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace taskmill {
namespace {

// One table row: the pattern and options go to Regex::compile, the text goes to find, and run()
// renders the outcome for comparison with expected.
struct Case {
  std::string pattern;
  std::string text;
  // The first match as "begin-end", "none" when there is none, or "error: <text>".
  std::string expected;
  RegexOptions options = {};
};

// Turns a compile error into "error: " plus its display text, no match into "none" and a match
// into "begin-end", so every row is checked with a single string comparison.
std::string run(const Case& c) {
  auto re = Regex::compile(c.pattern, c.options);
  if (!re) return "error: " + re.error().display();
  auto m = re->find(c.text);
  if (!m) return "none";
  return std::to_string(m->begin) + "-" + std::to_string(m->end);
}

// Each row checks only the first match. Because offsets count bytes, a two-byte é stretches spans:
// \w+ on "--café--" gives 2-7, and three three-byte CJK characters give 0-9.
TEST(Regex, Table) {
  RegexOptions icase;
  icase.case_insensitive = true;
  RegexOptions lines;
  lines.multi_line = true;
  RegexOptions dotall;
  dotall.dot_matches_newline = true;
  // Error rows pin the exact message text, so changing a front-end or RE2 message means changing
  // its row.
  const std::vector<Case> cases = {
      // Plain RE2 syntax passes through.
      {"b+", "abbbc", "1-4"},
      {"^abc$", "abc", "0-3"},
      {"x", "abc", "none"},
      {"a|ab", "ab", "0-1"},  // leftmost-first, not longest
      {"", "abc", "0-0"},
      // Named groups in both spellings.
      {"(?<year>\\d{4})-(?P<month>\\d\\d)", "on 2024-05", "3-10"},
      // Unicode-aware Perl classes.
      {"\\d+", "x\u0663\u0664y", "1-5"},  // Arabic-Indic digits
      {"\\w+", "--caf\u00e9--", "2-7"},
      {"\\w+", "\u65e5\u672c\u8a9e", "0-9"},
      {"\\W+", "ab\u00e9 !c", "4-6"},
      {"\\s+", "a\u00a0\u3000b", "1-6"},
      {"\\S+", "\u2003x\u00e9\u2003", "3-6"},
      {"[\\w-]+", " a-\u00e9 ", "1-5"},
      {"[\\s,]+", "a ,\u00a0b", "1-5"},
      {"[^\\S\\n]+", "a \n b", "1-2"},
      {"[\\d.]+", "v\u0661.2", "1-5"},
      {"\\D", "12a", "2-3"},
      // Unicode properties with loose names.
      {"\\p{L}+", "1\u00e9t\u00e92", "1-6"},
      {"\\pL", "1a", "1-2"},
      {"\\p{Letter}+", "12ab", "2-4"},
      {"\\p{Uppercase_Letter}", "ab\u00c9", "2-4"},
      {"\\p{gc=Nd}", "a7", "1-2"},
      {"\\p{Greek}+", "a\u03b1\u03b2", "1-5"},
      {"\\p{Script=Greek}", "a\u03b1", "1-3"},
      {"\\p{greek}", "a\u03b1", "1-3"},
      {"\\P{L}", "ab3", "2-3"},
      {"\\p{Bogus}", "x", "error: invalid character class range: \\p{Bogus}"},
      // Word boundaries follow Unicode word characters, not ASCII ones.
      {"\\bcaf\\b", "caf\u00e9 caf", "6-9"},
      {"\\b\u00e9t\u00e9\\b", "l'\u00e9t\u00e9 ", "2-7"},
      {"\\bfoo\\b", "a foo.", "2-5"},
      {"\\bfoo\\b", "foobar", "none"},
      {"\\Bo\\B", "\u00e9o\u00e9", "2-3"},
      {"\\Bo", "o \u00e9o", "4-5"},
      {"\\b(a)(b)?", "\u00e9a ab", "4-6"},
      // `x{,n}` means at most n.
      {"a{,2}b", "aaab", "1-4"},
      {"a{2}", "aaa", "0-2"},
      // Flags: inline and through options; `u` is accepted and ignored.
      {"(?i)HELLO", "say hello", "4-9"},
      {"HELLO", "say hello", "4-9", icase},
      {"\u00c9T\u00c9", "\u00e9t\u00e9", "0-5", icase},
      {"(?u)\\w", "\u00e9", "0-2"},
      {"(?iu:a)", "A", "0-1"},
      {"^b$", "a\nb\nc", "2-3", lines},
      {"^b$", "a\nb\nc", "none"},
      {"(?m)^c", "a\nc", "2-3"},
      {"a.b", "a\nb", "none"},
      {"a.b", "a\nb", "0-3", dotall},
      {"(?s)a.b", "a\nb", "0-3"},
      // What RE2 would read differently is refused.
      {"[a[bc]]", "b",
       "error: nested character classes are not supported; write one class such as `[a-z0-9]`"},
      {"[a-z&&b]", "b",
       "error: character class set operations (`&&`, `--`, `~~`) are not supported"},
      {"[a-z--b]", "b",
       "error: character class set operations (`&&`, `--`, `~~`) are not supported"},
      {"[[:alpha:]]+", "1ab", "1-3"},
      {"foo(?=bar)", "foobar",
       "error: look-around assertions such as `(?=`, `(?!`, `(?<=` and `(?<!` are not supported"},
      {"(?<!a)b", "b",
       "error: look-around assertions such as `(?=`, `(?!`, `(?<=` and `(?<!` are not supported"},
      {"\\<word", "word", "error: the word assertion `\\<` is not supported; use `\\b`"},
      {"\\b{start}w", "w",
       "error: word assertions such as `\\b{start}` are not supported; use `\\b`"},
      {"(?x) a b", "ab", "error: the flag `x` (verbose mode) is not supported"},
      {"(?-u)\\w", "a", "error: turning Unicode off with `-u` is not supported"},
      {"[\\W]", "a",
       "error: `\\W` inside a character class is not supported; use `[^\\w...]` or `\\W` outside "
       "the class"},
      {"[\\b]", "a", "error: `\\b` is not supported inside a character class"},
      // RE2's own errors.
      {"(abc", "abc", "error: missing ): (abc"},
      {"a**", "a", "error: bad repetition operator: **"},
      {"(a)\\1", "aa", "error: invalid escape sequence: \\1"},
      {"a\\", "a", "error: trailing \\"},
      // Rust's Unicode escapes.
      {"caf\\u00e9", "caf\u00e9", "0-5"},
      {"\\u{e9}+", "\u00e9\u00e9", "0-4"},
      {"[\\U0001F600-\\U{1F64F}]", "a\U0001F601", "1-5"},
      {"\\u12", "x", "error: invalid escape sequence: \\u"},
      // Literal text with metacharacters escaped.
      {"\\(x\\)\\.", "f(x).", "1-5"},
      {"[]a]", "]", "0-1"},
  };
  // The pattern and text go into the failure message so that a failing row can be told apart
  // inside the loop.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.pattern << " on " << c.text;
}

TEST(Regex, FindAllAndCaptures) {
  // a* on "baab" gives an empty match at 0, then 1-3. The empty match at 3 directly follows that
  // match and is skipped, so the search steps to 4 and finds the empty match at the end.
  auto re = *Regex::compile("a*");
  std::vector<RegexMatch> expected = {{0, 0}, {1, 3}, {4, 4}};
  EXPECT_EQ(re.find_all("baab"), expected);

  // été is six bytes, so the words are 0-6 and, after the space at 6, 7-10.
  auto word = *Regex::compile("\\b\\w+\\b");
  std::vector<RegexMatch> words = {{0, 6}, {7, 10}};
  EXPECT_EQ(word.find_all("\u00e9t\u00e9s ont"), words);

  // Both the named and the unnamed group count. The optional digits group takes no part on "k=v"
  // because \b already holds between = and v, giving the match "k=" at 2-4 before the shift.
  auto named = *Regex::compile("(?<key>\\w+)=(\\d+)?\\b");
  EXPECT_EQ(named.group_count(), 2u);
  EXPECT_EQ(named.group_index("key"), 1u);
  EXPECT_EQ(named.group_index("nope"), std::nullopt);
  for (std::string text : {"x k=v", "\u00e9 k=v"}) {  // ASCII and Unicode boundary paths
    // The Unicode text's é is two bytes, one more than x, so every expected offset moves by one.
    std::size_t shift = text.size() - 5;
    auto groups = named.captures(text);
    ASSERT_TRUE(groups) << text;
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0], (RegexMatch{2 + shift, 4 + shift}));
    EXPECT_EQ((*groups)[1], (RegexMatch{2 + shift, 3 + shift}));
    EXPECT_EQ((*groups)[2], std::nullopt);
  }
  // Text before `start` is context: no boundary inside a word.
  auto at = *Regex::compile("\\bb");
  // Starting at 1, the b there follows a, so \b fails there; the next candidate is the b at 3.
  EXPECT_EQ(at.find("ab b", 1), (RegexMatch{3, 4}));
}

TEST(Regex, SharedAcrossThreads) {
  // Each thread searches "un été chaud", which holds three words, 200 times, so its count must be
  // 600. Each thread writes only its own slot of counts.
  auto re = *Regex::compile("\\b\\p{L}+\\b");
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) counts[t] += re.find_all("un \u00e9t\u00e9 chaud").size();
    });
  }
  for (auto& th : threads) th.join();
  for (auto n : counts) EXPECT_EQ(n, 600u);
}

TEST(Regex, WordChars) {
  // The first list holds ASCII letters, a digit and underscore, plus non-ASCII characters from the
  // categories the header counts as word characters. The second list holds spaces, punctuation and
  // a symbol.
  for (char32_t c :
       {U'a', U'Z', U'0', U'_', U'\u00e9', U'\u0663', U'\u65e5', U'\u0301', U'\u24b6'}) {
    EXPECT_TRUE(is_word_char(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U' ', U'-', U'\u00a0', U'\u2014', U'\U0001F600'}) {
    EXPECT_FALSE(is_word_char(c)) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace taskmill
