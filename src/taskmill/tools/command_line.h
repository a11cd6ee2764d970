// Command lines as the model writes them for the command tool: split into words by a small
// parser that knows quotes and backslashes and refuses every shell feature (operators,
// substitutions, control characters), and the classes of the words that follow the program.
// Nothing here expands anything: `$HOME`, `~` and `*.txt` stay as written.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace taskmill::tools {

// Why a command line could not be split.
struct SplitError {
  enum class Kind {
    kQuoteUnterminated,  // ends inside a quote or after a lone backslash
    kControlCharacter,   // U+0000..U+001F except tab, U+007F..U+009F
    kMissing,            // no words at all
    kShellOperator,      // & | ; < > ( ) ` $( or a line feed outside quotes
  };
  Kind kind;
  std::string shell_operator;  // kShellOperator: the character ("$" for "$(")
  bool operator==(const SplitError&) const = default;
};

// One parsed call: the program and its arguments, each a literal word.
struct Command {
  std::string program;
  std::vector<std::string> arguments;

  // Splits the command trimmed of surrounding white space. Words are separated by blanks,
  // tabs and other Unicode white space; single or double quotes make a literal part of a
  // word (an empty pair still makes a word); a backslash outside quotes takes the next
  // character literally. The first fault met, reading from the left, is the error.
  static std::expected<Command, SplitError> split(std::string_view command);

  // The program and the arguments joined with single blanks (what patterns match).
  std::string normalised() const;

  bool operator==(const Command&) const = default;
};

// The class of one word after the program.
struct Argument {
  enum class Kind {
    kEndOfOptions,  // exactly "--"
    kLongFlag,      // "--name" or "--name=value"; `name` runs to the first "="
    kShortFlags,    // "-abc"; `name` is the cluster after the dash
    kOperand,       // anything else, including "-", "" and negative numbers like "-5", "-1.5"
  };
  Kind kind;
  std::string_view name;

  static Argument parse(std::string_view word);
};

}  // namespace taskmill::tools
