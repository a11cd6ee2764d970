/*
 * Compiles regular expressions on RE2 by translating the pattern's syntax into RE2's. \d, \w and
 * \s become Unicode classes, property names are normalised, and constructs RE2 lacks are refused
 * with a message. Malformed input is copied through unchanged so that RE2 reports it. When the
 * pattern has \b or \B, compile translates it twice. The first program uses RE2's ASCII
 * assertions. The second marks each assertion with an empty group, whose position search checks
 * afterwards against Unicode word characters. Each search uses the marker program only when the
 * text holds a non-ASCII word character, and find_all steps past empty matches one UTF-8 character
 * at a time.
 */
#include "taskmill/base/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <utility>

#include "taskmill/base/text.h"

namespace taskmill {

namespace {

// Class bodies for the Unicode-aware Perl classes. `\w` follows Unicode's definition of a
// word character: Alphabetic (letters, letter numbers, the marks and the few symbols that
// are Other_Alphabetic), marks, decimal digits, connector punctuation and join controls.
constexpr std::string_view kWordBody =
    "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
// Unicode White_Space.
constexpr std::string_view kSpaceBody =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";
// Its complement, spelled out because RE2 cannot negate part of a class.
constexpr std::string_view kNotSpaceBody =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}"
    "\\x{1681}-\\x{1FFF}\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}"
    "\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

// What a capturing group of a translated pattern stands for.
enum class GroupKind { kUser, kWordBoundary, kNotWordBoundary };

// How `\b` and `\B` are written for RE2: as RE2's own ASCII assertions (exact whenever the
// text holds no non-ASCII word character), or as empty groups whose positions are checked
// after the match.
enum class BoundaryMode { kNative, kMarkers };

// The output of one translation pass. groups has one entry for each capturing group in the
// translated text, in the order its parentheses open. has_boundary records whether any \b or \B
// was seen.
struct Translation {
  std::string text;
  std::vector<GroupKind> groups;
  bool has_boundary = false;
};

// General categories by loose name (lower case, no spaces, underscores or hyphens).
const std::map<std::string, std::string>& general_categories() {
  // Built on first use, which C++ makes a one-time thread-safe initialisation, and never deleted,
  // so every caller reads the same map.
  static const auto* table = new std::map<std::string, std::string>{
      {"any", "Any"},
      {"l", "L"},
      {"letter", "L"},
      {"lu", "Lu"},
      {"uppercaseletter", "Lu"},
      {"ll", "Ll"},
      {"lowercaseletter", "Ll"},
      {"lt", "Lt"},
      {"titlecaseletter", "Lt"},
      {"lm", "Lm"},
      {"modifierletter", "Lm"},
      {"lo", "Lo"},
      {"otherletter", "Lo"},
      {"m", "M"},
      {"mark", "M"},
      {"combiningmark", "M"},
      {"mn", "Mn"},
      {"nonspacingmark", "Mn"},
      {"mc", "Mc"},
      {"spacingmark", "Mc"},
      {"me", "Me"},
      {"enclosingmark", "Me"},
      {"n", "N"},
      {"number", "N"},
      {"nd", "Nd"},
      {"decimalnumber", "Nd"},
      {"digit", "Nd"},
      {"nl", "Nl"},
      {"letternumber", "Nl"},
      {"no", "No"},
      {"othernumber", "No"},
      {"p", "P"},
      {"punctuation", "P"},
      {"pc", "Pc"},
      {"connectorpunctuation", "Pc"},
      {"pd", "Pd"},
      {"dashpunctuation", "Pd"},
      {"ps", "Ps"},
      {"openpunctuation", "Ps"},
      {"pe", "Pe"},
      {"closepunctuation", "Pe"},
      {"pi", "Pi"},
      {"initialpunctuation", "Pi"},
      {"pf", "Pf"},
      {"finalpunctuation", "Pf"},
      {"po", "Po"},
      {"otherpunctuation", "Po"},
      {"s", "S"},
      {"symbol", "S"},
      {"sm", "Sm"},
      {"mathsymbol", "Sm"},
      {"sc", "Sc"},
      {"currencysymbol", "Sc"},
      {"sk", "Sk"},
      {"modifiersymbol", "Sk"},
      {"so", "So"},
      {"othersymbol", "So"},
      {"z", "Z"},
      {"separator", "Z"},
      {"zs", "Zs"},
      {"spaceseparator", "Zs"},
      {"zl", "Zl"},
      {"lineseparator", "Zl"},
      {"zp", "Zp"},
      {"paragraphseparator", "Zp"},
      {"c", "C"},
      {"other", "C"},
      {"cc", "Cc"},
      {"control", "Cc"},
      {"cf", "Cf"},
      {"format", "Cf"},
      {"co", "Co"},
      {"privateuse", "Co"},
      {"cs", "Cs"},
      {"surrogate", "Cs"},
  };
  return *table;
}

// Example: "Uppercase_Letter" becomes "uppercaseletter". Only ASCII letters are lowered.
std::string loose(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// A property name as RE2 spells it: general categories by their short name, scripts in
// title case with underscores ("old italic" -> "Old_Italic"). Names RE2 does not know are
// left for RE2 to reject.
std::string property_name(std::string_view name) {
  // Traces: "gc=Lu" drops the key and maps "lu" to "Lu". "^Letter" becomes "^L". "old italic" has
  // no capital, so each word is capitalised and joined with `_`, giving "Old_Italic". A name with
  // any capital keeps its case, so "OLD ITALIC" gives "OLD_ITALIC". Keys other than the four
  // listed, such as "foo=bar", stay in the name.
  std::string prefix;
  if (name.starts_with("^")) {
    prefix = "^";
    name.remove_prefix(1);
  }
  if (auto eq = name.find_first_of("=:"); eq != std::string_view::npos) {
    std::string key = loose(name.substr(0, eq));
    if (key == "script" || key == "sc" || key == "generalcategory" || key == "gc") {
      name.remove_prefix(eq + 1);
    }
  }
  if (auto it = general_categories().find(loose(name)); it != general_categories().end()) {
    return prefix + it->second;
  }
  bool has_upper = false;
  for (char c : name) has_upper |= (c >= 'A' && c <= 'Z');
  std::string out = prefix;
  bool word_start = true;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      out += '_';
      word_start = true;
      continue;
    }
    if (!has_upper && word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
    word_start = false;
  }
  return out;
}

// The byte length of the UTF-8 character at pos, found by letting text::next_char advance a copy
// of the index.
std::size_t utf8_length(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  text::next_char(s, next);
  return next - pos;
}

// One pass over the pattern. i_ is the byte position reached, and in_class_ chooses between item
// and class_item. Each step either appends to out_.text and advances i_, or refuses the whole
// pattern.
class Translator {
 public:
  Translator(std::string_view pattern, BoundaryMode mode) : p_(pattern), mode_(mode) {}

