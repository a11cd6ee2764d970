/*
 * Tests scanning, parse errors and search results, and compares search with an unmemoised
 * backtracker on random inputs. run parses with an optional case flag, and show renders matches as
 * one string, so each case is a single string comparison. Naive applies the matching rules
 * directly to scan's text-mode tokens. The random test requires its output to equal search's
 * exactly. The last test gives a text where unremembered backtracking would be very costly, then
 * searches it again with a stop flag already set.
 */
#include "taskmill/codegrep/pattern.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

namespace taskmill::codegrep {
namespace {

// Each match becomes "start:text" followed by " $NAME=value" per capture, with matches joined by "
// | "; no matches give an empty string.
std::string show(const std::vector<Match>& matches) {
  std::string out;
  for (const auto& m : matches) {
    if (!out.empty()) out += " | ";
    out += std::to_string(m.start) + ":" + m.text;
    for (const auto& [name, value] : m.captures) out += " $" + name + "=" + value;
  }
  return out;
}

// A parse failure becomes "error: " plus its message, so error cases compare like match results.
std::string run(std::string_view pattern, std::string_view text, bool ci = false) {
  auto p = Pattern::parse(pattern, Conf{ci});
  if (!p) return "error: " + p.error().display();
  return show(search(*p, text));
}

TEST(CodePattern, Matches) {
  // An empty `expected` means no match; `ci` turns on case-insensitive comparison.
  struct Case {
    std::string_view pattern, text;
    std::string expected;
    bool ci = false;
  } cases[] = {
      {"foo(...)", "foo() foo(a, b) foo(bar(1), [2, 3]) foo",
       "0:foo() | 6:foo(a, b) | 16:foo(bar(1), [2, 3])"},
      {"$X == $X", "a == a; a == b", "0:a == a $X=a"},
      {"$X == $X", "A == a", "0:A == a $X=A", true},
      {"$X == $X", "A == a", ""},
      {"$A.$B", "a.(b)", ""},
      {"$...ALL", "f(x) + 1", "0:f(x) + 1 $ALL=f(x) + 1"},
      {"$...ALL", " f(x)", ""},
      {"... x", "\nx", ""},
      {"print(...", "print(x)", ""},
      {"x   +   1", "x+1 and x +\n 1", "0:x+1 | 8:x +\n 1"},
      {"$F(...)", "f(g(x))", "0:f(g(x)) $F=f"},
      {"f($...A, $...B)", "f(a, b, c)", "0:f(a, b, c) $A=a $B=b, c"},
      {"f($...A) + $...A", "f(x y) + x y", "0:f(x y) + x y $A=x y"},
      {"f($...A) + $...A", "f(x y) + x yz", ""},  // a repeat may not cut a word
      {"f($...A) + $...A", "f(x) + X", ""},       // repeats never ignore case
      {"if (...) { ... }", "if (a) { b(); } if (c) {}", "0:if (a) { b(); } | 16:if (c) {}"},
      {"a ... c", "a b ( c ) d c", "0:a b ( c ) d c"},  // a group is one unit
      {"(...)", "( ] )", "0:( ] )"},
      {"....", "x y", "0:x y"},
      {"$....R", "x", "0:x $R=x"},
      {"a $ b", "a $ b", "0:a $ b"},
      {"é", "café é", "3:é | 6:é"},  // a non-ASCII character is one punctuation token
      {"foo", "foobar foo", "7:foo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.pattern, c.text, c.ci), c.expected) << c.pattern << " on " << c.text;
}

TEST(CodePattern, ParseErrorsAndNames) {
  // A pattern of whitespace alone scans to no tokens and so to no nodes.
  EXPECT_EQ(run(" \n\t", "x"),
            "error: empty pattern: provide at least one literal word, metavariable, or ellipsis");
  // The same name is used once as a single and once as a span metavariable.
  EXPECT_EQ(run("f($x, $...x)", "x"), "error: inconsistent use of metavariable $x");
  // 3000 semicolons are 3000 punctuation tokens, over the 2000-token bound.
  EXPECT_EQ(run(std::string(3000, ';'), "x"), "error: pattern too long: at most 2000 tokens");
  auto p = Pattern::parse("$F($...ARGS) + $F");
  ASSERT_TRUE(p);
  // F is used twice but named once, and the set comes back sorted.
  EXPECT_EQ(p->metavariable_names(), (std::set<std::string>{"ARGS", "F"}));
  // An unclosed bracket is punctuation and what follows it stays at the outer level.
  auto q = Pattern::parse("( a ] b");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->nodes().size(), 4u);
  EXPECT_EQ(q->nodes()[0].kind, NodeKind::kPunct);
  EXPECT_EQ(q->nodes()[2].kind, NodeKind::kPunct);
}

TEST(CodePattern, ScanForms) {
  auto kinds = [](std::string_view s, ScanMode mode) {
    std::string out;
    // Each kind maps by its enum position to a letter: W word, O open, C close, P punct, E
    // ellipsis, M metavar, S span.
    for (const auto& t : scan(s, {}, mode)) out += "WOCPEMS"[static_cast<int>(t.kind)];
    return out;
  };
  // `$1` is a `$` punctuation token followed by the word `1`; the lone `$` is punctuation.
  EXPECT_EQ(kinds("$x ... $...y $1 $", ScanMode::kPattern), "MESPWP");
  // Text mode knows no holes: each `$` and each dot is its own punctuation token.
  EXPECT_EQ(kinds("$x ... $...y", ScanMode::kText), "PWPPPPPPPW");
  EXPECT_EQ(kinds("a\f(b)", ScanMode::kText), "WPOWC");
}

// A plain backtracker written straight from the matching rules, without memoisation; the
// real matcher must find exactly what it finds.
class Naive {
 public:
  // Scans the text with a default Conf, so its comparisons never ignore case.
  Naive(const Pattern& p, std::string_view text)
      : p_(p), text_(text), tokens_(scan(text, {}, ScanMode::kText)) {}
  std::vector<Match> run() {
    std::vector<Match> out;
    const auto& top = p_.nodes();
    // A pattern opening with an ellipsis or span metavariable is tried only at the first token,
    // and only when that token begins at byte 0; leading whitespace rules out any match.
    bool anchored =
        top.front().kind == NodeKind::kEllipsis || top.front().kind == NodeKind::kSpanMetavar;
    // The loop runs up to tokens_.size() inclusive, so a pattern able to match nothing is also
    // tried at the end.
    for (std::size_t i = 0; i <= tokens_.size();) {
      if (anchored && (i > 0 || (!tokens_.empty() && tokens_[0].start != 0))) break;
      std::map<std::string, std::pair<std::size_t, std::size_t>> b;
      auto r = seq(top, 0, i, 0, b, true);
      if (r) {
        Match m;
        m.start = i < tokens_.size() ? tokens_[i].start : text_.size();
        // The match ends where the last consumed token ends; an empty match has the same start and
        // end.
        std::size_t e = r->first > i ? tokens_[r->first - 1].end : m.start;
        m.text = std::string(text_.substr(m.start, e - m.start));
        for (auto& [n, s] : r->second)
          m.captures.emplace_back(n, std::string(text_.substr(s.first, s.second - s.first)));
        out.push_back(m);
      }
      // After a match the next try starts at its end, so matches never overlap; an empty or failed
      // try advances one token.
      i = r && r->first > i ? r->first : i + 1;
    }
    return out;
  }

 private:
  using B = std::map<std::string, std::pair<std::size_t, std::size_t>>;
  // Matches ns[k..] starting at token i. It returns the index after the last consumed token
  // together with the bindings. Bindings are passed by value, so a failed branch leaves the
  // caller's bindings untouched. `close` is the closer the enclosing group needs, or 0 at the top
  // level.
  std::optional<std::pair<std::size_t, B>> seq(const std::vector<Node>& ns, std::size_t k,
                                               std::size_t i, char close, B b, bool top) {
    std::size_t n = tokens_.size();
    auto tt = [&](std::size_t j) {
      return text_.substr(tokens_[j].start, tokens_[j].end - tokens_[j].start);
    };
    // Inside a group, running out of nodes succeeds only when the next token is that group's
    // closing bracket, which is consumed.
    if (k == ns.size()) {
      if (close == 0) return std::make_pair(i, b);
      if (i < n && tokens_[i].kind == TokenKind::kClose && tokens_[i].close == close)
        return std::make_pair(i + 1, b);
      return std::nullopt;
    }
    const Node& nd = ns[k];
    // The last top-level ellipsis or span must run to the end of the tokens.
    bool last = top && k + 1 == ns.size();
    switch (nd.kind) {
      case NodeKind::kWord:
        if (i < n && tokens_[i].kind == TokenKind::kWord && tt(i) == nd.text)
          return seq(ns, k + 1, i + 1, close, b, top);
        return std::nullopt;
      case NodeKind::kPunct:
        if (i < n && tokens_[i].kind == TokenKind::kPunct && tt(i) == nd.text)
          return seq(ns, k + 1, i + 1, close, b, top);
        return std::nullopt;
      // The opening bracket must be of the same kind; the children's own recursion checks for the
      // closing bracket.
      case NodeKind::kGroup: {
        if (i >= n || tokens_[i].kind != TokenKind::kOpen || tokens_[i].close != nd.close)
          return std::nullopt;
        auto in = seq(nd.children, 0, i + 1, nd.close, b, false);
        if (!in) return std::nullopt;
        return seq(ns, k + 1, in->first, close, in->second, top);
      }
      // A single metavariable takes one word token; any repeat must equal the first binding byte
      // for byte.
      case NodeKind::kMetavar: {
        if (i >= n || tokens_[i].kind != TokenKind::kWord) return std::nullopt;
        if (auto it = b.find(nd.text); it != b.end()) {
          if (text_.substr(it->second.first, it->second.second - it->second.first) != tt(i))
            return std::nullopt;
        } else {
          b[nd.text] = {tokens_[i].start, tokens_[i].end};
        }
        return seq(ns, k + 1, i + 1, close, b, top);
      }
      case NodeKind::kSpanMetavar:
        // A repeated span is compared as raw text from token i onward. It must end exactly at a
        // token end and must not end inside a word: a binding "x y" against "x yz" stops between
        // `y` and `z` and fails.
        if (auto it = b.find(nd.text); it != b.end()) {
          auto [s0, s1] = it->second;
          std::size_t len = s1 - s0;
          if (len == 0) return last && i != n ? std::nullopt : seq(ns, k + 1, i, close, b, top);
          if (i >= n) return std::nullopt;
          std::size_t p = tokens_[i].start, e = p + len;
          if (text_.compare(p, len, text_.substr(s0, len)) != 0) return std::nullopt;
          auto w = [&](std::size_t q) {
            return std::isalnum(static_cast<unsigned char>(text_[q])) || text_[q] == '_';
          };
          if (e < text_.size() && w(e - 1) && w(e)) return std::nullopt;
          std::size_t m = i;
          while (m < n && tokens_[m].end < e) ++m;
          if (m == n || tokens_[m].end != e) return std::nullopt;
          if (last && m + 1 != n) return std::nullopt;
          return seq(ns, k + 1, m + 1, close, b, top);
        }
        // A span metavariable's first use matches like an ellipsis and binds what it covers.
        [[fallthrough]];
      case NodeKind::kEllipsis: {
        std::size_t j = i;
        for (;;) {
          // Runs are tried shortest first, growing one unit at a time, and the first run that lets
          // the rest match wins.
          if (!last || j == n) {
            B b2 = b;
            if (nd.kind == NodeKind::kSpanMetavar) {
              std::size_t s0 = i < n ? tokens_[i].start : text_.size();
              // An empty run binds an empty range at the position where it would have started.
              b2[nd.text] = {s0, j > i ? tokens_[j - 1].end : s0};
            }
            if (auto r = seq(ns, k + 1, j, close, b2, top)) return r;
          }
          if (j >= n) return std::nullopt;
          // An ellipsis may not consume its own group's closing bracket.
          if (close != 0 && tokens_[j].kind == TokenKind::kClose && tokens_[j].close == close)
            return std::nullopt;
          j = unit_end(j);
        }
      }
    }
    return std::nullopt;
  }
  // From an opening bracket, a stack of expected closers finds the matching closer, ignoring
  // closers that do not match the top. In "( ] )" the `]` is ignored and the unit ends after `)`.
  // A bracket never closed counts as one token.
  std::size_t unit_end(std::size_t j) const {
    if (tokens_[j].kind != TokenKind::kOpen) return j + 1;
    std::vector<char> st;
    for (std::size_t q = j; q < tokens_.size(); ++q) {
      if (tokens_[q].kind == TokenKind::kOpen) st.push_back(tokens_[q].close);
      if (tokens_[q].kind == TokenKind::kClose && !st.empty() && st.back() == tokens_[q].close) {
        st.pop_back();
        if (st.empty()) return q + 1;
      }
    }
    return j + 1;
  }
  // Held by reference: a Naive must not outlive the Pattern it was given.
  const Pattern& p_;
  std::string_view text_;
  std::vector<Token> tokens_;
};

TEST(CodePattern, AgreesWithPlainBacktracking) {
  std::mt19937 rng(17);
  const char* pieces[] = {"a", "b", "f", "(", ")", "[", "]", ",", "+", " ", "..."};
  const char* pattern_pieces[] = {"a", "b",   "f",  "(",  ")",     ",",    "+",
                                  " ", "...", "$X", "$Y", "$...S", "$...T"};
  // Texts of 1 to 14 pieces and patterns of 1 to 6 come from a fixed seed, so any failing round
  // repeats exactly.
  for (int round = 0; round < 3000; ++round) {
    std::string text, pattern;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 14); i < n; ++i) text += pieces[rng() % 10];
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
      pattern += pattern_pieces[rng() % 13];
    auto p = Pattern::parse(pattern);
    // Patterns that parse refuses, such as one made only of spaces, are skipped.
    if (!p) continue;
    EXPECT_EQ(show(search(*p, text)), show(Naive(*p, text).run()))
        << "pattern " << pattern << " text " << text;
  }
}

TEST(CodePattern, ManyEllipsesStayPolynomialAndStop) {
  std::string text;
  // 3000 copies of nine tokens each; the text has no `h`, so the pattern can never match, yet the
  // search must still finish.
  for (int i = 0; i < 3000; ++i) text += "g(a, b, c) + ";
  // Without memory of sub-results this pattern backtracks through every split of the text.
  auto p = Pattern::parse("g(...) ... g(...) ... g(...) ... h");
  ASSERT_TRUE(p);
  EXPECT_TRUE(search(*p, text).empty());
  // With stop already set, the search ends early and still reports nothing.
  std::atomic<bool> stop{true};
  EXPECT_TRUE(search(*p, text, &stop).empty());
}

}  // namespace
}  // namespace taskmill::codegrep
