#include "taskmill/tools/command_line.h"

#include "taskmill/base/text.h"

namespace taskmill::tools {

namespace {

bool is_control(char32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F); }

bool is_operator(char32_t c) {
  switch (c) {
    case '&':
    case '|':
    case ';':
    case '<':
    case '>':
    case '(':
    case ')':
    case '`':
      return true;
    default:
      return false;
  }
}

// Invalid bytes pass through as they are, so bytes joined across quotes or escapes could
// form a character the scan never saw; each finished word is checked whole.
bool holds_control(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    if (is_control(text::next_char(word, pos))) return true;
  }
  return false;
}

std::unexpected<SplitError> error(SplitError::Kind kind, std::string op = {}) {
  return std::unexpected(SplitError{kind, std::move(op)});
}

}  // namespace

std::expected<Command, SplitError> Command::split(std::string_view command) {
  std::string_view text = text::trim_start(command);
  // Trailing white space (a model's closing line feed) ends the command, but an escaped
  // space there still belongs to the last word, so the end is not cut off beforehand.
  const std::size_t tail = text::trim(text).size();
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun, possibly empty ("")

  std::size_t pos = 0;
  // The next character and its bytes as written (an invalid byte stays that byte).
  auto next = [&](std::string_view& bytes) {
    std::size_t start = pos;
    char32_t c = text::next_char(text, pos);
    bytes = text.substr(start, pos - start);
    return c;
  };

  while (pos < tail) {
    std::string_view bytes;
    char32_t c = next(bytes);
    if (c == '\n') return error(SplitError::Kind::kShellOperator, "\n");
    if (is_control(c)) return error(SplitError::Kind::kControlCharacter);
    if (text::is_unicode_whitespace(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"' || c == '\'') {
      bool closed = false;
      while (pos < tail) {
        char32_t q = next(bytes);
        if (q == c) {
          closed = true;
          break;
        }
        if (is_control(q)) return error(SplitError::Kind::kControlCharacter);
        word.append(bytes);
      }
      if (!closed) return error(SplitError::Kind::kQuoteUnterminated);
      continue;
    }
    if (c == '\\') {
      if (pos >= text.size()) return error(SplitError::Kind::kQuoteUnterminated);
      char32_t escaped = next(bytes);
      if (escaped == '\n' || is_control(escaped)) return error(SplitError::Kind::kControlCharacter);
      word.append(bytes);
      continue;
    }
    if (is_operator(c)) return error(SplitError::Kind::kShellOperator, std::string(bytes));
    if (c == '$' && pos < text.size() && text[pos] == '(') {
      return error(SplitError::Kind::kShellOperator, "$");
    }
    word.append(bytes);
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return error(SplitError::Kind::kMissing);
  for (const auto& w : words) {
    if (holds_control(w)) return error(SplitError::Kind::kControlCharacter);
  }

  Command out;
  out.program = std::move(words.front());
  out.arguments.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
  return out;
}

std::string Command::normalised() const {
  std::string out = program;
  for (const auto& a : arguments) {
    out += ' ';
    out += a;
  }
  return out;
}

Argument Argument::parse(std::string_view word) {
  if (word == "--") return {Kind::kEndOfOptions, {}};
  if (word.starts_with("--")) {
    std::string_view name = word.substr(2);
    return {Kind::kLongFlag, name.substr(0, name.find('='))};
  }
  if (word.size() < 2 || word[0] != '-') return {Kind::kOperand, {}};
  // A negative number is an operand: "-" digits, optionally "." and more digits.
  std::size_t i = 1;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  if (i > 1) {
    if (i == word.size()) return {Kind::kOperand, {}};
    if (word[i] == '.' && i + 1 < word.size()) {
      std::size_t j = i + 1;
      while (j < word.size() && word[j] >= '0' && word[j] <= '9') ++j;
      if (j == word.size()) return {Kind::kOperand, {}};
    }
  }
  return {Kind::kShortFlags, word.substr(1)};
}

}  // namespace taskmill::tools