  Result<Translation> run() {
    while (i_ < p_.size()) {
      auto step = in_class_ ? class_item() : item();
      if (!step) return fail(step.error());
    }
    return std::move(out_);
  }

 private:
  bool at(std::string_view s) const { return p_.substr(i_).starts_with(s); }
  void copy(std::size_t n) {
    out_.text.append(p_.substr(i_, n));
    i_ += n;
  }
  static std::unexpected<Error> refuse(std::string text) {
    return fail(ErrorKind::kMessage, std::move(text));
  }

  Result<void> item() {
    char c = p_[i_];
    if (c == '\\') return escape();
    if (c == '[') {
      copy(1);
      // `^` and a leading `]` are copied before class mode begins, so in "[^]x]" the first `]` is
      // a literal and does not close the class.
      if (at("^")) copy(1);
      if (at("]")) copy(1);  // a leading `]` is a literal
      in_class_ = true;
      return {};
    }
    if (c == '(') return group();
    if (c == '{' && i_ + 1 < p_.size() && p_[i_ + 1] == ',') {
      // `x{,n}`: RE2 would take the braces literally.
      std::size_t j = i_ + 2;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
      // At least one digit and a closing brace are needed: "a{,3}" becomes "a{0,3}" by writing
      // "{0," and skipping "{,". The digits and `}` are then copied as ordinary items. "{,}" falls
      // through, and its `{` is copied as is.
      if (j > i_ + 2 && j < p_.size() && p_[j] == '}') {
        out_.text += "{0,";
        i_ += 2;
        return {};
      }
    }
    copy(1);
    return {};
  }

