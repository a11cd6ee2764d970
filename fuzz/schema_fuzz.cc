// Fuzzes schema compilation, validation with repairs, and the regular-expression front end.
// Input: a schema document, a NUL byte, then a value as JSON text (taken as a JSON string
// when it does not parse). When the first part is not a schema, it is compiled as a regular
// expression and searched over the second part instead.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "taskmill/base/json.h"
#include "taskmill/base/regex.h"
#include "taskmill/mill/violation_text.h"
#include "taskmill/schema/schema.h"

using taskmill::Json;

namespace {

void fuzz_regex(std::string_view pattern, std::string_view text) {
  for (bool icase : {false, true}) {
    taskmill::RegexOptions options;
    options.case_insensitive = icase;
    options.multi_line = !icase;
    auto re = taskmill::Regex::compile(pattern, options);
    if (!re) return;
    auto all = re->find_all(text);
    auto first = re->find(text);
    // find_all starts with the first match, and matches never overlap or run backwards.
    if (first.has_value() == all.empty() || (first && all.front() != *first)) __builtin_trap();
    std::size_t last = 0;
    for (const auto& m : all) {
      if (m.begin > m.end || m.end > text.size() || m.begin < last) __builtin_trap();
      last = m.end;
    }
    if (auto groups = re->captures(text)) {
      if (groups->size() != re->group_count() + 1) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\0');
  std::string_view schema_text = input.substr(0, split);
  std::string_view value_text = split == std::string_view::npos ? "" : input.substr(split + 1);

  auto schema = taskmill::schema::Schema::parse(schema_text);
  if (!schema) {
    if (schema.error().display().empty()) __builtin_trap();
    fuzz_regex(schema_text, value_text);
    return 0;
  }
  auto parsed = taskmill::parse_json(value_text);
  Json value = parsed ? std::move(*parsed) : Json(std::string(value_text));
  bool clean = (*schema)->check(value).empty();
  auto result = (*schema)->validate(std::move(value));
  if (result) {
    // What validation keeps satisfies the schema, and repairs happen only to failing values.
    if (!(*schema)->check(result->value).empty()) __builtin_trap();
    if (clean != result->repaired.empty()) __builtin_trap();
  } else if (result.error().empty()) {
    __builtin_trap();
  } else {
    // Every violation renders to a message.
    for (const auto& violation : result.error()) {
      if (taskmill::violation_message(violation).empty()) __builtin_trap();
    }
  }
  return 0;
}
