// The built-in table of file types `grep` filters by (`type: "py"`): each name maps to the
// conventional file-name globs of that language or format (`*` and `?` only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/result.h"

namespace taskmill::tools {

// The globs of a type name or alias. An unknown name is kMessage "unrecognized file type: NAME".
Result<const std::vector<std::string>*> file_type_globs(std::string_view name);

// Every name in the table, aliases included, sorted.
std::vector<std::string> file_type_names();

// Whether a file name matches one of the globs.
bool matches_any(const std::vector<std::string>& globs, std::string_view file_name);

}  // namespace taskmill::tools
