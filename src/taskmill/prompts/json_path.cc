#include "taskmill/prompts/json_path.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "taskmill/base/text.h"

namespace taskmill::prompts {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || is_ascii_digit(c); }

std::unexpected<Error> path_error(std::string text) {
  return fail(Error::message(std::move(text)));
}

std::unexpected<Error> at_byte(std::string_view what, std::size_t pos) {
  return path_error(std::string(what) + " at byte " + std::to_string(pos));
}

// An optional '-' and one or more ASCII digits, nothing else; `name` names it in errors.
Result<std::int64_t> parse_integer(std::string_view text, std::string_view name) {
  std::size_t digits = text.starts_with('-') ? 1 : 0;
  bool valid = text.size() > digits;
  for (std::size_t i = digits; valid && i < text.size(); ++i) valid = is_ascii_digit(text[i]);
  if (!valid) return path_error("invalid JSON path " + std::string(name));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return path_error("JSON path " + std::string(name) + " is outside the supported range");
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return path_error("invalid JSON path " + std::string(name));
  }
  return value;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::vector<JsonPathStep>> parse() {
    if (text_.empty()) return path_error("JSON path cannot be empty");
    std::vector<JsonPathStep> steps;
    char first = text_[0];
    Result<JsonPathStep> step =
        first == '"'   ? quoted_field()
        : first == '*' ? object_wildcard()
        : first == '[' ? bracket()
        : is_identifier_start(first)
            ? identifier()
            : Result<JsonPathStep>(at_byte("unsupported JSON path syntax", 0));
    if (!step) return fail(step.error());
    steps.push_back(std::move(*step));
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '.') {
        ++pos_;
        char next = pos_ < text_.size() ? text_[pos_] : '\0';
        if (pos_ < text_.size() && next == '"') {
          step = quoted_field();
        } else if (next == '*') {
          step = object_wildcard();
        } else if (is_identifier_start(next)) {
          step = identifier();
        } else {
          return at_byte("expected a JSON path field", pos_);
        }
      } else if (c == '[') {
        step = bracket();
      } else {
        return at_byte("unsupported JSON path syntax", pos_);
      }
      if (!step) return fail(step.error());
      steps.push_back(std::move(*step));
    }
    return steps;
  }

 private:
  Result<JsonPathStep> object_wildcard() {
    ++pos_;
    return path_step::ObjectWildcard{};
  }

  Result<JsonPathStep> identifier() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
    return path_step::Field{std::string(text_.substr(start, pos_ - start))};
  }

  Result<JsonPathStep> quoted_field() {
    std::size_t start = pos_;
    std::size_t i = pos_ + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    if (i >= text_.size()) return path_error("unclosed quoted JSON path field");
    pos_ = i + 1;
    Json decoded = Json::parse(text_.substr(start, pos_ - start), nullptr,
                               /*allow_exceptions=*/false);
    if (decoded.is_discarded() || !decoded.is_string()) {
      return path_error("invalid quoted JSON path field");
    }
    auto name = decoded.get<std::string>();
    if (name.empty()) return path_error("quoted JSON path fields cannot be empty");
    return path_step::Field{std::move(name)};
  }

  Result<JsonPathStep> bracket() {
    std::size_t close = text_.find(']', pos_ + 1);
    if (close == std::string_view::npos) return path_error("unclosed JSON path bracket");
    std::string_view content = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (content.empty()) return path_step::Flatten{};
    if (content == "*") return path_step::ArrayWildcard{};
    if (content.find(':') == std::string_view::npos) {
      auto index = parse_integer(content, "array index");
      if (!index) return fail(index.error());
      return path_step::Index{*index};
    }
    std::string_view parts[3];
    std::size_t count = 0;
    for (std::size_t from = 0;;) {
      std::size_t colon = content.find(':', from);
      if (count == 3) return path_error("invalid JSON path slice");
      parts[count++] = content.substr(from, colon == std::string_view::npos ? colon : colon - from);
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    path_step::Slice slice;
    for (int i = 0; i < 2; ++i) {
      if (parts[i].empty()) continue;
      auto bound = parse_integer(parts[i], "slice bound");
      if (!bound) return fail(bound.error());
      (i == 0 ? slice.start : slice.end) = *bound;
    }
    if (count == 3 && !parts[2].empty()) {
      auto step = parse_integer(parts[2], "slice step");
      if (!step) return fail(step.error());
      if (*step == 0) return path_error("JSON path slice step cannot be zero");
      slice.step = *step;
    }
    return slice;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The elements a selecting step picks from `value`, or nullopt when the step does not apply.
std::optional<std::vector<const Json*>> select(const Json& value, const JsonPathStep& step) {
  std::vector<const Json*> out;
  if (std::holds_alternative<path_step::ObjectWildcard>(step)) {
    if (!value.is_object()) return std::nullopt;
    for (const auto& member : value.items()) out.push_back(&member.value());
    return out;
  }
  if (!value.is_array()) return std::nullopt;
  if (std::holds_alternative<path_step::ArrayWildcard>(step)) {
    for (const auto& element : value) out.push_back(&element);
  } else if (std::holds_alternative<path_step::Flatten>(step)) {
    for (const auto& element : value) {
      if (element.is_array()) {
        for (const auto& inner : element) out.push_back(&inner);
      } else {
        out.push_back(&element);
      }
    }
  } else {
    const auto& slice = std::get<path_step::Slice>(step);
    auto length = static_cast<std::int64_t>(value.size());
    // Adding the length to a negative bound cannot overflow: the bound is below zero and the
    // length at most the largest signed value.
    auto normalise = [length](std::int64_t bound) { return bound < 0 ? bound + length : bound; };
    if (slice.step > 0) {
      std::int64_t start = std::clamp<std::int64_t>(normalise(slice.start.value_or(0)), 0, length);
      std::int64_t end =
          std::clamp<std::int64_t>(slice.end ? normalise(*slice.end) : length, 0, length);
      // Compare the step with the distance left so that `p + step` never overflows.
      for (std::int64_t p = start; p < end; p += slice.step) {
        out.push_back(&value[static_cast<std::size_t>(p)]);
        if (slice.step >= end - p) break;
      }
    } else {
      std::int64_t start =
          std::min<std::int64_t>(slice.start ? normalise(*slice.start) : length - 1, length - 1);
      std::int64_t end = std::max<std::int64_t>(slice.end ? normalise(*slice.end) : -1, -1);
      for (std::int64_t p = start; p > end; p += slice.step) {
        out.push_back(&value[static_cast<std::size_t>(p)]);
        if (slice.step <= end - p) break;
      }
    }
  }
  return out;
}

}  // namespace

Result<JsonPath> JsonPath::parse(std::string_view text) {
  auto steps = Parser(text::trim(text)).parse();
  if (!steps) return fail(steps.error());
  return JsonPath(std::move(*steps));
}

Json JsonPath::evaluate(const Json& value) const { return prompts::evaluate(value, steps_); }

Json evaluate(const Json& value, std::span<const JsonPathStep> steps) {
  // A selecting step that is not the last one applies the rest of the path to each selected
  // element. Those pending applications live on an explicit stack rather than the call stack,
  // so a long path over a deep value cannot exhaust it.
  struct Pending {
    std::vector<const Json*> selected;
    std::size_t next = 0;  // index into `selected` of the element being evaluated
    std::size_t rest = 0;  // first step of the rest of the path
    Json results = Json::array();
  };
  std::vector<Pending> stack;
  const Json* current = &value;
  std::size_t step = 0;
  for (;;) {
    // Walk from `current` at `step` until a result for this element is known.
    Json result;
    for (;;) {
      if (step == steps.size()) {
        result = *current;
        break;
      }
      const JsonPathStep& s = steps[step];
      if (const auto* field = std::get_if<path_step::Field>(&s)) {
        auto it = current->is_object() ? current->find(field->name) : current->end();
        if (!current->is_object() || it == current->end()) break;  // null
        current = &*it;
        ++step;
        continue;
      }
      if (const auto* index = std::get_if<path_step::Index>(&s)) {
        if (!current->is_array()) break;
        auto length = static_cast<std::int64_t>(current->size());
        std::int64_t position = index->index >= 0 ? index->index : length + index->index;
        if (position < 0 || position >= length) break;
        current = &(*current)[static_cast<std::size_t>(position)];
        ++step;
        continue;
      }
      auto selected = select(*current, s);
      if (!selected) break;
      if (step + 1 == steps.size()) {
        result = Json::array();
        for (const Json* element : *selected) result.push_back(*element);
        break;
      }
      if (selected->empty()) {
        result = Json::array();
        break;
      }
      current = selected->front();
      stack.push_back(Pending{std::move(*selected), 0, step + 1, Json::array()});
      step = step + 1;
    }
    // Hand the result to the pending selection it belongs to, finishing every selection
    // whose last element this was.
    for (;;) {
      if (stack.empty()) return result;
      Pending& top = stack.back();
      if (!result.is_null()) top.results.push_back(std::move(result));
      if (++top.next < top.selected.size()) {
        current = top.selected[top.next];
        step = top.rest;
        break;
      }
      result = std::move(top.results);
      stack.pop_back();
    }
  }
}

}  // namespace taskmill::prompts
