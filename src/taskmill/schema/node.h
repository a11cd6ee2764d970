// The compiled form of one (sub)schema, shared by the compiler and the validator. Internal
// to the schema unit; immutable once compiled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/regex.h"

namespace taskmill::schema {

enum class JsonType : std::uint8_t { kObject, kArray, kString, kNumber, kInteger, kBoolean, kNull };

struct Property;

struct Node {
  // In the order written; absent accepts any type; empty is the `false` schema.
  std::optional<std::vector<JsonType>> types;
  std::optional<Json> constant;
  std::optional<std::vector<Json>> enumeration;  // non-empty when present
  std::vector<Node> all_of, any_of, one_of;      // empty when absent
  std::unique_ptr<Node> not_schema, if_schema, then_schema, else_schema;
  std::vector<Property> properties;   // ascending byte order of name
  std::vector<std::string> required;  // as written
  bool no_additional_properties = false;
  std::unique_ptr<Node> items;
  std::vector<Node> prefix_items;
  std::optional<std::string> pattern_source;
  std::optional<Regex> pattern;
  std::optional<std::uint64_t> min_items, max_items, min_length, max_length;
  std::optional<double> minimum, maximum;
};

struct Property {
  std::string name;
  Node node;
};

// The name of a JSON type as written in schemas and messages.
std::string_view type_name(JsonType type);
// The JSON type name of a value in messages: an integer is a "number".
std::string_view value_type_name(const Json& value);

}  // namespace taskmill::schema
