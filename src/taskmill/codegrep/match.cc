// The matcher. Matching a node sequence at a token index, given the bindings made so far,
// is a pure function of (sequence, node index, token index, bindings of the names the rest
// of the sequence uses); its outcome is remembered, so the backtracking that ellipses cause
// visits each state once. Ellipses also remember, per state, the first position along their
// path of units where the rest of the sequence succeeds, so a scan over a long run of
// tokens is shared by every start that reaches it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "taskmill/codegrep/pattern.h"

namespace taskmill::codegrep {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Past this many remembered outcomes the table is emptied: results stay exact, only the
// sharing is lost, and memory stays bounded on huge files.
constexpr std::size_t kMaxMemo = 1 << 21;

struct FNode {
  NodeKind kind = NodeKind::kPunct;
  std::string text;
  char open = 0, close = 0;
  int child = -1;  // kGroup: sequence index
  int var = -1;    // metavariables: index into the sorted names
};

struct Seq {
  std::vector<FNode> nodes;
  char close = 0;                      // 0 at top level
  std::vector<std::vector<int>> refs;  // refs[k]: names used by nodes[k..], sorted
};

struct Span {
  std::size_t start = 0, end = 0;
  bool bound = false;
};

struct Outcome {
  std::optional<std::size_t> end;
  std::vector<std::pair<int, Span>> delta;  // bindings the rest of the sequence made
};

bool is_word_byte(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && (x | 0x20) != (y | 0x20)) return false;
    if (x != y && !((x | 0x20) >= 'a' && (x | 0x20) <= 'z')) return false;
  }
  return true;
}

