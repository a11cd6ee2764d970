// Code-shape search: a language-agnostic structural matcher used by `grep` in code mode.
//
// Source text and pattern are both cut into tokens (words, single punctuation characters,
// brackets); whitespace only separates tokens. A pattern is literal source with holes:
// `$NAME` stands for one word, `...` for any run of tokens and balanced bracket groups,
// `$...NAME` for such a run captured under a name. Bracket pairs in the pattern must
// correspond to bracket pairs in the text.
//
// Pure computation over strings: no I/O, no shared state; a Pattern is immutable after
// parse and may be searched from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/result.h"

namespace taskmill::codegrep {

// The 63 ASCII word characters.
inline constexpr std::string_view word_chars =
    "_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct Conf {
  // Word characters are `word_chars`, bracket pairs are () [] {} and line breaks are
  // whitespace; only the case rule varies.
  bool case_insensitive = false;
};

enum class TokenKind { kWord, kOpen, kClose, kPunct, kEllipsis, kMetavar, kSpanMetavar };

struct Token {
  TokenKind kind = TokenKind::kPunct;
  char close = 0;         // kOpen: its closing character; kClose: itself
  std::size_t start = 0;  // byte offsets into the scanned text; a metavariable's name is
  std::size_t end = 0;    // the text after its `$` and dots
  bool operator==(const Token&) const = default;
};

enum class ScanMode { kText, kPattern };

// Cuts `text` into tokens. Pattern mode also recognises `...`, `$NAME` and `$...NAME`.
std::vector<Token> scan(std::string_view text, const Conf& conf, ScanMode mode);

enum class NodeKind { kWord, kPunct, kEllipsis, kMetavar, kSpanMetavar, kGroup };

struct Node {
  NodeKind kind = NodeKind::kPunct;
  std::string text;          // word text, punctuation character (UTF-8) or metavariable name
  char open = 0, close = 0;  // kGroup
  std::vector<Node> children;
  bool operator==(const Node&) const = default;
};

enum class MetavariableKind { kSingle, kSpan };

struct Match {
  std::string text;  // raw source from the first matched token to the end of the last
  std::size_t start = 0;
  std::vector<std::pair<std::string, std::string>> captures;  // sorted by name
  bool operator==(const Match&) const = default;
};

// Patterns longer than this many tokens are refused: matching recurses once per pattern
// node, so the bound keeps a model's pattern from exhausting a worker's stack.
inline constexpr std::size_t kMaxPatternTokens = 2000;

class Pattern {
 public:
  // Errors (kMessage): "empty pattern: provide at least one literal word, metavariable, or
  // ellipsis", "inconsistent use of metavariable $NAME", or the length bound.
  static Result<Pattern> parse(std::string_view text, const Conf& conf = {});

  const std::vector<Node>& nodes() const { return nodes_; }
  const std::map<std::string, MetavariableKind>& metavariables() const { return metavariables_; }
  std::set<std::string> metavariable_names() const;
  const Conf& conf() const { return conf_; }

 private:
  std::vector<Node> nodes_;
  std::map<std::string, MetavariableKind> metavariables_;
  Conf conf_;
};

// Every match of `pattern` in `text`, leftmost first, never overlapping. The work is
// polynomial in the text: results of sub-matches are remembered, so ellipses never make it
// exponential. When `stop` becomes true the search ends early with what it found so far.
std::vector<Match> search(const Pattern& pattern, std::string_view text,
                          const std::atomic<bool>* stop = nullptr);

}  // namespace taskmill::codegrep
