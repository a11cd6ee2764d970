// The `glob` filter of `grep`: `*`, `?`, `**`, classes (`[a-z]`, `[!x]`), brace
// alternatives (`{ts,tsx}`) and `\` escapes, translated into one regular expression. A glob
// without "/" matches the file name at any depth; one with "/" matches the path relative to
// the search root. A leading "!" turns the filter into an exclusion.
//
// Immutable after compile; safe to use from several threads.
#pragma once

#include <string>
#include <string_view>

#include "taskmill/base/regex.h"
#include "taskmill/base/result.h"

namespace taskmill::tools {

// The regular expression a glob stands for, anchored at both ends. Errors (kMessage) read
// "error parsing glob '<glob>': <what is wrong>".
Result<std::string> translate_glob(std::string_view glob);

class GlobFilter {
 public:
  static Result<GlobFilter> compile(std::string_view glob);
  // Whether a file passes the filter, given its path relative to the root and its name.
  bool admits(std::string_view relative_path, std::string_view file_name) const;

 private:
  GlobFilter(Regex regex, bool negated, bool whole_path)
      : regex_(std::move(regex)), negated_(negated), whole_path_(whole_path) {}
  Regex regex_;
  bool negated_;
  bool whole_path_;
};

}  // namespace taskmill::tools
