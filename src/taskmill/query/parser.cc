// The MQL parser and checker. Precedence from loosest: OR, AND, NOT. The grammar is parsed
// with an explicit stack of open constructs instead of recursion, so a query nested
// thousands of levels deep costs heap, not call stack.
#include <limits>

#include "taskmill/base/clock.h"
#include "taskmill/query/lexer.h"
#include "taskmill/query/query.h"
#include "taskmill/query/unicode_lower.h"

namespace taskmill::query {

namespace {

// Messages for an empty token list and for input that runs out while a term is still wanted.
constexpr std::string_view kBlank =
    "A query cannot be blank. Name an origin-qualified field or a task ID.";
constexpr std::string_view kIncomplete = "The query ends in the middle of a term.";

// KEYWORD must be given in upper case: only the token's ASCII lower-case letters are raised, so
// not, Not and NOT all match NOT. Because only word tokens qualify, a quoted "NOT" parses as a
// label.
bool keyword_is(const Token& token, std::string_view keyword) {
  if (token.kind != TokenKind::kWord || token.text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    char c = token.text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != keyword[i]) return false;
  }
  return true;
}

// Folds ASCII letters on both sides; every other byte, including multi-byte characters, must match
// exactly. Used to accept status names in any case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Decimal digits with an optional leading '+', as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // The sign is dropped before the empty check, so "+" alone is rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying once n*10+digit would pass the 64-bit maximum:
    // 18446744073709551616 fails on its last digit, while 18446744073709551615 fits.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Days from 1970-01-01 to year-month-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m) {
  // Moves January and February to the end of the previous year, so each shifted year runs March to
  // February and the leap day falls last, where it cannot move any month offset.
  y -= m <= 2;
  // Floor division into 400-year eras of exactly 146097 days each; subtracting 399 makes negative
  // years round down.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Days from March 1 to the first of month m in the shifted year: m = 3 gives (0 + 2) / 5 = 0,
  // and m = 1, the tenth shifted month, gives (1530 + 2) / 5 = 306.
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  // Day within the era: 365 per year, plus one leap day every fourth year, minus one every
  // hundredth.
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting this constant makes the epoch month itself yield 0, so the result counts days from
  // the epoch.
  return era * 146097 + doe - 719468;
}

constexpr std::uint64_t kDayMs = 86'400'000;

// A time operand: epoch milliseconds, a date at 00:00 UTC, or an offset back from now.
std::optional<std::uint64_t> parse_time(std::string_view v, std::uint64_t now) {
  // A plain number is tried first, so 1000 and +1000 are always epoch milliseconds, never dates or
  // offsets.
  if (auto ms = parse_unsigned(v)) return ms;

  std::size_t d1 = v.find('-');
  // d2 is searched only when d1 exists, and the third find requires exactly two dashes for the
  // date form.
  std::size_t d2 = d1 == std::string_view::npos ? d1 : v.find('-', d1 + 1);
  if (d1 != std::string_view::npos && d2 != std::string_view::npos &&
      v.find('-', d2 + 1) == std::string_view::npos) {
    auto year = parse_unsigned(v.substr(0, d1));
    auto month = parse_unsigned(v.substr(d1 + 1, d2 - d1 - 1));
    auto day = parse_unsigned(v.substr(d2 + 1));
    // Days 1 to 31 are accepted for every month, so day 31 of a 28-day month lands three days into
    // the next month. The year cap keeps the signed day arithmetic far from overflow.
    if (year && month && day && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31 &&
        *year <= 1'000'000'000) {
      // The month's first day plus day - 1 gives the day's count from the epoch.
      std::int64_t days =
          days_from_civil(static_cast<std::int64_t>(*year), static_cast<std::int64_t>(*month)) +
          static_cast<std::int64_t>(*day) - 1;
      // Dates before the epoch clamp to 0; dates past the 64-bit range are not times.
      if (days < 0) return 0;
      // days * kDayMs must fit in 64 bits; a year as large as 999999999 overflows here and the
      // text is not taken as a time.
      if (static_cast<std::uint64_t>(days) > std::numeric_limits<std::uint64_t>::max() / kDayMs) {
        return std::nullopt;
      }
      return static_cast<std::uint64_t>(days) * kDayMs;
    }
  }

  // An offset needs the '-', at least one digit and a unit, so "-m" is too short and ends as
  // nullopt.
  if (v.size() >= 3 && v.front() == '-') {
    std::uint64_t unit_ms = 0;
    // The unit is the last character: minutes, hours, days or weeks. Any other letter, seconds
    // included, fails.
    switch (v.back()) {
      case 'm':
        unit_ms = 60'000;
        break;
      case 'h':
        unit_ms = 3'600'000;
        break;
      case 'd':
        unit_ms = kDayMs;
        break;
      case 'w':
        unit_ms = 7 * kDayMs;
        break;
      default:
        return std::nullopt;
    }
    // Repeats of the unit letter at the end are stripped, so "-2dd" reads as 2 days.
    std::string_view number = v.substr(1);
    while (!number.empty() && number.back() == v.back()) number.remove_suffix(1);
    auto n = parse_unsigned(number);
    if (!n) return std::nullopt;
    // Dividing now instead of multiplying n avoids overflow, and an offset that reaches before the
    // epoch clamps to 0. Worked: with now 1,800,000,000,000, -1h gives 1,800,000,000,000 −
    // 3,600,000 = 1,799,996,400,000.
    if (*n > now / unit_ms) return 0;
    return now - *n * unit_ms;
  }
  return std::nullopt;
}

