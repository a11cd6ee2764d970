/*
 * Exercises CommandTool's refusal logic and its surroundings with gtest cases. A table drives
 * check() over commands and compares each refusal's template key and values. A second test renders
 * a few refusals into the texts the model reads. Further tests cover flag-rule parsing, the
 * generated description, and conversion to a Tool with its schema, timeout and handler. Tools are
 * built with chained allow/deny calls, and the last test shows that to_tool keeps the rules
 * present when it ran, so later changes to the handle do not reach the Tool.
 */
#include "taskmill/tools/command.h"

#include <gtest/gtest.h>

namespace taskmill::tools {
namespace {

using Values = prompts::TemplateValues;

// A fresh tool with no patterns, which admits only the bare word `git`, as the first table rows
// show.
CommandTool git() { return CommandTool("git"); }

// Takes the tool by value, adds the flag rules and returns it, so it can wrap a chained expression
// inside a table initializer. A rule the tool rejects fails the test at once, rather than silently
// leaving the row without that rule.
CommandTool with_flags(CommandTool tool, std::initializer_list<const char*> allow,
                       std::initializer_list<const char*> deny) {
  for (auto f : allow) EXPECT_TRUE(tool.allow_flag(f));
  for (auto f : deny) EXPECT_TRUE(tool.deny_flag(f));
  return tool;
}

// Each row: a tool, a command, and either the words that run (refusal empty) or the
// refusal's template key and values.
struct CheckCase {
  std::string label;
  CommandTool tool;
  std::string command;
  // Empty means the command must be accepted; otherwise this is the expected error key, and values
  // must then match exactly.
  std::string refusal;
  // Compared as a whole, so a refusal carrying an extra or a missing key fails the row.
  Values values;
};

// Besides single rules, the rows pin down precedence. A splitting failure is reported before
// anything else, and a deny pattern beats a matching allow pattern. A denied flag is reported even
// when no allow pattern matches, as the `denied before allowed` row shows.
TEST(CommandCheck, Table) {
  // The text check() puts in `allowed` when a tool has no allow patterns; the description test
  // expects the same line.
  const std::string bare = "Allowed: only the bare command `git`.";
  // Reading a few rows: `git 'sta'tus` splits into the words git and status, so it matches the
  // pattern `git status`. `git "pu"sh` also becomes `git push` and hits the deny pattern, yet the
  // refusal quotes the command as written, only trimmed. `rm -r"f" x` reports its flag joined as
  // `-rf`.
  const CheckCase cases[] = {
      // The bare default.
      {"bare name runs", git(), "git", "", {}},
      {"bare name with arguments",
       git(),
       "git status",
       "command_not_allowed",
       {{"command", "git status"}, {"tool", "git"}, {"allowed", bare}}},
      {"another program",
       git(),
       " ls ",
       "command_not_allowed",
       {{"command", "ls"}, {"tool", "git"}, {"allowed", bare}}},
      // Splitting failures come first, with the trimmed command.
      {"empty", git(), "  ", "command_missing", {{"command", ""}}},
      {"operator",
       git(),
       " git a;b ",
       "command_shell_operator_found",
       {{"command", "git a;b"}, {"operator", ";"}}},
      {"substitution",
       git(),
       "git $(id)",
       "command_shell_operator_found",
       {{"command", "git $(id)"}, {"operator", "$"}}},
      {"unterminated", git(), "git 'x", "command_quote_unterminated", {{"command", "git 'x"}}},
      {"control", git(), "git \x01", "command_control_character_found", {{"command", "git \x01"}}},
      // Assignments in the program word only.
      {"assignment",
       CommandTool("env").allow("*"),
       "FOO=1 env",
       "command_assignment_found",
       {{"command", "FOO=1 env"}}},
      {"assignment with underscore",
       CommandTool("env").allow("*"),
       "_a1=x env",
       "command_assignment_found",
       {{"command", "_a1=x env"}}},
      {"assignment after the program", CommandTool("env").allow("env *"), "env FOO=1", "", {}},
      {"not a name before =", CommandTool("x").allow("*"), "1A=b", "", {}},
      {"empty name before =", CommandTool("x").allow("*"), "=b", "", {}},
      // Patterns over the normalised text.
      {"star needs a word",
       git().allow("git log *"),
       "git log",
       "command_not_allowed",
       {{"command", "git log"}, {"tool", "git"}, {"allowed", "Allowed: `git log *`."}}},
      {"star matches", git().allow("git log *"), "git log -5", "", {}},
      {"normalised blanks", git().allow("git log -5"), "git \t log   -5", "", {}},
      {"quotes join words", git().allow("git status"), "git 'sta'tus", "", {}},
      {"deny wins",
       git().allow("git *").deny("git push*"),
       "git push --force",
       "command_pattern_denied",
       {{"command", "git push --force"}, {"pattern", "git push*"}}},
      {"deny sees the literal words",
       git().allow("git *").deny("git push*"),
       "git \"pu\"sh",
       "command_pattern_denied",
       {{"command", "git \"pu\"sh"}, {"pattern", "git push*"}}},
      {"deny reaches a path program",
       CommandTool("x").allow("*").allow("/*/* *").deny("rm *"),
       "/bin/rm -r x",
       "command_pattern_denied",
       {{"command", "/bin/rm -r x"}, {"pattern", "rm *"}}},
      // A pattern's program word must be the program: no blanks or paths smuggled in.
      {"quoted blank in the program",
       git().allow("git *"),
       "\"git /tmp/evil\" x",
       "command_not_allowed",
       {{"command", "\"git /tmp/evil\" x"}, {"tool", "git"}, {"allowed", "Allowed: `git *`."}}},
      {"path through a loose pattern",
       git().allow("git*"),
       "git/../../bin/sh -c x",
       "command_not_allowed",
       {{"command", "git/../../bin/sh -c x"}, {"tool", "git"}, {"allowed", "Allowed: `git*`."}}},
      {"loose pattern still works", git().allow("git*"), "git status", "", {}},
      {"star program is not a path",
       CommandTool("x").allow("* --version"),
       "/bin/sh --version",
       "command_not_allowed",
       {{"command", "/bin/sh --version"}, {"tool", "x"}, {"allowed", "Allowed: `* --version`."}}},
      {"star program", CommandTool("x").allow("* --version"), "sh --version", "", {}},
      // Allow patterns match word by word: a quoted word holding blanks is one word.
      {"quoted word smuggles words",
       CommandTool("sh").allow("sh -c echo *"),
       "sh -c 'echo hi; touch pwned'",
       "command_not_allowed",
       {{"command", "sh -c 'echo hi; touch pwned'"},
        {"tool", "sh"},
        {"allowed", "Allowed: `sh -c echo *`."}}},
      {"words as the pattern splits them",
       CommandTool("sh").allow("sh -c echo *"),
       "sh -c echo 'hi there'",
       "",
       {}},
      {"star inside a word stays there", git().allow("git lo* -5"), "git 'log -3' -5", "", {}},
      {"star inside a word does not cross words",
       git().allow("git l*5"),
       "git log -5",
       "command_not_allowed",
       {{"command", "git log -5"}, {"tool", "git"}, {"allowed", "Allowed: `git l*5`."}}},
      {"lone star takes several words", git().allow("git * --stat"), "git log -5 --stat", "", {}},
      {"lone star takes whole words",
       git().allow("git * --stat"),
       "git 'log --stat'",
       "command_not_allowed",
       {{"command", "git 'log --stat'"}, {"tool", "git"}, {"allowed", "Allowed: `git * --stat`."}}},
      {"question mark is no blank",
       git().allow("git log?-5"),
       "git log -5",
       "command_not_allowed",
       {{"command", "git log -5"}, {"tool", "git"}, {"allowed", "Allowed: `git log?-5`."}}},
      {"pattern words match quoted blanks only as words",
       CommandTool("echo").allow("echo a b"),
       "echo 'a b'",
       "command_not_allowed",
       {{"command", "echo 'a b'"}, {"tool", "echo"}, {"allowed", "Allowed: `echo a b`."}}},
      {"empty word", git().allow("git log *"), "git log \"\"", "", {}},
      {"literal path pattern", CommandTool("b").allow("./build.sh *"), "./build.sh all", "", {}},
      {"path pattern segment",
       CommandTool("b").allow("./scripts/* *"),
       "./scripts/../../x a",
       "command_not_allowed",
       {{"command", "./scripts/../../x a"},
        {"tool", "b"},
        {"allowed", "Allowed: `./scripts/* *`."}}},
      // Denied flags, up to "--".
      {"letter in a cluster",
       with_flags(CommandTool("rm").allow("rm *"), {}, {"-f"}),
       "rm -rf x",
       "command_flag_denied",
       {{"command", "rm -rf x"}, {"flag", "-rf"}}},
      {"letter quoted apart",
       with_flags(CommandTool("rm").allow("rm *"), {}, {"-f"}),
       "rm -r\"f\" x",
       "command_flag_denied",
       {{"command", "rm -r\"f\" x"}, {"flag", "-rf"}}},
      {"after --", with_flags(git().allow("git *"), {}, {"-f"}), "git commit -- -f", "", {}},
      {"long with value",
       with_flags(git().allow("git *"), {}, {"--force"}),
       "git push --force=x",
       "command_flag_denied",
       {{"command", "git push --force=x"}, {"flag", "--force=x"}}},
      {"long after one dash",
       with_flags(git().allow("git *"), {}, {"--force"}),
       "git push -force",
       "command_flag_denied",
       {{"command", "git push -force"}, {"flag", "-force"}}},
      {"long abbreviated",
       with_flags(git().allow("git *"), {}, {"--force"}),
       "git push --forc",
       "command_flag_denied",
       {{"command", "git push --forc"}, {"flag", "--forc"}}},
      {"long abbreviated after one dash",
       with_flags(git().allow("git *"), {}, {"--force"}),
       "git push -for",
       "command_flag_denied",
       {{"command", "git push -for"}, {"flag", "-for"}}},
      {"longer long flag",
       with_flags(git().allow("git *"), {}, {"--force"}),
       "git push --force-with-lease",
       "",
       {}},
      {"cluster rule is exact", with_flags(git().allow("git *"), {}, {"-rf"}), "git x -fr", "", {}},
      {"cluster rule",
       with_flags(git().allow("git *"), {}, {"-rf"}),
       "git x -rf",
       "command_flag_denied",
       {{"command", "git x -rf"}, {"flag", "-rf"}}},
      {"denied before allowed",
       with_flags(git(), {}, {"-f"}),
       "git -f",
       "command_flag_denied",
       {{"command", "git -f"}, {"flag", "-f"}}},
      // Allowed flags: exactly the spelling of a rule.
      {"allowed flag",
       with_flags(CommandTool("grep").allow("grep *"), {"-n"}, {}),
       "grep -n x",
       "",
       {}},
      {"allowed long flag with value",
       with_flags(git().allow("git *"), {"--format"}, {}),
       "git log --format=%s",
       "",
       {}},
      {"cluster not allowed",
       with_flags(CommandTool("grep").allow("grep *"), {"-n", "-r"}, {}),
       "grep -rn x",
       "command_flag_not_allowed",
       {{"command", "grep -rn x"}, {"flag", "-rn"}, {"tool", "grep"}, {"allowed", "`-n`, `-r`"}}},
      {"attached value not allowed",
       with_flags(CommandTool("grep").allow("grep *"), {"-n"}, {}),
       "grep -n5 x",
       "command_flag_not_allowed",
       {{"command", "grep -n5 x"}, {"flag", "-n5"}, {"tool", "grep"}, {"allowed", "`-n`"}}},
      {"long rule does not admit one dash",
       with_flags(git().allow("git *"), {"--all"}, {}),
       "git log -all",
       "command_flag_not_allowed",
       {{"command", "git log -all"}, {"flag", "-all"}, {"tool", "git"}, {"allowed", "`--all`"}}},
      {"operands and words after -- are free",
       with_flags(git().allow("git *"), {"-n"}, {}),
       "git log - -5 x -- -rf --all",
       "",
       {}},
  };
  // ASSERT_FALSE ends the whole test if a row that should be refused is accepted, because reading
  // error() on a success is not allowed. Other mismatches use EXPECT, so later rows still run.
  for (const auto& c : cases) {
    auto got = c.tool.check(c.command);
    if (c.refusal.empty()) {
      // The ternary reads error() only when got holds no value, so an unexpected refusal prints
      // its key next to the label.
      EXPECT_TRUE(got) << c.label << ": " << (got ? "" : got.error().key);
      continue;
    }
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().key, c.refusal) << c.label;
    EXPECT_EQ(got.error().values, c.values) << c.label;
  }
}

// Feeds check()'s key and values through render with a default ToolContext, so each expected
// string is the built-in template filled in.
TEST(CommandCheck, RenderedMessages) {
  // The texts the model reads, through the built-in templates.
  ToolContext context;
  // Returns `(runs)` for an accepted command, so an unexpected acceptance shows up as a readable
  // mismatch rather than a failed access.
  auto message = [&](const CommandTool& tool, std::string_view command) {
    auto got = tool.check(command);
    return got ? std::string("(runs)") : render(context, got.error().key, got.error().values);
  };
  EXPECT_EQ(
      message(git(), "git status"),
      "Command 'git status' is not allowed by tool 'git'. Allowed: only the bare command `git`.");
  EXPECT_EQ(message(git(), "git a|b"),
            "Command 'git a|b' holds the shell operator `|`. This tool runs one program directly, "
            "with no "
            "shell, so make one call per command.");
  // An empty command yields command_missing, whose text does not quote the command.
  EXPECT_EQ(message(git(), ""), "`command` is empty. Give the one program to run.");
  // The allowed flag list, here just `-n`, is followed by the template's `, and no other.` ending.
  EXPECT_EQ(message(with_flags(CommandTool("grep").allow("grep *"), {"-n"}, {}), "grep -rn x"),
            "Command 'grep -rn x' carries the flag '-rn', which tool 'grep' does not allow. "
            "Allowed flags: "
            "`-n`, and no other.");
}

// A flag rule must be one or two dashes followed by a name. Bare dashes, number-like spellings
// such as -5 and -1.5, dashless words and blanks are refused, with a message that quotes the
// argument exactly as given.
TEST(CommandTool, FlagRules) {
  CommandTool tool("git");
  for (const char* bad : {"-", "--", "-5", "-1.5", "force", "", "  "}) {
    auto r = tool.allow_flag(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "allow_flag(\"" + std::string(bad) +
                                       "\") is not a flag: name one like \"--force\" or \"-f\"");
  }
  EXPECT_EQ(tool.deny_flag("x").error().display(),
            "deny_flag(\"x\") is not a flag: name one like \"--force\" or \"-f\"");
  // Refused rules leave both lists unchanged.
  EXPECT_TRUE(tool.allow_flags().empty());
  EXPECT_TRUE(tool.deny_flags().empty());

  // Accepted rules are trimmed and classified. Two dashes give kLong, with the name stripped of
  // its dashes and any `=value`. One dash and one character give kLetter, and a two-byte UTF-8
  // letter still counts as one character. One dash and several characters give kCluster.
  ASSERT_TRUE(tool.deny_flag(" --force=yes "));
  ASSERT_TRUE(tool.deny_flag("-f"));
  ASSERT_TRUE(tool.deny_flag("-\u00e9"));
  ASSERT_TRUE(tool.deny_flag("-rf"));
  using F = FlagRule::Form;
  // Each FlagRule holds the spelling, the form and the name; deny_flags keeps the order in which
  // rules were added.
  const std::vector<FlagRule> expected = {{"--force=yes", F::kLong, "force"},
                                          {"-f", F::kLetter, "f"},
                                          {"-\u00e9", F::kLetter, "\u00e9"},
                                          {"-rf", F::kCluster, "rf"}};
  EXPECT_EQ(tool.deny_flags(), expected);
}

TEST(CommandTool, Description) {
  // The fixed preamble every generated description starts with; the rule summary follows it.
  const std::string base =
      "Execute one command in the working directory and return its output. A command the patterns "
      "below do "
      "not permit is rejected before it runs.\n\n"
      "- No shell: `&`, `|`, `;`, `<`, `>`, `(`, `)`, `$(...)` and backticks are rejected. Make "
      "one call per "
      "command.\n"
      "- No expansion: `$HOME`, `~` and `*.txt` reach the program as written.\n"
      "- Quote an argument containing spaces; use single quotes around text holding a double "
      "quote.\n\n"
      "## When NOT to use\n\n"
      "Reach for the dedicated tool, which is faster, structured, and cites line numbers: "
      "`read_file` over "
      "`cat`, `list_directory` over `ls`, `glob` over `find`, `grep` over the `grep` and `rg` "
      "programs, "
      "`edit_file` or `write_file` over `sed`.\n\n";
  // With no rules, the summary is only the bare-command line.
  EXPECT_EQ(CommandTool("git").description(), base + "Allowed: only the bare command `git`.");

  CommandTool tool("git");
  // Patterns are trimmed and listed in the order added. The allowed lines come before the denied
  // lines, and each flag line follows its pattern line. The bare tool above shows that a section
  // with no rules is left out.
  tool.allow(" git log * ").allow("git status").deny("git push*");
  ASSERT_TRUE(tool.allow_flag("--oneline"));
  ASSERT_TRUE(tool.allow_flag("-n"));
  ASSERT_TRUE(tool.deny_flag("-f"));
  EXPECT_EQ(tool.description(), base +
                                    "Allowed: `git log *`, `git status`.\n"
                                    "Allowed flags: `--oneline`, `-n`, and no other.\n"
                                    "Denied: `git push*`.\n"
                                    "Denied flags: `-f`.");

  // A description the host set survives later rule changes.
  tool.description("  Run git.  ").allow("git diff");
  // Once set, the host's trimmed text replaces the generated one, even after allow() adds a
  // pattern, and to_tool carries it through.
  EXPECT_EQ(tool.description(), "Run git.");
  EXPECT_TRUE(tool.description_set());
  EXPECT_EQ(tool.to_tool().description, "Run git.");
}

// Checks what to_tool copies into the Tool and how the Tool's timeout rule reads timeout_ms.
TEST(CommandTool, IntoTool) {
  CommandTool handle("cargo");
  handle.concurrent(true);
  Tool tool = handle.to_tool();
  EXPECT_EQ(tool.name, "cargo");
  EXPECT_TRUE(tool.concurrent);
  ASSERT_TRUE(tool.handler);
  EXPECT_EQ(tool.description, handle.description());
  // The schema requires only command, types timeout_ms as an integer, and its third example pairs
  // a test run with a long timeout.
  const Json& schema = tool.schema_document();
  EXPECT_EQ(schema["required"], Json::array({"command"}));
  EXPECT_EQ(schema["properties"]["timeout_ms"]["type"], "integer");
  EXPECT_EQ(schema["examples"][2], (Json{{"command", "cargo test --lib"}, {"timeout_ms", 300000}}));
  // The validator returns an empty list when the arguments fit, and a non-empty one when command
  // is missing.
  EXPECT_TRUE(tool.schema->check(Json{{"command", "x"}, {"timeout_ms", 5}}).empty());
  EXPECT_FALSE(tool.schema->check(Json{{"timeout_ms", 5}}).empty());

  using ms = std::chrono::milliseconds;
  struct Case {
    Json arguments;
    std::optional<ms> bound;
  };
  // An absent or negative timeout_ms falls back to 120 000 ms, and zero removes the bound. Values
  // above 600 000 are capped there, while values in range pass through: 1500 stays 1500, and 900
  // 000 becomes 600 000.
  const Case cases[] = {
      {Json{{"command", "x"}}, ms(120'000)},
      {Json{{"command", "x"}, {"timeout_ms", 0}}, std::nullopt},
      {Json{{"command", "x"}, {"timeout_ms", 900'000}}, ms(600'000)},
      {Json{{"command", "x"}, {"timeout_ms", 1500}}, ms(1500)},
      {Json{{"command", "x"}, {"timeout_ms", -1}}, ms(120'000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool.timeout.effective(c.arguments), c.bound) << c.arguments;

  // The tool keeps the rules it was made with.
  handle.allow("cargo *");
  ToolContext context;
  // A refusal comes back as a tool_call_failed event whose message is the rendered refusal.
  Event e = (*tool.handler)(Json{{"command", "cargo build"}}, context);
  EXPECT_EQ(e.name, "tool_call_failed");
  EXPECT_EQ(e.data["message"],
            "Command 'cargo build' is not allowed by tool 'cargo'. Allowed: only the bare command "
            "`cargo`.");
}

}  // namespace
}  // namespace taskmill::tools
