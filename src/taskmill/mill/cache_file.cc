/*
 * Replaces a cache file whole by writing a uniquely named temporary beside it and renaming that
 * over the target, with no sync.
 */
#include "taskmill/mill/cache_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace taskmill::cache_file {

void replace(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Shared by every call in the process, so concurrent writers of one path never pick the same
  // temporary.
  static std::atomic<unsigned> counter{0};
  // The name of fs::write_atomic's temporaries, so an open removes one a dead writer left.
  std::filesystem::path tmp =
      path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) +
                            "." + std::to_string(counter.fetch_add(1)));
  std::FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (!f) return;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close may flush buffered bytes and fail, so its result also decides whether to rename.
  ok = std::fclose(f) == 0 && ok;
  if (ok) std::filesystem::rename(tmp, path, ec);
  // Removes the temporary after a failed write or rename, so no partial file stays beside the
  // cache.
  if (!ok || ec) std::filesystem::remove(tmp, ec);
}

}  // namespace taskmill::cache_file