class Matcher {
 public:
  Matcher(const Pattern& pattern, std::string_view text, const std::atomic<bool>* stop)
      : text_(text), stop_(stop), ci_(pattern.conf().case_insensitive) {
    for (const auto& [name, kind] : pattern.metavariables()) names_.push_back(name);
    seqs_.push_back({});
    flatten(0, pattern.nodes(), 0);
    tokens_ = scan(text, pattern.conf(), ScanMode::kText);
    pair_.assign(tokens_.size(), kNone);
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (tokens_[i].kind == TokenKind::kOpen) {
        stack.push_back(i);
      } else if (tokens_[i].kind == TokenKind::kClose && !stack.empty() &&
                 tokens_[stack.back()].close == tokens_[i].close) {
        pair_[stack.back()] = i;
        stack.pop_back();
      }
    }
    bindings_.assign(names_.size(), {});
    std::size_t states = 0;
    for (const Seq& q : seqs_) {
      base_.push_back(states);
      states += q.nodes.size() + 1;
    }
    dense_m_.resize(states);
    dense_f_.resize(states);
  }

  std::vector<Match> run() {
    std::vector<Match> out;
    const std::size_t n = tokens_.size();
    const auto& top = seqs_[0].nodes;
    bool anchored =
        top.front().kind == NodeKind::kEllipsis || top.front().kind == NodeKind::kSpanMetavar;
    if (anchored && n > 0 && tokens_[0].start != 0) return out;
    std::size_t i = 0;
    while (i <= n && !aborted_) {
      std::fill(bindings_.begin(), bindings_.end(), Span{});
      trail_.clear();
      auto end = seq(0, 0, i);
      if (end) out.push_back(make_match(i, *end));
      if (anchored) break;
      i = end && *end > i ? *end : i + 1;
    }
    return out;
  }

 private:
  // Turns the node tree into sequences; returns the names used by `nodes`.
  std::vector<int> flatten(int s, const std::vector<Node>& nodes, char close) {
    seqs_[s].close = close;
    std::vector<std::vector<int>> own(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const Node& node = nodes[k];
      FNode f;
      f.kind = node.kind;
      f.text = node.text;
      f.open = node.open;
      f.close = node.close;
      if (node.kind == NodeKind::kMetavar || node.kind == NodeKind::kSpanMetavar) {
        f.var = static_cast<int>(std::lower_bound(names_.begin(), names_.end(), node.text) -
                                 names_.begin());
        own[k].push_back(f.var);
      }
      if (node.kind == NodeKind::kGroup) {
        f.child = static_cast<int>(seqs_.size());
        seqs_.push_back({});
        own[k] = flatten(f.child, node.children, node.close);
      }
      seqs_[s].nodes.push_back(std::move(f));
    }
    auto& refs = seqs_[s].refs;
    refs.assign(nodes.size() + 1, {});
    for (std::size_t k = nodes.size(); k-- > 0;) {
      refs[k] = refs[k + 1];
      refs[k].insert(refs[k].end(), own[k].begin(), own[k].end());
      std::sort(refs[k].begin(), refs[k].end());
      refs[k].erase(std::unique(refs[k].begin(), refs[k].end()), refs[k].end());
    }
    return refs[0];
  }

  std::string_view tok_text(std::size_t i) const {
    return text_.substr(tokens_[i].start, tokens_[i].end - tokens_[i].start);
  }
  bool word_eq(std::string_view a, std::string_view b) const {
    return ci_ ? ascii_iequal(a, b) : a == b;
  }

  Span span_of(std::size_t i, std::size_t j) const {
    std::size_t start = i < tokens_.size() ? tokens_[i].start : text_.size();
    return {start, j > i ? tokens_[j - 1].end : start, true};
  }

  void bind(int var, Span value) {
    bindings_[static_cast<std::size_t>(var)] = value;
    trail_.push_back(var);
  }
  void undo(std::size_t mark) {
    while (trail_.size() > mark) {
      bindings_[static_cast<std::size_t>(trail_.back())] = {};
      trail_.pop_back();
    }
  }

  // The memo key: a tag, the state, and the bindings of the names the rest uses.
  std::string key(char tag, int s, std::size_t k, std::size_t i,
                  const std::vector<int>& refs) const {
    std::string out;
    out.reserve(1 + 4 + 8 + 8 + refs.size() * 17);
    auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    out.push_back(tag);
    put(&s, sizeof s);
    put(&k, sizeof k);
    put(&i, sizeof i);
    for (int v : refs) {
      const Span& b = bindings_[static_cast<std::size_t>(v)];
      out.push_back(b.bound ? 1 : 0);
      if (b.bound) {
        put(&b.start, sizeof b.start);
        put(&b.end, sizeof b.end);
      }
    }
    return out;
  }

  // Outcomes of states whose rest binds no name are one number per token index, kept in a
  // flat table per (sequence, node): 0 unknown, 1 no match, else the end index + 2.
  std::uint32_t* dense(std::vector<std::vector<std::uint32_t>>& table, int s, std::size_t k) {
    if (tokens_.size() + 2 >= UINT32_MAX) return nullptr;
    auto& t = table[base_[static_cast<std::size_t>(s)] + k];
    if (t.empty()) t.assign(tokens_.size() + 1, 0);
    return t.data();
  }
  static std::optional<std::size_t> decode(std::uint32_t v) {
    if (v == 1) return std::nullopt;
    return static_cast<std::size_t>(v - 2);
  }
  static std::uint32_t encode(std::optional<std::size_t> end) {
    return end ? static_cast<std::uint32_t>(*end + 2) : 1;
  }

  void remember(std::string key, Outcome outcome) {
    if (memo_.size() >= kMaxMemo) memo_.clear();
    memo_.emplace(std::move(key), std::move(outcome));
  }

  bool tick() {
    if ((++steps_ & 0xFFF) == 0 && stop_ && stop_->load(std::memory_order_relaxed)) aborted_ = true;
    return !aborted_;
  }

  // Matches nodes[k..] of sequence s at token i. On success the bindings hold what the
  // sequence bound; on failure they are as before.
  std::optional<std::size_t> seq(int s, std::size_t k, std::size_t i) {
    if (!tick()) return std::nullopt;
    const Seq& q = seqs_[static_cast<std::size_t>(s)];
    bool memoised = k > 0 && (q.nodes[k - 1].kind == NodeKind::kEllipsis ||
                              q.nodes[k - 1].kind == NodeKind::kSpanMetavar);
    if (!memoised) return step(s, k, i);
    if (q.refs[k].empty()) {
      if (std::uint32_t* table = dense(dense_m_, s, k)) {
        if (table[i] != 0) return decode(table[i]);
        auto end = step(s, k, i);
        if (!aborted_) table[i] = encode(end);
        return end;
      }
    }
    std::string id = key('m', s, k, i, q.refs[k]);
    if (auto it = memo_.find(id); it != memo_.end()) {
      if (it->second.end) {
        for (const auto& [var, value] : it->second.delta) bind(var, value);
      }
      return it->second.end;
    }
    std::size_t mark = trail_.size();
    auto end = step(s, k, i);
    if (aborted_) return std::nullopt;
    Outcome o{end, {}};
    for (std::size_t t = mark; t < trail_.size(); ++t) {
      o.delta.emplace_back(trail_[t], bindings_[static_cast<std::size_t>(trail_[t])]);
    }
    remember(std::move(id), std::move(o));
    return end;
  }

  std::optional<std::size_t> step(int s, std::size_t k, std::size_t i) {
    const Seq& q = seqs_[static_cast<std::size_t>(s)];
    const std::size_t n = tokens_.size();
    if (k == q.nodes.size()) {
      if (q.close == 0) return i;
      if (i < n && tokens_[i].kind == TokenKind::kClose && tokens_[i].close == q.close)
        return i + 1;
      return std::nullopt;
    }
    const FNode& node = q.nodes[k];
    bool last_at_top = q.close == 0 && k + 1 == q.nodes.size();
    std::size_t mark = trail_.size();
    switch (node.kind) {
      case NodeKind::kWord:
        if (i < n && tokens_[i].kind == TokenKind::kWord && word_eq(node.text, tok_text(i))) {
          return seq(s, k + 1, i + 1);
        }
        return std::nullopt;
      case NodeKind::kPunct:
        if (i < n && tokens_[i].kind == TokenKind::kPunct && node.text == tok_text(i)) {
          return seq(s, k + 1, i + 1);
        }
        return std::nullopt;
      case NodeKind::kGroup: {
        if (i >= n || tokens_[i].kind != TokenKind::kOpen || text_[tokens_[i].start] != node.open ||
            tokens_[i].close != node.close) {
          return std::nullopt;
        }
        auto inner = seq(node.child, 0, i + 1);
        if (!inner) return std::nullopt;
        auto end = seq(s, k + 1, *inner);
        if (!end) undo(mark);
        return end;
      }
      case NodeKind::kMetavar: {
        if (i >= n || tokens_[i].kind != TokenKind::kWord) return std::nullopt;
        const Span& b = bindings_[static_cast<std::size_t>(node.var)];
        if (b.bound) {
          if (!word_eq(text_.substr(b.start, b.end - b.start), tok_text(i))) return std::nullopt;
          return seq(s, k + 1, i + 1);
        }
        bind(node.var, {tokens_[i].start, tokens_[i].end, true});
        auto end = seq(s, k + 1, i + 1);
        if (!end) undo(mark);
        return end;
      }
      case NodeKind::kEllipsis:
        return ellipsis(s, k, i, -1, last_at_top);
      case NodeKind::kSpanMetavar:
        if (bindings_[static_cast<std::size_t>(node.var)].bound)
          return repeat(s, k, i, node.var, last_at_top);
        return ellipsis(s, k, i, node.var, last_at_top);
    }
    return std::nullopt;
  }

  // Moves j past one unit; false when the ellipsis may go no further.
  bool advance(const Seq& q, std::size_t& j) const {
    if (j >= tokens_.size()) return false;
    if (q.close != 0 && tokens_[j].kind == TokenKind::kClose && tokens_[j].close == q.close)
      return false;
    j = (tokens_[j].kind == TokenKind::kOpen && pair_[j] != kNone) ? pair_[j] + 1 : j + 1;
    return true;
  }

  std::optional<std::size_t> ellipsis(int s, std::size_t k, std::size_t i, int var,
                                      bool last_at_top) {
    const Seq& q = seqs_[static_cast<std::size_t>(s)];
    const std::size_t n = tokens_.size();
    std::size_t mark = trail_.size();
    if (last_at_top) {
      // The last node at top level takes every remaining token.
      if (var >= 0) bind(var, span_of(i, n));
      auto end = seq(s, k + 1, n);
      if (!end) undo(mark);
      return end;
    }
    const auto& rest = q.refs[k + 1];
    if (var < 0 || !std::binary_search(rest.begin(), rest.end(), var)) {
      auto j = first_from(s, k, i);
      if (!j) return std::nullopt;
      if (var >= 0) bind(var, span_of(i, *j));
      auto end = seq(s, k + 1, *j);
      if (!end) undo(mark);
      return end;
    }
    // The rest refers back to this span, so each extent is tried with its own binding.
    std::size_t j = i;
    for (;;) {
      bind(var, span_of(i, j));
      if (auto end = seq(s, k + 1, j)) return end;
      undo(mark);
      if (aborted_ || !advance(q, j)) return std::nullopt;
    }
  }

  // The first position on the unit path from i where nodes[k+1..] match, shortest first.
  // Every position passed on the way shares the answer, so it is remembered for each.
  std::optional<std::size_t> first_from(int s, std::size_t k, std::size_t i) {
    const Seq& q = seqs_[static_cast<std::size_t>(s)];
    if (q.refs[k + 1].empty()) {
      if (std::uint32_t* table = dense(dense_f_, s, k)) {
        return walk_to_first(
            q, s, k, i,
            [&](std::size_t j) -> std::optional<std::optional<std::size_t>> {
              if (table[j] == 0) return std::nullopt;
              return decode(table[j]);
            },
            [&](std::size_t j, std::optional<std::size_t> answer) { table[j] = encode(answer); });
      }
    }
    std::string base = key('f', s, k, 0, q.refs[k + 1]);
    constexpr std::size_t kPos = 1 + sizeof(int) + sizeof(std::size_t);
    auto id_at = [&](std::size_t j) {
      std::memcpy(base.data() + kPos, &j, sizeof j);
      return base;
    };
    return walk_to_first(
        q, s, k, i,
        [&](std::size_t j) -> std::optional<std::optional<std::size_t>> {
          if (auto it = memo_.find(id_at(j)); it != memo_.end()) return it->second.end;
          return std::nullopt;
        },
        [&](std::size_t j, std::optional<std::size_t> answer) {
          remember(id_at(j), Outcome{answer, {}});
        });
  }

  // The walk behind first_from: `known(j)` gives a remembered answer for position j, and
  // `keep(j, answer)` remembers one.
  template <class Known, class Keep>
  std::optional<std::size_t> walk_to_first(const Seq& q, int s, std::size_t k, std::size_t i,
                                           Known known, Keep keep) {
    std::vector<std::size_t> visited;
    std::optional<std::size_t> answer;
    for (std::size_t j = i;;) {
      if (auto remembered = known(j)) {
        answer = *remembered;
        break;
      }
      visited.push_back(j);
      std::size_t mark = trail_.size();
      if (seq(s, k + 1, j)) {
        undo(mark);
        answer = j;
        break;
      }
      if (aborted_) return std::nullopt;
      if (!advance(q, j)) break;
    }
    for (std::size_t v : visited) keep(v, answer);
    return answer;
  }

  std::optional<std::size_t> repeat(int s, std::size_t k, std::size_t i, int var,
                                    bool last_at_top) {
    const Span b = bindings_[static_cast<std::size_t>(var)];
    const std::size_t n = tokens_.size();
    std::size_t len = b.end - b.start;
    if (len == 0) {
      if (last_at_top && i != n) return std::nullopt;
      return seq(s, k + 1, i);
    }
    if (i >= n) return std::nullopt;
    std::size_t p = tokens_[i].start, e = p + len;
    if (text_.compare(p, len, text_.substr(b.start, len)) != 0) return std::nullopt;
    auto word_at = [&](std::size_t pos) {
      return is_word_byte(static_cast<unsigned char>(text_[pos]));
    };
    if (p > 0 && word_at(p - 1) && word_at(p)) return std::nullopt;
    if (e < text_.size() && word_at(e - 1) && word_at(e)) return std::nullopt;
    std::size_t m = i;
    while (m < n && tokens_[m].end < e) ++m;
    if (m == n || tokens_[m].end != e) return std::nullopt;
    if (last_at_top && m + 1 != n) return std::nullopt;
    return seq(s, k + 1, m + 1);
  }

  Match make_match(std::size_t i, std::size_t end) const {
    Match m;
    Span whole = span_of(i, end);
    m.start = whole.start;
    m.text = std::string(text_.substr(whole.start, whole.end - whole.start));
    for (std::size_t v = 0; v < names_.size(); ++v) {
      const Span& b = bindings_[v];
      if (b.bound)
        m.captures.emplace_back(names_[v], std::string(text_.substr(b.start, b.end - b.start)));
    }
    return m;
  }

  std::string_view text_;
  const std::atomic<bool>* stop_;
  bool ci_;
  std::vector<std::string> names_;  // sorted
  std::vector<Seq> seqs_;
  std::vector<Token> tokens_;
  std::vector<std::size_t> pair_;  // an opening token's balancing closing token
  std::vector<Span> bindings_;
  std::vector<int> trail_;
  std::unordered_map<std::string, Outcome> memo_;
  std::vector<std::size_t> base_;  // first state index of each sequence
  std::vector<std::vector<std::uint32_t>> dense_m_, dense_f_;
  std::uint64_t steps_ = 0;
  bool aborted_ = false;
};

}  // namespace

std::vector<Match> search(const Pattern& pattern, std::string_view text,
                          const std::atomic<bool>* stop) {
  if (pattern.nodes().empty()) return {};
  return Matcher(pattern, text, stop).run();
}

}  // namespace taskmill::codegrep