  Result<void> group() {
    if (!at("(?")) {
      // Each plain `(` is a capturing group, so it is recorded to keep group numbers lined up with
      // RE2's.
      out_.groups.push_back(GroupKind::kUser);
      copy(1);
      return {};
    }
    // This check must come before the "(?<" test below; otherwise "(?<=" would be taken for a
    // named group.
    if (at("(?=") || at("(?!") || at("(?<=") || at("(?<!")) {
      return refuse(
          "look-around assertions such as `(?=`, `(?!`, `(?<=` and `(?<!` are not supported");
    }
    if (at("(?P<")) {
      out_.groups.push_back(GroupKind::kUser);
      copy(4);
      return {};
    }
    if (at("(?<")) {
      out_.groups.push_back(GroupKind::kUser);
      // "(?<name>" is rewritten to RE2's "(?P<name>".
      out_.text += "(?P<";
      i_ += 3;
      return {};
    }
    // Flags: `(?flags)` or `(?flags:...)`.
    std::size_t j = i_ + 2;
    std::string flags;
    bool negated = false;
    // The flag scan stops at `)` or `:`. Examples: "(?iu)" becomes "(?i)". "(?u)" is dropped
    // entirely. "(?u:" becomes "(?:". "(?i-u)" is refused, because `-` sets negated for every flag
    // after it.
    bool dropped_u = false;
    while (j < p_.size() && p_[j] != ')' && p_[j] != ':') {
      char f = p_[j];
      if (f == '-') negated = true;
      if (f == 'x') return refuse("the flag `x` (verbose mode) is not supported");
      if (f == 'R') return refuse("the flag `R` (CRLF mode) is not supported");
      if (f == 'u') {
        if (negated) return refuse("turning Unicode off with `-u` is not supported");
        dropped_u = true;  // Unicode mode is always on.
        ++j;
        continue;
      }
      flags += f;
      ++j;
    }
    if (j >= p_.size()) {  // unterminated: let RE2 report it
      copy(1);
      return {};
    }
    if (dropped_u && (flags.empty() || flags == "-")) {
      out_.text += p_[j] == ':' ? "(?:" : "";
    } else {
      out_.text += "(?" + flags + p_[j];
    }
    i_ = j + 1;
    return {};
  }

  Result<void> boundary(bool negated) {
    out_.has_boundary = true;
    if (mode_ == BoundaryMode::kNative) {
      out_.text += negated ? "\\B" : "\\b";
    } else {
      // The empty group matches nothing. Its recorded kind tells search which check to apply at
      // the position where the group matched.
      out_.text += "()";
      out_.groups.push_back(negated ? GroupKind::kNotWordBoundary : GroupKind::kWordBoundary);
    }
    i_ += 2;
    return {};
  }

  // `\u00E9`, `\u{E9}`, `\U000000E9` and `\U{E9}` become RE2's `\x{...}`.
  Result<void> unicode_escape() {
    std::size_t digits = p_[i_ + 1] == 'u' ? 4 : 8;
    std::size_t j = i_ + 2;
    if (j < p_.size() && p_[j] == '{') {
      auto close = p_.find('}', j);
      if (close != std::string_view::npos) {
        out_.text += "\\x" + std::string(p_.substr(j, close + 1 - j));
        i_ = close + 1;
        return {};
      }
    } else if (j + digits <= p_.size() &&
               std::all_of(p_.begin() + j, p_.begin() + j + digits,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      out_.text += "\\x{" + std::string(p_.substr(j, digits)) + "}";
      i_ = j + digits;
      return {};
    }
    copy(2);  // malformed: RE2 reports it
    return {};
  }

  Result<void> property() {
    // `\p{Name}`, `\P{Name}` or the one-letter `\pL`.
    if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
      // With no closing brace, the rest of the pattern is copied verbatim, which ends the
      // translation.
      auto close = p_.find('}', i_ + 3);
      if (close == std::string_view::npos) {
        copy(p_.size() - i_);
        return {};
      }
      out_.text += p_.substr(i_, 2);
      // Example: "\p{greek}" becomes "\p{Greek}", and "\P{sc=Latin}" becomes "\P{Latin}".
      out_.text += "{" + property_name(p_.substr(i_ + 3, close - i_ - 3)) + "}";
      i_ = close + 1;
      return {};
    }
    copy(std::min<std::size_t>(2, p_.size() - i_));
    // The one-letter form: after "\p", one whole UTF-8 character is copied, as in "\pL".
    if (i_ < p_.size()) copy(utf8_length(p_, i_));
    return {};
  }

