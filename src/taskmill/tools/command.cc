/*
 * Decides whether a command line may run under a set of allow and deny rules, and then runs it.
 * CommandTool gathers allow and deny patterns and flag rules through its builder methods, and each
 * of them rebuilds the description text unless a custom one was set. check splits the command and
 * applies its tests in a fixed order: variable assignment, denied flags, denied patterns, allow
 * patterns, then allowed flags. run_command starts an accepted Command in the context directory
 * and turns its output and exit into an Event. to_tool wraps a snapshot copy of the tool, the
 * fixed argument schema and the timeout rule into a Tool whose handler calls check and then
 * run_command.
 */
#include "taskmill/tools/command.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "taskmill/base/text.h"
#include "taskmill/tools/command_process.h"
#include "taskmill/tools/paths.h"

namespace taskmill::tools {

namespace {

// This is the error code attached to every failed Event in this file, whether the command was
// refused, not started, cancelled or ended with a failure.
constexpr std::string_view kExecutionFailed = "execution_failed";

constexpr std::string_view kBaseDescription =
    R"(Execute one command in the working directory and return its output. A command the patterns below do not permit is rejected before it runs.

- No shell: `&`, `|`, `;`, `<`, `>`, `(`, `)`, `$(...)` and backticks are rejected. Make one call per command.
- No expansion: `$HOME`, `~` and `*.txt` reach the program as written.
- Quote an argument containing spaces; use single quotes around text holding a double quote.

## When NOT to use

Reach for the dedicated tool, which is faster, structured, and cites line numbers: `read_file` over `cat`, `list_directory` over `ls`, `glob` over `find`, `grep` over the `grep` and `rg` programs, `edit_file` or `write_file` over `sed`.)";

// The argument schema is compiled once, in to_tool. The timeout numbers in its text are prose for
// the model, while the enforced limits come from the TimeoutRule built there.
constexpr std::string_view kSchema = R"({
  "type": "object",
  "properties": {
    "command": {
      "type": "string",
      "description": "One program and its arguments. Must match an allowed pattern and no denied one."
    },
    "timeout_ms": {
      "type": "integer",
      "description": "Per-command timeout in milliseconds (default: 120000, max: 600000). Set to 0 for no timeout. The process is killed on timeout."
    }
  },
  "required": [
    "command"
  ],
  "examples": [
    { "command": "git status --short" },
    { "command": "git log -5 --format=%s" },
    { "command": "cargo test --lib", "timeout_ms": 300000 }
  ]
})";

// "`a`, `b`"
template <class Items, class Text>
std::string backticked(const Items& items, Text text) {
  // text maps an item to its display string. For items "a" and "b", the result is "`a`, `b`", and
  // an empty list gives "".
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(text(item)) + "`";
  }
  return out;
}
std::string backticked(const std::vector<std::string>& items) {
  return backticked(items, [](const std::string& s) -> const std::string& { return s; });
}
std::string backticked(const std::vector<FlagRule>& items) {
  return backticked(items, [](const FlagRule& r) -> const std::string& { return r.text; });
}

