// The command tool: the model runs one program, directly and without a shell, under the
// host's allow and deny rules. The host names the tool after the program it is about (git)
// and widens it with allow patterns (`git log *`), narrows it with deny patterns and flag
// rules; the model calls it with a command line, which is split (command_line.h), checked
// against the rules, and run as a child process (command_process.h) in the agent's working
// directory with the host's environment minus the provider credentials.
//
// Patterns are byte-wise `*`/`?` globs over the command's normalised text (words joined
// with single blanks). An allow pattern's first word must also match the program word on
// its own, with wildcards that never cross a "/", so neither a quoted blank nor a path can
// smuggle another program past a pattern such as `git *` or `git*`. A deny pattern is also
// tried with a path program shortened to its file name, so `rm *` catches `/bin/rm`.
//
// Thread contract: a CommandTool is a plain value; the Tool made from it holds its own copy.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/prompts/template.h"
#include "taskmill/tools/command_line.h"
#include "taskmill/tools/tool.h"

namespace taskmill::tools {

// A flag rule as the host wrote it (trimmed), with its parsed form.
struct FlagRule {
  enum class Form { kLong, kLetter, kCluster };
  std::string text;
  Form form = Form::kLong;
  std::string name;  // kLong: after "--" up to any "="; otherwise the cluster after "-"

  // The rule for `text`, or the programming-error message naming `operation`.
  static Result<FlagRule> parse(std::string_view operation, std::string_view text);
  bool operator==(const FlagRule&) const = default;
};
using DeniedFlag = FlagRule;

// A refusal: the template to render and its values.
struct CommandRefusal {
  std::string key;
  prompts::TemplateValues values;
};

class CommandTool {
 public:
  explicit CommandTool(std::string name);

  CommandTool& allow(std::string_view pattern);
  CommandTool& deny(std::string_view pattern);
  // Errors are programming errors: `allow_flag("x") is not a flag: name one like ...`.
  Result<void> allow_flag(std::string_view flag);
  Result<void> deny_flag(std::string_view flag);
  CommandTool& description(std::string_view text);
  CommandTool& concurrent(bool value);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& allow_patterns() const { return allow_; }
  const std::vector<FlagRule>& allow_flags() const { return allow_flags_; }
  const std::vector<std::string>& deny_patterns() const { return deny_; }
  const std::vector<DeniedFlag>& deny_flags() const { return deny_flags_; }
  const std::string& description() const { return description_; }
  bool description_set() const { return description_set_; }
  bool is_concurrent() const { return concurrent_; }

  // Splits and checks a command line; the refusal of the first rule it breaks.
  std::expected<Command, CommandRefusal> check(std::string_view command) const;

  // The tool: name, description, argument schema, `timeout_ms` timeout rule (default
  // 120 s, at most 600 s, 0 for none), concurrency and the handler, which holds a copy of
  // this configuration.
  Tool to_tool() const;

 private:
  void regenerate();
  std::string allowed_line() const;

  std::string name_;
  std::vector<std::string> allow_;
  std::vector<FlagRule> allow_flags_;
  std::vector<std::string> deny_;
  std::vector<DeniedFlag> deny_flags_;
  std::string description_;
  bool description_set_ = false;
  bool concurrent_ = false;
};

inline constexpr auto kCommandDefaultTimeout = std::chrono::milliseconds(120'000);
inline constexpr auto kCommandMaxTimeout = std::chrono::milliseconds(600'000);

// Runs a checked command for a call: the output event, or the failure the model reads.
Event run_command(const Command& command, const ToolContext& context);

}  // namespace taskmill::tools