// A lone word is a task id when it begins with "t-" and the text after its last '-' is a
// 32-bit decimal number.
bool is_task_id_word(std::string_view word) {
  // The prefix check is case sensitive, so T-3 stays a label. The number is read after the last
  // '-', so t-x-7 is an id, and so is t-+3 because a leading '+' is allowed. t- leaves nothing and
  // is a label, and t-4294967296 exceeds the 32-bit limit.
  if (!word.starts_with("t-")) return false;
  auto n = parse_unsigned(word.substr(word.rfind('-') + 1));
  return n && *n <= std::numeric_limits<std::uint32_t>::max();
}

// Covers only the symbolic comparison tokens; IN, IS and NOT are words, and the caller checks them
// separately.
bool is_operator(const Token& token) {
  switch (token.kind) {
    case TokenKind::kEq:
    case TokenKind::kNe:
    case TokenKind::kMatch:
    case TokenKind::kNotMatch:
    case TokenKind::kGt:
    case TokenKind::kGe:
    case TokenKind::kLt:
    case TokenKind::kLe:
      return true;
    default:
      return false;
  }
}

// spelling renders the token as written, so a quoted token keeps its quotes in the message.
QueryError unexpected(const Token& token) {
  return QueryError(QueryError::Kind::kUnexpected,
                    "Unexpected `" + spelling(token) + "` in the query.");
}

QueryError incomplete() {
  return QueryError(QueryError::Kind::kIncomplete, std::string(kIncomplete));
}

// Unexpected TOKEN, or the middle-of-a-term message at the end of the text.
QueryError unexpected_or_end(const Token* token) {
  // A null TOKEN means the input ran out, which is reported as incomplete rather than unexpected.
  return token ? unexpected(*token) : incomplete();
}

// Lists the fields by index from 0 up to kFieldCount, so the message follows the Field declaration
// order.
QueryError no_field(std::string_view word) {
  std::string fields;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i) fields += ", ";
    fields += field_name(static_cast<Field>(i));
  }
  return QueryError(QueryError::Kind::kField,
                    "No field named `" + std::string(word) + "`. Use one of " + fields + ".");
}

}  // namespace

// Builds an Expr from tokens using a stack of Paren, Or, And and Not frames instead of recursion.
// The members of every open Or and And share one pending_ vector, and each frame records where its
// own members start. A parenthesis pushes Paren, Or and And, so a finished term always lands in an
// And after the Not frames above it have wrapped it.
class Parser {
 public:
  // The tokens are viewed, not copied, so they must outlive parse(); now is used only to resolve
  // relative times.
  Parser(std::span<const Token> tokens, std::uint64_t now) : tokens_(tokens), now_(now) {}