  Result<void> escape() {
    if (i_ + 1 >= p_.size()) {
      copy(1);  // a trailing backslash: RE2 reports it
      return {};
    }
    char c = p_[i_ + 1];
    switch (c) {
      case 'd':
        out_.text += "\\p{Nd}";
        i_ += 2;
        return {};
      case 'D':
        out_.text += "\\P{Nd}";
        i_ += 2;
        return {};
      case 'w':
        // Outside a class, each body is wrapped in brackets so that it stays one atom and a
        // quantifier applies to all of it: "\w+" becomes "[...]+".
        out_.text += "[" + std::string(kWordBody) + "]";
        i_ += 2;
        return {};
      case 'W':
        out_.text += "[^" + std::string(kWordBody) + "]";
        i_ += 2;
        return {};
      case 's':
        out_.text += "[" + std::string(kSpaceBody) + "]";
        i_ += 2;
        return {};
      case 'S':
        out_.text += "[^" + std::string(kSpaceBody) + "]";
        i_ += 2;
        return {};
      case 'b':
      case 'B':
        if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
          // Only a plain \b or \B is turned into a boundary. The braced forms are refused here.
          return refuse("word assertions such as `\\b{start}` are not supported; use `\\b`");
        }
        return boundary(c == 'B');
      case '<':
      case '>':
        return refuse(std::string("the word assertion `\\") + c + "` is not supported; use `\\b`");
      case 'p':
      case 'P':
        return property();
      case 'u':
      case 'U':
        return unicode_escape();
      default:
        // Any other escape is copied as the backslash plus one whole UTF-8 character, so a
        // multi-byte character is never split.
        copy(1);
        copy(utf8_length(p_, i_));
        return {};
    }
  }

  Result<void> class_item() {
    char c = p_[i_];
    if (c == ']') {
      in_class_ = false;
      copy(1);
      return {};
    }
    if (c == '[') {
      // A POSIX class such as "[:alpha:]" is copied whole. Any other `[` inside a class is
      // refused.
      if (at("[:")) {
        auto close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          copy(close + 2 - i_);
          return {};
        }
      }
      return refuse(
          "nested character classes are not supported; write one class such as `[a-z0-9]`");
    }
    if (at("&&") || at("--") || at("~~")) {
      return refuse("character class set operations (`&&`, `--`, `~~`) are not supported");
    }
    if (c != '\\') {
      copy(1);
      return {};
    }
    if (i_ + 1 >= p_.size()) {
      copy(1);
      return {};
    }
    char e = p_[i_ + 1];
    switch (e) {
      case 'd':
        out_.text += "\\p{Nd}";
        i_ += 2;
        return {};
      case 'D':
        out_.text += "\\P{Nd}";
        i_ += 2;
        return {};
      case 'w':
        // The bodies are appended without brackets because the class is already open.
        out_.text += kWordBody;
        i_ += 2;
        return {};
      case 's':
        out_.text += kSpaceBody;
        i_ += 2;
        return {};
      case 'S':
        // \S uses the spelled-out complement, since a negated body cannot be put inside a class.
        // \W has no such complement and is refused below.
        out_.text += kNotSpaceBody;
        i_ += 2;
        return {};
      case 'W':
        return refuse(
            "`\\W` inside a character class is not supported; use `[^\\w...]` or `\\W` outside the "
            "class");
      case 'b':
      case 'B':
      case '<':
      case '>':
        return refuse(std::string("`\\") + e + "` is not supported inside a character class");
      case 'p':
      case 'P':
        return property();
      case 'u':
      case 'U':
        return unicode_escape();
      default:
        copy(1);
        copy(utf8_length(p_, i_));
        return {};
    }
  }

  // A view of the caller's pattern. It must outlive run.
  std::string_view p_;
  BoundaryMode mode_;
  std::size_t i_ = 0;
  bool in_class_ = false;
  Translation out_;
};

