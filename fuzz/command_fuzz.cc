// libFuzzer target for the command-line splitter and the command tool's checks. Besides
// crashes it checks that:
// - a split command holds no NUL and no control character but tab in any word;
// - text with no quote or backslash yields words free of every shell operator;
// - quoting each word and splitting again gives back the same words;
// - a command that passes a tool's checks matches one of its allow patterns (or is the bare
//   name), matches none of its deny patterns, and sets no variable;
// - the checks always refuse with one of the command templates.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/text.h"
#include "taskmill/tools/command.h"
#include "taskmill/tools/paths.h"

using namespace taskmill;
using namespace taskmill::tools;

namespace {

std::vector<std::string> words_of(const Command& c) {
  std::vector<std::string> w{c.program};
  w.insert(w.end(), c.arguments.begin(), c.arguments.end());
  return w;
}

// A form of `word` the splitter reads back as exactly that word.
std::string quote(const std::string& word) {
  if (word.find('\'') == std::string::npos) return "'" + word + "'";
  if (word.find('"') == std::string::npos) return "\"" + word + "\"";
  std::string out;
  for (std::size_t pos = 0; pos < word.size();) {
    std::size_t start = pos;
    text::next_char(word, pos);
    out += '\\';
    out.append(word, start, pos - start);
  }
  return out;
}

const std::vector<CommandTool>& fixture_tools() {
  static const std::vector<CommandTool>* all = [] {
    auto* v = new std::vector<CommandTool>();
    v->emplace_back("git");
    CommandTool g("git");
    g.allow("git log *").allow("git status").allow("git*").deny("git push*");
    (void)g.deny_flag("-f");
    (void)g.deny_flag("--force");
    (void)g.allow_flag("-n");
    (void)g.allow_flag("--format");
    v->push_back(g);
    CommandTool any("any");
    any.allow("*").allow("./* *").deny("rm *").deny("*sudo*");
    (void)any.deny_flag("-rf");
    v->push_back(any);
    return v;
  }();
  return *all;
}

bool is_refusal_key(std::string_view key) {
  for (std::string_view k :
       {"command_quote_unterminated", "command_control_character_found", "command_missing",
        "command_shell_operator_found", "command_assignment_found", "command_flag_denied",
        "command_pattern_denied", "command_not_allowed", "command_flag_not_allowed"}) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto split = Command::split(text);
  if (split) {
    auto words = words_of(*split);
    for (const auto& w : words) {
      if (w.find('\0') != std::string::npos) std::abort();
      for (std::size_t pos = 0; pos < w.size();) {
        char32_t c = text::next_char(w, pos);
        if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) std::abort();
      }
    }
    if (text.find_first_of("'\"\\") == std::string::npos) {
      for (const auto& w : words) {
        if (w.find_first_of("&|;<>()`\n") != std::string::npos || w.find("$(") != std::string::npos)
          std::abort();
      }
    }
    std::string requoted;
    for (const auto& w : words) requoted += (requoted.empty() ? "" : " ") + quote(w);
    auto again = Command::split(requoted);
    if (!again || words_of(*again) != words) std::abort();
  }

  for (const auto& tool : fixture_tools()) {
    auto checked = tool.check(text);
    if (!checked) {
      if (!is_refusal_key(checked.error().key)) std::abort();
      continue;
    }
    if (!split || *checked != *split) std::abort();
    std::string normalised = checked->normalised();
    if (tool.allow_patterns().empty()) {
      if (checked->program != tool.name() || !checked->arguments.empty()) std::abort();
    } else {
      bool any = false;
      for (const auto& p : tool.allow_patterns()) any = any || glob_match_bytes(p, normalised);
      if (!any) std::abort();
    }
    for (const auto& p : tool.deny_patterns()) {
      if (glob_match_bytes(p, normalised)) std::abort();
    }
    auto eq = checked->program.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string_view name(checked->program.data(), eq);
      bool variable = (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
      for (char c : name)
        variable = variable && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (variable) std::abort();
    }
  }
  return 0;
}
