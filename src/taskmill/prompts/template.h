// The template engine: `{{ name }}` expressions replaced at render time. Rendering never
// fails; an expression that cannot be rendered stays in the text as written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taskmill::prompts {

// Values of one render call, matched by exact name; the first pair with a name wins.
using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// The plain renderer: substitutes the call's values only (no host overrides, no template
// lookup, no functions, no trimming of the text).
std::string render_template_values(std::string_view text, const TemplateValues& values);

}  // namespace taskmill::prompts
