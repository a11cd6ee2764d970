/*
 * Cuts pattern or source text into tokens and builds a pattern's node tree from them. scan walks
 * the text once and skips whitespace. In pattern mode it first looks for ellipses and
 * metavariables, then falls back to words, brackets and punctuation. Pattern::parse scans in
 * pattern mode and pairs each opening bracket with the closing bracket that ends its group. It
 * then builds nested Node vectors recursively from those pairings and records each metavariable's
 * kind, refusing a name used as both single and span. A Pattern's fields are set only inside
 * parse.
 */
#include "taskmill/codegrep/pattern.h"

#include <functional>

namespace taskmill::codegrep {

namespace {

// ASCII letters, digits and underscore: the same 63 characters as word_chars.
bool is_word_byte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Unlike a word byte, a name may not start with a digit, so `$1` scans as `$` followed by the word
// `1`.
bool is_name_start(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Gives 0 for any byte that is not an opening bracket, which is what makes the bracket branch in
// scan fall through.
char closing_of(char c) {
  switch (c) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    default:
      return 0;
  }
}

// Length of a valid UTF-8 character at `pos`, or 1 for a byte that does not start one.
std::size_t char_length(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  // A lead byte 110xxxxx announces 2 bytes, 1110xxxx 3 and 11110xxx 4; ASCII, stray continuation
  // bytes and anything else count as 1.
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 1;
  // A sequence cut off by the end of the text leaves its lead byte standing alone.
  if (pos + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    // Every following byte must have the form 10xxxxxx, or the lead byte is taken alone.
    if ((static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The end of a name starting at `pos`, or `pos` when there is none.
std::size_t name_end(std::string_view s, std::size_t pos) {
  // Returns `pos` unchanged both past the end and before a digit, which callers read as no name.
  if (pos >= s.size() || !is_name_start(static_cast<unsigned char>(s[pos]))) return pos;
  std::size_t i = pos + 1;
  while (i < s.size() && is_word_byte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

Token token(TokenKind kind, std::size_t start, std::size_t end, char close = 0) {
  Token t;
  t.kind = kind;
  t.start = start;
  t.end = end;
  t.close = close;
  return t;
}

Node leaf(NodeKind kind, std::string text) {
  Node n;
  n.kind = kind;
  n.text = std::move(text);
  return n;
}

}  // namespace

std::vector<Token> scan(std::string_view s, const Conf&, ScanMode mode) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    // Only these four bytes are whitespace; a form feed, for one, becomes punctuation.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (mode == ScanMode::kPattern) {
      // Four dots are tested first so that "...." is one ellipsis rather than "..." followed by a
      // "." token.
      if (s.compare(i, 4, "....") == 0 || s.compare(i, 3, "...") == 0) {
        std::size_t len = s.compare(i, 4, "....") == 0 ? 4 : 3;
        out.push_back(token(TokenKind::kEllipsis, i, i + len));
        i += len;
        continue;
      }
      if (c == '$') {
        bool found = false;
        // `$....NAME` is tried before `$...NAME`; dots with no name after them fall through to the
        // `$NAME` test and then to punctuation.
        for (std::size_t dots : {4u, 3u}) {
          if (s.compare(i + 1, dots, std::string(dots, '.')) != 0) continue;
          std::size_t ns = i + 1 + dots, ne = name_end(s, ns);
          if (ne == ns) continue;
          out.push_back(token(TokenKind::kSpanMetavar, i, ne));
          i = ne;
          found = true;
          break;
        }
        if (found) continue;
        // A `$` followed by a digit, a space or nothing becomes a punctuation token of its own.
        std::size_t ne = name_end(s, i + 1);
        if (ne > i + 1) {
          out.push_back(token(TokenKind::kMetavar, i, ne));
          i = ne;
          continue;
        }
      }
    }
    // A word may begin with a digit, so "1abc" is one word token.
    if (is_word_byte(static_cast<unsigned char>(c))) {
      std::size_t j = i + 1;
      while (j < n && is_word_byte(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back(token(TokenKind::kWord, i, j));
      i = j;
    } else if (char close = closing_of(c)) {
      out.push_back(token(TokenKind::kOpen, i, i + 1, close));
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      out.push_back(token(TokenKind::kClose, i, i + 1, c));
      ++i;
    } else {
      std::size_t len = char_length(s, i);
      // A multi-byte UTF-8 character is a single punctuation token.
      out.push_back(token(TokenKind::kPunct, i, i + len));
      i += len;
    }
  }
  return out;
}

Result<Pattern> Pattern::parse(std::string_view text, const Conf& conf) {
  std::vector<Token> tokens = scan(text, conf, ScanMode::kPattern);
  // The bound is checked on the raw token count, before any grouping.
  if (tokens.size() > kMaxPatternTokens) {
    return fail(Error::message("pattern too long: at most " + std::to_string(kMaxPatternTokens) +
                               " tokens"));
  }
  // Where each opening bracket's group ends. A group runs to the first closing bracket of its
  // kind that no inner group claims; an inner bracket whose group never ends is plain
  // punctuation of the outer sequence. Filled right to left, so inner results are known.
  const std::size_t n = tokens.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> group_end(n, kNone);
  // Scanning right to left means every inner opening bracket already has its group_end when an
  // outer one looks past it.
  for (std::size_t j = n; j-- > 0;) {
    if (tokens[j].kind != TokenKind::kOpen) continue;
    std::size_t k = j + 1;
    while (k < n) {
      const Token& t = tokens[k];
      if (t.kind == TokenKind::kClose && t.close == tokens[j].close) {
        group_end[j] = k;
        break;
      }
      // A resolved inner group is skipped whole, so its closing bracket cannot end the outer
      // group. In "([)" the `[` finds no `]`, so `(` steps onto it and then claims the `)`.
      k = (t.kind == TokenKind::kOpen && group_end[k] != kNone) ? group_end[k] + 1 : k + 1;
    }
  }
  auto slice = [&](std::size_t a, std::size_t b) { return std::string(text.substr(a, b - a)); };
  // A metavariable's name: what follows its `$` and dots.
  auto name_of = [&](const Token& t) {
    // Skips the `$` and then every dot, so `$...X` and `$....X` both yield the name X.
    std::size_t a = t.start + 1;
    while (a < t.end && text[a] == '.') ++a;
    return slice(a, t.end);
  };
  // Builds the nodes for tokens [a, b) and recurses into each paired group's interior.
  std::function<std::vector<Node>(std::size_t, std::size_t)> build = [&](std::size_t a,
                                                                         std::size_t b) {
    std::vector<Node> nodes;
    for (std::size_t k = a; k < b; ++k) {
      const Token& t = tokens[k];
      switch (t.kind) {
        case TokenKind::kWord:
          nodes.push_back(leaf(NodeKind::kWord, slice(t.start, t.end)));
          break;
        case TokenKind::kPunct:
        // A closing bracket that no group claimed is plain punctuation.
        case TokenKind::kClose:
          nodes.push_back(leaf(NodeKind::kPunct, slice(t.start, t.end)));
          break;
        case TokenKind::kEllipsis:
          // Three and four dots give the same node.
          nodes.push_back(leaf(NodeKind::kEllipsis, ""));
          break;
        case TokenKind::kMetavar:
          nodes.push_back(leaf(NodeKind::kMetavar, name_of(t)));
          break;
        case TokenKind::kSpanMetavar:
          nodes.push_back(leaf(NodeKind::kSpanMetavar, name_of(t)));
          break;
        case TokenKind::kOpen:
          // An opening bracket with no group end is plain punctuation of the current sequence.
          if (group_end[k] == kNone) {
            nodes.push_back(leaf(NodeKind::kPunct, slice(t.start, t.end)));
          } else {
            Node g = leaf(NodeKind::kGroup, "");
            g.open = text[t.start];
            g.close = t.close;
            g.children = build(k + 1, group_end[k]);
            nodes.push_back(std::move(g));
            // Jumps to the group's closing bracket; the loop's increment then steps past it.
            k = group_end[k];
          }
          break;
      }
    }
    return nodes;
  };
  Pattern p;
  p.conf_ = conf;
  p.nodes_ = build(0, n);
  // Any non-space character yields a token, so this happens only for text that is empty or all
  // whitespace.
  if (p.nodes_.empty()) {
    return fail(Error::message(
        "empty pattern: provide at least one literal word, metavariable, or ellipsis"));
  }
  // The first name found with both kinds; walk stops once it is set.
  std::string inconsistent;
  std::function<void(const std::vector<Node>&)> walk = [&](const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
      if (!inconsistent.empty()) return;
      if (node.kind == NodeKind::kGroup) walk(node.children);
      if (node.kind != NodeKind::kMetavar && node.kind != NodeKind::kSpanMetavar) continue;
      auto kind =
          node.kind == NodeKind::kMetavar ? MetavariableKind::kSingle : MetavariableKind::kSpan;
      // The first use fixes a name's kind. Repeats of the same kind, as in `$X == $X`, are
      // allowed.
      auto [it, inserted] = p.metavariables_.emplace(node.text, kind);
      if (!inserted && it->second != kind) inconsistent = node.text;
    }
  };
  walk(p.nodes_);
  if (!inconsistent.empty())
    return fail(Error::message("inconsistent use of metavariable $" + inconsistent));
  return p;
}

std::set<std::string> Pattern::metavariable_names() const {
  std::set<std::string> out;
  // The map's keys are already in order, so the set comes out sorted by name.
  for (const auto& [name, kind] : metavariables_) out.insert(name);
  return out;
}

}  // namespace taskmill::codegrep
