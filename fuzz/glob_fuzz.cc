// libFuzzer target for the glob translators: grep's glob filter (translated into a regular
// expression) and glob's segment dialect. The input is split at the first NUL byte into a
// glob and a path. A glob must translate or fail with a "error parsing glob" message, the
// translation must compile, and matching must end quickly however many stars it holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "taskmill/tools/glob_filter.h"
#include "taskmill/tools/paths.h"

using namespace taskmill::tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view glob = input.substr(0, nul);
  std::string_view path =
      nul == std::string_view::npos ? std::string_view("src/a/b.rs") : input.substr(nul + 1);
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);

  auto translated = translate_glob(glob);
  if (!translated && !translated.error().display().starts_with("error parsing glob '"))
    std::abort();
  auto filter = GlobFilter::compile(glob);
  if (translated && !filter && glob.find('\0') == std::string_view::npos) {
    // A translation the regex engine refuses is a translator fault, unless the glob holds
    // bytes the engine cannot take (invalid UTF-8).
    bool ascii = true;
    for (char c : glob) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      std::fprintf(stderr, "translation does not compile: %s\n", translated->c_str());
      std::abort();
    }
  }
  if (filter) (void)filter->admits(path, name);
  (void)glob_match_bytes(glob, path);
  return 0;
}