  std::expected<Query, QueryError> parse();

 private:
  enum class FrameKind { kParen, kOr, kAnd, kNot };
  struct Frame {
    FrameKind kind;
    std::uint32_t start = 0;      // kOr, kAnd: first member in pending_
    std::uint32_t eq_fields = 0;  // kAnd: fields already compared with `=` (a bit each)
  };

  // Returns null past the end instead of failing; callers turn that into the incomplete error.
  const Token* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool next_is_keyword(std::string_view keyword, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && keyword_is(*t, keyword);
  }

  std::expected<std::uint32_t, QueryError> comparison();
  std::expected<std::string, QueryError> value(Field field);
  std::expected<std::vector<std::string>, QueryError> values(Field field);
  std::expected<std::optional<Sort>, QueryError> order_by();
  std::expected<void, QueryError> add_member(Frame& frame, std::uint32_t node);
  std::uint32_t close_list(const Frame& frame, Expr::Kind kind);

  std::span<const Token> tokens_;
  std::size_t pos_ = 0;
  std::uint64_t now_;
  // The expression under construction; parse() moves it into the returned Query.
  Expr expr_;
  // The bottom two frames are the top-level Or and its first And.
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> pending_;  // members of the open And and Or frames
};

// Alternates two phases. The first reads a term, where ( and NOT only push frames and read again.
// The second closes every frame the term completes, stopping when AND or OR wants another term.
// The parse ends when the outermost Or closes, and only ORDER BY may follow it.
std::expected<Query, QueryError> Parser::parse() {
  // Text that was only white space lexes to no tokens and lands here as well.
  if (tokens_.empty())
    return std::unexpected(QueryError(QueryError::Kind::kBlank, std::string(kBlank)));

  // A query may be only a sort; keywords match in any case, so order by works too.
  if (next_is_keyword("ORDER") && next_is_keyword("BY", 1)) {
    pos_ += 2;
    auto sort = order_by();
    if (!sort) return std::unexpected(sort.error());
    // An And with no members stands for the whole filter; it prints as * and has no fields.
    expr_.root_ = expr_.add_list(Expr::Kind::kAnd, {});
    return Query::from(std::move(expr_), *sort);
  }

  frames_.push_back({FrameKind::kOr, 0, 0});
  frames_.push_back({FrameKind::kAnd, 0, 0});
  for (;;) {
    // A term.
    const Token* tok = peek();
    // Reached when (, NOT, AND or OR ends the text.
    if (!tok) return std::unexpected(incomplete());
    std::uint32_t node;
    if (tok->kind == TokenKind::kLParen) {
      ++pos_;
      // The new Or and And start at the current end of pending_, so they never touch the outer
      // frames' members.
      auto start = static_cast<std::uint32_t>(pending_.size());
      frames_.push_back({FrameKind::kParen, 0, 0});
      frames_.push_back({FrameKind::kOr, start, 0});
      frames_.push_back({FrameKind::kAnd, start, 0});
      continue;
    }
    if (keyword_is(*tok, "NOT")) {
      ++pos_;
      frames_.push_back({FrameKind::kNot, 0, 0});
      continue;
    }
    // A quoted token is always a label, never a task id or keyword.
    if (tok->kind == TokenKind::kQuoted) {
      ++pos_;
      node = expr_.add_compare({Field::kTaskLabel, Op::kEq, {std::string(tok->text)}, 0});
    } else if (tok->kind == TokenKind::kWord) {
      // A word followed by an operator, IN, IS or NOT starts a comparison. So nope NOT x is read
      // as one and fails on the unknown field.
      const Token* next = peek(1);
      if (next && (is_operator(*next) || keyword_is(*next, "IN") || keyword_is(*next, "IS") ||
                   keyword_is(*next, "NOT"))) {
        auto c = comparison();
        if (!c) return std::unexpected(c.error());
        node = *c;
      } else {
        // Any other word is a shorthand. A lone AND is a label, because keywords are only looked
        // for after a term.
        ++pos_;
        Field field = is_task_id_word(tok->text) ? Field::kTaskId : Field::kTaskLabel;
        node = expr_.add_compare({field, Op::kEq, {std::string(tok->text)}, 0});
      }
    } else {
      return std::unexpected(unexpected(*tok));
    }

    // Close every construct the term completes, until one wants another term.
    bool want_term = false;
    // One pass per level: a term can finish an And, an Or and then a parenthesis, and the
    // parenthesised result becomes the completed term for the frames outside it.
    while (!want_term) {
      // NOT binds tighter than AND and OR: each Not frame directly above wraps the term before it
      // joins the And, so NOT NOT a yields two Not nodes.
      while (frames_.back().kind == FrameKind::kNot) {
        node = expr_.add_not(node);
        frames_.pop_back();
      }
      // The innermost open frame is now an And.
      if (auto added = add_member(frames_.back(), node); !added) {
        return std::unexpected(added.error());
      }
      // AND leaves the And open for the next term, keeping its record of = fields.
      if (next_is_keyword("AND")) {
        ++pos_;
        want_term = true;
        break;
      }
      // Neither AND nor OR follows, so the conjunction is complete and becomes one member of the
      // Or beneath it.
      node = close_list(frames_.back(), Expr::Kind::kAnd);
      frames_.pop_back();
      pending_.push_back(node);  // into the Or frame below
      if (next_is_keyword("OR")) {
        ++pos_;
        // Each And after an OR starts with no = fields recorded, so a OR b may use the same field
        // twice.
        frames_.push_back({FrameKind::kAnd, static_cast<std::uint32_t>(pending_.size()), 0});
        want_term = true;
        break;
      }
      // No OR follows either, so the Or is complete too.
      node = close_list(frames_.back(), Expr::Kind::kOr);
      frames_.pop_back();
      // The outermost Or has closed, so this node is the whole filter.
      if (frames_.empty()) {
        expr_.root_ = node;
        auto sort = std::optional<Sort>();
        if (next_is_keyword("ORDER") && next_is_keyword("BY", 1)) {
          pos_ += 2;
          auto parsed = order_by();
          if (!parsed) return std::unexpected(parsed.error());
          sort = *parsed;
        } else if (const Token* left = peek()) {
          return std::unexpected(unexpected(*left));
        }
        return Query::from(std::move(expr_), sort);
      }
      // The frame below is a parenthesis: it must close here.
      const Token* close = peek();
      // The frame below is a Paren, so a ')' must come next. An ORDER BY inside parentheses fails
      // here as an unexpected ORDER.
      if (!close || close->kind != TokenKind::kRParen) {
        return std::unexpected(unexpected_or_end(close));
      }
      ++pos_;
      // With the Paren popped, the loop runs again with the parenthesised node as the term for the
      // outer frames, applying any NOT written before the (.
      frames_.pop_back();
    }
  }
}

