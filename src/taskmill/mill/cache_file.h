// Writing the files under cache/: replaced whole through a temporary and a rename, like the
// records, but never synced. A cache lost to a power cut is only rebuilt, so it is not worth
// a sync on every reopen.
#pragma once

#include <filesystem>
#include <string_view>

namespace taskmill::cache_file {

// Replaces `path` with `bytes`, creating cache/ when missing. A failure leaves the old file
// (or none) and is not reported: it only costs time later.
void replace(const std::filesystem::path& path, std::string_view bytes);

}  // namespace taskmill::cache_file
