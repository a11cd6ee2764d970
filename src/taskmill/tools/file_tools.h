// The file tools: `read_file` (line-numbered text, optionally a column slice), `write_file`
// (create or replace), `edit_file` (exact string replacement) and `list_directory`.
// read_file and list_directory are concurrent; write_file and edit_file are not.
//
// Writes replace the file atomically (a temporary file in the same directory, then a
// rename; the old file's permission bits are kept and a symbolic link keeps pointing at
// the replaced file), so a failed write leaves the old content. Reads refuse what is not a
// regular file (a named pipe would block forever, a device never end) and read at most
// kMaxReadBytes; read_file returns at most kMaxReadOutputBytes of it.
//
// Thread contract: the tools hold no state; calls may run at the same time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "taskmill/base/result.h"
#include "taskmill/tools/tool.h"

namespace taskmill::tools {

Tool read_file_tool();
Tool write_file_tool();
Tool edit_file_tool();
Tool list_directory_tool();

inline constexpr std::size_t kMaxReadBytes = 64u << 20;
// read_file's output stops at the first line that begins past this many bytes, with a note
// naming the `offset` to read on from; a single longer line is cut.
inline constexpr std::size_t kMaxReadOutputBytes = 1u << 20;

// Why a path cannot be read as a file. kIo errors carry the OS text; kMessage errors are
// the refusals above, phrased for the model.
struct ReadRefusal {
  enum class Kind { kMissing, kDirectory, kNotRegular, kTooLarge, kOs };
  Kind kind;
  std::string detail;  // the OS text, the file kind, or the size
};

// Reads a regular file whole, within kMaxReadBytes.
std::expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically, keeping the permission bits of the file it
// replaces; a symbolic link is followed and its target replaced. Errors carry the OS text.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace taskmill::tools
