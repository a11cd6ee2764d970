#include "taskmill/prompts/template.h"

#include <exception>

#include "taskmill/base/text.h"
#include "taskmill/prompts/builtin.h"
#include "taskmill/prompts/json_path.h"

namespace taskmill::prompts {

namespace {

constexpr auto npos = std::string_view::npos;

std::unexpected<Error> render_error(std::string text) {
  return fail(Error::message(std::move(text)));
}

// Looks names up in the values of one render call. A long list is indexed once, on first
// use, so that rendering stays linear however many expressions and values there are.
class ValueLookup {
 public:
  explicit ValueLookup(const TemplateValues& values) : values_(values) {}

  std::optional<std::string_view> find(std::string_view name) const {
    if (values_.size() <= kScanLimit) {
      for (const auto& [key, value] : values_) {
        if (key == name) return value;
      }
      return std::nullopt;
    }
    if (!index_) {
      index_.emplace();
      index_->reserve(values_.size());
      // emplace keeps the first pair of a repeated name.
      for (const auto& [key, value] : values_) index_->emplace(key, value);
    }
    auto it = index_->find(name);
    if (it == index_->end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  const TemplateValues& values_;
  mutable std::optional<std::unordered_map<std::string_view, std::string_view>> index_;
};

// The scan shared by both renderers. `evaluate(expression, out)` is given each trimmed
// expression and appends its rendering to `out`, or returns false to keep the raw segment.
// Each byte is looked at a bounded number of times: a segment is either consumed up to its
// closing marker or, when it has none, the rest of the text is copied and the scan stops.
template <class Evaluate>
void scan(std::string_view text, std::string& out, Evaluate&& evaluate) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == npos) break;
    out.append(text.substr(pos, open - pos));
    pos = open;
    std::string_view rest = text.substr(open);
    if (rest.starts_with("{{{{")) {
      std::size_t close = text.find("}}}}", open + 4);
      if (close == npos) break;
      out += "{{";
      out.append(text.substr(open + 4, close - open - 4));
      out += "}}";
      pos = close + 4;
      continue;
    }
    auto end = expression_end(text.substr(open + 2));
    if (!end || !*end) break;
    std::size_t length = **end;
    std::string_view expression = text::trim(text.substr(open + 2, length));
    if (!evaluate(expression, out)) out.append(text.substr(open, length + 4));
    pos = open + length + 4;
  }
  if (pos < text.size()) out.append(text.substr(pos));
}

// Whether `value` renders as nothing: null, or an array holding only such values. Walked
// with an explicit stack so that deep arrays cannot exhaust the call stack.
bool renders_empty(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_null()) continue;
    if (!v->is_array()) return false;
    for (const auto& element : *v) pending.push_back(&element);
  }
  return true;
}

}  // namespace