// Matches shell variable names: a letter or underscore, then letters, digits or underscores.
// "FOO_1" passes, while "1A" and "" fail.
bool is_variable_name(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A pattern word against the program word, "/" by "/": wildcards never cross a separator.
bool program_matches(std::string_view pattern, std::string_view program) {
  while (true) {
    std::size_t ps = pattern.find('/'), ts = program.find('/');
    if ((ps == std::string_view::npos) != (ts == std::string_view::npos)) return false;
    if (!glob_match_bytes(pattern.substr(0, ps), program.substr(0, ts))) return false;
    if (ps == std::string_view::npos) return true;
    pattern.remove_prefix(ps + 1);
    program.remove_prefix(ts + 1);
  }
}

std::string_view first_word(std::string_view pattern) {
  return pattern.substr(0, pattern.find_first_of(" \t"));
}

std::vector<std::string_view> pattern_words(std::string_view pattern) {
  std::vector<std::string_view> words;
  while (true) {
    std::size_t start = pattern.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    pattern.remove_prefix(start);
    // find_first_of returns npos on the last word, so the min clamps the end to the remaining
    // size.
    std::size_t end = std::min(pattern.find_first_of(" \t"), pattern.size());
    words.push_back(pattern.substr(0, end));
    pattern.remove_prefix(end);
  }
}

// An allow pattern against the command's words, word by word: a pattern word matches one
// command word, its wildcards inside that word; a lone `*` takes one or more whole words, and
// a `*` that ends the pattern also takes whatever words follow. So a quoted word holding
// blanks is one word to a pattern too: `sh -c echo *` does not admit `sh -c 'echo a; b'`.
bool words_match(const std::vector<std::string_view>& pattern,
                 const std::vector<std::string_view>& words) {
  // Filled from the end backwards, with only ok[P][W] set at the start. Row P is otherwise 0, so a
  // pattern that runs out before the words does not match. Tracing "git log *" against git, log,
  // -5: the lone * at -5 reaches ok[P][W], and the two literal words then match in turn.
  const std::size_t P = pattern.size(), W = words.size();
  // ok[i][j]: pattern words from i match command words from j. Polynomial, not exponential.
  std::vector<char> ok((P + 1) * (W + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return ok[i * (W + 1) + j]; };
  at(P, W) = 1;
  for (std::size_t i = P; i-- > 0;) {
    std::string_view p = pattern[i];
    bool last = i + 1 == P;
    for (std::size_t j = W + 1; j-- > 0;) {
      if (j == W) continue;  // every pattern word needs a command word
      if (p == "*") {
        // A lone * either ends its run here, passing to the next pattern word, or also takes the
        // next command word.
        at(i, j) = at(i + 1, j + 1) || at(i, j + 1);
      } else if (last && p.ends_with('*')) {
        // A final word that ends in * needs only to match this word; every later word is accepted
        // without a test.
        at(i, j) = glob_match_bytes(p, words[j]);
      } else {
        at(i, j) = glob_match_bytes(p, words[j]) && at(i + 1, j + 1);
      }
    }
  }
  return at(0, 0);
}

// Whether a long rule also reaches `name`: the same name, or an abbreviation of it, which
// getopt_long and most option parsers accept as the full flag.
bool reaches(const FlagRule& rule, std::string_view name) {
  // rule.name starting with name means the written flag may be a prefix of the rule: a long rule
  // for --force also catches --for and --f.
  return rule.form == FlagRule::Form::kLong && rule.name.starts_with(name);
}

// Deny rules are broad: a letter rule matches anywhere in a short cluster, so a rule for -f denies
// -rf. A cluster rule needs the whole cluster. A long rule also catches single-dash spellings and
// their prefixes of at least two characters.
bool denies(const DeniedFlag& rule, const Argument& word) {
  if (word.kind == Argument::Kind::kLongFlag) return reaches(rule, word.name);
  std::string_view cluster = word.name;
  switch (rule.form) {
    case FlagRule::Form::kLetter:
      return cluster.find(rule.name) != std::string_view::npos;
    case FlagRule::Form::kCluster:
      return cluster == rule.name;
    // "-force" for parsers that take long flags after one dash, abbreviated or not.
    case FlagRule::Form::kLong:
      return cluster == rule.name || (cluster.size() >= 2 && reaches(rule, cluster));
  }
  return false;
}

// Allow rules are strict, with no abbreviation: a long flag needs a long rule with the same name,
// and a short word needs a non-long rule with the same name, so a letter rule for -f does not
// admit -rf.
bool admits(const FlagRule& rule, const Argument& word) {
  if (word.kind == Argument::Kind::kLongFlag) {
    return rule.form == FlagRule::Form::kLong && rule.name == word.name;
  }
  return rule.form != FlagRule::Form::kLong && rule.name == word.name;
}

// Standard output and error are decoded lossily: an invalid byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t start = pos;
    char32_t c = text::next_char(bytes, pos);
    // A U+FFFD that took exactly three bytes is a real encoded replacement character and is copied
    // as is. Any other U+FFFD result is written as a fresh replacement character, and all other
    // characters are copied byte for byte.
    if (c == 0xFFFD && pos - start != 3) {
      text::append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

Result<FlagRule> FlagRule::parse(std::string_view operation, std::string_view text) {
  // The rule's display text is the trimmed input, while its name and form come from
  // Argument::parse. Input that is not a flag, such as an operand, fails with a message naming the
  // operation that was called.
  std::string_view trimmed = text::trim(text);
  Argument a = Argument::parse(trimmed);
  FlagRule rule;
  rule.text = std::string(trimmed);
  rule.name = std::string(a.name);
  if (a.kind == Argument::Kind::kLongFlag) {
    rule.form = Form::kLong;
  } else if (a.kind == Argument::Kind::kShortFlags) {
    // One character after the dash gives a letter rule, and more than one gives a cluster rule;
    // denies treats the two differently.
    rule.form = text::char_count(a.name) == 1 ? Form::kLetter : Form::kCluster;
  } else {
    return fail(Error::message(std::string(operation) + "(\"" + std::string(text) +
                               "\") is not a flag: name one like \"--force\" or \"-f\""));
  }
  return rule;
}

// The description is built at once, so a tool with no rules still describes itself as allowing
// only its bare name.
CommandTool::CommandTool(std::string name) : name_(std::move(name)) { regenerate(); }

// Each pattern is trimmed before it is stored, and the description is rebuilt after each change.
// The same holds for deny.
CommandTool& CommandTool::allow(std::string_view pattern) {
  allow_.emplace_back(text::trim(pattern));
  regenerate();
  return *this;
}

CommandTool& CommandTool::deny(std::string_view pattern) {
  deny_.emplace_back(text::trim(pattern));
  regenerate();
  return *this;
}

// A flag that fails to parse leaves the rule lists and the description unchanged.
Result<void> CommandTool::allow_flag(std::string_view flag) {
  auto rule = FlagRule::parse("allow_flag", flag);
  if (!rule) return fail(rule.error());
  allow_flags_.push_back(std::move(*rule));
  regenerate();
  return {};
}

Result<void> CommandTool::deny_flag(std::string_view flag) {
  auto rule = FlagRule::parse("deny_flag", flag);
  if (!rule) return fail(rule.error());
  deny_flags_.push_back(std::move(*rule));
  regenerate();
  return {};
}

CommandTool& CommandTool::description(std::string_view text) {
  description_ = std::string(text::trim(text));
  // Once set, the flag makes regenerate a no-op, so later allow or deny calls no longer touch this
  // text.
  description_set_ = true;
  return *this;
}

CommandTool& CommandTool::concurrent(bool value) {
  concurrent_ = value;
  return *this;
}

std::string CommandTool::allowed_line() const {
  // With no allow patterns, check admits only the program equal to the tool's name with no
  // arguments, and this line says so.
  if (allow_.empty()) return "Allowed: only the bare command `" + name_ + "`.";
  return "Allowed: " + backticked(allow_) + ".";
}

void CommandTool::regenerate() {
  if (description_set_) return;
  std::string d(text::trim(kBaseDescription));
  d += "\n\n" + allowed_line();
  if (!allow_flags_.empty())
    d += "\nAllowed flags: " + backticked(allow_flags_) + ", and no other.";
  if (!deny_.empty()) d += "\nDenied: " + backticked(deny_) + ".";
  if (!deny_flags_.empty()) d += "\nDenied flags: " + backticked(deny_flags_) + ".";
  description_ = std::move(d);
}

std::expected<Command, CommandRefusal> CommandTool::check(std::string_view command) const {
  // The trimmed text is used only in refusal messages. The split below works on the raw command.
  std::string trimmed(text::trim(command));
  auto refuse = [&](std::string key, prompts::TemplateValues more = {}) {
    CommandRefusal r{std::move(key), {{"command", trimmed}}};
    r.values.insert(r.values.end(), more.begin(), more.end());
    return std::unexpected(std::move(r));
  };

  auto split = Command::split(command);
  if (!split) {
    switch (split.error().kind) {
      case SplitError::Kind::kQuoteUnterminated:
        return refuse("command_quote_unterminated");
      case SplitError::Kind::kControlCharacter:
        return refuse("command_control_character_found");
      case SplitError::Kind::kMissing:
        return refuse("command_missing");
      case SplitError::Kind::kShellOperator:
        return refuse("command_shell_operator_found", {{"operator", split.error().shell_operator}});
    }
  }
  const Command& c = *split;

  // A first word like FOO=bar is a shell-style assignment and is refused. A word whose part before
  // "=" is not a variable name, such as "./a=b", is treated as a program.
  if (auto eq = c.program.find('=');
      eq != std::string::npos && is_variable_name(std::string_view(c.program).substr(0, eq))) {
    return refuse("command_assignment_found");
  }

  // Denied flags are searched before any pattern test, and only up to the "--" end-of-options
  // marker; operands are skipped.
  for (const auto& word : c.arguments) {
    Argument a = Argument::parse(word);
    if (a.kind == Argument::Kind::kEndOfOptions) break;
    if (a.kind == Argument::Kind::kOperand) continue;
    for (const auto& rule : deny_flags_) {
      if (denies(rule, a)) return refuse("command_flag_denied", {{"flag", word}});
    }
  }

  std::string normalised = c.normalised();
  std::string by_file_name;  // the normalised text with a path program cut to its file name
  // For a path program, deny patterns are also tried against the command with the program cut to
  // its file name, so a deny pattern "rm *" also catches "/bin/rm -rf x".
  if (auto slash = c.program.rfind('/'); slash != std::string::npos) {
    Command short_form = c;
    short_form.program = c.program.substr(slash + 1);
    by_file_name = short_form.normalised();
  }
  for (const auto& pattern : deny_) {
    if (glob_match_bytes(pattern, normalised) ||
        (!by_file_name.empty() && glob_match_bytes(pattern, by_file_name))) {
      return refuse("command_pattern_denied", {{"pattern", pattern}});
    }
  }

  bool allowed = false;
  if (allow_.empty()) {
    allowed = c.program == name_ && c.arguments.empty();
  } else {
    // Allow patterns see the full program word, unlike deny. With the pattern "git *",
    // "/usr/bin/git status" is refused, because program_matches compares the whole path segment by
    // segment.
    std::vector<std::string_view> words{c.program};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    for (const auto& pattern : allow_) {
      if (words_match(pattern_words(pattern), words) &&
          program_matches(first_word(pattern), c.program)) {
        allowed = true;
        break;
      }
    }
  }
  if (!allowed)
    return refuse("command_not_allowed", {{"tool", name_}, {"allowed", allowed_line()}});

  // With allowed flags configured, every flag before "--" must be admitted by some rule, or the
  // first one that fails is reported.
  if (!allow_flags_.empty()) {
    for (const auto& word : c.arguments) {
      Argument a = Argument::parse(word);
      if (a.kind == Argument::Kind::kEndOfOptions) break;
      if (a.kind == Argument::Kind::kOperand) continue;
      bool ok = false;
      for (const auto& rule : allow_flags_) ok = ok || admits(rule, a);
      if (!ok) {
        return refuse("command_flag_not_allowed",
                      {{"flag", word}, {"tool", name_}, {"allowed", backticked(allow_flags_)}});
      }
    }
  }
  return c;
}

Event run_command(const Command& command, const ToolContext& context) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  // If the directory cannot be made absolute, the given path is used unchanged.
  stdfs::path dir = stdfs::absolute(context.dir, ec);
  if (ec) dir = context.dir;
  ProcessRequest request;
  request.arg0 = command.program;
  // A path is taken from the working directory; the child starts there, so it is made
  // absolute first.
  request.program = command.program.find('/') == std::string::npos
                        ? command.program
                        : (dir / command.program).string();
  request.arguments = command.arguments;
  request.dir = dir;
  request.environment = child_environment();

  // An error here means the process never started. A cancelled run reports no output at all.
  auto outcome = run_process(request, context.stop);
  if (!outcome) {
    return failed(render(context, "command_not_started",
                         {{"program", command.program}, {"error", outcome.error().display()}}),
                  kExecutionFailed);
  }
  if (outcome->end == ProcessOutcome::End::kCancelled) {
    return failed(render(context, "command_cancelled", {}), kExecutionFailed);
  }
  std::string output = lossy_utf8(outcome->out);
  // Standard error follows standard output after a marker line, and only when it is not empty.
  if (!outcome->err.empty()) output += "\n--- stderr ---\n" + lossy_utf8(outcome->err);
  // Success needs a normal exit with status 0. A signal or any other status returns the same
  // output as a failure.
  if (outcome->end == ProcessOutcome::End::kExited && outcome->status == 0)
    return finished(std::move(output));
  return failed(std::move(output), kExecutionFailed);
}

Tool CommandTool::to_tool() const {
  Tool tool = Tool::named(name_);
  tool.with_description(description_);
  // The schema text is parsed once per process and shared by every tool this builds.
  static const Json schema = *parse_json(kSchema);
  // The schema is a fixed text that compiles; a failure here is a programming error.
  if (auto compiled = tool.with_schema(schema); !compiled) std::abort();
  tool.with_timeout(
      TimeoutRule::from_argument("timeout_ms", kCommandDefaultTimeout, kCommandMaxTimeout));
  tool.with_concurrent(concurrent_);
  // The handler holds its own copy of the tool, so allow or deny calls made after to_tool do not
  // change what it admits.
  auto self = std::make_shared<const CommandTool>(*this);
  tool.with_handler([self](const Json& arguments, const ToolContext& context) -> Event {
    std::string command;
    // A missing, non-object or non-string command becomes an empty string, and check handles it
    // like any other command text.
    if (arguments.is_object()) {
      if (auto it = arguments.find("command"); it != arguments.end() && it->is_string())
        command = *it;
    }
    auto checked = self->check(command);
    if (!checked)
      return failed(render(context, checked.error().key, checked.error().values), kExecutionFailed);
    return run_command(*checked, context);
  });
  return tool;
}

}  // namespace taskmill::tools
