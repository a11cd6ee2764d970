// Regular expressions for schema patterns, grep and code-search constraints.
//
// Matching runs on RE2, whose running time is linear in the text, so a hostile pattern
// cannot stall a worker. A small front end accepts the syntax models write (that of the
// Rust `regex` crate) and rewrites it for RE2:
//   - `(?<name>...)` named groups (RE2 wants `(?P<name>...)`);
//   - Unicode-aware `\d \w \s` and their negations, inside and outside classes;
//   - Unicode-aware `\b` and `\B`;
//   - loose Unicode property names (`\p{Letter}`, `\p{gc=Lu}`, `\p{Script=Greek}`);
//   - `x{,n}` as `x{0,n}`.
// What RE2 would silently read differently is refused with a message: nested classes and
// class set operations (`[a-z&&[^x]]`), look-around, `\<`/`\>` and `\b{...}` assertions,
// and the flags `x`, `R` and `-u`. Anything else RE2 refuses comes back with RE2's own text.
//
// A Regex is immutable after compile; copies share the compiled program and every method
// may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/result.h"

namespace taskmill {

struct RegexOptions {
  bool case_insensitive = false;
  // `^` and `$` also match at the start and end of every line.
  bool multi_line = false;
  // `.` also matches a line feed.
  bool dot_matches_newline = false;
};

// A match as byte offsets into the searched text: [begin, end).
struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const RegexMatch&) const = default;
};

class Regex {
 public:
  // Compiles `pattern`. Errors are kMessage with the front end's or RE2's text.
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

  // The pattern as written by the caller.
  const std::string& pattern() const;
  // Whether the pattern matches anywhere in `text` (an unanchored search).
  bool is_match(std::string_view text) const { return find(text).has_value(); }
  // The leftmost-first match starting at or after byte `start`. Text before `start` is
  // context for `^` and `\b`.
  std::optional<RegexMatch> find(std::string_view text, std::size_t start = 0) const;
  // For callers that search one long text many times: find() looks at the whole text on
  // every call to learn whether it holds non-ASCII word characters (for `\b`); here the
  // caller says so once, computed with has_non_ascii_word(text).
  std::optional<RegexMatch> find_in(std::string_view text, std::size_t start,
                                    bool non_ascii_words) const;
  // Whether the pattern has `\b` or `\B`, the only assertions non_ascii_words matters to.
  bool has_word_boundaries() const;
  // Every non-overlapping match from the start; an empty match right after the previous
  // match is skipped, and the search moves on by one character after an empty match.
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // The match at or after `start` with its groups: element 0 is the whole match, element i
  // the i-th capturing group as written (none when it did not take part).
  std::optional<std::vector<std::optional<RegexMatch>>> captures(std::string_view text,
                                                                 std::size_t start = 0) const;
  // Number of capturing groups the caller wrote.
  std::size_t group_count() const;
  // Index of the named group, when the pattern names one so.
  std::optional<std::size_t> group_index(std::string_view name) const;

  struct Program;

 private:
  explicit Regex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

// Whether `c` is a word character for `\w` and `\b`: a letter, mark, decimal digit,
// connector punctuation, letter number, join control or other alphabetic character.
bool is_word_char(char32_t c);
// Whether `text` holds a word character outside ASCII.
bool has_non_ascii_word(std::string_view text);

}  // namespace taskmill