std::string result_text(const Json& value) {
  if (renders_empty(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return to_compact(value);
}

Result<std::optional<std::size_t>> expression_end(std::string_view text) {
  char quote = 0;  // the quote character of an open quote, or 0
  bool escaped = false;
  std::size_t depth = 0;
  bool nested = false;
  std::size_t i = 0;
  auto at = [&](std::string_view marker) { return text.substr(i).starts_with(marker); };
  while (i < text.size()) {
    // A nested expression opens even inside quotes: this test comes first.
    if (at("{{")) {
      if (nested) return render_error("nested expressions may only be one level deep");
      nested = true;
      i += 2;
      continue;
    }
    if (nested) {
      if (at("}}")) {
        nested = false;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    char c = text[i];
    if (quote != 0) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      // Bytes of a multi-byte character are never ASCII, so stepping by byte here is the
      // same as stepping by character.
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (c == '}' && at("}}")) {
      return i;
    }
    ++i;
  }
  if (nested) return render_error("unclosed nested expression");
  return std::nullopt;
}

Result<std::optional<FunctionCall>> function_expression(std::string_view expression,
                                                        const TemplateFunctions& functions) {
  // The candidate names are the texts before each `(`, from left to right, and the first that
  // names a function wins. Testing each registered name as a prefix followed by `(` finds the
  // same candidate without hashing a prefix per parenthesis.
  std::size_t open = npos;
  const std::string* name = nullptr;
  for (const auto& [candidate, function] : functions) {
    if (candidate.size() < open && expression.size() > candidate.size() &&
        expression.starts_with(candidate) && expression[candidate.size()] == '(') {
      open = candidate.size();
      name = &candidate;
    }
  }
  if (name == nullptr) return std::nullopt;

  std::size_t close = npos;
  std::size_t depth = 1;
  for (std::size_t i = open + 1; i < expression.size();) {
    char c = expression[i];
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < expression.size() && expression[j] != c) j += expression[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (expression.substr(i).starts_with("{{")) {
      std::size_t end = expression.find("}}", i + 2);
      i = end == npos ? expression.size() : end + 2;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      close = i;
      break;
    }
    ++i;
  }
  if (close == npos) return render_error("unclosed template function call");

  FunctionCall call;
  call.name = *name;
  call.arguments = std::string(text::trim(expression.substr(open + 1, close - open - 1)));
  std::string_view rest = text::trim(expression.substr(close + 1));
  if (rest.starts_with('.')) {
    std::string_view path = text::trim(rest.substr(1));
    if (path.starts_with('[')) return render_error("expected a JSON path field after `.`");
    call.path = std::string(path);
  } else if (rest.starts_with('[')) {
    call.path = std::string(rest);
  } else if (!rest.empty()) {
    return render_error(
        "expected a JSON path beginning with `.` or `[` after the template function call");
  }
  return call;
}

namespace {

// Evaluates a parsed call for the full renderer. `lookup` finds a name among the values and
// then the templates.
template <class Lookup>
Result<std::string> call_function(const FunctionCall& call, const TemplateFunctions& functions,
                                  const Lookup& lookup) {
  std::string_view source = call.arguments;
  std::string arguments;
  arguments.reserve(source.size());
  for (std::size_t pos = 0;;) {
    std::size_t open = source.find("{{", pos);
    if (open == npos) {
      arguments.append(source.substr(pos));
      break;
    }
    arguments.append(source.substr(pos, open - pos));
    std::size_t close = source.find("}}", open + 2);
    if (close == npos) return render_error("unclosed nested expression");
    std::string_view inner = text::trim(source.substr(open + 2, close - open - 2));
    if (inner.empty() || inner.find("{{") != npos) {
      return render_error("nested expressions must name a template value");
    }
    auto nested_call = function_expression(inner, functions);
    if (!nested_call) return fail(nested_call.error());
    if (*nested_call) return render_error("nested expressions must name a template value");
    auto value = lookup(inner);
    if (!value) {
      return render_error("unknown nested template value `" + std::string(inner) + "`");
    }
    arguments.append(*value);
    pos = close + 2;
  }

  std::optional<JsonPath> path;
  if (call.path) {
    auto parsed = JsonPath::parse(*call.path);
    if (!parsed) return fail(parsed.error());
    path = std::move(*parsed);
  }

  // Parsing and calling use the same copy of the table, so the function is there.
  const TemplateFunction& function = *functions.at(call.name);
  Result<std::optional<Json>> result = render_error("template function failed");
  try {
    result = function(text::trim(arguments));
  } catch (const std::exception& e) {
    // A function is not supposed to throw; if one does, the expression stays as written.
    return render_error(e.what());
  }
  if (!result) return fail(result.error());
  if (!*result) return std::string();
  if (path) return result_text(path->evaluate(**result));
  return result_text(**result);
}

}  // namespace

Prompt::Prompt() : functions_(std::make_shared<const TemplateFunctions>()) {}

void Prompt::set_template(std::string key, std::string text) {
  WriterLock lock(templates_mutex_);
  templates_.insert_or_assign(std::move(key), std::move(text));
}

void Prompt::inherit_templates(const Prompt& other) {
  Templates copied;
  {
    ReaderLock lock(other.templates_mutex_);
    copied = other.templates_;
  }
  WriterLock lock(templates_mutex_);
  for (auto& [key, text] : copied) templates_.try_emplace(key, std::move(text));
}

std::optional<std::string> Prompt::template_text(std::string_view key) const {
  ReaderLock lock(templates_mutex_);
  auto it = templates_.find(key);
  if (it == templates_.end()) return std::nullopt;
  return it->second;
}

void Prompt::set_template_function(std::string name, TemplateFunction function) {
  auto shared = std::make_shared<const TemplateFunction>(std::move(function));
  MutexLock lock(functions_mutex_);
  auto table = std::make_shared<TemplateFunctions>(*functions_);
  table->insert_or_assign(std::move(name), std::move(shared));
  functions_ = std::move(table);
}

std::string Prompt::render(std::string_view text, const TemplateValues& values) const {
  // The function table is copied before the template lock is taken, so the two locks are
  // never held together.
  std::shared_ptr<const TemplateFunctions> functions;
  {
    MutexLock lock(functions_mutex_);
    functions = functions_;
  }
  ReaderLock lock(templates_mutex_);

  std::string_view source = text;
  if (auto key = builtin_key(text)) {
    if (auto it = templates_.find(*key); it != templates_.end()) source = it->second;
  }
  source = text::trim(source);

  ValueLookup value_lookup(values);
  auto lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    templates_mutex_.assert_held_shared();  // held by this scope's ReaderLock
    if (auto value = value_lookup.find(name)) return value;
    if (auto it = templates_.find(name); it != templates_.end()) return it->second;
    return std::nullopt;
  };

  std::string out;
  out.reserve(source.size());
  scan(source, out, [&](std::string_view expression, std::string& sink) {
    auto call = function_expression(expression, *functions);
    if (!call) return false;
    if (*call) {
      auto rendered = call_function(**call, *functions, lookup);
      if (!rendered) return false;
      sink += *rendered;
      return true;
    }
    if (expression.find("{{") != npos) return false;
    auto value = lookup(expression);
    if (!value) return false;
    sink.append(*value);
    return true;
  });
  return out;
}

PlainRender render_template_values_counted(std::string_view text, const TemplateValues& values) {
  PlainRender result;
  result.text.reserve(text.size());
  ValueLookup lookup(values);
  scan(text, result.text, [&](std::string_view expression, std::string& sink) {
    auto value = lookup.find(expression);
    if (!value) return false;
    if (!value->empty()) ++result.filled;
    sink.append(*value);
    return true;
  });
  return result;
}

std::string render_template_values(std::string_view text, const TemplateValues& values) {
  return render_template_values_counted(text, values).text;
}

}  // namespace taskmill::prompts
