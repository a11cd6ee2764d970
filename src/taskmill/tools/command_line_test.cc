/*
 * Table-driven tests for the command-line parser in command_line.h and for glob_match_bytes from
 * paths.h. Each test builds an array of `Case` rows and loops over it, printing the row's input
 * with every failed expectation so the failing row can be identified. `CommandSplit.Words` checks
 * the words of accepted lines, and `CommandSplit.Refusals` checks the exact error of refused ones.
 * `CommandSplit.ArgumentClasses` covers how a single word is classed, and `GlobMatchBytes.Table`
 * covers pattern matching over raw bytes.
 */
#include "taskmill/tools/command_line.h"

#include <gtest/gtest.h>

#include "taskmill/tools/paths.h"

namespace taskmill::tools {
namespace {

using Words = std::vector<std::string>;
using K = SplitError::Kind;

TEST(CommandSplit, Words) {
  struct Case {
    std::string command;
    Words words;
  };
  // Each row gives the whole expected word list with the program first, so a word placed wrongly
  // between program and arguments fails the same way as a wrong word.
  const Case cases[] = {
      {"git status", {"git", "status"}},
      {"  git\t status \u00a0--short\u3000 ", {"git", "status", "--short"}},
      {"echo \"a;b\"", {"echo", "a;b"}},
      {"echo 'say \"hi\"'", {"echo", "say \"hi\""}},
      {"echo \"it's\"", {"echo", "it's"}},
      {"echo a\"b c\"d'e'", {"echo", "ab cde"}},
      {"echo \"\" ''", {"echo", "", ""}},
      {"echo \"$(id)\" '`id`' \"a|b&c>d<e(f)\"", {"echo", "$(id)", "`id`", "a|b&c>d<e(f)"}},
      {"echo \"a\\nb\"", {"echo", "a\\nb"}},  // no escapes inside quotes
      {"echo \"tab\there\"", {"echo", "tab\there"}},
      {"echo a\\ b \\; \\$\\( \\\\ \\\"", {"echo", "a b", ";", "$(", "\\", "\""}},
      {"echo $HOME ~ *.txt $ ${x} a=b =", {"echo", "$HOME", "~", "*.txt", "$", "${x}", "a=b", "="}},
      {"echo \u00e9t\u00e9 \xff",
       {"echo", "\u00e9t\u00e9", "\xff"}},  // an invalid byte stays itself
      {"ls\n", {"ls"}},                     // surrounding white space is trimmed
      {"echo a\\ ", {"echo", "a "}},        // but an escaped space is kept
      {"echo a\\ \n", {"echo", "a "}},
      {"echo \\\t", {"echo", "\t"}},
  };
  for (const auto& c : cases) {
    auto got = Command::split(c.command);
    // ASSERT rather than EXPECT: dereferencing a refused result below would be invalid, so the
    // test stops at the first refused row.
    ASSERT_TRUE(got) << c.command;
    // Rebuilds one flat list from `program` and `arguments` so it can be compared with `c.words`
    // in a single check.
    Words words{got->program};
    words.insert(words.end(), got->arguments.begin(), got->arguments.end());
    EXPECT_EQ(words, c.words) << c.command;
  }
  // Runs of blanks are not kept: the three words `git`, `log`, `-5` rejoin with one blank each.
  EXPECT_EQ(Command::split("git  log   -5")->normalised(), "git log -5");
}

TEST(CommandSplit, Refusals) {
  struct Case {
    std::string command;
    SplitError error;
  };
  // SplitError compares both fields, so rows for kinds other than kShellOperator must give an
  // empty operator text.
  const Case cases[] = {
      {"", {K::kMissing, ""}},
      {" \t ", {K::kMissing, ""}},
      {"echo a;b", {K::kShellOperator, ";"}},
      {"echo a && b", {K::kShellOperator, "&"}},
      {"echo a | b", {K::kShellOperator, "|"}},
      {"echo a > f", {K::kShellOperator, ">"}},
      {"echo a < f", {K::kShellOperator, "<"}},
      {"echo (a)", {K::kShellOperator, "("}},
      {"echo a)", {K::kShellOperator, ")"}},
      {"echo `id`", {K::kShellOperator, "`"}},
      {"echo $(id)", {K::kShellOperator, "$"}},
      {"echo a\nrm b", {K::kShellOperator, "\n"}},
      {"echo a\\", {K::kQuoteUnterminated, ""}},
      {"echo \"a", {K::kQuoteUnterminated, ""}},
      {"echo 'a\"", {K::kQuoteUnterminated, ""}},
      {"echo 'a \n", {K::kQuoteUnterminated, ""}},
      {"echo a\rb", {K::kControlCharacter, ""}},
      {std::string("echo a\0b", 8), {K::kControlCharacter, ""}},
      {"echo \"a\nb\"", {K::kControlCharacter, ""}},  // a line feed inside quotes
      {"echo 'a\x1b[31m'", {K::kControlCharacter, ""}},
      {"echo a\\\nb", {K::kControlCharacter, ""}},  // an escaped line feed
      {"echo a\x7f", {K::kControlCharacter, ""}},
      {"echo a\u0085b", {K::kControlCharacter, ""}},
      {"echo a\x0b b", {K::kControlCharacter, ""}},
      {"echo a; \"b", {K::kShellOperator, ";"}},  // the first fault from the left
      {"echo \"b ; c", {K::kQuoteUnterminated, ""}},
      {"echo \xc2\\\x99", {K::kControlCharacter, ""}},  // U+0099 assembled across an escape
      {"echo '\xc2'\"\x85\"", {K::kControlCharacter, ""}},
  };
  for (const auto& c : cases) {
    auto got = Command::split(c.command);
    // The check must stop here on success, because calling error() on a result that holds a value
    // is not allowed.
    ASSERT_FALSE(got) << c.command;
    EXPECT_EQ(got.error(), c.error) << c.command;
  }
}

TEST(CommandSplit, ArgumentClasses) {
  using A = Argument::Kind;
  struct Case {
    std::string word;
    A kind;
    std::string name;
  };
  // `"-1."` and `"-.5"` stay short-flag clusters: a negative number needs at least one digit after
  // the dash, and digits after any dot.
  const Case cases[] = {
      {"--", A::kEndOfOptions, ""},
      {"--force", A::kLongFlag, "force"},
      {"--format=%s=x", A::kLongFlag, "format"},
      {"---x", A::kLongFlag, "-x"},
      {"-f", A::kShortFlags, "f"},
      {"-rf", A::kShortFlags, "rf"},
      {"-n5", A::kShortFlags, "n5"},
      {"-5", A::kOperand, ""},
      {"-1.5", A::kOperand, ""},
      {"-1.", A::kShortFlags, "1."},
      {"-1.2.3", A::kShortFlags, "1.2.3"},
      {"-.5", A::kShortFlags, ".5"},
      {"-", A::kOperand, ""},
      {"", A::kOperand, ""},
      {"file-name", A::kOperand, ""},
  };
  for (const auto& c : cases) {
    // `a.name` is a view into `c.word`, which stays alive for the whole loop body, so the
    // comparison below reads valid bytes.
    Argument a = Argument::parse(c.word);
    EXPECT_EQ(a.kind, c.kind) << c.word;
    EXPECT_EQ(a.name, c.name) << c.word;
  }
}

TEST(GlobMatchBytes, Table) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // `*` matches any run of bytes, including none, while `?` matches exactly one byte; a pattern
  // must cover the whole text.
  const Case cases[] = {
      {"git log *", "git log -5", true},
      {"git log *", "git log", false},
      {"git log*", "git log", true},
      {"g?t", "git", true},
      {"g?t", "gt", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*.txt", "a.txt.bak", false},
      {"?", "\xc3\xa9", false},  // one byte, not one character
      {"??", "\xc3\xa9", true},
      {"[a]", "[a]", true},    // no classes
      {"a\\*", "a\\b", true},  // no escapes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match_bytes(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
  // Many stars against a long near-miss stay fast (the recursive form is exponential here).
  std::string text(5000, 'a');
  // The result must be false because the text holds no `b`, so every way of placing the stars
  // fails at the last pattern byte.
  EXPECT_FALSE(glob_match_bytes("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
}

}  // namespace
}  // namespace taskmill::tools
