// Parses arbitrary texts as JSON paths and applies every path that parses to a fixed value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "taskmill/prompts/json_path.h"
#include "taskmill/prompts/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using taskmill::Json;
  static const Json* value = new Json(Json::parse(R"({
    "a": {"b": [10, 20, 30], "c": [[1, 2], 3, [[4]], null]},
    "tasks": [{"id": "t-1", "data": {"x": [true]}}, {"id": "t-2"}, {}],
    "odd key": {"x.y": [null, [], {}]}
  })"));
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = taskmill::prompts::JsonPath::parse(text);
  if (!path) return 0;
  Json result = path->evaluate(*value);
  (void)taskmill::prompts::result_text(result);
  Json on_array = path->evaluate(value->at("tasks"));
  (void)on_array;
  return 0;
}
