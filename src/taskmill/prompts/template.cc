#include "taskmill/prompts/template.h"

#include "taskmill/base/text.h"

namespace taskmill::prompts {

// Minimal substitution of `{{ name }}`; the full engine replaces this file.
std::string render_template_values(std::string_view text, const TemplateValues& values) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    auto name = text::trim(text.substr(open + 2, close - open - 2));
    bool found = false;
    for (const auto& [k, v] : values) {
      if (k == name) {
        out += v;
        found = true;
        break;
      }
    }
    if (!found) out.append(text.substr(open, close + 2 - open));
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace taskmill::prompts
