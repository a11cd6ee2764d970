// Renders arbitrary texts with both renderers, on a builder with templates and functions.
// Besides crashes, it checks that text without an expression comes back unchanged and that
// an expression's end, when found, is a closing `}}` inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "taskmill/prompts/template.h"

namespace {

using taskmill::Json;
using taskmill::Result;
using namespace taskmill::prompts;

const Prompt& fuzz_prompt() {
  static const Prompt* prompt = [] {
    auto* p = new Prompt();
    p->set_template("greeting", "Hello {{ name }}");
    p->set_template("tool_timed_out", "{{ tool }} took {{ milliseconds }}ms");
    p->set_template_function("echo", [](std::string_view args) -> Result<std::optional<Json>> {
      return Json(std::string(args));
    });
    p->set_template_function("json", [](std::string_view args) -> Result<std::optional<Json>> {
      auto value = taskmill::parse_json(args);
      if (!value) return taskmill::fail(value.error());
      return std::optional<Json>(std::move(*value));
    });
    p->set_template_function(
        "nothing", [](std::string_view) -> Result<std::optional<Json>> { return std::nullopt; });
    p->set_template_function("broken", [](std::string_view) -> Result<std::optional<Json>> {
      return taskmill::fail(taskmill::Error::message("broken"));
    });
    return p;
  }();
  return *prompt;
}

const TemplateValues kValues = {
    {"name", "Ann"}, {"a", "1"}, {"doc", R"({"a": [1, {"b": null}], "c": "x"})"}, {"empty", ""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Prompt& prompt = fuzz_prompt();

  std::string full = prompt.render(text, kValues);
  std::string plain = render_template_values(text, kValues);
  if (text.find("{{") == std::string_view::npos && plain != text) std::abort();
  (void)full;

  if (auto end = expression_end(text); end && *end) {
    if (**end + 2 > text.size() || text.substr(**end, 2) != "}}") std::abort();
  }
  TemplateFunctions functions;
  functions["echo"] = nullptr;  // parsing only looks at the names
  functions["f"] = nullptr;
  (void)function_expression(text, functions);
  return 0;
}