// Leftmost-first matching (longest_match off) and errors returned instead of logged. Multi-line is
// a "(?m)" prefix, which adds no capturing group and so leaves group numbers unchanged. A compile
// error becomes kMessage with RE2's text.
Result<std::unique_ptr<RE2>> build(const std::string& text, const RegexOptions& options) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_dot_nl(options.dot_matches_newline);
  o.set_longest_match(false);
  auto re = std::make_unique<RE2>(options.multi_line ? "(?m)" + text : text, o);
  if (!re->ok()) return fail(ErrorKind::kMessage, re->error());
  return re;
}

// The character that ends right before `pos`, or none at the start of the text.
std::optional<char32_t> char_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t j = pos - 1;
  while (j > 0 && pos - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  std::size_t k = j;
  char32_t c = text::next_char(s, k);
  return k == pos ? c : U'\uFFFD';
}

std::optional<char32_t> char_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  return text::next_char(s, pos);
}

// A text edge, given as none, counts as a non-word character, so \b holds at the start of text
// before a word character.
bool is_word_at(std::optional<char32_t> c) { return c && is_word_char(*c); }

bool non_ascii_word_in(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes are skipped without decoding. Only the ASCII word characters are word characters
    // there, and RE2's own \b already handles them.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (is_word_char(text::next_char(s, i))) return true;
  }
  return false;
}

}  // namespace

struct Regex::Program {
  std::string pattern;
  // `\b` and `\B` as RE2's ASCII assertions; group numbers are the caller's.
  std::unique_ptr<RE2> native;
  // Present only when the pattern has `\b` or `\B`: each is an empty group, checked after
  // the match with Unicode word characters.
  std::unique_ptr<RE2> markers;
  // The kind of every capturing group in markers, in order, user groups and boundary groups
  // together.
  std::vector<GroupKind> marker_groups;
  // Caller's group i (from 1) -> group number in `markers`.
  std::vector<int> user_to_marker;
};

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  // The native translation also serves as the syntax check. The marker translation is built only
  // when the native one found a boundary.
  auto program = std::make_shared<Program>();
  program->pattern = std::string(pattern);
  auto native = Translator(pattern, BoundaryMode::kNative).run();
  if (!native) return fail(native.error());
  auto re = build(native->text, options);
  if (!re) return fail(re.error());
  program->native = std::move(*re);
  if (native->has_boundary) {
    auto marked = Translator(pattern, BoundaryMode::kMarkers).run();
    if (!marked) return fail(marked.error());
    auto re2 = build(marked->text, options);
    if (!re2) return fail(re2.error());
    program->markers = std::move(*re2);
    program->marker_groups = std::move(marked->groups);
    // Example: "(a)\b(b)" translates to "(a)()(b)" with kinds [user, boundary, user], so
    // user_to_marker is [0, 1, 3]. Entry 0 is the whole match.
    program->user_to_marker.push_back(0);
    for (std::size_t g = 0; g < program->marker_groups.size(); ++g) {
      if (program->marker_groups[g] == GroupKind::kUser) {
        program->user_to_marker.push_back(static_cast<int>(g + 1));
      }
    }
  }
  return Regex(std::move(program));
}

const std::string& Regex::pattern() const { return program_->pattern; }

std::size_t Regex::group_count() const {
  // Counted on the native program, which holds no marker groups, so the count is the caller's.
  return static_cast<std::size_t>(program_->native->NumberOfCapturingGroups());
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  // Looked up in the native program, so the number returned is the caller's group number, not the
  // marker program's.
  const auto& names = program_->native->NamedCapturingGroups();
  auto it = names.find(std::string(name));
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it->second);
}

namespace {

using Groups = std::vector<std::optional<RegexMatch>>;

std::optional<RegexMatch> offsets(std::string_view text, const re2::StringPiece& piece) {
  // A null piece is a group that took no part in the match. Other pieces point into text, so their
  // offsets are bytes from its start.
  if (piece.data() == nullptr) return std::nullopt;
  auto begin = static_cast<std::size_t>(piece.data() - text.data());
  return RegexMatch{begin, begin + piece.size()};
}

}  // namespace