// Only a bare = comparison counts toward the duplicate check, so a AND NOT b and a AND (b OR c)
// pass. a AND (b) fails, because a one-member parenthesis closes to the comparison itself.
std::expected<void, QueryError> Parser::add_member(Frame& frame, std::uint32_t node) {
  const Expr::Node& n = expr_.nodes_[node];
  if (n.kind == Expr::Kind::kCompare) {
    const Comparison& c = expr_.comparisons_[n.a];
    if (c.op == Op::kEq) {
      // One bit per Field value in a 32-bit mask, so Field values must stay below 32.
      std::uint32_t bit = 1u << static_cast<unsigned>(c.field);
      if (frame.eq_fields & bit) {
        std::string name(field_name(c.field));
        return std::unexpected(QueryError(QueryError::Kind::kDuplicate,
                                          "`" + name + "` holds one value per record; use `" +
                                              name + " IN (a, b)` to match either."));
      }
      frame.eq_fields |= bit;
    }
  }
  pending_.push_back(node);
  return {};
}

// A single member is returned as is, with no list node, so ((a)) leaves no trace in the tree. The
// frame's members are then dropped from pending_, leaving the enclosing frame's members on top.
// The loop adds a member before every close, so the count is never zero.
std::uint32_t Parser::close_list(const Frame& frame, Expr::Kind kind) {
  std::uint32_t node;
  if (pending_.size() - frame.start == 1) {
    node = pending_.back();
  } else {
    node = expr_.add_list(kind, std::span(pending_).subspan(frame.start));
  }
  pending_.resize(frame.start);
  return node;
}

