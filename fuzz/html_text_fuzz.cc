// Converts arbitrary bytes (decoded as a fetched body is) from HTML to text with both the
// parser-based converter and the fallback scan. Besides crashes, it checks that both give
// valid UTF-8 and that the scan leaves no surrounding whitespace and at most one empty line
// in a row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "taskmill/providers/http.h"
#include "taskmill/tools/html_text.h"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int need = -1;
    if (b < 0x80) {
      need = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
    }
    if (need < 0) return false;
    for (int k = 1; k <= need; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(need) + 1;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string html = taskmill::providers::decode_body_text(
      std::string_view(reinterpret_cast<const char*>(data), size), "");
  const std::string text = taskmill::tools::html_to_text(html, "https://site.test/a/b.html");
  if (!valid_utf8(text)) std::abort();
  const std::string scanned = taskmill::tools::strip_tags(html);
  if (!valid_utf8(scanned)) std::abort();
  if (!scanned.empty() && (is_blank(scanned.front()) || is_blank(scanned.back()))) std::abort();
  if (scanned.find("\n\n\n") != std::string::npos) std::abort();
  return 0;
}