// Finds the match at or after `start`. `groups` receives the caller's groups when asked.
static std::optional<RegexMatch> search(const Regex::Program& p, std::string_view text,
                                        std::size_t start, bool unicode_boundaries,
                                        Groups* groups) {
  if (start > text.size()) return std::nullopt;
  re2::StringPiece whole(text.data(), text.size());
  if (!p.markers || !unicode_boundaries) {
    // When no groups are wanted, only the whole match is asked for.
    int n = groups ? 1 + p.native->NumberOfCapturingGroups() : 1;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
    if (!p.native->Match(whole, start, text.size(), RE2::UNANCHORED, sub.data(), n)) {
      return std::nullopt;
    }
    if (groups) {
      groups->clear();
      for (const auto& piece : sub) groups->push_back(offsets(text, piece));
    }
    return offsets(text, sub[0]);
  }
  // The text holds non-ASCII word characters, where RE2's ASCII `\b` would answer wrongly:
  // match with the boundaries as empty groups and check each one that took part. A
  // candidate that fails the check is dropped and the search resumes one character later.
  int n = 1 + p.markers->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
  std::size_t pos = start;
  while (pos <= text.size()) {
    if (!p.markers->Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), n)) {
      return std::nullopt;
    }
    bool ok = true;
    for (std::size_t g = 0; g < p.marker_groups.size() && ok; ++g) {
      if (p.marker_groups[g] == GroupKind::kUser) continue;
      auto at = offsets(text, sub[g + 1]);
      if (!at) continue;
      // A position is an edge when the word-ness of the characters on either side differs. \b
      // requires an edge and \B requires no edge.
      bool edge = is_word_at(char_before(text, at->begin)) != is_word_at(char_at(text, at->begin));
      ok = (p.marker_groups[g] == GroupKind::kWordBoundary) == edge;
    }
    auto whole_match = offsets(text, sub[0]);
    if (ok) {
      if (groups) {
        groups->clear();
        for (int index : p.user_to_marker) {
          groups->push_back(offsets(text, sub[static_cast<std::size_t>(index)]));
        }
      }
      return whole_match;
    }
    if (whole_match->begin >= text.size()) return std::nullopt;
    // Example: "\bx" on "éx". RE2 finds x at byte 2, but é and x are both word characters, so
    // there is no edge. The search resumes at byte 3 and finds nothing. A failed empty candidate
    // at the very end cannot advance, hence the check above.
    pos = whole_match->begin + utf8_length(text, whole_match->begin);
  }
  return std::nullopt;
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t start) const {
  // Scans all of text for non-ASCII word characters on every call. find_in lets a caller supply
  // that answer instead, computed once with has_non_ascii_word.
  bool unicode = program_->markers && non_ascii_word_in(text);
  return search(*program_, text, start, unicode, nullptr);
}

std::optional<RegexMatch> Regex::find_in(std::string_view text, std::size_t start,
                                         bool non_ascii_words) const {
  return search(*program_, text, start, program_->markers && non_ascii_words, nullptr);
}

bool has_non_ascii_word(std::string_view text) { return non_ascii_word_in(text); }

bool Regex::has_word_boundaries() const { return program_->markers != nullptr; }

std::optional<Groups> Regex::captures(std::string_view text, std::size_t start) const {
  bool unicode = program_->markers && non_ascii_word_in(text);
  Groups groups;
  // Entry 0 is the whole match. Groups that took no part are none.
  if (!search(*program_, text, start, unicode, &groups)) return std::nullopt;
  return groups;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  bool unicode = program_->markers && non_ascii_word_in(text);
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    auto m = search(*program_, text, pos, unicode, nullptr);
    if (!m) break;
    bool empty = m->begin == m->end;
    // An empty match where the previous match ended is skipped. Trace of "a*" on "baa": empty
    // [0,0] is kept and pos moves to 1, then [1,3] is kept and pos becomes 3. The empty match at 3
    // equals last_end and is skipped, and since it is at the end the loop stops.
    if (!(empty && last_end == m->begin)) {
      out.push_back(*m);
      last_end = m->end;
    }
    if (!empty) {
      pos = m->end;
    } else {
      if (m->begin >= text.size()) break;
      pos = m->begin + utf8_length(text, m->begin);
    }
  }
  return out;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  // Compiled once, on the first non-ASCII query, and never deleted. The code point is encoded as
  // UTF-8 and must fully match one character of the word class.
  static const RE2* word = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2("[" + std::string(kWordBody) + "]", o);
  }();
  std::string encoded;
  text::append_utf8(encoded, c);
  return RE2::FullMatch(encoded, *word);
}

}  // namespace taskmill
