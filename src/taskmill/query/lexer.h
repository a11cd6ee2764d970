// The MQL lexer: turns query text into tokens. Internal to the query unit (the parser and its
// tests use it). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace taskmill::query {

class QueryError;

enum class TokenKind {
  kWord,
  kQuoted,    // text holds the content between the quotes
  kEq,        // =
  kNe,        // !=
  kMatch,     // ~
  kNotMatch,  // !~
  kGt,        // >
  kGe,        // >=
  kLt,        // <
  kLe,        // <=
  kLParen,    // (
  kRParen,    // )
  kComma,     // ,
};

struct Token {
  TokenKind kind;
  std::string_view text;  // a view into the query text

  bool operator==(const Token&) const = default;
};

// The token as messages spell it: a word as written, a quoted string in double quotes, the
// characters of an operator or punctuation.
std::string spelling(const Token& token);

// Splits text into tokens. Errors: a lone `!`, an unclosed quote. An empty list is not an
// error here; the parser reports a blank query.
std::expected<std::vector<Token>, QueryError> lex(std::string_view text);

}  // namespace taskmill::query
