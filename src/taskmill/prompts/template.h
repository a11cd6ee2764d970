// The template engine: texts with `{{ ... }}` expressions replaced at render time.
//
// Syntax: `{{ name }}` inserts a value of the render call or, in the full renderer, a
// template of the builder (its raw text); `{{{{ text }}}}` writes `{{ text }}` literally;
// `{{ f(args) }}` calls a template function registered on the builder, optionally followed by
// a JSON path (`{{ f(args).id }}`, `{{ f(args)[0] }}`, see json_path.h). Arguments may hold
// one level of nested `{{ name }}` expressions, replaced by value or template text first.
//
// Rendering never fails: an expression that cannot be rendered stays in the output exactly
// as written, braces included, and an expression that is never closed leaves the whole rest
// of the text unchanged. Inserted text is never scanned again. Rendering takes time linear in
// the text and the values it reads, and never recurses on its input.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"

namespace taskmill::prompts {

// Values of one render call, matched by exact name; the first pair with a name wins.
using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// A template function: takes the argument text of a call (nested expressions already
// replaced, trimmed) and returns a JSON value, no value (renders as the empty string), or an
// error (the expression then stays unrendered; the message goes nowhere). It must be safe to
// call from several threads at once, and must not set templates on, or render with, the
// builder that calls it, nor read its templates (the template lock is held while it runs).
using TemplateFunction = std::function<Result<std::optional<Json>>(std::string_view arguments)>;

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Function table: name to shared callable. Copies share the callables.
using TemplateFunctions = std::unordered_map<std::string, std::shared_ptr<const TemplateFunction>,
                                             TransparentStringHash, std::equal_to<>>;

// A template function call parsed out of an expression.
struct FunctionCall {
  std::string name;                 // exactly as written before `(`
  std::string arguments;            // between the parentheses, trimmed
  std::optional<std::string> path;  // JSON path text after the call, when one is written
  bool operator==(const FunctionCall&) const = default;
};

// The prompt builder: a table of templates (host texts and overrides of built-in texts, by
// key) and a table of template functions, with the full renderer.
//
// Thread contract: every method may be called from any thread. Templates are guarded by a
// reader-writer lock that each render holds (shared) for its whole duration, so setting a
// template waits for renders in progress; functions are guarded by their own lock, held only
// to copy or change the table. No two of these locks are ever held at once.
class Prompt {
 public:
  Prompt();
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  // Inserts or replaces the template `key`.
  void set_template(std::string key, std::string text);
  // Copies every template of `other` whose key this builder does not have yet. Functions
  // are not copied.
  void inherit_templates(const Prompt& other);
  // The template text under `key`, if one is set.
  std::optional<std::string> template_text(std::string_view key) const;

  // Inserts or replaces the function `name`.
  void set_template_function(std::string name, TemplateFunction function);

  // The full renderer. When `text` is a built-in text whose key has a template set here,
  // that template is rendered instead (host override). Surrounding white space of the text
  // is removed; names are looked up in `values` first, then in the templates; function calls
  // are evaluated.
  std::string render(std::string_view text, const TemplateValues& values) const;

 private:
  using Templates =
      std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>>;

  mutable SharedMutex templates_mutex_;
  Templates templates_ GUARDED_BY(templates_mutex_);

  mutable Mutex functions_mutex_;
  // Replaced whole on change, so a render copies the table by taking the pointer.
  std::shared_ptr<const TemplateFunctions> functions_ GUARDED_BY(functions_mutex_);
};

// The plain renderer: substitutes the call's values only (no host overrides, no templates,
// no functions, and the text is not trimmed). Any other expression stays as written.
std::string render_template_values(std::string_view text, const TemplateValues& values);

// The plain renderer, also counting the expressions replaced by a non-empty value (a line
// of the prompt context is kept only when it has one).
struct PlainRender {
  std::string text;
  std::size_t filled = 0;
};
PlainRender render_template_values_counted(std::string_view text, const TemplateValues& values);

// The text a JSON value renders as: empty for null and for arrays holding only null and
// such arrays (including []); a string's contents without quotes; compact JSON otherwise.
std::string result_text(const Json& value);

// Where the expression opened by a `{{` just before `text` ends: the byte offset in `text`
// of its closing `}}`, or nullopt when it is never closed. Quotes, single braces and one
// level of nested `{{ }}` are skipped. Errors: "nested expressions may only be one level
// deep", "unclosed nested expression".
Result<std::optional<std::size_t>> expression_end(std::string_view text);

// Whether the trimmed `expression` calls a function of `functions`: the call, or nullopt
// when it is not a call. Errors: "unclosed template function call", "expected a JSON path
// field after `.`", "expected a JSON path beginning with `.` or `[` after the template
// function call".
Result<std::optional<FunctionCall>> function_expression(std::string_view expression,
                                                        const TemplateFunctions& functions);

}  // namespace taskmill::prompts
