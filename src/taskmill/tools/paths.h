// Path routines the file tools share: resolving an argument against the working directory,
// the optional confinement to it, the directory listing used in hints, the not-found hint,
// and the byte-wise `*`/`?` matcher.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taskmill/records/event.h"
#include "taskmill/tools/tool.h"

namespace taskmill::tools {

// The argument joined onto the working directory; an absolute argument replaces it.
std::filesystem::path resolve_path(const ToolContext& context, std::string_view argument);

// Where `path` leads once the folders it names are made: an absolute path with every link in
// its existing part followed and every `.` and `..` applied in order, as the kernel applies
// them. A `..` after a folder that does not exist yet steps back to that folder's parent, so
// `new/../link/x` leads through `link`. None when the links loop (more than 40 of them).
std::optional<std::filesystem::path> real_target(const std::filesystem::path& path);

// Under FileAccess::kWorkingDirectory, a failure event when `resolved` (see real_target)
// lies outside the working directory; none when the path may be used.
std::optional<Event> check_access(const ToolContext& context, const std::filesystem::path& resolved,
                                  std::string_view argument);
// Whether `path` (links resolved) lies inside `root` (already canonical).
bool inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The directory's entries: names sorted by bytes, "/" after directories (links followed),
// the first 100 and then "… and N more", joined by "\n  ". None when it cannot be read.
std::optional<std::string> directory_entries(const std::filesystem::path& dir);

// The hint appended to "does not exist" messages.
std::string not_found_hint(const ToolContext& context, const std::filesystem::path& resolved);

// `?` is any one byte, `*` any run of bytes; the whole text must match.
bool glob_match_bytes(std::string_view pattern, std::string_view text);

// The OS text for an error number: "<description> (os error N)".
std::string os_error(int err);

// Names from the file system, with invalid UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The same, decoding only until the result holds at least `limit` bytes.
std::string lossy_prefix(std::string_view bytes, std::size_t limit);

}  // namespace taskmill::tools
