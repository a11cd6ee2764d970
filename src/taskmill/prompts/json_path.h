// JSON paths: the small language a template writes after a template function call to pick a
// part of its JSON result, e.g. `.id`, `[0].task`, `[*].data.message`, `[::-1]`, `[]`.
//
// Grammar: a first step (`name`, `"quoted name"`, `*` or a bracket step), then any number of
// `.name`, `."quoted name"`, `.*` or bracket steps. Bracket steps: `[n]` (index, negative
// counts from the end), `[start:end]` / `[start:end:step]` (Python slicing, parts optional),
// `[*]` (every element) and `[]` (every element, arrays among them spliced in one level).
//
// Parsing fails with an exact message; evaluation never fails (a step that does not apply
// yields null). Neither recurses on the path or the value, so no input can exhaust the stack.
// Values are immutable after parsing and safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"

namespace taskmill::prompts {

namespace path_step {
// Member `name` of an object.
struct Field {
  std::string name;
  bool operator==(const Field&) const = default;
};
// Element of an array; negative counts from the end.
struct Index {
  std::int64_t index = 0;
  bool operator==(const Index&) const = default;
};
// Elements of an array as a new array, with the rules of Python slicing. `step` is never 0.
struct Slice {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t step = 1;
  bool operator==(const Slice&) const = default;
};
// `[*]`: every element of an array.
struct ArrayWildcard {
  bool operator==(const ArrayWildcard&) const = default;
};
// `*` / `.*`: every member value of an object, in key order.
struct ObjectWildcard {
  bool operator==(const ObjectWildcard&) const = default;
};
// `[]`: every element of an array; elements that are arrays contribute their elements.
struct Flatten {
  bool operator==(const Flatten&) const = default;
};
}  // namespace path_step

using JsonPathStep =
    std::variant<path_step::Field, path_step::Index, path_step::Slice, path_step::ArrayWildcard,
                 path_step::ObjectWildcard, path_step::Flatten>;

class JsonPath {
 public:
  // Parses `text` (surrounding white space ignored). Errors are kMessage with texts such as
  // "JSON path cannot be empty" or "unsupported JSON path syntax at byte 3", byte offsets
  // counted in the trimmed text.
  static Result<JsonPath> parse(std::string_view text);

  // Never empty.
  const std::vector<JsonPathStep>& steps() const { return steps_; }

  // Applies the path to `value`; see evaluate() below.
  Json evaluate(const Json& value) const;

  bool operator==(const JsonPath&) const = default;

 private:
  explicit JsonPath(std::vector<JsonPathStep> steps) : steps_(std::move(steps)) {}
  std::vector<JsonPathStep> steps_;
};

// Applies `steps` to `value`. No steps: a copy of the value. Field and Index descend, or give
// null when the value has no such member or element. A selecting step (slice, wildcards,
// flatten) gives a new array: the selected elements themselves when it is the last step,
// otherwise the rest of the path applied to each selected element with null results left out.
Json evaluate(const Json& value, std::span<const JsonPathStep> steps);

}  // namespace taskmill::prompts
