// File writes that never leave a torn file: whole-file replaces go through a temporary file,
// a full sync and a rename; logs are appended one line at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "taskmill/base/result.h"

namespace taskmill::fs {

// How far a replaced file is made to last before write_atomic returns.
enum class Durability {
  // Synced to stable storage: the new file survives a power loss. The default.
  kPowerLoss,
  // Handed to the kernel, not synced: the new file survives the process being killed but may
  // be lost, or come back as the old or an empty file, after a power loss or an OS crash.
  // Much cheaper where syncs are slow.
  kProcessCrash,
};
// Process-wide; takes effect for writes that start afterwards.
void set_durability(Durability durability);
Durability durability();

// Replaces `path` with `bytes`. The temporary file is "." + name + ".tmp." + pid + "." +
// counter in the same directory; it is removed again when a step fails. Parent directories
// are created when missing. The file is synced before the rename unless durability() is
// kProcessCrash. Errors are kIo with the OS description.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same, made to last as far as `durability` says whatever the process-wide setting: for
// files in a folder that becomes visible only once it is whole and synced (a copy written
// aside, then renamed into place).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          Durability durability);

// Appends `bytes` and "\n" to `path` (created with its parents when missing). Not synced. A
// failed write removes the part of the line it wrote.
Result<void> append_line(const std::filesystem::path& path, std::string_view bytes);

// The whole file; kIo errors. A missing file is ENOENT ("No such file or directory (os error
// 2)").
Result<std::string> read_file(const std::filesystem::path& path);

// Splits text into lines ending at "\n", dropping one "\r" before it; empty lines are kept
// as empty strings for the caller to skip.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

}  // namespace taskmill::fs
