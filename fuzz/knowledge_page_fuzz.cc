// Reads arbitrary texts as knowledge page files and as slugs. A parsed page written back and
// read again must give the same kind, description and content (one line feed longer); tags
// are written without escaping, so brackets and commas in them do not survive. A slug must
// be well formed and normalise to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "taskmill/knowledge/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace taskmill::knowledge;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  ParsedPage parsed = parse_page(text);
  (void)extract_h1_summary(parsed.content);
  Page page{"s", parsed.kind, parsed.description, parsed.content, parsed.tags};
  ParsedPage again = parse_page(render_page(page, 0));
  if (again.kind != parsed.kind || again.description != parsed.description ||
      again.content != parsed.content + "\n") {
    __builtin_trap();
  }

  auto slug = normalize_slug(text);
  if (slug) {
    if (slug->empty() || slug->size() > kMaxSlugLength || slug->front() == '-' ||
        slug->back() == '-') {
      __builtin_trap();
    }
    for (char c : *slug) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) __builtin_trap();
    }
    auto twice = normalize_slug(*slug);
    if (!twice || *twice != *slug) __builtin_trap();
  }
  return 0;
}