// Runs only when the following token is an operator, IN, IS or NOT, so both reads below stay in
// range. The field is checked before the operator, so an unknown field is reported first.
std::expected<std::uint32_t, QueryError> Parser::comparison() {
  const Token& word = tokens_[pos_++];
  std::optional<Field> field = find_field(word.text);
  if (!field) return std::unexpected(no_field(word.text));
  const Token& op_token = tokens_[pos_++];

  Comparison c;
  c.field = *field;
  // Checks the operator before any value is read, so task.label ~ x fails on the operator whatever
  // follows.
  auto check = [&](Op op) -> std::expected<void, QueryError> {
    c.op = op;
    if (field_accepts(*field, op)) return {};
    return std::unexpected(
        QueryError(QueryError::Kind::kOperator, "`" + std::string(field_name(*field)) + "` takes " +
                                                    std::string(accepted_ops_text(*field)) + "."));
  };

  switch (op_token.kind) {
    case TokenKind::kEq:
    case TokenKind::kNe: {
      if (auto ok = check(op_token.kind == TokenKind::kEq ? Op::kEq : Op::kNe); !ok) {
        return std::unexpected(ok.error());
      }
      auto v = value(*field);
      if (!v) return std::unexpected(v.error());
      c.values.push_back(std::move(*v));
      break;
    }
    case TokenKind::kMatch:
    case TokenKind::kNotMatch: {
      if (auto ok = check(op_token.kind == TokenKind::kMatch ? Op::kMatches : Op::kNotMatches);
          !ok) {
        return std::unexpected(ok.error());
      }
      auto v = value(*field);
      if (!v) return std::unexpected(v.error());
      // Match values are lower-cased with full Unicode rules to compare against lower-cased text,
      // so FOO becomes foo.
      c.values.push_back(to_lower(*v));
      break;
    }
    case TokenKind::kGt:
    case TokenKind::kGe:
    case TokenKind::kLt:
    case TokenKind::kLe: {
      Op op = op_token.kind == TokenKind::kGt   ? Op::kGt
              : op_token.kind == TokenKind::kGe ? Op::kGe
              : op_token.kind == TokenKind::kLt ? Op::kLt
                                                : Op::kLe;
      if (auto ok = check(op); !ok) return std::unexpected(ok.error());
      // A time may be a word or a quoted token, so a quoted date is accepted.
      const Token* t = peek();
      if (!t || (t->kind != TokenKind::kWord && t->kind != TokenKind::kQuoted)) {
        return std::unexpected(unexpected_or_end(t));
      }
      ++pos_;
      std::optional<std::uint64_t> ms = parse_time(t->text, now_);
      if (!ms) {
        return std::unexpected(QueryError(
            QueryError::Kind::kTime,
            "`" + std::string(field_name(*field)) + "` compares against a time, and `" +
                std::string(t->text) +
                "` is not one. Write milliseconds since the epoch, a date like `2026-08-24`, "
                "or an offset back from now like `-30m`, `-2h`, `-7d`, `-1w`."));
      }
      // A time comparison keeps its operand here and leaves values empty.
      c.time = *ms;
      break;
    }
    default:
      // IN and NOT are words, so they reach the default branch; NOT is accepted only when IN
      // follows it.
      if (keyword_is(op_token, "IN") || keyword_is(op_token, "NOT")) {
        if (keyword_is(op_token, "NOT")) {
          if (!next_is_keyword("IN")) {
            // This message spells not in lower case whatever the input used.
            return std::unexpected(
                QueryError(QueryError::Kind::kUnexpected, "Unexpected `not` in the query."));
          }
          ++pos_;
          if (auto ok = check(Op::kNotIn); !ok) return std::unexpected(ok.error());
        } else if (auto ok = check(Op::kIn); !ok) {
          return std::unexpected(ok.error());
        }
        auto vs = values(*field);
        if (!vs) return std::unexpected(vs.error());
        c.values = std::move(*vs);
      } else if (keyword_is(op_token, "IS")) {
        Op op;
        // IS takes EMPTY or NOT EMPTY; anything else, or the end of input, is reported at that
        // point.
        if (next_is_keyword("EMPTY")) {
          ++pos_;
          op = Op::kIsEmpty;
        } else if (next_is_keyword("NOT")) {
          ++pos_;
          if (!next_is_keyword("EMPTY")) return std::unexpected(unexpected_or_end(peek()));
          ++pos_;
          op = Op::kIsNotEmpty;
        } else {
          return std::unexpected(unexpected_or_end(peek()));
        }
        if (auto ok = check(op); !ok) return std::unexpected(ok.error());
      } else {
        return std::unexpected(unexpected(op_token));
      }
  }
  return expr_.add_compare(std::move(c));
}

