/*
 * Splits MQL query text into tokens in one pass, and each token's text is a view into the input,
 * so the input must outlive the token list. lex skips white space, emits operator and punctuation
 * tokens, reads a quoted string up to the next double quote, and otherwise gathers a word up to
 * white space or a character in ends_word. spelling turns a token back into message text.
 */
#include "taskmill/query/lexer.h"

#include "taskmill/base/text.h"
#include "taskmill/query/query.h"

namespace taskmill::query {

namespace {

// Characters that end a word besides white space.
bool ends_word(char c) {
  switch (c) {
    case '(':
    case ')':
    case '=':
    case '~':
    case '!':
    case ',':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// The length of the white-space character at pos, or 0.
std::size_t whitespace_at(std::string_view text, std::size_t pos) {
  unsigned char b = static_cast<unsigned char>(text[pos]);
  // ASCII fast path: space and tab through carriage return (0x09–0x0D) are white space, and any
  // other byte below 0x80 is not.
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  std::size_t next = pos;
  // next_char advances next past the decoded character, so the difference is its length in bytes.
  char32_t c = text::next_char(text, next);
  return text::is_unicode_whitespace(c) ? next - pos : 0;
}

}  // namespace

std::string spelling(const Token& token) {
  // A quoted token holds only the content between the quotes, so the quotes are added back.
  if (token.kind == TokenKind::kQuoted) return "\"" + std::string(token.text) + "\"";
  return std::string(token.text);
}

std::expected<std::vector<Token>, QueryError> lex(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  // Emits a token of len bytes starting at pos, then advances pos past it.
  auto punct = [&](TokenKind kind, std::size_t len) {
    tokens.push_back({kind, text.substr(pos, len)});
    pos += len;
  };
  while (pos < text.size()) {
    if (std::size_t ws = whitespace_at(text, pos)) {
      pos += ws;
      continue;
    }
    char c = text[pos];
    // next is '\0' past the end, so a trailing `!` is an error and a trailing `<` becomes kLt.
    char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
    switch (c) {
      case '=':
        punct(TokenKind::kEq, 1);
        continue;
      case '!':
        if (next == '=') {
          punct(TokenKind::kNe, 2);
        } else if (next == '~') {
          punct(TokenKind::kNotMatch, 2);
        } else {
          return std::unexpected(
              QueryError(QueryError::Kind::kUnexpected, "Unexpected `!` in the query."));
        }
        continue;
      case '~':
        punct(TokenKind::kMatch, 1);
        continue;
      case '<':
        if (next == '=') {
          punct(TokenKind::kLe, 2);
        } else {
          punct(TokenKind::kLt, 1);
        }
        continue;
      case '>':
        if (next == '=') {
          punct(TokenKind::kGe, 2);
        } else {
          punct(TokenKind::kGt, 1);
        }
        continue;
      case '(':
        punct(TokenKind::kLParen, 1);
        continue;
      case ')':
        punct(TokenKind::kRParen, 1);
        continue;
      case ',':
        punct(TokenKind::kComma, 1);
        continue;
      case '"': {
        std::size_t close = text.find('"', pos + 1);
        if (close == std::string_view::npos) {
          return std::unexpected(
              QueryError(QueryError::Kind::kIncomplete, "The query ends in the middle of a term."));
        }
        // For `"ab"` at pos 0, close is 3, so the content is 2 bytes long; `""` gives a kQuoted
        // token with empty text.
        tokens.push_back({TokenKind::kQuoted, text.substr(pos + 1, close - pos - 1)});
        pos = close + 1;
        continue;
      }
      default:
        break;
    }
    std::size_t start = pos;
    // Every character in ends_word is handled by the switch above, so the first character always
    // joins the word and a word is never empty.
    while (pos < text.size() && !ends_word(text[pos]) && whitespace_at(text, pos) == 0) {
      // Step over a whole UTF-8 sequence so a multi-byte character is never split.
      std::size_t next_pos = pos;
      text::next_char(text, next_pos);
      pos = next_pos;
    }
    tokens.push_back({TokenKind::kWord, text.substr(start, pos - start)});
  }
  return tokens;
}

}  // namespace taskmill::query
