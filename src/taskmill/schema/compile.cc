// The schema compiler: a document becomes a tree of Nodes, or the first error with the
// location where it was found.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "taskmill/schema/node.h"
#include "taskmill/schema/schema.h"

namespace taskmill::schema {

namespace {

// The keywords the compiler accepts. Any other member name in a schema object is an error, so
// supporting a new keyword means adding it here and reading it in compile_node. $schema, $id,
// $comment, title, description, default and examples are accepted but never read.
constexpr std::array<std::string_view, 29> kKeywords = {
    "type",     "required",    "properties",  "additionalProperties",
    "items",    "prefixItems", "enum",        "const",
    "minimum",  "maximum",     "minLength",   "maxLength",
    "pattern",  "minItems",    "maxItems",    "allOf",
    "anyOf",    "oneOf",       "not",         "if",
    "then",     "else",        "$schema",     "$id",
    "$comment", "title",       "description", "default",
    "examples",
};

// Names are matched through type_name, so parsing and writing a type name use the same seven
// spellings.
std::optional<JsonType> parse_type(std::string_view name) {
  static constexpr std::array<JsonType, 7> kAll = {
      JsonType::kObject,  JsonType::kArray,   JsonType::kString, JsonType::kNumber,
      JsonType::kInteger, JsonType::kBoolean, JsonType::kNull};
  for (JsonType t : kAll) {
    if (type_name(t) == name) return t;
  }
  return std::nullopt;
}

// Every compile error is kSchemaParse with its location first, and the empty path reads "<root>",
// as in "at <root>: top-level type must be object".
std::unexpected<Error> error_at(std::string_view path, const std::string& message) {
  std::string where = path.empty() ? "<root>" : std::string(path);
  return fail(ErrorKind::kSchemaParse, "at " + where + ": " + message);
}

std::string got(const Json& value) { return ", got " + std::string(value_type_name(value)); }

bool is_schema(const Json& value) { return value.is_object() || value.is_boolean(); }

// Whether `document` nests containers deeper than `limit`, found without recursion.
bool nested_deeper_than(const Json& document, std::size_t limit) {
  // Each entry pairs a value with its depth, the root at 1. With a limit of 2, {"a":{"b":{}}} puts
  // the innermost object at 3 and answers true.
  std::vector<std::pair<const Json*, std::size_t>> stack = {{&document, 1}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    // Only containers count toward depth, so a scalar leaf never makes a document too deep.
    if (!value->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

Result<Node> compile_node(const Json& document, const std::string& path);

// Boxes a compiled node for the fields that hold a single subschema (items, not, if, then, else).
Result<std::unique_ptr<Node>> compile_child(const Json& document, const std::string& path) {
  auto node = compile_node(document, path);
  if (!node) return fail(node.error());
  return std::make_unique<Node>(std::move(*node));
}

// `prefixItems`, `allOf`, `anyOf`, `oneOf`: a non-empty array of schemas.
Result<std::vector<Node>> compile_list(const Json& value, std::string_view key,
                                       const std::string& path) {
  std::string k(key);
  if (!value.is_array())
    return error_at(path, "`" + k + "` must be a non-empty array of schemas" + got(value));
  if (value.empty()) return error_at(path, "`" + k + "` must contain at least one schema");
  std::vector<Node> nodes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Each element's path names its position, for example "/allOf/1", and the first element that
    // fails ends the compile.
    auto node = compile_node(value[i], path + "/" + k + "/" + std::to_string(i));
    if (!node) return fail(node.error());
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

// `minItems`, `maxItems`, `minLength`, `maxLength`.
Result<std::uint64_t> compile_count(const Json& value, std::string_view key,
                                    const std::string& path) {
  // A negative integer or a float is reported with its own text, such as "-1" or "1.5". Any other
  // value is reported by its type name.
  std::string prefix = "`" + std::string(key) + "` must be a non-negative integer, got ";
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return error_at(path, prefix + value.dump());
  }
  if (value.is_number()) return error_at(path, prefix + value.dump());
  return error_at(path, prefix + std::string(value_type_name(value)));
}

// An empty array is accepted and stores the same empty type list a false schema gets.
Result<void> compile_types(const Json& value, Node& node, const std::string& path) {
  std::vector<JsonType> types;
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    auto type = parse_type(name);
    if (!type) return error_at(path, "`type` has unknown type `" + name + "`");
    types.push_back(*type);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string key = "`type[" + std::to_string(i) + "]`";
      // The offending index is named in the error, as in `type[2]`.
      if (!value[i].is_string()) return error_at(path, key + " must be a string" + got(value[i]));
      const auto& name = value[i].get_ref<const std::string&>();
      auto type = parse_type(name);
      if (!type) return error_at(path, key + " has unknown type `" + name + "`");
      types.push_back(*type);
    }
  } else {
    return error_at(path, "`type` must be a string or array of strings" + got(value));
  }
  node.types = std::move(types);
  return {};
}

Result<Node> compile_node(const Json& document, const std::string& path) {
  Node node;
  if (document.is_boolean()) {
    // true compiles to a node with no constraints, and false to an empty type list.
    if (!document.get<bool>()) node.types.emplace();
    return node;
  }
  if (!document.is_object()) return error_at(path, "expected an object or boolean" + got(document));
  // Unknown keywords are checked before any value is read, so an unsupported keyword is reported
  // ahead of any bad value beside it.
  for (const auto& [name, _] : document.items()) {
    if (std::find(kKeywords.begin(), kKeywords.end(), name) == kKeywords.end()) {
      return error_at(path, "unsupported keyword `" + name + "`");
    }
  }
  auto member = [&](std::string_view key) -> const Json* {
    auto it = document.find(key);
    return it == document.end() ? nullptr : &*it;
  };

  // The order of the checks below decides which error is reported when several values are bad:
  // type, const, enum, required, properties, and so on.
  if (const Json* v = member("type")) {
    if (auto ok = compile_types(*v, node, path); !ok) return fail(ok.error());
  }
  // const may be any JSON value and is stored unchecked.
  if (const Json* v = member("const")) node.constant = *v;
  if (const Json* v = member("enum")) {
    if (!v->is_array()) return error_at(path, "`enum` must be a non-empty array" + got(*v));
    if (v->empty()) return error_at(path, "`enum` must contain at least one value");
    // The values are copied as given. Duplicates are kept, and the values need not match `type`.
    node.enumeration = v->get<std::vector<Json>>();
  }
  if (const Json* v = member("required")) {
    if (!v->is_array()) return error_at(path, "`required` must be an array of strings" + got(*v));
    for (std::size_t i = 0; i < v->size(); ++i) {
      const Json& name = (*v)[i];
      if (!name.is_string()) {
        return error_at(path, "`required[" + std::to_string(i) + "]` must be a string" + got(name));
      }
      // Names are kept in order, duplicates included, and need not appear in properties.
      node.required.push_back(name.get<std::string>());
    }
  }
  if (const Json* v = member("properties")) {
    if (!v->is_object()) return error_at(path, "`properties` must be an object" + got(*v));
    // Object members iterate in ascending byte order of their names.
    for (const auto& [name, sub] : v->items()) {
      // The name is escaped for the path, so a property "a/b" is located at "/properties/a~1b".
      auto child = compile_node(sub, path + "/properties/" + escape_pointer(name));
      if (!child) return fail(child.error());
      node.properties.push_back({name, std::move(*child)});
    }
  }
  if (const Json* v = member("additionalProperties")) {
    if (!v->is_boolean()) {
      return error_at(
          path,
          "`additionalProperties` must be a boolean (subschema form is unsupported)" + got(*v));
    }
    // Only the boolean form is read, and false is what sets the flag.
    node.no_additional_properties = !v->get<bool>();
  }
  if (const Json* v = member("items")) {
    if (!is_schema(*v)) {
      return error_at(path,
                      "`items` must be a schema (object or boolean); per-position arrays are "
                      "unsupported" +
                          got(*v));
    }
    auto child = compile_child(*v, path + "/items");
    if (!child) return fail(child.error());
    node.items = std::move(*child);
  }
  // Each entry points at the node field it fills, so the four list keywords share one compile
  // step, taken in this order.
  std::pair<std::string_view, std::vector<Node>*> lists[] = {{"prefixItems", &node.prefix_items},
                                                             {"allOf", &node.all_of},
                                                             {"anyOf", &node.any_of},
                                                             {"oneOf", &node.one_of}};
  for (auto [key, target] : lists) {
    if (const Json* v = member(key)) {
      auto nodes = compile_list(*v, key, path);
      if (!nodes) return fail(nodes.error());
      *target = std::move(*nodes);
    }
  }
  if (const Json* v = member("pattern")) {
    if (!v->is_string()) return error_at(path, "`pattern` must be a string" + got(*v));
    // The pattern is compiled once here, and its source string is kept alongside it.
    auto re = Regex::compile(v->get_ref<const std::string&>());
    if (!re) return error_at(path, "`pattern` is not a valid regex: " + re.error().display());
    node.pattern_source = v->get<std::string>();
    node.pattern = std::move(*re);
  }
  std::pair<std::string_view, std::unique_ptr<Node>*> singles[] = {{"not", &node.not_schema},
                                                                   {"if", &node.if_schema},
                                                                   {"then", &node.then_schema},
                                                                   {"else", &node.else_schema}};
  // if, then and else are compiled independently of each other, so then or else without if is
  // accepted.
  for (auto [key, target] : singles) {
    if (const Json* v = member(key)) {
      std::string k(key);
      if (!is_schema(*v))
        return error_at(path, "`" + k + "` must be a schema (object or boolean)" + got(*v));
      auto child = compile_child(*v, path + "/" + k);
      if (!child) return fail(child.error());
      *target = std::move(*child);
    }
  }
  std::pair<std::string_view, std::optional<std::uint64_t>*> counts[] = {
      {"minItems", &node.min_items},
      {"maxItems", &node.max_items},
      {"minLength", &node.min_length},
      {"maxLength", &node.max_length}};
  for (auto [key, target] : counts) {
    if (const Json* v = member(key)) {
      auto n = compile_count(*v, key, path);
      if (!n) return fail(n.error());
      *target = *n;
    }
  }
  std::pair<std::string_view, std::optional<double>*> bounds[] = {{"minimum", &node.minimum},
                                                                  {"maximum", &node.maximum}};
  for (auto [key, target] : bounds) {
    if (const Json* v = member(key)) {
      if (!v->is_number())
        return error_at(path, "`" + std::string(key) + "` must be a number" + got(*v));
      *target = v->get<double>();
    }
  }
  return node;
}

}  // namespace

std::string_view type_name(JsonType type) {
  switch (type) {
    case JsonType::kObject:
      return "object";
    case JsonType::kArray:
      return "array";
    case JsonType::kString:
      return "string";
    case JsonType::kNumber:
      return "number";
    case JsonType::kInteger:
      return "integer";
    case JsonType::kBoolean:
      return "boolean";
    case JsonType::kNull:
      return "null";
  }
  // Reached only for a value outside the seven enumerators.
  return "null";
}

std::string_view value_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Signed, unsigned and float values all report as "number". The default case covers null and
      // any other nlohmann kind.
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string escape_pointer(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // '~' becomes "~0" and '/' becomes "~1", so a name cannot be read as a path separator.
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Schema::Schema(Json source, std::unique_ptr<const Node> root)
    : source_(std::move(source)), root_(std::move(root)) {}

Schema::~Schema() = default;

Result<SchemaRef> Schema::compile(const Json& document) {
  auto type = document.is_object() ? document.find("type") : document.end();
  // Only the exact string "object" passes: a type array such as ["object"] or a boolean schema is
  // refused at the top level.
  if (!document.is_object() || type == document.end() || *type != "object") {
    return error_at("", "top-level type must be object");
  }
  // Depth is checked before compile_node recurses, so compiling a document never recurses deeper
  // than kMaxSchemaDepth.
  if (nested_deeper_than(document, kMaxSchemaDepth)) {
    return error_at(
        "", "document is nested more than " + std::to_string(kMaxSchemaDepth) + " levels deep");
  }
  auto root = compile_node(document, "");
  if (!root) return fail(root.error());
  // The document is kept as given as the schema's source, which is what task.json writes and what
  // Task equality compares.
  return SchemaRef(new Schema(document, std::make_unique<const Node>(std::move(*root))));
}

Result<SchemaRef> Schema::parse(std::string_view text) {
  auto document = parse_json(text);
  if (!document) {
    // A text that is not JSON is reported as a schema error too, with the JSON error's message
    // after the prefix.
    return fail(ErrorKind::kSchemaParse, "document is not JSON: " + document.error().display());
  }
  return compile(*document);
}

}  // namespace taskmill::schema