// Only task.status values are checked against the four statuses and returned in canonical
// spelling, so In_Progress becomes in_progress. Every other field keeps its text exactly, which is
// why task.pending = TRUE stays TRUE.
std::expected<std::string, QueryError> Parser::value(Field field) {
  const Token* t = peek();
  if (!t || (t->kind != TokenKind::kWord && t->kind != TokenKind::kQuoted)) {
    return std::unexpected(unexpected_or_end(t));
  }
  ++pos_;
  if (field != Field::kTaskStatus) return std::string(t->text);
  for (Status s : {Status::kTodo, Status::kInProgress, Status::kFinished, Status::kFailed}) {
    if (ascii_iequals(t->text, to_string(s))) return std::string(to_string(s));
  }
  return std::unexpected(QueryError(QueryError::Kind::kStatus,
                                    "No status named `" + std::string(t->text) +
                                        "`. Use one of todo, in_progress, finished, failed."));
}

// Takes one or more values separated by commas inside parentheses: () and (a,) fail on the ) where
// a value was due, and (a b) fails on b.
std::expected<std::vector<std::string>, QueryError> Parser::values(Field field) {
  const Token* open = peek();
  if (!open || open->kind != TokenKind::kLParen) return std::unexpected(unexpected_or_end(open));
  ++pos_;
  std::vector<std::string> out;
  for (;;) {
    auto v = value(field);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
    const Token* t = peek();
    if (t && t->kind == TokenKind::kComma) {
      ++pos_;
      continue;
    }
    if (t && t->kind == TokenKind::kRParen) {
      ++pos_;
      return out;
    }
    return std::unexpected(unexpected_or_end(t));
  }
}

// Reads the field, an optional ASC or DESC, and then requires the end of input; ascending is the
// default.
std::expected<std::optional<Sort>, QueryError> Parser::order_by() {
  const Token* t = peek();
  if (!t) return std::unexpected(incomplete());
  // A quoted field name is rejected here.
  if (t->kind != TokenKind::kWord) return std::unexpected(unexpected(*t));
  std::optional<Field> field = find_field(t->text);
  if (!field) return std::unexpected(no_field(t->text));
  ++pos_;
  Sort sort{*field, false};
  if (next_is_keyword("ASC")) {
    ++pos_;
  } else if (next_is_keyword("DESC")) {
    ++pos_;
    sort.descending = true;
  }
  // Only one sort is allowed, so a second ORDER BY or any trailing token is unexpected.
  if (const Token* left = peek()) return std::unexpected(unexpected(*left));
  return sort;
}

// Resolves relative times against the current clock; the two-argument form lets callers fix now.
std::expected<Query, QueryError> Query::create(std::string_view text) {
  return create(text, now_millis());
}

std::expected<Query, QueryError> Query::create(std::string_view text, std::uint64_t now_ms) {
  // Lexer errors such as an unterminated quote return before parsing starts.
  auto tokens = lex(text);
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(*tokens, now_ms).parse();
}

}  // namespace taskmill::query
